// What the providers report about their limits (rate-limit headers, retry
// times, OpenRouter's key information, DeepSeek's balance) and what the page
// counts itself (requests and tokens per key). Nothing is invented: a figure
// is shown only when a provider reported it. No document access here.

const MINUTE_MS = 60000;
const DAY_MS = 86400000;
const STALE_WITH_REMAINING_MS = 15 * MINUTE_MS;
const BALANCE_INTERVAL_MS = 10 * MINUTE_MS;
const MAX_REQUEST_LOG = 5000;
const MAX_ROUTE_QUOTAS = 1500;
const RATE_KINDS = ["requests", "tokens", "inputTokens", "outputTokens"];

// Observed quotas per [key id, model] route, and subscription windows per key;
// both read by the Hexaforge page's quota view.
const responseQuotaByModel = new Map();
const codexQuotas = {};
// The window each stored subscription row stands for, so that a reader labels
// it in the language shown now rather than the one it was stored in.
const codexQuotaWindows = new WeakMap();
const quotaKinds = () => ({
  requests: L("Запросы", "Requests"),
  tokens: L("Токены", "Tokens"),
  inputTokens: L("Входные токены", "Input tokens"),
  outputTokens: L("Выходные токены", "Output tokens"),
});

const RATE_HEADERS = {
  requests: {
    limit: ["x-ratelimit-limit-requests", "anthropic-ratelimit-requests-limit", "x-ratelimit-limit"],
    remaining: ["x-ratelimit-remaining-requests", "anthropic-ratelimit-requests-remaining", "x-ratelimit-remaining"],
    reset: ["x-ratelimit-reset-requests", "anthropic-ratelimit-requests-reset", "x-ratelimit-reset"],
  },
  tokens: {
    limit: ["x-ratelimit-limit-tokens", "anthropic-ratelimit-tokens-limit"],
    remaining: ["x-ratelimit-remaining-tokens", "anthropic-ratelimit-tokens-remaining"],
    reset: ["x-ratelimit-reset-tokens", "anthropic-ratelimit-tokens-reset"],
  },
  inputTokens: {
    limit: ["anthropic-ratelimit-input-tokens-limit"],
    remaining: ["anthropic-ratelimit-input-tokens-remaining"],
    reset: ["anthropic-ratelimit-input-tokens-reset"],
  },
  outputTokens: {
    limit: ["anthropic-ratelimit-output-tokens-limit"],
    remaining: ["anthropic-ratelimit-output-tokens-remaining"],
    reset: ["anthropic-ratelimit-output-tokens-reset"],
  },
};

// --- numbers and times from headers ----------------------------------------------

function parseRateNumber(raw) {
  if (raw === undefined || raw === null) return null;
  const t = String(raw).replace(/[\s,]/g, "");
  if (!t) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

const UNIT_MS = { ms: 1, s: 1000, m: MINUTE_MS, h: 3600000, d: DAY_MS, w: 7 * DAY_MS };
function sumUnitPairs(text, units) {
  let total = 0;
  let found = false;
  const re = /(\d+(?:\.\d+)?)\s*(ms|s|m|h|d|w)(?![a-z])/gi;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const unit = m[2].toLowerCase();
    if (!units.includes(unit)) continue;
    total += parseFloat(m[1]) * UNIT_MS[unit];
    found = true;
  }
  return found ? total : 0;
}

function parseIntervalMs(raw) {
  const t = String(raw ?? "").trim();
  if (!t) return 0;
  if (/^-?\d+(?:\.\d+)?$/.test(t)) return Math.max(0, Number(t) * 1000);
  return sumUnitPairs(t, ["ms", "s", "m", "h", "d", "w"]);
}

function parseResetAt(raw, now) {
  const at = now === undefined ? Date.now() : now;
  const t = String(raw ?? "").trim();
  if (!t) return 0;
  if (/^-?\d+(?:\.\d+)?$/.test(t)) {
    const n = Number(t);
    if (n > 1e12) return n;
    if (n > 1e9) return n * 1000;
    return at + n * 1000;
  }
  // Durations such as "6m0s" first: some date parsers read odd texts as dates.
  if (/^(?:\d+(?:\.\d+)?\s*(?:ms|s|m|h|d)\s*)+$/i.test(t)) return at + sumUnitPairs(t, ["ms", "s", "m", "h", "d"]);
  const date = Date.parse(t);
  if (Number.isFinite(date)) return date;
  const d = sumUnitPairs(t, ["ms", "s", "m", "h", "d"]);
  return d > 0 ? at + d : 0;
}

// --- per-key statistics ----------------------------------------------------------------

function ensureKeyStats(k) {
  if (!k) return k;
  if (!Number.isFinite(k.tokensUsedPrompt)) k.tokensUsedPrompt = 0;
  if (!Number.isFinite(k.tokensUsedCompletion)) k.tokensUsedCompletion = 0;
  if (!Number.isFinite(k.tokensUsedTotal)) k.tokensUsedTotal = k.tokensUsedPrompt + k.tokensUsedCompletion;
  if (!Array.isArray(k.requestLog)) k.requestLog = [];
  if (!Number.isFinite(k.lastHttpStatus)) k.lastHttpStatus = 0;
  if (!k.rateLimits || typeof k.rateLimits !== "object") k.rateLimits = {};
  return k;
}

function pruneRequestLog(k, now) {
  const since = now - DAY_MS;
  let log = k.requestLog.filter((t) => Number.isFinite(t) && t > since);
  if (log.length > MAX_REQUEST_LOG) log = log.slice(-MAX_REQUEST_LOG);
  k.requestLog = log;
}

function noteLocalRequest(k) {
  if (!k) return;
  ensureKeyStats(k);
  const now = Date.now();
  k.requestLog.push(now);
  pruneRequestLog(k, now);
  k.lastRequestAt = now;
}

// Tokens of one answer counted against its key.
function noteTokenUsage(k, usage) {
  if (!k || !usage) return;
  ensureKeyStats(k);
  const p = Math.max(0, Number(usage.promptTokens) || 0);
  const c = Math.max(0, Number(usage.completionTokens) || 0);
  k.tokensUsedPrompt += p;
  k.tokensUsedCompletion += c;
  k.tokensUsedTotal += Number(usage.totalTokens) > 0 ? Number(usage.totalTokens) : p + c;
}

function firstHeader(headers, names) {
  for (const name of names) {
    const v = headerValue(headers, name).trim();
    if (v) return v;
  }
  return "";
}

function routeWindowStillValid(w, now) {
  if (!w) return false;
  if (w.resetAt) return w.resetAt > now;
  return now - (w.updatedAt || 0) <= STALE_WITH_REMAINING_MS;
}

function noteRateLimit(k, headers, status, data, model) {
  if (!k) return;
  ensureKeyStats(k);
  const now = Date.now();
  const code = Number(status) || 0;
  k.lastResponseAt = now;
  k.lastHttpStatus = code;
  const rl = k.rateLimits;
  let found = false;

  const routeKey = model ? JSON.stringify([k.id, model]) : "";
  const prevRoute = routeKey ? responseQuotaByModel.get(routeKey) : undefined;
  const route = Object.assign({}, prevRoute || {});
  let routeHasContent = false;

  for (const kind of RATE_KINDS) {
    const names = RATE_HEADERS[kind];
    const rawLimit = firstHeader(headers, names.limit);
    const rawRemaining = firstHeader(headers, names.remaining);
    const rawReset = firstHeader(headers, names.reset);
    if (!rawLimit && !rawRemaining && !rawReset) continue;
    found = true;
    const limit = parseRateNumber(rawLimit);
    const remaining = parseRateNumber(rawRemaining);
    const resetAt = rawReset ? parseResetAt(rawReset, now) : 0;
    const prev = rl[kind];
    const w = {
      limit: limit !== null ? limit : prev && prev.limit !== undefined && prev.limit !== null ? prev.limit : null,
      remaining,
      resetAt: resetAt || (prev && prev.resetAt > now ? prev.resetAt : 0),
      updatedAt: now,
      source: "x-ratelimit",
    };
    rl[kind] = w;
    if (routeKey) {
      const pr = routeWindowStillValid(prevRoute && prevRoute[kind], now) ? prevRoute[kind] : null;
      route[kind] = {
        limit: limit !== null ? limit : pr && pr.limit !== undefined ? pr.limit : null,
        remaining,
        resetAt: resetAt || (pr && pr.resetAt) || 0,
        updatedAt: now,
      };
      routeHasContent = true;
    }
  }

  if (code === 429 || code === 503) {
    const delay = parseRetryAfterMs(headers, data);
    if (delay > 0) {
      rl.retryAfterAt = now + delay;
      rl.retryAfterSource = "provider";
      found = true;
    }
  }
  if ((rl.retryAfterAt && rl.retryAfterAt <= now) || (code >= 200 && code <= 299)) {
    delete rl.retryAfterAt;
    delete rl.retryAfterSource;
  }

  if (routeKey) {
    if (code === 429 || code === 503) {
      let at = 0;
      for (const name of ["retry-after", "x-ratelimit-reset-after"]) {
        const v = headerValue(headers, name).trim();
        const t = v ? parseResetAt(v, now) : 0;
        if (t > now) {
          at = t;
          break;
        }
      }
      const details = data && data.error && Array.isArray(data.error.details) ? data.error.details : [];
      for (const d of details) {
        if (at) break;
        const t = d && d.retryDelay !== undefined ? parseResetAt(d.retryDelay, now) : 0;
        if (t > now) at = t;
      }
      if (at) {
        route.retryAfterAt = at;
        routeHasContent = true;
      }
    } else if (code >= 200 && code <= 299) {
      delete route.retryAfterAt;
    }
    if (routeHasContent || prevRoute) {
      responseQuotaByModel.delete(routeKey);
      responseQuotaByModel.set(routeKey, route);
      while (responseQuotaByModel.size > MAX_ROUTE_QUOTAS) responseQuotaByModel.delete(responseQuotaByModel.keys().next().value);
    }
  }

  if (k.subscription === "openai") {
    const pools = {};
    for (const which of ["primary", "secondary"]) {
      const h = (field) => headerValue(headers, `x-codex-${which}-${field}`).trim();
      const used = h("used-percent");
      const resetAtRaw = h("reset-at");
      const resetAfter = h("reset-after-seconds");
      const minutes = h("window-minutes");
      if (!used && !resetAtRaw && !resetAfter) continue;
      const resetsAt = resetAtRaw ? parseResetAt(resetAtRaw, now) : resetAfter ? parseResetAt(resetAfter, now) : 0;
      pools[which] = {
        usedPercent: used ? Number(used) : undefined,
        resetsAt: resetsAt || undefined,
        windowDurationMins: minutes ? Number(minutes) : undefined,
      };
    }
    if (pools.primary || pools.secondary) {
      storeCodexQuota(k.id, { rateLimits: pools });
      found = true;
    }
  }
  if (found) rl.updatedAt = now;
}

function storeCodexQuota(keyId, snapshot) {
  if (!keyId || !snapshot || typeof snapshot !== "object") return;
  const byId = snapshot.rateLimitsByLimitId;
  const pools = byId && typeof byId === "object" && Object.keys(byId).length ? Object.values(byId) : [snapshot.rateLimits];
  const now = Date.now();
  const rows = [];
  for (const pool of pools) {
    if (!pool || typeof pool !== "object") continue;
    for (const which of ["primary", "secondary"]) {
      const w = pool[which];
      if (!w || typeof w !== "object") continue;
      const used = Number.isFinite(Number(w.usedPercent)) && w.usedPercent !== null && w.usedPercent !== undefined ? Number(w.usedPercent) : null;
      const rawReset = Number(w.resetsAt);
      const resetAt = Number.isFinite(rawReset) && rawReset > 0 ? (rawReset > 1e12 ? rawReset : rawReset * 1000) : 0;
      if (used === null && !resetAt) continue;
      const span = { mins: Number(w.windowDurationMins ?? w.windowMinutes) || 0, which, limitName: pool.limitName };
      const row = { label: codexWindowLabel(span), used, observedAt: now, resetAt };
      codexQuotaWindows.set(row, span);
      rows.push(row);
    }
  }
  if (rows.length) codexQuotas[keyId] = rows;
}

function codexWindowLabel({ mins, which, limitName }) {
  let label;
  if (mins === 300) label = L("5 часов", "5 hours");
  else if (mins === 10080) label = L("7 дней", "7 days");
  else if (mins > 0) label = `${mins} ${L("мин", "min")}`;
  else label = which === "primary" ? L("Основное окно", "Primary window") : L("Дополнительное окно", "Secondary window");
  return limitName ? `${limitName} · ${label}` : label;
}

// A stored subscription row's label in the page's current language.
function codexQuotaLabel(row) {
  const span = codexQuotaWindows.get(row);
  return span ? codexWindowLabel(span) : row.label;
}

// --- freshness and texts -------------------------------------------------------------

function freshRateWindow(k, kind, now) {
  const t = now === undefined ? Date.now() : now;
  const w = k && k.rateLimits && k.rateLimits[kind];
  if (!w || typeof w !== "object") return null;
  if (w.resetAt) return w.resetAt > t ? w : null;
  const life = w.remaining !== null && w.remaining !== undefined ? STALE_WITH_REMAINING_MS : DAY_MS;
  return t - (w.updatedAt || 0) <= life ? w : null;
}

function rateWindowLabel(kind, w, now) {
  const span = (w && w.windowMs) || (w && w.resetAt ? w.resetAt - now : 0);
  const req = kind === "requests";
  let label;
  if (!(span > 0)) label = req ? "REQ" : "TOK";
  else if (span <= 10 * MINUTE_MS) label = req ? "RPM" : "TPM";
  else if (span <= 26 * 3600000) label = req ? "RPD" : "TPD";
  else label = req ? "REQ" : "TOK";
  if (kind === "inputTokens") label += " вх";
  if (kind === "outputTokens") label += " вых";
  return label;
}

function rateWindowText(kind, w, now) {
  if (!w) return "";
  const t = now === undefined ? Date.now() : now;
  const label = rateWindowLabel(kind, w, t);
  const has = (v) => v !== null && v !== undefined && Number.isFinite(Number(v));
  if (has(w.remaining) && has(w.limit)) return `${label} ${fmtTokCompact(w.remaining)}/${fmtTokCompact(w.limit)}`;
  if (has(w.remaining)) return `${label} ${L("осталось", "left")} ${fmtTokCompact(w.remaining)}`;
  if (has(w.limit)) return `${label} ${fmtTokCompact(w.limit)}`;
  return "";
}

function tokenRateText(k, now) {
  const t = now === undefined ? Date.now() : now;
  const combined = rateWindowText("tokens", freshRateWindow(k, "tokens", t), t);
  if (combined) return combined;
  return ["inputTokens", "outputTokens"]
    .map((kind) => rateWindowText(kind, freshRateWindow(k, kind, t), t))
    .filter(Boolean)
    .join(" · ");
}

const utcDay = (t) => new Date(t).toISOString().slice(0, 10);
function nextUtcMidnight(now) {
  const d = new Date(now);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() + 1);
}
function validOpenRouterDaily(k, now) {
  const d = k && k.openRouterDaily;
  const t = now === undefined ? Date.now() : now;
  return d && Number(d.limit) > 0 && d.updatedAt && utcDay(d.updatedAt) === utcDay(t) ? d : null;
}
function openRouterDailyText(k, now) {
  const d = validOpenRouterDaily(k, now);
  if (!d) return "";
  const used = Number.isFinite(Number(d.used)) ? Number(d.used) : Number(d.limit) - (Number(d.remaining) || 0);
  return `RPD ${used}/${d.limit}`;
}

function requestWindowStats(k, now) {
  const t = now === undefined ? Date.now() : now;
  if (!k) return { minute: 0, day: 0, oldestMinute: 0, oldestDay: 0, last: 0 };
  ensureKeyStats(k);
  pruneRequestLog(k, t);
  const minute = k.requestLog.filter((x) => x > t - MINUTE_MS);
  const day = k.requestLog;
  return {
    minute: minute.length,
    day: day.length,
    oldestMinute: minute[0] || 0,
    oldestDay: day[0] || 0,
    last: day[day.length - 1] || 0,
  };
}

function nextResetInfo(k, now) {
  const t = now === undefined ? Date.now() : now;
  if (!k) return null;
  const rl = k.rateLimits || {};
  if (rl.retryAfterAt > t) return { at: rl.retryAfterAt, source: L("API · время повтора", "API retry time"), kind: "cooldown" };
  let best = null;
  const d = validOpenRouterDaily(k, t);
  if (d) {
    const at = d.resetAt > t ? d.resetAt : nextUtcMidnight(t);
    best = { at, source: "OpenRouter RPD / 00:00 UTC", kind: "daily" };
  }
  for (const kind of RATE_KINDS) {
    const w = freshRateWindow(k, kind, t);
    if (w && w.resetAt > t && (!best || w.resetAt < best.at)) best = { at: w.resetAt, source: "API x-ratelimit", kind };
  }
  return best;
}

function keyHasRealQuota(k, now) {
  const t = now === undefined ? Date.now() : now;
  if (!k) return false;
  if (k.rateLimitResetAt > t) return true;
  if (k.rateLimits && k.rateLimits.retryAfterAt > t) return true;
  if (RATE_KINDS.some((kind) => freshRateWindow(k, kind, t))) return true;
  if (validOpenRouterDaily(k, t)) return true;
  if (k.balanceText) return true;
  return Number.isFinite(k.creditsRemainingUsd);
}

function rateLimitSummary(k, now) {
  const t = now === undefined ? Date.now() : now;
  if (!k) return { text: "", tone: "muted", detail: "", hide: true };
  const retryAt = k.rateLimits && k.rateLimits.retryAfterAt > t ? k.rateLimits.retryAfterAt : 0;
  if (k.rateLimitResetAt > t || retryAt) {
    let text = L("Лимит запросов", "Request limit");
    if (retryAt) text += " · " + formatCountdown(retryAt - t);
    return { text, tone: "warn", detail: L("Провайдер вернул ошибку лимита", "The provider reported a limit"), hide: false };
  }
  const req = freshRateWindow(k, "requests", t);
  const parts = [rateWindowText("requests", req, t), tokenRateText(k, t), openRouterDailyText(k, t)].filter(Boolean);
  if (parts.length) {
    const source = req && req.source && req.source !== "x-ratelimit" ? req.source : L("заголовки ответа API", "API response headers");
    return { text: parts.join(" · "), tone: "ok", detail: "Источник: " + source, hide: false };
  }
  if (k.balanceText || Number.isFinite(k.creditsRemainingUsd)) {
    const text = k.balanceText ? `Баланс ${k.balanceText}` : `Баланс $${k.creditsRemainingUsd.toFixed(3)}`;
    return { text, tone: "ok", detail: "Баланс из ответа API", hide: false };
  }
  return { text: "", tone: "muted", detail: "", hide: true };
}

// --- formatting ----------------------------------------------------------------------------

function fmtTok(n) {
  const v = Math.max(0, Math.round(Number(n) || 0));
  return String(v).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}
function fmtTokCompact(n) {
  const v = Number(n) || 0;
  if (Math.abs(v) >= 1000000) return (v / 1000000).toFixed(2).replace(/\.00$/, "") + "M";
  if (Math.abs(v) >= 1000) return (v / 1000).toFixed(1).replace(/\.0$/, "") + "K";
  return String(Math.round(v));
}
const pad2 = (n) => String(n).padStart(2, "0");
function formatClock(ts) {
  const d = new Date(ts);
  const time = `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
  const today = new Date(Date.now());
  if (d.toDateString() === today.toDateString()) return time;
  return `${pad2(d.getDate())}.${pad2(d.getMonth() + 1)} ${time}`;
}
function formatCountdown(ms) {
  const s = Math.max(0, Math.ceil((Number(ms) || 0) / 1000));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

// --- balances ---------------------------------------------------------------------------------

function balanceRedraw() {
  saveAll();
  renderTokenTracker();
}

async function syncOpenRouterBalance(k, silent) {
  if (!k || k.provider !== "openrouter") return;
  const now = Date.now();
  if (silent && Math.max(k.balanceUpdatedAt || 0, k.balanceCheckedAt || 0) > now - BALANCE_INTERVAL_MS) return;
  k.balanceCheckedAt = now;
  const secret = normalizedSecret(k);
  let info = null;
  let error = "";
  try {
    if (isCppDesktop) {
      const res = await fetch("/api/openrouter-key", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ secret }),
      });
      const reply = await res.json();
      if (reply && reply.ok === true) {
        info = reply.data;
      } else {
        const status = Number(reply && reply.status) || 0;
        const reason = String((reply && (reply.message || reply.error)) || "HTTP error");
        const detail = /^HTTP\s?\d/.test(reason) ? "" : ` · ${reason}`;
        if (/user not found/i.test(reason)) error = `HTTP ${status || 401} · User not found — ключ недействителен или удалён`;
        else if (status === 401) error = `HTTP 401 · ключ отклонён${detail}`;
        else if (status === 403) error = `HTTP 403 · доступ заблокирован${detail || " — проверьте VPN/регион или политику ключа"}`;
        else error = reason;
      }
    } else {
      const res = await smartFetchJson(`${catalogueBase("openrouter")}/key`, { headers: { Authorization: `Bearer ${secret}` } });
      if (res.ok) {
        info = res.data && res.data.data !== undefined ? res.data.data : res.data;
      } else {
        const reason = providerErrorText(res.data);
        if (/user not found/i.test(reason)) error = `HTTP ${res.status} · User not found — ключ недействителен или удалён`;
        else if (res.status === 403) error = `HTTP 403 · доступ заблокирован${reason ? ` · ${reason}` : " — проверьте VPN/регион или политику ключа"}`;
        else error = `HTTP ${res.status}${reason ? ` · ${reason}` : ""}`;
      }
    }
  } catch {
    k.balanceError = "сеть";
    if (!silent) showToast("Не удалось проверить баланс OpenRouter");
    balanceRedraw();
    return;
  }
  if (!info || typeof info !== "object") {
    k.balanceError = withoutSecret(error || "HTTP error", secret);
    if (!silent) showToast(`Ошибка проверки OpenRouter: ${k.balanceError}`);
    balanceRedraw();
    return;
  }
  applyOpenRouterKeyInfo(k, info, Date.now(), silent);
  balanceRedraw();
}

function applyOpenRouterKeyInfo(k, info, now, silent) {
  ensureKeyStats(k);
  delete k.balanceError;
  if (typeof info.limit_remaining === "number" && Number.isFinite(info.limit_remaining)) k.creditsRemainingUsd = info.limit_remaining;
  const daily = info.free_model_daily_requests;
  if (daily && Number(daily.limit) > 0) {
    const limit = Number(daily.limit);
    const used = Math.min(limit, Math.max(0, Number(daily.used) || 0));
    const reported = Number(daily.remaining);
    k.openRouterDaily = {
      limit,
      used,
      remaining: Number.isFinite(reported) && daily.remaining !== null ? Math.max(0, reported) : limit - used,
      resetAt: nextUtcMidnight(now),
      updatedAt: now,
    };
  } else if (k.openRouterDaily && now - (k.openRouterDaily.updatedAt || 0) > DAY_MS) {
    delete k.openRouterDaily;
  }
  const rate = info.rate_limit;
  if (rate && Number(rate.requests) > 0) {
    k.rateLimits.requests = {
      limit: Number(rate.requests),
      remaining: null,
      resetAt: 0,
      windowMs: parseIntervalMs(rate.interval),
      updatedAt: now,
      source: "OpenRouter /key",
    };
  }
  k.balanceUpdatedAt = now;
  if (silent) return;
  const parts = [];
  if (Number.isFinite(k.creditsRemainingUsd) && typeof info.limit_remaining === "number") parts.push(`баланс $${k.creditsRemainingUsd.toFixed(3)}`);
  if (k.openRouterDaily && daily) parts.push(`free-модели сегодня ${k.openRouterDaily.used}/${k.openRouterDaily.limit}`);
  if (rate && Number(rate.requests) > 0) parts.push(`лимит ${rate.requests}/${rate.interval || "окно"}`);
  if (parts.length) showToast("OpenRouter: " + parts.join(" · "));
  else showToast(info.is_free_tier ? "OpenRouter: Free Tier активен" : "OpenRouter ключ активен");
}

async function syncDeepSeekBalance(k, silent) {
  if (!k || k.provider !== "deepseek") return;
  const now = Date.now();
  if (silent && (k.balanceUpdatedAt || 0) > now - BALANCE_INTERVAL_MS) return;
  k.balanceCheckedAt = now;
  let res;
  try {
    res = await smartFetchJson(`${catalogueBase("deepseek").replace(/\/v1$/, "")}/user/balance`, {
      headers: { Authorization: `Bearer ${normalizedSecret(k)}` },
      captureHeaders: true,
    });
  } catch {
    if (!silent) showToast("Не удалось проверить квоту DeepSeek");
    return;
  }
  if (!res.ok) {
    const reason = withoutSecret(providerErrorText(res.data), normalizedSecret(k));
    k.balanceError = `HTTP ${res.status}${reason ? ` · ${reason}` : ""}`;
    if (!silent) showToast(`DeepSeek: ${k.balanceError}`);
    balanceRedraw();
    return;
  }
  const infos = res.data && Array.isArray(res.data.balance_infos) ? res.data.balance_infos : [];
  if (!infos.length) {
    if (!silent) showToast("DeepSeek не вернул данные о балансе");
    return;
  }
  const first = infos[0] || {};
  const amount = Number(first.total_balance);
  const shown = first.total_balance !== undefined && first.total_balance !== null && first.total_balance !== "" && Number.isFinite(amount)
    ? amount.toFixed(2)
    : first.total_balance || "—";
  k.balanceText = `${first.currency || ""} ${shown}`.trim();
  // The service states availability for the account, beside the list.
  const available = res.data.is_available !== undefined ? res.data.is_available : first.is_available;
  k.balanceAvailable = available;
  k.balanceUpdatedAt = Date.now();
  delete k.balanceError;
  balanceRedraw();
  if (!silent) showToast(`DeepSeek квота: ${k.balanceText}${available === false ? " · недостаточно средств" : ""}`);
}

async function refreshAllBalances() {
  const jobs = [];
  for (const k of state.keys || []) {
    if (k && k.provider === "openrouter") jobs.push(syncOpenRouterBalance(k, true));
    else if (k && k.provider === "deepseek") jobs.push(syncDeepSeekBalance(k, true));
  }
  await Promise.allSettled(jobs);
}
