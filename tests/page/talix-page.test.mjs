// The Talix page against a fake main-page host: what a payload changes, the
// gate, the selection, sending, the composer's menus, window drag, and the
// page without a host.
import { test } from "node:test";
import assert from "node:assert/strict";
import { talixFrame, talixAlone, fakeHost } from "./support/talix.mjs";

const FAMILY_NAMES = { openai: "ChatGPT", anthropic: "Claude", gemini: "Gemini", xai: "Grok" };
function subs(on) {
  const out = {};
  for (const [id, name] of Object.entries(FAMILY_NAMES)) {
    const connected = on.includes(id);
    out[id] = { id, name, connected, account: connected && id === "openai" ? "me@example.com" : "", statusText: connected ? "Подключено" : "Не подключено", modelsCount: 0 };
  }
  return out;
}
const MODELS = [
  { id: "gpt-a", name: "GPT A", provider: "openai-subscription", providerName: "ChatGPT · подписка", keyId: "openai-subscription", limitText: "ctx 400K", context: 400000 },
  { id: "gpt-b", name: "GPT B", provider: "openai-subscription", providerName: "ChatGPT · подписка", keyId: "openai-subscription", limitText: "", context: 128000 },
  { id: "claude-x", name: "Claude X", provider: "claude-subscription", providerName: "Claude · подписка", keyId: "claude-subscription", limitText: "", context: 0 },
  { id: "xai/grok-4", name: "Grok 4", provider: "opencode-local", providerName: "OpenCode", keyId: "k-oc", limitText: "", context: 0 },
  { id: "opencode/other", name: "Other", provider: "opencode-local", providerName: "OpenCode", keyId: "k-oc", limitText: "", context: 0 },
  { id: "ds", name: "DS", provider: "deepseek", providerName: "DeepSeek", keyId: "k-ds", limitText: "", context: 0 },
];
function chat(id, n, extra = {}) {
  const messages = [];
  for (let i = 0; i < n; i++) messages.push({ role: i % 2 ? "assistant" : "user", content: `${id}-${i}`, model: "" });
  return Object.assign({ id, title: `Chat ${id}`, age: "1м", model: "gpt-a", modelLabel: "GPT A", provider: "ChatGPT · подписка", projectId: null, messageCount: n, messages }, extra);
}
function payload(over = {}) {
  const on = over.on || ["openai"];
  const base = {
    lang: "ru", activeModel: "gpt-a", activeModelLabel: "GPT A", activeKeyId: "openai-subscription", providerName: "ChatGPT · подписка",
    tokensLabel: "1K", chatCount: 2, hasKey: true, subscriptions: subs(on), connectedSubscriptions: on, hasSubscription: on.length > 0,
    effort: { level: "medium", options: ["low", "medium", "high"] }, models: MODELS, chats: [chat("c1", 2), chat("c2", 1)],
    providers: [{ id: "openai-subscription", name: "ChatGPT · подписка", status: "ok", modelsCount: 2, tokens: 1000 }],
  };
  delete over.on;
  return Object.assign(base, over);
}
async function framed(answers = {}, missing = []) {
  const fake = fakeHost(Object.assign({ refreshSubscriptions: {}, send: "new-chat", connectSubscription: true, deleteChat: true, renameChat: true }, answers), missing);
  const t = await talixFrame({ host: fake.host });
  return Object.assign(t, { fake });
}
// A scroll box with a fixed layout: height 1,000, view 400, scrolled to `top`.
function fakeScroll(node, top) {
  let value = top;
  Object.defineProperty(node, "scrollHeight", { value: 1000, configurable: true });
  Object.defineProperty(node, "clientHeight", { value: 400, configurable: true });
  Object.defineProperty(node, "scrollTop", { get: () => value, set: (v) => (value = Math.min(v, 600)), configurable: true });
}
// Values made in the page's realm, as plain values of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));
const rowTitles = (t) => [...t.$("recentList").querySelectorAll(".row-title")].map((n) => n.textContent);

test("apply: an equal signature changes nothing; a new message re-renders with the scroll rules", async () => {
  const t = await framed();
  t.apply(payload());
  const firstRow = t.$("recentList").firstChild;
  t.apply(payload());
  assert.equal(t.$("recentList").firstChild, firstRow, "the same payload again: no DOM change");
  // A rename in the main page alone is not part of the signature.
  t.apply(payload({ chats: [chat("c1", 2, { title: "Renamed" }), chat("c2", 1)] }));
  assert.deepEqual(rowTitles(t), ["Chat c1", "Chat c2"]);
  assert.deepEqual(t.fake.named("refreshSubscriptions").length, 0);
  await t.clock.settle();
  assert.equal(t.fake.named("refreshSubscriptions").length, 1, "the first payload asks for a refresh, once");

  // [distance from the bottom, a new message or only another change, followed]
  const cases = [[150, "message", true], [170, "message", false], [150, "other", false], [130, "other", true]];
  for (const [distance, change, followed] of cases) {
    const s = await framed();
    s.apply(payload());
    s.click(s.$("recentList").querySelector(".row-title"));
    assert.ok(s.shown("chatView"));
    fakeScroll(s.$("chatView"), 600 - distance);
    const next = change === "message" ? payload({ chats: [chat("c1", 3), chat("c2", 1)] }) : payload({ tokensLabel: "2K" });
    s.apply(next);
    assert.equal(s.$("chatView").scrollTop, followed ? 600 : 600 - distance, `${distance} ${change}`);
    assert.equal(s.$("messages").children.length, change === "message" ? 3 : 2);
  }
});

test("apply: effort level and model selection", async () => {
  // [first effort, next effort, level sent]
  const efforts = [
    [{ level: "high", options: ["low", "medium", "high"] }, null, "high"],
    [{ level: "high", options: ["low", "medium", "high"] }, { level: "bogus", options: ["low", "high"] }, "high"],
    [{ level: "high", options: ["low", "high"] }, { level: "", options: ["low", "medium"] }, "medium"],
    [{ level: "", options: ["low", "max"] }, null, "low"],
    [{ level: "high", options: [] }, null, ""],
  ];
  for (const [first, next, sent] of efforts) {
    const t = await framed();
    t.apply(payload({ effort: first }));
    if (next) t.apply(payload({ effort: next }));
    t.click(t.$("navNew"));
    t.type("hi");
    t.click(t.$("sendBtn"));
    assert.equal(t.fake.named("send")[0][1].effort, sent, JSON.stringify([first, next]));
  }

  // [connected, active model and key, a previous choice, the model shown]
  const selections = [
    [["openai"], ["gpt-b", "openai-subscription"], null, "GPT B"],
    [["openai"], ["ds", "k-ds"], null, "GPT A"],
    [["openai"], ["gpt-a", "openai-subscription"], "GPT B", "GPT B"],
    [["anthropic"], ["gpt-a", "openai-subscription"], null, "Claude X"],
    [["anthropic", "xai"], ["xai/grok-4", "k-oc"], "Claude X", "Claude X"],
    [[], ["gpt-a", "openai-subscription"], null, "Нет модели"],
  ];
  for (const [on, [activeModel, activeKeyId], chosen, shown] of selections) {
    const t = await framed();
    t.apply(payload({ on, activeModel, activeKeyId, models: MODELS.map((m) => Object.assign({}, m, { active: m.id === "claude-x" })) }));
    if (chosen) {
      t.click(t.$("modelBtn"));
      t.click([...t.$("modelList").querySelectorAll(".option")].find((o) => o.textContent.startsWith(chosen)));
      t.apply(payload({ on, activeModel, activeKeyId, tokensLabel: "9K" }));
    }
    assert.equal(t.$("modelName").textContent, shown, JSON.stringify([on, activeModel, chosen]));
  }
  // The selected model gone: the payload's active model when visible.
  const t = await framed();
  t.apply(payload());
  t.click(t.$("modelBtn"));
  t.click([...t.$("modelList").querySelectorAll(".option")].find((o) => o.textContent.startsWith("GPT B")));
  assert.deepEqual(t.fake.named("selectModel"), [["openai-subscription", "gpt-b"]]);
  t.apply(payload({ models: MODELS.filter((m) => m.id !== "gpt-b") }));
  assert.equal(t.$("modelName").textContent, "GPT A");
});

test("model menu: only connected families, tabs, search, texts and placement", async () => {
  const t = await framed();
  t.apply(payload({ on: ["anthropic", "xai"] }));
  t.click(t.$("modelBtn"));
  const options = () => [...t.$("modelList").querySelectorAll(".option")].map((o) => o.dataset.model);
  assert.deepEqual(options(), ["claude-x", "xai/grok-4"], "ChatGPT models are not offered without ChatGPT");
  assert.deepEqual([...t.$("modelTabs").children].map((b) => b.textContent), ["Все 2", "Claude 1", "Grok 1"]);
  t.click(t.$("modelTabs").children[2]);
  assert.deepEqual(options(), ["xai/grok-4"]);
  t.apply(payload({ on: ["anthropic"] }));
  assert.deepEqual(options(), ["claude-x"], "a tab that is gone falls back to all");
  t.$("modelSearch").value = "zzz";
  t.$("modelSearch").dispatchEvent(new t.win.Event("input"));
  assert.equal(t.$("modelList").textContent, "Модели не найдены.");
  t.apply(payload({ on: [] }));
  assert.equal(t.$("modelList").textContent, "Подключите ChatGPT, Claude, Gemini или Grok, чтобы увидеть модели подписки.");

  // [window, button rect] -> [top, bottom, left, width, max height]
  const place = [
    [[1280, 800], { left: 900, top: 100, bottom: 130 }, ["138px", "", "900px", "360px", "620px"]],
    [[1280, 800], { left: 1100, top: 700, bottom: 730 }, ["", "108px", "912px", "360px", "620px"]],
    [[1280, 400], { left: 10, top: 150, bottom: 180 }, ["188px", "", "10px", "360px", "204px"]],
    [[150, 800], { left: 0, top: 100, bottom: 130 }, ["138px", "", "8px", "180px", "620px"]],
  ];
  for (const [[w, h], rect, [top, bottom, left, width, maxHeight]] of place) {
    Object.assign(t.win, { innerWidth: w, innerHeight: h });
    t.$("modelBtn").getBoundingClientRect = () => Object.assign({ right: rect.left + 100, width: 100, height: 30 }, rect);
    t.$("modelMenu").classList.add("hidden");
    t.click(t.$("modelBtn"));
    const s = t.$("modelMenu").style;
    assert.deepEqual([s.top, s.bottom, s.left, s.width, s.maxHeight], [top, bottom, left, width, maxHeight], JSON.stringify([w, h, rect]));
  }
});

test("gate: opens first and without a subscription, closes only with one; connecting and disconnecting", async () => {
  const t = await framed();
  assert.ok(t.shown("gate"));
  assert.match(t.$("gateList").textContent, /Проверяем подключения…/);
  t.apply(payload({ on: [] }));
  assert.ok(!t.shown("gateClose") && !t.shown("gateContinue"));
  t.click(t.$("gate"));
  assert.ok(t.shown("gate"));
  assert.equal(t.toast(), "Сначала подключите хотя бы одну подписку");
  await t.clock.advance(2399);
  assert.equal(t.toast(), "Сначала подключите хотя бы одну подписку");
  await t.clock.advance(1);
  assert.equal(t.toast(), "");

  t.apply(payload({ on: ["openai"] }));
  assert.ok(t.shown("gate"), "still open from before");
  t.click(t.$("gateContinue"));
  assert.ok(!t.shown("gate"));
  t.apply(payload({ on: ["openai"], tokensLabel: "5K" }));
  assert.ok(!t.shown("gate"), "a payload with a subscription leaves it closed");
  t.apply(payload({ on: [] }));
  assert.ok(t.shown("gate"), "every payload without one reopens it");
  assert.deepEqual([t.$("accName").textContent, t.$("accPlan").textContent, t.$("accAvatar").textContent], ["Kelvaris", "Не подключено", "K"]);
  t.apply(payload({ on: ["openai", "xai"] }));
  assert.deepEqual([t.$("accName").textContent, t.$("accPlan").textContent, t.$("accAvatar").textContent], ["me@example.com", "ChatGPT +1", "G"]);

  // Connect: one at a time, the button waits, then a toast.
  let release;
  t.fake.host.connectSubscription = (id) => {
    t.fake.calls.push(["connectSubscription", id]);
    return new Promise((r) => (release = r));
  };
  const row = (id) => t.$("gateList").querySelector(`[data-family="${id}"]`);
  t.click(t.button(row("anthropic"), "Подключить"));
  assert.equal(t.button(row("anthropic"), "Подождите…").disabled, true);
  assert.match(row("anthropic").textContent, /Подключение…/);
  t.click(t.button(row("gemini"), "Подключить"));
  assert.deepEqual(t.fake.named("connectSubscription"), [["anthropic"]]);
  release(true);
  await t.clock.settle();
  assert.equal(t.toast(), "Claude: подключено");
  assert.ok(t.button(row("anthropic"), "Подключить"));
  t.click(t.button(row("openai"), "Отключить"));
  await t.clock.settle();
  assert.deepEqual(t.fake.named("disconnectSubscription"), [["openai"]]);
  assert.equal(t.toast(), "ChatGPT: отключено");
});

test("sending: the steps, titles, attachments and the slash menu", async () => {
  const t = await framed({ hexaAttachFiles: (files) => files.map((f) => ({ kind: f.image ? "image" : "text", name: f.name })) });
  t.apply(payload());
  t.click(t.$("gateContinue"));
  t.type("x".repeat(50));
  t.click(t.$("navNew"));
  t.type("y".repeat(50));
  t.key(t.$("input"), "Enter");
  assert.equal(t.$("chatTitle").textContent, `${"y".repeat(44)}...`);
  assert.equal(t.$("chatMeta").textContent, "ChatGPT · подписка • GPT A");
  assert.deepEqual(plain(t.fake.named("send")[0]), ["y".repeat(50), { newChat: true, projectId: "", effort: "medium", keyId: "openai-subscription", model: "gpt-a", files: [] }]);
  assert.equal(t.$("input").value, "");

  // Attachments only: the standard question, the chips' names under the text.
  t.$("fileInput").dispatchEvent(new t.win.Event("change"));
  assert.equal(t.fake.named("hexaAttachFiles").length, 0, "no files picked, nothing asked");
  const attach = t.fake.host.hexaAttachFiles;
  t.fake.host.hexaAttachFiles = () => attach([{ name: "a.png", image: true }, { name: "b.txt" }]);
  const chips = () => [...t.$("chips").querySelectorAll(".chip")].map((c) => c.textContent);
  // Drive the picker's handler with files of our own.
  Object.defineProperty(t.$("fileInput"), "files", { value: [{ name: "a.png" }], configurable: true });
  t.$("fileInput").dispatchEvent(new t.win.Event("change"));
  await t.clock.settle();
  assert.deepEqual(chips(), ["🖼a.png✕", "📄b.txt✕"]);
  t.click(t.$("sendBtn"));
  const [text, options] = t.fake.named("send")[1];
  assert.equal(text, "Опиши прикреплённые файлы и изображения.");
  assert.deepEqual(options.newChat, false);
  assert.equal(options.files.length, 2);
  assert.equal([...t.$("messages").querySelectorAll(".bubble")].at(-1).textContent, "Опиши прикреплённые файлы и изображения.\n\n🖼 a.png  📄 b.txt");
  assert.deepEqual(chips(), []);

  // Slash commands.
  t.type("/");
  assert.ok(t.shown("slashMenu"));
  assert.deepEqual([...t.$("slashList").children].map((b) => b.textContent), ["/agent", "/roles", "/model", "/vram", "/notes", "/clear"]);
  t.type("/r");
  t.key(t.$("input"), "Tab");
  assert.equal(t.$("input").value, "/roles code, review, security ");
  t.type("/a");
  t.key(t.$("input"), "Escape");
  assert.ok(!t.shown("slashMenu"));
  t.type("/cl");
  t.click(t.$("slashList").firstChild);
  assert.ok(t.shown("homeView") && !t.shown("dock"));
  assert.equal(t.toast(), "Чат очищен");

  // Without a visible model: the gate and a toast, nothing sent.
  const u = await framed();
  u.apply(payload({ on: ["gemini"] }));
  u.click(u.$("gateContinue"));
  u.click(u.$("navNew"));
  u.type("hi");
  u.click(u.$("sendBtn"));
  assert.ok(u.shown("gate"));
  assert.equal(u.toast(), "Нет доступных моделей подписки");
  assert.equal(u.fake.named("send").length, 0);
});

test("sidebar: rename and delete dialogs", async () => {
  const t = await framed();
  t.apply(payload());
  t.click(t.$("gateContinue"));
  const row = () => t.$("recentList").querySelector('[data-id="c1"]');
  t.click(row().querySelector(".row-rename"));
  assert.equal(t.$("dialogTitle").textContent, "Переименовать чат");
  t.$("dialogField").value = "   ";
  t.key(t.$("dialogField"), "Enter");
  assert.ok(t.shown("dialog"), "an empty title keeps the dialog open");
  assert.deepEqual(t.fake.named("renameChat"), []);
  t.$("dialogField").value = " Новое ";
  t.key(t.$("dialogField"), "Enter");
  assert.ok(!t.shown("dialog"));
  assert.deepEqual(t.fake.named("renameChat"), [["c1", "Новое"]]);
  assert.equal(row().querySelector(".row-title").textContent, "Новое");
  assert.equal(t.toast(), "Название чата обновлено");

  t.click(row().querySelector(".row-title"));
  assert.deepEqual(t.fake.named("selectChat"), [["c1"]]);
  t.click(row().querySelector(".row-delete"));
  assert.equal(t.$("dialogText").textContent, "«Новое» и все его сообщения будут удалены.");
  t.click(t.$("dialogConfirm"));
  assert.deepEqual(t.fake.named("deleteChat"), [["c1"]]);
  assert.equal(row(), null);
  assert.ok(t.shown("homeView"));
  assert.equal(t.toast(), "Чат удалён");
});

test("drag: a left press on the top strip, not on a control", async () => {
  const t = await framed();
  const zone = t.doc.createElement("div");
  zone.innerHTML = '<span id="plain">x</span><button id="b">b</button><a id="a" href="#">a</a><input id="i"><div id="e" contenteditable="true">e</div>' +
    '<div role="button" id="r">r</div><div class="no-drag"><span id="n">n</span></div><select id="s"></select>';
  t.doc.body.append(zone);
  const cases = [["plain", 0, 10, 1], ["plain", 0, 38, 1], ["plain", 0, 39, 0], ["plain", 2, 10, 0], ["b", 0, 10, 0], ["a", 0, 10, 0], ["i", 0, 10, 0],
    ["e", 0, 10, 0], ["r", 0, 10, 0], ["n", 0, 10, 0], ["s", 0, 10, 0]];
  for (const [id, button, y, drags] of cases) {
    const before = t.fake.named("drag").length;
    t.$(id).dispatchEvent(new t.win.MouseEvent("mousedown", { bubbles: true, button, clientY: y }));
    assert.equal(t.fake.named("drag").length - before, drags, `${id} ${button} ${y}`);
  }
});

test("without a host: toasts and nothing else", async () => {
  // Opened on its own, and inside a frame that is not the main page's Talix frame.
  const fake = fakeHost();
  for (const t of [talixAlone(), await talixFrame({ host: fake.host, frameId: "otherFrame" })]) {
    t.win.KelvarisTalix.showConnections();
    t.click(t.button(t.$("gateList").querySelector('[data-family="openai"]'), "Подключить"));
    assert.equal(t.toast(), "Откройте Talix внутри Kelvaris, чтобы подключить подписку");
    t.apply(payload());
    t.click(t.$("gateContinue"));
    t.click(t.$("navNew"));
    t.type("hello");
    t.click(t.$("sendBtn"));
    assert.equal(t.toast(), "Talix работает только внутри Kelvaris");
    Object.defineProperty(t.$("fileInput"), "files", { value: [{ name: "a.txt" }], configurable: true });
    t.$("fileInput").dispatchEvent(new t.win.Event("change"));
    assert.equal(t.toast(), "Talix работает только внутри Kelvaris");
    t.doc.body.dispatchEvent(new t.win.MouseEvent("mousedown", { bubbles: true, button: 0, clientY: 5 }));
  }
  assert.deepEqual(fake.calls, []);
});

test("payload strings are shown as text", async () => {
  const evil = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';
  const t = await framed();
  t.apply(payload({
    on: ["openai"],
    subscriptions: Object.assign(subs(["openai"]), { openai: { id: "openai", name: "ChatGPT", connected: true, account: evil, statusText: evil } }),
    models: [Object.assign({}, MODELS[0], { name: evil, providerName: evil, limitText: evil })],
    chats: [chat("c1", 2, { title: evil, age: evil, provider: evil, modelLabel: evil, messages: [{ role: "user", content: evil }, { role: "assistant", content: evil, model: evil }] })],
    providers: [{ id: "openai-subscription", name: evil, status: "ok", modelsCount: 1, tokens: 1 }],
  }));
  t.click(t.$("gateContinue"));
  t.click(t.$("recentList").querySelector(".row-title"));
  t.click(t.$("modelBtn"));
  t.click(t.$("usageBtn"));
  t.click(t.$("recentList").querySelector(".row-delete"));
  t.fake.host.hexaAttachFiles = () => [{ kind: "text", name: evil }];
  Object.defineProperty(t.$("fileInput"), "files", { value: [{ name: "a" }], configurable: true });
  t.$("fileInput").dispatchEvent(new t.win.Event("change"));
  await t.clock.settle();
  assert.equal(t.doc.querySelectorAll("img, script:not(:first-of-type)").length, 0);
  assert.equal(t.win.pwned, undefined);
  for (const id of ["accName", "chatTitle", "messages", "modelName", "modelList", "usageList", "dialogText", "chips", "recentList"]) {
    assert.ok(t.$(id).textContent.includes(evil), id);
  }
});

test("navigation labels follow the payload's language", async () => {
  const t = await framed();
  const labels = () => [t.$("navNew").textContent, t.$("menuExit").textContent, t.$("chatHomeBtn").textContent, t.$("usageBtn").textContent, t.$("input").placeholder];
  t.apply(payload({ lang: "en" }));
  assert.deepEqual(labels(), ["New session", "Back to Kelvaris", "Home", "View Usage", "How can I help you today?"]);
  t.apply(payload({ lang: "ru", tokensLabel: "7K" }));
  assert.deepEqual(labels(), ["Новая сессия", "Вернуться в Kelvaris", "На главную", "Использование", "Чем я могу помочь сегодня?"]);
});
