// Retry times, the low-quality check, the attempt loop with its cooldowns,
// rate-limit headers, freshness, balances and the usage pill.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadModels, reply } from "./support/models.mjs";

const page = await loadModels();
const { run, plain, clock } = page;
const NOW = () => clock.now;

test("retry delay from headers, body and message: the largest, clamped", () => {
  const now = NOW();
  const cases = [
    [{ "retry-after": "5" }, null, 5000],
    [{ "Retry-After": "99999" }, null, 21600000],
    [{ "x-ratelimit-reset-after": "2.5" }, null, 2500],
    [{ "x-ratelimit-reset": String((now + 7000) / 1000) }, null, 7000],
    [{ "x-ratelimit-reset": String(now + 9000) }, null, 9000],
    [{ "retry-after": new Date(now + 60000).toUTCString() }, null, 60000],
    [{ "retry-after": new Date(now - 60000).toUTCString() }, null, 0],
    [{}, { error: { metadata: { retry_after_seconds: 12 } } }, 12000],
    [{}, { metadata: { reset_after: 3 } }, 3000],
    [{}, { error: { details: [{ "@type": "RetryInfo", retryDelay: "27s" }] } }, 27000],
    [{}, { error: { details: { retryDelay: "6m0s" } } }, 360000],
    [{}, { details: { resetAt: (now + 4000) / 1000 } }, 4000],
    [{}, { error: { message: "Rate limited, try again in 2 часа" } }, 7200000],
    [{}, { error: { message: "retry in 30s" } }, 30000],
    [{}, { message: "Please retry in 500 milliseconds" }, 500],
    [{}, { error: "wait 1,5 minutes please" }, 90000],
    [{ "retry-after": "5" }, { error: { message: "retry in 30s" } }, 30000],
    [{}, { error: { message: "no hint here 40s" } }, 0],
    [{}, {}, 0],
  ];
  for (const [headers, data, want] of cases) {
    assert.equal(run(`parseRetryAfterMs(${JSON.stringify(headers)}, ${JSON.stringify(data)})`), want, JSON.stringify([headers, data]));
  }
  const err = plain(run(`(() => { const e = apiError("x", 429, {"retry-after": "3"}, {}); return { at: e.providerRetryAt, ms: e.retryAfterMs }; })()`));
  assert.deepEqual(err, { at: now + 3000, ms: 3000 });
  assert.equal(run(`"providerRetryAt" in apiError("x", 500, {}, {})`), false);
});

test("low-quality replies: prose rules, and code or delivered files left alone", () => {
  const b64 = "QUJD".repeat(450);
  const hex = ("0123456789abcdef ".repeat(13) + "\n").repeat(3);
  const codeLines = "```js\n" + "  doThing(item);\n".repeat(6) + "```";
  const words = (n, vocab) => Array.from({ length: n }, (_, i) => vocab[i % vocab.length]).join(" ");
  const cases = [
    ["", true], ["   ", true], ["word", false], ["да да да да да да", true], ["да да да да да", false], ["a a a a a a a", false],
    ["Это повторяющаяся строка\nЭто повторяющаяся строка\nЭто повторяющаяся строка", true],
    ["Это повторяющаяся строка\nЭто повторяющаяся строка", false],
    [`Вот код:\n${codeLines}\nГотово.`, false],
    [`Вот код:\n${"  doThing(item);\n".repeat(3)}`, true],
    [`Архив ниже\n${b64}`, true],
    [`Архив ниже\n<<<KELVARIS_ZIP:site.zip>>>\n<<<FILE:a.txt>>>\n${b64}\n<<<END_FILE>>>\n<<<END_ZIP>>>`, false],
    [`Вот архив:\n\`\`\`\nUEsDB${b64}\n\`\`\``, false],
    [`Вот архив:\nUEsDB${b64}\n${b64}\n\nГотово, скачайте.`, false],
    [`Дамп:\n${hex}`, true],
    [`Дамп:\n\`\`\`\n${hex}\`\`\``, false],
    ["As an AI language model, I cannot do that.", true],
    [`As an AI language model, ${"I will explain this topic in detail. ".repeat(5)}`, false],
    [`Текст \uFFFD\uFFFD\uFFFD\uFFFD\uFFFD`, true],
    [words(60, ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"]), true],
    [words(60, Array.from({ length: 9 }, (_, i) => `w${i}`)), false],
    ["Обычный ответ: всё работает, как и ожидалось. Проверьте логи, если что-то не так.", false],
  ];
  for (const [text, want] of cases) assert.equal(run(`isLowQualityReply(${JSON.stringify(text)})`), want, text.slice(0, 60));
});

// The attempt loop against a scripted provider; times are those of the fake clock.
async function attempts(answers, opts = {}) {
  page.clearRules();
  page.on("POST", /deepseek/, ...answers);
  run(`state.keys = [{ id: "k1", provider: "deepseek", label: "DS", secret: "sk-d" }]; state.activeKeyId = "k1";
       state.smartRetry = ${opts.smartRetry !== false}; state.retryCount = 3; state.retryBaseSec = 2; state.respectRetryAfter = true;
       window.__status = []; window.__ctl = new AbortController();`);
  const started = NOW();
  const outcome = run(`runChatAttempts(state.keys[0], "deepseek-chat", { id: "c1", messages: [{ role: "user", content: "hi" }] },
      window.__ctl.signal, { imageRequested: ${!!opts.imageRequested}, onStatus: (t) => window.__status.push(t) })`)
    .then((r) => ({ ok: plain(r) }), (e) => ({ err: e }));
  if (opts.during) await opts.during();
  await clock.advance(60000);
  const result = await outcome;
  return { result, at: page.sent.map((r) => r.at - started), key: plain(run("state.keys[0]")), status: plain(run("window.__status")), started };
}

test("retry table: back-off, provider retry time, cooldowns and the end of a turn", async () => {
  const ok = reply(200, { choices: [{ message: { content: "Готово, ответ." } }] });
  const busy = reply(503, { error: { message: "overloaded" } });

  let r = await attempts([busy, busy, ok]);
  assert.ok(r.result.ok, "succeeds on the third attempt");
  assert.equal(r.at.length, 3);
  assert.ok(r.at[1] >= 2000 && r.at[1] < 2350, `first pause ${r.at[1]}`);
  assert.ok(r.at[2] - r.at[1] >= 4000 && r.at[2] - r.at[1] < 4350, `second pause ${r.at[2] - r.at[1]}`);
  assert.ok(r.status.includes("Повтор 2/3: DS..."));
  assert.ok(r.status.some((s) => /^Повтор через [12] с\.\.\.$/.test(s)));
  assert.equal(r.result.ok.modelLabel, "deepseek-chat (DS)");

  let cooldownSeen = 0;
  r = await attempts([reply(429, { error: { message: "slow down" } }, { "retry-after": "5" }), ok], {
    during: async () => {
      await clock.advance(100);
      cooldownSeen = run("state.keys[0].rateLimitResetAt") - NOW() + 100;
    },
  });
  assert.ok(r.result.ok);
  assert.deepEqual(r.at, [0, 5000]);
  assert.equal(cooldownSeen, 8000, "the cooldown floor");
  assert.equal(r.key.rateLimitResetAt, undefined, "cleared after the wait and the success");
  assert.ok(r.status.includes("Лимит: повтор через 5 с..."));

  r = await attempts([reply(429, { error: { message: "slow down" } }, { "retry-after": "30" }), ok]);
  assert.equal(r.at.length, 1, "a long retry time is not waited");
  assert.equal(r.key.rateLimitResetAt, r.started + 30000);
  const notice = plain(run(`createRateLimitNotice(Object.assign(new Error("x"), { status: 429, providerRetryAt: ${r.started + 30000} }))`));
  assert.deepEqual(notice, { kind: "rate", retryAt: r.started + 30000 });
  assert.equal(r.result.err.status, 429);

  r = await attempts([reply(429, { error: { message: "slow" } }), ok]);
  assert.equal(r.at.length, 1);
  assert.equal(r.key.rateLimitResetAt, r.started + 60000, "no retry information: 60 s");

  r = await attempts([reply(400, { error: { message: "bad request" } }), ok]);
  assert.equal(r.at.length, 1);
  assert.equal(r.result.err.message, "bad request");

  r = await attempts([busy, ok], { imageRequested: true });
  assert.equal(r.at.length, 1, "an image request is tried once");
  r = await attempts([busy, ok], { smartRetry: false });
  assert.equal(r.at.length, 1, "smart retry off: once");

  r = await attempts([busy, ok], {
    during: async () => {
      await clock.advance(700);
      run("window.__ctl.abort()");
    },
  });
  assert.equal(r.at.length, 1);
  assert.equal(r.result.err.name, "AbortError");

  r = await attempts([reply(200, { choices: [{ message: { content: "Sorry, to prevent abuse you can only try 3 times." } }] })]);
  assert.equal(r.key.rateLimitResetAt, r.started + 21600000, "a soft quota cools the key for six hours");
  const soft = plain(run(`createRateLimitNotice(Object.assign(new Error("DeepSeek: бесплатный лимит исчерпан."), { status: 429, quotaExhausted: true, limit: true }))`));
  assert.equal(soft.kind, "free");
});

test("retryable errors and pauses", () => {
  const cases = [
    [{ status: 429 }, true], [{ status: 0 }, true], [{ status: 500 }, true], [{ status: 503 }, true], [{ status: 400 }, false],
    [{ status: 429, limit: true }, false], [{ message: "Failed to fetch" }, true], [{ message: "socket hang up" }, true],
    [{ message: "bad input" }, false], [{ status: 400, message: "too many in-flight requests" }, true],
  ];
  for (const [fields, want] of cases) {
    assert.equal(run(`isRetryableError(Object.assign(new Error(${JSON.stringify(fields.message || "")}), ${JSON.stringify(fields)}))`), want, JSON.stringify(fields));
  }
  assert.equal(run(`(() => { const e = Object.assign(new Error("available credits given"), {status: 402}); isRetryableError(e); return e.retryAfterMs; })()`), 15000);
  run("state.respectRetryAfter = true; state.retryBaseSec = 2");
  assert.equal(run("computeRetryDelay({ retryAfterMs: 45000 }, 0)"), 20000);
  assert.equal(run("computeRetryDelay({ retryAfterMs: 3000 }, 2)"), 3000);
  const backoff = run("computeRetryDelay({}, 4)");
  assert.ok(backoff >= 30000 && backoff < 30350, "capped at 30 s plus the random part");
  run("state.respectRetryAfter = false");
  const ignored = run("computeRetryDelay({ retryAfterMs: 3000 }, 1)");
  assert.ok(ignored >= 4000 && ignored < 4350);
  run("state.respectRetryAfter = true");
});

test("friendly error texts", () => {
  const ctx = { provider: "openrouter", keyLabel: "OR", model: "openrouter/free", url: "https://openrouter.ai/api/v1/chat/completions" };
  const cases = [
    [{ message: "User not found.", status: 401 }, "OpenRouter: провайдер не узнал ключ «OR» — ответ 401 «User not found.».\nКлюч недействителен, отозван или принадлежит другому аккаунту. Создайте новый ключ на https://openrouter.ai/keys и вставьте его в «Ключи API» (старый нужно удалить)."],
    [{ message: "Incorrect API key provided", status: 401 }, "OpenRouter: ключ отклонён (HTTP 401) — «OR».\nПроверьте, что ключ скопирован целиком и создан именно в OpenRouter (openrouter.ai). Модель: openrouter/free."],
    [{ message: "x", status: 403 }, "OpenRouter: доступ запрещён (HTTP 403) для ключа «OR».\nКлюч принят, но у него нет прав, не оплачен тариф или регион заблокирован. Проверьте кабинет провайдера."],
    [{ message: "No such model", status: 404 }, "OpenRouter: модель openrouter/free не найдена (HTTP 404). Выберите другую модель в кнопке «Model»."],
    [{ message: "", status: 402 }, "OpenRouter: закончился баланс или квота у ключа «OR».\nПополните баланс в кабинете провайдера."],
    [{ message: "Failed to fetch" }, "OpenRouter: нет связи с openrouter.ai.\nПроверьте интернет/прокси; запрос не дошёл до API. Детали: Failed to fetch"],
    [{ message: "", status: 429 }, "OpenRouter: лимит запросов у ключа «OR».\nПровайдер временно ограничил запросы — подождите или выберите другой ключ/модель."],
    [{ message: "HTTP 500", status: 500 }, "OpenRouter · ключ «OR» · модель openrouter/free · endpoint openrouter.ai\nHTTP 500"],
    [{ message: "Ключ не выбран.", status: 401, keyProblem: true }, "Ключ не выбран."],
  ];
  for (const [fields, want] of cases) {
    assert.equal(run(`friendlyApiError(Object.assign(new Error(${JSON.stringify(fields.message)}), ${JSON.stringify(fields)}), ${JSON.stringify(ctx)})`), want);
  }
  assert.equal(run(`friendlyApiError(new Error(""), {})`), "неизвестная ошибка");
});

test("limit notices on messages and in the view", () => {
  const m = plain(run(`messageWithRateLimit({ role: "assistant", content: "" }, { kind: "quota", retryAt: 0 })`));
  assert.deepEqual(m, { role: "assistant", content: "Квота провайдера исчерпана", rateLimit: { kind: "quota", retryAt: 0, partial: false }, transportError: true });
  const partial = plain(run(`chatResponseContent(messageWithRateLimit({ role: "assistant", content: "часть" }, { kind: "rate", retryAt: 5 }))`));
  assert.equal(partial.content, "часть");
  const legacy = plain(run(`chatResponseContent({ content: "Ответ\\n\\n**Лимит бесплатной модели.** free usage exceeded", transportError: true })`));
  assert.deepEqual(legacy, { content: "Ответ", limit: { kind: "free", retryAt: 0 } });
  const html = run(`renderLimitNotice({ kind: "free", retryAt: ${NOW() + 60000} })`);
  assert.match(html, /class="limit-notice" role="note"/);
  assert.match(html, /Лимит бесплатной модели/);
  assert.match(html, /Повтор после /);
  assert.match(run(`renderLimitNotice({ kind: "rate", retryAt: 1 })`), /Можно повторить запрос\./);
  assert.equal(run(`createRateLimitNotice(Object.assign(new Error("x"), { name: "AbortError", status: 429 }))`), null);
  assert.equal(run(`createRateLimitNotice(Object.assign(new Error("x"), { status: 500 }))`), null);
});

test("rate-limit header table", () => {
  const now = NOW();
  const iso = (ms) => new Date(now + ms).toISOString();
  const cases = [
    { headers: { "x-ratelimit-limit-requests": "60", "x-ratelimit-remaining-requests": "59", "x-ratelimit-reset-requests": "1s" }, kind: "requests", window: { limit: 60, remaining: 59, resetAt: now + 1000 }, text: "RPM 59/60" },
    { headers: { "x-ratelimit-limit": "1,000", "x-ratelimit-remaining": "999", "x-ratelimit-reset": String(Math.ceil((now + 3600000) / 1000)) }, kind: "requests", window: { limit: 1000, remaining: 999, resetAt: Math.ceil((now + 3600000) / 1000) * 1000 }, text: "RPD 999/1K" },
    { headers: { "anthropic-ratelimit-requests-limit": "50", "anthropic-ratelimit-requests-remaining": "49", "anthropic-ratelimit-requests-reset": iso(30000) }, kind: "requests", window: { limit: 50, remaining: 49, resetAt: now + 30000 }, text: "RPM 49/50" },
    { headers: { "x-ratelimit-limit-tokens": "200000", "x-ratelimit-remaining-tokens": "150000", "x-ratelimit-reset-tokens": "6m0s" }, kind: "tokens", window: { limit: 200000, remaining: 150000, resetAt: now + 360000 }, text: "TPM 150K/200K" },
    { headers: { "anthropic-ratelimit-input-tokens-limit": "10000", "anthropic-ratelimit-input-tokens-remaining": "9000", "anthropic-ratelimit-input-tokens-reset": iso(60000) }, kind: "inputTokens", window: { limit: 10000, remaining: 9000, resetAt: now + 60000 }, text: "TPM вх 9K/10K" },
    { headers: { "x-ratelimit-remaining-requests": "7" }, kind: "requests", window: { limit: null, remaining: 7, resetAt: 0 }, text: "REQ осталось 7" },
  ];
  for (const c of cases) {
    run(`window.__k = { id: "h", provider: "openai", secret: "s" }; noteRateLimit(window.__k, ${JSON.stringify(c.headers)}, 200, {}, "m")`);
    const w = plain(run(`window.__k.rateLimits.${c.kind}`));
    assert.deepEqual({ limit: w.limit, remaining: w.remaining, resetAt: w.resetAt }, c.window, c.text);
    assert.equal(w.source, "x-ratelimit");
    assert.equal(run(`rateWindowText(${JSON.stringify(c.kind)}, freshRateWindow(window.__k, ${JSON.stringify(c.kind)}))`), c.text);
  }
  run(`window.__k = { id: "a", provider: "anthropic", secret: "s" }; noteRateLimit(window.__k, {
    "anthropic-ratelimit-input-tokens-limit": "10000", "anthropic-ratelimit-input-tokens-remaining": "9000", "anthropic-ratelimit-input-tokens-reset": "${iso(60000)}",
    "anthropic-ratelimit-output-tokens-limit": "2000", "anthropic-ratelimit-output-tokens-remaining": "1500", "anthropic-ratelimit-output-tokens-reset": "${iso(60000)}" }, 200, {})`);
  assert.equal(run("tokenRateText(window.__k)"), "TPM вх 9K/10K · TPM вых 1.5K/2K");
  // A later reply without a limit keeps the known one and a reset still ahead.
  run(`window.__k = { id: "p", provider: "openai", secret: "s" };
       noteRateLimit(window.__k, { "x-ratelimit-limit-requests": "60", "x-ratelimit-remaining-requests": "59", "x-ratelimit-reset-requests": "30s" }, 200, {}, "m");
       noteRateLimit(window.__k, { "x-ratelimit-remaining-requests": "58" }, 200, {}, "m")`);
  assert.deepEqual(plain(run("[window.__k.rateLimits.requests.limit, window.__k.rateLimits.requests.resetAt]")), [60, now + 30000]);
  const route = plain(run(`responseQuotaByModel.get(JSON.stringify(["p", "m"]))`));
  assert.equal(route.requests.remaining, 58);
  assert.equal(route.requests.limit, 60);
});

test("retry times on 429 and 503, cleared by success; subscription windows", async () => {
  const now = NOW();
  run(`window.__k = { id: "r", provider: "openai", label: "Main", secret: "s" }; state.keys = [window.__k]; state.activeKeyId = "r";
       noteRateLimit(window.__k, { "retry-after": "120" }, 503, {}, "m")`);
  assert.equal(run("window.__k.rateLimits.retryAfterAt"), now + 120000);
  assert.equal(run("window.__k.rateLimits.retryAfterSource"), "provider");
  assert.deepEqual(plain(run("rateLimitSummary(window.__k)")), { text: "Лимит запросов · 00:02:00", tone: "warn", detail: "Провайдер вернул ошибку лимита", hide: false });
  assert.equal(plain(run(`responseQuotaByModel.get(JSON.stringify(["r", "m"]))`)).retryAfterAt, now + 120000);
  run("renderTokenTracker()");
  assert.equal(page.document.getElementById("topTokenPill").classList.contains("hidden"), false);
  assert.equal(page.document.getElementById("topTokenText").textContent, "Лимит запросов · 00:02:00");
  run(`noteRateLimit(window.__k, {}, 200, {}, "m")`);
  assert.equal(run("window.__k.rateLimits.retryAfterAt"), undefined);
  assert.equal(plain(run(`responseQuotaByModel.get(JSON.stringify(["r", "m"]))`)).retryAfterAt, undefined);
  run("renderTokenTracker()");
  assert.equal(page.document.getElementById("topTokenPill").classList.contains("hidden"), true, "no figures: no pill");

  run(`window.__s = { id: "sub", provider: "openai-subscription", subscription: "openai" };
       noteRateLimit(window.__s, { "x-codex-primary-used-percent": "42", "x-codex-primary-window-minutes": "300", "x-codex-primary-reset-after-seconds": "600",
         "x-codex-secondary-used-percent": "7", "x-codex-secondary-reset-at": "${(now + 86400000) / 1000}", "x-codex-secondary-window-minutes": "10080" }, 200, {})`);
  assert.deepEqual(plain(run("codexQuotas.sub")), [
    { label: "5 часов", used: 42, observedAt: now, resetAt: now + 600000 },
    { label: "7 дней", used: 7, observedAt: now, resetAt: now + 86400000 },
  ]);
  run(`storeCodexQuota("sub", { rateLimitsByLimitId: { a: { limitName: "codex", primary: { usedPercent: 5, windowDurationMins: 60 } } } })`);
  assert.equal(plain(run("codexQuotas.sub"))[0].label, "codex · 60 мин");
  run(`storeCodexQuota("sub", { rateLimits: { primary: {} } })`);
  assert.equal(plain(run("codexQuotas.sub")).length, 1, "no rows: the previous ones stay");
});

test("freshness: windows disappear when they pass or go stale", async () => {
  run(`window.__k = { id: "f", provider: "openai", label: "F", secret: "s" }; state.keys = [window.__k]; state.activeKeyId = "f";
       noteRateLimit(window.__k, { "x-ratelimit-limit-requests": "60", "x-ratelimit-remaining-requests": "59", "x-ratelimit-reset-requests": "1s" }, 200, {})`);
  run("renderTokenTracker()");
  assert.equal(page.document.getElementById("topTokenText").textContent, "RPM 59/60");
  await clock.advance(2000);
  assert.equal(run(`freshRateWindow(window.__k, "requests")`), null);
  assert.equal(page.document.getElementById("topTokenPill").classList.contains("hidden"), true, "the countdown redraws once the reset passed");

  run(`noteRateLimit(window.__k, { "x-ratelimit-remaining-requests": "9" }, 200, {}); noteRateLimit(window.__k, { "x-ratelimit-limit-tokens": "500" }, 200, {})`);
  const at = (ms) => NOW() + ms;
  assert.ok(run(`freshRateWindow(window.__k, "requests", ${at(15 * 60000)})`), "15 minutes: still fresh");
  assert.equal(run(`freshRateWindow(window.__k, "requests", ${at(15 * 60000 + 1)})`), null, "a remaining value without reset goes stale after 15 minutes");
  assert.ok(run(`freshRateWindow(window.__k, "tokens", ${at(86400000)})`), "a limit without remaining lasts a day");
  assert.equal(run(`freshRateWindow(window.__k, "tokens", ${at(86400001)})`), null);

  const yesterday = NOW() - 86400000;
  run(`window.__k.openRouterDaily = { limit: 50, used: 3, remaining: 47, resetAt: 0, updatedAt: ${yesterday} }`);
  assert.equal(run("openRouterDailyText(window.__k)"), "");
  run(`window.__k.openRouterDaily.updatedAt = ${NOW()}`);
  assert.equal(run("openRouterDailyText(window.__k)"), "RPD 3/50");
});

test("balances: OpenRouter through the native route, DeepSeek, and the ten-minute throttle", async () => {
  page.clearRules();
  page.on("POST", "http://127.0.0.1:4000/api/openrouter-key", reply(200, { ok: true, data: { limit_remaining: 1.5, is_free_tier: false,
    free_model_daily_requests: { limit: 50, used: 3 }, rate_limit: { requests: 20, interval: "10s" } } }));
  run(`isCppDesktop = true; window.__o = { id: "or", provider: "openrouter", label: "OR", secret: " Bearer sk-or-1 " }; state.keys = [window.__o]; state.activeKeyId = "or"`);
  await run("syncOpenRouterBalance(window.__o, true)");
  assert.equal(page.sent.length, 1);
  assert.deepEqual(JSON.parse(page.sent[0].body), { secret: "sk-or-1" });
  const k = plain(run("window.__o"));
  assert.equal(k.creditsRemainingUsd, 1.5);
  assert.deepEqual([k.openRouterDaily.limit, k.openRouterDaily.used, k.openRouterDaily.remaining], [50, 3, 47]);
  assert.deepEqual([k.rateLimits.requests.limit, k.rateLimits.requests.windowMs, k.rateLimits.requests.source], [20, 10000, "OpenRouter /key"]);
  assert.equal(run("rateLimitSummary(window.__o).text"), "RPM 20 · RPD 3/50");
  await run("syncOpenRouterBalance(window.__o, true)");
  assert.equal(page.sent.length, 1, "a silent check within ten minutes is skipped");
  await clock.advance(10 * 60000 + 1);
  await run("syncOpenRouterBalance(window.__o, true)");
  assert.equal(page.sent.length, 2);
  page.on("POST", "http://127.0.0.1:4000/api/openrouter-key", reply(200, { ok: false, error: "HTTP 401" }));
  await run("syncOpenRouterBalance(window.__o, false)");
  assert.equal(page.sent.length, 3, "a check the user asked for always runs");
  assert.equal(run("window.__o.balanceError"), "HTTP 401");
  await clock.advance(100);
  assert.equal(page.document.getElementById("toast").textContent, "Ошибка проверки OpenRouter: HTTP 401");

  page.clearRules();
  page.on("GET", "https://api.deepseek.com/user/balance", reply(200, { is_available: false, balance_infos: [{ currency: "CNY", total_balance: "110" }] }));
  run(`isCppDesktop = false; window.__d = { id: "ds", provider: "deepseek", label: "DS", secret: "sk-ds" }; state.keys.push(window.__d)`);
  await run("syncDeepSeekBalance(window.__d, false)");
  assert.equal(page.sent[0].headers.authorization, "Bearer sk-ds");
  assert.equal(run("window.__d.balanceText"), "CNY 110.00");
  await clock.advance(100);
  assert.equal(page.document.getElementById("toast").textContent, "DeepSeek квота: CNY 110.00 · недостаточно средств");
  await run("syncDeepSeekBalance(window.__d, true)");
  assert.equal(page.sent.length, 1, "silent: at most every ten minutes");
  await run("refreshAllBalances()");
  assert.equal(page.sent.length, 1);
});

test("cooldown summary and reset", async () => {
  run(`state.keys = [{ id: "a", provider: "openai", label: "A", secret: "s", rateLimitResetAt: ${NOW() + 90000} },
                     { id: "b", provider: "deepseek", secret: "s", rateLimitResetAt: ${NOW() + 30000} }, { id: "c", provider: "grok", secret: "s" }]`);
  assert.deepEqual(plain(run("cooldownSummaryText()")), { text: "2 в кулдауне · ближайший deepseek: 00:00:30", tone: "warn" });
  run("updateCooldownSummary()");
  assert.equal(page.document.getElementById("cooldownSummary").textContent, "2 в кулдауне · ближайший deepseek: 00:00:30");
  page.document.getElementById("resetCooldownsBtn").click();
  assert.deepEqual(plain(run("cooldownSummaryText()")), { text: "Нет активных ограничений", tone: "muted" });
  await clock.advance(100);
  assert.equal(page.document.getElementById("toast").textContent, "Сброшено кулдаунов: 2");
});

test("pre-send estimate and the token dialog", async () => {
  const doc = page.document;
  run(`state.keys = [{ id: "e", provider: "deepseek", label: "DS", secret: "s" }]; state.activeKeyId = "e"; state.activeModel = "deepseek-chat";
       state.systemPrompt = "${"y".repeat(7)}"; state.tokenMinify = false; state.tokenScope = "all";
       state.attachedFiles = [{ kind: "text", name: "a.txt", content: "hello" }];
       state.chats = [{ id: "c", messages: [{ role: "user", content: "${"z".repeat(70)}" }] }]; state.activeChatId = "c";`);
  doc.getElementById("promptInput").value = "x".repeat(35);
  const input = "x".repeat(35) + "\n\n[Файл: a.txt]\n```\nhello\n```";
  assert.deepEqual(plain(run("estimatePendingPromptTokens()")), {
    ctxTok: 2 + 20, inputTok: Math.ceil(input.length / 3.5), estOutTok: 500, totalEst: 22 + Math.ceil(input.length / 3.5) + 500, hasInput: true,
  });
  run("renderTokenTracker()");
  assert.equal(doc.getElementById("tokenPreview").textContent, `• ~${22 + Math.ceil(input.length / 3.5) + 500} tok (оценка)`);
  run("state.attachedFiles = []");
  doc.getElementById("promptInput").value = "";

  page.clearRules();
  page.on("GET", "https://api.deepseek.com/user/balance", reply(500, { error: { message: "down" } }));
  run("openTokenModal()");
  await clock.advance(50);
  assert.equal(doc.getElementById("tokenModal").classList.contains("hidden"), false);
  assert.match(doc.getElementById("tmQuotaBlock").textContent, /Провайдер не отдаёт реальную квоту по API/);
  assert.match(doc.getElementById("tmQuotaBlock").textContent, /DS: HTTP 500 · down/, "a failed balance request is named");
  assert.equal(doc.getElementById("tmSummary").textContent, "1 ключ · с реальными данными API: 0");
  assert.match(doc.getElementById("tmEstimate").textContent, /131 072 · влезает/);

  run(`noteRateLimit(state.keys[0], { "x-ratelimit-limit-requests": "60", "x-ratelimit-remaining-requests": "5", "x-ratelimit-reset-requests": "30s" }, 200, {})`);
  run("renderTokenModalContent()");
  const card = doc.getElementById("tmKeysList").textContent;
  assert.match(card, /Запросы \(API\)RPM 5\/60/);
  assert.match(card, /АктивныйВ фокусеAPI/);
  assert.ok(doc.querySelector("#tmKeysList .tm-bar.bg-rose-400"), "under 10 % remaining the bar is red");
  assert.match(doc.getElementById("tmResetBanner").textContent, /^00:00:30ближайший · DS · API x-ratelimit/);
  assert.equal([...doc.getElementById("tmScopeSelect").options].map((o) => o.textContent).join("|"), "Все сервисы — общая сводка|DS · DeepSeek");
  run("closeTokenModal()");
});
