// Loading the state at start: browser storage (outside the desktop program;
// inside it this only sets the defaults) and the profile's encrypted state.

const PREF_KEYS_OPTIONAL = ["sideWorkspaceNote", "onboardingSetup", "workbenchWidth", "sidebarSections"];

function sameKind(value, fallback) {
  if (fallback === null) return value !== undefined;
  if (Array.isArray(fallback)) return Array.isArray(value);
  if (typeof fallback === "object") return !!value && typeof value === "object" && !Array.isArray(value);
  if (typeof fallback === "number") return typeof value === "number" && Number.isFinite(value);
  return typeof value === typeof fallback;
}

function loadBrowserState() {
  let keys = safeRead(STORAGE_KEYS.keys, []);
  if (!Array.isArray(keys) || !keys.length) {
    keys = [];
    safeWrite(STORAGE_KEYS.keys, keys);
  }
  state.keys = keys;
  ensureLocalAgentKeys();
  mergeStoredModelLists();
  const chats = safeRead(STORAGE_KEYS.chats, []);
  state.chats = Array.isArray(chats) ? chats.filter((c) => c && typeof c === "object") : [];
  const stored = safeRead(STORAGE_KEYS.prefs, {});
  const prefs = stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  const defaults = defaultPrefs();
  for (const [key, fallback] of Object.entries(defaults)) {
    if (key === "activeChatId" || key === "activeKeyId" || key === "hexaHistory") continue;
    if (sameKind(prefs[key], fallback) && hexaPrefAccepted(key, prefs[key])) state[key] = prefs[key];
  }
  if (prefs.hexaHistory !== undefined && hexaPrefAccepted("hexaHistory", prefs.hexaHistory)) state.hexaHistory = prefs.hexaHistory;
  for (const key of PREF_KEYS_OPTIONAL) if (prefs[key] !== undefined && prefs[key] !== null) state[key] = prefs[key];
  state.systemPrompt = savedSystemPrompt(state.systemPrompt);
  state.activeChatId = typeof prefs.activeChatId === "string" ? prefs.activeChatId : state.chats[0] ? state.chats[0].id : null;
  state.activeKeyId = typeof prefs.activeKeyId === "string" ? prefs.activeKeyId : state.keys[0] ? state.keys[0].id : null;
  normalizeActiveModel();
  migrateEffortLevels();
  if (!["ask", "auto", "full"].includes(state.agentAccess)) state.agentAccess = "ask";
  const known = new Set(AGENT_ROLES.map((r) => r.id));
  state.agentRoles = state.agentRoles.filter((r) => known.has(r));
  state.agentsPanelOpen = false;
  if (!state.chats.length) {
    const chat = { id: uid(), title: "New Conversation", messages: [], createdAt: Date.now() };
    state.chats = [chat];
    state.activeChatId = chat.id;
  }
}

function showDesktopRestoreMessage(code) {
  setTimeout(() => showToast(websiteAuthError(code)), 900);
}

function applyLoadedDocument(data, verifiedAccount) {
  if (Array.isArray(data.keys) && data.keys.length) state.keys = data.keys;
  if (Array.isArray(data.chats) && data.chats.length) state.chats = data.chats;
  if (data.media && typeof data.media === "object" && !Array.isArray(data.media)) desktopMedia = data.media;
  const prefs = data.prefs && typeof data.prefs === "object" && !Array.isArray(data.prefs) ? Object.assign({}, data.prefs) : {};
  const hadAuthConfig = Object.prototype.hasOwnProperty.call(prefs, "authConfig");
  delete prefs.authConfig;
  for (const [key, value] of Object.entries(prefs)) {
    if (key === "systemPrompt") {
      state.systemPrompt = savedSystemPrompt(value);
    } else if (key === "account") {
      const foreign = value && typeof value === "object" && (value.website || value.verified);
      if (!verifiedAccount && value && typeof value === "object" && !foreign) state.account = value;
    } else if (hexaPrefAccepted(key, value)) {
      state[key] = value;
    }
  }
  if (hadAuthConfig) saveAll();
  applySidebarVisibility();
  if (!state.chats.some((c) => c && c.id === state.activeChatId)) state.activeChatId = state.chats[0] ? state.chats[0].id : null;
  ensureLocalAgentKeys();
  mergeStoredModelLists();
  ensureUsableActiveKey();
  updateModeUI();
  updateEffortUI();
  renderKeysUI();
  renderChatList();
  renderMessages();
  applyVisualPrefs();
  applyAgentsPanelState();
  renderTokenTracker();
  renderVoiceToggle();
}

async function hydrateFromDesktop() {
  if (location.protocol !== "http:" && location.protocol !== "https:") return;
  try {
    // In the program's view its document-start script has marked the page
    // before any answer, so the account restore goes out beside /api/info
    // instead of after it; its answer is used only once /api/info confirms.
    const infoCall = fetch("/api/info", { cache: "no-store" }).then((res) => res.json());
    const restoreCall = DESKTOP_PROFILE ? restoreWebsiteAccount(true) : null;
    let info;
    try {
      info = await infoCall;
    } catch {
      return;
    }
    if (!info || info.isDesktop !== true) return;
    isCppDesktop = true;
    setText(el.desktopRelease, info.version || APP_VERSION);
    initWindowChrome();
    if (info.storagePath) {
      setText(el.desktopStoragePath, info.storagePath);
      el.desktopStorageRow.classList.remove("hidden");
    }
    const account = await (restoreCall || restoreWebsiteAccount());
    let reply = null;
    try {
      const res = await fetch("/api/state", { cache: "no-store" });
      reply = await res.json();
    } catch {
      reply = null;
    }
    if (!reply || !reply.ok || !desktopProfileVersion || String(reply.profileVersion) !== desktopProfileVersion) {
      desktopProfileVersion = "";
      showDesktopRestoreMessage(desktopRestoreError || "storage_unavailable");
      return;
    }
    if (reply.legacyPreserved) {
      el.desktopStoragePath.title = L(
        "Старые общие данные сохранены и не привязаны к этому профилю.",
        "Legacy unassigned data was preserved and is not linked to this profile."
      );
    }
    const data = reply.data;
    if (data && typeof data === "object" && !Array.isArray(data) && Object.keys(data).length) {
      applyLoadedDocument(data, account);
    } else {
      persistDesktopState();
    }
    launchDesktopChecks(account);
    if (account) showWebsiteProfile(account, "", false);
    else if (desktopRestoreError) showDesktopRestoreMessage(desktopRestoreError);
  } catch {
    /* the page stays in whatever mode it reached */
  }
}
