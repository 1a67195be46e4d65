// The consent dialog every agent of the page asks through: one dialog at a
// time, in the order asked, each answered once (true only for "Allow once").

const WB_PERMISSION_REMOVE_MS = 550;

// A command prompt when the input names a command, or the tool is a shell.
function wbIsCommandRequest(tool, input) {
  const given = input && typeof input === "object" ? input : {};
  if (Object.prototype.hasOwnProperty.call(given, "command") || Object.prototype.hasOwnProperty.call(given, "cmd")) return true;
  return /command|bash|powershell/i.test(String(tool || ""));
}

// What the dialog shows of the request: the command, else the file, else the tool.
function wbPermissionPreview(tool, input) {
  const given = input && typeof input === "object" ? input : {};
  const command = given.command !== undefined && given.command !== null ? given.command : given.cmd;
  if (command !== undefined && command !== null && command !== "") return Array.isArray(command) ? command.map(String).join(" ") : String(command);
  const file = given.file_path || given.path;
  if (file) return String(file);
  return String(tool || "");
}

function workbenchPermissions(wb) {
  const { api, L } = wb;
  const doc = document;
  let chain = Promise.resolve();
  if (!doc.getElementById("workbenchPermissionStyles")) {
    const sheet = doc.createElement("style");
    sheet.id = "workbenchPermissionStyles";
    sheet.textContent = WB_PERMISSION_STYLE;
    (doc.head || doc.documentElement).appendChild(sheet);
  }

  const node = (tag, attrs, text) => {
    const n = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null && v !== false) n.setAttribute(k, v === true ? "" : String(v));
    if (text !== undefined) n.textContent = String(text);
    return n;
  };

  function detailsText(input) {
    try {
      return JSON.stringify(input === undefined ? null : input, null, 2);
    } catch {
      return String(input);
    }
  }

  // Shows one dialog and resolves with the answer; the signal's abort, Escape
  // and any other way of hiding it answer false.
  function ask(tool, input, signal) {
    return new Promise((resolve) => {
      if (signal && signal.aborted) {
        resolve(false);
        return;
      }
      const command = wbIsCommandRequest(tool, input);
      const title = command ? L("Разрешить выполнение команды?", "Allow this command?") : L("Разрешить действие агента?", "Allow this agent action?");
      const text = command
        ? L("Агент запрашивает выполнение команды на этом компьютере.", "The agent requests a command on this computer.")
        : L("Проверьте запрошенное изменение перед подтверждением.", "Review the requested change before approving.");
      const given = input && typeof input === "object" ? input : {};
      const shell = node("div", { class: "wb-permission-shell hidden", "data-wb-permission": "1", "aria-label": title });
      const card = node("div", { class: "wb-permission", role: "document" });
      card.append(node("h3", { class: "wb-permission-title" }, title), node("p", { class: "wb-permission-text" }, text));
      if (given.cwd !== undefined && given.cwd !== null && given.cwd !== "") {
        const folder = node("p", { class: "wb-permission-folder" });
        folder.append(node("span", {}, L("Папка: ", "Folder: ")), node("span", { class: "no-i18n" }, String(given.cwd)));
        card.append(folder);
      }
      card.append(node("pre", { class: "wb-permission-preview no-i18n" }, wbPermissionPreview(tool, input)));
      const details = node("details", { class: "wb-permission-details" });
      details.append(node("summary", {}, L("Подробности запроса", "Request details")), node("pre", { class: "no-i18n" }, detailsText(input)));
      card.append(details);
      const no = node("button", { type: "button", class: "btn wb-permission-decline", "data-answer": "decline" }, L("Отклонить", "Decline"));
      const yes = node("button", { type: "button", class: "btn wb-permission-allow", "data-answer": "allow", autofocus: true }, L("Разрешить один раз", "Allow once"));
      const actions = node("div", { class: "wb-permission-actions" });
      actions.append(no, yes);
      card.append(actions);
      shell.append(card);
      doc.body.appendChild(shell);

      const show = typeof api.showModalShell === "function" ? api.showModalShell : null;
      const hide = typeof api.hideModalShell === "function" ? api.hideModalShell : null;
      let done = false;
      let observer = null;
      const onAbort = () => finish(false);
      function finish(answer) {
        if (done) return;
        done = true;
        if (observer) observer.disconnect();
        if (signal) signal.removeEventListener("abort", onAbort);
        if (shell.classList.contains("is-visible") || !shell.classList.contains("hidden")) {
          if (hide) hide(shell);
          else shell.classList.add("hidden");
        }
        setTimeout(() => shell.remove(), WB_PERMISSION_REMOVE_MS);
        resolve(answer);
      }
      no.addEventListener("click", () => finish(false));
      yes.addEventListener("click", () => finish(true));
      // Without the page's dialog stack Escape is handled here.
      shell.addEventListener("keydown", (event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        finish(false);
      });
      if (signal) signal.addEventListener("abort", onAbort);
      if (show) show(shell);
      else shell.classList.remove("hidden");
      // The page's stack hides the dialog on Escape (and a profile switch may
      // hide every dialog): hidden unanswered is a refusal.
      observer = new MutationObserver(() => {
        const hidden = show ? !shell.classList.contains("is-visible") : shell.classList.contains("hidden");
        if (hidden) finish(false);
      });
      observer.observe(shell, { attributes: true, attributeFilter: ["class"] });
      if (!shell.isConnected) finish(false);
    });
  }

  // permission(tool, input, signal) → Promise<boolean>.
  function permission(tool, input, signal) {
    if (signal && signal.aborted) return Promise.resolve(false);
    let leave = null;
    // A request aborted while it waits its turn answers at once and never shows.
    const dropped = new Promise((resolve) => {
      if (!signal) return;
      leave = () => resolve(false);
      signal.addEventListener("abort", leave, { once: true });
    });
    const turn = chain.then(() => {
      if (signal && leave) signal.removeEventListener("abort", leave);
      return ask(tool, input, signal);
    });
    // A dialog that fails does not hold up the ones after it.
    chain = turn.then(() => undefined, () => undefined);
    return Promise.race([turn, dropped]).catch(() => false);
  }

  return { permission };
}

const WB_PERMISSION_STYLE = `
.wb-permission-shell{position:fixed;inset:0;align-items:center;justify-content:center;background:rgba(0,0,0,.45);z-index:1000}
.wb-permission-shell.hidden{display:none}
.wb-permission{width:min(520px,calc(100vw - 32px));max-height:calc(100vh - 48px);overflow:auto;padding:18px;border-radius:14px;
  background:var(--panel-bg,#16181d);border:1px solid rgba(255,255,255,.1);display:flex;flex-direction:column;gap:10px}
.wb-permission-title{font-size:16px;font-weight:600;margin:0}
.wb-permission-text,.wb-permission-folder{margin:0;font-size:13px;opacity:.85}
.wb-permission-preview,.wb-permission-details pre{margin:0;padding:8px 10px;border-radius:8px;background:rgba(255,255,255,.05);
  font-family:Consolas,monospace;font-size:12px;white-space:pre-wrap;word-break:break-word;max-height:240px;overflow:auto}
.wb-permission-details summary{cursor:pointer;font-size:12px;opacity:.8}
.wb-permission-actions{display:flex;justify-content:flex-end;gap:8px}
`;
