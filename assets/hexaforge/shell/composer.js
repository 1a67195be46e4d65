// The composer: input, slash commands, attachments (files, paste, drop,
// sketch), the mode and access menus, the model popover and the effort slider.

// --- input -------------------------------------------------------------------------

function autoGrowInput() {
  const input = el("promptInput");
  input.style.height = "auto";
  input.style.height = `${Math.min(140, input.scrollHeight || 0) || ""}px`;
  if (!input.scrollHeight) input.style.height = "";
}

// --- attachments -------------------------------------------------------------------

let attachChain = Promise.resolve();

function attachmentsSettled() {
  return attachChain;
}

function renderAttachments() {
  const row = el("attachRow");
  const render = hostMember("hexaRenderAttachments");
  if (!render) {
    row.textContent = "";
    return;
  }
  try {
    render(row, state.attachments, (index) => {
      state.attachments.splice(index, 1);
      renderAttachments();
    });
  } catch (e) {
    console.error("hexaforge: attachments not drawn:", e);
  }
}

function setAttachments(list) {
  state.attachments = list;
  renderAttachments();
}

// Files go to the host one batch after another; a failure is a toast.
function attachFiles(files) {
  const list = [...(files || [])];
  if (!list.length) return attachChain;
  attachChain = attachChain.then(async () => {
    const prepare = hostMember("hexaAttachFiles");
    if (!prepare) {
      showToast(L("Мост Kelvaris недоступен. Откройте Hexaforge внутри приложения.", "Kelvaris bridge unavailable. Open Hexaforge inside the app."));
      return;
    }
    try {
      const prepared = await prepare(list);
      if (Array.isArray(prepared) && prepared.length) setAttachments(state.attachments.concat(prepared));
    } catch (e) {
      showToast(errorText(e));
    }
  });
  return attachChain;
}

// The main page hands a file dropped on the window here in this mode.
function kelvarisHexaAttach(attachment) {
  if (!attachment || typeof attachment !== "object") return;
  setAttachments(state.attachments.concat([attachment]));
}

// --- slash commands ------------------------------------------------------------------

const HEXA_SLASH_COMMANDS = [
  { name: "/agent", ru: "Открыть задачи и чаты агентов", en: "Open agent tasks and chats", run: () => hexaActions.openAgentTask(openConversationRecord(), "") },
  { name: "/roles", ru: "Выбрать роли агентов", en: "Choose agent roles", run: () => hexaActions.openAgentTask(openConversationRecord(), "") },
  { name: "/model", ru: "Открыть выбор модели", en: "Open the model picker", run: () => openModelPopover() },
  { name: "/vram", ru: "Показать квоты и загрузку GPU", en: "Show quotas and GPU load", run: () => {
    state.activeTab = "quotas";
    showView("home");
    runHexaHooks("dashboard");
  } },
  { name: "/notes", ru: "Открыть Obsidian", en: "Open Obsidian", run: () => showView("notes") },
  { name: "/clear", ru: "Очистить текущий диалог", en: "Clear the current dialog", run: () => {
    el("messages").textContent = "";
    showView("home");
    showToast(L("Чат очищен", "Chat cleared"));
  } },
];

function slashMatches() {
  const value = el("promptInput").value;
  if (!value.startsWith("/") || /\s/.test(value)) return [];
  return HEXA_SLASH_COMMANDS.filter((c) => c.name.includes(value));
}

function hideSlashMenu() {
  el("slashMenu").classList.add("hidden");
}

function runSlash(command) {
  el("promptInput").value = "";
  autoGrowInput();
  hideSlashMenu();
  command.run();
}

function renderSlashMenu() {
  const menu = el("slashMenu");
  const shown = slashMatches();
  menu.textContent = "";
  for (const command of shown) {
    const item = make("button", "hx-menu-item");
    item.type = "button";
    item.append(make("span", "", command.name), make("small", "", L(command.ru, command.en)));
    on(item, "click", () => runSlash(command));
    menu.append(item);
  }
  menu.classList.toggle("hidden", !shown.length);
}

// --- menus -------------------------------------------------------------------------

function closeMenus(except) {
  for (const id of ["modelPopover", "modeMenu", "attachMenu", "accessMenu"]) if (id !== except) el(id).classList.add("hidden");
}

// Opens a fixed menu above its button, kept inside the window.
function openMenuAbove(menuId, button) {
  closeMenus(menuId);
  const menu = el(menuId);
  menu.classList.remove("hidden");
  const rect = button.getBoundingClientRect();
  placeInside(menu, rect.left, rect.top - menu.offsetHeight - 6, 10);
}

// --- modes and access ------------------------------------------------------------------

const HEXA_MODE_NAMES = { Ask: ["Чат", "Chat"], Plan: ["План", "Plan"], Agent: ["Агент", "Agent"] };
const HEXA_ACCESS = {
  ask: { title: ["Запрашивать разрешение", "Ask first"], short: ["Спрашивать", "Ask first"],
    desc: ["Запрашивать подтверждение команд и изменений файлов.", "Confirm commands and file changes."] },
  auto: { title: ["Подтверждать за меня", "Auto approve"], short: ["Авто", "Auto"],
    desc: ["Разрешать правки в рабочей папке. Для команд и внешних действий спрашивать.", "Allow edits in the working folder. Ask before commands and external actions."] },
  full: { title: ["Полный доступ", "Full access"], short: ["Полный доступ", "Full access"],
    desc: ["Разрешить команды и доступ за пределами рабочей папки без обычных подтверждений.", "Allow commands and access outside the working folder without routine approvals."] },
};

function modeName(mode) {
  const names = HEXA_MODE_NAMES[normaliseMode(mode)];
  return L(names[0], names[1]);
}

// The open conversation's project, if any.
function openProject() {
  const found = findConversation(state.activeView === "chat" ? state.activeConvId : null);
  return found ? found.project : null;
}

function setMode(mode) {
  const next = normaliseMode(mode);
  state.mode = next;
  const project = openProject();
  if (project) project.mode = next;
  else hexaData.mode = next;
  saveHexaHistory();
  renderComposerState();
}

function renderModeMenu() {
  const menu = el("modeMenu");
  menu.textContent = "";
  for (const mode of HEXA_MODES) {
    const item = make("button", `hx-menu-item${state.mode === mode ? " hx-active" : ""}`, modeName(mode));
    item.type = "button";
    on(item, "click", () => {
      closeMenus();
      setMode(mode);
    });
    menu.append(item);
  }
}

// Where the access menu was opened from decides whose mode becomes "Agent"
// and whose folder the folder button sets (a part passes its own target).
let accessTarget = null;

function workspaceLabel(project) {
  let folder = "";
  if (project) folder = project.useDefaultDirectory ? "" : String(project.workspace || "");
  else {
    const read = hostMember("hexaWorkspace");
    try {
      folder = read ? String(read() || "") : "";
    } catch {
      folder = "";
    }
  }
  return folder;
}

function renderAccessMenu() {
  const menu = el("accessMenu");
  const target = accessTarget || {};
  const project = target.project || null;
  menu.textContent = "";
  menu.append(make("h4", "", L("Как подтверждать действия модели?", "How should actions be approved?")));
  for (const [id, a] of Object.entries(HEXA_ACCESS)) {
    const item = make("button", `hx-menu-item${state.access === id ? " hx-active" : ""}`);
    item.type = "button";
    item.dataset.access = id;
    item.append(make("span", "", L(a.title[0], a.title[1])), make("small", "", L(a.desc[0], a.desc[1])));
    on(item, "click", () => chooseAccess(id));
    menu.append(item);
  }
  const folder = workspaceLabel(project);
  const pick = make("button", "hx-menu-item hx-access-folder");
  pick.type = "button";
  pick.append(make("span", "", L("Выбрать папку", "Choose folder")), document.createTextNode(" · "),
    make("span", "hx-access-path", folder || L("Профиль пользователя", "User profile")));
  on(pick, "click", () => pickAccessFolder(project));
  menu.append(pick);
  if (folder) {
    const reset = make("button", "hx-menu-item", L("Использовать профиль пользователя", "Use user profile"));
    reset.type = "button";
    on(reset, "click", () => resetAccessFolder(project));
    menu.append(reset);
  }
  menu.append(make("p", "hx-access-note", L("Выбор разрешения включает режим «Агент».", "Choosing a permission turns on Agent mode.")));
}

function chooseAccess(id) {
  state.access = id;
  const target = accessTarget || {};
  if (typeof target.setAgentMode === "function") target.setAgentMode();
  else if (target.project) {
    target.project.mode = "Agent";
    saveHexaHistory();
  } else setMode("Agent");
  closeAccessMenu();
  renderComposerState();
}

async function pickAccessFolder(project) {
  const pick = hostMember("hexaPickWorkspace");
  if (!pick) {
    showToast(L("Мост Kelvaris недоступен", "Kelvaris bridge unavailable"));
    return;
  }
  try {
    const root = await pick(!!project);
    if (project && root) {
      project.workspace = String(root);
      project.useDefaultDirectory = false;
      saveHexaHistory();
    }
  } catch (e) {
    showToast(errorText(e));
  }
  if (!el("accessMenu").classList.contains("hidden")) renderAccessMenu();
}

function resetAccessFolder(project) {
  if (project) {
    project.workspace = "";
    saveHexaHistory();
  } else {
    const clear = hostMember("hexaClearWorkspace");
    if (clear) clear();
  }
  renderAccessMenu();
}

// target: {project, setAgentMode} of the menu's owner; none for the composer.
function openAccessMenu(button, target) {
  accessTarget = target || { project: openProject() };
  renderAccessMenu();
  openMenuAbove("accessMenu", button);
  const first = el("accessMenu").querySelector(".hx-menu-item");
  if (first) first.focus();
}

function closeAccessMenu() {
  el("accessMenu").classList.add("hidden");
}

function accessMenuKeys(event) {
  const items = [...el("accessMenu").querySelectorAll(".hx-menu-item")];
  const at = items.indexOf(document.activeElement);
  if (event.key === "Escape") {
    event.preventDefault();
    closeAccessMenu();
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    const step = event.key === "ArrowDown" ? 1 : -1;
    const next = items[(at + step + items.length) % items.length];
    if (next) next.focus();
  }
}

// --- model popover and effort -------------------------------------------------------------

function openModelPopover() {
  rereadCatalog();
  renderModelList();
  openMenuAbove("modelPopover", el("modelBtn"));
}

function renderModelList() {
  const list = el("modelList");
  list.textContent = "";
  const models = connectedModels();
  if (!models.length) {
    if (hostState.error) list.append(make("p", "hx-muted", L("Не удалось получить модели: ", "Could not load models: ") + hostState.error));
    else {
      list.append(make("p", "hx-muted", L("Нет подключённых моделей. Войдите в ChatGPT, Claude, Grok или Gemini в настройках.",
        "No connected models. Sign in to ChatGPT, Claude, Grok or Gemini in the settings.")));
      const open = make("button", "hx-ghost-btn", L("Открыть настройки", "Open settings"));
      open.type = "button";
      on(open, "click", () => {
        closeMenus();
        hexaActions.openSettings("subscriptions");
        refreshHexaCatalog(true).then(renderComposerState);
      });
      list.append(open);
    }
    return;
  }
  for (const m of models) {
    const item = make("button", `hx-menu-item hx-model-item${m.keyId === state.activeKeyId && m.id === state.activeModelId ? " hx-active" : ""}`);
    item.type = "button";
    item.append(make("span", "", m.name), make("span", "hx-model-prov", [m.providerName, m.tag].filter(Boolean).join(" · ")));
    on(item, "click", () => {
      state.activeModel = m.name;
      state.activeModelId = m.id;
      state.activeKeyId = m.keyId;
      closeMenus();
      renderComposerState();
    });
    list.append(item);
  }
}

function effortLevels(model) {
  return model && Array.isArray(model.effortOptions) ? model.effortOptions : [];
}

function renderEffort(model) {
  const wrap = el("effortWrap");
  const slider = el("effortSlider");
  const levels = effortLevels(model);
  const show = state.showSlider && levels.length >= 2;
  wrap.classList.toggle("hidden", !show);
  const level = resolveEffort(model, model ? model.effort : "");
  const badge = el("effortBadge");
  badge.textContent = level ? effortLabel(level) : "";
  badge.classList.toggle("hidden", !level);
  if (!show) return;
  slider.max = String(levels.length - 1);
  if (!slider.dataset.dragging) slider.value = String(Math.max(0, levels.indexOf(level)));
  slider.title = effortLabel(level);
}

// Commits the slider's position: the model's effort here and in the main page.
function commitEffort() {
  const model = currentModel();
  const slider = el("effortSlider");
  delete slider.dataset.dragging;
  const levels = effortLevels(model);
  const level = levels[Number(slider.value)];
  if (!model || !level) return;
  model.effort = level;
  const set = hostMember("setEffort");
  if (set) {
    try {
      set(level, { provider: model.providerId, model: model.id });
    } catch (e) {
      console.error("hexaforge: effort not stored:", e);
    }
  }
  renderEffort(model);
}

function renderComposerState() {
  const model = currentModel();
  el("modelBtnName").textContent = model
    ? model.name
    : hostState.error && !hostState.ready
      ? L("Нет связи с Kelvaris", "No connection to Kelvaris")
      : L("Войдите в аккаунт", "Sign in to an account");
  renderEffort(model);
  el("modeBtn").textContent = modeName(state.mode);
  const a = HEXA_ACCESS[state.access] || HEXA_ACCESS.ask;
  el("accessBtn").textContent = L(a.short[0], a.short[1]);
  el("composerWrap").classList.toggle("hidden", state.activeView !== "home" && state.activeView !== "chat");
}

// --- sketch pad ----------------------------------------------------------------------------

function openSketchPad() {
  const canvas = el("sketchCanvas");
  const ctx = canvas.getContext && canvas.getContext("2d");
  if (ctx) {
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
  }
  el("sketchDialog").classList.remove("hidden");
}

function wireSketchPad() {
  const canvas = el("sketchCanvas");
  let drawing = false;
  const point = (event) => {
    const rect = canvas.getBoundingClientRect();
    const sx = rect.width ? canvas.width / rect.width : 1;
    const sy = rect.height ? canvas.height / rect.height : 1;
    return [(event.clientX - rect.left) * sx, (event.clientY - rect.top) * sy];
  };
  on(canvas, "pointerdown", (event) => {
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    drawing = true;
    ctx.strokeStyle = "#2563eb";
    ctx.lineWidth = 2.5;
    ctx.lineCap = "round";
    ctx.beginPath();
    ctx.moveTo(...point(event));
  });
  on(canvas, "pointermove", (event) => {
    if (!drawing) return;
    const ctx = canvas.getContext("2d");
    ctx.lineTo(...point(event));
    ctx.stroke();
  });
  on(window, "pointerup", () => (drawing = false));
  on(el("sketchClearBtn"), "click", openSketchPad);
  on(el("sketchCloseBtn"), "click", () => el("sketchDialog").classList.add("hidden"));
  on(el("sketchAttachBtn"), "click", () => {
    const fail = () => showToast(L("Не удалось прикрепить эскиз", "Could not attach the sketch"));
    try {
      canvas.toBlob(async (blob) => {
        if (!blob) return fail();
        const before = state.attachments.length;
        await attachFiles([new File([blob], `sketch_${Date.now()}.png`, { type: "image/png" })]);
        if (state.attachments.length > before) {
          el("sketchDialog").classList.add("hidden");
          showToast(L("Эскиз прикреплён к сообщению", "Sketch attached to the message"));
        } else fail();
      }, "image/png");
    } catch {
      fail();
    }
  });
}

// --- wiring -------------------------------------------------------------------------------

function runAttachAction(action) {
  closeMenus();
  const input = el("promptInput");
  if (action === "files") el("fileInput").click();
  else if (action === "project") showView("projects");
  else if (action === "goal") {
    const goal = L("Цель: ", "Goal: ");
    if (!input.value.startsWith(goal)) input.value = goal + input.value;
    input.focus();
  } else if (action === "plan") setMode(state.mode === "Plan" ? "Ask" : "Plan");
  else if (action === "draw") openSketchPad();
}

function wireComposer() {
  const input = el("promptInput");
  on(input, "input", () => {
    autoGrowInput();
    renderSlashMenu();
  });
  on(input, "keydown", (event) => {
    const slashOpen = !el("slashMenu").classList.contains("hidden");
    if (event.key === "Tab" && slashOpen) {
      const first = slashMatches()[0];
      if (first) {
        event.preventDefault();
        runSlash(first);
      }
      return;
    }
    if (event.key === "Escape" && slashOpen) {
      event.preventDefault();
      hideSlashMenu();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing && !event.repeat) {
      event.preventDefault();
      sendPrompt();
      return;
    }
    if ((event.ctrlKey || event.metaKey) && (event.key === "u" || event.key === "U")) {
      event.preventDefault();
      el("fileInput").click();
    }
  });
  on(input, "paste", (event) => {
    const files = event.clipboardData ? [...event.clipboardData.files] : [];
    if (files.length) {
      event.preventDefault();
      attachFiles(files);
    }
  });
  on(document, "dragover", (event) => event.preventDefault());
  on(document, "drop", (event) => {
    event.preventDefault();
    const files = event.dataTransfer ? [...event.dataTransfer.files] : [];
    if (files.length) attachFiles(files);
  });
  on(el("fileInput"), "change", () => {
    const files = [...el("fileInput").files];
    el("fileInput").value = "";
    attachFiles(files);
  });
  on(el("sendBtn"), "click", () => sendPrompt());
  on(el("attachBtn"), "click", () => openMenuAbove("attachMenu", el("attachBtn")));
  on(el("attachMenu"), "click", (event) => {
    const item = event.target.closest("[data-attach]");
    if (item) runAttachAction(item.dataset.attach);
  });
  on(el("modeBtn"), "click", () => {
    renderModeMenu();
    openMenuAbove("modeMenu", el("modeBtn"));
  });
  on(el("accessBtn"), "click", () => openAccessMenu(el("accessBtn")));
  on(el("accessMenu"), "keydown", accessMenuKeys);
  on(el("modelBtn"), "click", () => openModelPopover());
  on(window, "resize", closeAccessMenu);
  on(document, "pointerdown", (event) => {
    if (event.target.closest(".hx-menu") || event.target.closest("#modelBtn,#modeBtn,#attachBtn,#accessBtn")) return;
    closeMenus();
  });
  const slider = el("effortSlider");
  on(slider, "input", () => {
    slider.dataset.dragging = "1";
    const level = effortLevels(currentModel())[Number(slider.value)];
    if (level) el("effortBadge").textContent = effortLabel(level);
  });
  on(slider, "change", commitEffort);
  on(slider, "pointerup", commitEffort);
  on(slider, "keyup", (event) => {
    if (["Home", "End", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(event.key)) commitEffort();
  });
  on(el("chatPlanBtn"), "click", () => {
    const project = openProject();
    if (project) hexaActions.openProjectPlan(project);
    else hexaActions.openNotesPanel();
  });
  wireSketchPad();
}
