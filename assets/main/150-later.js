// Functions whose behaviour the chat, keys, providers, subscriptions and agent
// features supply. The shell calls them at fixed points (boot, periodic jobs,
// redraws); here they keep the page consistent until those features fill them.

const MODES = [
  { id: "agent", label: "Agent" },
  { id: "plan", label: "Plan" },
  { id: "ask", label: "Ask" },
];
const SUB_PROVIDER_META = {};
const EFFORT_LABELS = {};
const PROVIDER_PICKER_META = {};
const openCodeBase = "";

function createNewChat() {
  const chat = { id: uid(), title: "New Conversation", messages: [], createdAt: Date.now() };
  state.chats.unshift(chat);
  state.activeChatId = chat.id;
  saveAll();
  renderChatList();
  renderMessages();
  return chat;
}
function activateChat(id) {
  if (!state.chats.some((c) => c.id === id)) return;
  state.activeChatId = id;
  saveAll();
  renderChatList();
  renderMessages();
}
function renderChatList() {
  if (!el.chatList) return;
  const q = String(state.searchQuery || "").toLowerCase();
  el.chatList.replaceChildren(
    ...state.chats
      .filter((c) => !q || String(c.title || "").toLowerCase().includes(q))
      .map((c) => {
        const item = make("button", { type: "button", class: "chat-item" }, String(c.title || ""));
        item.classList.toggle("is-active", c.id === state.activeChatId);
        item.addEventListener("click", () => activateChat(c.id));
        return item;
      })
  );
}
function renderMessages() {
  const chat = state.chats.find((c) => c.id === state.activeChatId);
  setText(el.chatTitle, chat ? chat.title : "");
  const messages = chat && Array.isArray(chat.messages) ? chat.messages : [];
  el.messagesList.replaceChildren(
    ...messages.map((m) => make("div", { class: `msg msg-${m.role === "user" ? "user" : "ai"}` }, typeof m.content === "string" ? m.content : ""))
  );
  renderQuickActions();
}
const renderChatMessages = () => renderMessages();
function renderMarkdown(text) {
  return make("div", { class: "md" }, String(text ?? ""));
}

function noop() {}
function asyncNoop() {
  return Promise.resolve(null);
}
// Keys, models and providers.
const renderKeysUI = noop;
const ensureLocalAgentKeys = noop;
const mergeStoredModelLists = noop;
const normalizeActiveModel = noop;
const migrateEffortLevels = noop;
const modelChoices = () => [];
const resolveSelectedModel = () => state.activeModel;
const pickProviderModel = () => "";
const subscriptionModelName = (m) => m;
const isLocalAgentProvider = () => false;
const modelEffortOptions = () => [];
const selectedModelEffort = () => "";
const effortStateKey = () => "";
const updateModeUI = noop;
const updateEffortUI = noop;
const openKeysModal = noop;
const openKeysHub = () => openKeysModal();
// Chats, queue and calls.
const enqueueChatMessage = noop;
const renderChatQueue = noop;
const expectsImage = () => false;
const chatImageRef = () => null;
const requestBusy = () => false;
const stopChat = noop;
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
const renderVoiceToggle = noop;
const setSubStatus = noop;
const subConnectionState = () => "disconnected";
const renderProviderConnectionsSummary = noop;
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
const refreshLiveFreeModels = asyncNoop;
const refreshOllamaModels = asyncNoop;
const launchDesktopChecks = noop;
// The Talix bridge.
const scheduleTalixSync = noop;
const sendTalixData = noop;
