// Sidebar, the View menu, the side workspace panel and the
// window-wide keyboard rules.

const swState = { open: false, pinned: false, activeTab: "overview", tools: [] };
const WIDE_SIDEBAR_PX = 768;

function isWide() {
  return window.innerWidth >= WIDE_SIDEBAR_PX;
}

function applySidebarVisibility() {
  document.body.classList.toggle("sidebar-desktop-hidden", isWide() && !state.sidebarVisible);
  if (isWide()) closeMobileSidebar();
}
function openMobileSidebar() {
  el.sidebar.classList.add("sidebar-mobile-open");
  el.sidebarBackdrop.classList.remove("hidden");
}
function closeMobileSidebar() {
  el.sidebar.classList.remove("sidebar-mobile-open");
  el.sidebarBackdrop.classList.add("hidden");
}
function toggleSidebar() {
  if (isWide()) {
    state.sidebarVisible = !state.sidebarVisible;
    applySidebarVisibility();
    saveAll();
  } else if (el.sidebar.classList.contains("sidebar-mobile-open")) {
    closeMobileSidebar();
  } else {
    openMobileSidebar();
  }
}

function toggleSideWorkspacePanel(force) {
  swState.open = typeof force === "boolean" ? force : !swState.open;
  if (swState.open && state.agentsPanelOpen) {
    state.agentsPanelOpen = false;
    applyAgentsPanelState();
    saveAll();
  }
  document.body.classList.toggle("side-workspace-collapsed", !swState.open);
  if (swState.open) {
    renderSideWorkspaceFolder();
    switchSideWorkspaceTab(swState.activeTab);
  }
}
// The working folder and the shell's name come from the workbench, which
// knows the active chat's folder and what the terminal job runs.
// Texts are written only when they change: the page's language pass calls
// this after every walk, and a write would start another.
function renderSideWorkspaceFolder() {
  if (!swState.open || !el.swWorkingFolderPath || !el.swViewOverview) return;
  const wb = window.kelvarisWorkbench;
  const folder = wb && typeof wb.root === "function" ? wb.root() : "";
  const write = (node, text) => {
    if (node && node.textContent !== text) node.textContent = text;
  };
  write(el.swWorkingFolderPath, folder || L("Профиль пользователя", "User profile"));
  write(el.swViewOverview.querySelector('[data-sw-action="terminal"]'), sideShellTitle(true));
  for (const b of el.swTabsRow.querySelectorAll("[data-sw-tab]")) {
    const tool = swState.tools.find((t) => t.id === b.dataset.swTab);
    if (tool) write(b, sideToolTitle(tool));
  }
}
function sideShellTitle(long) {
  const wb = window.kelvarisWorkbench;
  const generic = L("Терминал", "Terminal");
  const shell = wb && typeof wb.shellName === "function" ? wb.shellName() : generic;
  if (!long || shell === generic) return shell;
  return L("Терминал " + shell, shell + " terminal");
}
function sideToolTitle(tool) {
  if (tool.kind === "terminal") return sideShellTitle(false);
  if (tool.kind === "second-chat") return L("Второй чат", "Second chat");
  if (tool.kind === "preview") return L("Браузер / превью", "Browser / preview");
  return tool.name || L("Файл", "File");
}
function renderSideWorkspaceTabs() {
  const overview = el.swTabsRow.querySelector('[data-sw-tab="overview"]');
  const tabs = [overview];
  for (const tool of swState.tools) {
    const b = make("button", { type: "button", class: "sw-tab no-i18n", role: "tab" }, sideToolTitle(tool));
    b.dataset.swTab = tool.id;
    tabs.push(b);
  }
  el.swTabsRow.replaceChildren(...tabs);
  for (const b of tabs) {
    const on = b.dataset.swTab === swState.activeTab;
    b.classList.toggle("is-active", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  el.swCloseTabBtn.disabled = swState.activeTab === "overview";
}
function switchSideWorkspaceTab(id) {
  const tool = swState.tools.find((t) => t.id === id) || null;
  swState.activeTab = tool ? tool.id : "overview";
  renderSideWorkspaceTabs();
  el.swViewOverview.classList.toggle("hidden", !!tool);
  el.swViewTool.classList.toggle("hidden", !tool);
  el.swViewTool.replaceChildren(...(tool ? [tool.view] : []));
  if (!tool) renderSideWorkspaceFolder();
}
// A tool tab keeps its view, so a terminal or a preview survives switching.
function openSideTool(kind, name, fill) {
  const view = make("div", { class: "sw-tool flex flex-col flex-1 min-h-0 gap-2" });
  const tool = { id: `${kind}-${uid()}`, kind, name, view, dispose: null };
  swState.tools.push(tool);
  switchSideWorkspaceTab(tool.id);
  // Filled once shown: a terminal measures the container it is mounted in.
  fill(tool, view);
  return tool;
}
function closeSideTool(id) {
  const tool = swState.tools.find((t) => t.id === id);
  if (!tool) return;
  if (typeof tool.dispose === "function") {
    try {
      tool.dispose();
    } catch {
      /* the terminal stops its job on its own */
    }
  }
  swState.tools = swState.tools.filter((t) => t !== tool);
  const last = swState.tools[swState.tools.length - 1];
  switchSideWorkspaceTab(last ? last.id : "overview");
}
function sideWorkspaceAction(action) {
  if (action === "obsidian") {
    const ob = window.kelvarisObsidian;
    if (ob && typeof ob.launchDesktop === "function") ob.launchDesktop();
    return;
  }
  if (action === "open-file") {
    el.swFileInput.value = "";
    el.swFileInput.click();
    return;
  }
  if (action === "terminal") {
    openSideTool("terminal", "", (tool, view) => {
      const mount = make("div", { class: "sw-terminal flex-1 min-h-0" });
      view.appendChild(mount);
      const wb = window.kelvarisWorkbench;
      const folder = wb && typeof wb.root === "function" ? wb.root(getActiveChat()) : "";
      if (wb && typeof wb.mountTerminal === "function") tool.dispose = wb.mountTerminal(mount, folder);
    });
    return;
  }
  if (action === "second-chat") {
    openSideTool("second-chat", "", (tool, view) => {
      const log = make("div", { class: "flex-1 overflow-y-auto no-i18n" });
      const input = make("input", { type: "text", placeholder: "Напишите в боковой чат..." });
      on(input, "keydown", (event) => {
        if (event.key !== "Enter" || !input.value.trim()) return;
        log.appendChild(make("div", { class: "sw-chat-line" }, input.value.trim()));
        input.value = "";
      });
      view.append(log, input);
    });
    return;
  }
  if (action === "preview") {
    openSideTool("preview", "", (tool, view) => {
      const url = make("input", { type: "url", class: "no-i18n", "aria-label": "Адрес превью" });
      url.value = "https://example.com/";
      const frame = make("iframe", { class: "flex-1", sandbox: "allow-scripts allow-forms", title: "Preview" });
      const load = () => {
        const text = String(url.value || "").trim();
        if (/^https?:\/\//i.test(text)) frame.src = text;
      };
      on(url, "change", load);
      view.append(url, frame);
      load();
    });
  }
}

function renderViewMenu() {
  const checks = [
    [el.viewShowChatsBtn, state.sidebarVisible],
    [el.viewShowAgentsBtn, state.agentsPanelOpen],
  ];
  for (const [button, onState] of checks) {
    setText(button.querySelector(".menu-check"), onState ? "✓" : "");
    button.setAttribute("aria-checked", onState ? "true" : "false");
  }
}
function toggleViewMenu() {
  if (!el.viewMenu.classList.contains("hidden")) {
    el.viewMenu.classList.add("hidden");
    return;
  }
  closeFloatingMenus(el.viewMenu);
  renderViewMenu();
  el.viewMenu.classList.remove("hidden");
  placeFloatingMenu(el.viewMenu, el.menuViewBtn, { width: 220 });
}

function selectAdjacentChat(step) {
  const list = state.chats;
  if (list.length < 2) return;
  const at = Math.max(0, list.findIndex((c) => c.id === state.activeChatId));
  activateChat(list[(at + step + list.length) % list.length].id);
}

function wirePanels() {
  on(el.openSidebarBtn, "click", toggleSidebar);
  on(el.sidebarBackdrop, "click", closeMobileSidebar);
  on(el.menuViewBtn, "click", (event) => {
    event.stopPropagation();
    toggleViewMenu();
  });
  on(el.viewShowChatsBtn, "click", () => {
    state.sidebarVisible = !state.sidebarVisible;
    applySidebarVisibility();
    saveAll();
    renderViewMenu();
  });
  on(el.viewShowAgentsBtn, "click", () => {
    setAgentsPanelOpen(!state.agentsPanelOpen);
    renderViewMenu();
  });
  on(el.viewRestoreLayoutBtn, "click", () => {
    state.sidebarVisible = true;
    state.agentsPanelOpen = false;
    state.chatPanelPct = 50;
    applySidebarVisibility();
    applyAgentsPanelState();
    saveAll();
    el.viewMenu.classList.add("hidden");
  });
  document.addEventListener("pointerdown", (event) => {
    if (!el.viewMenu.classList.contains("hidden") && !el.viewMenu.contains(event.target) && event.target !== el.menuViewBtn) {
      el.viewMenu.classList.add("hidden");
    }
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") el.viewMenu.classList.add("hidden");
  });
  window.addEventListener("resize", () => {
    el.viewMenu.classList.add("hidden");
    applySidebarVisibility();
  });
  wireAgentsPanel();
  on(el.sidePanelToggleBtn, "click", () => toggleSideWorkspacePanel());
  on(el.swClosePanelBtn, "click", () => toggleSideWorkspacePanel(false));
  on(el.swAddTabBtn, "click", () => switchSideWorkspaceTab("overview"));
  on(el.swCloseTabBtn, "click", () => closeSideTool(swState.activeTab));
  on(el.swPinBtn, "click", () => {
    swState.pinned = !swState.pinned;
    el.swPinBtn.setAttribute("aria-pressed", swState.pinned ? "true" : "false");
  });
  on(el.swTabsRow, "click", (event) => {
    const b = event.target.closest("[data-sw-tab]");
    if (b) switchSideWorkspaceTab(b.dataset.swTab);
  });
  on(el.swViewOverview, "click", (event) => {
    const b = event.target.closest("[data-sw-action]");
    if (b) sideWorkspaceAction(b.dataset.swAction);
  });
  on(el.swFileInput, "change", async () => {
    const file = el.swFileInput.files && el.swFileInput.files[0];
    if (!file) return;
    const text = await file.text();
    openSideTool("file", file.name, (tool, view) => {
      view.appendChild(make("pre", { class: "flex-1 overflow-auto whitespace-pre-wrap no-i18n" }, text));
    });
  });
  on(el.navBackBtn, "click", () => selectAdjacentChat(1));
  on(el.navForwardBtn, "click", () => selectAdjacentChat(-1));
  on(el.chatSearchBtn, "click", () => {
    const hidden = el.chatSearchInput.classList.toggle("hidden");
    if (!hidden) el.chatSearchInput.focus();
  });
  on(el.chatSearchInput, "input", () => {
    state.searchQuery = el.chatSearchInput.value;
    renderChatList();
  });
  on(el.newChatBtn, "click", () => createNewChat());
  on(el.menuFileBtn, "click", () => createNewChat());
  on(el.menuHelpBtn, "click", () => openKeysModal());
  on(el.sidebarKeysBtn, "click", () => openKeysModal());
  on(el.toggleModeBtn, "click", () => {
    const f = window.kelvarisFeatures;
    if (f && typeof f.toggleMode === "function") f.toggleMode();
  });
  for (const b of [el.topTokenPill, el.sidebarTokenCard]) on(b, "click", () => openTokenModal());
  on(el.tokenModalCloseBtn, "click", () => hideModalShell(el.tokenModal));
  on(el.tmScopeSelect, "change", () => {
    state.tokenScope = el.tmScopeSelect.value || "all";
    saveAll();
  });
}

// The view is an application, not a document: browser shortcuts that would
// reload, print or search the page are swallowed.
function installGlobalKeyRules() {
  const noSpell = (node) => {
    if (node.matches && node.matches("input, textarea")) {
      node.setAttribute("spellcheck", "false");
      node.setAttribute("autocomplete", "off");
    }
  };
  document.querySelectorAll("input, textarea").forEach(noSpell);
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        noSpell(n);
        n.querySelectorAll && n.querySelectorAll("input, textarea").forEach(noSpell);
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
  window.addEventListener(
    "keydown",
    (event) => {
      const key = String(event.key);
      const chord = (event.ctrlKey || event.metaKey) && ["r", "p", "f", "g"].includes(key.toLowerCase());
      if (key === "Alt" || key === "F3" || key === "F5" || key === "F7" || chord) event.preventDefault();
    },
    true
  );
}
