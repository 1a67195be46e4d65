// Functions whose behaviour the chat, keys, providers, subscriptions and agent
// features supply. The shell calls them at fixed points (boot, periodic jobs,
// redraws); here they keep the page consistent until those features fill them.

const MODES = [
  { id: "agent", label: "Agent" },
  { id: "plan", label: "Plan" },
  { id: "ask", label: "Ask" },
];
const PROVIDERS = {};
const SUB_PROVIDER_META = {};
const openCodeBase = "";

function activateChat(id) {
  if (!state.chats.some((c) => c.id === id)) return;
  state.activeChatId = id;
  saveAll();
  renderChatList();
  renderMessages();
}

function noop() {}
function asyncNoop() {
  return Promise.resolve(null);
}
// Keys, models and providers.
const ensureLocalAgentKeys = noop;
const subscriptionModelName = (m) => m;
const isLocalAgentProvider = () => false;
// Chats, queue and calls.
const createRateLimitNotice = () => null;
const messageWithRateLimit = (m) => m;
const expectsImage = () => false;
const chatImageRef = () => null;
const callLLM = asyncNoop;
const runToolAgent = asyncNoop;
const callLocalAgent = asyncNoop;
const ensureLocalBridge = asyncNoop;
const prepareOllamaModel = asyncNoop;
const assembleInstructions = () => "";
const projectContextText = () => "";
const extractZipToText = asyncNoop;
const pickAgentWorkspace = asyncNoop;
// Projects, onboarding and sidebar tree.
const openProjectWorkspace = noop;
const closeProjectWorkspace = noop;
const currentProject = () => null;
const syncProjectNavigation = noop;
const renderSidebarProjects = noop;
const restoreProjectRoute = noop;
const maybeShowOnboarding = noop;
const updateOnboardingSetupUI = noop;
// Usage, subscriptions, bridges and the agent monitor.
const openTokenModal = () => showModalShell(el.tokenModal);
const renderTokenTracker = noop;
const renderVoiceToggle = noop;
const setSubStatus = noop;
const subConnectionState = () => "disconnected";
const refreshIntegrationsPanel = noop;
const refreshAllSubscriptions = asyncNoop;
const refreshBridgeStatuses = asyncNoop;
const startOpenCodeServer = asyncNoop;
const stopOpenCodeServer = asyncNoop;
const startAntigravityServer = asyncNoop;
const stopAntigravityServer = asyncNoop;
const startClaudeBridge = asyncNoop;
const stopClaudeBridge = asyncNoop;
const refreshOpenCodeModels = asyncNoop;
const refreshAfkStatus = asyncNoop;
const pollOpenCodeAgents = asyncNoop;
const refreshAgentChat = asyncNoop;
const agentChatOpen = () => false;
const refreshHexaCliAccounts = asyncNoop;
const ensureLocalBridgeKeys = noop;
const loadProjectMemory = asyncNoop;
const refreshOllamaModels = asyncNoop;
const refreshAllBalances = asyncNoop;
const launchDesktopChecks = noop;
// The Talix bridge.
const scheduleTalixSync = noop;
const sendTalixData = noop;

// The model layer's key and chat helpers, until the model layer lands.
const PROVIDER_SETS = {
  downHosts: new Set(["zai", "aihubmix"]),
  retired: new Set(["croli", "groq"]),
  hiddenSubscription: new Set(["openai-subscription", "claude-subscription", "claude-local", "antigravity-local"]),
  pruned: new Set(["mistral", "cloudflare", "llmtr"]),
  voiceOnly: new Set(["cloudflare"]),
};
const providerName = (p) => (PROVIDERS[p] && PROVIDERS[p].name) || String(p || "");
const isPrunedProvider = (p) => PROVIDER_SETS.pruned.has(p);
const isHiddenSubscriptionProvider = (p) => PROVIDER_SETS.hiddenSubscription.has(p);
const isHiddenSubscriptionModel = (p, m) =>
  PROVIDER_SETS.hiddenSubscription.has(p) || (p === "opencode-local" && /^xai\/|grok/i.test(String(m || "")));
const isChatKey = (k) =>
  !!k && !PROVIDER_SETS.downHosts.has(k.provider) && !PROVIDER_SETS.pruned.has(k.provider) && !PROVIDER_SETS.retired.has(k.provider);
const isServiceKey = (k) => !!k && PROVIDER_SETS.voiceOnly.has(k.provider);
const chatKeys = () => state.keys.filter(isChatKey);
const visibleSavedKeys = () =>
  state.keys.filter((k) => k && !k.subscription && !isHiddenSubscriptionProvider(k.provider) && (isChatKey(k) || isServiceKey(k)));
const getActiveKey = () =>
  state.keys.find((k) => k && k.id === state.activeKeyId && !PROVIDER_SETS.retired.has(k.provider)) || null;
const ensureUsableActiveKey = getActiveKey;
const getActiveChat = () => state.chats.find((c) => c && c.id === state.activeChatId) || null;
function normalizedSecret(k) {
  let s = String((k && k.secret) || "").trim();
  s = s.replace(/^bearer\s+/i, "").trim();
  if (s.length >= 2 && (s[0] === '"' || s[0] === "'") && s[s.length - 1] === s[0]) s = s.slice(1, -1).trim();
  return s;
}
function keyProblem(k) {
  if (k && k.subscription) {
    const s = state.directSubscriptions && state.directSubscriptions[k.subscription];
    return s && s.connected ? "" : "Подписка не подключена. Войдите в настройках подписок.";
  }
  if (!k) return "Ключ не выбран. Откройте «Ключи API» и добавьте ключ провайдера.";
  if (isLocalAgentProvider(k.provider) || k.provider === "ollama") return "";
  if (!normalizedSecret(k)) {
    const name = providerName(k.provider);
    return `${name}: у ключа «${k.label || name}» пустой секрет. Запрос не отправлен — откройте «Ключи API» и вставьте ключ.`;
  }
  return "";
}
