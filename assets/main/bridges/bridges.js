// The local agent bridges: OpenCode and Antigravity (outside servers the
// native side knows by their folders and answers as disabled) and a Claude
// Code bridge that only the page knows, probed on its own loopback port. Each
// has a key in the key list, a status row in the settings, a badge and a
// status that a 5-second loop keeps fresh.

const OPENCODE_PROVIDER = "opencode-local";
const ANTIGRAVITY_PROVIDER = "antigravity-local";
const CLAUDE_PROVIDER = "claude-local";
const OPENCODE_DEFAULT_URL = "http://127.0.0.1:4096";
const ANTIGRAVITY_DEFAULT_URL = "http://127.0.0.1:4196";
const CLAUDE_DEFAULT_URL = "http://127.0.0.1:4197";
const OPENCODE_KEY_ID = "def_opencode_local";
const ANTIGRAVITY_KEY_ID = "def_antigravity_local";
const CLAUDE_KEY_ID = "def_claude_local";

const LOCAL_BRIDGE_META = {
  [OPENCODE_PROVIDER]: {
    keyId: OPENCODE_KEY_ID, label: "OpenCode Agent", shortName: "OpenCode", defaultUrl: OPENCODE_DEFAULT_URL,
    defaultPort: 4096, defaultModel: "opencode/deepseek-v4.1-flash-free", apiPrefix: "/api/opencode",
    badgeId: "openCodeBadge", dotId: "openCodeStatusDot", textId: "openCodeStatusText", pathId: "openCodePathText",
    chatField: "opencodeSessionId", badgeTone: "emerald", statePrefix: "openCode", logHint: "opencode\\logs",
  },
  [ANTIGRAVITY_PROVIDER]: {
    keyId: ANTIGRAVITY_KEY_ID, label: "Antigravity Agent", shortName: "Antigravity", defaultUrl: ANTIGRAVITY_DEFAULT_URL,
    defaultPort: 4196, defaultModel: "gemini-4-hydrogen", apiPrefix: "/api/antigravity",
    badgeId: "antigravityBadge", dotId: "antigravityStatusDot", textId: "antigravityStatusText", pathId: "antigravityPathText",
    chatField: "antigravitySessionId", badgeTone: "sky", statePrefix: "antigravity", logHint: "antigravity\\logs",
  },
  [CLAUDE_PROVIDER]: {
    keyId: CLAUDE_KEY_ID, label: "Claude Code (подписка)", shortName: "Claude", defaultUrl: CLAUDE_DEFAULT_URL,
    defaultPort: 4197, defaultModel: "claude-sonnet-5-5", apiPrefix: "/api/claude",
    badgeId: "claudeBadge", dotId: "claudeStatusDot", textId: "claudeStatusText", pathId: "claudePathText",
    chatField: "claudeSessionId", badgeTone: "amber", statePrefix: "claude", logHint: "claude\\logs",
  },
};
const BRIDGE_ORDER = [OPENCODE_PROVIDER, ANTIGRAVITY_PROVIDER, CLAUDE_PROVIDER];

// Whole class names, so that the style sheet's generator finds every one.
const BRIDGE_DOT_CLASS = {
  emerald: "w-1.5 h-1.5 rounded-full bg-emerald-400",
  sky: "w-1.5 h-1.5 rounded-full bg-sky-400",
  amber: "w-1.5 h-1.5 rounded-full bg-amber-400",
  starting: "w-1.5 h-1.5 rounded-full bg-amber-400 animate-pulse",
  idle: "w-1.5 h-1.5 rounded-full bg-zinc-500",
};
const BRIDGE_BADGE_CLASS = {
  emerald: "bridge-badge inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs bg-emerald-500/15 text-emerald-300",
  sky: "bridge-badge inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs bg-sky-500/15 text-sky-300",
  amber: "bridge-badge inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs bg-amber-500/15 text-amber-300",
};

const bridgeMeta = (provider) => (Object.prototype.hasOwnProperty.call(LOCAL_BRIDGE_META, provider) ? LOCAL_BRIDGE_META[provider] : null);
const bridgeField = (provider, suffix) => bridgeMeta(provider).statePrefix + suffix;
const bridgeState = (provider, suffix) => state[bridgeField(provider, suffix)];

function isLocalAgentProvider(provider) {
  return !!bridgeMeta(provider);
}
function isLocalSessionId(id) {
  return typeof id === "string" && /^(ses_|agy_|cls_)/.test(id);
}
function providerForSessionId(id) {
  const s = String(id || "");
  if (s.startsWith("agy_")) return ANTIGRAVITY_PROVIDER;
  if (s.startsWith("cls_")) return CLAUDE_PROVIDER;
  return OPENCODE_PROVIDER;
}

// --- keys ------------------------------------------------------------------------

function ensureBridgeKey(provider) {
  const meta = bridgeMeta(provider);
  if (!meta) return null;
  if (!Array.isArray(state.keys)) state.keys = [];
  let key = state.keys.find((k) => k && k.provider === provider);
  if (!key) {
    state.keys = state.keys.filter((k) => !k || k.id !== meta.keyId);
    key = { id: meta.keyId, provider, label: meta.label, baseUrl: meta.defaultUrl, secret: "", customModel: meta.defaultModel };
    if (provider === OPENCODE_PROVIDER) {
      state.keys.unshift(key);
    } else {
      const at = state.keys.findIndex((k) => k && k.provider === OPENCODE_PROVIDER);
      state.keys.splice(at + 1, 0, key);
    }
  }
  if (!key.baseUrl) key.baseUrl = meta.defaultUrl;
  key.customModel = displayModelId(provider, key.customModel || meta.defaultModel) || meta.defaultModel;
  return key;
}
const ensureOpenCodeKey = () => ensureBridgeKey(OPENCODE_PROVIDER);
const ensureAntigravityKey = () => ensureBridgeKey(ANTIGRAVITY_PROVIDER);
const ensureClaudeKey = () => ensureBridgeKey(CLAUDE_PROVIDER);

// The three keys in their place; the loaders of the stored state call this.
function ensureLocalAgentKeys() {
  ensureOpenCodeKey();
  ensureAntigravityKey();
  ensureClaudeKey();
}

// --- addresses and requests ------------------------------------------------------------

function bridgeBase(provider) {
  const meta = bridgeMeta(provider);
  const key = meta && (state.keys || []).find((k) => k && k.provider === provider);
  const base = (key && key.baseUrl) || (meta && meta.defaultUrl) || OPENCODE_DEFAULT_URL;
  return String(base).replace(/\/+$/, "");
}
const openCodeBase = () => bridgeBase(OPENCODE_PROVIDER);
const antigravityBase = () => bridgeBase(ANTIGRAVITY_PROVIDER);
const claudeBase = () => bridgeBase(CLAUDE_PROVIDER);

function bridgeProject(provider) {
  const chats = state.chats || [];
  const busy = state.generationChatId ? chats.find((c) => c && c.id === state.generationChatId) : null;
  const chat = busy || getActiveChat();
  let projectId = chat ? chat.projectId : null;
  if (!busy && document.body && document.body.classList.contains("project-workspace")) projectId = state.activeProjectId;
  const project = projectId ? (state.projects || []).find((p) => p && p.id === projectId) : null;
  const meta = bridgeMeta(provider);
  return (chat && chat.workspace) || (project && project.workspace) || (meta && state[meta.statePrefix + "Project"]) || "";
}

function bridgeUrl(provider, base, path) {
  const meta = bridgeMeta(provider);
  const root = String(base || (meta && meta.defaultUrl) || OPENCODE_DEFAULT_URL).replace(/\/+$/, "");
  let url = root + path;
  const folder = bridgeProject(provider);
  if (folder) url += (url.includes("?") ? "&" : "?") + "directory=" + encodeURIComponent(folder);
  return url;
}
const openCodeUrl = (base, path) => bridgeUrl(OPENCODE_PROVIDER, base, path);
const antigravityUrl = (base, path) => bridgeUrl(ANTIGRAVITY_PROVIDER, base, path);

const nonEmptyText = (v) => (typeof v === "string" && v.trim() ? v : "");

async function bridgeFetch(provider, base, path, options, signal) {
  const url = bridgeUrl(provider, base, path);
  const opts = options || {};
  const headers = Object.assign({ "Content-Type": "application/json" }, opts.headers || {});
  const res = await fetch(url, Object.assign({}, opts, { headers, signal }));
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (res.status < 200 || res.status > 299) {
    const obj = data && typeof data === "object" ? data : {};
    const inner = obj.error && typeof obj.error === "object" ? obj.error : {};
    const message =
      nonEmptyText(obj.data && obj.data.message) ||
      nonEmptyText(inner.data && inner.data.message) ||
      nonEmptyText(inner.message) ||
      nonEmptyText(obj.message) ||
      (typeof data === "string" ? nonEmptyText(data) : "") ||
      `HTTP ${res.status}`;
    const lower = {};
    if (res.headers && typeof res.headers.forEach === "function") res.headers.forEach((v, k) => (lower[String(k).toLowerCase()] = v));
    throw apiError(message, res.status, lower, data, { provider, url });
  }
  return data;
}

// --- status ------------------------------------------------------------------------

async function fetchBridgeStatus(provider) {
  const meta = bridgeMeta(provider);
  if (!meta) return { installed: false, running: false };
  try {
    if (isCppDesktop) {
      try {
        const res = await fetch(meta.apiPrefix + "/status", { cache: "no-store" });
        if (res.ok) return await res.json();
      } catch {
        /* probed directly below */
      }
    }
    const res = await fetch(meta.defaultUrl + "/global/health", { cache: "no-store" });
    if (res.ok) {
      const data = await res.json();
      if (data && data.healthy === true) {
        return { installed: true, running: true, url: meta.defaultUrl, port: meta.defaultPort, version: data.version == null ? "" : String(data.version), projectDir: "" };
      }
    }
  } catch {
    /* not running */
  }
  return { installed: false, running: false };
}
const fetchOpenCodeStatus = () => fetchBridgeStatus(OPENCODE_PROVIDER);
const fetchAntigravityStatus = () => fetchBridgeStatus(ANTIGRAVITY_PROVIDER);

function bridgeStatusLine(provider, status) {
  if (status.disabled === true) return L("Отключено до изоляции профилей.", "Disabled until profile isolation is available.");
  if (status.running) {
    const version = bridgeState(provider, "Version");
    const at = L("Сервер работает на ", "Server running at ") + (nonEmptyText(status.url) || bridgeBase(provider));
    return version ? `${at} · v${version}` : at;
  }
  if (status.starting) return L("Сервер запускается...", "Server is starting...");
  return L(
    "Сервер остановлен. Нажмите «Запустить» или отправьте сообщение — запустится автоматически.",
    "Server stopped. Press “Start” or send a message — it starts automatically."
  );
}

function applyBridgeStatus(provider, status) {
  const meta = bridgeMeta(provider);
  if (!meta) return;
  const s = status && typeof status === "object" ? status : {};
  const wasRunning = !!bridgeState(provider, "Running");
  const wasKnown = !!bridgeState(provider, "StatusKnown");
  const running = !!s.running;
  state[meta.statePrefix + "Running"] = running;
  state[meta.statePrefix + "Starting"] = !!s.starting;
  state[meta.statePrefix + "Version"] = s.version == null ? "" : String(s.version);
  state[meta.statePrefix + "StatusKnown"] = true;
  if (nonEmptyText(s.projectDir)) state[meta.statePrefix + "Project"] = s.projectDir;
  if (!running) state[meta.statePrefix + "ModelsLoaded"] = false;
  if (nonEmptyText(s.url)) {
    if (PROVIDERS[provider]) PROVIDERS[provider].baseUrl = s.url;
    const key = ensureBridgeKey(provider);
    if (key) key.baseUrl = s.url;
  }
  const dot = document.getElementById(meta.dotId);
  if (dot) dot.className = running ? BRIDGE_DOT_CLASS[meta.badgeTone] : s.starting ? BRIDGE_DOT_CLASS.starting : BRIDGE_DOT_CLASS.idle;
  setText(document.getElementById(meta.textId), bridgeStatusLine(provider, s));
  setText(document.getElementById(meta.pathId), bridgeProject(provider));
  updateBridgeBadge(provider);
  if (typeof renderAgentsPanel === "function") renderAgentsPanel();
  if (running !== wasRunning || !wasKnown) renderKeysUI();
  if (provider === OPENCODE_PROVIDER && running && !wasRunning) {
    setTimeout(() => Promise.resolve(pollOpenCodeAgents(true)).catch(() => {}), 350);
  }
}
const applyOpenCodeStatus = (s) => applyBridgeStatus(OPENCODE_PROVIDER, s);
const applyAntigravityStatus = (s) => applyBridgeStatus(ANTIGRAVITY_PROVIDER, s);
const applyClaudeStatus = (s) => applyBridgeStatus(CLAUDE_PROVIDER, s);

function updateBridgeBadge(provider) {
  const meta = bridgeMeta(provider);
  const badge = meta && document.getElementById(meta.badgeId);
  if (!badge) return;
  const active = getActiveKey();
  if (!active || active.provider !== provider) {
    badge.classList.add("hidden");
    return;
  }
  const online = !!bridgeState(provider, "Running");
  badge.className = BRIDGE_BADGE_CLASS[online ? meta.badgeTone : "amber"];
  const dot = make("span", { class: BRIDGE_DOT_CLASS[online ? meta.badgeTone : "amber"] });
  badge.replaceChildren(dot, document.createTextNode(`${meta.shortName} ${online ? "online" : "offline"}`));
  badge.title = online
    ? `${meta.shortName} ${bridgeState(provider, "Version") || ""} · CLI`
    : L(`Сервер ${meta.shortName} не запущен`, `${meta.shortName} server is not running`);
}
const updateOpenCodeBadge = () => updateBridgeBadge(OPENCODE_PROVIDER);
const updateAntigravityBadge = () => updateBridgeBadge(ANTIGRAVITY_PROVIDER);

// --- start, stop, make sure it runs ----------------------------------------------------

const bridgePause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const postQuietly = (path) => fetch(path, { method: "POST" }).then(() => {}, () => {});

async function startLocalBridge(provider, showToastFlag = true) {
  const meta = bridgeMeta(provider);
  if (!meta) return { installed: false, running: false };
  const started = async (status, ru, en) => {
    await refreshBridgeModels(provider);
    if (showToastFlag) showToast(L(meta.shortName + ru, meta.shortName + en));
    return status;
  };
  if (isCppDesktop) {
    await postQuietly(meta.apiPrefix + "/start");
    for (let round = 0; round < 60; round++) {
      await bridgePause(500);
      const status = await fetchBridgeStatus(provider);
      applyBridgeStatus(provider, status);
      if (status.running) return started(status, " запущен", " started");
    }
  } else {
    for (let round = 0; round < 20; round++) {
      const status = await fetchBridgeStatus(provider);
      applyBridgeStatus(provider, status);
      if (status.running) return started(status, " уже запущен", " is already running");
      await bridgePause(500);
    }
  }
  if (showToastFlag) {
    showToast(L(`Не удалось запустить ${meta.shortName}. Смотрите ${meta.logHint}`, `Could not start ${meta.shortName}. See ${meta.logHint}`));
  }
  return fetchBridgeStatus(provider);
}
const startOpenCodeServer = (toast = true) => startLocalBridge(OPENCODE_PROVIDER, toast);
const startAntigravityServer = (toast = true) => startLocalBridge(ANTIGRAVITY_PROVIDER, toast);
const startClaudeServer = (toast = true) => startLocalBridge(CLAUDE_PROVIDER, toast);

async function stopLocalBridge(provider) {
  const meta = bridgeMeta(provider);
  if (!meta) return;
  if (isCppDesktop) await postQuietly(meta.apiPrefix + "/stop");
  const status = await fetchBridgeStatus(provider);
  applyBridgeStatus(provider, status);
  showToast(
    status.running
      ? L(`${meta.shortName} всё ещё работает`, `${meta.shortName} is still running`)
      : L(`${meta.shortName} остановлен`, `${meta.shortName} stopped`)
  );
}
const stopOpenCodeServer = () => stopLocalBridge(OPENCODE_PROVIDER);
const stopAntigravityServer = () => stopLocalBridge(ANTIGRAVITY_PROVIDER);
const stopClaudeServer = () => stopLocalBridge(CLAUDE_PROVIDER);

function bridgeNotRunningMessage(meta) {
  return L(
    `${meta.shortName} не запущен. Откройте Настройки → ${meta.label} → «Запустить» или проверьте ${meta.logHint}.`,
    `${meta.shortName} is not running. Open Settings → ${meta.label} → “Start” or check ${meta.logHint}.`
  );
}

async function ensureLocalBridge(provider) {
  const meta = bridgeMeta(provider);
  if (!meta) return { installed: false, running: false };
  const status = await fetchBridgeStatus(provider);
  applyBridgeStatus(provider, status);
  if (status.running) {
    if (!bridgeState(provider, "ModelsLoaded")) await refreshBridgeModels(provider);
    return status;
  }
  const after = await startLocalBridge(provider, false);
  if (!after || !after.running) throw new Error(bridgeNotRunningMessage(meta));
  return after;
}

// --- the page shell's boot and loop --------------------------------------------------------

// All three statuses, applied; a running bridge whose catalogue is not loaded
// gets it, and the model picker follows any change of a running flag.
async function refreshBridgeStatuses() {
  const before = BRIDGE_ORDER.map((p) => !!bridgeState(p, "Running"));
  const statuses = await Promise.all(BRIDGE_ORDER.map((p) => fetchBridgeStatus(p)));
  const loads = [];
  BRIDGE_ORDER.forEach((provider, i) => {
    applyBridgeStatus(provider, statuses[i]);
    if (statuses[i].running && !bridgeState(provider, "ModelsLoaded")) loads.push(refreshBridgeModels(provider));
  });
  await Promise.all(loads);
  if (BRIDGE_ORDER.some((p, i) => before[i] !== !!bridgeState(p, "Running"))) renderKeysUI();
  return statuses;
}

// The onboarding's agent row: a server the status names neither installing,
// running nor installed offers its installation.
function applyAgentStatusTo(ids, data) {
  const d = data && typeof data === "object" ? data : {};
  if (d.installing || d.running || d.installed) return;
  const dot = ids && document.getElementById(ids.dot);
  if (dot) dot.className = BRIDGE_DOT_CLASS.idle;
  setText(ids && document.getElementById(ids.text), L("Не установлен", "Not installed"));
  const button = ids && document.getElementById(ids.button);
  if (button) {
    setText(button, L("Установить OpenCode", "Install OpenCode"));
    button.classList.remove("hidden");
  }
}

// The settings rows (start, stop, folder) and the sidebar badges.
const BRIDGE_ROW_BUTTONS = [
  [OPENCODE_PROVIDER, "openCodeStartBtn", "openCodeStopBtn", "openCodeFolderBtn"],
  [ANTIGRAVITY_PROVIDER, "antigravityStartBtn", "antigravityStopBtn", "antigravityFolderBtn"],
  [CLAUDE_PROVIDER, "claudeStartBtn", "claudeStopBtn", "claudeFolderBtn"],
];
function wireBridgeRows() {
  const quiet = (fn) => () => Promise.resolve(fn()).catch((err) => showToast(String((err && err.message) || err)));
  for (const [provider, start, stop, folder] of BRIDGE_ROW_BUTTONS) {
    on(document.getElementById(start), "click", quiet(() => startLocalBridge(provider)));
    on(document.getElementById(stop), "click", quiet(() => stopLocalBridge(provider)));
    on(document.getElementById(folder), "click", () => {
      if (isCppDesktop) postQuietly(bridgeMeta(provider).apiPrefix + "/open-folder");
    });
    const badge = document.getElementById(bridgeMeta(provider).badgeId);
    on(badge, "click", () => {
      if (!bridgeState(provider, "Running")) quiet(() => startLocalBridge(provider))();
    });
  }
}
