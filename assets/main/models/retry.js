// A chat turn's attempt loop on the key and model the user chose: back-off on
// transient failures, the provider's retry time on short rate limits, the key
// cooldown the usage panels show, and the texts a user can act on.

const MAX_INLINE_WAIT_MS = 20000;
const MIN_COOLDOWN_MS = 8000;
const DEFAULT_COOLDOWN_MS = 60000;
const MAX_COOLDOWN_MS = 21600000;
const SHORT_RATE_WAIT_MS = 10000;

function abortError() {
  const err = new Error("Aborted");
  err.name = "AbortError";
  return err;
}

function abortableDelay(ms, signal) {
  if (signal && signal.aborted) return Promise.reject(abortError());
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener("abort", onAbort);
      resolve();
    }, Math.max(0, ms));
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
  });
}

// onStatus receives the status line of the turn.
async function waitWithCountdown(ms, prefix, signal, onStatus) {
  const end = Date.now() + Math.max(0, ms);
  for (;;) {
    const left = end - Date.now();
    if (left <= 0) return;
    if (onStatus) onStatus(`${prefix} ${Math.ceil(left / 1000)} с...`);
    await abortableDelay(Math.min(1000, left), signal);
  }
}

function isRetryableError(err) {
  if (!err || err.limit) return false;
  const message = String(err.message || "");
  if (/in-flight requests|available credits given/i.test(message)) {
    err.retryAfterMs = Math.max(Number(err.retryAfterMs) || 0, 15000);
    return true;
  }
  const status = err.status;
  if (status === 429 || status === 0 || status >= 500) return true;
  if (status === undefined || status === null) {
    return /network|fetch|timeout|timed out|temporar|ECONN|socket|connection/i.test(message);
  }
  return false;
}

function computeRetryDelay(err, attempt) {
  const after = Number(err && err.retryAfterMs) || 0;
  if (state.respectRetryAfter !== false && after > 0) return Math.min(after, MAX_INLINE_WAIT_MS);
  const baseSec = Math.max(1, Number(state.retryBaseSec) || 2);
  return Math.min(baseSec * 1000 * 2 ** attempt, 30000) + Math.floor(Math.random() * 350);
}

const BRIDGE_SHORT_NAMES = { "opencode-local": "OpenCode", "antigravity-local": "Antigravity", "claude-local": "Claude" };
function bridgeLabel(provider, model) {
  if (typeof bridgeModelLabel === "function") return bridgeModelLabel(provider, model);
  return `${BRIDGE_SHORT_NAMES[provider] || providerName(provider)} · ${model}`;
}

// The route label of a key: its label, else the provider's name.
const keyLabelOf = (key) => (key && (key.label || providerName(key.provider))) || "";

// One turn's attempts. opts: {mode, imageRequested, onStatus(text), onUpdate(update),
// agentSession, isRunning()}. Resolves to {text, usage, reasoningSummary, images,
// modelLabel, key}; rejects with the last error or an abort error.
async function runChatAttempts(key, model, chat, signal, opts) {
  const o = opts || {};
  const status = (text) => o.onStatus && o.onStatus(text);
  const label = keyLabelOf(key);
  const attempts = state.smartRetry !== false && !o.imageRequested ? Math.max(1, Number(state.retryCount) || 1) : 1;
  let lastError = null;
  for (let attempt = 0; attempt < attempts; attempt++) {
    if (attempt > 0) status(`Повтор ${attempt + 1}/${attempts}: ${label}...`);
    let ticker = null;
    try {
      let reply;
      if (key && isLocalBridgeProvider(key.provider)) {
        const answer = await callLocalAgent(key.provider, key, model, chat, signal, o.onUpdate, { agentSession: o.agentSession, mode: o.mode });
        reply = Object.assign({}, answer, { modelLabel: bridgeLabel(key.provider, model) });
      } else {
        const started = Date.now();
        ticker = setInterval(() => {
          if (!o.isRunning || o.isRunning()) status(`${label}: ${model} · ${Math.max(1, Math.round((Date.now() - started) / 1000))} с...`);
        }, 1000);
        const answer = await callLLM(key, model, chat.messages, signal, { chat, mode: o.mode, imageRequested: o.imageRequested });
        reply = Object.assign({}, answer, { modelLabel: `${answer.model || model} (${label})` });
      }
      if (key && key.rateLimitResetAt) {
        delete key.rateLimitResetAt;
        updateResetCountdowns();
      }
      return Object.assign(reply, { key });
    } catch (err) {
      if (isAbortError(err) || (signal && signal.aborted)) throw isAbortError(err) ? err : abortError();
      lastError = attachErrorContext(err, errorContext(key, model, (key && String(key.baseUrl || "").replace(/\/+$/, "")) || catalogueBase(key && key.provider)));
      if (err.lowQuality) break;
      const more = state.smartRetry !== false && attempt + 1 < attempts;
      if (err.status === 429 || err.limit) {
        noteRateLimit(key, err.headers || {}, err.status || 429, err.data);
        const after = Number(err.retryAfterMs) || 0;
        const cooldown = Math.min(MAX_COOLDOWN_MS, Math.max(MIN_COOLDOWN_MS, after || DEFAULT_COOLDOWN_MS));
        key.rateLimitResetAt = Date.now() + cooldown;
        if (key.rateLimits && err.providerRetryAt > Date.now()) {
          key.rateLimits.retryAfterAt = err.providerRetryAt;
          key.rateLimits.retryAfterSource = "provider";
        }
        updateResetCountdowns();
        if (more && after > 0 && after <= SHORT_RATE_WAIT_MS) {
          await waitWithCountdown(after, "Лимит: повтор через", signal, o.onStatus);
          delete key.rateLimitResetAt;
          updateResetCountdowns();
          continue;
        }
        break;
      }
      if (more && isRetryableError(err)) {
        const pause = computeRetryDelay(err, attempt);
        if (pause > MAX_INLINE_WAIT_MS) break;
        await waitWithCountdown(pause, "Повтор через", signal, o.onStatus);
        continue;
      }
      break;
    } finally {
      if (ticker) clearInterval(ticker);
    }
  }
  if (signal && signal.aborted) throw abortError();
  throw lastError || new Error("Модель не вернула ответ");
}

// --- texts ----------------------------------------------------------------------------

const OPENROUTER_KEYS_PAGE = "https://openrouter.ai/keys";

function friendlyApiError(err, ctx) {
  const e = err || {};
  const c = ctx || {};
  const status = Number(e.status) || 0;
  const message = String(e.message || "").trim();
  const lower = message.toLowerCase();
  const provider = c.provider || e.provider || "";
  const label = c.keyLabel || e.keyLabel || "";
  const model = c.model || e.model || "";
  const url = c.url || e.url || "";
  const name = providerName(provider);
  const host = endpointHost(url) || endpointHost(catalogueBase(provider));
  const quoted = label ? ` «${label}»` : "";

  if (e.keyProblem) return message;
  if (lower.includes("user not found")) {
    const via = provider === "opencode-local" ? "OpenCode → OpenRouter" : name;
    return `${via}: провайдер не узнал ключ${quoted} — ответ 401 «User not found.».\nКлюч недействителен, отозван или принадлежит другому аккаунту. Создайте новый ключ на ${OPENROUTER_KEYS_PAGE} и вставьте его в «Ключи API» (старый нужно удалить).`;
  }
  if (
    /(invalid|incorrect)[_\- ]?(api[_\- ]?)?key|api key not valid|invalid authentication|unauthorized|authentication failed|no auth credentials/i.test(message) ||
    status === 401
  ) {
    return `${name}: ключ отклонён${status ? ` (HTTP ${status})` : ""}${label ? ` — «${label}»` : ""}.\nПроверьте, что ключ скопирован целиком и создан именно в ${name}${host ? ` (${host})` : ""}.${model ? ` Модель: ${model}.` : ""}`;
  }
  if (status === 403) {
    return `${name}: доступ запрещён (HTTP 403) для ключа${quoted}.\nКлюч принят, но у него нет прав, не оплачен тариф или регион заблокирован. Проверьте кабинет провайдера.`;
  }
  if (status === 404 && /model|not found|no such/i.test(message)) {
    return `${name}: модель ${model || "из запроса"} не найдена (HTTP 404). Выберите другую модель в кнопке «Model».`;
  }
  if (
    /insufficient[_\- ]*(quota|credits|balance)|exceeded your current quota|not enough credits|balance is too low|payment required/i.test(message) ||
    status === 402
  ) {
    return `${name}: закончился баланс или квота у ключа${quoted}.\n${message || "Пополните баланс в кабинете провайдера."}`;
  }
  if (/fetch failed|failed to fetch|network|econn|enotfound|getaddrinfo|winhttp|сеть|таймаут|timeout|aborted without/.test(lower)) {
    return `${name}: нет связи с ${host || "провайдером"}.\nПроверьте интернет/прокси; запрос не дошёл до API.${message ? ` Детали: ${message}` : ""}`;
  }
  if (status === 429 || e.limit) {
    return `${name}: лимит запросов у ключа${quoted}.\n${message || "Провайдер временно ограничил запросы — подождите или выберите другой ключ/модель."}`;
  }
  const route = [provider ? name : "", label ? `ключ «${label}»` : "", model ? `модель ${model}` : "", host ? `endpoint ${host}` : ""]
    .filter(Boolean)
    .join(" · ");
  const body = !message || /^HTTP \d+$/.test(message) ? (status ? `HTTP ${status}` : "неизвестная ошибка") : message;
  return route ? `${route}\n${body}` : body;
}

const FREE_LIMIT_TEXT = /free usage exceeded|free tier limit|free usage limit|бесплатный лимит/i;

function createRateLimitNotice(err) {
  if (!err || isAbortError(err)) return null;
  if (!(err.status === 429 || err.limit || err.quotaExhausted)) return null;
  const kind = err.code === "free_tier_limit" || FREE_LIMIT_TEXT.test(String(err.message || "")) ? "free" : err.quotaExhausted ? "quota" : "rate";
  return { kind, retryAt: Number(err.providerRetryAt) || 0 };
}

function rateLimitTitle(notice) {
  const kind = notice && notice.kind;
  if (kind === "free") return L("Лимит бесплатной модели", "Free model limit reached");
  if (kind === "quota") return L("Квота провайдера исчерпана", "Provider quota reached");
  return L("Лимит запросов", "Request limit reached");
}

function messageWithRateLimit(message, notice) {
  const m = Object.assign({}, message);
  const partial = !!String(m.content || "").trim();
  m.rateLimit = Object.assign({}, notice, { partial });
  if (!partial) m.content = rateLimitTitle(notice);
  m.transportError = true;
  return m;
}

const FREE_LIMIT_LINE = "**Лимит бесплатной модели.**";
function chatResponseContent(message) {
  const m = message || {};
  if (m.rateLimit) return { content: m.rateLimit.partial ? String(m.content || "") : "", limit: m.rateLimit };
  const content = String(m.content ?? "");
  if (m.transportError) {
    const at = content.startsWith(FREE_LIMIT_LINE) ? 0 : content.indexOf("\n\n" + FREE_LIMIT_LINE);
    if (at >= 0) {
      const start = at === 0 ? 0 : at + 2;
      const tail = content.slice(start);
      const kind = /free usage exceeded|free tier limit|free usage limit|лимит бесплатных моделей/i.test(tail) ? "free" : "rate";
      return { content: content.slice(0, start).replace(/\s+$/, ""), limit: { kind, retryAt: 0 } };
    }
  }
  return { content, limit: null };
}

function escapeLimitText(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function limitRetryHint(notice, now) {
  const at = Number(notice && notice.retryAt) || 0;
  const t = now === undefined ? Date.now() : now;
  if (at > t) {
    const locale = state.lang === "ru" ? "ru-RU" : "en";
    const d = new Date(at);
    const sameDay = d.toDateString() === new Date(t).toDateString();
    const when = sameDay
      ? d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit" })
      : d.toLocaleString(locale, { dateStyle: "short", timeStyle: "short" });
    return L("Повтор после ", "Try again after ") + when;
  }
  if (at > 0) return L("Можно повторить запрос.", "You can retry now.");
  return L("Попробуйте позже или выберите другую модель.", "Try again later or choose another model.");
}

function renderLimitNotice(notice) {
  const icon =
    '<svg class="limit-notice-icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true"><circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" stroke-width="2"/><path d="M12 11v6M12 7h.01" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg>';
  return (
    `<div class="limit-notice" role="note">${icon}<div><strong>${escapeLimitText(rateLimitTitle(notice))}</strong>` +
    `<div class="limit-notice-hint">${escapeLimitText(limitRetryHint(notice))}</div></div></div>`
  );
}

// --- cooldowns in the settings dialog ------------------------------------------------

function cooldownSummaryNode() {
  let node = document.getElementById("cooldownSummary");
  if (!node && el.resetCooldownsBtn && el.resetCooldownsBtn.parentNode) {
    node = make("span", { id: "cooldownSummary", class: "cooldown-summary" });
    el.resetCooldownsBtn.parentNode.insertBefore(node, el.resetCooldownsBtn);
  }
  return node;
}

function cooldownSummaryText(now) {
  const t = now === undefined ? Date.now() : now;
  const cooling = chatKeys()
    .filter((k) => Number(k.rateLimitResetAt) > t)
    .sort((a, b) => a.rateLimitResetAt - b.rateLimitResetAt);
  if (!cooling.length) return { text: "Нет активных ограничений", tone: "muted" };
  const first = cooling[0];
  return {
    text: `${cooling.length} в кулдауне · ближайший ${first.label || first.provider}: ${formatCountdown(first.rateLimitResetAt - t)}`,
    tone: "warn",
  };
}

function updateCooldownSummary() {
  if (typeof document === "undefined") return;
  const node = cooldownSummaryNode();
  if (!node) return;
  const s = cooldownSummaryText();
  node.textContent = s.text;
  node.classList.toggle("text-amber-400", s.tone === "warn");
  node.classList.toggle("opacity-60", s.tone === "muted");
}

function resetAllCooldowns() {
  let count = 0;
  for (const k of state.keys || []) {
    if (k && typeof k.rateLimitResetAt === "number") {
      delete k.rateLimitResetAt;
      count++;
    }
  }
  saveAll();
  updateResetCountdowns();
  showToast(count ? "Сброшено кулдаунов: " + count : "Активных кулдаунов нет");
}
