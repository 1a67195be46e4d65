// The page's one state object, the saved preferences and browser storage.

// Read once: documents of the app origin in the desktop program carry the flag.
const DESKTOP_PROFILE = window.__kelvarisDesktopProfile === true;

const STORAGE_KEYS = {
  keys: "ai_chat_studio_keys_v1",
  chats: "ai_chat_studio_chats_v1",
  prefs: "ai_chat_studio_prefs_v1",
  agentSessions: "kelvaris_agent_sessions_v1",
  projectMemory: "kelvaris_project_memory_v1",
  pluginRegistry: "kelvaris_plugin_registry_v2",
};

function signedOutAccount() {
  return { provider: "", name: "", email: "", signedIn: false, createdAt: 0 };
}

// Every saved preference with its default, in the order of the saved document.
function defaultPrefs() {
  return {
    activeChatId: null, activeKeyId: null, activeModel: "",
    hexaHistory: null, hexaWorkspace: "", hexaNote: "", hexaCliDisabled: {},
    lastModelByProvider: {}, modeIdx: 0, effortIdx: 0, modelEfforts: {},
    layoutMode: "dev", agentsPanelOpen: false, chatPanelPct: 50, agentCount: 3, agentRoles: [],
    voiceAutoSend: true, systemPrompt: "", projectMemory: "", projectMemorySource: "", memoryInject: true,
    temperature: 0.7, autoFailover: false, smartRetry: true, retryCount: 3, retryBaseSec: 2,
    respectRetryAfter: true, modelFallback: false, showPaidModels: true, proxyUrl: "",
    agentTools: false, agentWorkspace: "", agentAccess: "ask", agentMaxSteps: 12, agentNativeTools: true,
    account: signedOutAccount(), onboarded: false, sendOnCtrlEnter: false, showTips: true, showSnow: true,
    liquidGlass: true, bgPreset: "none", bgDimmer: 45, lang: "en", sidebarVisible: true, projects: [],
    installedPlugins: [], customPlugins: [], themeMode: "dark", contrastStrong: false,
    fontFamily: "'Inter', sans-serif", fontSize: "14px", themePreset: "default", interfaceMode: "kelvaris",
    bgHex: "#040405", fgHex: "#E4E4E7", accHex: "#2F71E3", verboseSteps: false,
    tokenMinify: false, tokenWindow: false, tokenTrimAi: false, tokenScope: "all", savedTokensTotal: 0,
    playSound: false,
  };
}

const state = Object.assign(defaultPrefs(), {
  keys: [],
  chats: [],
  searchQuery: "",
  attachedFiles: [],
  isGenerating: false,
  abortController: null,
  agentApproval: null,
  afkRunning: false,
  afkRetryTimer: null,
  openCodeRunning: false, openCodeStarting: false, openCodeVersion: "", openCodeStatusKnown: false,
  openCodeProject: "", openCodeSessionId: "", openCodeLastStatus: "", openCodeModelsLoaded: false,
  antigravityRunning: false, antigravityStarting: false, antigravityVersion: "", antigravityStatusKnown: false,
  antigravityProject: "", antigravitySessionId: "", antigravityModelsLoaded: false,
  claudeRunning: false, claudeStarting: false, claudeVersion: "", claudeStatusKnown: false,
  claudeProject: "", claudeSessionId: "", claudeModelsLoaded: false,
});

// The preferences object of the saved document, keys in their fixed order;
// the optional ones appear only when the state has them. `history`, when
// given, stands in for the console's history (the state's save writes the
// history's text in its place).
function collectPrefsObject(history) {
  const s = state;
  const p = {
    activeChatId: s.activeChatId, activeKeyId: s.activeKeyId, activeModel: s.activeModel,
    hexaHistory: history === undefined ? s.hexaHistory : history, hexaWorkspace: s.hexaWorkspace, hexaNote: s.hexaNote,
  };
  if (s.sideWorkspaceNote !== undefined) p.sideWorkspaceNote = s.sideWorkspaceNote;
  Object.assign(p, {
    hexaCliDisabled: s.hexaCliDisabled, lastModelByProvider: s.lastModelByProvider, modeIdx: s.modeIdx,
    effortIdx: s.effortIdx, modelEfforts: s.modelEfforts, layoutMode: s.layoutMode,
    agentsPanelOpen: s.agentsPanelOpen, chatPanelPct: s.chatPanelPct, agentCount: s.agentCount,
    agentRoles: s.agentRoles, voiceAutoSend: s.voiceAutoSend, systemPrompt: s.systemPrompt,
    projectMemory: s.projectMemory, projectMemorySource: s.projectMemorySource, memoryInject: s.memoryInject,
    temperature: s.temperature, autoFailover: s.autoFailover, smartRetry: s.smartRetry,
    retryCount: s.retryCount, retryBaseSec: s.retryBaseSec, respectRetryAfter: s.respectRetryAfter,
    modelFallback: s.modelFallback, showPaidModels: s.showPaidModels, proxyUrl: s.proxyUrl,
    agentTools: s.agentTools, agentWorkspace: s.agentWorkspace, agentAccess: s.agentAccess,
    agentMaxSteps: s.agentMaxSteps, agentNativeTools: s.agentNativeTools, account: s.account,
    onboarded: s.onboarded,
  });
  if (s.onboardingSetup !== undefined) p.onboardingSetup = s.onboardingSetup;
  Object.assign(p, {
    sendOnCtrlEnter: s.sendOnCtrlEnter, showTips: s.showTips, showSnow: s.showSnow,
    liquidGlass: s.liquidGlass, bgPreset: s.bgPreset, bgDimmer: s.bgDimmer, lang: s.lang,
    sidebarVisible: s.sidebarVisible,
  });
  if (s.workbenchWidth !== undefined) p.workbenchWidth = s.workbenchWidth;
  p.projects = s.projects;
  if (s.sidebarSections !== undefined) p.sidebarSections = s.sidebarSections;
  Object.assign(p, {
    installedPlugins: s.installedPlugins, customPlugins: s.customPlugins, themeMode: s.themeMode,
    contrastStrong: s.contrastStrong, fontFamily: s.fontFamily, fontSize: s.fontSize,
    themePreset: s.themePreset, interfaceMode: s.interfaceMode, bgHex: s.bgHex, fgHex: s.fgHex,
    accHex: s.accHex, verboseSteps: s.verboseSteps, tokenMinify: s.tokenMinify, tokenWindow: s.tokenWindow,
    tokenTrimAi: s.tokenTrimAi, tokenScope: s.tokenScope, savedTokensTotal: s.savedTokensTotal,
    playSound: s.playSound,
  });
  return p;
}

// Browser storage is used only outside the desktop program; there the profile's
// encrypted file is the only saved copy.
function safeRead(key, fallback) {
  if (DESKTOP_PROFILE) return fallback;
  try {
    const raw = window.localStorage.getItem(key);
    if (raw === null) return fallback;
    return JSON.parse(raw);
  } catch {
    return fallback;
  }
}
function safeWrite(key, value) {
  if (DESKTOP_PROFILE) return;
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    /* storage full or blocked: the page keeps working */
  }
}

