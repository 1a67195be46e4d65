// Provider keys: the keys dialog, the check of a key against its provider
// (through the same relay as chat requests) and the model lists it brings.
// Keys live in `state.keys`, which the desktop stores encrypted per profile.

for (const id of [
  "keysModal", "keysCloseBtn", "keyProvider", "keyProviderBtn", "keyProviderIcon", "keyProviderTitle", "keyProviderMenu",
  "keyQuickBtns", "keySourceLink", "keySourceHint", "keySecretHint", "keyLabelInput", "keySecretInput", "keyBaseWrap",
  "keyBaseInput", "keyModelInput", "keyFormStatus", "saveKeyBtn", "skipKeyBtn", "savedKeysList", "validateAllKeysBtn",
  "providerConnectionsSummary",
]) {
  el[id] = document.getElementById(id);
}

const KEY_SOURCES = {
  opencode: { url: "https://opencode.ai/auth", hint: "OpenCode Console — ключ Zen и бесплатные модели", placeholder: "ключ OpenCode" },
  openrouter: { url: "https://openrouter.ai/keys", hint: "Free :free модели · лимит запросов берётся из OpenRouter API по кнопке «Обновить баланс»", placeholder: "sk-or-v1-..." },
  gemini: { url: "https://aistudio.google.com/apikey", hint: "Google AI Studio — Gemini 4 Hydrogen и 3.5 Flash Lite", placeholder: "AIza..." },
  llmtr: { url: "https://llmtr.com/", hint: "LLMTR — Kimi K3.1 Pro free до 14.12.2026, без карты", placeholder: "ключ LLMTR" },
  cloudflare: { url: "https://dash.cloudflare.com/profile/api-tokens", hint: "10 000 neurons/день, сброс в 00:00 UTC; ключ = account_id:API_token", placeholder: "account_id:API_token" },
  cerebras: { url: "https://cloud.cerebras.ai/", hint: "Бесплатный сверхбыстрый инференс", placeholder: "csk-..." },
  ollama: { url: "https://ollama.com/download", hint: "Сервер Ollama — ключ не нужен, список моделей берётся из установленных", placeholder: "не требуется (оставьте пусто)" },
  mistral: { url: "https://console.mistral.ai/api-keys", hint: "Есть бесплатный тариф Experiment", placeholder: "ключ Mistral" },
  grok: { url: "https://console.x.ai/", hint: "xAI Console — Grok 4.7 / 4.6", placeholder: "xai-..." },
  deepseek: { url: "https://platform.deepseek.com/api_keys", hint: "Прямой API DeepSeek — V4 Pro / V4 Flash", placeholder: "sk-..." },
  openai: { url: "https://platform.openai.com/api-keys", hint: "OpenAI Platform — GPT-5.6 Luna / 6.1 Sol", placeholder: "sk-proj-..." },
  anthropic: { url: "https://console.anthropic.com/settings/keys", hint: "Anthropic Console — Claude Sonnet 5.5 / Opus 5.5", placeholder: "sk-ant-..." },
  custom: { url: "", hint: "Укажите свой OpenAI-compatible Base URL", placeholder: "ключ провайдера" },
};

const KEY_PROVIDER_UI = {
  opencode: { title: "OpenCode Zen", subtitle: "Free / Paid · без карты", icon: "</>", tone: "emerald" },
  openai: { title: "OpenAI · ChatGPT API", subtitle: "GPT-5.6 Luna / 6.1 Sol", icon: "✦", tone: "emerald" },
  anthropic: { title: "Anthropic · Claude API", subtitle: "Sonnet 5.5 / Opus 5.5", icon: "✳", tone: "amber" },
  gemini: { title: "Google Gemini", subtitle: "4 Hydrogen / 3.5 Flash Lite", icon: "◆", tone: "sky" },
  grok: { title: "xAI · Grok API", subtitle: "Grok 4.7 / 4.6", icon: "𝕏", tone: "zinc" },
  deepseek: { title: "DeepSeek API", subtitle: "V4 Pro / V4 Flash", icon: "D", tone: "indigo" },
  openrouter: { title: "OpenRouter", subtitle: ":free модели · лимит из API", icon: "↗", tone: "violet" },
  cerebras: { title: "Cerebras", subtitle: "Qwen 3.8 · сверхбыстрый инференс", icon: "◆", tone: "amber" },
  ollama: { title: "Ollama", subtitle: "Автоопределение адреса · без ключа", icon: "🦙", tone: "sky" },
  cloudflare: { title: "Cloudflare · только голос", subtitle: "Whisper для распознавания речи", icon: "☁", tone: "sky" },
  custom: { title: "Свой OpenAI-compatible URL", subtitle: "Base URL + ключ", icon: "⚙", tone: "zinc" },
};

const KEY_PROVIDER_GROUPS = [
  { title: "Топовые API", providers: ["gemini"] },
  { title: "Бесплатные и агрегаторы", providers: ["opencode", "ollama", "openrouter", "cerebras", "deepseek", "custom"] },
  { title: "Служебные", providers: ["cloudflare"] },
];
const KEY_QUICK_PROVIDERS = [
  ["gemini", "Gemini", "Google"],
  ["opencode", "OpenCode", "Zen API"],
  ["openrouter", "OpenRouter", "Aggregator"],
  ["cerebras", "Cerebras", "Fast API"],
  ["ollama", "Ollama", "Ollama runtime"],
  ["deepseek", "DeepSeek", "Direct API"],
];

const KEY_CHECK_TIMEOUT_MS = 15000;
const MAX_CHECK_MODELS = 500;
const MAX_CATALOGUE_MODELS = 1000;
const DROPPED_MODEL_WORDS = /embed|whisper|tts|audio|transcri|moderation|rerank|dall-e|image-|stable-diffusion/i;
const BRIDGE_KEY_IDS = new Set(["def_opencode_local", "def_antigravity_local", "def_claude_local"]);

function keyValidationLabel(status) {
  if (status === "connected") return "Connected";
  if (status === "checking") return "Checking";
  if (status === "error") return "Error";
  return "Not checked";
}
function keyValidationTone(status) {
  return status === "connected" ? "emerald" : status === "checking" ? "amber" : status === "error" ? "rose" : "zinc";
}
function keyValidationBadge(key, withDot) {
  const status = (key && key.validation && key.validation.status) || "unchecked";
  const badge = make("span", { class: `key-badge tone-${keyValidationTone(status)}` });
  if (withDot) badge.append(make("span", { class: `key-dot${status === "checking" ? " is-pulsing" : ""}` }));
  badge.append(document.createTextNode(keyValidationLabel(status)));
  return badge;
}

// The first 5 characters, "••••", the last 4; "••••••" for short secrets.
function maskKey(secret) {
  const s = String(secret ?? "");
  return s.length < 10 ? "••••••" : `${s.slice(0, 5)}••••${s.slice(-4)}`;
}

function stripSlashes(url) {
  return String(url ?? "").trim().replace(/\/+$/, "");
}
// Cloudflare secrets are "account_id:token" (or "|"); without a separator the
// whole secret is the token.
function splitCloudflareSecret(secret) {
  const s = String(secret ?? "");
  const at = s.includes(":") ? s.indexOf(":") : s.indexOf("|");
  if (at < 0) return { account: "", token: s };
  return { account: s.slice(0, at), token: s.slice(at + 1) };
}

// -> {url, headers}; a GET each. No base gives no URL.
function providerValidationRequest(provider, secret, baseUrl) {
  const base = stripSlashes(baseUrl || catalogueBase(provider));
  const bearer = (token) => ({ Authorization: `Bearer ${token}` });
  if (!base) return { url: "", headers: {} };
  switch (provider) {
    case "anthropic":
      return {
        url: `${base}/models?limit=100`,
        headers: { "x-api-key": secret, "anthropic-version": "2023-06-01", "anthropic-dangerous-direct-browser-access": "true" },
      };
    case "gemini":
      return { url: `${base}/models?pageSize=100&key=${encodeURIComponent(secret)}`, headers: {} };
    case "openrouter":
      return { url: `${base}/key`, headers: bearer(secret) };
    case "cloudflare": {
      let origin = base;
      try {
        origin = new URL(base).origin;
      } catch {
        /* keep the base as written */
      }
      return { url: `${origin}/client/v4/user/tokens/verify`, headers: bearer(splitCloudflareSecret(secret).token) };
    }
    case "ollama":
      return { url: `${base.replace(/\/v1$/, "")}/api/tags`, headers: {} };
    default:
      return { url: `${base}/models`, headers: secret ? bearer(secret) : {} };
  }
}

// Model ids from a check's body: trimmed, unique, no embedding, speech or
// image-only models, at most 500.
function providerModelsFromPayload(provider, data) {
  const d = data && typeof data === "object" ? data : {};
  let ids = [];
  if (provider === "gemini") {
    const list = Array.isArray(d.models) ? d.models : [];
    ids = list
      .filter((m) => m && (!Array.isArray(m.supportedGenerationMethods) || m.supportedGenerationMethods.includes("generateContent")))
      .map((m) => String(m.name || "").replace(/^models\//, ""));
  } else {
    const list = [d.data, d.models, d.result].find(Array.isArray) || [];
    ids = list.map((m) => (typeof m === "string" ? m : m && typeof m === "object" ? m.id || m.name || m.model : ""));
  }
  const out = [];
  const seen = new Set();
  for (const raw of ids) {
    const id = String(raw ?? "").trim();
    if (!id || seen.has(id) || DROPPED_MODEL_WORDS.test(id)) continue;
    seen.add(id);
    out.push(id);
    if (out.length >= MAX_CHECK_MODELS) break;
  }
  return out;
}

// Appends new ids to the provider's catalogue (at most 1,000); -> number added.
function mergeProviderModels(provider, models) {
  const entry = PROVIDERS[provider];
  if (!entry || !Array.isArray(models)) return 0;
  if (!Array.isArray(entry.models)) entry.models = [];
  const have = new Set(entry.models);
  let added = 0;
  for (const id of models) {
    if (entry.models.length >= MAX_CATALOGUE_MODELS) break;
    if (typeof id !== "string" || !id || have.has(id)) continue;
    entry.models.push(id);
    have.add(id);
    added++;
  }
  return added;
}
function applyStoredProviderModels() {
  for (const k of state.keys) {
    if (k && k.validation && k.validation.status === "connected" && Array.isArray(k.validation.models)) {
      mergeProviderModels(k.provider, k.validation.models);
    }
  }
}

function providerErrorDetail(data) {
  const d = data && typeof data === "object" ? data : {};
  let text = "";
  if (d.error && typeof d.error === "object" && d.error.message) text = d.error.message;
  else if (typeof d.error === "string") text = d.error;
  else if (d.message) text = d.message;
  else if (Array.isArray(d.errors) && d.errors[0]) text = d.errors[0].message || "";
  else if (d.detail) text = typeof d.detail === "string" ? d.detail : JSON.stringify(d.detail);
  return String(text ?? "").replace(/\s+/g, " ").trim().slice(0, 220);
}

function checkFailureText(name, status, detail) {
  const tail = (sep) => (detail ? sep + detail : "");
  if (status === 429)
    return `${name}: ${L("проверка отложена: провайдер ограничил запросы", "check postponed: the provider is limiting requests")} (429)${tail(": ")}`;
  if (status === 401)
    return `${name}: ${L("неверный или отозванный ключ (401). Создайте новый ключ в кабинете провайдера", "invalid or revoked key (401). Create a new key in the provider's console")}${tail(" · ")}`;
  if (status === 403)
    return `${name}: ${L("доступ запрещён (403). У ключа нет прав на модели или аккаунт ограничен", "access denied (403). The key has no access to models or the account is restricted")}${tail(" · ")}`;
  if (status === 404)
    return `${name}: ${L("endpoint или модели не найдены (404). Проверьте Base URL и доступ к моделям", "endpoint or models not found (404). Check the Base URL and model access")}${tail(" · ")}`;
  if (status >= 500)
    return `${name}: ${L("сервис провайдера недоступен", "the provider's service is unavailable")} (${status}). ${L("Повторите проверку позже", "Try the check again later")}${tail(" · ")}`;
  return `${name}: ${L("проверка не прошла", "check failed")} (HTTP ${status || "—"})${tail(" · ")}`;
}

// -> {status, message, models, checkedAt}
async function validateKeyRemote(key) {
  const result = (status, message, models) => ({ status, message, models: models || [], checkedAt: Date.now() });
  const provider = key.provider;
  const name = providerName(provider);
  if (isLocalBridgeProvider(provider)) return result("connected", "Агент, ключ не требуется");
  const secret = normalizedSecret(key);
  if (!secret && provider !== "ollama") return result("error", "Пустой ключ: вставьте секрет провайдера");
  const req = providerValidationRequest(provider, secret, key.baseUrl);
  if (!req.url) return result("error", "Не указан Base URL — заполните адрес OpenAI-compatible API");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), KEY_CHECK_TIMEOUT_MS);
  try {
    const res = await smartFetchJson(req.url, {
      method: "GET", headers: req.headers, signal: controller.signal, captureHeaders: true, timeoutMs: KEY_CHECK_TIMEOUT_MS,
    });
    const data = res.data || {};
    if (!res.ok) return result("error", checkFailureText(name, res.status, providerErrorDetail(data)));
    const refused = data.success === false || !!data.error || (data.data && data.data.status === "disabled");
    if (refused) {
      const why = providerErrorDetail(data) || "Провайдер отклонил ключ";
      return result("error", `${name}: ${L("ошибка сети при проверке", "network error during the check")} — ${why.slice(0, 200)}`);
    }
    let models = providerModelsFromPayload(provider, data);
    if (provider === "openrouter") {
      try {
        const cat = await smartFetchJson(`${stripSlashes(key.baseUrl || catalogueBase(provider))}/models`, {
          method: "GET", signal: controller.signal, timeoutMs: KEY_CHECK_TIMEOUT_MS,
        });
        if (cat.ok && cat.data && Array.isArray(cat.data.data)) {
          readOpenRouterEfforts(cat.data.data);
          models = providerModelsFromPayload(provider, cat.data);
        }
      } catch (err) {
        if (controller.signal.aborted) throw err;
      }
    }
    const message = models.length ? `${name} · ${models.length} моделей доступно` : `${name} · ключ принят`;
    return result("connected", message, models);
  } catch (err) {
    if (isAbortError(err) || controller.signal.aborted) {
      return result("error", `${name}: проверка не ответила за 15 секунд — сеть или прокси недоступны`);
    }
    return result("error", `${name}: ${L("ошибка сети при проверке", "network error during the check")} — ${String((err && err.message) || err).slice(0, 200)}`);
  } finally {
    clearTimeout(timer);
  }
}

// Checks a key and stores the result on it; -> that result.
async function validateAndStoreKey(key, opts) {
  const silent = !!(opts && opts.silent);
  if (!key || key.subscription || isLocalBridgeProvider(key.provider)) return key && key.validation;
  if (key.provider === "ollama") {
    await Promise.resolve(refreshOllamaModels(!silent, key, !silent)).catch(() => {});
    return key.validation;
  }
  const previous = (key.validation && key.validation.models) || [];
  key.validation = { status: "checking", message: "Проверяю ключ...", models: previous, checkedAt: Date.now() };
  saveAll();
  renderKeysUI();
  const res = await validateKeyRemote(key);
  if (!state.keys.includes(key)) return res;
  key.validation = res;
  updateOnboardingSetupUI();
  if (res.status === "connected") {
    const added = mergeProviderModels(key.provider, res.models);
    if (added && state.activeKeyId === key.id && !state.activeModel && res.models[0]) state.activeModel = res.models[0];
    if (key.provider === "openrouter") Promise.resolve(refreshLiveFreeModels()).catch(() => {});
  }
  saveAll();
  renderKeysUI();
  if (!silent) showToast(`${key.label}: ${keyValidationLabel(res.status)}`);
  return res;
}

async function validateAllSavedKeys() {
  const keys = state.keys.filter((k) => k && !isLocalBridgeProvider(k.provider));
  if (!keys.length) {
    showToast("Нет ключей для проверки");
    return;
  }
  const results = await Promise.all(keys.map((k) => validateAndStoreKey(k, { silent: true }).catch(() => null)));
  const ok = results.filter((r) => r && r.status === "connected").length;
  showToast(
    L(
      `Проверено ключей: ${keys.length} · Connected: ${ok} · Error: ${keys.length - ok}`,
      `Keys checked: ${keys.length} · Connected: ${ok} · Error: ${keys.length - ok}`
    )
  );
}

async function validateProviderKeys(provider) {
  const keys = state.keys.filter((k) => k && k.provider === provider);
  if (!keys.length) {
    openKeysModal(provider);
    return;
  }
  await Promise.all(keys.map((k) => validateAndStoreKey(k, { silent: true }).catch(() => null)));
  showToast(`${providerName(provider)}: проверка завершена`);
}

// --- the dialog -------------------------------------------------------------

function keyProviderValue() {
  return (el.keyProvider && el.keyProvider.value) || "opencode";
}

function setKeyFormValidation(status, message) {
  const box = el.keyFormStatus;
  if (!box) return;
  box.replaceChildren();
  box.className = "key-form-status";
  if (!status) {
    box.classList.add("hidden");
    return;
  }
  box.classList.add(`tone-${keyValidationTone(status)}`);
  box.append(make("strong", {}, keyValidationLabel(status)));
  if (message) box.append(document.createTextNode(` · ${message}`));
}

function updateKeySourceBanner() {
  const provider = keyProviderValue();
  const src = KEY_SOURCES[provider] || { url: "", hint: "", placeholder: "" };
  if (el.keySourceLink) {
    el.keySourceLink.classList.toggle("hidden", !src.url);
    if (src.url) el.keySourceLink.setAttribute("href", src.url);
    else el.keySourceLink.removeAttribute("href");
  }
  setText(el.keySourceHint, src.hint);
  let secretHint = "";
  if (provider === "cloudflare") secretHint = "Ключ Cloudflare: account_id:API_token (токен: My Profile → API Tokens → Workers AI)";
  if (provider === "ollama") {
    secretHint = "Ollama работает локально: API-ключ не нужен, поле можно оставить пустым. Модели подтянутся из запущенного сервера.";
  }
  setText(el.keySecretHint, secretHint);
  el.keySecretHint.classList.toggle("hidden", !secretHint);
  el.keySecretInput.placeholder = src.placeholder || "API-ключ";
  el.keySecretInput.required = provider !== "ollama";
  const first = PROVIDERS[provider] && PROVIDERS[provider].models && PROVIDERS[provider].models[0];
  el.keyModelInput.placeholder = `Например: ${first || "model-id"}`;
}

function setKeyProviderValue(provider) {
  const p = provider || "opencode";
  el.keyProvider.value = p;
  const ui = KEY_PROVIDER_UI[p] || { title: providerName(p), icon: "•" };
  setText(el.keyProviderIcon, ui.icon);
  setText(el.keyProviderTitle, ui.title);
  el.keyBaseWrap.classList.toggle("hidden", p !== "custom");
  renderKeyProviderMenu();
  renderKeyQuickButtons();
  updateKeySourceBanner();
  setKeyFormValidation("", "");
}

function providerHasSecretKey(provider) {
  return state.keys.some((k) => k && k.provider === provider && (provider === "ollama" || !!normalizedSecret(k)));
}

function renderKeyProviderMenu() {
  const menu = el.keyProviderMenu;
  if (!menu) return;
  const current = keyProviderValue();
  const nodes = [];
  for (const group of KEY_PROVIDER_GROUPS) {
    nodes.push(make("div", { class: "menu-group-title" }, group.title));
    for (const p of group.providers) {
      const ui = KEY_PROVIDER_UI[p];
      const opt = make("button", { type: "button", class: "menu-item key-provider-option", role: "option", dataset: { provider: p } });
      opt.classList.toggle("is-active", p === current);
      const text = make("span", { class: "flex-1 min-w-0" });
      text.append(make("span", { class: "block" }, ui.title), make("span", { class: "block text-xs opacity-60" }, ui.subtitle));
      opt.append(make("span", { class: `provider-icon tone-${ui.tone}` }, ui.icon), text);
      if (providerHasSecretKey(p)) opt.append(make("span", { class: "key-badge" }, "ключ"));
      opt.append(make("span", { class: "menu-check" }, p === current ? "✓" : ""));
      nodes.push(opt);
    }
  }
  menu.replaceChildren(...nodes);
}

// A provider tile's dot tells how its best key stands: green only for a key
// that passed its check; a key being checked pulses, an unchecked one is grey,
// and a provider whose keys all failed is red.
const QUICK_TILE_RANK = { connected: 3, checking: 2, unchecked: 1, error: 0 };
function quickTileStatus(keys) {
  let best = null;
  for (const k of keys) {
    const raw = (k.validation && k.validation.status) || "unchecked";
    const status = raw in QUICK_TILE_RANK ? raw : "unchecked";
    if (best === null || QUICK_TILE_RANK[status] > QUICK_TILE_RANK[best]) best = status;
  }
  return best;
}
function quickTileDot(keys) {
  const status = quickTileStatus(keys);
  if (!status) return null;
  const tone = { connected: "tone-emerald", checking: "tone-amber is-pulsing", error: "tone-rose", unchecked: "" }[status];
  const dot = make("span", { class: `key-dot ${tone}`.trim() });
  dot.dataset.status = status;
  return dot;
}

function renderKeyQuickButtons() {
  if (!el.keyQuickBtns) return;
  const current = keyProviderValue();
  const nodes = KEY_QUICK_PROVIDERS.map(([p, title, sub]) => {
    const b = make("button", { type: "button", class: "key-quick-btn", dataset: { provider: p } });
    b.classList.toggle("is-active", p === current);
    b.append(make("span", { class: "block" }, title), make("span", { class: "block text-xs opacity-60" }, sub));
    const dot = quickTileDot(chatKeys().filter((k) => k.provider === p && (p === "ollama" || !!normalizedSecret(k))));
    if (dot) b.append(dot);
    return b;
  });
  el.keyQuickBtns.replaceChildren(...nodes);
}

function syncKeyProviderUI() {
  setKeyProviderValue(keyProviderValue());
}

function toggleKeyProviderMenu(force) {
  const menu = el.keyProviderMenu;
  const open = force === undefined ? menu.classList.contains("hidden") : force;
  if (!open) {
    menu.classList.add("hidden");
    return;
  }
  renderKeyProviderMenu();
  menu.classList.remove("hidden");
  const r = el.keyProviderBtn.getBoundingClientRect();
  menu.style.position = "fixed";
  menu.style.left = `${Math.max(8, r.left)}px`;
  menu.style.top = `${r.bottom + 4}px`;
  menu.style.width = `${Math.max(300, r.width)}px`;
  menu.style.maxHeight = "352px";
}

function openKeysModal(provider) {
  renderKeyProviderMenu();
  if (provider) setKeyProviderValue(provider);
  else syncKeyProviderUI();
  renderKeysUI();
  showModalShell(el.keysModal);
  if (provider) setTimeout(() => el.keySecretInput && el.keySecretInput.focus(), 120);
}
function closeKeysModal() {
  el.keyProviderMenu.classList.add("hidden");
  hideModalShell(el.keysModal);
}
function openKeysHub(provider) {
  openKeysModal(provider);
}

function resetKeyForm() {
  el.keyLabelInput.value = "";
  el.keySecretInput.value = "";
  el.keyBaseInput.value = "";
  el.keyModelInput.value = "";
  setKeyProviderValue("opencode");
  restoreKeyButtons();
}
function restoreKeyButtons() {
  el.saveKeyBtn.disabled = false;
  el.skipKeyBtn.disabled = false;
  setText(el.saveKeyBtn, "Проверить и сохранить");
}

function displayModelIdFor(id) {
  return typeof displayModelId === "function" ? displayModelId(id) : id;
}

async function saveKeyFromForm(skipValidation) {
  const provider = keyProviderValue();
  const catalogue = PROVIDERS[provider] || {};
  const secret = normalizedSecret({ secret: el.keySecretInput.value });
  if (!secret && provider !== "ollama") return;
  const label = el.keyLabelInput.value.trim() || catalogue.name || providerName(provider);
  const baseUrl = provider === "custom" ? stripSlashes(el.keyBaseInput.value) : catalogue.baseUrl || "";
  const customModel = displayModelIdFor(el.keyModelInput.value.trim());
  if (provider === "custom" && !baseUrl) {
    showToast("Укажи Base URL");
    return;
  }
  if (provider === "cloudflare") {
    const parts = splitCloudflareSecret(secret);
    if (!parts.account || !parts.token) {
      showToast("Cloudflare: вставь account_id:API_token");
      return;
    }
  }
  const problem = keyProblem({ provider, label, secret, baseUrl });
  if (problem) {
    showToast(problem);
    return;
  }
  let key = null;
  let isNew = true;
  if (provider === "ollama") {
    key = state.keys.find((k) => k && k.provider === "ollama" && k.label === label && !k.ollamaManualAddress) || null;
    if (key) {
      isNew = false;
      if (customModel) key.customModel = customModel;
    }
  }
  if (!key) key = { id: uid(), provider, label, baseUrl, secret, customModel };
  let checked = false;
  if (!skipValidation && provider !== "ollama") {
    el.saveKeyBtn.disabled = true;
    el.skipKeyBtn.disabled = true;
    setText(el.saveKeyBtn, "Проверяю ключ...");
    setKeyFormValidation("checking", `${providerName(provider)}: проверяю ключ и список моделей...`);
    const res = await validateKeyRemote(key);
    if (res.status !== "connected") {
      setKeyFormValidation("error", res.message);
      restoreKeyButtons();
      return;
    }
    key.validation = res;
    mergeProviderModels(provider, res.models);
    checked = true;
  } else {
    key.validation = {
      status: "unchecked",
      message: provider === "ollama" ? "Проверка не выполнялась" : "Сохранён без проверки",
      models: (key.validation && key.validation.models) || [],
      checkedAt: Date.now(),
    };
  }
  if (isNew) state.keys.push(key);
  state.activeKeyId = key.id;
  const catalogueModels = (PROVIDERS[provider] && PROVIDERS[provider].models) || [];
  let model = key.customModel || catalogueModels[0] || "";
  const found = (key.validation && key.validation.models) || [];
  if (checked && found.length && !key.customModel && !catalogueModels.includes(model)) model = found[0];
  state.activeModel = model;
  resetKeyForm();
  persistComposerSelection();
  rememberLastModel(provider, model);
  saveAll();
  renderKeysUI();
  closeKeysModal();
  showToast(checked ? L("Ключ проверен и сохранён", "Key checked and saved") : L("Ключ сохранён", "Key saved"));
  if (provider === "ollama") Promise.resolve(refreshOllamaModels(true)).catch(() => {});
  if (provider === "openrouter") Promise.resolve(refreshLiveFreeModels()).catch(() => {});
}

function deleteKey(key) {
  const at = state.keys.indexOf(key);
  if (at < 0) return;
  state.keys.splice(at, 1);
  if (state.activeKeyId === key.id) {
    const next = chatKeys()[0] || null;
    state.activeKeyId = next ? next.id : null;
    state.activeModel = "";
  }
  saveAll();
  renderKeysUI();
  renderMessages();
  showToast("Ключ удалён");
}

// A hand-entered Ollama address: http(s) only, no credentials, query or fragment.
function normalizeOllamaAddress(text) {
  const raw = String(text ?? "").trim();
  if (!raw) return "";
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(raw) ? raw : `http://${raw}`;
  let u;
  try {
    u = new URL(withScheme);
  } catch {
    return null;
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || u.username || u.password || u.search || u.hash) return null;
  if (/[?#]/.test(withScheme)) return null;
  return withScheme.replace(/\/+$/, "");
}

function ollamaRowControls(key) {
  const box = make("div", { class: "ollama-controls" });
  const addr = make("input", { type: "text", class: "no-i18n", placeholder: L("Автоопределение адреса", "Auto-detect address"), "aria-label": L("Адрес Ollama", "Ollama address") });
  addr.value = key.ollamaManualAddress ? String(key.baseUrl || "") : "";
  addr.addEventListener("change", () => {
    const v = normalizeOllamaAddress(addr.value);
    if (v === null) {
      showToast(L("Введите адрес HTTP или HTTPS", "Enter an HTTP or HTTPS address"));
      addr.value = key.ollamaManualAddress ? String(key.baseUrl || "") : "";
      return;
    }
    key.baseUrl = v || catalogueBase("ollama");
    key.ollamaManualAddress = !!v;
    saveAll();
    Promise.resolve(refreshOllamaModels(true, key, true)).catch(() => {});
  });
  const compute = make("select", { "aria-label": L("Вычисления", "Compute") });
  compute.append(
    make("option", { value: "auto" }, L("Авто · GPU / CPU", "Auto · GPU / CPU")),
    make("option", { value: "cpu" }, L("Только CPU", "CPU only"))
  );
  compute.value = key.ollamaCpu ? "cpu" : "auto";
  compute.addEventListener("change", () => {
    key.ollamaCpu = compute.value === "cpu";
    saveAll();
  });
  box.append(make("label", {}, L("Адрес Ollama", "Ollama address")), addr, make("label", {}, L("Вычисления", "Compute")), compute);
  return box;
}

function savedKeyRow(key) {
  const row = make("div", { class: "saved-key-row", dataset: { keyId: key.id } });
  const v = key.validation || {};
  row.title = [key.label, v.message].filter(Boolean).join("\n");
  const info = make("div", { class: "flex-1 min-w-0" });
  const top = make("div", { class: "flex items-center gap-2" });
  top.append(make("span", { class: "saved-key-label no-i18n" }, String(key.label || "")), keyValidationBadge(key, true));
  const bridge = isLocalBridgeProvider(key.provider);
  const noSecret = bridge || key.provider === "ollama";
  const sub = make("div", { class: "text-xs opacity-70 no-i18n" }, `${providerName(key.provider)} • ${noSecret ? L("ключ не нужен", "no key needed") : maskKey(normalizedSecret(key))}`);
  info.append(top, sub);
  if (v.status === "error" && v.message) info.append(make("div", { class: "saved-key-error no-i18n" }, String(v.message)));
  if (key.provider === "ollama") info.append(ollamaRowControls(key));
  row.append(info);
  if (bridge) {
    row.append(make("span", { class: "key-badge" }, "встроенный"));
  } else {
    const check = make("button", { type: "button", class: "btn", title: "Проверить ключ и загрузить модели" }, "Проверить");
    const del = make("button", { type: "button", class: "btn btn-danger" }, "Удалить");
    check.addEventListener("click", () => validateAndStoreKey(key));
    del.addEventListener("click", () => deleteKey(key));
    row.append(check, del);
  }
  return row;
}

function renderSavedKeysList() {
  const list = el.savedKeysList;
  if (!list) return;
  const keys = visibleSavedKeys();
  const nodes = [];
  const chatRows = keys.filter((k) => !isServiceKey(k));
  const serviceRows = keys.filter((k) => isServiceKey(k));
  if (!keys.length) nodes.push(make("div", { class: "opacity-60" }, "Пока нет сохранённых ключей"));
  for (const k of chatRows) nodes.push(savedKeyRow(k));
  const harness = state.keys.find(
    (k) => k && (k.provider === "deepseek" || /harness/i.test(String(k.label || ""))) && !keyProblem(k)
  );
  const hRow = make("div", { class: "saved-key-row" });
  hRow.append(make("span", { class: "flex-1" }, "DeepSeek Harness · API client"));
  if (harness) {
    hRow.append(keyValidationBadge({ validation: { status: "connected" } }, true));
  } else {
    const b = make("button", { type: "button", class: "btn" }, "Connect");
    b.addEventListener("click", () => {
      setKeyProviderValue("deepseek");
      el.keyLabelInput.value = "DeepSeek Harness";
      el.keySecretInput.focus();
    });
    hRow.append(b);
  }
  nodes.push(hRow);
  if (serviceRows.length) {
    nodes.push(make("div", { class: "menu-group-title" }, "Служебные"));
    for (const k of serviceRows) {
      const r = savedKeyRow(k);
      r.append(make("span", { class: "key-badge" }, "голос"));
      nodes.push(r);
    }
  }
  const pruned = state.keys.filter((k) => k && isPrunedProvider(k.provider) && !isServiceKey(k)).length;
  if (pruned) {
    nodes.push(
      make("div", { class: "text-xs opacity-60" },
        `Скрыто устаревших ключей: ${pruned}. Mistral, Cloudflare (GLM) и LLMTR отключены как дубли; ключ Cloudflare продолжает работать для распознавания речи.`)
    );
  }
  list.replaceChildren(...nodes);
}

function renderProviderConnectionsSummary() {
  const targets = [el.providerConnectionsSummary, ...document.querySelectorAll(".provider-connections-summary")].filter(
    (n, i, all) => n && all.indexOf(n) === i
  );
  if (!targets.length) return;
  const keys = state.keys.filter((k) => k && k.provider === "opencode");
  let status = "unchecked";
  let text;
  if (state.openCodeRunning) {
    status = "connected";
    text = L(`OpenCode Agent запущен · ${state.openCodeVersion || "локальный сервер"}`, `OpenCode Agent running · ${state.openCodeVersion || "local server"}`);
  } else if (!keys.length) {
    text = L("Ключ не добавлен", "No key added");
  } else if (keys.some((k) => k.validation && k.validation.status === "checking")) {
    status = "checking";
    text = L("Проверяю ключ...", "Checking the key...");
  } else if (keys.some((k) => k.validation && k.validation.status === "connected")) {
    const k = keys.find((x) => x.validation && x.validation.status === "connected");
    status = "connected";
    text = k.validation.message || L("Ключ проверен", "Key checked");
  } else if (keys.some((k) => k.validation && k.validation.status === "error")) {
    const k = keys.find((x) => x.validation && x.validation.status === "error");
    status = "error";
    text = k.validation.message || L("Ошибка проверки", "Check failed");
  } else {
    text = L("Ключ сохранён без проверки — нажмите «Проверить»", "Key saved without a check — press “Check”");
  }
  for (const target of targets) {
    const card = make("div", { class: "connection-card" });
    const head = make("div", { class: "flex items-center gap-2" });
    head.append(make("span", { class: "flex-1 font-semibold" }, "OpenCode Zen"), keyValidationBadge({ validation: { status } }, true));
    const check = make("button", { type: "button", class: "btn" }, "Проверить");
    const add = make("button", { type: "button", class: "btn" }, "API-ключ");
    check.addEventListener("click", () => validateProviderKeys("opencode"));
    add.addEventListener("click", () => {
      if (el.settingsModal && el.settingsModal.classList.contains("is-visible")) closeSettingsModal();
      openKeysModal("opencode");
    });
    const actions = make("div", { class: "flex gap-2 mt-2" });
    actions.append(check, add);
    card.append(head, make("div", { class: "text-xs opacity-70 no-i18n" }, text), actions);
    target.replaceChildren(card);
  }
}

function wireKeysDialog() {
  on(el.keysCloseBtn, "click", closeKeysModal);
  on(el.keyProviderBtn, "click", (event) => {
    event.stopPropagation();
    toggleKeyProviderMenu();
  });
  on(el.keyProviderMenu, "click", (event) => {
    const opt = event.target.closest("[data-provider]");
    if (!opt) return;
    setKeyProviderValue(opt.dataset.provider);
    toggleKeyProviderMenu(false);
  });
  on(el.keyProviderMenu, "keydown", (event) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      toggleKeyProviderMenu(false);
      el.keyProviderBtn.focus();
    }
  });
  document.addEventListener("pointerdown", (event) => {
    if (el.keyProviderMenu && !el.keyProviderMenu.classList.contains("hidden") &&
        !el.keyProviderMenu.contains(event.target) && !el.keyProviderBtn.contains(event.target)) {
      toggleKeyProviderMenu(false);
    }
  });
  on(el.keyQuickBtns, "click", (event) => {
    const b = event.target.closest("[data-provider]");
    if (b) setKeyProviderValue(b.dataset.provider);
  });
  on(el.saveKeyBtn, "click", () => saveKeyFromForm(false));
  on(el.skipKeyBtn, "click", () => saveKeyFromForm(true));
  on(el.keySecretInput, "keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      saveKeyFromForm(false);
    }
  });
  on(el.validateAllKeysBtn, "click", () => validateAllSavedKeys());
}
