// The right-hand workspace panel: the dock with its tab rail, the access menu
// and working folder, the overview and file tabs, and the shared context that
// the terminal and browser parts draw their tabs through. The page calls the
// factory once with the functions it shares.

const WB_DEFAULT_WIDTH = 460;
const WB_MIN_WIDTH = 280;
const WB_WIDTH_STEP = 20;
const WB_MOTION_LIMIT_MS = 700;
const WB_LOG_LIMIT = 100;
const WB_ACCESS_LEVELS = ["ask", "auto", "full"];
const WB_TAB_KINDS = new Set(["overview", "terminal", "file", "browser", "notes"]);

// Native messages and the Russian text shown for each; in English they are
// shown as they stand.
const WB_NATIVE_RU = new Map([
  ["Choose a working folder first", "Сначала выберите рабочую папку"],
  ["Choose an existing working folder before starting Agent or Terminal", "Перед запуском агента или терминала выберите существующую рабочую папку"],
  ["Connect Claude Code in subscriptions to install its official runtime first", "Сначала подключите Claude в разделе подписок: Kelvaris установит официальный Claude Code"],
  ["Could not launch the official runtime", "Не удалось запустить официальный агент"],
  ["Runtime exited before completing the request. Reconnect the provider or update its CLI.", "Агент завершился до ответа. Переподключите провайдера или обновите CLI"],
  ["Claude Code did not complete the task. Check the login, limit and action log.", "Claude Code не завершил задачу. Проверьте вход, лимиты и журнал действий"],
  ["Codex did not complete the turn. Check the account limit and model.", "Codex не завершил запрос. Проверьте лимиты аккаунта и выбранную модель"],
  ["Agent runtime timed out", "Время ожидания агента истекло"],
  ["Terminal is not ready", "Терминал ещё не готов"],
  ["Agent stopped", "Агент остановлен"],
  ["Runtime input queue is full", "Очередь сообщений агента заполнена"],
  ["Session input is closed", "Сессия уже закрыта"],
  ["Could not send session input", "Не удалось отправить данные в сессию"],
  ["Session not found", "Сессия не найдена"],
  ["Path leaves the workspace", "Путь выходит за пределы рабочей папки"],
  ["File exceeds 1 MB", "Размер файла превышает 1 МБ"],
  ["Could not save file", "Не удалось сохранить файл"],
  ["Binary files cannot be edited here", "Бинарный файл нельзя редактировать здесь"],
  ["File is not UTF-8. Open it in an external editor.", "Файл не в UTF-8. Откройте его во внешнем редакторе"],
  ["No such file or directory", "Файл или папка не найдены"],
  ["Close an existing runtime tab first", "Сначала закройте одну из работающих вкладок"],
  // What this build's native side says besides.
  ["Choose a workspace folder first", "Сначала выберите рабочую папку"],
  ["Could not launch interactive shell", "Не удалось запустить интерактивную оболочку"],
  ["Could not launch interactive PowerShell", "Не удалось запустить интерактивный PowerShell"],
  ["Could not create pseudo-terminal", "Не удалось создать псевдотерминал"],
  ["Could not save this profile's workspace", "Не удалось сохранить рабочую папку профиля"],
  ["Runtime message too large", "Сообщение для агента слишком большое"],
  ["Runtime request failed", "Запрос к среде агента не выполнен"],
]);
// The installer's failure names the package registry it could not reach.
const WB_CODEX_INSTALL_FAILURE = /^Codex CLI installation failed\. Check network access to (.+) and retry\.$/;

function wbTranslate(lang, message) {
  const text = String(message ?? "");
  if (lang !== "ru") return text;
  const known = WB_NATIVE_RU.get(text);
  if (known) return known;
  const install = WB_CODEX_INSTALL_FAILURE.exec(text);
  if (install) return "Не удалось установить Codex CLI. Проверьте доступ к " + install[1] + " и повторите запуск";
  return text;
}

// The working folder of a chat: empty when the chat or its project keeps the
// user profile (the native side then uses the folder it saved).
function wbRootOf(state, chat) {
  const projects = Array.isArray(state.projects) ? state.projects : [];
  const project = chat && chat.projectId ? projects.find((p) => p && p.id === chat.projectId) || null : null;
  if ((chat && chat.useDefaultDirectory) || (project && project.useDefaultDirectory)) return "";
  const pick = (v) => (typeof v === "string" && v ? v : "");
  return pick(chat && chat.workspace) || pick(project && project.workspace) || pick(state.agentWorkspace);
}

function wbAccessOf(state, chat) {
  const own = chat && chat.accessPolicy;
  if (WB_ACCESS_LEVELS.includes(own)) return own;
  return WB_ACCESS_LEVELS.includes(state.agentAccess) ? state.agentAccess : "ask";
}

// The dock's width held between 280 (or less, when the window is narrow) and
// 65 % of the window and of the dock's parent.
function wbClampWidth(value, windowWidth, parentWidth) {
  const outer = parentWidth > 0 ? Math.min(windowWidth, parentWidth) : windowWidth;
  const max = Math.max(1, Math.floor(outer * 0.65));
  const min = Math.min(WB_MIN_WIDTH, max);
  const n = Number(value);
  return Math.min(max, Math.max(min, Number.isFinite(n) ? Math.round(n) : WB_DEFAULT_WIDTH));
}

// The parent of a path inside the working folder, "." at the top.
function wbParentPath(path) {
  const parts = String(path || "").split(/[\\/]/).filter((p) => p && p !== ".");
  parts.pop();
  return parts.length ? parts.join("/") : ".";
}

const WB_STYLE = `
#workbenchDock{position:relative;display:flex;flex:0 0 0px;margin-left:0;min-width:0;overflow:hidden;align-self:stretch}
#workbenchDock[hidden]{display:none}
#workbenchDock.is-open{flex-basis:var(--dock-width,460px);margin-left:8px}
#workbenchDock.is-moving:not(.is-resizing){transition:flex-basis 380ms ease,margin-left 380ms ease}
#workbenchDock .wb-frame{display:flex;flex-direction:column;flex:0 0 auto;width:var(--dock-width,460px);min-height:0;height:100%;
  background:var(--workbench-bg,rgba(18,20,24,.92));border:1px solid var(--workbench-border,rgba(255,255,255,.08));
  box-shadow:var(--workbench-shadow,none);backdrop-filter:var(--workbench-filter,none);border-radius:12px;overflow:hidden}
#workbenchDock .wb-grip{position:absolute;left:0;top:0;bottom:0;width:6px;cursor:col-resize;z-index:2;touch-action:none}
#workbenchDock .wb-grip:focus-visible,#workbenchDock .wb-grip:hover{background:rgba(120,160,255,.35)}
#workbenchDock .wb-rail{display:flex;align-items:center;gap:2px;padding:6px 6px 4px 10px;overflow-x:auto;flex:0 0 auto;border-bottom:1px solid var(--workbench-border,rgba(255,255,255,.08))}
#workbenchDock .wb-tab{display:flex;align-items:center;gap:4px;max-width:180px;padding:3px 8px;border-radius:8px;font-size:12px;opacity:.75;white-space:nowrap}
#workbenchDock .wb-tab[aria-selected="true"]{opacity:1;background:rgba(255,255,255,.08)}
#workbenchDock .wb-tab-title{overflow:hidden;text-overflow:ellipsis}
#workbenchDock .wb-tab-close,#workbenchDock .wb-rail-btn{padding:0 5px;border-radius:6px;opacity:.7}
#workbenchDock .wb-tab-close:hover,#workbenchDock .wb-rail-btn:hover{opacity:1;background:rgba(255,255,255,.1)}
#workbenchDock .wb-content{flex:1 1 auto;min-height:0;overflow:auto;padding:10px 12px;display:flex;flex-direction:column;gap:8px}
#workbenchDock .wb-view{display:flex;flex-direction:column;gap:8px;flex:1 1 auto;min-height:0}
#workbenchDock .wb-actions{display:flex;flex-direction:column;gap:6px}
#workbenchDock .wb-btn{text-align:left;padding:6px 10px;border-radius:8px;border:1px solid rgba(255,255,255,.1);font-size:13px}
#workbenchDock .wb-btn:hover{background:rgba(255,255,255,.06)}
#workbenchDock .wb-row{display:flex;gap:6px;align-items:center}
#workbenchDock .wb-row input{flex:1 1 auto;min-width:0}
#workbenchDock .wb-entries{display:flex;flex-direction:column;gap:2px}
#workbenchDock .wb-entry{text-align:left;padding:3px 6px;border-radius:6px;font-size:13px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#workbenchDock .wb-entry:hover{background:rgba(255,255,255,.06)}
#workbenchDock .wb-editor{flex:1 1 auto;min-height:200px;font-family:Consolas,monospace;font-size:12px;resize:none}
#workbenchDock .wb-log{font-size:12px;opacity:.75;white-space:pre-wrap;max-height:220px;overflow:auto}
#workbenchDock .workbench-error{color:#f87171;font-size:12px;white-space:pre-wrap}
#workbenchToggleBtn.has-runs{color:#60a5fa}
#computerAccessBtn{white-space:nowrap}
.wb-access-menu{position:fixed;z-index:60;width:320px;max-width:calc(100vw - 16px);padding:6px;border-radius:10px;display:flex;flex-direction:column;gap:2px}
.wb-access-menu[hidden]{display:none}
.wb-access-menu .wb-menu-head{font-weight:600;padding:4px 8px;font-size:13px}
.wb-access-menu .menu-item{display:flex;flex-direction:column;align-items:flex-start;text-align:left}
.wb-access-menu .wb-menu-desc{font-size:11px;opacity:.7}
.wb-access-menu .wb-menu-note{font-size:11px;opacity:.6;padding:4px 8px}
body.workbench-open #agentsPanel{display:none!important}
@media (max-width:1000px){
  #workbenchDock{position:fixed;top:40px;bottom:8px;right:8px;width:min(520px,calc(100vw - 16px));margin:0;flex:none;z-index:45;transform:translateX(calc(100% + 16px))}
  #workbenchDock.is-open{margin:0;transform:none}
  #workbenchDock.is-moving{transition:transform 380ms ease}
  #workbenchDock .wb-frame{width:100%}
}
@media (prefers-reduced-motion:reduce){
  #workbenchDock,#workbenchDock *{transition:none!important;animation:none!important}
}
`;

window.KelvarisWorkbench = function KelvarisWorkbench(api) {
  const state = api.state;
  const doc = document;
  const L = (ru, en) => (state.lang === "ru" ? ru : en);
  const newId = () => (typeof api.uid === "function" ? api.uid() : Date.now().toString(36) + Math.random().toString(36).slice(2, 7));
  const save = () => {
    if (typeof api.saveAll === "function") api.saveAll();
  };
  const toast = (text) => {
    if (typeof api.showToast === "function") api.showToast(text);
  };
  const translate = (message) => wbTranslate(state.lang, message);
  const errorText = (err) => translate(err && err.message ? err.message : String(err || ""));

  const panel = {
    tabs: [{ id: "overview", kind: "overview", workspace: "", closed: false }],
    activeId: "overview",
    open: false,
    moving: false,
    runs: 0,
    lang: state.lang,
    log: [],
    shell: "",
    shellAsked: false,
  };

  // Elements --------------------------------------------------------------
  const make = (tag, attrs, text) => {
    const node = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      node.setAttribute(k, v === true ? "" : String(v));
    }
    if (text !== undefined) node.textContent = String(text);
    return node;
  };
  // Texts and attributes redrawn after each of the page's language passes are
  // written only when they change, so a redraw starts no further pass.
  const setText = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  const setAttr = (node, name, value) => {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  };
  const button = (cls, text, onClick, attrs) => {
    const b = make("button", Object.assign({ type: "button", class: cls }, attrs || {}), text);
    if (onClick) b.addEventListener("click", onClick);
    return b;
  };

  if (!doc.getElementById("workbenchStyles")) {
    const sheet = make("style", { id: "workbenchStyles" });
    sheet.textContent = WB_STYLE;
    (doc.head || doc.documentElement).appendChild(sheet);
  }

  const mainCanvas = doc.getElementById("mainCanvas");
  const dock = make("aside", { id: "workbenchDock", hidden: true, "aria-hidden": "true" });
  dock.inert = true;
  const frame = make("div", { class: "wb-frame" });
  const grip = make("div", { class: "wb-grip", role: "separator", tabindex: "0", "aria-orientation": "vertical" });
  const rail = make("div", { class: "wb-rail", role: "tablist" });
  const content = make("div", { class: "wb-content", role: "tabpanel" });
  frame.append(rail, content);
  dock.append(grip, frame);
  if (mainCanvas && mainCanvas.parentNode) mainCanvas.after(dock);
  else doc.body.appendChild(dock);

  const toggleBtn = make("button", { id: "workbenchToggleBtn", type: "button", class: "icon-btn px-2" }, "▥");
  const agentsBtn = doc.getElementById("agentsToggleBtn");
  if (agentsBtn && agentsBtn.parentNode) agentsBtn.before(toggleBtn);
  else if (mainCanvas && mainCanvas.querySelector(".chat-head")) mainCanvas.querySelector(".chat-head").appendChild(toggleBtn);
  if (agentsBtn) agentsBtn.addEventListener("click", () => close(), true);

  const accessBtn = make("button", { id: "computerAccessBtn", type: "button", class: "chip", "aria-haspopup": "menu", "aria-expanded": "false" });
  const attachWrap = doc.getElementById("attachWrap");
  const composerRow = doc.querySelector("#composerStack .composer-row");
  if (attachWrap && attachWrap.parentNode) attachWrap.after(accessBtn);
  else if (composerRow) composerRow.prepend(accessBtn);
  const accessMenu = make("div", { id: "computerAccessMenu", class: "wb-access-menu floating-menu", role: "menu", hidden: true });
  doc.body.appendChild(accessMenu);

  // Chats, projects and folders ---------------------------------------------
  const activeChat = () => (Array.isArray(state.chats) ? state.chats.find((c) => c && c.id === state.activeChatId) || null : null);
  const shownProject = () => {
    if (!doc.body.classList.contains("project-workspace")) return null;
    return (Array.isArray(state.projects) ? state.projects : []).find((p) => p && p.id === state.activeProjectId) || null;
  };
  // No chat given: the shown project, else the active chat, else the global folder.
  function root(chat) {
    if (chat !== undefined && chat !== null) return wbRootOf(state, chat);
    const project = shownProject();
    if (project) return project.useDefaultDirectory ? "" : String(project.workspace || state.agentWorkspace || "");
    return wbRootOf(state, activeChat());
  }
  function accessFor(chat) {
    return wbAccessOf(state, chat === undefined ? null : chat);
  }

  async function replyOf(res, fallback) {
    const data = await res.json().catch(() => null);
    if (!data || data.ok === false || !res.ok) throw new Error((data && data.error) || fallback);
    return data;
  }
  async function request(action, body, signal) {
    const init = body === undefined ? { method: "GET", signal } : {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal,
    };
    const res = await fetch("/api/runtime/" + action, init);
    return replyOf(res, L("Ошибка среды", "Runtime error"));
  }
  async function tool(name, args, folder, signal) {
    const body = Object.assign({}, args || {}, { tool: name, root: folder === undefined ? root() : String(folder || "") });
    const res = await fetch("/api/ws/tool", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal,
    });
    return replyOf(res, L("Ошибка файла", "File operation failed"));
  }
  async function folderExists(folder, signal) {
    const res = await fetch("/api/ws/info?root=" + encodeURIComponent(folder), { signal });
    const data = await res.json().catch(() => null);
    return !!(res.ok && data && data.ok && data.exists);
  }

  // One folder selection at a time: a second request shares the first's answer.
  let picking = null;
  function pickFolder(chat) {
    if (picking) return picking;
    picking = (async () => {
      try {
        const chosen = typeof api.pickAgentWorkspace === "function" ? await api.pickAgentWorkspace() : false;
        if (chosen) {
          const folder = String(state.agentWorkspace || "");
          const target = shownProject() || (chat === undefined ? activeChat() : chat);
          if (target) {
            target.workspace = folder;
            target.useDefaultDirectory = false;
          }
          save();
        }
        return !!chosen;
      } finally {
        picking = null;
        drawAccess();
      }
    })();
    return picking;
  }
  async function ensureWorkspace(chat, signal) {
    if (picking) await picking.catch(() => false);
    const folder = root(chat === undefined ? activeChat() : chat);
    if (!folder) return "";
    if (!(await folderExists(folder, signal))) {
      throw new Error(L("Выбранная папка недоступна. Укажите другую папку в меню доступа.",
        "The selected folder is unavailable. Choose another folder in the access menu."));
    }
    return folder;
  }

  // The shell the terminal job runs, as the runtime reports it.
  function shellName() {
    learnShell();
    if (!panel.shell) return L("Терминал", "Terminal");
    return panel.shell === "pwsh" || panel.shell === "powershell" ? "PowerShell" : panel.shell;
  }
  function learnShell() {
    if (panel.shellAsked) return;
    panel.shellAsked = true;
    request("status")
      .then((data) => {
        if (data && typeof data.shell === "string" && data.shell) {
          panel.shell = data.shell;
          redraw();
        }
      })
      .catch(() => {
        panel.shellAsked = false;
      });
  }

  // Access button and menu ----------------------------------------------------
  const levelName = (level) =>
    level === "full" ? L("Полный доступ", "Full access") : level === "auto" ? L("Автоматически в папке", "Auto in folder") : L("Спрашивать", "Ask first");
  const levelDesc = (level) =>
    level === "full"
      ? L("Без ограничений рабочей папкой и обычных подтверждений.", "No workspace restriction or routine approval prompts.")
      : level === "auto"
        ? L("Действия в рабочей папке — автоматически; внешние действия — с подтверждением.", "Work in the folder automatically; ask for actions outside it.")
        : L("Подтверждать запрошенные команды и изменения.", "Confirm requested commands and changes.");
  function drawAccess() {
    const level = accessFor();
    setText(accessBtn, (level === "full" ? "⚠ " : "◈ ") + levelName(level));
    setAttr(accessBtn, "title", L("Разрешения и рабочая папка", "Permissions and working folder"));
    if (!accessMenu.hidden) fillAccessMenu();
  }
  function fillAccessMenu() {
    const level = accessFor();
    const items = [make("div", { class: "wb-menu-head" }, L("Доступ модели к компьютеру", "Model access to your computer"))];
    for (const id of WB_ACCESS_LEVELS) {
      const item = button("menu-item", undefined, () => {
        state.agentAccess = id;
        state.agentTools = true;
        save();
        closeAccessMenu(true);
        drawAccess();
      }, { role: "menuitemradio", "aria-checked": id === level ? "true" : "false", "data-access": id });
      item.append(make("span", {}, (id === level ? "✓ " : "") + levelName(id)), make("span", { class: "wb-menu-desc" }, levelDesc(id)));
      items.push(item);
    }
    items.push(
      button("menu-item", L("Профиль пользователя · без выбранной папки", "User profile · no selected folder"), () => {
        const target = shownProject() || activeChat();
        if (target) {
          target.workspace = "";
          target.useDefaultDirectory = true;
        } else {
          state.agentWorkspace = "";
        }
        save();
        closeAccessMenu(true);
        drawAccess();
        if (panel.open) redraw();
      }, { role: "menuitem", "data-access-action": "profile" })
    );
    const folder = root();
    const pickItem = button("menu-item", undefined, () => {
      closeAccessMenu(true);
      pickFolder(activeChat()).then(() => panel.open && redraw(), () => {});
    }, { role: "menuitem", "data-access-action": "folder" });
    pickItem.append(make("span", { class: "no-i18n" }, L("▱ Рабочая папка: ", "▱ Working folder: ") + (folder || L("выбрать", "choose"))));
    items.push(pickItem);
    items.push(make("div", { class: "wb-menu-note" }, L("В режиме «Чат» инструменты не используются. «План» не изменяет файлы.", "Ask uses no tools. Plan does not modify files.")));
    accessMenu.replaceChildren(...items);
  }
  function openAccessMenu() {
    fillAccessMenu();
    accessMenu.hidden = false;
    accessBtn.setAttribute("aria-expanded", "true");
    const r = accessBtn.getBoundingClientRect();
    const width = accessMenu.offsetWidth || 320;
    const height = accessMenu.offsetHeight || 0;
    const left = Math.max(8, Math.min(r.left, window.innerWidth - width - 8));
    const top = Math.max(40, r.top - height - 6);
    accessMenu.style.left = left + "px";
    accessMenu.style.top = top + "px";
    const first = accessMenu.querySelector("button");
    if (first) first.focus();
  }
  function closeAccessMenu(refocus) {
    if (accessMenu.hidden) return;
    accessMenu.hidden = true;
    accessBtn.setAttribute("aria-expanded", "false");
    if (refocus) accessBtn.focus();
  }
  accessBtn.addEventListener("click", (event) => {
    event.stopPropagation();
    if (accessMenu.hidden) openAccessMenu();
    else closeAccessMenu(false);
  });
  doc.addEventListener("pointerdown", (event) => {
    if (!accessMenu.hidden && !accessMenu.contains(event.target) && !accessBtn.contains(event.target)) closeAccessMenu(false);
  }, true);

  // Width and motion ----------------------------------------------------------
  // The width lives in the page state, which the stored state may fill after
  // the module was built.
  const storedWidth = () => (Number(state.workbenchWidth) > 0 ? Number(state.workbenchWidth) : WB_DEFAULT_WIDTH);
  function applyWidth(value) {
    const parent = dock.parentElement;
    const parentWidth = parent ? parent.getBoundingClientRect().width : 0;
    const width = wbClampWidth(value === undefined ? storedWidth() : value, window.innerWidth, parentWidth);
    dock.style.setProperty("--dock-width", width + "px");
    grip.setAttribute("aria-valuenow", String(width));
    return width;
  }
  function setWidth(value) {
    state.workbenchWidth = applyWidth(value);
    save();
  }
  grip.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    dock.classList.add("is-resizing");
    if (grip.setPointerCapture && event.pointerId !== undefined) {
      try {
        grip.setPointerCapture(event.pointerId);
      } catch {
        /* a synthetic pointer has nothing to capture */
      }
    }
    const move = (e) => {
      state.workbenchWidth = applyWidth(dock.getBoundingClientRect().right - e.clientX);
    };
    const up = () => {
      grip.removeEventListener("pointermove", move);
      grip.removeEventListener("pointerup", up);
      grip.removeEventListener("pointercancel", up);
      dock.classList.remove("is-resizing");
      save();
      browsers.place();
    };
    grip.addEventListener("pointermove", move);
    grip.addEventListener("pointerup", up);
    grip.addEventListener("pointercancel", up);
  });
  grip.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    setWidth(applyWidth() + (event.key === "ArrowLeft" ? WB_WIDTH_STEP : -WB_WIDTH_STEP));
  });
  window.addEventListener("resize", () => {
    if (panel.open) applyWidth();
  });

  const reducedMotion = () => !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  let motionToken = 0;
  // Runs `done` once the dock's animations have finished (700 ms at most).
  function motion(done) {
    const token = ++motionToken;
    const finish = () => {
      if (token !== motionToken) return;
      panel.moving = false;
      dock.classList.remove("is-moving");
      done();
      browsers.place();
    };
    if (reducedMotion()) {
      panel.moving = false;
      dock.classList.remove("is-moving");
      done();
      browsers.place();
      return;
    }
    panel.moving = true;
    dock.classList.add("is-moving");
    browsers.place();
    const limit = setTimeout(finish, WB_MOTION_LIMIT_MS);
    // The transitions start on the next frame; collect them then.
    requestAnimationFrame(() => {
      const running = typeof dock.getAnimations === "function" ? dock.getAnimations({ subtree: false }) : [];
      if (!running.length) {
        clearTimeout(limit);
        finish();
        return;
      }
      Promise.all(running.map((a) => a.finished.catch(() => null))).then(() => {
        clearTimeout(limit);
        finish();
      });
    });
  }

  function copyLook() {
    if (!mainCanvas || typeof getComputedStyle !== "function") return;
    const look = getComputedStyle(mainCanvas);
    const pairs = [
      ["--workbench-bg", look.backgroundColor],
      ["--workbench-border", look.borderTopColor || look.borderColor],
      ["--workbench-shadow", look.boxShadow],
      ["--workbench-filter", look.backdropFilter || look.webkitBackdropFilter],
    ];
    for (const [name, value] of pairs) {
      if (value) dock.style.setProperty(name, value);
      else dock.style.removeProperty(name);
    }
  }
  new MutationObserver(() => {
    if (panel.open) copyLook();
  }).observe(doc.body, { attributes: true, attributeFilter: ["class"] });

  function open() {
    learnShell();
    if (panel.open) {
      redraw();
      return;
    }
    panel.open = true;
    doc.body.classList.add("workbench-open");
    dock.hidden = false;
    dock.removeAttribute("aria-hidden");
    dock.inert = false;
    applyWidth();
    if (state.agentsPanelOpen) {
      state.agentsPanelOpen = false;
      save();
    }
    if (typeof api.applyAgentsPanelState === "function") api.applyAgentsPanelState();
    copyLook();
    redraw();
    // The basis grows from 0 only once the closed layout has been drawn.
    void dock.offsetWidth;
    dock.classList.add("is-open");
    drawToggle();
    motion(() => {});
  }
  function close() {
    if (!panel.open) return;
    closeAccessMenu(false);
    if (dock.contains(doc.activeElement)) toggleBtn.focus();
    panel.open = false;
    dock.classList.remove("is-open");
    dock.setAttribute("aria-hidden", "true");
    dock.inert = true;
    drawToggle();
    browsers.hide();
    motion(() => {
      if (panel.open) return;
      dock.hidden = true;
      doc.body.classList.remove("workbench-open");
    });
  }
  toggleBtn.addEventListener("click", () => (panel.open ? close() : open()));

  function drawToggle() {
    const label = L("Рабочая панель", "Workspace panel");
    const title = panel.runs > 0 ? label + " · " + panel.runs : label;
    setText(toggleBtn, panel.runs > 0 ? "▥ " + panel.runs : "▥");
    setAttr(toggleBtn, "title", title);
    setAttr(toggleBtn, "aria-label", title);
    setAttr(toggleBtn, "aria-pressed", panel.open ? "true" : "false");
    toggleBtn.classList.toggle("has-runs", panel.runs > 0);
    setAttr(dock, "aria-label", label);
    setAttr(grip, "aria-label", L("Ширина панели", "Panel width"));
  }

  // Tabs ------------------------------------------------------------------------
  const activeTab = () => panel.tabs.find((t) => t.id === panel.activeId) || panel.tabs[0];
  function tabTitle(tab) {
    switch (tab.kind) {
      case "terminal":
        return shellName();
      case "file":
        return L("Файлы", "Files");
      case "notes":
        return L("Заметки", "Notes");
      case "browser":
        return tab.browserTitle || L("Браузер", "Browser");
      default:
        return L("Обзор", "Overview");
    }
  }
  function add(kind) {
    const wanted = kind === undefined ? "overview" : kind;
    if (!WB_TAB_KINDS.has(wanted)) return null;
    const chat = activeChat();
    const project = shownProject();
    const tab = {
      id: newId(),
      kind: wanted,
      projectId: (chat && chat.projectId) || (project && project.id) || state.activeProjectId || null,
      workspace: root(),
      closed: false,
    };
    if (wanted === "file") {
      tab.path = ".";
      tab.fileDrafts = {};
    }
    panel.tabs.push(tab);
    panel.activeId = tab.id;
    if (panel.open) redraw();
    else open();
    return tab;
  }
  function activate(id, focus) {
    if (!panel.tabs.some((t) => t.id === id)) return;
    panel.activeId = id;
    redraw();
    if (focus) {
      const b = [...rail.querySelectorAll("[data-tab-id]")].find((n) => n.dataset.tabId === id);
      if (b) b.focus();
    }
  }
  const hasDrafts = (tab) => tab.kind === "file" && tab.fileDrafts && Object.keys(tab.fileDrafts).length > 0;
  function closeTab(tab) {
    if (!tab || tab.closed) return false;
    if (hasDrafts(tab) && !window.confirm(L("Закрыть файл и отбросить несохранённые изменения?", "Close the file and discard unsaved changes?"))) {
      return false;
    }
    if (tab.id === "overview") {
      close();
      return false;
    }
    tab.closed = true;
    const notes = window.kelvarisObsidian;
    if (tab.kind === "notes" && notes && typeof notes.dispose === "function") {
      try {
        notes.dispose(tab);
      } catch {
        /* the notes panel lets go of its tab on its own */
      }
    }
    if (tab.kind === "browser") browsers.close(tab);
    if (tab.kind === "terminal") terminals.dispose(tab);
    if (tab.controller) tab.controller.abort();
    panel.tabs = panel.tabs.filter((t) => t !== tab);
    panel.activeId = panel.tabs[panel.tabs.length - 1].id;
    redraw();
    return true;
  }

  function drawRail() {
    const tabs = panel.tabs.map((tab) => {
      const selected = tab.id === panel.activeId;
      const item = make("div", {
        class: "wb-tab", role: "tab", tabindex: selected ? "0" : "-1", "aria-selected": selected ? "true" : "false", "data-tab-id": tab.id,
      });
      const title = tabTitle(tab);
      item.title = title;
      item.append(make("span", { class: "wb-tab-title no-i18n" }, title));
      if (tab.id !== "overview") {
        const x = button("wb-tab-close", "×", (event) => {
          event.stopPropagation();
          closeTab(tab);
        }, { "aria-label": L("Закрыть вкладку", "Close tab"), title: L("Закрыть вкладку", "Close tab"), tabindex: "-1" });
        item.append(x);
      }
      item.addEventListener("click", () => activate(tab.id, false));
      return item;
    });
    const plus = button("wb-rail-btn", "+", () => add("overview"), { title: L("Новая вкладка", "New tab"), "aria-label": L("Новая вкладка", "New tab") });
    const shut = button("wb-rail-btn", "×", () => close(), { title: L("Закрыть панель", "Close panel"), "aria-label": L("Закрыть панель", "Close panel") });
    rail.replaceChildren(...tabs, make("div", { style: "flex:1" }), plus, shut);
  }
  rail.addEventListener("keydown", (event) => {
    const current = event.target.closest && event.target.closest("[data-tab-id]");
    if (!current) return;
    const at = panel.tabs.findIndex((t) => t.id === current.dataset.tabId);
    let to = -1;
    if (event.key === "ArrowLeft") to = Math.max(0, at - 1);
    else if (event.key === "ArrowRight") to = Math.min(panel.tabs.length - 1, at + 1);
    else if (event.key === "Home") to = 0;
    else if (event.key === "End") to = panel.tabs.length - 1;
    else if (event.key === "Enter" || event.key === " ") to = at;
    if (to < 0) return;
    event.preventDefault();
    activate(panel.tabs[to].id, true);
  });

  function showError(view, err) {
    const box = make("div", { class: "workbench-error no-i18n", role: "alert" }, errorText(err));
    view.appendChild(box);
    return box;
  }
  // A button action whose failure shows under the view.
  const guarded = (view, fn) => async (event) => {
    for (const old of view.querySelectorAll(":scope > .workbench-error")) old.remove();
    try {
      await fn(event);
    } catch (err) {
      if (err && err.name === "AbortError") return;
      showError(view, err);
    }
  };

  function redraw() {
    drawToggle();
    drawAccess();
    if (!panel.open) return;
    panel.lang = state.lang;
    drawRail();
    browsers.hide();
    const tab = activeTab();
    const view = make("div", { class: "wb-view", "data-kind": tab.kind });
    content.replaceChildren(view);
    try {
      if (tab.kind === "terminal") terminals.draw(tab, view);
      else if (tab.kind === "browser") browsers.draw(tab, view);
      else if (tab.kind === "file") drawFile(tab, view);
      else if (tab.kind === "notes") drawNotes(tab, view);
      else drawOverview(view);
    } catch (err) {
      showError(view, err);
    }
    browsers.place();
  }

  function log(line) {
    panel.log.push(String(line));
    if (panel.log.length > WB_LOG_LIMIT) panel.log.splice(0, panel.log.length - WB_LOG_LIMIT);
  }

  // Overview -------------------------------------------------------------------
  function drawOverview(view) {
    const shell = shellName();
    const actions = make("div", { class: "wb-actions" });
    actions.append(
      button("wb-btn", "◈ Obsidian", guarded(view, () => openNotes()), { "data-wb-action": "notes" }),
      button("wb-btn no-i18n", "⌘ " + (panel.shell ? L("Терминал " + shell, shell + " terminal") : shell), guarded(view, () => add("terminal")), { "data-wb-action": "terminal" }),
      button("wb-btn", L("▱ Открыть файл", "▱ Open a file"), guarded(view, () => add("file")), { "data-wb-action": "file" }),
      button("wb-btn", L("◎ Браузер / предпросмотр", "◎ Browser / preview"), guarded(view, () => add("browser")), { "data-wb-action": "browser" })
    );
    const folder = root();
    const folderBtn = button("wb-btn no-i18n", L("Рабочая папка: ", "Working folder: ") + (folder || L("выбрать", "choose")),
      guarded(view, async () => {
        await pickFolder(activeChat());
        redraw();
      }), { "data-wb-action": "folder" });
    view.append(actions, folderBtn);
    if (panel.log.length) view.append(make("div", { class: "wb-log no-i18n", role: "log" }, panel.log.join("\n")));
  }

  // Notes ----------------------------------------------------------------------
  function drawNotes(tab, view) {
    const notes = window.kelvarisObsidian;
    if (notes && typeof notes.render === "function") {
      notes.render(tab, view);
      return;
    }
    view.append(make("div", { class: "wb-log" }, L("Заметки недоступны.", "Notes are unavailable.")));
  }
  function openNotes() {
    const tab = panel.tabs.find((t) => t.kind === "notes");
    if (tab) {
      panel.activeId = tab.id;
      if (panel.open) redraw();
      else open();
      return tab;
    }
    return add("notes");
  }

  // Files ------------------------------------------------------------------------
  function drawFile(tab, view) {
    if (typeof tab.workspace !== "string") tab.workspace = root();
    const seq = (tab.fileSeq = (tab.fileSeq || 0) + 1);
    const current = () => !tab.closed && tab.fileSeq === seq && panel.activeId === tab.id && panel.open;
    const folderLine = make("div", { class: "wb-log no-i18n" }, L("Рабочая папка: ", "Working folder: ") + (tab.workspace || L("Профиль пользователя", "User profile")));
    const choose = button("wb-btn", L("Выбрать рабочую папку", "Choose working folder"), guarded(view, async () => {
      if (hasDrafts(tab) && !window.confirm(L("Сменить папку и отбросить несохранённые изменения?", "Change folder and discard unsaved changes?"))) return;
      const before = tab.workspace;
      const chosen = await pickFolder(activeChat());
      const after = root();
      if (chosen && after !== before) {
        tab.workspace = after;
        tab.fileDrafts = {};
        tab.path = ".";
      }
      if (!tab.closed && panel.activeId === tab.id) redraw();
    }), { "data-wb-action": "choose-folder" });
    const pathInput = make("input", { type: "text", class: "wb-path no-i18n", "aria-label": L("Путь внутри рабочей папки", "Path inside working folder"), title: L("Путь внутри рабочей папки", "Path inside working folder") });
    pathInput.value = tab.path || ".";
    const go = () => {
      tab.path = pathInput.value.trim() || ".";
      redraw();
    };
    pathInput.addEventListener("keydown", (event) => {
      if (event.key === "Enter") go();
    });
    const openBtn = button("wb-btn", L("Открыть", "Open"), go, { "data-wb-action": "open-path" });
    const row = make("div", { class: "wb-row" });
    row.append(pathInput, openBtn);
    const body = make("div", { class: "wb-view wb-file-body" });
    view.append(folderLine, choose, row, body);

    const path = tab.path || ".";
    const folder = tab.workspace;
    const controller = new AbortController();
    tab.controller = controller;
    const at = (next) => {
      tab.path = next;
      redraw();
    };
    (async () => {
      try {
        const data = await tool("list_dir", { path }, folder, controller.signal);
        if (!current()) return;
        const entries = Array.isArray(data.entries) ? data.entries : [];
        const list = make("div", { class: "wb-entries", role: "list" });
        if (path !== ".") list.append(button("wb-entry", "..", () => at(wbParentPath(path)), { "data-entry": ".." }));
        for (const entry of entries) {
          const name = String(entry && entry.name ? entry.name : "");
          if (!name) continue;
          const label = (entry.directory ? "▱ " : "") + name;
          list.append(button("wb-entry no-i18n", label, () => at(path === "." ? name : path.replace(/[\\/]+$/, "") + "/" + name), { "data-entry": name }));
        }
        body.replaceChildren(list);
      } catch (listErr) {
        if (!current() || (listErr && listErr.name === "AbortError")) return;
        try {
          const data = await tool("read_file", { path, raw: true }, folder, controller.signal);
          if (!current()) return;
          drawEditor(tab, body, path, folder, typeof data.content === "string" ? data.content : "");
        } catch (readErr) {
          if (!current() || (readErr && readErr.name === "AbortError")) return;
          const list = make("div", { class: "wb-entries" });
          if (path !== ".") list.append(button("wb-entry", "..", () => at(wbParentPath(path)), { "data-entry": ".." }));
          body.replaceChildren(list);
          showError(body, readErr);
        }
      } finally {
        if (tab.controller === controller) tab.controller = null;
      }
    })();
  }
  function drawEditor(tab, body, path, folder, content) {
    const editor = make("textarea", { class: "wb-editor no-i18n", spellcheck: "false", "aria-label": L("Содержимое файла", "File contents") });
    const drafts = tab.fileDrafts || (tab.fileDrafts = {});
    editor.value = Object.prototype.hasOwnProperty.call(drafts, path) ? drafts[path] : content;
    editor.addEventListener("input", () => {
      drafts[path] = editor.value;
    });
    const saveBtn = button("wb-btn", L("Сохранить файл", "Save file"), guarded(body, async () => {
      await tool("write_file", { path, content: editor.value }, folder);
      delete drafts[path];
      toast(L("Файл сохранён", "File saved"));
    }), { "data-wb-action": "save-file" });
    const up = button("wb-entry", "..", () => {
      tab.path = wbParentPath(path);
      redraw();
    }, { "data-entry": ".." });
    body.replaceChildren(up, editor, saveBtn);
  }

  // Keys ---------------------------------------------------------------------------
  const KEY_TABS = { KeyR: "overview", KeyT: "terminal", KeyB: "browser", KeyP: "file" };
  doc.addEventListener("keydown", (event) => {
    if (event.ctrlKey && event.altKey && !event.metaKey) {
      const byCode = KEY_TABS[event.code];
      const byKey = { r: "overview", t: "terminal", b: "browser", p: "file" }[String(event.key).toLowerCase()];
      const kind = byCode || byKey;
      if (kind) {
        event.preventDefault();
        event.stopPropagation();
        add(kind);
        return;
      }
    }
    if (event.key !== "Escape") return;
    if (!accessMenu.hidden) {
      event.preventDefault();
      closeAccessMenu(true);
      return;
    }
    if (panel.open && !doc.body.classList.contains("modal-locked")) close();
  });

  // Language and titles --------------------------------------------------------------
  function syncLocale() {
    const notes = window.kelvarisObsidian;
    if (notes && typeof notes.syncLocale === "function") {
      try {
        notes.syncLocale();
      } catch {
        /* the notes panel redraws itself next time */
      }
    }
    drawAccess();
    if (panel.lang === state.lang) {
      drawToggle();
      return;
    }
    panel.lang = state.lang;
    closeAccessMenu(false);
    drawToggle();
    redraw();
  }
  function refreshTitles() {
    if (panel.open) drawRail();
  }

  // The shared context of the tab kinds ----------------------------------------------
  const wb = {
    api,
    state,
    L,
    request: (action, body) => request(action, body),
    translate,
    toast,
    shellName,
    tabs: () => panel.tabs.slice(),
    activeTab,
    isOpen: () => panel.open,
    isMoving: () => panel.moving,
    add,
    dock,
    content,
    redraw,
    refreshTitles,
    root,
    tool: (name, args, folder) => tool(name, args, folder),
  };
  const terminals = Object.assign({ draw() {}, dispose() {}, mount: null, unload() {} }, workbenchTerminals(wb) || {});
  const browsers = Object.assign({ draw() {}, close() {}, hide() {}, place() {} }, workbenchBrowsers(wb) || {});
  const { permission } = workbenchPermissions(wb);

  // Page unload: the jobs of every tab and embedded terminal end with the page.
  window.addEventListener("pagehide", () => {
    try {
      terminals.unload();
    } catch {
      /* the native side ends orphaned jobs on its own */
    }
    for (const tab of panel.tabs) if (tab.controller) tab.controller.abort();
  });

  drawToggle();
  drawAccess();

  const exported = {
    openNotes,
    permission,
    accessFor,
    ensureWorkspace,
    root,
    syncLocale,
    refreshTitles,
    open,
    close,
    refresh: redraw,
    shellName,
    tabs: () => panel.tabs.slice(),
    add,
  };
  if (typeof terminals.mount === "function") exported.mountTerminal = (container, folder) => terminals.mount(container, folder);
  return exported;
};
