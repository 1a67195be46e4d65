// The composer: the growing text field and its keys, the slash menu, the
// mode label, the quick actions of an empty chat and the attachment tiles.

for (const id of ["composerModeBtn", "slashMenu", "slashEmpty", "agentCmdHint", "agentCmdDefaultCount", "attachChipWrap", "modeLabel", "topModeBadge"]) {
  el[id] = document.getElementById(id);
}

const PROMPT_MAX_HEIGHT = 160;
const SLASH_ITEMS = [
  { cmd: "/plan ", desc: "Пошаговый план", keywords: "план plan планировать шаги пошагово" },
  { cmd: "/code ", desc: "Только рабочий код", keywords: "код code программирование написать код" },
  { cmd: "/fix ", desc: "Найти и исправить баг", keywords: "исправить fix баг ошибка починить" },
  { cmd: "/agent ", desc: "N агентов: /agent 5 задача", keywords: "агент agent агенты исполнители роли количество" },
  { cmd: "/roles ", desc: "Роли: /roles код, тесты", keywords: "роли roles роль код тесты дизайн ревью аналитика" },
  { action: "keys", desc: "Открыть API-ключи", keywords: "ключи keys api ключ" },
  { action: "tokens", desc: "Лимиты API и счётчик запросов", keywords: "токены tokens лимит баланс трекер" },
];
const MODE_TEXTS = {
  agent: { ru: "Агент", en: "Agent", tipRu: "Агент: выполняет задачу с инструментами в рабочей папке", tipEn: "Agent: works with tools in the working folder" },
  plan: { ru: "План", en: "Plan", tipRu: "План: анализ без изменения файлов", tipEn: "Plan: analyze without changing files" },
  ask: { ru: "Чат", en: "Ask", tipRu: "Чат: ответ без инструментов", tipEn: "Ask: chat without tools" },
};

// Which slash items a field text shows: null when the menu stays hidden.
// Items whose command starts with the query win over keyword matches.
function slashMatches(text) {
  const value = String(text ?? "");
  if (!value.startsWith("/") || /\s/.test(value)) return null;
  const q = value.slice(1).toLowerCase().trim();
  const command = (item) => (item.cmd || `/${item.action}`).slice(1).trim().toLowerCase();
  const byCommand = SLASH_ITEMS.filter((item) => !q || command(item).startsWith(q));
  if (byCommand.length) return byCommand;
  return SLASH_ITEMS.filter(
    (item) => item.keywords.split(/\s+/).some((w) => w.startsWith(q)) || item.desc.toLowerCase().includes(q)
  );
}

function slashItemNodes() {
  return el.slashMenu ? Array.from(el.slashMenu.querySelectorAll(".slash-item")) : [];
}
function slashMenuOpen() {
  return !!el.slashMenu && !el.slashMenu.classList.contains("hidden");
}
function hideSlashMenu() {
  if (el.slashMenu) el.slashMenu.classList.add("hidden");
}
function setSlashActive(item) {
  for (const n of slashItemNodes()) n.classList.toggle("is-active", n === item);
  if (item && typeof item.scrollIntoView === "function") item.scrollIntoView({ block: "nearest" });
}

function updateSlashMenu() {
  if (!el.slashMenu) return;
  const matches = slashMatches(el.promptInput.value);
  if (!matches) {
    hideSlashMenu();
    return;
  }
  const visible = new Set(matches);
  let first = null;
  let agentShown = false;
  for (const node of slashItemNodes()) {
    const item = SLASH_ITEMS[Number(node.dataset.slashIndex)];
    const show = visible.has(item);
    node.classList.toggle("hidden", !show);
    if (show && !first) first = node;
    if (show && item.cmd && item.cmd.startsWith("/agent")) agentShown = true;
  }
  el.slashEmpty.classList.toggle("hidden", !!first);
  el.agentCmdHint.classList.toggle("hidden", !agentShown);
  setText(el.agentCmdDefaultCount, String(state.agentCount || 3));
  el.slashMenu.classList.remove("hidden");
  positionSlashMenu();
  setSlashActive(first);
}

function positionSlashMenu() {
  const menu = el.slashMenu;
  if (!menu || menu.classList.contains("hidden") || !el.composerStack) return;
  if (menu.parentElement !== document.body) document.body.appendChild(menu);
  const zoom = pageZoom();
  const r = el.composerStack.getBoundingClientRect();
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  // The menu keeps to the composer's own column, clear of the sidebar.
  const left = Math.max(8, r.left);
  const width = Math.max(120, Math.min(r.width, vw - 8 - left));
  const maxHeight = Math.max(40, Math.min(340, r.top - 16));
  const height = Math.min(menu.scrollHeight || maxHeight, maxHeight);
  const top = Math.max(8, Math.min(r.top - 6 - height, vh - 8 - height));
  Object.assign(menu.style, {
    position: "fixed",
    width: `${width / zoom}px`,
    left: `${left / zoom}px`,
    maxHeight: `${maxHeight / zoom}px`,
    top: `${top / zoom}px`,
  });
}

function resizePrompt() {
  const input = el.promptInput;
  input.style.height = "auto";
  input.style.height = `${Math.min(input.scrollHeight, PROMPT_MAX_HEIGHT)}px`;
}

function applySlashItem(node) {
  const item = node && SLASH_ITEMS[Number(node.dataset.slashIndex)];
  hideSlashMenu();
  if (!item) return;
  const input = el.promptInput;
  if (item.action === "keys") {
    input.value = "";
    openKeysModal();
  } else if (item.action === "tokens") {
    input.value = "";
    openTokenModal();
  } else if (item.cmd === "/roles ") {
    const shorts = (state.agentRoles || [])
      .map((id) => AGENT_ROLES.find((r) => r.id === id))
      .filter(Boolean)
      .map((r) => r.short.toLowerCase());
    input.value = shorts.length ? `/roles ${shorts.join(", ")} ` : "/roles ";
    showToast("Перечислите роли: /roles код, тесты");
  } else {
    input.value = item.cmd;
    if (item.cmd === "/agent ") showToast("Напишите число и задачу: /agent 5 сделай лендинг");
  }
  resizePrompt();
  input.focus();
}

function updateModeUI() {
  const f = window.kelvarisFeatures;
  if (f && typeof f.syncModeControl === "function") {
    try {
      f.syncModeControl();
    } catch {
      /* the sidebar control catches up on its next redraw */
    }
  }
  const mode = MODES[((Number(state.modeIdx) || 0) % 3 + 3) % 3];
  const t = MODE_TEXTS[mode.id];
  const label = L(t.ru, t.en);
  const tip = L(t.tipRu, t.tipEn);
  setText(el.modeLabel, label);
  setText(el.topModeBadge, label);
  setText(el.toggleModeBtn, label);
  if (el.toggleModeBtn) el.toggleModeBtn.title = tip;
  if (el.composerModeBtn) el.composerModeBtn.title = tip;
  if (el.topModeBadge) el.topModeBadge.title = tip;
}

function sendKeyPressed(event) {
  if (event.key !== "Enter" || event.isComposing) return false;
  if (state.sendOnCtrlEnter) return event.ctrlKey || event.metaKey;
  return !event.shiftKey;
}

function onPromptKeydown(event) {
  if (event.key === "Tab" && event.shiftKey) {
    event.preventDefault();
    state.modeIdx = (((Number(state.modeIdx) || 0) + 1) % 3 + 3) % 3;
    updateModeUI();
    saveAll();
    return;
  }
  if (slashMenuOpen()) {
    const items = slashItemNodes().filter((n) => !n.classList.contains("hidden"));
    const active = items.find((n) => n.classList.contains("is-active"));
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      hideSlashMenu();
      return;
    }
    if ((event.key === "ArrowDown" || event.key === "ArrowUp") && items.length) {
      event.preventDefault();
      const at = items.indexOf(active);
      const step = event.key === "ArrowDown" ? 1 : -1;
      setSlashActive(items[(at + step + items.length) % items.length]);
      return;
    }
    if ((event.key === "Enter" || event.key === "Tab") && !event.shiftKey && items.length) {
      event.preventDefault();
      applySlashItem(active || items[0]);
      return;
    }
  }
  if (sendKeyPressed(event)) {
    event.preventDefault();
    sendMessage();
  }
}

// --- attachment tiles ----------------------------------------------------------

const tileObjectUrls = new WeakMap();

function tileTexts(doc) {
  const english = doc === document ? state.lang !== "ru" : doc.documentElement.lang === "en";
  return english
    ? { remove: "Remove attachment: ", open: "Open attachment: ", unavailable: "Preview unavailable: ", close: "Close", cannot: "Could not play this video." }
    : { remove: "Удалить вложение: ", open: "Открыть вложение: ", unavailable: "Предпросмотр недоступен: ", close: "Закрыть", cannot: "Не удалось воспроизвести это видео." };
}

function renderComposerAttachments(row, attachments, onRemove) {
  if (!row) return;
  const doc = row.ownerDocument || document;
  const texts = tileTexts(doc);
  for (const url of tileObjectUrls.get(row) || []) URL.revokeObjectURL(url);
  const urls = [];
  tileObjectUrls.set(row, urls);
  row.replaceChildren();
  const list = Array.isArray(attachments) ? attachments : [];
  row.classList.toggle("hidden", !list.length);
  if (!list.length) return;
  if (typeof ensureChatImageStyles === "function") ensureChatImageStyles(doc);
  const mk = (tag, cls, text) => {
    const n = doc.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  };
  list.forEach((a, index) => {
    const name = String((a && a.name) || "");
    const tile = mk("div", "attach-tile");
    tile.title = name;
    const image = a && (a.kind === "stored" || !!a.dataUrl);
    const video = a && a.kind === "text" && a.videoFile;
    if (image || video) {
      tile.classList.add("attach-media");
      const open = mk("button", "attach-open");
      open.type = "button";
      open.setAttribute("aria-label", texts.open + name);
      const unavailable = () => {
        tile.classList.add("is-unavailable");
        tile.title = texts.unavailable + name;
      };
      if (video) {
        const url = URL.createObjectURL(a.videoFile);
        urls.push(url);
        const v = mk("video");
        v.muted = true;
        v.src = url;
        v.setAttribute("playsinline", "");
        open.append(v, mk("span", "attach-play", "▶"));
        open.addEventListener("click", () => previewDraftVideo(doc, name, a.videoFile));
      } else if (a.dataUrl && /^data:image\//i.test(String(a.dataUrl))) {
        const img = mk("img");
        img.alt = "";
        img.src = a.dataUrl;
        img.addEventListener("error", unavailable);
        open.append(img);
        open.addEventListener("click", () => typeof previewChatImage === "function" && previewChatImage(doc, a.dataUrl, name));
      } else if (a.kind === "stored" && typeof loadChatImage === "function") {
        const img = mk("img");
        img.alt = "";
        open.append(img);
        let blob = null;
        Promise.resolve(loadChatImage({ id: a.id, name, mime: a.mime }))
          .then((res) => {
            if (!res || !res.blob) return unavailable();
            blob = res.blob;
            const url = URL.createObjectURL(blob);
            if (tileObjectUrls.get(row) !== urls) return URL.revokeObjectURL(url);
            urls.push(url);
            img.src = url;
          })
          .catch(unavailable);
        open.addEventListener("click", () => {
          if (img.src && typeof previewChatImage === "function") previewChatImage(doc, img.src, name, blob);
        });
      } else {
        unavailable();
      }
      tile.append(open);
    } else {
      tile.append(mk("span", "attach-icon", "📄"));
    }
    tile.append(mk("span", "attach-name no-i18n", name));
    const remove = mk("button", "attach-remove", "×");
    remove.type = "button";
    remove.setAttribute("aria-label", texts.remove + name);
    remove.addEventListener("click", () => onRemove(index));
    tile.append(remove);
    row.append(tile);
  });
}

function renderAttachedFiles() {
  renderComposerAttachments(el.attachChipWrap, state.attachedFiles, (index) => {
    state.attachedFiles.splice(index, 1);
    renderAttachedFiles();
    renderTokenTracker();
  });
}

function previewDraftVideo(doc, name, file) {
  const d = doc || document;
  const texts = tileTexts(d);
  const url = URL.createObjectURL(file);
  const dialog = d.createElement("div");
  dialog.className = "video-preview-dialog";
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  dialog.setAttribute("aria-label", name);
  const head = d.createElement("div");
  head.className = "video-preview-head";
  const title = d.createElement("span");
  title.textContent = name;
  const close = d.createElement("button");
  close.type = "button";
  close.textContent = texts.close;
  head.append(title, close);
  const video = d.createElement("video");
  video.controls = true;
  video.src = url;
  const failed = d.createElement("div");
  failed.className = "hidden";
  failed.textContent = texts.cannot;
  video.addEventListener("error", () => {
    video.classList.add("hidden");
    failed.classList.remove("hidden");
  });
  const finish = () => {
    try {
      video.pause();
    } catch {
      /* nothing plays */
    }
    URL.revokeObjectURL(url);
    dialog.remove();
  };
  close.addEventListener("click", finish);
  dialog.addEventListener("keydown", (event) => event.key === "Escape" && finish());
  dialog.append(head, video, failed);
  d.body.append(dialog);
  close.focus();
  return dialog;
}

function wireComposer() {
  if (el.slashMenu) {
    SLASH_ITEMS.forEach((item, i) => {
      const node = el.slashMenu.querySelector(`[data-slash-index="${i}"]`);
      if (node) node.addEventListener("pointerenter", () => setSlashActive(node));
    });
    on(el.slashMenu, "mousedown", (event) => event.preventDefault());
    on(el.slashMenu, "click", (event) => {
      const node = event.target.closest(".slash-item");
      if (node) applySlashItem(node);
    });
  }
  on(el.promptInput, "input", () => {
    resizePrompt();
    updateSlashMenu();
    renderTokenTracker();
  });
  on(el.promptInput, "keydown", onPromptKeydown);
  on(el.promptInput, "blur", () => setTimeout(() => document.activeElement !== el.promptInput && hideSlashMenu(), 150));
  on(el.sendBtn, "click", () => sendMessage());
  on(el.composerModeBtn, "click", () => {
    const f = window.kelvarisFeatures;
    if (f && typeof f.toggleMode === "function") f.toggleMode();
  });
  const replace = () => positionSlashMenu();
  window.addEventListener("resize", replace);
  if (window.visualViewport) window.visualViewport.addEventListener("resize", replace);
  on(el.quickActions, "click", (event) => {
    const b = event.target.closest("[data-action='open-keys']");
    if (b) openKeysModal();
  });
}
