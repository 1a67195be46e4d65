// The subscriptions as the page's settings rows show them. ChatGPT and Claude
// are direct subscriptions, run by the features module; the other ids belong
// to the local agent server, which this program never starts, so their rows
// can only say so.

const SUB_PROVIDER_META = {
  anthropic: { name: "Claude (Anthropic)" },
  openai: { name: "ChatGPT" },
  xai: { name: "Grok" },
  "github-copilot": { name: "GitHub Copilot" },
  poe: { name: "Poe" },
  gitlab: { name: "GitLab Duo" },
};
const DIRECT_SUBSCRIPTIONS = new Set(["openai", "anthropic"]);
// Whether the page holds each subscription as connected; "claude" mirrors "anthropic".
const subConnectionState = { openai: false, xai: false, "github-copilot": false, poe: false, gitlab: false, claude: false };
// Filled from the native status and the catalogues; never part of the saved state.
state.directSubscriptions = {};
state.subscriptionEfforts = Object.create(null);
state.subscriptionModelNames = Object.create(null);
state.subscriptionModelAliases = Object.create(null);
PROVIDERS["openai-subscription"] = { name: "ChatGPT · подписка", baseUrl: "", models: [] };
PROVIDERS["claude-subscription"] = { name: "Claude · подписка", baseUrl: "", models: [] };

const isSubscriptionId = (id) => Object.prototype.hasOwnProperty.call(SUB_PROVIDER_META, id);
const subscriptionFeatures = () => window.kelvarisFeatures || null;
const SUB_DOT_CLASSES = { online: "bg-emerald-400", wait: "bg-amber-400 animate-pulse", error: "bg-rose-400" };

function setSubStatus(id, text, mode, hint = "") {
  const rowId = id === "anthropic" ? "claude" : id;
  setText(document.getElementById(`subStatus-${rowId}`), text);
  const dot = document.getElementById(`subDot-${rowId}`);
  if (dot) {
    const tone = Object.prototype.hasOwnProperty.call(SUB_DOT_CLASSES, mode) ? SUB_DOT_CLASSES[mode] : "bg-zinc-500";
    dot.className = `w-1.5 h-1.5 rounded-full ${tone}`;
  }
  const hintLine = document.getElementById(`subHint-${rowId}`);
  if (hintLine) {
    setText(hintLine, hint);
    hintLine.classList.toggle("hidden", !hint);
  }
  const off = document.getElementById(`subDisconnect-${id}`);
  if (off) off.classList.toggle("hidden", mode !== "online");
}

async function refreshSubscriptionStatus(id) {
  if (!isSubscriptionId(id)) return;
  if (DIRECT_SUBSCRIPTIONS.has(id)) {
    const features = subscriptionFeatures();
    if (!features) return;
    try {
      await features.refreshDirect(false);
    } catch (err) {
      setSubStatus(id, (err && err.message) || String(err), "error");
    }
    return;
  }
  subConnectionState[id] = false;
  setSubStatus(id, "Error: OpenCode Agent не запущен — подключение недоступно", "error");
}

async function refreshAllSubscriptions() {
  await Promise.all(Object.keys(SUB_PROVIDER_META).map((id) => refreshSubscriptionStatus(id)));
  subConnectionState.claude = !!subConnectionState.anthropic;
  renderProviderConnectionsSummary();
}

function connectSubscription(id, onStatus) {
  const features = subscriptionFeatures();
  if (!features || !isSubscriptionId(id)) return null;
  if (DIRECT_SUBSCRIPTIONS.has(id)) return features.connectDirect(id, onStatus);
  return features.connectOpenCode(id, onStatus);
}

async function disconnectSubscription(id) {
  const features = subscriptionFeatures();
  if (!features || !DIRECT_SUBSCRIPTIONS.has(id)) return;
  try {
    await features.disconnectDirect(id);
  } catch (err) {
    showToast((err && err.message) || String(err));
  }
}

async function refreshClaudeSubscription() {
  await refreshSubscriptionStatus("anthropic");
  subConnectionState.claude = !!subConnectionState.anthropic;
  renderProviderConnectionsSummary();
}

// The model picker's refresh button on a subscription key reloads the catalogues.
async function refreshSubscriptionModels() {
  const features = subscriptionFeatures();
  if (features) await features.refreshDirect(true);
}

function wireSubscriptionRows() {
  for (const id of Object.keys(SUB_PROVIDER_META)) {
    on(document.getElementById(`subConnect-${id}`), "click", () => connectSubscription(id));
    on(document.getElementById(`subDisconnect-${id}`), "click", () => disconnectSubscription(id));
  }
  on(document.getElementById("subConnect-claude"), "click", () => refreshClaudeSubscription());
  on(document.getElementById("subLogin-claude"), "click", () => connectSubscription("anthropic"));
}
