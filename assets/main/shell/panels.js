// Sidebar, the View menu, the side workspace panel and the
// window-wide keyboard rules.

const swState = { open: false, pinned: false, activeTab: "overview", terminalPane: null };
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
    const wb = window.kelvarisWorkbench;
    const folder = wb && typeof wb.currentFolder === "function" ? wb.currentFolder() : "";
    setText(el.swFolderLine, folder || L("Профиль пользователя", "User profile"));
    switchSideWorkspaceTab(swState.activeTab);
  }
}
function switchSideWorkspaceTab(tab) {
  swState.activeTab = tab;
  for (const b of el.sideWorkspacePanel.querySelectorAll("[data-sw-tab]")) b.classList.toggle("is-active", b.dataset.swTab === tab);
  for (const pane of el.sideWorkspacePanel.querySelectorAll("[data-sw-pane]")) pane.classList.toggle("hidden", pane.dataset.swPane !== tab);
  if (tab === "terminal" && !swState.terminalPane) {
    const wb = window.kelvarisWorkbench;
    if (wb && typeof wb.mountTerminal === "function") swState.terminalPane = wb.mountTerminal(el.swTerminalMount) || true;
  }
  if (tab === "preview" && !el.swPreviewFrame.getAttribute("src")) loadSidePreview();
}
function loadSidePreview() {
  const url = String(el.swPreviewUrl.value || "").trim();
  if (/^https?:\/\//i.test(url)) el.swPreviewFrame.src = url;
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
  on(el.swCloseBtn, "click", () => toggleSideWorkspacePanel(false));
  on(el.sideWorkspacePanel, "click", (event) => {
    const b = event.target.closest("[data-sw-tab]");
    if (b) switchSideWorkspaceTab(b.dataset.swTab);
  });
  on(el.swObsidianBtn, "click", () => {
    const ob = window.kelvarisObsidian;
    if (ob && typeof ob.openVaultApp === "function") ob.openVaultApp();
  });
  on(el.swChatInput, "keydown", (event) => {
    if (event.key !== "Enter" || !el.swChatInput.value.trim()) return;
    el.swChatLog.appendChild(make("div", { class: "sw-chat-line" }, el.swChatInput.value.trim()));
    el.swChatInput.value = "";
  });
  on(el.swPreviewUrl, "change", loadSidePreview);
  on(el.swFileInput, "change", async () => {
    const file = el.swFileInput.files && el.swFileInput.files[0];
    if (file) setText(el.swFileView, await file.text());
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
