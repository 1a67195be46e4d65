// The Hexaforge page's pure rules, loaded without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hexaLogic } from "./support/hexaforge.mjs";

const { get } = hexaLogic();
const plain = (v) => JSON.parse(JSON.stringify(v));

test("the reasoning level for a model", () => {
  const resolveEffort = get("resolveEffort");
  const offers = (effortOptions, effort = "") => ({ effortOptions, effort });
  const cases = [
    [offers(["low", "medium", "high"]), "high", "high", "an offered request wins"],
    [offers(["low", "medium", "high"], "low"), "xhigh", "low", "an unoffered request falls to the current level"],
    [offers(["low", "medium", "high"]), undefined, "medium", "then medium"],
    [offers(["minimal", "high"]), undefined, "minimal", "then the first offered"],
    [offers(["low", "medium", "high", "xhigh"]), 3, "xhigh", "an old slider position names a level"],
    [offers(["low", "medium", "high", "xhigh"]), 0, "low", "position 0"],
    [offers(["low", "medium", "high"], "high"), 3, "high", "a position whose level is not offered"],
    [offers([]), "high", "", "no levels, none"],
    [null, "high", "", "no model"],
  ];
  for (const [model, requested, want, why] of cases) assert.equal(resolveEffort(model, requested), want, why);
  const effortLabel = get("effortLabel");
  assert.deepEqual(["xhigh", "thinking", "default", "none", "turbo"].map(effortLabel), ["Extra High", "Think", "Default", "None", "turbo"]);
});

test("the agent-task marker on the last line takes 1 to 600 characters", () => {
  const split = get("splitAgentTask");
  const task600 = "t".repeat(600);
  const cases = [
    ["Answer.\n[[agent-task]] Write the tests", { text: "Answer.\n\nWrite the tests", task: "Write the tests" }],
    ["Answer.\n[[agent-task]]\t" + task600, { text: "Answer.\n\n" + task600, task: task600 }],
    ["Answer.\n[[agent-task]] " + task600 + "x", { text: "Answer.\n[[agent-task]] " + task600 + "x", task: "" }],
    ["Answer.\n[[agent-task]]   ", { text: "Answer.\n[[agent-task]]   ", task: "" }],
    ["[[agent-task]] do it\nmore text", { text: "[[agent-task]] do it\nmore text", task: "" }],
    ["[[agent-task]] only", { text: "only", task: "only" }],
  ];
  for (const [text, want] of cases) assert.deepEqual(plain(split(text)), want, JSON.stringify(text).slice(0, 60));
});

test("a reply's usage counts only when reported and finite", () => {
  const replyUsage = get("replyUsage");
  const cases = [
    [{ promptTokens: 10, completionTokens: 5 }, { promptTokens: 10, completionTokens: 5, totalTokens: 15 }],
    [{ promptTokens: 10, completionTokens: 5, totalTokens: 20, cachedTokens: 4, cacheInputTokens: 10 },
      { promptTokens: 10, completionTokens: 5, totalTokens: 20, cachedTokens: 4, cacheInputTokens: 10 }],
    [{ promptTokens: 10, completionTokens: 5, estimated: true }, null],
    [{ promptTokens: 10 }, null],
    [{ promptTokens: "x", completionTokens: 5 }, null],
    [{ promptTokens: Infinity, completionTokens: 5 }, null],
    [null, null],
  ];
  for (const [usage, want] of cases) assert.deepEqual(plain(replyUsage(usage)), want, JSON.stringify(usage));
});

test("the stored mode reads as Ask unless it is Agent or Plan", () => {
  const readHistoryDocument = get("readHistoryDocument");
  for (const [mode, want] of [["Agent", "Agent"], ["Plan", "Plan"], ["Ask", "Ask"], ["agent", "Ask"], [7, "Ask"], [undefined, "Ask"]]) {
    assert.equal(readHistoryDocument({ mode }).mode, want, String(mode));
  }
  const doc = readHistoryDocument({ chats: [{ id: "a" }, null, "x", [1]], projects: "no", pinned: [{ id: "p" }] });
  assert.deepEqual(plain(doc), { pinned: [{ id: "p" }], chats: [{ id: "a" }], agents: [], projects: [], mode: "Ask", sessionUsage: [] });
});

test("an old q/a record shows as one question and one answer", () => {
  const conversationMessages = get("conversationMessages");
  assert.deepEqual(plain(conversationMessages({ q: "Why?", a: "Because.", model: "M" })), [
    { role: "user", text: "Why?" },
    { role: "assistant", text: "Because.", model: "M" },
  ]);
  const conv = { q: "Why?", a: "Because." };
  get("ensureMessages")(conv);
  assert.equal(conv.messages.length, 2);
  assert.equal("q" in conv, false);
});

test("a stored document never holds a pending message", () => {
  const historyDocument = get("historyDocument");
  const running = { role: "assistant", pending: "running" };
  const data = {
    pinned: [],
    chats: [{ id: "c", messages: [{ role: "user", text: "hi" }, running] }],
    agents: [{ id: "a", messages: [{ role: "assistant", pending: "queued" }] }],
    projects: [{ id: "p", name: "P", chats: [{ id: "pc", messages: [{ role: "user", text: "x" }, running] }] }],
    mode: "Plan",
    sessionUsage: [],
  };
  const doc = historyDocument(data);
  assert.deepEqual(doc.chats[0].messages, [{ role: "user", text: "hi" }]);
  assert.deepEqual(doc.agents[0].messages, []);
  assert.deepEqual(doc.projects[0].chats[0].messages, [{ role: "user", text: "x" }]);
  assert.equal(data.chats[0].messages.length, 2, "the page's own lists keep their running turns");
});

test("cuts keep whole characters and stored texts are well formed", () => {
  const title = get("newConversationTitle");
  const emoji = "😀".repeat(50);
  assert.equal(title(emoji, []), "😀".repeat(44));
  assert.equal(title("a".repeat(43) + "😀x", []), "a".repeat(43) + "😀");
  assert.equal(title("", [{ name: "a.txt" }, { name: "b.png" }]), "a.txt, b.png");
  const wellFormedText = get("wellFormedText");
  assert.equal(wellFormedText("a\ud83db\ude00"), "a\ufffdb\ufffd");
  assert.equal(wellFormedText("😀"), "😀");
});

test("a composer message carries text files as blocks and images apart", () => {
  const compose = get("composeUserMessage");
  const message = plain(compose("Look", [
    { kind: "text", name: "a.txt", content: "AAA" },
    { kind: "stored", id: "0123456789abcdef0123456789abcdef", name: "p.png" },
  ]));
  assert.equal(message.text, "Look\n\n[Файл: a.txt]\nAAA");
  assert.equal(message.displayText, "Look\n📄 a.txt");
  assert.equal(message.copyText, "Look");
  assert.equal(message.images.length, 1);
  assert.equal(compose("", [{ kind: "text", name: "a.txt", content: "A" }]).copyText, "[Файл: a.txt]\nA");
});
