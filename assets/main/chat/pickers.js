// The provider, model and reasoning-effort pickers above and inside the
// composer: which providers are offered, how a provider's models are sorted,
// the remembered model per provider, and which effort levels a model accepts.

for (const id of [
  "keyPickerBtn", "keyPickerLabel", "keyMenu", "keysCountBadge", "modelPickerBtn", "modelPickerLabel", "modelMenu",
  "effortWrap", "effortToggleBtn", "effortMenu",
]) {
  el[id] = document.getElementById(id);
}

const PROVIDER_ICON_MARKS = {
  gemini: "◆", claude: "✳", opencode: "</>", grok: "𝕏", cerebras: "◆", ollama: "🦙", openrouter: "↗", chatgpt: "✦",
};
const PROVIDER_PICKER_META = {
  "opencode-local": { title: "OpenCode", subtitle: "CLI", icon: "opencode", tone: "emerald", group: "Агенты" },
  "antigravity-local": { title: "Antigravity CLI", subtitle: "CLI", icon: "🛸", tone: "violet", group: "Агенты" },
  "claude-local": { title: "Claude Code", subtitle: "подписка Pro/Max", icon: "claude", tone: "amber", group: "Агенты" },
  openrouter: { title: "OpenRouter", subtitle: "free и платные маршруты", icon: "openrouter", tone: "violet", group: "Агрегаторы" },
  opencode: { title: "OpenCode Zen", subtitle: "free / paid API", icon: "opencode", tone: "emerald", group: "Агрегаторы" },
  cerebras: { title: "Cerebras", subtitle: "fast inference", icon: "cerebras", tone: "amber", group: "Агрегаторы" },
  ollama: { title: "Ollama / llama.cpp", subtitle: "localhost", icon: "ollama", tone: "sky", group: "Модели на устройстве" },
  gemini: { title: "Google Gemini", subtitle: "free tier", icon: "gemini", tone: "sky", group: "Прямые API" },
  openai: { title: "ChatGPT (OpenAI)", subtitle: "ChatGPT API", icon: "chatgpt", tone: "emerald", group: "Прямые API" },
  anthropic: { title: "Claude (Anthropic)", subtitle: "Claude API", icon: "claude", tone: "amber", group: "Прямые API" },
  grok: { title: "Grok (xAI)", subtitle: "Grok API", icon: "grok", tone: "zinc", group: "Прямые API" },
  deepseek: { title: "DeepSeek", subtitle: "V4 Pro / Flash", icon: "D", tone: "indigo", group: "Прямые API" },
  llmtr: { title: "LLMTR", subtitle: "Kimi free", icon: "K", tone: "sky", group: "Прямые API" },
  custom: { title: "Свой endpoint", subtitle: "OpenAI-compatible", icon: "⚙", tone: "zinc", group: "Другие" },
  "openai-subscription": { title: "ChatGPT · подписка", subtitle: "Kelvaris · прямое подключение", icon: "chatgpt", tone: "emerald", group: "Подписки" },
  "claude-subscription": { title: "Claude · подписка", subtitle: "Kelvaris · прямое подключение", icon: "claude", tone: "emerald", group: "Подписки" },
};
const PICKER_GROUP_ORDER = ["Подписки", "Агенты", "Модели на устройстве", "Агрегаторы", "Прямые API", "Другие"];
const CONNECT_SHORTCUTS = [
  ["gemini", "Gemini API"], ["opencode", "OpenCode"], ["cerebras", "Cerebras"], ["ollama", "Ollama"], ["openrouter", "OpenRouter"],
];
const SUBSCRIPTION_PROVIDERS = { "openai-subscription": "openai", "claude-subscription": "anthropic" };
const BRIDGE_STATE_PREFIX = { "opencode-local": "openCode", "antigravity-local": "antigravity", "claude-local": "claude" };

function pickerMeta(provider) {
  const meta = PROVIDER_PICKER_META[provider];
  if (meta) return meta;
  const name = PROVIDERS[provider] && PROVIDERS[provider].name;
  return { title: name || provider || "Провайдер", subtitle: "API", icon: "•", tone: "zinc", group: "Другие" };
}
function pickerIcon(meta) {
  return PROVIDER_ICON_MARKS[meta.icon] || meta.icon;
}

// --- connections and entries --------------------------------------------------

function providerKeysFor(provider) {
  return chatKeys().filter((k) => k.provider === provider);
}
function keyCheckStatus(k) {
  return (k && k.validation && k.validation.status) || "unchecked";
}

// -> {connected, pending, status}
function providerConnection(provider) {
  const sub = SUBSCRIPTION_PROVIDERS[provider];
  if (sub) {
    const s = state.directSubscriptions && state.directSubscriptions[sub];
    const connected = !!(s && s.connected);
    return { connected, pending: false, status: connected ? "Подключено · напрямую" : "Не подключено" };
  }
  const prefix = BRIDGE_STATE_PREFIX[provider];
  if (prefix) {
    const version = state[`${prefix}Version`];
    if (state[`${prefix}Running`]) return { connected: true, pending: false, status: `online${version ? ` v${version}` : ""}` };
    if (state[`${prefix}Starting`]) return { connected: true, pending: true, status: "запускается…" };
    if (!state[`${prefix}StatusKnown`]) return { connected: true, pending: true, status: "проверка…" };
    return { connected: false, pending: false, status: "не запущен" };
  }
  const keys = providerKeysFor(provider);
  if (!keys.length) return { connected: false, pending: false, status: "нет ключа" };
  if (provider === "ollama") {
    const k = keys.find((x) => x.id === state.activeKeyId) || keys[0];
    const st = keyCheckStatus(k);
    const msg = k.validation && k.validation.message;
    return { connected: st === "connected", pending: st === "checking", status: msg || L("Проверить сервер Ollama", "Check Ollama server") };
  }
  const usable = keys.filter((k) => !keyProblem(k) && keyCheckStatus(k) !== "error");
  const failed = keys.some((k) => keyCheckStatus(k) === "error");
  if (!usable.length && failed) return { connected: false, pending: false, status: "Error: проверка ключа не пройдена" };
  if (usable.some((k) => keyCheckStatus(k) === "checking")) return { connected: true, pending: true, status: "Checking" };
  if (!usable.length) return { connected: false, pending: false, status: "ключ не задан" };
  const passed = usable.some((k) => keyCheckStatus(k) === "connected");
  return { connected: true, pending: false, status: passed ? "Connected" : "Ключ добавлен · требуется проверка" };
}

function providerUsableKey(provider, preferredId) {
  const keys = providerKeysFor(provider);
  const passes = (k) => !!k && !keyProblem(k);
  const preferred = keys.find((k) => k.id === preferredId);
  if (passes(preferred)) return preferred;
  const active = keys.find((k) => k.id === state.activeKeyId);
  if (passes(active)) return active;
  return keys.find(passes) || null;
}

function connectedProviderEntries() {
  const order = [];
  const byProvider = new Map();
  for (const k of chatKeys()) {
    if (keyProblem(k)) continue;
    if (!byProvider.has(k.provider)) {
      byProvider.set(k.provider, []);
      order.push(k.provider);
    }
    byProvider.get(k.provider).push(k);
  }
  const entries = [];
  for (const provider of order) {
    if (isHiddenSubscriptionProvider(provider)) continue;
    const special = provider === "ollama" || isLocalBridgeProvider(provider);
    const conn = providerConnection(provider);
    if (!conn.connected && !special) continue;
    const key = providerUsableKey(provider, state.activeKeyId);
    if (!key) continue;
    const buckets = providerModelBuckets(key);
    const items = visibleModelItems(buckets, state.showPaidModels !== false);
    if (!items.length && !special) continue;
    entries.push({ provider, key, keys: byProvider.get(provider), conn, buckets, items });
  }
  return entries;
}

// --- buckets ------------------------------------------------------------------

const OPENCODE_LABEL_PREFIXES = [
  ["openrouter/", "OR · "], ["opencode/", "OC · "], ["google/", "G · "], ["llmtr/", "Kimi · "], ["openai/", "ChatGPT · "],
  ["xai/", "Grok · "], ["github-copilot/", "Copilot · "], ["poe/", "Poe · "], ["gitlab/", "GitLab · "],
];
function openCodeLabel(id) {
  for (const [prefix, short] of OPENCODE_LABEL_PREFIXES) if (id.startsWith(prefix)) return short + id.slice(prefix.length);
  return id;
}
function hasFreeSegment(id) {
  return /(^|[-/:])free($|[-/])/i.test(id);
}
function geminiLabel(id) {
  return id
    .split("-")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
}
function catalogueModels(provider) {
  const p = PROVIDERS[provider];
  return p && Array.isArray(p.models) ? p.models : [];
}
function bridgeModelName(provider, id) {
  const names = state.bridgeModelNames && state.bridgeModelNames[provider];
  return (names && names[id]) || "";
}

// -> {sub, free, paid, custom}, each a list of {provider, model, label, ...}
function providerModelBuckets(key) {
  const provider = key.provider;
  const buckets = { sub: [], free: [], paid: [], custom: [] };
  const seen = { sub: new Set(), free: new Set(), paid: new Set(), custom: new Set() };
  const add = (bucket, model, label, extra) => {
    const id = String(model ?? "");
    if (!id || seen[bucket].has(id)) return;
    seen[bucket].add(id);
    const item = Object.assign({ provider, model: id, label: label || id }, extra);
    if (bucket === "sub") item.sub = true;
    else if (bucket === "custom") item.custom = true;
    else if (!("free" in item)) item.free = bucket === "free";
    buckets[bucket].push(item);
  };
  const models = catalogueModels(provider);
  if (SUBSCRIPTION_PROVIDERS[provider]) {
    const names = state.subscriptionModelNames && state.subscriptionModelNames[SUBSCRIPTION_PROVIDERS[provider]];
    for (const m of models) add("sub", m, (names && names[m]) || m);
  } else if (provider === "opencode-local") {
    const marks = state.openCodeModelMarks || {};
    for (const m of models) {
      const mark = marks[m] || {};
      if (mark.subscription) add("sub", m, openCodeLabel(m));
      else if (mark.free || hasFreeSegment(m)) add("free", m, openCodeLabel(m));
      else add("paid", m, openCodeLabel(m));
    }
  } else if (provider === "antigravity-local") {
    for (const m of models) add("free", m, bridgeModelName(provider, m) || (m === "gemini-4-hydrogen" ? "Gemini 4 Hydrogen" : m));
  } else if (provider === "claude-local") {
    for (const m of models) add("sub", m, bridgeModelName(provider, m) || m);
  } else if (provider === "openrouter") {
    add("free", "openrouter/free", "Auto Free (router)");
    for (const live of liveFreeOpenRouterModels.slice(0, 20)) {
      add("free", live.id, String(live.name || live.id).replace(/\s*\(free\)\s*/i, " ").trim());
    }
    for (const m of models) add(m === "openrouter/free" || m.endsWith(":free") ? "free" : "paid", m, m);
  } else if (provider === "gemini") {
    for (const m of models) add("free", m, geminiLabel(m));
  } else if (provider === "ollama") {
    const found = (key.validation && key.validation.models) || [];
    const routes = Array.isArray(key.ollamaModelRoutes) ? key.ollamaModelRoutes : [];
    for (const m of found) {
      const route = routes.find((r) => r && r.id === m);
      const label = route && route.protocol === "llamacpp" ? `${String(m).split(/[\\/]/).pop()} · llama.cpp` : m;
      add("free", m, label);
    }
  } else if (provider === "custom") {
    for (const m of models) add("free", m, m, { free: null });
  } else {
    for (const m of models) {
      add(/free/i.test(m) || provider === "llmtr" || provider === "cloudflare" ? "free" : "paid", m, m);
    }
  }
  if (provider !== "ollama" && key.customModel) {
    const own = String(key.customModel);
    const present = ["sub", "free", "paid"].some((b) => seen[b].has(own));
    if (!present) add("custom", own, `${own} · своя`);
  }
  return buckets;
}

function visibleModelItems(buckets, includePaid) {
  const out = [];
  const seen = new Set();
  const lists = [buckets.sub, buckets.free, includePaid ? buckets.paid : [], buckets.custom];
  for (const list of lists) {
    for (const item of list || []) {
      if (seen.has(item.model) || isHiddenSubscriptionModel(item.provider, item.model)) continue;
      seen.add(item.model);
      out.push(item);
    }
  }
  return out;
}
function modelChoices(key) {
  const k = key || getActiveKey();
  if (!k) return [];
  return visibleModelItems(providerModelBuckets(k), state.showPaidModels !== false);
}

// --- selection ------------------------------------------------------------------

function baseAntigravityModel(model) {
  return typeof displayModelId === "function" ? displayModelId(model) : model;
}
function rememberLastModel(provider, model) {
  const map = state.lastModelByProvider;
  if (!map || typeof map !== "object" || Array.isArray(map)) state.lastModelByProvider = {};
  if (!provider) return;
  state.lastModelByProvider[provider] = baseAntigravityModel(model);
}
function pickProviderModel(provider, key, preferred) {
  if (!key) return null;
  const items = modelChoices(key);
  const find = (id) => {
    if (!id) return null;
    const want = baseAntigravityModel(id);
    return items.find((i) => baseAntigravityModel(i.model) === want) || null;
  };
  const remembered = state.lastModelByProvider && state.lastModelByProvider[provider];
  return find(preferred) || find(remembered) || find(key.customModel) || items[0] || null;
}
function resolveSelectedModel(key, value) {
  const v = String(value ?? "");
  if (key && key.subscription) {
    const aliases = state.subscriptionModelAliases && state.subscriptionModelAliases[key.subscription];
    if (aliases && typeof aliases === "object" && typeof aliases[v] === "string") return baseAntigravityModel(aliases[v]);
  }
  return baseAntigravityModel(v);
}
// The composer's route goes into the active chat, or the open project.
function persistComposerSelection() {
  const project = currentProject();
  if (project) {
    project.keyId = state.activeKeyId;
    project.model = state.activeModel;
    return;
  }
  const chat = getActiveChat();
  if (chat) {
    chat.keyId = state.activeKeyId;
    chat.model = state.activeModel;
  }
}
function applyProviderSelection(provider, key, preferred) {
  if (!key) return;
  state.activeKeyId = key.id;
  const picked = preferred ? { model: preferred } : pickProviderModel(provider, key, preferred);
  state.activeModel = resolveSelectedModel(key, picked ? picked.model : "");
  persistComposerSelection();
  rememberLastModel(provider, state.activeModel);
}

// At load: a stored active model that is not text becomes empty.
function normalizeActiveModel() {
  if (typeof state.activeModel !== "string") state.activeModel = "";
}
function mergeStoredModelLists() {
  applyStoredProviderModels();
}

// --- the provider and model menus ---------------------------------------------------

function modelWord(n) {
  if (state.lang !== "ru") return n === 1 ? "model" : "models";
  const m10 = n % 10;
  const m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return "модель";
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return "модели";
  return "моделей";
}

function menuButton(cls, dataset) {
  return make("button", { type: "button", class: `menu-item ${cls || ""}`.trim(), dataset: dataset || {} });
}

function renderKeyMenu() {
  const menu = el.keyMenu;
  const active = getActiveKey();
  setText(el.keysCountBadge, String(chatKeys().length));
  if (!active) {
    setText(el.keyPickerLabel, L("Нет провайдера", "No provider"));
    if (el.keyPickerBtn) el.keyPickerBtn.removeAttribute("title");
  } else if (isHiddenSubscriptionProvider(active.provider)) {
    setText(el.keyPickerLabel, "Модель");
    if (el.keyPickerBtn) el.keyPickerBtn.removeAttribute("title");
  } else {
    setText(el.keyPickerLabel, pickerMeta(active.provider).title);
    if (el.keyPickerBtn) el.keyPickerBtn.title = `${providerName(active.provider)} · ${providerConnection(active.provider).status}`;
  }
  if (!menu) return;
  const entries = connectedProviderEntries();
  const nodes = [];
  for (const group of PICKER_GROUP_ORDER) {
    const inGroup = entries.filter((e) => pickerMeta(e.provider).group === group);
    if (!inGroup.length) continue;
    nodes.push(make("div", { class: "menu-group-title" }, group));
    for (const e of inGroup) {
      const meta = pickerMeta(e.provider);
      const b = menuButton("provider-entry", { provider: e.provider });
      const text = make("span", { class: "flex-1 min-w-0" });
      const dotClass = e.conn.pending ? "key-dot tone-amber is-pulsing" : e.conn.connected ? "key-dot tone-emerald" : "key-dot tone-zinc";
      const line = make("span", { class: "block text-xs opacity-70 no-i18n" });
      line.append(make("span", { class: dotClass }), document.createTextNode(` ${e.conn.status} · ${e.items.length} ${modelWord(e.items.length)}`));
      text.append(make("span", { class: "block" }, meta.title), line);
      b.append(make("span", { class: `provider-icon tone-${meta.tone}` }, pickerIcon(meta)), text);
      b.append(make("span", { class: "menu-check" }, active && active.provider === e.provider ? "✓" : ""));
      nodes.push(b);
      if (e.keys.length > 1) {
        for (const k of e.keys) {
          const kb = menuButton("provider-key-row no-i18n", { provider: e.provider, keyId: k.id });
          const tip = k.provider === "ollama" ? (k.validation && k.validation.message) || k.baseUrl || "" : maskKey(normalizedSecret(k));
          kb.title = `${k.label}\n${tip}`;
          kb.textContent = `${active && active.id === k.id ? "✓ " : ""}${k.label}`;
          nodes.push(kb);
        }
      }
    }
  }
  if (!entries.length) {
    nodes.push(make("div", { class: "menu-note" }, "Нет подключённых провайдеров. Добавьте API-ключ или запустите OpenCode, Antigravity или Claude Code."));
  }
  nodes.push(make("div", { class: "menu-group-title" }, L("Подключить провайдера", "Connect provider")));
  const shortcuts = make("div", { class: "connect-shortcuts" });
  for (const [p, title] of CONNECT_SHORTCUTS) shortcuts.append(make("button", { type: "button", class: "chip", dataset: { connect: p } }, title));
  nodes.push(shortcuts);
  nodes.push(make("button", { type: "button", class: "menu-item", dataset: { addKey: "1" } }, L("+ Добавить API-ключ", "+ Add API key")));
  menu.replaceChildren(...nodes);
}

function modelLimitLine(model) {
  return typeof modelLimitText === "function" ? modelLimitText(model) : "";
}

function renderModelsUI() {
  const key = getActiveKey();
  const menu = el.modelMenu;
  if (!key) {
    state.activeModel = "";
    setText(el.modelPickerLabel, L("Нет модели", "No model"));
  } else if (isHiddenSubscriptionProvider(key.provider)) {
    setText(el.modelPickerLabel, "Модель");
  } else {
    const name = typeof subscriptionModelName === "function" ? subscriptionModelName(state.activeModel) : state.activeModel;
    setText(el.modelPickerLabel, state.activeModel ? name || state.activeModel : L("Нет модели", "No model"));
    if (el.modelPickerBtn) el.modelPickerBtn.title = state.activeModel ? `${state.activeModel} · ${modelLimitLine(state.activeModel)}` : "";
  }
  updateEffortUI();
  if (!menu) return;
  const scroll = menu.scrollTop;
  const nodes = [];
  if (key && isHiddenSubscriptionProvider(key.provider)) {
    nodes.push(make("div", { class: "menu-note" }, "Модель этой подписки доступна только во втором интерфейсе."));
  } else if (!key) {
    nodes.push(make("div", { class: "menu-note" }, "Нет подключённых провайдеров. Добавьте API-ключ или запустите OpenCode, Antigravity или Claude Code."));
  } else {
    const meta = pickerMeta(key.provider);
    const bar = make("div", { class: "model-menu-bar" });
    bar.append(make("span", { class: "flex-1" }, `Модели · ${meta.title}`));
    bar.append(make("button", { type: "button", class: "chip", dataset: { refreshModels: "1" } }, "↻ Обновить"));
    if (key.provider === "ollama" && isCppDesktop) {
      const scanning = ollamaScanRunning(key);
      const scan = make("button", { type: "button", class: "chip", dataset: { scanPorts: "1" } },
        scanning ? L("Проверяю все порты localhost…", "Checking all localhost ports…") : L("Поиск по всем портам localhost", "Search all localhost ports"));
      scan.disabled = scanning;
      bar.append(scan);
    }
    nodes.push(bar);
    const buckets = providerModelBuckets(key);
    const visible = (list) => list.filter((i) => !isHiddenSubscriptionModel(i.provider, i.model));
    const showPaid = state.showPaidModels !== false;
    const sections = [
      ["sub", `🎫 Подписки (${visible(buckets.sub).length})`, "Входят в подписку — отдельная оплата за токены не списывается"],
      ["free", `🟢 Бесплатные / free-квота (${visible(buckets.free).length})`, "Можно запускать без оплаты; реальный остаток — в панели лимитов"],
      ["paid", `💳 Платные (${visible(buckets.paid).length})`, "Списываются с баланса провайдера · скрываются в Настройках"],
      ["custom", "🔑 Своя модель", ""],
    ];
    let any = false;
    for (const [bucket, title, hint] of sections) {
      if (bucket === "paid" && !showPaid) continue;
      const items = visible(buckets[bucket]);
      if (!items.length) continue;
      any = true;
      nodes.push(make("div", { class: "menu-group-title" }, title));
      if (hint) nodes.push(make("div", { class: "menu-hint" }, hint));
      for (const item of items) nodes.push(modelMenuItem(item));
    }
    if (!any) {
      if (!showPaid && visible(buckets.paid).length) {
        nodes.push(make("div", { class: "menu-note" }, `У ${meta.title} только платные модели, а их показ выключен.`));
        nodes.push(make("button", { type: "button", class: "menu-item", dataset: { openSettings: "1" } }, "Включить платные модели в Настройках →"));
      } else {
        nodes.push(make("div", { class: "menu-note" }, `У ${meta.title} нет доступных моделей.`));
      }
    }
  }
  menu.replaceChildren(...nodes);
  menu.scrollTop = scroll;
}

function modelMenuItem(item) {
  const b = menuButton("model-item", { model: item.model });
  const text = make("span", { class: "flex-1 min-w-0" });
  text.append(make("span", { class: "block no-i18n" }, item.label), make("span", { class: "block text-xs opacity-60" }, modelLimitLine(item.model)));
  const badge = item.sub ? "SUB" : item.custom ? "" : item.free === null ? "50/50" : item.free ? "FREE" : "$ PAID";
  b.append(text);
  if (badge) b.append(make("span", { class: "model-badge" }, badge));
  b.append(make("span", { class: "menu-check" }, item.model === state.activeModel ? "✓" : ""));
  return b;
}

function chooseModel(model) {
  const key = getActiveKey();
  if (!key) return;
  closeComposerMenus(false);
  state.activeKeyId = key.id;
  state.activeModel = resolveSelectedModel(key, model);
  persistComposerSelection();
  rememberLastModel(key.provider, state.activeModel);
  renderKeysUI();
  saveAll();
  showToast(`${pickerMeta(key.provider).title} · ${state.activeModel}`);
}

async function refreshActiveModels() {
  const key = getActiveKey();
  if (!key) return;
  try {
    if (key.subscription && typeof refreshSubscriptionModels === "function") await refreshSubscriptionModels(key.subscription);
    else if (key.provider === "ollama") await refreshOllamaModels(true, key, true);
    else if (isLocalBridgeProvider(key.provider) && typeof refreshBridgeModels === "function") await refreshBridgeModels(key.provider);
    else await validateAndStoreKey(key, { silent: true });
    renderModelsUI();
  } catch (err) {
    showToast((err && err.message) || String(err));
  }
}

function renderKeysUI() {
  renderKeyMenu();
  renderModelsUI();
  renderTokenTracker();
  if (typeof renderBridgeBadges === "function") renderBridgeBadges();
  renderSavedKeysList();
  renderKeyProviderMenu();
  renderKeyQuickButtons();
  renderProviderConnectionsSummary();
}

// --- composer menus ---------------------------------------------------------------

const COMPOSER_MENU_WIDTH = { effortMenu: 210, keyMenu: 350, modelMenu: 380 };
let openComposerMenu = null;

function projectWorkspaceOpen() {
  const view = document.getElementById("projectWorkspaceView");
  return !!view && !view.classList.contains("hidden");
}

function pageZoom() {
  const z = parseFloat(getComputedStyle(document.documentElement).zoom || "1");
  return Number.isFinite(z) && z > 0 ? z : 1;
}

// Where a composer menu goes next to its anchor; pure, for the tests. A menu
// that opens upwards ends just above its anchor: it is placed by the height
// of its content when that is known, not by the most it may take.
function composerMenuPlacement(anchor, viewport, width, projectView, contentHeight) {
  const above = anchor.top - 48;
  const below = viewport.height - anchor.bottom - 12;
  const down = projectView ? below >= Math.min(220, above) : above < 150 && above < below;
  const space = Math.max(80, down ? below : above);
  const w = Math.min(width, viewport.width - 16);
  const maxHeight = Math.min(440, space);
  const left = Math.max(8, Math.min(anchor.left, viewport.width - 8 - w));
  const height = contentHeight > 0 ? Math.min(maxHeight, contentHeight) : maxHeight;
  let top = down ? anchor.bottom + 6 : anchor.top - 6 - height;
  top = Math.max(40, Math.min(top, viewport.height - 8 - height));
  return { down, width: w, maxHeight, left, top };
}

function positionComposerMenu(menu) {
  if (!menu) return;
  const anchor = menu._kvAnchor || (projectWorkspaceOpen() && document.getElementById("projModelPickerBtn")) || el.modelPickerBtn;
  if (!anchor) return;
  if (menu.parentElement !== document.body) document.body.appendChild(menu);
  const zoom = pageZoom();
  const r = anchor.getBoundingClientRect();
  const projectView = !!anchor.closest("#projectWorkspaceView");
  const p = composerMenuPlacement(
    { top: r.top, bottom: r.bottom, left: r.left },
    { width: window.innerWidth, height: window.innerHeight },
    COMPOSER_MENU_WIDTH[menu.id] || 350,
    projectView,
    menu.scrollHeight
  );
  // An upward menu hangs from its bottom edge, so that content drawn after
  // the placement grows away from the button instead of over it.
  const up = !p.down && p.top > 40;
  Object.assign(menu.style, {
    position: "fixed",
    width: `${p.width / zoom}px`,
    maxHeight: `${p.maxHeight / zoom}px`,
    left: `${p.left / zoom}px`,
    top: up ? "auto" : `${p.top / zoom}px`,
    bottom: up ? `${(window.innerHeight - r.top + 6) / zoom}px` : "auto",
  });
}
function fitModelMenu() {
  if (openComposerMenu === el.modelMenu) positionComposerMenu(el.modelMenu);
}

function closeComposerMenus(focus) {
  const menu = openComposerMenu;
  for (const m of [el.keyMenu, el.modelMenu, el.effortMenu]) if (m) m.classList.add("hidden");
  document.body.classList.remove("model-menu-open");
  if (el.menuBackdrop) el.menuBackdrop.classList.add("hidden");
  openComposerMenu = null;
  if (focus && menu && menu._kvAnchor) menu._kvAnchor.focus();
}

function toggleComposerMenu(id, anchorId) {
  const menu = el[id];
  if (!menu) return;
  if (openComposerMenu === menu) {
    closeComposerMenus(false);
    return;
  }
  closeComposerMenus(false);
  if (id === "effortMenu" && !activeEffortContext().options.length) return;
  if (id === "modelMenu") renderModelsUI();
  if (id === "keyMenu") renderKeyMenu();
  if (id === "effortMenu") renderEffortMenu(true);
  menu._kvAnchor = (anchorId && document.getElementById(anchorId)) || el.modelPickerBtn;
  menu.classList.remove("hidden");
  openComposerMenu = menu;
  positionComposerMenu(menu);
  if (id === "modelMenu" && !menu._kvAnchor.closest("#projectWorkspaceView")) {
    document.body.classList.add("model-menu-open");
    if (el.menuBackdrop) el.menuBackdrop.classList.remove("hidden");
  }
}

function composerMenuKeydown(event) {
  const menu = openComposerMenu;
  if (!menu) return;
  if (menu.classList.contains("hidden") || topModal()) {
    // A dialog opened over the menu: the menu is gone, the keys are the dialog's.
    closeComposerMenus(false);
    return;
  }
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closeComposerMenus(true);
    return;
  }
  if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
  const items = Array.from(menu.querySelectorAll("button")).filter((b) => !b.disabled && b.offsetParent !== null);
  if (!items.length) return;
  event.preventDefault();
  const at = items.indexOf(document.activeElement);
  let next;
  if (event.key === "Home") next = 0;
  else if (event.key === "End") next = items.length - 1;
  else if (event.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % items.length;
  else next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  items[next].focus();
}

// --- effort ---------------------------------------------------------------------------

const EFFORT_ORDER = ["none", "minimal", "low", "medium", "high", "xhigh", "max"];
const EFFORT_LABELS = {
  none: { label: "None", hint: "No extra reasoning" },
  minimal: { label: "Minimal", hint: "Fastest response" },
  low: { label: "Low", hint: "Quick answer" },
  medium: { label: "Medium", hint: "Balanced reasoning" },
  high: { label: "High", hint: "Deep analysis" },
  xhigh: { label: "XHigh", hint: "Extra deep analysis" },
  max: { label: "Max", hint: "Maximum reasoning" },
  thinking: { label: "Think", hint: "Extended thinking" },
  default: { label: "Default", hint: "Provider default" },
};
const LOW_TO_XHIGH = ["low", "medium", "high", "xhigh"];
const LOW_TO_HIGH = ["low", "medium", "high"];
const LOW_TO_MAX = ["low", "medium", "high", "xhigh", "max"];
const NONE_TO_MAX = ["none", "low", "medium", "high", "xhigh", "max"];
const MINIMAL_TO_HIGH = ["minimal", "low", "medium", "high"];
const MODEL_EFFORT_RULES = [
  [/^gemini-4-(hydrogen|neon)(-preview)?$/, LOW_TO_XHIGH],
  [/^gemini-4-(carbon|argon)(-preview)?$/, LOW_TO_HIGH],
  [/^gemini-3\.1-pro(-preview)?$/, LOW_TO_HIGH],
  [/^(gemini-3\.6-flash|gemini-3\.1-flash-lite)(-preview)?$/, MINIMAL_TO_HIGH],
  [/^(gpt-6|gpt-6\.1)-(terra|luna)(-codex)?$|^gpt-6-sol$/, NONE_TO_MAX],
  [/^gpt-6(\.[123])?-(astra|sol)(-codex)?$/, LOW_TO_MAX],
  [/^claude-(fable-5[.-]2|(sonnet|opus|haiku)-5[.-]5)$/, LOW_TO_MAX],
  [/^gemini-3\.5-flash-lite/, MINIMAL_TO_HIGH],
  [/^gemini-3\.8-flash/, LOW_TO_HIGH],
  [/^gpt-5\.2/, ["none", "low", "medium", "high", "xhigh"]],
  [/^gpt-5\.6-luna/, NONE_TO_MAX],
  [/^gpt-5\.[345]/, LOW_TO_XHIGH],
  [/^gpt-5($|-)/, LOW_TO_HIGH],
  [/^deepseek-v4-pro/, ["low", "high", "max"]],
  [/^deepseek/, ["low", "high"]],
  [/^claude-(sonnet|opus)-/, LOW_TO_MAX],
  [/^claude-haiku/, LOW_TO_HIGH],
  [/^grok-4\.[67](-fast)?$/, LOW_TO_XHIGH],
  [/^grok-4\.5$/, LOW_TO_HIGH],
  [/^grok-4\.3$/, ["none", "low", "medium"]],
  [/^(kimi|glm-|nemotron)/, LOW_TO_HIGH],
];
const DEEPSEEK_EFFORT_BASES = new Set(["deepseek-v4-pro", "deepseek-v4-flash", "deepseek-v4.1-pro", "deepseek-v4.1-flash", "deepseek-flash"]);
const CLAUDE5_FAMILY = /^claude-(fable|sonnet|opus|haiku)-5/;
const PROVIDER_FAMILIES = {
  openai: /^gpt-/, "openai-subscription": /^gpt-/, anthropic: CLAUDE5_FAMILY, "claude-subscription": CLAUDE5_FAMILY,
  gemini: /^gemini-/, grok: /^grok-/, xai: /^grok-/,
};

let liveFreeOpenRouterModels = [];
let openRouterEfforts = {};

// The id a model's effort rules are read from: lower case, last path
// segment, no "-latest" or date suffix, no effort suffix.
function effortBaseModel(model) {
  let id = String(model ?? "").toLowerCase().trim();
  id = id.split("/").pop();
  id = id.replace(/-latest$/, "").replace(/-(\d{4}-\d{2}-\d{2}|\d{8})$/, "");
  return id.replace(/-(none|minimal|low|medium|high|xhigh|max)$/, "");
}

function inEffortOrder(list) {
  const set = new Set((list || []).map((x) => String(x).toLowerCase()));
  return EFFORT_ORDER.filter((l) => set.has(l));
}

function modelEffortOptions(provider, model) {
  const base = effortBaseModel(model);
  if (!base || provider === "grok-cli") return [];
  if (typeof isImageModel === "function" && isImageModel(model)) return [];
  if (provider === "openrouter" && Object.prototype.hasOwnProperty.call(openRouterEfforts, model)) {
    return openRouterEfforts[model].slice();
  }
  const subEfforts = state.subscriptionEfforts && state.subscriptionEfforts[provider];
  if (subEfforts && Array.isArray(subEfforts[model])) {
    const levels = inEffortOrder(subEfforts[model]);
    return provider === "claude-subscription" ? levels.filter((l) => l !== "none" && l !== "minimal") : levels;
  }
  if (provider === "antigravity-local") {
    const cat = state.antigravityEfforts && state.antigravityEfforts[base];
    if (Array.isArray(cat)) return inEffortOrder(cat);
    if (base === "gemini-4-hydrogen") return LOW_TO_XHIGH.slice();
  }
  if (provider === "opencode-local") {
    const variants = state.openCodeModelVariants && state.openCodeModelVariants[model];
    const out = [];
    for (const v of Array.isArray(variants) ? variants : []) {
      const l = String(v).toLowerCase();
      if (!out.includes(l)) out.push(l);
    }
    return out;
  }
  if (provider === "deepseek") return DEEPSEEK_EFFORT_BASES.has(base) ? ["none", "low", "high", "max"] : [];
  if (provider !== "openrouter" && provider !== "antigravity-local") {
    const family = PROVIDER_FAMILIES[provider];
    if (!family || !family.test(base)) return [];
  }
  const rule = MODEL_EFFORT_RULES.find(([re]) => re.test(base));
  if (!rule) return [];
  const levels = rule[1].slice();
  return provider === "openai-subscription" && base.startsWith("gpt-6") ? levels.filter((l) => l !== "none") : levels;
}

function effortStateKey(provider, model) {
  return `${provider}::${model}`;
}

function selectedModelEffort(provider, model, options) {
  const opts = options || modelEffortOptions(provider, model);
  if (!opts.length) return "";
  const saved = state.modelEfforts && state.modelEfforts[effortStateKey(provider, model)];
  if (saved && opts.includes(saved)) return saved;
  if (provider === "deepseek" && opts.includes("high")) return "high";
  if (opts.includes("medium")) return "medium";
  return opts[Math.floor((opts.length - 1) / 2)];
}

function activeEffortContext() {
  const key = getActiveKey();
  if (!key) return { key: null, provider: "", model: "", options: [] };
  const model = baseAntigravityModel(state.activeModel || key.customModel || "");
  return { key, provider: key.provider, model, options: modelEffortOptions(key.provider, model) };
}

function setModelEffort(level) {
  const ctx = activeEffortContext();
  if (!ctx.options.includes(level)) return;
  if (!state.modelEfforts || typeof state.modelEfforts !== "object") state.modelEfforts = {};
  state.modelEfforts[effortStateKey(ctx.provider, ctx.model)] = level;
  updateEffortUI();
  saveAll();
}

function effortHintFor(level) {
  if (level === "medium" || level === "thinking") return "[Думай пошагово и давай развёрнутый ответ] ";
  if (level === "high" || level === "xhigh") return "[Проведи глубокий, максимально детальный анализ и проверь все краевые случаи] ";
  if (level === "max") {
    return "[Режим максимального рассуждения: выполни исчерпывающий разбор, продумай скрытые нюансы, альтернативы и пограничные случаи перед финальным ответом] ";
  }
  return "";
}
function effortOutputTokens(level) {
  if (!level) return 500;
  if (level === "medium") return 650;
  if (level === "thinking" || level === "high" || level === "xhigh") return 1100;
  if (level === "max") return 2200;
  return 350;
}

// An old single effort index becomes the active model's level once.
function migrateEffortLevels() {
  if (!state.modelEfforts || typeof state.modelEfforts !== "object" || Array.isArray(state.modelEfforts)) state.modelEfforts = {};
  const ctx = activeEffortContext();
  if (!ctx.options.length) return;
  const k = effortStateKey(ctx.provider, ctx.model);
  if (state.modelEfforts[k] || typeof state.effortIdx !== "number") return;
  const wanted = ["low", "medium", "high", "max"][((state.effortIdx % 4) + 4) % 4];
  state.modelEfforts[k] = ctx.options.includes(wanted) ? wanted : selectedModelEffort(ctx.provider, ctx.model, ctx.options);
}

let effortMenuSignature = "";
function renderEffortMenu(force) {
  const ctx = activeEffortContext();
  const selected = selectedModelEffort(ctx.provider, ctx.model, ctx.options);
  const signature = JSON.stringify([ctx.options, selected]);
  if (!force && signature === effortMenuSignature) return;
  effortMenuSignature = signature;
  if (!el.effortMenu) return;
  el.effortMenu.replaceChildren(
    ...ctx.options.map((level) => {
      const meta = EFFORT_LABELS[level] || { label: level, hint: "" };
      const b = menuButton("effort-item", { effort: level });
      const text = make("span", { class: "flex-1" });
      text.append(make("span", { class: "block" }, meta.label), make("span", { class: "block text-xs opacity-60" }, meta.hint));
      b.append(text, make("span", { class: "menu-check" }, level === selected ? "✓" : ""));
      return b;
    })
  );
}

function updateEffortUI() {
  const ctx = activeEffortContext();
  const buttons = [el.effortToggleBtn, document.getElementById("projEffortBtn")].filter(Boolean);
  if (!ctx.options.length) {
    if (el.effortWrap) el.effortWrap.classList.add("hidden");
    for (const b of buttons) if (b !== el.effortToggleBtn) b.classList.add("hidden");
    if (openComposerMenu === el.effortMenu) closeComposerMenus(false);
    return;
  }
  if (el.effortWrap) el.effortWrap.classList.remove("hidden");
  const level = selectedModelEffort(ctx.provider, ctx.model, ctx.options);
  const label = (EFFORT_LABELS[level] && EFFORT_LABELS[level].label) || "Medium";
  for (const b of buttons) {
    b.classList.remove("hidden");
    b.textContent = `${label} ▾`;
    b.title = "Reasoning effort";
  }
  renderEffortMenu(false);
}

// --- free OpenRouter models -------------------------------------------------------------

const LIVE_FREE_WANTED = /nemotron|deepseek|kimi|moonshot|glm|gemini/i;
const LIVE_FREE_UNWANTED = /lyria|clip|lfm|dots|nano|(^|[-_/.])mini($|[-_/.])|lite|2\.6b|4b|8b|preview|guard|embed|gemma/i;

function readOpenRouterEfforts(models) {
  const map = {};
  for (const m of Array.isArray(models) ? models : []) {
    if (!m || typeof m.id !== "string") continue;
    const r = m.reasoning;
    if (!r || typeof r !== "object" || !("supported_efforts" in r)) {
      map[m.id] = [];
      continue;
    }
    let levels = r.supported_efforts === null ? EFFORT_ORDER.slice() : inEffortOrder(r.supported_efforts);
    if (r.mandatory === true) levels = levels.filter((l) => l !== "none");
    map[m.id] = levels;
  }
  openRouterEfforts = map;
  updateEffortUI();
}

function liveFreeCandidates(models) {
  return (Array.isArray(models) ? models : [])
    .filter((m) => {
      if (!m || typeof m.id !== "string") return false;
      const p = m.pricing || {};
      if (p.prompt !== "0" || p.completion !== "0") return false;
      return LIVE_FREE_WANTED.test(m.id) && !LIVE_FREE_UNWANTED.test(m.id);
    })
    .slice(0, 4)
    .map((m) => ({ id: m.id, name: m.name || m.id }));
}

async function refreshLiveFreeModels() {
  const base = stripSlashes(catalogueBase("openrouter"));
  if (!base) return;
  try {
    const res = await smartFetchJson(`${base}/models`, { method: "GET", timeoutMs: 15000 });
    if (!res.ok || !res.data || !Array.isArray(res.data.data)) return;
    readOpenRouterEfforts(res.data.data);
    const live = liveFreeCandidates(res.data.data);
    if (!live.length) return;
    liveFreeOpenRouterModels = live;
    renderModelsUI();
  } catch {
    /* the previous list stays */
  }
}

function wirePickers() {
  on(el.keyPickerBtn, "click", (event) => {
    event.stopPropagation();
    toggleComposerMenu("keyMenu", "keyPickerBtn");
  });
  on(el.modelPickerBtn, "click", (event) => {
    event.stopPropagation();
    toggleComposerMenu("modelMenu", "modelPickerBtn");
  });
  on(el.effortToggleBtn, "click", (event) => {
    event.stopPropagation();
    toggleComposerMenu("effortMenu", "effortToggleBtn");
  });
  on(el.keyMenu, "click", (event) => {
    const add = event.target.closest("[data-add-key]");
    const connect = event.target.closest("[data-connect]");
    const keyRow = event.target.closest("[data-key-id]");
    const entry = event.target.closest("[data-provider]");
    if (add || connect) {
      closeComposerMenus(false);
      openKeysModal(connect ? connect.dataset.connect : undefined);
      return;
    }
    if (!entry) return;
    const provider = entry.dataset.provider;
    if (keyRow) {
      const key = state.keys.find((k) => k.id === keyRow.dataset.keyId);
      if (!key) return;
      closeComposerMenus(false);
      if (provider === "ollama") {
        state.activeKeyId = key.id;
        Promise.resolve(refreshOllamaModels(false, key, true)).catch(() => {});
      }
      applyProviderSelection(provider, key, key.customModel || "");
      saveAll();
      renderKeysUI();
      showToast(`${pickerMeta(provider).title} · ${key.label}`);
      return;
    }
    const key = providerUsableKey(provider, state.activeKeyId);
    closeComposerMenus(false);
    if (!key) return;
    if (provider === "ollama") {
      state.activeKeyId = key.id;
      saveAll();
      Promise.resolve(refreshOllamaModels(false, key, true)).catch(() => {});
      return;
    }
    applyProviderSelection(provider, key);
    saveAll();
    renderKeysUI();
    showToast(`${pickerMeta(provider).title} · ${state.activeModel || providerConnection(provider).status}`);
  });
  on(el.modelMenu, "click", (event) => {
    if (event.target.closest("[data-refresh-models]")) {
      refreshActiveModels();
      return;
    }
    if (event.target.closest("[data-scan-ports]")) {
      const key = state.keys.find((k) => k && k.id === state.activeKeyId && k.provider === "ollama");
      if (key && !ollamaScanRunning(key)) {
        const done = refreshOllamaModels(true, key, false, true);
        Promise.resolve(done).then(() => renderModelsUI()).catch(() => {});
      }
      return;
    }
    if (event.target.closest("[data-open-settings]")) {
      closeComposerMenus(false);
      openSettingsModal("models");
      return;
    }
    const item = event.target.closest("[data-model]");
    if (item) chooseModel(item.dataset.model);
  });
  on(el.effortMenu, "click", (event) => {
    const item = event.target.closest("[data-effort]");
    if (!item) return;
    setModelEffort(item.dataset.effort);
    closeComposerMenus(true);
  });
  document.addEventListener("keydown", composerMenuKeydown, true);
  document.addEventListener("pointerdown", (event) => {
    const menu = openComposerMenu;
    if (!menu) return;
    if (menu.contains(event.target) || (menu._kvAnchor && menu._kvAnchor.contains(event.target))) return;
    closeComposerMenus(false);
  });
  const replace = () => openComposerMenu && positionComposerMenu(openComposerMenu);
  window.addEventListener("resize", replace);
  document.addEventListener(
    "scroll",
    (event) => {
      if (openComposerMenu && !openComposerMenu.contains(event.target)) replace();
    },
    true
  );
  if (window.ResizeObserver && el.mainCanvas) new ResizeObserver(replace).observe(el.mainCanvas);
}
