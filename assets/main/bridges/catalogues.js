// The bridges' model catalogues, the grouping of Antigravity's per-level model
// ids, and the Gemini sign-in of the Antigravity bridge.

// Filled only here; the pickers read them through the state fields they point to.
const openCodeFreeModels = new Set();
const openCodeSubModels = new Set();
const openCodeModelVariants = {};
const antigravityModelNames = {};
const claudeModelNames = {};
const antigravityEfforts = {};

const HYDROGEN_GROUP = "gemini-4-hydrogen";
const HYDROGEN_LEVEL_RE = /^gemini-4-hydrogen-(low|medium|high|xhigh)$/i;
const MODEL_LEVEL_RE = /-(low|medium|high|xhigh|max|minimal|none)$/i;
const NAME_LEVEL_RE = /\s\((low|medium|high|xhigh|max|minimal|none)\)$/i;

function antigravityModelGroupId(id) {
  const s = String(id || "");
  return HYDROGEN_LEVEL_RE.test(s) ? HYDROGEN_GROUP : s;
}
function antigravityModelEffort(id) {
  const m = MODEL_LEVEL_RE.exec(String(id || ""));
  return m ? m[1].toLowerCase() : "";
}
// Called with the provider first; the pickers' older callers pass the id alone.
function displayModelId(provider, model) {
  const id = arguments.length < 2 ? provider : model;
  if (!id) return "";
  return antigravityModelGroupId(id);
}

const clearMap = (map) => {
  for (const k of Object.keys(map)) delete map[k];
};
const uniqueList = (list) => [...new Set(list)];

function bridgeModelsLoaded(provider, models) {
  PROVIDERS[provider].models = models;
  state[bridgeField(provider, "ModelsLoaded")] = true;
  const key = ensureBridgeKey(provider);
  if (key && (!key.customModel || !models.includes(key.customModel))) key.customModel = models[0];
  renderKeysUI();
}

async function fetchCatalogue(url) {
  const res = await fetch(url, { cache: "no-store" });
  if (!res.ok) return null;
  const data = await res.json();
  return data && Array.isArray(data.providers) ? data.providers : [];
}
const modelsOf = (entry) => (entry && entry.models && typeof entry.models === "object" ? Object.values(entry.models) : []);
const limitOf = (model) => (model && typeof model === "object" ? model : {});

async function refreshAntigravityModels(force) {
  if (!state.antigravityRunning) return;
  try {
    const providers = await fetchCatalogue(antigravityUrl(antigravityBase(), "/config/providers" + (force ? "?refresh=1" : "")));
    if (!providers) return;
    clearMap(antigravityModelNames);
    clearMap(antigravityEfforts);
    const list = [];
    const groups = new Map();
    for (const entry of providers) {
      for (const model of modelsOf(entry)) {
        if (!model || !model.id) continue;
        const id = String(model.id);
        const display = antigravityModelGroupId(id);
        const grouped = display !== id;
        const level = antigravityModelEffort(id);
        list.push(display);
        const group = groups.get(display) || { name: "", levels: new Set() };
        groups.set(display, group);
        if (display.toLowerCase() === HYDROGEN_GROUP && level) group.levels.add(level);
        if (model.name) {
          const name = grouped ? String(model.name).replace(NAME_LEVEL_RE, "").trim() : String(model.name);
          if (!group.name || grouped) group.name = name;
          if (!grouped && !antigravityModelNames[id]) antigravityModelNames[id] = name;
        }
        rememberModelLimits(display, limitOf(model));
        if (grouped) rememberModelLimits(id, limitOf(model));
      }
    }
    if (!list.length) return;
    for (const [id, group] of groups) {
      if (group.name) antigravityModelNames[id] = group.name;
      if (group.levels.size) antigravityEfforts[id] = [...group.levels];
    }
    state.antigravityEfforts = antigravityEfforts;
    publishBridgeNames(ANTIGRAVITY_PROVIDER, antigravityModelNames);
    const key = ensureAntigravityKey();
    if (key) key.customModel = antigravityModelGroupId(key.customModel);
    bridgeModelsLoaded(ANTIGRAVITY_PROVIDER, uniqueList(list));
  } catch {
    /* the old catalogue stays */
  }
}

async function refreshClaudeModels(force) {
  if (!state.claudeRunning) return;
  try {
    const providers = await fetchCatalogue(claudeBase() + "/config/providers" + (force ? "?refresh=1" : ""));
    if (!providers) return;
    clearMap(claudeModelNames);
    const list = [];
    for (const entry of providers) {
      for (const model of modelsOf(entry)) {
        if (!model || !model.id) continue;
        const id = String(model.id);
        list.push(id);
        if (model.name) claudeModelNames[id] = String(model.name);
        rememberModelLimits(id, limitOf(model));
      }
    }
    if (!list.length) return;
    publishBridgeNames(CLAUDE_PROVIDER, claudeModelNames);
    bridgeModelsLoaded(CLAUDE_PROVIDER, uniqueList(list));
  } catch {
    /* the old catalogue stays */
  }
}

function publishBridgeNames(provider, names) {
  if (!state.bridgeModelNames || typeof state.bridgeModelNames !== "object") state.bridgeModelNames = {};
  state.bridgeModelNames[provider] = names;
}

const OPENCODE_BUILT_IN = new Set(["opencode", "openrouter", "google"]);
const OPENCODE_SUBSCRIPTION = new Set(["anthropic", "openai", "xai", "github-copilot", "poe", "gitlab"]);
const OPENCODE_WEAK_RE =
  /(nano|oss-20b|llama-3\.[0-3]|llama-3-8b|qwq|mistral-small|mistral-nemo|distill|gemma|embedding|moderation|whisper|tts|audio|realtime|dall-e|image|imagine|video|sora|transcribe|allam|prompt-guard|guard|flash-lite|(?:^|[-_/.])mini(?:$|[-_/.])|(?:^|[-_/])(?:1|2|3|4|7|8|12|27|32|40)b(?:$|[-_/.])|qwen-3-32b|instant)/i;
const OPENCODE_FREE_FAMILIES = /gemini|deepseek|nvidia|nemotron|glm|kimi|moonshot/i;
const OPENCODE_PREFERRED = [
  "opencode/deepseek-v4.1-flash-free", "opencode/nemotron-3.5-lightning-free", "opencode/nemotron-3.5-super-vl-free",
  "openrouter/nvidia/nemotron-3-ultra-550b-a55b:free", "openrouter/nvidia/nemotron-3.5-lightning:free",
  "openrouter/nvidia/nemotron-3.5-super-vl:free", "llmtr/moonshot/kimi-k3.1-pro-free", "openrouter/moonshotai/kimi-k2.5",
  "google/gemini-4-hydrogen", "google/gemini-3.5-flash-lite", "google/gemini-3.8-flash",
];
const OPENCODE_MODEL_CAP = 60;

function openCodeProviderUsable(id) {
  if (DOWN_HOSTS.has(id)) return false;
  if (OPENCODE_BUILT_IN.has(id)) return true;
  return OPENCODE_SUBSCRIPTION.has(id) && !!subConnectionState[id];
}
const zeroCost = (model) => {
  const cost = model.cost && typeof model.cost === "object" ? model.cost : {};
  return Number(cost.input) === 0 && Number(cost.output) === 0;
};
function openCodeModelKept(providerId, model) {
  const caps = model.capabilities && typeof model.capabilities === "object" ? model.capabilities : {};
  const output = caps.output && typeof caps.output === "object" ? caps.output : {};
  if (!model.id || output.text !== true || caps.toolcall !== true) return false;
  const id = String(model.id);
  if (OPENCODE_WEAK_RE.test(id)) return false;
  if (!OPENCODE_SUBSCRIPTION.has(providerId) && !OPENCODE_FREE_FAMILIES.test(id)) return false;
  if (providerId === "openrouter" && !zeroCost(model) && id.toLowerCase() !== "moonshotai/kimi-k2.5") return false;
  if (providerId === "opencode" && !/free/i.test(id)) return false;
  if (providerId === "google" && !/gemini/i.test(id)) return false;
  return true;
}
function variantNames(variants) {
  if (Array.isArray(variants)) return variants.map((v) => (v && typeof v === "object" ? v.id : v)).filter((v) => typeof v === "string" && v);
  if (variants && typeof variants === "object") return Object.keys(variants);
  return [];
}

async function refreshOpenCodeModels() {
  if (!state.openCodeRunning) return;
  try {
    const providers = await fetchCatalogue(openCodeUrl(openCodeBase(), "/config/providers"));
    if (!providers) return;
    clearMap(openCodeModelVariants);
    const list = [];
    const free = new Set();
    const subs = new Set();
    for (const entry of providers) {
      const pid = entry && typeof entry.id === "string" ? entry.id : "";
      if (!pid || !openCodeProviderUsable(pid)) continue;
      for (const model of modelsOf(entry)) {
        if (!model || typeof model !== "object" || !openCodeModelKept(pid, model)) continue;
        const full = `${pid}/${model.id}`;
        rememberModelLimits(full, model);
        const variants = variantNames(model.variants);
        if (variants.length) openCodeModelVariants[full] = variants;
        if (OPENCODE_SUBSCRIPTION.has(pid)) subs.add(full);
        else if (zeroCost(model)) free.add(full);
        list.push(full);
      }
    }
    if (!list.length) return;
    openCodeFreeModels.clear();
    for (const id of free) openCodeFreeModels.add(id);
    openCodeSubModels.clear();
    openCodeSubscriptionModels.clear();
    for (const id of subs) {
      openCodeSubModels.add(id);
      openCodeSubscriptionModels.add(id);
    }
    const marks = {};
    for (const id of list) marks[id] = { subscription: subs.has(id), free: free.has(id) };
    state.openCodeModelMarks = marks;
    state.openCodeModelVariants = openCodeModelVariants;
    const ordered = uniqueList([...OPENCODE_PREFERRED.filter((id) => list.includes(id)), ...list])
      .filter((id) => !RETIRED_PROVIDERS.has(id.split("/")[0]))
      .slice(0, OPENCODE_MODEL_CAP);
    bridgeModelsLoaded(OPENCODE_PROVIDER, ordered);
  } catch {
    /* the old catalogue stays */
  }
}

function refreshBridgeModels(provider) {
  if (provider === CLAUDE_PROVIDER) return refreshClaudeModels(true);
  if (provider === ANTIGRAVITY_PROVIDER) return refreshAntigravityModels(true);
  if (provider === OPENCODE_PROVIDER) return refreshOpenCodeModels();
  return Promise.resolve();
}

// --- the Gemini sign-in -------------------------------------------------------------------

async function geminiNative(action, body) {
  const features = subscriptionFeatures();
  if (!features || typeof features.native !== "function") throw new Error(L("Нет связи с программой.", "The program does not answer."));
  return features.native(action, body);
}

// The Google session of the Antigravity CLI; a connected one also needs the
// Antigravity server running, which this program never starts.
async function checkGeminiSession() {
  const reply = await geminiNative("cli-status", { provider: "gemini" });
  if (state.hexaCliDisabled && state.hexaCliDisabled.gemini) return { connected: false };
  const session = { installed: !!(reply && reply.installed === true), connected: !!(reply && reply.connected === true) };
  hexaCliAccounts.gemini = session;
  if (session.connected) {
    const status = await fetchBridgeStatus(ANTIGRAVITY_PROVIDER);
    applyBridgeStatus(ANTIGRAVITY_PROVIDER, status);
    const after = status.running ? (await refreshAntigravityModels(true), status) : await startLocalBridge(ANTIGRAVITY_PROVIDER, false);
    if (!after || !after.running) {
      throw new Error(L("Вход Google выполнен. Не удалось запустить Antigravity. Проверьте Node.js.", "Google sign-in succeeded. Check Node.js and retry starting Antigravity."));
    }
  }
  return session;
}

async function connectGemini(install) {
  if (state.hexaCliDisabled && typeof state.hexaCliDisabled === "object") delete state.hexaCliDisabled.gemini;
  saveAll();
  await Promise.resolve(refreshHexaCliAccounts()).catch(() => {});
  if (install) await geminiNative("install-agy", {});
  const session = await checkGeminiSession();
  if (session.connected) return session;
  return geminiNative("cli-login", { provider: "gemini" });
}

async function waitForGemini() {
  const deadline = Date.now() + 300000;
  while (Date.now() < deadline) {
    await bridgePause(2000);
    if (state.hexaCliDisabled && state.hexaCliDisabled.gemini) return false;
    try {
      const session = await checkGeminiSession();
      if (session.connected) return true;
    } catch (err) {
      if (hexaCliAccounts.gemini && hexaCliAccounts.gemini.connected) throw err;
    }
  }
  return false;
}

async function signInAntigravity() {
  try {
    let reply = await connectGemini(false);
    const needsInstall = (r) => !!(r && r.needsInstall === true);
    if (needsInstall(reply)) {
      if (!window.confirm(L("Установить Google Antigravity CLI для входа в Gemini?", "Install Google Antigravity CLI to sign in to Gemini?"))) return;
      showToast(L("Устанавливаю Antigravity CLI…", "Installing Antigravity CLI…"));
      reply = await connectGemini(true);
      if (needsInstall(reply)) return;
    }
    if (!(reply && reply.connected === true)) {
      showToast(L("Завершите вход Google в браузере.", "Complete Google sign-in in your browser."));
      if (!(await waitForGemini())) return;
    }
    showToast(L("Gemini подключён", "Gemini connected"));
    renderProviderConnectionsSummary();
  } catch (err) {
    showToast(String((err && err.message) || err));
  }
}
