// The direct subscriptions in the page: the native client, the refresh that
// turns the native status and catalogues into keys, the sign-in dialogs and
// disconnection, against a scripted native side.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { loadPage, desktopServer, json, ROOT } from "./support/page.mjs";

const FEATURES = readFileSync(join(ROOT, "assets/desktop-features.js"), "utf8");
const OFF = { connected: false, status: "off" };
const statusReply = (providers = {}, extra = {}) =>
  Object.assign({ ok: true, providers: Object.assign({ openai: OFF, anthropic: Object.assign({ cliInstalled: true }, OFF) }, providers), login: { ok: true, status: "off", error: "", expires: 0 }, claudeLogin: { status: "off" } }, extra);
const connected = (label) => ({ connected: true, status: "connected", label, expires: 9e12, source: "oauth", error: "" });

// A booted desktop page with the features module; native[action] answers
// "/api/subscriptions/<action>" (a value, a function of the request, or a
// promise), and every such request is recorded.
async function subsPage({ data = { prefs: { lang: "ru" } }, native = {} } = {}) {
  const calls = [];
  const srv = desktopServer({
    data,
    extra: async (req) => {
      const url = new URL(req.url, "http://127.0.0.1:4000/");
      if (!url.pathname.startsWith("/api/subscriptions/")) return undefined;
      const action = url.pathname.slice("/api/subscriptions/".length);
      const body = req.body ? JSON.parse(req.body) : undefined;
      calls.push({ action, method: req.method, body, query: url.search, headers: req.headers });
      let answer = Object.prototype.hasOwnProperty.call(native, action) ? native[action] : statusReply();
      if (typeof answer === "function") answer = await answer(body, url);
      if (answer instanceof Response) return answer;
      return json(answer);
    },
  });
  const opened = [];
  const page = await loadPage({
    handler: srv.handler,
    beforeRun: (win) => {
      win.eval(FEATURES);
      win.open = (url, target, features) => {
        opened.push({ url, target, features });
        return null;
      };
    },
  });
  await page.clock.advance(300);
  const doc = page.document;
  const ev = (code) => page.window.eval(code);
  const text = (id) => doc.getElementById(id).textContent;
  const dialog = () => [...doc.querySelectorAll(".dict-dialog")].pop() || null;
  const button = (label) => [...dialog().querySelectorAll("button")].find((b) => b.textContent === label);
  const reset = () => (calls.length = 0);
  return { page, doc, ev, text, calls, native, opened, dialog, button, reset, srv, clock: page.clock, actions: () => calls.map((c) => c.action) };
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

test("native: the route, the method and each kind of failure", async () => {
  const p = await subsPage({
    native: {
      plain: new Response("<html>gateway</html>", { status: 200 }),
      refused: json({ ok: false, error: "Profile changed" }),
      refusedBare: json({ ok: false }),
      broken: json({ error: "Нет refresh token. Войдите заново." }, 500),
      brokenBare: json({}, 502),
      scalar: json(5),
      fine: json({ ok: true, value: 1 }),
    },
  });
  const outcome = async (path, body) => {
    try {
      return p.ev(`window.__r = kelvarisFeatures.native(${JSON.stringify(path)}${body === undefined ? "" : `, ${JSON.stringify(body)}`})`) &&
        JSON.stringify(await p.ev("window.__r"));
    } catch (err) {
      return `error: ${err.message}`;
    }
  };
  const cases = [
    ["plain", undefined, "error: Нативная часть не ответила. Перезапустите обновлённый Kelvaris."],
    ["scalar", undefined, "error: Нативная часть не ответила. Перезапустите обновлённый Kelvaris."],
    ["refused", {}, "error: Profile changed"],
    ["refusedBare", {}, "error: HTTP 200"],
    ["broken", undefined, "error: Нет refresh token. Войдите заново."],
    ["brokenBare", undefined, "error: HTTP 502"],
    ["fine", { provider: "openai" }, '{"ok":true,"value":1}'],
  ];
  for (const [path, body, want] of cases) assert.equal(await outcome(path, body), want, path);
  p.reset();
  await outcome("fine");
  await outcome("fine", { provider: "openai" });
  assert.deepEqual(p.calls.map((c) => [c.method, c.body, c.headers["content-type"]]), [
    ["GET", undefined, undefined],
    ["POST", { provider: "openai" }, "application/json"],
  ]);
  // The workspace and entity routes keep their own prefixes.
  const before = p.page.requests.length;
  await outcome("ws/tool", {});
  await outcome("entity/list");
  assert.deepEqual(p.page.requests.slice(before).map((r) => new URL(r.url, "http://x/").pathname), ["/api/ws/tool", "/api/entity/list"]);
  p.page.window.close();
});

test("refreshes: routine ones share one status; one with models waits and runs its own", async () => {
  const p = await subsPage({ native: { status: statusReply({ openai: connected("me@example.com") }), models: { ok: true, models: ["gpt-6-luna"] } } });
  assert.equal(p.ev(`kelvarisFeatures.refreshPromise`), null);
  p.reset();
  const gate = deferred();
  p.native.status = () => gate.promise.then(() => statusReply({ openai: connected("me@example.com") }));
  p.ev(`window.__a = Promise.all([kelvarisFeatures.refreshDirect(false), kelvarisFeatures.refreshDirect(false), kelvarisFeatures.refreshDirect(true)])`);
  await p.clock.advance(10);
  assert.deepEqual(p.actions(), ["status"], "the others wait for the one in flight");
  gate.resolve();
  await p.clock.advance(10);
  const [first, second] = await p.ev("window.__a");
  assert.equal(first.ok, true);
  assert.equal(second, undefined, "a routine refresh that waited returns nothing");
  assert.deepEqual(p.actions(), ["status", "status", "models"], "the refresh with models ran after, with the catalogue");
  assert.equal(p.calls[2].query, "?provider=openai");
  p.reset();
  await p.ev(`refreshAllSubscriptions()`);
  assert.deepEqual(p.actions(), ["status"], "the known catalogue is not reloaded by the routine refresh");
  p.page.window.close();
});

test("status lines: connected, expired without a text, off, and a failed catalogue", async () => {
  const p = await subsPage({
    native: {
      status: statusReply({ openai: { connected: false, status: "expired", label: "x", error: "" }, anthropic: Object.assign(connected("<img src=x onerror=window.__pwned=1>"), { cliInstalled: true }) }),
      models: json({ ok: false, error: "Claude Code не ответил." }),
    },
  });
  assert.equal(p.text("subStatus-openai"), "Ошибка: вход истёк");
  assert.equal(p.doc.getElementById("subDot-openai").className, "w-1.5 h-1.5 rounded-full bg-rose-400");
  assert.equal(p.text("subStatus-claude"), "Подключено · Claude Code не ответил.", "the catalogue failed: still connected, with the error");
  assert.equal(p.ev(`subConnectionState.claude`), true);
  assert.equal(p.ev(`subConnectionState.openai`), false);
  p.native.models = { ok: true, models: ["claude-sonnet-5-5"] };
  await p.ev(`kelvarisFeatures.refreshDirect(true)`);
  // The label is an e-mail from the native side: it shows as written.
  assert.equal(p.text("subStatus-claude"), "Подключено · <img src=x onerror=window.__pwned=1>");
  assert.equal(p.doc.querySelector("#subStatus-claude img"), null);
  p.native.status = statusReply();
  await p.ev(`kelvarisFeatures.refreshDirect(false)`);
  assert.equal(p.text("subStatus-openai"), "Не подключено");
  assert.equal(p.ev(`subConnectionState.claude`), false);
  p.page.window.close();
});

test("setSubStatus: dot classes, hint line and the disconnect button", async () => {
  const p = await subsPage();
  const cases = [
    ["online", "bg-emerald-400", false],
    ["wait", "bg-amber-400 animate-pulse", true],
    ["error", "bg-rose-400", true],
    ["off", "bg-zinc-500", true],
    ["constructor", "bg-zinc-500", true],
  ];
  for (const [mode, tone, offHidden] of cases) {
    p.ev(`setSubStatus("anthropic", "t-${mode}", ${JSON.stringify(mode)}, ${mode === "wait" ? '"подождите"' : '""'})`);
    assert.equal(p.doc.getElementById("subDot-claude").className, `w-1.5 h-1.5 rounded-full ${tone}`, mode);
    assert.equal(p.text("subStatus-claude"), `t-${mode}`);
    assert.equal(p.doc.getElementById("subDisconnect-anthropic").classList.contains("hidden"), offHidden, mode);
    assert.equal(p.doc.getElementById("subHint-claude").classList.contains("hidden"), mode !== "wait", mode);
  }
  p.page.window.close();
});

test("aliases rewrite only this subscription's chats, projects, keys and active model", async () => {
  const chats = [
    { id: "c1", title: "a", keyId: "claude-subscription", model: "claude-old", messages: [] },
    { id: "c2", title: "b", keyId: "k-api", model: "claude-old", messages: [] },
    { id: "c3", title: "c", keyId: "claude-subscription", model: "constructor", messages: [] },
    { id: "c4", title: "d", keyId: "openai-subscription", model: "claude-old", messages: [] },
  ];
  const keys = [
    { id: "claude-subscription", provider: "claude-subscription", label: "Claude · подписка", secret: "@kelvaris-vault", subscription: "anthropic", customModel: "claude-old" },
    { id: "openai-subscription", provider: "openai-subscription", label: "ChatGPT · подписка", secret: "@kelvaris-vault", subscription: "openai", customModel: "claude-old" },
    { id: "k-api", provider: "anthropic", label: "API", secret: "sk-ant-0123456789", customModel: "claude-old" },
  ];
  const prefs = { activeKeyId: "claude-subscription", activeModel: "claude-old", activeChatId: "c1", lang: "ru",
    projects: [{ id: "p1", name: "P", keyId: "claude-subscription", model: "claude-old" }, { id: "p2", name: "Q", keyId: "k-api", model: "claude-old" }] };
  const p = await subsPage({
    data: { keys, chats, prefs },
    native: {
      status: statusReply({ openai: connected("o"), anthropic: Object.assign(connected("a"), { cliInstalled: true }) }),
      models: (body, url) => url.searchParams.get("provider") === "anthropic"
        ? { ok: true, models: ["claude-new", "constructor"], aliases: { "claude-old": "claude-new", toString: 5 }, names: { "claude-new": "Claude New" }, efforts: { "claude-new": ["low", "high", 7] } }
        : { ok: true, models: ["gpt-6-luna"], efforts: { "gpt-6-luna": ["low"] } },
    },
  });
  const plain = (code) => JSON.parse(JSON.stringify(p.ev(code)));
  p.ev(`window.firstOwn = () => state.keys.find((k) => !isLocalAgentProvider(k.provider))`);
  assert.deepEqual(plain(`state.chats.map((c) => c.model)`), ["claude-new", "claude-old", "constructor", "claude-old"]);
  assert.deepEqual(plain(`state.projects.map((x) => x.model)`), ["claude-new", "claude-old"]);
  assert.deepEqual(plain(`state.keys.filter((k) => !isLocalAgentProvider(k.provider)).map((k) => k.customModel)`), ["claude-new", "claude-old", "claude-old"], "the bridge keys keep their own models");
  assert.equal(p.ev(`state.activeModel`), "claude-new");
  assert.equal(p.ev(`typeof resolveSelectedModel(firstOwn(), "constructor")`), "string");
  assert.equal(p.ev(`resolveSelectedModel(firstOwn(), "constructor")`), "constructor");
  assert.equal(p.ev(`resolveSelectedModel(firstOwn(), "toString")`), "toString", "a value that is not text is dropped");
  // The picker (which the main chat never shows for these keys) labels a
  // model by the catalogue's name, and "constructor" by its id.
  assert.deepEqual(plain(`providerModelBuckets(firstOwn()).sub.map((i) => [i.model, i.label])`), [["claude-new", "Claude New"], ["constructor", "constructor"]]);
  assert.deepEqual(plain(`state.subscriptionEfforts["claude-subscription"]["claude-new"]`), ["low", "high"]);
  assert.deepEqual(plain(`state.subscriptionEfforts["openai-subscription"]`), { "gpt-6-luna": ["low"] });
  assert.deepEqual(plain(`PROVIDERS["claude-subscription"]`), { name: "Claude · подписка", baseUrl: "", models: ["claude-new", "constructor"] });
  // The catalogue's extras stay in memory only.
  const saved = await (async () => {
    await p.clock.advance(500);
    return p.srv.saves.at(-1).body;
  })();
  for (const name of ["subscriptionEfforts", "subscriptionModelNames", "subscriptionModelAliases", "directSubscriptions"]) {
    assert.equal(name in saved.prefs, false, name);
  }
  assert.equal(JSON.stringify(saved).includes("oauth"), false);
  p.page.window.close();
});

test("the profile is written only when a refresh changes a key or a model's name, never at a boot that changed nothing", async () => {
  const p = await subsPage({ data: { chats: [{ id: "c1", title: "a", messages: [] }], prefs: { lang: "ru", activeChatId: "c1" } } });
  await p.clock.advance(2000);
  assert.equal(p.srv.saves.length, 0, "the boot's refresh found nothing new");
  const steps = [
    { name: "nothing connected", status: statusReply(), models: null, saves: 0 },
    { name: "a subscription comes in with its key", status: statusReply({ openai: connected("me") }), models: { ok: true, models: ["gpt-6-luna"] }, saves: 1 },
    { name: "the same key confirmed again", status: statusReply({ openai: connected("me") }), models: { ok: true, models: ["gpt-6-luna"] }, saves: 1 },
    { name: "the catalogue renames the key's model", status: statusReply({ openai: connected("me") }), models: { ok: true, models: ["gpt-6-sol"], aliases: { "gpt-6-luna": "gpt-6-sol" } }, saves: 2 },
  ];
  for (const step of steps) {
    p.native.status = step.status;
    if (step.models) p.native.models = step.models;
    await p.ev(`kelvarisFeatures.refreshDirect(true)`);
    await p.ev(`refreshAllSubscriptions()`);
    await p.clock.advance(500);
    assert.equal(p.srv.saves.length, step.saves, step.name);
  }
  const key = p.srv.saves.at(-1).body.keys.find((k) => k.id === "openai-subscription");
  assert.equal(key.customModel, "gpt-6-sol");
  assert.deepEqual(key.validation.models, ["gpt-6-sol"]);
  p.page.window.close();
});

test("a disconnect during a refresh never brings the key back", async () => {
  const p = await subsPage({ native: { status: statusReply({ openai: connected("me") }), models: { ok: true, models: ["gpt-6-luna"] } } });
  assert.equal(p.ev(`state.keys.some((k) => k.id === "openai-subscription")`), true);
  const cases = ["status", "models"];
  for (const held of cases) {
    p.ev(`kelvarisFeatures.ensureDirectKey("openai", ["gpt-6-luna"])`);
    const gate = deferred();
    const live = statusReply({ openai: connected("me") });
    p.native[held] = () => gate.promise.then(() => (held === "status" ? live : { ok: true, models: ["gpt-6-luna"] }));
    if (held === "models") p.native.status = live;
    p.ev(`window.__r = kelvarisFeatures.refreshDirect(true)`);
    await p.clock.advance(10);
    p.native.disconnect = { ok: true, syncError: "" };
    p.native.status = () => gate.promise.then(() => statusReply());
    p.ev(`window.__d = kelvarisFeatures.disconnectDirect("openai")`);
    await p.clock.advance(10);
    gate.resolve();
    await p.clock.advance(10);
    await p.ev("window.__r");
    await p.ev("window.__d");
    assert.equal(p.ev(`state.keys.some((k) => k.subscription === "openai")`), false, held);
    assert.equal(p.ev(`state.directSubscriptions.openai.connected`), false, held);
    assert.equal(p.text("subStatus-openai"), "Не подключено", held);
    const disconnect = p.calls.find((c) => c.action === "disconnect");
    assert.deepEqual(disconnect.body, { provider: "openai" });
    p.native.status = statusReply({ openai: connected("me") });
    p.native.models = { ok: true, models: ["gpt-6-luna"] };
  }
  p.page.window.close();
});

test("sign-in dialog: ChatGPT opens at once, polls, and closes connected", async () => {
  const p = await subsPage();
  p.native.start = { ok: true, url: "https://auth.openai.com/oauth/authorize?x=1" };
  p.native.status = statusReply({}, { login: { ok: true, status: "waiting", error: "", expires: 0 } });
  p.native.models = { ok: true, models: ["gpt-6-luna"] };
  const reports = [];
  p.page.window.__report = (t, tone) => reports.push([t, tone]);
  p.reset();
  p.ev(`connectSubscription("openai")`);
  await p.clock.advance(10);
  assert.equal(p.opened.length, 0, "without openImmediately the page waits for the button");
  p.ev(`document.querySelector(".dict-dialog").parentElement.remove()`);
  p.ev(`window.__dlg = kelvarisFeatures.connectDirect("openai", window.__report, true)`);
  await p.clock.advance(10);
  assert.equal(p.dialog().querySelector(".font-semibold").textContent, "Вход в ChatGPT");
  assert.deepEqual(p.opened, [{ url: "https://auth.openai.com/oauth/authorize?x=1", target: "_blank", features: "noopener" }]);
  assert.equal(p.dialog().querySelector("a").getAttribute("href"), "https://auth.openai.com/oauth/authorize?x=1");
  assert.deepEqual(p.calls.find((c) => c.action === "start").body, { provider: "openai" });
  assert.equal(p.text("subStatus-openai"), "Ожидаю подтверждение на официальном сайте…");
  assert.equal(p.button("Войти через OpenAI").disabled, true);
  await p.clock.advance(3000);
  const polls = p.actions().filter((a) => a === "status").length;
  assert.ok(polls >= 3 && polls <= 5, `polled every second (${polls})`);
  p.native.status = statusReply({ openai: connected("me@example.com") }, { login: { ok: true, status: "connected", error: "", expires: 0 } });
  await p.clock.advance(1000);
  assert.deepEqual(reports, [["Подключено", "ok"]]);
  assert.equal(p.ev(`state.keys.find((k) => k.id === "openai-subscription").secret`), "@kelvaris-vault");
  assert.equal(p.text("subStatus-openai"), "Подключено · me@example.com");
  p.reset();
  await p.clock.advance(5000);
  assert.equal(p.actions().length, 0, "polling stopped with the dialog");
  p.page.window.close();
});

test("sign-in dialog: errors, cancel, and the Claude buttons", async () => {
  const p = await subsPage();
  // An error keeps the dialog open and lets the start button be pressed again.
  p.native.start = { ok: true };
  p.native.status = statusReply({}, { login: { ok: true, status: "error", error: "Не удалось обменять код входа.", expires: 0 } });
  p.ev(`connectSubscription("openai")`);
  p.button("Войти через OpenAI").click();
  await p.clock.advance(10);
  const status = p.dialog().querySelector('[role="status"]');
  assert.equal(status.textContent, "Не удалось обменять код входа.");
  assert.equal(status.classList.contains("error"), true);
  assert.equal(p.text("subStatus-openai"), "Ошибка: Не удалось обменять код входа.");
  assert.equal(p.button("Войти через OpenAI").disabled, false);
  p.native.status = statusReply({}, { login: { ok: true, status: "cancelled", error: "", expires: 0 } });
  p.button("Войти через OpenAI").click();
  await p.clock.advance(10);
  assert.equal(status.textContent, "Вход отменён");
  p.reset();
  p.button("Отмена").click();
  await p.clock.advance(700);
  assert.deepEqual(p.calls.map((c) => [c.action, c.body]), [["cancel", { provider: "openai" }]]);
  assert.equal(p.dialog(), null);

  // "Current login" without the tool presses start (the sign-in installs it).
  p.native.status = statusReply({ anthropic: Object.assign({ cliInstalled: false }, OFF) }, {
    claudeLogin: { status: "installing", message: "Устанавливаю Claude Code…", log: "<b>step 1</b>", url: "javascript:alert(1)" },
  });
  p.native.start = { ok: true };
  p.ev(`connectSubscription("anthropic")`);
  assert.equal(p.dialog().querySelector(".font-semibold").textContent, "Вход в Claude Pro/Max");
  p.reset();
  p.button("Использовать текущий вход Claude Code").click();
  await p.clock.advance(10);
  assert.deepEqual(p.actions().slice(0, 2), ["status", "start"]);
  assert.equal(p.actions().includes("import-claude"), false);
  const d = p.dialog();
  assert.equal(d.querySelector('[role="status"]').textContent, "Устанавливаю Claude Code…");
  assert.equal(d.querySelector('[role="status"]').getAttribute("aria-busy"), "true");
  // Tool output shows as written; an address that is not a web page is no link.
  assert.equal(d.querySelector("pre").textContent, "<b>step 1</b>");
  assert.equal(d.querySelector("pre b"), null);
  assert.equal(d.querySelector("a").classList.contains("hidden"), true);
  assert.equal(d.querySelector("a").getAttribute("href"), "#");
  assert.ok([...d.querySelectorAll("p")].some((n) => n.textContent === "javascript:alert(1)"));
  p.native.status = statusReply({}, { claudeLogin: { status: "waiting", url: "https://claude.ai/oauth/authorize?c=1" } });
  await p.clock.advance(1000);
  assert.equal(d.querySelector("a").getAttribute("href"), "https://claude.ai/oauth/authorize?c=1");
  assert.equal(d.querySelector("a").classList.contains("hidden"), false);

  // The pasted code goes to the running login, trimmed, and the field empties.
  p.native["claude-code"] = { ok: true };
  const field = d.querySelector("input");
  field.value = "  abc#def  ";
  p.reset();
  p.button("Передать код Claude Code").click();
  await p.clock.advance(10);
  assert.deepEqual(p.calls.find((c) => c.action === "claude-code").body, { code: "abc#def" });
  assert.equal(field.value, "");

  // With the tool installed, its login is imported and the dialog closes.
  p.native.status = statusReply({ anthropic: Object.assign(connected("c@example.com"), { cliInstalled: true }) });
  p.native["import-claude"] = { ok: true };
  p.native.models = { ok: true, models: ["claude-sonnet-5-5"] };
  p.reset();
  p.button("Использовать текущий вход Claude Code").click();
  await p.clock.advance(700);
  assert.deepEqual(p.calls.find((c) => c.action === "import-claude").body, {});
  assert.equal(p.dialog(), null);
  assert.equal(p.text("subStatus-claude"), "Подключено · c@example.com");
  assert.equal(p.ev(`state.keys.some((k) => k.id === "claude-subscription")`), true);
  p.page.window.close();
});

test("the settings rows: local-agent subscriptions report the server is off; disconnect failures are a notice", async () => {
  const p = await subsPage({ native: { status: statusReply({ openai: connected("me") }), models: { ok: true, models: ["gpt-6-luna"] } } });
  assert.equal(p.text("subStatus-poe"), "Error: OpenCode Agent не запущен — подключение недоступно");
  assert.equal(p.doc.getElementById("subDot-poe").className, "w-1.5 h-1.5 rounded-full bg-rose-400");
  assert.equal(p.doc.getElementById("subDisconnect-openai").classList.contains("hidden"), false);
  p.native.disconnect = json({ ok: false, error: "Хранилище недоступно." });
  p.doc.getElementById("subDisconnect-openai").click();
  await p.clock.advance(10);
  assert.equal(p.doc.getElementById("toast").textContent.includes("Хранилище недоступно."), true);
  p.doc.getElementById("subConnect-poe").click();
  await p.clock.advance(10);
  assert.equal(p.dialog().querySelector('[role="status"]').textContent, "Ошибка: Агент не запустился. Проверьте opencode/logs.");
  p.page.window.close();
});
