// Functions whose behaviour the chat, keys, providers, subscriptions and agent
// features supply. The shell calls them at fixed points (boot, periodic jobs,
// redraws); here they keep the page consistent until those features fill them.

const MODES = [
  { id: "agent", label: "Agent" },
  { id: "plan", label: "Plan" },
  { id: "ask", label: "Ask" },
];
const openCodeBase = "";

function noop() {}
function asyncNoop() {
  return Promise.resolve(null);
}
// Keys, models and providers.
const ensureLocalAgentKeys = noop;
const subscriptionModelName = (m) => m;
const isLocalAgentProvider = () => false;
// Chats, queue and calls.
const runToolAgent = asyncNoop;
const callLocalAgent = asyncNoop;
const ensureLocalBridge = asyncNoop;
// Usage and bridges.
const refreshIntegrationsPanel = noop;
const refreshBridgeStatuses = asyncNoop;
const startOpenCodeServer = asyncNoop;
const stopOpenCodeServer = asyncNoop;
const startAntigravityServer = asyncNoop;
const stopAntigravityServer = asyncNoop;
const startClaudeBridge = asyncNoop;
const stopClaudeBridge = asyncNoop;
const refreshOpenCodeModels = asyncNoop;
const refreshHexaCliAccounts = asyncNoop;
const ensureLocalBridgeKeys = noop;
// The agent workspace's CLI accounts and Gemini connection, and the dropped-file
// reader, used by the embedded pages' host.
const hexaCliAccounts = {};
const connectGemini = () => Promise.resolve(false);

