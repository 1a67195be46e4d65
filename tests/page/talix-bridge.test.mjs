// The Talix bridge of the main page: the payload pushed into the Talix frame,
// when it is pushed, and the host members the frame acts through.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage, key } from "./support/chat.mjs";
import { TalixLoader } from "./support/talix.mjs";

const NOW = 1_750_000_000_000;
const SUB_KEY = { id: "openai-subscription", provider: "openai-subscription", label: "ChatGPT · подписка", subscription: "openai", secret: "@kelvaris-vault", baseUrl: "" };

function longChat() {
  const messages = [];
  for (let i = 0; i < 45; i++) messages.push({ role: i % 2 ? "assistant" : "user", content: `m${i}`, model: i % 2 ? "deepseek-chat" : undefined });
  messages[44] = { role: "assistant", content: "x".repeat(20000), model: "deepseek-chat" };
  messages[43] = { role: "user", content: "raw", displayContent: "shown" };
  messages[42] = { role: "tool", content: "" };
  messages[41] = { role: "tool", content: "tool out" };
  return { id: "long", title: "Long", createdAt: NOW - 3_600_000, keyId: "k-ds", model: "deepseek-chat", messages };
}

// Read in this realm, so that deepEqual compares plain values.
const payloadOf = (p) => JSON.parse(p.ev("JSON.stringify(buildTalixPayload())"));

// A page with a retired key, two keys of one provider, a subscription key and
// chats of every age.
async function bridgePage(extra = {}) {
  const ages = [0, 59_999, 60_000, 3_599_999, 86_400_000];
  const chats = [longChat(), ...ages.map((ago, i) => ({ id: `a${i}`, title: i === 0 ? "" : `Age ${ago}`, createdAt: ago === 0 ? 0 : NOW - ago, messages: [] }))];
  chats.push({ id: "p1", title: "In project", projectId: "proj", createdAt: NOW - 5, keyId: "openai-subscription", model: "gpt-sub-b", messages: [] });
  const data = {
    keys: [
      key("groq", { id: "k-groq", tokensUsedTotal: 999 }),
      key("deepseek", { id: "k-ds", customModel: "my-own", tokensUsedTotal: 1200 }),
      key("deepseek", { id: "k-ds2", tokensUsedTotal: 300 }),
      key("openai", { id: "k-bad", secret: "", tokensUsedTotal: 0 }),
      Object.assign({}, SUB_KEY, { tokensUsedTotal: 500 }),
    ],
    chats,
    prefs: { activeKeyId: "k-ds", activeModel: "deepseek-v4-pro", activeChatId: "long", lang: "ru" },
  };
  const p = await chatPage(Object.assign({ data }, extra));
  p.clock.now = NOW;
  p.ev(`PROVIDERS["openai-subscription"].models = ["gpt-sub-a", "gpt-sub-b"];
    PROVIDERS.openai.models = ["gpt-api"];
    state.subscriptionModelNames = { openai: { "gpt-sub-a": "GPT Sub A" } };
    state.directSubscriptions = { openai: { connected: true, status: "connected", label: "me@example.com", accessToken: "tok-SECRET" } };`);
  return p;
}

test("payload: members, retired keys, ages, message cuts, model order and provider status", async () => {
  const p = await bridgePage();
  const payload = payloadOf(p);
  assert.deepEqual(Object.keys(payload), ["lang", "activeModel", "activeModelLabel", "activeKeyId", "providerName", "tokensLabel", "chatCount", "hasKey",
    "subscriptions", "connectedSubscriptions", "hasSubscription", "effort", "models", "chats", "providers"]);
  const head = Object.fromEntries(["lang", "activeModel", "activeModelLabel", "activeKeyId", "providerName", "tokensLabel", "chatCount", "hasKey"].map((k) => [k, payload[k]]));
  assert.deepEqual(head, { lang: "ru", activeModel: "deepseek-v4-pro", activeModelLabel: "deepseek-v4-pro", activeKeyId: "k-ds", providerName: "DeepSeek",
    tokensLabel: "2K", chatCount: 7, hasKey: true });
  assert.deepEqual(payload.subscriptions, {
    openai: { id: "openai", name: "ChatGPT", connected: true, account: "me@example.com", statusText: "Подключено", modelsCount: 2 },
    // The Claude and Antigravity bridge keys carry their built-in model lists.
    anthropic: { id: "anthropic", name: "Claude", connected: false, account: "", statusText: "Не подключено", modelsCount: 4 },
    gemini: { id: "gemini", name: "Gemini", connected: false, account: "Antigravity", statusText: "Не подключено", modelsCount: 1 },
    xai: { id: "xai", name: "Grok", connected: false, account: "", statusText: "Не подключено", modelsCount: 0 },
  });
  assert.deepEqual(payload.connectedSubscriptions, ["openai"]);
  assert.equal(payload.hasSubscription, true);
  assert.deepEqual(payload.effort, { level: "high", options: ["none", "low", "high", "max"] });

  // The active entry first, the rest by provider label; the second DeepSeek
  // key adds nothing; the retired key is nowhere.
  // The bridge keys' entries are left out here: their order is the bridge suite's.
  assert.deepEqual(payload.models.filter((m) => !m.keyId.startsWith("def_")).map((m) => [m.provider, m.id, m.name, m.keyId, m.active]), [
    ["deepseek", "deepseek-v4-pro", "deepseek-v4-pro", "k-ds", true],
    ["openai-subscription", "gpt-sub-a", "GPT Sub A", "openai-subscription", false],
    ["openai-subscription", "gpt-sub-b", "gpt-sub-b", "openai-subscription", false],
    ["deepseek", "deepseek-v4-flash", "deepseek-v4-flash", "k-ds", false],
    ["deepseek", "deepseek-chat", "deepseek-chat", "k-ds", false],
    ["deepseek", "my-own", "my-own · своя", "k-ds", false],
    ["openai", "gpt-api", "gpt-api", "k-bad", false],
  ]);
  assert.ok(payload.models.every((m) => typeof m.limitText === "string" && typeof m.context === "number"));

  assert.deepEqual(payload.chats.map((c) => [c.id, c.title, c.age, c.projectId]), [
    ["p1", "In project", "сейчас", "proj"], ["a1", "Age 59999", "сейчас", null], ["a2", "Age 60000", "1м", null],
    ["a3", "Age 3599999", "59м", null], ["long", "Long", "1ч", null], ["a4", "Age 86400000", "1д", null], ["a0", "Новый чат", "", null],
  ]);
  const long = payload.chats.find((c) => c.id === "long");
  assert.equal(long.messageCount, 45);
  assert.equal(long.messages.length, 39, "the last 40, less the empty one");
  assert.deepEqual(long.messages[0], { role: "assistant", content: "m5", model: "deepseek-chat" });
  assert.deepEqual(long.messages.at(-3), { role: "assistant", content: "tool out", model: "" });
  assert.deepEqual(long.messages.at(-2), { role: "user", content: "shown", model: "" });
  assert.equal(long.messages.at(-1).content.length, 12000);
  assert.equal(long.messages.at(-1).role, "assistant");
  assert.deepEqual([long.modelLabel, long.provider], ["deepseek-chat", "DeepSeek"]);
  const inProject = payload.chats.find((c) => c.id === "p1");
  assert.deepEqual([inProject.modelLabel, inProject.provider], ["gpt-sub-b", "ChatGPT · подписка"]);

  assert.deepEqual(payload.providers.filter((p) => !p.id.startsWith("def_")), [
    { id: "k-ds", name: "DeepSeek", status: "ok", modelsCount: 4, tokens: 1200 },
    { id: "k-ds2", name: "DeepSeek", status: "ok", modelsCount: 0, tokens: 300 },
    { id: "k-bad", name: "OpenAI", status: "error", modelsCount: 1, tokens: 0 },
    { id: "openai-subscription", name: "ChatGPT · подписка", status: "ok", modelsCount: 2, tokens: 500 },
  ]);
});

test("payload: no secret or token ever enters it", async () => {
  const p = await bridgePage();
  const text = JSON.stringify(payloadOf(p));
  for (const secret of ["sk-test-0123456789", "@kelvaris-vault", "tok-SECRET"]) assert.ok(!text.includes(secret), secret);
});

// Serves the Talix asset, and a look-alike page elsewhere on the origin.
class FramesLoader extends TalixLoader {
  fetch(url) {
    if (new URL(url).pathname === "/assets/other.html") {
      return Promise.resolve(Buffer.from("<script>window.KelvarisTalix = { apply() { window.got = (window.got || 0) + 1; } };</script>"));
    }
    return super.fetch(url);
  }
}
async function until(check) {
  for (let i = 0; i < 400 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(check(), "timed out");
}

test("pushes: a debounced push after saves, the frame's cadence, only in Talix and only to the Talix asset", async () => {
  const p = await bridgePage({ load: { resources: new FramesLoader() } });
  const frame = p.$("talixFrame");
  p.ev('applyInterfaceMode("talix", false)');
  await until(() => frame.contentWindow && frame.contentWindow.KelvarisTalix && frame.contentWindow.document.readyState === "complete");
  const pushes = [];
  frame.contentWindow.KelvarisTalix.apply = () => pushes.push(p.clock.now);
  // Find the phase of the 2,000 ms cadence, and start just after a tick.
  await p.clock.advance(2000);
  const tick = pushes.at(-1);
  await p.clock.advance(tick + 2001 - p.clock.now);
  pushes.length = 0;
  const start = p.clock.now;
  p.ev("saveAll()");
  await p.clock.advance(100);
  p.ev("saveAll()");
  await p.clock.advance(349);
  assert.deepEqual(pushes, []);
  await p.clock.advance(1000);
  assert.deepEqual(pushes, [start + 450]);
  await p.clock.advance(600);
  assert.deepEqual(pushes, [start + 450, tick + 4000], "the cadence");

  // Back in the standard chat: neither saves nor the cadence push.
  p.ev('applyInterfaceMode("kelvaris", false)');
  pushes.length = 0;
  p.ev("saveAll()");
  await p.clock.advance(4500);
  assert.deepEqual(pushes, []);

  // A frame that shows another page of the origin gets nothing.
  p.ev('applyInterfaceMode("talix", false)');
  frame.setAttribute("src", "/assets/other.html");
  await until(() => frame.contentWindow.location.pathname === "/assets/other.html" && frame.contentWindow.KelvarisTalix);
  p.ev("KelvarisHost.refresh()");
  await p.clock.advance(2500);
  assert.equal(frame.contentWindow.got, undefined);
});

// The host's editing members on a fixture of chats.
async function hostPage(chats, activeChatId) {
  const data = { keys: [key("deepseek", { id: "k-ds" })], chats, prefs: { activeKeyId: "k-ds", activeModel: "deepseek-v4-pro", activeChatId, lang: "ru" } };
  return chatPage({ data });
}
const ids = (p) => p.ev("state.chats.map((c) => c.id).join(',')");

test("host: deleteChat and renameChat", async () => {
  const cases = [
    // chats (id:project), active, deleted id, answer, then active, remaining
    { chats: "a:P b:P c:P", active: "b", id: "b", answer: true, then: "a", left: "a,c" },
    { chats: "a:P b: c:", active: "a", id: "a", answer: true, then: "b", left: "b,c" },
    { chats: "a: b:", active: "a", id: "b", answer: true, then: "a", left: "a" },
    { chats: "a:", active: "a", id: "zz", answer: false, then: "a", left: "a" },
    { chats: "a:", active: "a", id: "", answer: false, then: "a", left: "a" },
    { chats: "a:", active: "a", id: 7, answer: false, then: "a", left: "a" },
  ];
  for (const c of cases) {
    const chats = c.chats.split(" ").map((s, i) => {
      const [id, project] = s.split(":");
      return Object.assign({ id, title: id, createdAt: 100 - i, messages: [] }, project ? { projectId: project } : {});
    });
    const p = await hostPage(chats, c.active);
    p.win.__id = c.id;
    assert.equal(p.ev("KelvarisHost.deleteChat(window.__id)"), c.answer, JSON.stringify(c));
    assert.deepEqual([p.ev("state.activeChatId"), ids(p)], [c.then, c.left], JSON.stringify(c));
  }

  // The last chat gone: a new one takes its place.
  const p = await hostPage([{ id: "only", title: "Only", createdAt: 1, messages: [] }], "only");
  assert.equal(p.ev('KelvarisHost.deleteChat("only")'), true);
  assert.equal(p.ev("state.chats.length"), 1);
  assert.notEqual(p.ev("state.activeChatId"), "only");
  assert.equal(p.ev("state.chats[0].id"), p.ev("state.activeChatId"));

  for (const [id, title, answer, stored] of [
    ["only2", "  Новое имя  ", true, "Новое имя"],
    ["only2", "   ", false, "Old"],
    ["only2", 5, false, "Old"],
    ["missing", "Name", false, "Old"],
  ]) {
    const q = await hostPage([{ id: "only2", title: "Old", createdAt: 1, messages: [] }], "only2");
    q.win.__args = [id, title];
    assert.equal(q.ev("KelvarisHost.renameChat(...window.__args)"), answer, `${id} ${title}`);
    assert.equal(q.ev("state.chats[0].title"), stored);
  }
});

test("host: setEffort, send and disconnectSubscription", async () => {
  const p = await bridgePage();
  const efforts = () => JSON.stringify(p.ev("state.modelEfforts"));
  const before = efforts();
  for (const [level, context] of [["ultra", undefined], ["", undefined], ["low", { provider: "deepseek", model: "deepseek-chat" }], [3, undefined]]) {
    p.win.__args = [level, context];
    assert.equal(p.ev("KelvarisHost.setEffort(...window.__args)"), false, String(level));
    assert.equal(efforts(), before);
  }
  assert.equal(p.ev('KelvarisHost.setEffort("max")'), true);
  assert.equal(p.ev('state.modelEfforts["deepseek::deepseek-v4-pro"]'), "max");
  assert.equal(p.ev('KelvarisHost.setEffort("low", { provider: "deepseek", model: "deepseek-v4-flash" })'), true);
  assert.equal(p.ev('state.modelEfforts["deepseek::deepseek-v4-flash"]'), "low");

  // send: nothing for blank text; a subscription key with a model it does not
  // offer sends on its first subscription model, in a new chat.
  assert.equal(p.ev('KelvarisHost.send("   ", {})'), "");
  assert.equal(p.ev("KelvarisHost.send(42)"), "");
  const id = p.ev('KelvarisHost.send("Привет", { keyId: "openai-subscription", model: "gpt-unknown", newChat: true, projectId: "" })');
  assert.ok(id);
  assert.deepEqual(JSON.parse(p.ev(`JSON.stringify((({ keyId, model }) => ({ keyId, model }))(state.chats.find((c) => c.id === ${JSON.stringify(id)})))`)),
    { keyId: "openai-subscription", model: "gpt-sub-a" });
  assert.deepEqual([p.ev("state.activeKeyId"), p.ev("state.activeModel"), p.ev("state.activeChatId")], ["openai-subscription", "gpt-sub-a", id]);

  // Without a usable key: a toast, nothing sent.
  const q = await hostPage([], "");
  q.ev('state.keys = [{ id: "k0", provider: "deepseek", label: "x", secret: "" }]');
  const chats = q.ev("state.chats.length");
  assert.equal(q.ev('KelvarisHost.send("Привет", {})'), "");
  assert.equal(q.$("toast").textContent, "Подключите провайдера в настройках");
  assert.equal(q.ev("state.chats.length"), chats);

  // Disconnecting Grok answers at once; the direct ones refresh afterwards.
  p.ev("window.__refreshes = 0; refreshAllSubscriptions = async () => { window.__refreshes++; }");
  for (const [id, answer, refreshes] of [["xai", true, 0], ["anthropic", true, 1], [9, false, 1], ["bogus", true, 2]]) {
    p.win.__id = id;
    assert.equal(await p.ev("KelvarisHost.disconnectSubscription(window.__id)"), answer, String(id));
    assert.equal(p.ev("window.__refreshes"), refreshes, String(id));
  }
  assert.equal(p.ev("state.hexaCliDisabled.xai"), true);
  assert.equal(await p.ev('KelvarisHost.connectSubscription("bogus")'), false);
});
