// The page's main elements, looked up once; every other part reaches them here.
const el = (() => {
  const ids = [
    "appSplash", "topBar", "openSidebarBtn", "updateBadge", "menuFileBtn", "menuEditBtn", "menuViewBtn",
    "menuHelpBtn", "topTokenPill", "topTokenDot", "topTokenText", "exportChatBtn", "topSettingsBtn",
    "winControls", "winMinBtn", "winMaxBtn", "winMaxIcon", "winRestoreIcon", "winCloseBtn",
    "viewMenu", "viewShowChatsBtn", "viewShowAgentsBtn", "viewRestoreLayoutBtn",
    "bgLayer", "bgVideo", "bgImage", "bgDimmer", "snowCanvasFull", "snowCanvasBottom", "snowCap", "frostOverlay",
    "appRoot", "sidebar", "sidebarBackdrop", "navBackBtn", "navForwardBtn", "toggleModeBtn", "openHexaforgeBtn",
    "chatSearchBtn", "chatSearchInput", "newChatBtn", "sidebarProjectsList", "chatList", "sidebarTokenCard",
    "sidebarTokenText", "accountBtn", "accountInitials", "accountNameLabel", "sidebarKeysBtn", "sidebarSettingsBtn",
    "mainCanvas", "chatTitle", "sidePanelToggleBtn", "agentsToggleBtn", "agentsToggleBadge", "workspaceSplit", "messagesList", "quickActions",
    "composerStack", "promptInput", "sendBtn", "stopBtn",
    "agentsResizeHandle", "agentsPanelBackdrop", "agentsPanel", "agentsPanelCard", "agentsLiveDot",
    "agentsRunningCount", "agentsRefreshBtn", "agentsCloseBtn", "agentsOpenCodeStatus", "agentsStartServerBtn",
    "agentsAntigravityStatus", "agentsStartAgBtn", "agentCountDec", "agentCountVal", "agentCountInc",
    "agentRolesWrap", "agentRolesClear", "agentRoleChips", "agentsKpiBusy", "agentsKpiRetry", "agentsKpiTotal",
    "agentsList", "agentChatDock", "agentsFooterHint", "agentsClearDoneBtn",
    "sideWorkspacePanel", "sideWorkspaceCard", "swTabsRow", "swAddTabBtn", "swCloseTabBtn", "swPinBtn", "swClosePanelBtn",
    "swBody", "swViewOverview", "swWorkingFolderBox", "swWorkingFolderPath", "swViewTool", "swFileInput",
    "menuBackdrop", "toast", "talixShell", "talixFrame", "talixBackBtn", "talixWinControls", "talixMinBtn",
    "talixMaxBtn", "talixCloseBtn", "hexaShell", "hexaFrame", "hexaBackBtn",
    "settingsModal", "settingsSearchInput", "settingsTabs", "settingsContent", "settingsCloseBtn", "settingsSaveBtn",
    "langRuBtn", "langEnBtn", "layoutWorkBtn", "layoutDevBtn", "sendEnterBtn", "sendCtrlEnterBtn", "showTipsToggle",
    "updateRow", "desktopRelease", "desktopUpdateStatus", "updateDesktop", "desktopStorageRow", "desktopStoragePath", "openDataFolderBtn",
    "openCodeStartBtn", "openCodeStopBtn", "antigravityStartBtn", "antigravityStopBtn", "claudeStartBtn",
    "claudeStopBtn", "autoFailoverRow", "autoFailoverToggle", "smartRetryToggle", "retryCountSelect",
    "retryBaseSecInput", "respectRetryAfterToggle", "modelFallbackRow", "modelFallbackToggle",
    "showPaidModelsToggle", "resetCooldownsBtn", "toggleAgentToolsInput", "agentMaxStepsInput",
    "agentNativeToolsToggle", "proxyUrlInput", "openKeysFromSettingsBtn", "systemPromptInput",
    "projectMemoryInput", "tokenMinifyRow", "tokenMinifyToggle", "tokenWindowRow", "tokenWindowToggle",
    "tokenTrimAiRow", "tokenTrimAiToggle", "intgAvatar", "intgName", "intgEmail", "intgAccountBtn",
    "intgSignOutBtn", "intgAgentToolsToggle", "settingsHexaforgeBtn", "integrationsPanel", "verboseNormalBtn", "verboseDetailedBtn",
    "contrastToggle", "fontFamilySelect", "fontSizeSelect", "glassToggle", "snowToggle", "themeCards",
    "bgCatalog", "bgUploadInput", "bgResetBtn", "bgDimmerRange", "themePresetSelect", "bgColorPicker",
    "bgColorText", "fgColorPicker", "fgColorText", "accColorPicker", "accColorText", "playSoundToggle",
    "importPickFileBtn", "importFileInput", "clearChatsBtn", "tokenModal", "tokenModalCloseBtn",
    "tmScopeSelect", "tmKeysList",
  ];
  const map = {};
  for (const id of ids) map[id] = document.getElementById(id);
  return map;
})();

// Small DOM helpers. Text from state, providers or files only ever goes in as text.
// Text that is already there is left alone: replacing it would make the
// browser lay the page out again for nothing.
function setText(node, text) {
  const value = text == null ? "" : String(text);
  if (node && node.textContent !== value) node.textContent = value;
}
function make(tag, props, text) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === "class") node.className = v;
      else if (k === "dataset") Object.assign(node.dataset, v);
      else node.setAttribute(k, v);
    }
  }
  if (text !== undefined) node.textContent = text;
  return node;
}
function on(node, type, fn, opts) {
  if (node) node.addEventListener(type, fn, opts);
}
