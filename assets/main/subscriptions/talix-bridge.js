// The Talix page lives in a same-origin frame over the main page. It keeps
// nothing of its own: this file builds the snapshot of the page state that is
// pushed into it, and the host object through which it acts. The snapshot is
// made of listed members only, so a key's secret or a token never reaches it.

const TALIX_ASSET_PATH = "/assets/obsidian-talix.html";
const TALIX_MESSAGES_PER_CHAT = 40;
const TALIX_MESSAGE_CHARS = 12000;
const TALIX_BUCKETS = ["sub", "free", "paid", "custom"];
let talixSyncTimer = null;

// --- the payload --------------------------------------------------------------

function talixKeys() {
  return (state.keys || []).filter((k) => k && typeof k === "object" && !RETIRED_PROVIDERS.has(k.provider));
}
function talixActiveKey(keys) {
  return keys.find((k) => k.id === state.activeKeyId) || keys[0] || null;
}
const talixProviderLabel = (key) => (key ? providerName(key.provider) : "—");

// How long ago a chat was created, in the page's short Russian form.
function talixAge(createdAt, now) {
  const t = Number(createdAt) || 0;
  if (!t) return "";
  const diff = Math.max(0, now - t);
  if (diff < 60000) return "сейчас";
  if (diff < 3600000) return `${Math.floor(diff / 60000)}м`;
  if (diff < 86400000) return `${Math.floor(diff / 3600000)}ч`;
  return `${Math.floor(diff / 86400000)}д`;
}

// Model labels per key, computed once per build: 500 chats on three keys ask
// for the same few buckets.
function talixLabeller() {
  const byKey = new Map();
  const labels = (key) => {
    if (!byKey.has(key)) {
      const map = new Map();
      const buckets = providerModelBuckets(key);
      for (const name of TALIX_BUCKETS) for (const item of buckets[name]) if (!map.has(item.model)) map.set(item.model, item.label);
      byKey.set(key, map);
    }
    return byKey.get(key);
  };
  return (key, model) => {
    const id = typeof model === "string" ? model : "";
    if (!id) return talixProviderLabel(key);
    return (key && labels(key).get(id)) || id;
  };
}

function talixMessages(chat) {
  const list = Array.isArray(chat.messages) ? chat.messages : [];
  const out = [];
  for (const m of list.slice(-TALIX_MESSAGES_PER_CHAT)) {
    if (!m || typeof m !== "object") continue;
    const shown = typeof m.displayContent === "string" && m.displayContent ? m.displayContent : m.content;
    const content = typeof shown === "string" ? shown.slice(0, TALIX_MESSAGE_CHARS) : "";
    if (!content) continue;
    out.push({ role: m.role === "user" ? "user" : "assistant", content, model: typeof m.model === "string" ? m.model : "" });
  }
  return out;
}

function talixSubscriptions(models) {
  const count = (test) => models.reduce((n, m) => n + (test(m) ? 1 : 0), 0);
  const direct = (id) => {
    const s = state.directSubscriptions && state.directSubscriptions[id];
    return s && typeof s === "object" ? s : {};
  };
  const statusText = (on) => (on ? "Подключено" : "Не подключено");
  const label = (s) => (typeof s.label === "string" ? s.label : "");
  const openai = direct("openai");
  const anthropic = direct("anthropic");
  const openaiOn = !!openai.connected;
  const claudeOn = !!anthropic.connected || !!state.claudeRunning;
  const geminiOn = !!state.antigravityRunning;
  const xaiOn = !!subConnectionState.xai;
  return {
    openai: {
      id: "openai", name: "ChatGPT", connected: openaiOn, account: label(openai),
      statusText: openaiOn ? "Подключено" : openai.status === "expired" ? "Вход истёк" : "Не подключено",
      modelsCount: count((m) => m.provider === "openai-subscription"),
    },
    anthropic: {
      id: "anthropic", name: "Claude", connected: claudeOn, account: label(anthropic), statusText: statusText(claudeOn),
      modelsCount: count((m) => m.provider === "claude-subscription" || m.provider === "claude-local"),
    },
    gemini: {
      id: "gemini", name: "Gemini", connected: geminiOn, account: "Antigravity", statusText: statusText(geminiOn),
      modelsCount: count((m) => m.provider === "antigravity-local"),
    },
    xai: {
      id: "xai", name: "Grok", connected: xaiOn, account: "", statusText: statusText(xaiOn),
      modelsCount: count((m) => m.provider === "opencode-local" && (/^xai\//i.test(m.id) || /grok/i.test(m.id))),
    },
  };
}

function buildTalixPayload() {
  const keys = talixKeys();
  const active = talixActiveKey(keys);
  const activeModel = typeof state.activeModel === "string" ? state.activeModel : "";
  const modelLabel = talixLabeller();

  const models = [];
  for (const key of keys) {
    const seen = new Set();
    const buckets = providerModelBuckets(key);
    for (const name of TALIX_BUCKETS) {
      for (const item of buckets[name]) {
        if (seen.has(item.model)) continue;
        seen.add(item.model);
        const limits = modelLimits(item.model);
        models.push({
          id: item.model, name: item.label || item.model, provider: key.provider, providerName: talixProviderLabel(key), keyId: key.id,
          limitText: modelLimitText(item.model), context: (limits && limits.context) || 0,
          active: !!active && key.id === active.id && item.model === activeModel,
        });
      }
    }
  }
  // Seen per provider, so a second key of the same provider adds nothing.
  const perProvider = new Map();
  const unique = models.filter((m) => {
    const seen = perProvider.get(m.provider) || new Set();
    perProvider.set(m.provider, seen);
    if (seen.has(m.id)) return false;
    seen.add(m.id);
    return true;
  });
  const first = unique.filter((m) => m.active);
  const rest = unique.filter((m) => !m.active).sort((a, b) => a.providerName.localeCompare(b.providerName));
  const orderedModels = first.concat(rest);

  const subscriptions = talixSubscriptions(orderedModels);
  const connectedSubscriptions = ["openai", "anthropic", "gemini", "xai"].filter((id) => subscriptions[id].connected);
  const ctx = activeEffortContext();
  const now = Date.now();
  const keyById = new Map(keys.map((k) => [k.id, k]));
  const chats = (state.chats || [])
    .filter((c) => c && typeof c === "object")
    .slice()
    .sort((a, b) => (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0))
    .map((c) => {
      const key = keyById.get(c.keyId) || active;
      const model = typeof c.model === "string" ? c.model : "";
      return {
        id: c.id, title: typeof c.title === "string" && c.title ? c.title : "Новый чат", age: talixAge(c.createdAt, now), model,
        modelLabel: modelLabel(key, model), provider: talixProviderLabel(key),
        projectId: typeof c.projectId === "string" && c.projectId ? c.projectId : null,
        messageCount: Array.isArray(c.messages) ? c.messages.length : 0, messages: talixMessages(c),
      };
    });
  const countFor = new Map();
  for (const m of orderedModels) countFor.set(m.keyId, (countFor.get(m.keyId) || 0) + 1);

  return {
    lang: state.lang === "en" ? "en" : "ru",
    activeModel,
    activeModelLabel: active ? modelLabel(active, activeModel) : "—",
    activeKeyId: active ? active.id : "",
    providerName: talixProviderLabel(active),
    tokensLabel: fmtTokCompact(keys.reduce((s, k) => s + (Number(k.tokensUsedTotal) || 0), 0)),
    chatCount: chats.length,
    hasKey: keys.some((k) => !keyProblem(k)),
    subscriptions,
    connectedSubscriptions,
    hasSubscription: connectedSubscriptions.length > 0,
    effort: { level: selectedModelEffort(ctx.provider, ctx.model, ctx.options), options: ctx.options.slice() },
    models: orderedModels,
    chats,
    providers: keys.map((k) => ({
      id: k.id, name: talixProviderLabel(k), status: keyProblem(k) ? "error" : "ok", modelsCount: countFor.get(k.id) || 0,
      tokens: Number(k.tokensUsedTotal) || 0,
    })),
  };
}

// --- pushing it -----------------------------------------------------------------

// Only our own frame showing our own Talix asset gets the page state.
function talixFrameWindow() {
  const frame = el.talixFrame;
  const w = frame && frame.contentWindow;
  if (!w) return null;
  if (w.location.origin !== location.origin || w.location.pathname !== TALIX_ASSET_PATH) return null;
  return w;
}

function applyTalixPayload(payload) {
  try {
    const w = talixFrameWindow();
    const talix = w && w.KelvarisTalix;
    if (talix && typeof talix.apply === "function") talix.apply(payload);
  } catch (err) {
    console.error("Talix bridge:", err);
  }
}

const talixShown = () => state.interfaceMode === "talix" && !!el.talixShell && !el.talixShell.classList.contains("hidden");

function sendTalixData() {
  if (!talixShown()) return;
  applyTalixPayload(buildTalixPayload());
}

function scheduleTalixSync(delay = 350) {
  if (state.interfaceMode !== "talix") return;
  clearTimeout(talixSyncTimer);
  talixSyncTimer = setTimeout(() => {
    talixSyncTimer = null;
    sendTalixData();
  }, delay);
}

// --- the host ------------------------------------------------------------------

const talixText = (err) => String((err && err.message) || err || "");
const isText = (v) => typeof v === "string" && v !== "";

function talixChat(id) {
  return isText(id) ? (state.chats || []).find((c) => c && c.id === id) || null : null;
}

function storeModelEffort(provider, model, level) {
  if (!state.modelEfforts || typeof state.modelEfforts !== "object" || Array.isArray(state.modelEfforts)) state.modelEfforts = {};
  state.modelEfforts[effortStateKey(provider, model)] = level;
}

// Redraws after an edit are the main page's: their failures stay here.
function talixRedraw(...steps) {
  for (const step of steps) {
    try {
      step();
    } catch {
      /* render errors after an edit are ignored */
    }
  }
}

async function talixConnect(id, options) {
  const install = !!(options && typeof options === "object" && options.install === true);
  if (id === "gemini") return connectGemini(install);
  if (id === "xai") {
    if (!state.hexaCliDisabled || typeof state.hexaCliDisabled !== "object") state.hexaCliDisabled = {};
    delete state.hexaCliDisabled.xai;
    saveAll();
    await refreshHexaCliAccounts(true);
    if (hexaCliAccounts.xai && hexaCliAccounts.xai.connected) return true;
    const features = subscriptionFeatures();
    if (!features) return false;
    const reply = await features.native("cli-login", { provider: "xai" });
    showToast(
      reply && reply.cli === false
        ? L("Для подключения подписки Grok нужен Grok Build CLI.", "Grok subscriptions connect through Grok Build CLI.")
        : L("Подтвердите вход в браузере.", "Complete sign-in in your browser.")
    );
    return reply;
  }
  if (id !== "openai" && id !== "anthropic") return false;
  const onStatus = (text) => {
    if (isText(text)) showToast(text);
    scheduleTalixSync(120);
  };
  // Without the features module no sign-in dialog can open.
  const features = subscriptionFeatures();
  if (!features) return false;
  if (id === "openai") features.connectDirect("openai", onStatus, true);
  else connectSubscription("anthropic", onStatus);
  await refreshAllSubscriptions();
  scheduleTalixSync(60);
  return true;
}

async function talixDisconnect(id) {
  if (id === "gemini" || id === "xai") {
    if (!state.hexaCliDisabled || typeof state.hexaCliDisabled !== "object") state.hexaCliDisabled = {};
    state.hexaCliDisabled[id] = true;
    delete hexaCliAccounts[id];
    saveAll();
    if (id === "xai") return true;
    await fetch("/api/antigravity/stop", { method: "POST" }).catch(() => {});
    await Promise.resolve(refreshBridgeStatuses()).catch(() => {});
    showToast(L("Gemini отключён", "Gemini disconnected"));
  } else {
    await disconnectSubscription(id);
  }
  try {
    await refreshAllSubscriptions();
  } catch (err) {
    showToast(talixText(err));
  }
  scheduleTalixSync(60);
  return true;
}

function talixSetEffort(level, context) {
  if (!isText(level)) return false;
  const ctx = context && typeof context === "object" ? context : {};
  let provider = isText(ctx.provider) ? ctx.provider : "";
  let model = isText(ctx.model) ? ctx.model : "";
  if (!provider || !model) {
    const active = activeEffortContext();
    provider = active.provider;
    model = active.model;
  }
  if (!provider || !model) return false;
  model = baseAntigravityModel(model);
  if (!modelEffortOptions(provider, model).includes(level)) return false;
  storeModelEffort(provider, model, level);
  talixRedraw(updateEffortUI);
  saveAll();
  scheduleTalixSync(60);
  return true;
}

// The model a subscription key sends with: the asked one when the
// subscription offers it, else its first subscription model, else the key's own.
function talixSubscriptionModel(key, wanted) {
  const sub = providerModelBuckets(key).sub.map((i) => i.model);
  if (isText(wanted) && sub.includes(wanted)) return wanted;
  return sub[0] || key.customModel || state.activeModel || "";
}

function talixSend(text, options) {
  const body = typeof text === "string" ? text.trim() : "";
  if (!body) return "";
  if (!talixKeys().some((k) => !keyProblem(k))) {
    showToast(L("Подключите провайдера в настройках", "Connect a provider in settings"));
    return "";
  }
  const opts = options && typeof options === "object" ? options : {};
  const projectId = isText(opts.projectId) ? opts.projectId : "";
  let selection = null;
  if (!projectId && isText(opts.keyId)) {
    const key = (state.keys || []).find((k) => k && k.id === opts.keyId);
    if (key && isHiddenSubscriptionProvider(key.provider)) {
      selection = { key, model: talixSubscriptionModel(key, opts.model) };
      state.activeKeyId = key.id;
      state.activeModel = selection.model;
    }
  }
  let chat = opts.newChat === true ? null : getActiveChat();
  if (chat && projectId && chat.projectId !== projectId) chat = null;
  if (!chat) chat = createNewChat(projectId || undefined);
  if (selection) {
    chat.keyId = selection.key.id;
    chat.model = selection.model;
  }
  if (isText(opts.effort)) {
    const key = (state.keys || []).find((k) => k && k.id === chat.keyId);
    const model = baseAntigravityModel(chat.model || "");
    if (key && model && modelEffortOptions(key.provider, model).includes(opts.effort)) {
      storeModelEffort(key.provider, model, opts.effort);
      saveAll();
    }
  }
  if (Array.isArray(opts.files) && opts.files.length) {
    state.attachedFiles = opts.files.filter((f) => f && typeof f === "object");
    talixRedraw(renderAttachedFiles);
  }
  el.promptInput.value = body;
  Promise.resolve()
    .then(() => sendMessage())
    .catch((err) => showToast(talixText(err)));
  scheduleTalixSync(120);
  return chat.id;
}

function talixDeleteChat(id) {
  const at = isText(id) ? (state.chats || []).findIndex((c) => c && c.id === id) : -1;
  if (at < 0) return false;
  talixRedraw(() => stopChat(id));
  state.chats.splice(at, 1);
  if (state.activeChatId === id) {
    const next = state.chats.find((c) => c && !c.projectId) || state.chats[0] || null;
    state.activeChatId = next ? next.id : null;
    if (!next) talixRedraw(() => createNewChat());
  }
  saveAll();
  talixRedraw(renderChatList, renderMessages);
  scheduleTalixSync(60);
  return true;
}

function talixRenameChat(id, title) {
  const chat = talixChat(id);
  const name = typeof title === "string" ? title.trim() : "";
  if (!chat || !name) return false;
  chat.title = name;
  saveAll();
  talixRedraw(renderChatList, renderMessages);
  scheduleTalixSync(60);
  return true;
}

function talixSelectModel(keyId, model) {
  const key = isText(keyId) ? (state.keys || []).find((k) => k && k.id === keyId) : null;
  if (!key) return false;
  state.activeKeyId = key.id;
  if (isText(model)) state.activeModel = resolveSelectedModel(key, model);
  persistComposerSelection();
  saveAll();
  talixRedraw(renderKeysUI, updateEffortUI);
  scheduleTalixSync(60);
  return true;
}

// Errors of an async member become a toast and a plain answer.
const talixSafely = (fallback, run) =>
  async function member(...args) {
    try {
      return await run(...args);
    } catch (err) {
      showToast(talixText(err));
      scheduleTalixSync(60);
      return fallback;
    }
  };

// A failure of a plain member stays here too: the frame gets the fallback.
const talixGuarded = (fallback, run) =>
  function member(...args) {
    try {
      return run(...args);
    } catch (err) {
      console.error("Talix host:", err);
      return fallback;
    }
  };

const KelvarisHost = {
  refresh: talixGuarded(undefined, () => sendTalixData()),
  async refreshSubscriptions() {
    await Promise.resolve()
      .then(() => refreshAllSubscriptions())
      .catch((err) => showToast(talixText(err)));
    await Promise.resolve()
      .then(() => refreshBridgeStatuses())
      .catch(() => {});
    scheduleTalixSync(20);
    try {
      return buildTalixPayload().subscriptions;
    } catch {
      return {};
    }
  },
  connectSubscription: talixSafely(false, (id, options) => (isText(id) ? talixConnect(id, options) : false)),
  disconnectSubscription: talixSafely(false, (id) => (isText(id) ? talixDisconnect(id) : false)),
  drag: talixGuarded(undefined, () => windowControl("drag")),
  exitTalix: talixGuarded(undefined, () => setInterfaceMode("kelvaris")),
  openSettings: talixGuarded(undefined, (tab) => openSettingsModal(isText(tab) ? tab : undefined)),
  selectModel: talixGuarded(false, talixSelectModel),
  selectChat: talixGuarded(undefined, (id) => {
    if (isText(id)) talixRedraw(() => activateChat(id));
    scheduleTalixSync(60);
  }),
  deleteChat: talixGuarded(false, talixDeleteChat),
  renameChat: talixGuarded(false, talixRenameChat),
  setEffort: talixGuarded(false, talixSetEffort),
  send: talixGuarded("", talixSend),
  hexaAttachFiles: talixSafely([], async (files) => {
    const list = await prepareChatAttachments(hexaFileList(files));
    return Array.isArray(list) ? list : [];
  }),
};
window.KelvarisHost = KelvarisHost;

function wireTalixBridge() {
  on(el.talixFrame, "load", () => scheduleTalixSync(60));
  setInterval(() => {
    if (state.interfaceMode === "talix") sendTalixData();
  }, 2000);
}
