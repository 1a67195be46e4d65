// The local agent bridges in the page: keys, addresses, requests, statuses and
// catalogues, and a chat turn through the scripted Claude bridge.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { chatPage } from "./support/chat.mjs";
import { bridgeFake, BRIDGE_ORIGIN } from "./support/bridge-fake.mjs";

const fake = bridgeFake();
let others = () => null; // answers for the other bridges' addresses
const p = await chatPage({
  providers: (payload, req) => {
    if (!payload.direct) return null;
    if (payload.url.startsWith(BRIDGE_ORIGIN)) return fake.answer({ method: payload.method, url: payload.url, body: req.body });
    return others(payload, req);
  },
});
after(() => p.page.window.close());
const { ev, $, clock } = p;
const plain = (code) => JSON.parse(JSON.stringify(ev(code)));

function resetFake(round) {
  Object.assign(fake, { round, healthy: true, sessions: new Map(), sessionCheck: null, createWithoutId: false, abortStatus: 200, turn: null, nextId: 1 });
  fake.requests.length = 0;
  fake.prompts.length = 0;
  fake.aborts.length = 0;
}

test("session ids, model id grouping and display ids", () => {
  const cases = [
    // [session id, is a bridge session, its provider]
    ["ses_1", true, "opencode-local"], ["agy_1", true, "antigravity-local"], ["cls_1", true, "claude-local"],
    ["other", false, "opencode-local"], ["", false, "opencode-local"],
  ];
  for (const [id, is, provider] of cases) {
    assert.deepEqual([ev(`isLocalSessionId(${JSON.stringify(id)})`), ev(`providerForSessionId(${JSON.stringify(id)})`)], [is, provider], id);
  }
  const ids = [
    // [model id, group id, effort]
    ["gemini-4-hydrogen-low", "gemini-4-hydrogen", "low"], ["GEMINI-4-HYDROGEN-XHIGH", "gemini-4-hydrogen", "xhigh"],
    ["gemini-4-hydrogen-max", "gemini-4-hydrogen-max", "max"], ["gemini-4-hydrogen", "gemini-4-hydrogen", ""],
    ["gemini-4-hydrogen-high-x", "gemini-4-hydrogen-high-x", ""], ["claude-none", "claude-none", "none"], ["", "", ""],
  ];
  for (const [id, group, effort] of ids) {
    assert.deepEqual([ev(`antigravityModelGroupId(${JSON.stringify(id)})`), ev(`antigravityModelEffort(${JSON.stringify(id)})`)], [group, effort], id);
    assert.equal(ev(`displayModelId("claude-local", ${JSON.stringify(id)})`), group, "an old level id under any provider");
  }
});

test("bridge keys: created in their places, repaired, never duplicated", () => {
  ev(`state.keys = [{ id: "mine", provider: "deepseek", label: "Mine", secret: "sk-1234567890abc" }, { id: "def_claude_local", provider: "other" }]`);
  ev("ensureClaudeKey()");
  assert.deepEqual(plain("state.keys.map((k) => k.id)"), ["def_claude_local", "mine"], "the stale key of that id is replaced, at the head without OpenCode");
  ev("ensureOpenCodeKey(); ensureAntigravityKey()");
  assert.deepEqual(plain("state.keys.map((k) => k.id)"), ["def_opencode_local", "def_antigravity_local", "def_claude_local", "mine"]);
  ev(`state.keys[1].baseUrl = ""; state.keys[1].customModel = "gemini-4-hydrogen-high"; state.keys[0].customModel = ""`);
  ev("ensureLocalAgentKeys()");
  assert.deepEqual(plain("state.keys.slice(0, 2).map((k) => [k.baseUrl, k.customModel])"), [
    ["http://127.0.0.1:4096", "opencode/deepseek-v4.1-flash-free"],
    ["http://127.0.0.1:4196", "gemini-4-hydrogen"],
  ]);
  assert.equal(ev("state.keys.length"), 4);
  assert.equal(ev(`ensureBridgeKey("openai")`), null);
});

test("request addresses carry the chat's folder", () => {
  ev(`state.chats = [{ id: "c1", title: "T", messages: [], workspace: "C:\\\\Work dir" }, { id: "c2", title: "U", messages: [], projectId: "p" }];
      state.projects = [{ id: "p", name: "P", workspace: "/srv/proj" }]; state.activeChatId = "c1"; state.generationChatId = null`);
  const url = (provider, base, path) => ev(`bridgeUrl(${JSON.stringify(provider)}, ${JSON.stringify(base)}, ${JSON.stringify(path)})`);
  assert.equal(url("claude-local", "http://127.0.0.1:4197/", "/session"), "http://127.0.0.1:4197/session?directory=C%3A%5CWork%20dir");
  assert.equal(url("opencode-local", "", "/config/providers?refresh=1"), "http://127.0.0.1:4096/config/providers?refresh=1&directory=C%3A%5CWork%20dir");
  ev(`state.activeChatId = "c2"`);
  assert.equal(url("antigravity-local", "", "/x"), "http://127.0.0.1:4196/x?directory=%2Fsrv%2Fproj", "the chat's project folder");
  ev(`state.chats[1].projectId = null; state.antigravityProject = ""`);
  assert.equal(url("antigravity-local", "", "/x"), "http://127.0.0.1:4196/x");
  ev(`state.chats = []; state.activeChatId = null`);
});

test("bridge request failures: the message the reply carries", async () => {
  const cases = [
    // [status, body, message]
    [500, { data: { message: "data msg" }, error: { message: "e" } }, "data msg"],
    [400, { error: { data: { message: "inner data" }, message: "inner" } }, "inner data"],
    [400, { error: { message: "inner" }, message: "outer" }, "inner"],
    [404, { message: "outer" }, "outer"],
    [502, "plain text failure", "plain text failure"],
    [503, "", "HTTP 503"],
    [429, { message: "  " }, "HTTP 429"],
  ];
  for (const [status, body, message] of cases) {
    others = () => ({ status, body, headers: { "Retry-After": "7" } });
    const err = await ev(`bridgeFetch("opencode-local", "http://127.0.0.1:4096", "/x", {}).then(() => null, (e) => ({ m: e.message, s: e.status, h: e.headers["retry-after"], p: e.provider, u: e.url, r: e.retryAfterMs }))`);
    assert.deepEqual(JSON.parse(JSON.stringify(err)), { m: message, s: status, h: "7", p: "opencode-local", u: "http://127.0.0.1:4096/x", r: 7000 }, String(status));
  }
  others = () => ({ status: 200, body: "" });
  assert.equal(await ev(`bridgeFetch("opencode-local", "", "/x")`), null, "an empty reply");
  others = () => null;
});

test("statuses: texts, dots and badges in both languages", async () => {
  ev(`state.keys = []; ensureLocalAgentKeys(); state.activeKeyId = "def_opencode_local"`);
  const rows = [];
  for (const lang of ["ru", "en"]) {
    ev(`state.lang = "${lang}"`);
    ev(`applyBridgeStatus("opencode-local", { ok: true, disabled: true, running: false })`);
    rows.push([$("openCodeStatusText").textContent, $("openCodeStatusDot").className, $("openCodeBadge").textContent, $("openCodeBadge").title]);
    ev(`applyBridgeStatus("claude-local", { installed: true, running: true, url: "http://127.0.0.1:4197", version: "1.2" })`);
    rows.push([$("claudeStatusText").textContent, $("claudeStatusDot").className]);
    ev(`applyBridgeStatus("antigravity-local", { starting: true })`);
    rows.push([$("antigravityStatusText").textContent, $("antigravityStatusDot").className]);
    ev(`applyBridgeStatus("claude-local", { installed: false, running: false })`);
    rows.push([$("claudeStatusText").textContent]);
  }
  assert.deepEqual(rows, [
    ["Отключено до изоляции профилей.", "w-1.5 h-1.5 rounded-full bg-zinc-500", "OpenCode offline", "Сервер OpenCode не запущен"],
    ["Сервер работает на http://127.0.0.1:4197 · v1.2", "w-1.5 h-1.5 rounded-full bg-amber-400"],
    ["Сервер запускается...", "w-1.5 h-1.5 rounded-full bg-amber-400 animate-pulse"],
    ["Сервер остановлен. Нажмите «Запустить» или отправьте сообщение — запустится автоматически."],
    ["Disabled until profile isolation is available.", "w-1.5 h-1.5 rounded-full bg-zinc-500", "OpenCode offline", "OpenCode server is not running"],
    ["Server running at http://127.0.0.1:4197 · v1.2", "w-1.5 h-1.5 rounded-full bg-amber-400"],
    ["Server is starting...", "w-1.5 h-1.5 rounded-full bg-amber-400 animate-pulse"],
    ["Server stopped. Press “Start” or send a message — it starts automatically."],
  ]);
  ev(`applyBridgeStatus("opencode-local", { running: true, version: "0.9", url: "http://127.0.0.1:5000/" })`);
  assert.deepEqual([$("openCodeBadge").textContent, $("openCodeBadge").title, $("openCodeBadge").classList.contains("hidden")], ["OpenCode online", "OpenCode 0.9 · CLI", false]);
  assert.deepEqual([ev("PROVIDERS['opencode-local'].baseUrl"), ev("state.keys[0].baseUrl")], ["http://127.0.0.1:5000/", "http://127.0.0.1:5000/"], "a status's address moves the key");
  ev(`state.activeKeyId = "def_claude_local"; updateOpenCodeBadge()`);
  assert.ok($("openCodeBadge").classList.contains("hidden"), "another bridge's key is active");
  ev(`applyBridgeStatus("opencode-local", { running: false }); state.keys = []; ensureLocalAgentKeys(); PROVIDERS["opencode-local"].baseUrl = "http://127.0.0.1:4096"; state.lang = "en"`);
});

test("the onboarding row of an agent that is not installed", () => {
  const box = ev(`(() => { const d = document.createElement("div"); d.innerHTML = '<span id="tDot" class="x"></span><span id="tText">?</span><button id="tBtn" class="hidden"></button>'; document.body.append(d); return true; })()`);
  assert.ok(box);
  for (const [data, text] of [[{ running: true }, "?"], [{ installing: true }, "?"], [{ disabled: true, running: false }, "Not installed"]]) {
    ev(`applyAgentStatusTo({ dot: "tDot", text: "tText", button: "tBtn" }, ${JSON.stringify(data)})`);
    assert.equal($("tText").textContent, text);
  }
  assert.deepEqual([$("tBtn").textContent, $("tBtn").classList.contains("hidden"), $("tDot").className], ["Install OpenCode", false, "w-1.5 h-1.5 rounded-full bg-zinc-500"]);
});

const ocModel = (id, extra = {}) => Object.assign({ id, capabilities: { output: { text: true }, toolcall: true }, cost: { input: 0, output: 0 }, limit: { context: 1000, output: 100 } }, extra);

test("catalogues: Hydrogen grouping, OpenCode's rules and order, the Claude list", async () => {
  let catalogue = [];
  others = (payload) => (payload.url.includes("/config/providers") ? { status: 200, body: { providers: catalogue } } : null);
  // Antigravity: the level ids fold into one model named without its level.
  catalogue = [{ id: "antigravity", models: {
    a: { id: "gemini-4-hydrogen-low", name: "Gemini 4 Hydrogen (Low)", limit: { context: 5 } },
    b: { id: "gemini-4-hydrogen-high", name: "Gemini 4 Hydrogen (High)" },
    c: { id: "gemini-3.8-flash", name: "Flash" },
    d: { name: "no id" },
  } }];
  ev(`state.antigravityRunning = true`);
  await ev(`refreshAntigravityModels(true)`);
  assert.deepEqual(plain(`[PROVIDERS["antigravity-local"].models, antigravityModelNames, antigravityEfforts, state.antigravityModelsLoaded]`), [
    ["gemini-4-hydrogen", "gemini-3.8-flash"], { "gemini-4-hydrogen": "Gemini 4 Hydrogen", "gemini-3.8-flash": "Flash" }, { "gemini-4-hydrogen": ["low", "high"] }, true,
  ]);
  assert.match(p.page.requests.at(-1).url, /:4196\/config\/providers\?refresh=1$/);
  // OpenCode: which providers and models are kept, in the preferred order.
  ev(`subConnectionState.openai = true; subConnectionState.xai = false; state.openCodeRunning = true`);
  catalogue = [
    { id: "opencode", models: { a: ocModel("deepseek-v4.1-flash-free", { variants: ["high", { id: "low" }] }), b: ocModel("kimi-paid") } },
    { id: "openrouter", models: {
      a: ocModel("moonshotai/kimi-k2.5", { cost: { input: 1, output: 2 } }), b: ocModel("nvidia/nemotron-x", { cost: { input: 1, output: 0 } }),
      c: ocModel("nvidia/nemotron-3-ultra-550b-a55b:free"), d: ocModel("deepseek/r1-mini-x"), e: ocModel("qwen/qwen-8b"),
      f: ocModel("glm-notools", { capabilities: { output: { text: true }, toolcall: false } }), g: ocModel("llama-4-maverick"),
    } },
    { id: "google", models: { a: ocModel("gemini-4-hydrogen"), b: ocModel("deepseek-on-google") } },
    { id: "openai", models: { a: ocModel("gpt-6-sol", { cost: { input: 3, output: 3 }, variants: { low: {}, high: {} } }) } },
    { id: "xai", models: { a: ocModel("grok-5") } },
    { id: "zai", models: { a: ocModel("glm-5") } },
    { id: "groq", models: { a: ocModel("kimi-x") } },
  ];
  await ev(`refreshOpenCodeModels()`);
  assert.deepEqual(plain(`PROVIDERS["opencode-local"].models`), [
    "opencode/deepseek-v4.1-flash-free", "openrouter/nvidia/nemotron-3-ultra-550b-a55b:free", "openrouter/moonshotai/kimi-k2.5",
    "google/gemini-4-hydrogen", "openai/gpt-6-sol",
  ]);
  assert.deepEqual(plain(`[[...openCodeSubModels], [...openCodeFreeModels].length, openCodeModelVariants]`), [
    ["openai/gpt-6-sol"], 3, { "opencode/deepseek-v4.1-flash-free": ["high", "low"], "openai/gpt-6-sol": ["low", "high"] },
  ]);
  // At most 60, after the preferred ones.
  catalogue = [{ id: "opencode", models: Object.fromEntries(Array.from({ length: 70 }, (_, i) => [i, ocModel(`glm-${i}-free`)])) }];
  await ev(`refreshOpenCodeModels()`);
  assert.deepEqual([ev(`PROVIDERS["opencode-local"].models.length`), ev(`PROVIDERS["opencode-local"].models[59]`)], [60, "opencode/glm-59-free"]);
  // Claude: every id in order, names kept, a key model that is gone replaced.
  fake.providers = [{ id: "claude", models: { a: { id: "claude-x", name: "Claude X" }, b: { id: "claude-y" } } }];
  ev(`state.claudeRunning = true; state.keys.find((k) => k.id === "def_claude_local").customModel = "gone"`);
  await ev(`refreshClaudeModels(false)`);
  assert.deepEqual(plain(`[PROVIDERS["claude-local"].models, claudeModelNames, state.keys.find((k) => k.id === "def_claude_local").customModel]`), [
    ["claude-x", "claude-y"], { "claude-x": "Claude X" }, "claude-x",
  ]);
  assert.match(fake.requests.at(-1).path + fake.requests.at(-1).query, /^\/config\/providers$/);
  // A failed or empty catalogue keeps the old one.
  fake.providers = [];
  await ev(`refreshClaudeModels(true)`);
  assert.equal(fake.requests.at(-1).query, "?refresh=1");
  others = () => ({ status: 500, body: "down" });
  ev(`state.keys.find((k) => k.id === "def_claude_local").baseUrl = "http://127.0.0.1:9"`);
  await ev(`refreshClaudeModels(true)`);
  ev(`state.keys.find((k) => k.id === "def_claude_local").baseUrl = "http://127.0.0.1:4197"`);
  assert.deepEqual(plain(`PROVIDERS["claude-local"].models`), ["claude-x", "claude-y"]);
  others = () => null;
  ev(`state.antigravityRunning = false; state.openCodeRunning = false; state.claudeRunning = false`);
});

// --- chat turns -------------------------------------------------------------------------------------

const TURN_KEY = `state.keys.find((k) => k.id === "def_claude_local")`;
// Runs one turn to its end on the fake clock; resolves to {ok, value} or {ok: false, error}.
async function turn(round, { chat = {}, provider = "claude-local", model = "claude-x", options = {}, abortAt = 0, limitMs = 20 * 60 * 1000, step = 800, keep = false } = {}) {
  if (!keep) resetFake(round);
  ev(`window.__chat = Object.assign({ id: "tc", title: "Turn chat", messages: [{ role: "user", content: "hello" }] }, ${JSON.stringify(chat)});
      window.__ctl = new AbortController(); window.__progress = []; window.__done = null;
      callLocalAgent(${JSON.stringify(provider)}, ${provider === "claude-local" ? TURN_KEY : `state.keys.find((k) => k.provider === ${JSON.stringify(provider)})`},
        ${JSON.stringify(model)}, window.__chat, window.__ctl.signal, (u) => window.__progress.push(u), ${JSON.stringify(options)})
        .then((value) => (window.__done = { ok: true, value }), (e) => (window.__done = { ok: false, error: { message: e.message, name: e.name, status: e.status, code: e.code,
          limit: e.limit, retryAfterMs: e.retryAfterMs, providerRetryAt: e.providerRetryAt, provider: e.provider, keyLabel: e.keyLabel, model: e.model, url: e.url } }))`);
  const started = clock.now;
  while (!ev("window.__done") && clock.now - started < limitMs) {
    if (abortAt && clock.now - started >= abortAt) ev("window.__ctl.abort()");
    await clock.advance(step);
  }
  return Object.assign(plain("window.__done") || { ok: null }, { elapsed: clock.now - started });
}
const text = (t) => ({ type: "text", text: t });
// The turns run for up to 16 minutes of page time: the page's own periodic
// jobs would only slow them down, so they stop here.
const stopPeriodicJobs = () => {
  for (const [id, t] of clock.timers) if (t.repeat) clock.timers.delete(id);
};

test("a turn: the session, the prompt, progress and the result", async () => {
  stopPeriodicJobs();
  ev(`state.lang = "en"; state.modeIdx = 0; state.keys = []; ensureLocalAgentKeys()`);
  const r = await turn((n) =>
    n === 0 ? { started: false, status: { type: "busy" } }
    : n === 1 ? { parts: [text("part one"), { type: "tool", id: "t1", tool: "bash", state: { status: "running" } }], status: { type: "busy" } }
    : { parts: [text("part one"), text(" part two "), { type: "tool", id: "t1", tool: "bash", state: { status: "completed", time: { end: 5 } } }],
        tokens: { input: 10, output: 4, reasoning: 1, cache: { read: 3, write: 2 } }, status: { type: "idle" } });
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(r.value, {
    text: "part one\n\n part two", images: [], actions: [{ name: "bash", status: "completed" }],
    usage: { promptTokens: 15, completionTokens: 5, totalTokens: 20, estimated: false, cachedTokens: 3 },
    tools: [{ type: "tool", id: "t1", tool: "bash", state: { status: "completed", time: { end: 5 } } }],
  });
  const sent = fake.prompts[0];
  assert.deepEqual([sent.model, sent.agent, sent.effort, sent.isolated, sent.parts], [{ providerID: "claude", modelID: "claude-x" }, "build", "", false, [text("hello")]]);
  assert.match(sent.messageID, /^msg_[0-9a-z]+$/);
  assert.equal(typeof sent.system, "string");
  assert.deepEqual([ev("window.__chat.claudeSessionId"), ev("state.claudeSessionId")], ["cls_1", "cls_1"]);
  assert.deepEqual(fake.sessions.get("cls_1").title, "Turn chat");
  assert.deepEqual(plain("window.__progress.map((u) => [u.content, u.status])"), [["", "Claude is working..."], ["part one", "Claude is working..."], ["part one\n\n part two", ""]]);
  assert.ok(r.elapsed >= 2400 && r.elapsed < 4000, "three rounds of 800 ms");
});

test("the stored session: kept, replaced after a 404, other failures end the turn", async () => {
  const done = () => ({ parts: [text("x")] });
  const created = () => fake.requests.filter((q) => q.method === "POST" && q.path === "/session").length;
  resetFake(done);
  fake.sessions.set("cls_9", { id: "cls_9" });
  let r = await turn(done, { chat: { claudeSessionId: "cls_9" }, keep: true });
  assert.deepEqual([r.ok, created(), fake.prompts[0].sessionId], [true, 0, "cls_9"]);
  r = await turn(done, { chat: { claudeSessionId: "cls_gone", title: "L".repeat(100) } });
  assert.deepEqual([r.ok, created(), ev("window.__chat.claudeSessionId"), fake.sessions.get("cls_1").title], [true, 1, "cls_1", "L".repeat(80)]);
  resetFake(done);
  fake.sessionCheck = 500;
  r = await turn(done, { chat: { claudeSessionId: "cls_9" }, keep: true });
  assert.deepEqual([r.error.message, r.error.status, created(), ev("window.__chat.claudeSessionId")], ["check 500", 500, 0, "cls_9"]);
  resetFake(done);
  fake.createWithoutId = true;
  r = await turn(done, { keep: true });
  assert.equal(r.error.message, "Claude did not create a session");
  r = await turn(done, { chat: { messages: [{ role: "assistant", content: "a" }] } });
  assert.equal(r.error.message, "No message for Claude");
});

test("failing polls: rounds 0 to 4 are skipped, round 5 ends the turn", async () => {
  let r = await turn((n) => (n < 5 ? { failMessages: n % 2 ? 500 : 0, failStatus: n % 2 ? 0 : 502 } : { parts: [text("late")] }));
  assert.deepEqual([r.ok, r.value && r.value.text], [true, "late"]);
  r = await turn((n) => (n < 6 ? { failStatus: 503 } : { parts: [text("never")] }));
  assert.deepEqual([r.ok, r.error.message, r.error.status, r.error.keyLabel, r.error.url], [false, "status 503", 503, "Claude Code (подписка)", "http://127.0.0.1:4197/session/status"]);
});

test("retry states: the free tier, other limits and 30 retries", async () => {
  const cases = [
    // [status of round 0, message, code, retry delay]
    [{ type: "retry", action: { reason: "free_tier_limit" } }, "Claude free model limit reached. Choose another model.", "free_tier_limit", 0],
    [{ type: "retry", message: "Free usage exceeded, wait", headers: { "retry-after": "30" } }, "Free usage exceeded, wait", "free_tier_limit", 30000],
    [{ type: "retry", message: "Please try again after a while" }, "Please try again after a while", "rate_limit", 0],
    [{ type: "retry", message: "contact info: admin@example.com" }, "contact info: admin@example.com", "rate_limit", 0],
  ];
  for (const [status, message, code, delay] of cases) {
    const r = await turn(() => ({ started: false, status }));
    assert.deepEqual([r.error.message, r.error.status, r.error.limit, r.error.code, r.error.retryAfterMs], [message, 429, true, code, delay], message);
    assert.equal(!!r.error.providerRetryAt, delay > 0);
  }
  let r = await turn(() => ({ started: false, status: { type: "retry", message: "Upstream busy (attempt)" } }));
  assert.deepEqual([r.error.message, fake.turn.messagePolls], ["Upstream busy (attempt)", 30]);
  r = await turn((n) => (n % 10 === 9 ? { started: false, status: { type: "idle" } } : { started: false, status: { type: "retry" } }), { limitMs: 60000 });
  assert.deepEqual([r.error.message, fake.turn.messagePolls], ["Claude did not start answering. Check the model and the log claude\\logs.", 50],
    "retries that never reach 30 in a row end at the start limit");
});

test("assistant errors are classified by their words", async () => {
  const cases = [
    // [error, message, status, limit, retry delay]
    [{ name: "APIError", data: { message: "Rate limit reached", headers: { "retry-after": "12" } } }, "Rate limit reached", 429, true, 12000],
    [{ data: { message: "quota exceeded" } }, "quota exceeded", 429, true, 60000],
    [{ message: "Too Many Requests", data: { responseHeaders: { "retry-after": "3" } } }, "Too Many Requests", 429, true, 3000],
    [{ data: { message: "upstream 503 failure" } }, "upstream 503 failure", 502, undefined, 0],
    [{ data: { message: "Model overloaded" } }, "Model overloaded", 502, undefined, 0],
    [{ data: { message: "User not found." } }, "User not found.", 401, undefined, 0],
    [{ data: { message: "Invalid API key" } }, "Invalid API key", 401, undefined, 0],
    [{ name: "ContextOverflow" }, "ContextOverflow", 0, undefined, 0],
    [{}, "Error Claude", 0, undefined, 0],
  ];
  for (const [error, message, status, limit, delay] of cases) {
    const r = await turn(() => ({ parts: [], error }));
    assert.deepEqual([r.error.message, r.error.status, r.error.limit, r.error.retryAfterMs], [message, status, limit, delay], message);
    assert.equal(r.error.model, "claude-x");
  }
  const busy = await turn((n) => (n < 3 ? { parts: [], error: { data: { message: "transient" } }, status: { type: "busy" } } : { parts: [text("recovered")] }));
  assert.deepEqual([busy.ok, busy.value && busy.value.text], [true, "recovered"], "an error while busy does not end the turn");
});

test("a running tool keeps the turn; silence ends it after 12 minutes", async () => {
  const tool = (status) => ({ type: "tool", id: "t", tool: "run", state: { status } });
  let r = await turn((n) => ({ parts: [tool(n < 8 ? "running" : "completed")], status: { type: "idle" } }));
  assert.deepEqual([r.ok, fake.turn.messagePolls], [true, 9]);
  assert.equal(r.value.text, "(empty response)");
  r = await turn(() => ({ parts: [tool("pending")], status: { type: "busy" } }), { limitMs: 13 * 60 * 1000, step: 8000 });
  assert.equal(r.error.message, "Claude sent no updates for 12 minutes. Check the session in the agents panel.");
  assert.equal(fake.turn.messagePolls, 901, "the first answer, then 12 minutes of 800 ms rounds");
  // Progress resets the 12 minutes: a changing text for 12.7 minutes still ends well.
  r = await turn((n) => (n < 950 ? { parts: [text(`step ${n}`)], status: { type: "busy" } } : { parts: [text("end")] }), { limitMs: 16 * 60 * 1000, step: 8000 });
  assert.deepEqual([r.ok, r.value && r.value.text], [true, "end"]);
  r = await turn(() => ({ started: false, status: { type: "idle" } }));
  assert.deepEqual([r.error.message, fake.turn.messagePolls], ["Claude did not start answering. Check the model and the log claude\\logs.", 41]);
});

test("abort: one abort request, the session forgotten when it fails", async () => {
  const busy = () => ({ started: false, status: { type: "busy" } });
  let r = await turn(busy, { abortAt: 2000 });
  assert.deepEqual([r.error.name, r.error.message, fake.aborts, ev("window.__chat.claudeSessionId")], ["AbortError", "Aborted", ["cls_1"], "cls_1"]);
  const abortReq = p.page.requests.filter((q) => q.url.includes("/abort"));
  assert.equal(abortReq.length, 1);
  assert.notEqual(abortReq[0].signal, undefined, "the abort request has its own time limit");
  resetFake(busy);
  fake.abortStatus = 500;
  r = await turn(busy, { abortAt: 2000, keep: true });
  assert.deepEqual([r.error.name, fake.aborts, ev("window.__chat.claudeSessionId")], ["AbortError", ["cls_1"], null]);
});

test("Antigravity and OpenCode turns: model ids, levels, variants and images", async () => {
  ev(`state.modelEfforts = {}; state.keys = []; ensureLocalAgentKeys()`);
  const done = () => ({ parts: [text("ok")] });
  const cases = [
    // [provider, model, options, expected model, expected effort]
    ["antigravity-local", "gemini-4-hydrogen", { reasoningEffort: "high" }, { providerID: "antigravity", modelID: "gemini-4-hydrogen-high" }, ""],
    ["antigravity-local", "gemini-4-hydrogen-low", { reasoningEffort: "max" }, { providerID: "antigravity", modelID: "gemini-4-hydrogen" }, "max"],
    ["antigravity-local", "gemini-3.8-flash", {}, { providerID: "antigravity", modelID: "gemini-3.8-flash" }, "medium"],
    ["opencode-local", "openai/gpt-6-sol", { reasoningEffort: "high" }, { providerID: "openai", modelID: "gpt-6-sol", variant: "high" }, ""],
    ["opencode-local", "openai/gpt-6-sol", { reasoningEffort: "xhigh" }, { providerID: "openai", modelID: "gpt-6-sol" }, ""],
    ["opencode-local", "openrouter/a/b", { reasoningEffort: "default" }, { providerID: "openrouter", modelID: "a/b" }, ""],
  ];
  // The other bridges' turns go to the same fake on their own addresses.
  others = (payload, req) => fake.answer({ method: payload.method, url: payload.url, body: req.body });
  ev(`openCodeModelVariants["openai/gpt-6-sol"] = ["low", "high"]`);
  for (const [provider, model, options, expected, effort] of cases) {
    const r = await turn(done, { provider, model, options: Object.assign({ mode: { id: "plan", label: "Plan" } }, options) });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual([fake.prompts[0].model, fake.prompts[0].effort, fake.prompts[0].agent], [expected, effort, "plan"], `${model} ${JSON.stringify(options)}`);
  }
  const isolated = await turn(done, { provider: "antigravity-local", model: "gemini-3.8-flash", options: { isolated: true, system: "" } });
  assert.deepEqual([isolated.ok, fake.prompts[0].isolated, fake.prompts[0].system], [true, true, ""]);
  const bad = await turn(done, { provider: "opencode-local", model: "noslash" });
  assert.equal(bad.error.message, "Invalid OpenCode model format: noslash");
  // The credential label of an OpenCode error is the provider's own key.
  ev(`state.keys.push({ id: "or", provider: "openrouter", label: "My OpenRouter", secret: " Bearer sk-or-1234567890 " })`);
  const failed = await turn(() => ({ parts: [], error: { data: { message: "boom" } } }), { provider: "opencode-local", model: "openrouter/x/y" });
  assert.deepEqual([failed.error.provider, failed.error.keyLabel, failed.error.url], ["openrouter", "My OpenRouter", "http://127.0.0.1:4096"]);
  ev(`state.keys = state.keys.filter((k) => k.id !== "or")`);
  // Images answered by the bridge: local files as references, data URLs stored.
  const img = await turn(() => ({
    parts: [
      { type: "file", mime: "IMAGE/PNG", url: "/tmp/out.png", filename: "out.png" },
      { type: "file", mime: "image/png", url: "data:image/png;base64,iVBORw0KGgo=" },
      { type: "file", mime: "text/plain", url: "/tmp/a.txt" },
    ],
    tokens: { input: 1, output: 1 },
  }));
  assert.equal(img.value.text, "Image ready");
  assert.deepEqual(img.value.images[0], { kind: "file", path: "/tmp/out.png", name: "out.png" });
  assert.equal(img.value.images.length, 2);
  assert.deepEqual(img.value.usage, { promptTokens: 1, completionTokens: 1, totalTokens: 2, estimated: false }, "no cache figures: no cached count");
  const empty = await turn(() => ({ parts: [] }));
  assert.deepEqual(empty.value.usage, { promptTokens: 0, completionTokens: 0, totalTokens: 0, estimated: true });
  others = () => null;
});

test("the label of a bridge reply", () => {
  assert.equal(ev(`bridgeModelLabel("claude-local", "claude-x")`), "Claude · claude-x");
  assert.equal(ev(`bridgeModelLabel("other", "m")`), "other · m");
});
