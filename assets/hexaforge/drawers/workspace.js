// The workspace drawer's tool tabs: overview, a second chat, a terminal in the
// working folder, the vault library, the working folder, and two fixed sample
// tabs. The second chat lives for the page load; only its usage is stored.

const wsTabs = { list: [{ id: "overview", title: "", type: "overview" }], active: "overview" };
const secondChat = { id: newId("secondary_"), title: "Second Chat", messages: [] };
const secondChatUi = { keyId: "", modelId: "", efforts: new Map(), menu: false };

const WS_TOOLS = [
  ["secondchat", "Второй чат", "Second chat"],
  ["terminal", "Терминал", "Terminal"],
  ["notes", "Obsidian", "Obsidian"],
  ["folder", "Рабочая папка", "Working folder"],
  ["openfile", "Открыть файл", "Open a file"],
  ["browser", "Браузер / превью", "Browser / preview"],
];

function wsTabTitle(tab) {
  if (tab.type === "overview") return L("Обзор", "Overview");
  const tool = WS_TOOLS.find((t) => t[0] === tab.type);
  return tool ? L(tool[1], tool[2]) : tab.type;
}

function hostFolder() {
  const read = hostMember("hexaWorkspace");
  try {
    return read ? String(read() || "") : "";
  } catch {
    return "";
  }
}

// Opens (or re-activates) the tool tab of a type.
function openWorkspaceTab(type) {
  let tab = wsTabs.list.find((t) => t.type === type);
  if (!tab) {
    tab = { id: type === "overview" ? "overview" : type + "_" + Date.now(), title: "", type };
    wsTabs.list.push(tab);
  }
  activateWorkspaceTab(tab.id);
  openDrawer("workspace");
  return tab;
}

function activateWorkspaceTab(id) {
  wsTabs.active = id;
  // The library goes back to the vault view whenever the notes tab is not shown.
  const home = el("hxVaultHome");
  const lib = el("hxVaultLibrary");
  const tab = wsTabs.list.find((t) => t.id === id);
  if (lib && home && (!tab || tab.type !== "notes") && lib.parentNode !== home) home.append(lib);
  drawWorkspaceDrawer();
  if (tab && tab.type === "notes") refreshDesktopVault().then(() => loadVaultNotes(false));
}

function closeWorkspaceTab(id) {
  const at = wsTabs.list.findIndex((t) => t.id === id);
  if (at < 0) return;
  const tab = wsTabs.list[at];
  if (tab.type === "overview") {
    closeDrawer("workspace");
    return;
  }
  disposeWorkspaceTab(tab);
  wsTabs.list.splice(at, 1);
  if (wsTabs.active === id) activateWorkspaceTab(wsTabs.list[Math.max(0, at - 1)].id);
  else drawWorkspaceDrawer();
}

function disposeWorkspaceTab(tab) {
  if (typeof tab.dispose === "function") {
    try {
      tab.dispose();
    } catch (e) {
      console.error("hexaforge: terminal dispose:", e);
    }
  }
  tab.dispose = null;
  if (tab.element) tab.element.remove();
  tab.element = null;
}

function drawWorkspaceDrawer() {
  const rail = el("hxWsTabs");
  const content = el("hxWsContent");
  if (!rail || !content) return;
  rail.replaceChildren();
  for (const tab of wsTabs.list) {
    const item = make("span", "hx-ws-tab" + (tab.id === wsTabs.active ? " hx-current" : ""));
    const label = planButton(wsTabTitle(tab), () => activateWorkspaceTab(tab.id), "hx-ws-tab-label");
    label.setAttribute("role", "tab");
    label.setAttribute("aria-selected", tab.id === wsTabs.active ? "true" : "false");
    label.dataset.wsType = tab.type;
    const close = planButton("×", () => closeWorkspaceTab(tab.id), "hx-ws-tab-close");
    close.setAttribute("aria-label", L("Закрыть вкладку", "Close tab"));
    item.append(label, close);
    rail.append(item);
  }
  const tab = wsTabs.list.find((t) => t.id === wsTabs.active) || wsTabs.list[0];
  // A terminal's element stays mounted (hidden) so its session keeps running.
  for (const t of wsTabs.list) if (t.element) t.element.hidden = t !== tab;
  for (const child of [...content.children]) if (!child.classList.contains("hx-ws-terminal")) child.remove();
  const pane = make("div", "hx-ws-pane");
  pane.dataset.wsTab = tab.type;
  if (tab.type === "terminal") {
    drawTerminalTab(tab, content);
    return;
  }
  content.append(pane);
  if (tab.type === "overview") drawOverviewTab(pane);
  else if (tab.type === "secondchat") drawSecondChat(pane);
  else if (tab.type === "notes") {
    const lib = vaultLibrary();
    pane.append(lib);
    drawVaultLibrary();
  } else if (tab.type === "folder") drawFolderTab(pane);
  else if (tab.type === "openfile") {
    pane.append(make("p", "hx-plan-muted", L("Пример: README.md", "Sample: README.md")));
    pane.append(make("pre", "hx-ws-sample", "# Project\n\nnpm install\nnpm test\n"));
  } else if (tab.type === "browser") {
    pane.append(make("p", "hx-plan-muted", L("Пример предпросмотра", "Preview sample")));
    pane.append(make("div", "hx-ws-sample", "http://localhost:3000"));
  }
}

function drawOverviewTab(pane) {
  const folder = hostFolder();
  const line = make("p", "hx-ws-folder", folder ? L("Рабочая папка · ", "Working folder · ") + folder : L("Профиль пользователя", "User profile"));
  line.id = "hxWsFolderLine";
  pane.append(line);
  const grid = make("div", "hx-ws-tools");
  for (const [type, ru, en] of WS_TOOLS) {
    const b = planButton(L(ru, en), () => openWorkspaceTab(type), "hx-ws-tool");
    b.dataset.wsOpen = type;
    grid.append(b);
  }
  pane.append(grid);
}

function drawTerminalTab(tab, content) {
  if (!tab.element) {
    tab.element = make("div", "hx-ws-terminal");
    content.append(tab.element);
    const mount = hostMember("hexaMountTerminal");
    if (!mount) tab.element.append(make("p", "hx-plan-muted", L("Терминал доступен внутри Kelvaris.", "Open Kelvaris to use the terminal.")));
    else {
      try {
        const dispose = mount(tab.element);
        tab.dispose = typeof dispose === "function" ? dispose : null;
      } catch (e) {
        tab.element.append(make("p", "hx-plan-error", errorText(e)));
      }
    }
  }
  tab.element.hidden = false;
}

function drawFolderTab(pane) {
  const folder = hostFolder();
  const line = make("p", "hx-ws-folder", folder || L("Профиль пользователя", "User profile"));
  line.id = "hxWsFolder";
  const pick = planButton(L("Выбрать папку", "Choose folder"), async () => {
    const choose = hostMember("hexaPickWorkspace");
    if (!choose) {
      showToast(L("Мост Kelvaris недоступен", "The Kelvaris bridge is unavailable"));
      return;
    }
    try {
      await choose();
    } catch (e) {
      showToast(errorText(e));
    }
    drawWorkspaceDrawer();
  });
  pick.id = "hxWsPickFolder";
  pane.append(line, pick);
}

// --- the second chat ---------------------------------------------------------------

function secondChatModel() {
  const models = connectedModels();
  if (secondChatUi.keyId) {
    const m = models.find((x) => x.keyId === secondChatUi.keyId && x.id === secondChatUi.modelId);
    if (m) return m;
  }
  return currentModel();
}

const secondChatLevelKey = (model) => model.keyId + "\u0000" + model.id;
const secondChatQueued = () => secondChat.messages.some((m) => m && m.pending);

function drawSecondChat(pane) {
  const model = secondChatModel();
  const bar = make("div", "hx-ws-chatbar");
  const select = make("select", "hx-plan-input");
  select.id = "hxSecondModel";
  select.setAttribute("aria-label", L("Модель второго чата", "Second chat model"));
  const models = connectedModels();
  if (!models.length) select.append(new Option(L("Подключите модель", "Connect a model"), ""));
  for (const m of models) {
    const option = new Option(m.name, m.keyId + "\u0000" + m.id);
    option.selected = !!model && model.keyId === m.keyId && model.id === m.id;
    select.append(option);
  }
  on(select, "change", () => {
    [secondChatUi.keyId, secondChatUi.modelId] = select.value.split("\u0000");
    drawWorkspaceDrawer();
  });
  bar.append(select);
  const offered = model && Array.isArray(model.effortOptions) ? model.effortOptions : [];
  if (model && offered.length >= 2 && state.showSlider !== false) {
    const level = resolveEffort(model, secondChatUi.efforts.get(secondChatLevelKey(model)));
    const slider = make("input", "hx-ws-slider");
    slider.id = "hxSecondEffort";
    slider.type = "range";
    slider.min = "0";
    slider.max = String(offered.length - 1);
    slider.step = "1";
    slider.value = String(Math.max(0, offered.indexOf(level)));
    slider.setAttribute("aria-label", L("Уровень рассуждений", "Reasoning level"));
    const name = make("span", "hx-ws-level", effortLabel(level));
    name.id = "hxSecondEffortName";
    on(slider, "change", () => {
      const chosen = offered[Number(slider.value)] || level;
      secondChatUi.efforts.set(secondChatLevelKey(model), chosen);
      name.textContent = effortLabel(chosen);
    });
    bar.append(slider, name);
  }
  pane.append(bar);

  const list = make("div", "hx-ws-messages");
  list.id = "hxSecondMessages";
  renderMessagesInto(list, secondChat, true);
  pane.append(list);

  const input = make("textarea", "hx-plan-input hx-plan-area");
  input.id = "hxSecondInput";
  input.placeholder = L("Сообщение второму чату", "Message the second chat");
  const menu = make("div", "hx-ws-slash hidden");
  menu.id = "hxSecondSlash";
  const fillMenu = () => {
    menu.replaceChildren(
      planButton("/agent 3 /roles code", () => insertSecondChat(input, "/agent 3 /roles code ")),
      planButton("/roles code, review", () => insertSecondChat(input, "/roles code, review ")),
      planButton("/clear", () => clearSecondChat())
    );
  };
  fillMenu();
  on(input, "input", () => menu.classList.toggle("hidden", !input.value.startsWith("/") || /\s/.test(input.value)));
  on(input, "keydown", (e) => {
    if (e.key === "Escape") menu.classList.add("hidden");
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendSecondChat(input);
    }
  });
  const hint = make("p", "hx-plan-muted", L("Нажмите / для команд (/agent, /roles, /clear)", "Press / for commands (/agent, /roles, /clear)"));
  pane.append(menu, input, hint);
}

function insertSecondChat(input, text) {
  input.value = text;
  el("hxSecondSlash").classList.add("hidden");
  input.focus();
}

function sendSecondChat(input) {
  const text = input.value.trim();
  if (!text) return;
  const model = secondChatModel();
  if (!model) {
    showToast(L("Сначала подключите аккаунт и выберите модель", "Connect an account and choose a model first"));
    return;
  }
  input.value = "";
  const level = resolveEffort(model, secondChatUi.efforts.get(secondChatLevelKey(model)));
  const message = { role: "user", text: wellFormedText(text), displayText: wellFormedText(text), copyText: wellFormedText(text), images: [] };
  queueHexaTurn(secondChat, message, model, hexaSystemPrompt(state.project), level, refreshSecondChat, state.mode);
}

function refreshSecondChat() {
  const list = el("hxSecondMessages");
  if (list) renderMessagesInto(list, secondChat, false);
}

function clearSecondChat() {
  const menu = el("hxSecondSlash");
  if (menu) menu.classList.add("hidden");
  if (secondChatQueued()) {
    showToast(L("Дождитесь ответов в очереди", "Wait for the queued replies"));
    return false;
  }
  secondChat.messages = [];
  bridgeChats.delete(secondChat.id);
  saveHexaHistory();
  drawWorkspaceDrawer();
  return true;
}

// Only the second chat's usage is stored: an earlier load's records stay, this
// load's chat joins them.
onHexa("beforeSave", (doc) => {
  const done = secondChat.messages.filter((m) => m && m.role === "assistant" && !m.pending);
  if (!secondChat.messages.length) return;
  const record = {
    id: secondChat.id,
    project: state.project,
    messages: secondChat.messages
      .filter((m) => m && !m.pending)
      .map((m) => {
        const r = { role: m.role };
        for (const key of ["model", "effort", "createdAt", "completedAt", "usage", "error"]) if (m[key] !== undefined) r[key] = m[key];
        return r;
      }),
  };
  if (!done.length && !record.messages.length) return;
  doc.sessionUsage = (Array.isArray(doc.sessionUsage) ? doc.sessionUsage : []).filter((r) => !r || r.id !== secondChat.id).concat(record);
});

extraConversations.push((id) => (id === secondChat.id ? { conv: secondChat, list: null, project: null } : null));

onHexa("start", () => {
  on(el("hxWsAddChat"), "click", () => openWorkspaceTab("secondchat"));
  drawWorkspaceDrawer();
});
onHexa("lang", () => drawWorkspaceDrawer());
onHexa("catalog", () => {
  if (hexaDrawers.workspace.open) drawWorkspaceDrawer();
});
