// Sending, the per-chat queue and one turn: what is written into the
// transcript on success, stop and failure, and what survives a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage } from "./support/chat.mjs";

const KEY = { id: "k1", provider: "custom", label: "Mine", secret: "sk-test-0123456789", baseUrl: "http://127.0.0.1:9/v1", validation: { status: "connected", message: "", models: [] } };

// A page with one key and model, whose model replies only when the test says
// (the retry policy's attempt loop stands in for the provider).
async function turnPage(opts = {}) {
  const p = await chatPage(opts);
  p.ev(`PROVIDERS.custom = { name: "Custom API", baseUrl: "", models: ["m1"] }`);
  p.win.__key = structuredClone(KEY);
  p.ev("state.keys = [window.__key]; state.activeKeyId = 'k1'; state.activeModel = 'm1'; renderKeysUI();");
  const calls = [];
  p.win.runChatAttempts = (key, model, chat, signal) =>
    new Promise((resolve, reject) => {
      const last = chat.messages.filter((m) => m.role === "user").pop();
      const call = { chatId: chat.id, text: last ? last.content : "", model, key, resolve, reject, signal };
      calls.push(call);
      signal.addEventListener("abort", () => reject(new p.win.DOMException("Aborted", "AbortError")));
    });
  const send = async (text) => {
    p.$("promptInput").value = text;
    p.$("sendBtn").click();
    await p.clock.advance(10);
  };
  const answer = async (i, text, usage) => {
    calls[i].resolve({ text, usage, modelLabel: "m1 (Mine)", key: p.ev("state.keys[0]") });
    await p.clock.advance(10);
  };
  const chat = () => p.ev("getActiveChat()");
  return Object.assign(p, { calls, send, answer, chat });
}

const queuedTexts = (p) => [...p.$("chatQueueView").querySelectorAll(".queue-text")].map((n) => n.textContent);
const queueButton = (p, row, label) => [...p.$("chatQueueView").querySelectorAll(".queue-row")[row].querySelectorAll("button")].find((b) => b.textContent === label);

test("a turn: queued while one runs, answered, usage counted", async () => {
  const p = await turnPage();
  await p.send("hello there");
  assert.equal(p.calls.length, 1);
  assert.equal(p.ev("state.isGenerating"), true);
  assert.equal(p.$("stopBtn").classList.contains("hidden"), false);
  assert.equal(p.$("sendBtn").textContent, "Queue message");
  assert.equal(p.chat().title, "hello there");
  await p.answer(0, "**hi**", { promptTokens: 5, completionTokens: 7, totalTokens: 12 });
  const msgs = JSON.parse(p.ev("JSON.stringify(getActiveChat().messages)"));
  assert.deepEqual(msgs.map((m) => [m.role, m.content, m.model ?? null]), [["user", "hello there", null], ["assistant", "**hi**", "m1 (Mine)"]]);
  assert.ok(msgs[1].completedAt > 0);
  assert.deepEqual([p.ev("state.keys[0].tokensUsedPrompt"), p.ev("state.keys[0].tokensUsedCompletion"), p.ev("state.keys[0].tokensUsedTotal")], [5, 7, 12]);
  assert.equal(p.ev("state.isGenerating"), false);
  assert.equal(p.$("stopBtn").classList.contains("hidden"), true);
  assert.equal(p.$("statusLabel").textContent, "Ready");
  assert.equal(p.$("sendBtn").textContent, "Send");
  assert.equal(p.$("messagesList").querySelector(".msg-prose strong").textContent, "hi");
  assert.equal(p.$("messagesList").querySelector(".msg-usage").textContent, "↑5 · ↓7 tok");
  p.win.close();
});

test("the queue: order, edit, remove and send now", async () => {
  const p = await turnPage();
  await p.send("first");
  await p.send("second");
  await p.send("third");
  await p.send("fourth");
  assert.deepEqual(queuedTexts(p), ["second", "third", "fourth"]);
  assert.equal(p.$("chatQueueView").querySelector(".queue-title").textContent, "Queued · 3");
  // Remove the last one.
  queueButton(p, 2, "Remove").click();
  assert.deepEqual(queuedTexts(p), ["second", "third"]);
  // Edit the first: an empty text stays open, Ctrl+Enter saves the trimmed text.
  queueButton(p, 0, "Edit").click();
  const field = p.$("chatQueueView").querySelector("textarea");
  field.value = "   ";
  field.dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
  assert.ok(p.$("chatQueueView").querySelector("textarea"), "an empty edit keeps the field open");
  field.value = "  second edited ";
  field.dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
  assert.deepEqual(queuedTexts(p), ["second edited", "third"]);
  // Escape cancels an edit.
  queueButton(p, 1, "Edit").click();
  const f2 = p.$("chatQueueView").querySelector("textarea");
  f2.value = "changed";
  f2.dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.deepEqual(queuedTexts(p), ["second edited", "third"]);
  // "Send now" on the third stops the running reply and runs it next.
  assert.equal(queueButton(p, 1, "Send now").title, "Stop the current response and send this message");
  queueButton(p, 1, "Send now").click();
  await p.clock.advance(20);
  assert.deepEqual(p.calls.map((c) => c.text), ["first", "third"]);
  const afterStop = JSON.parse(p.ev("JSON.stringify(getActiveChat().messages.map((m) => [m.role, m.content]))"));
  assert.deepEqual(afterStop.slice(0, 2), [["user", "first"], ["assistant", "*[Stopped]*"]]);
  assert.equal(p.chat().messages[1].transportError, true);
  assert.equal(p.chat().messages[1].model, "System");
  await p.answer(1, "three");
  await p.answer(2, "two");
  assert.deepEqual(p.calls.map((c) => c.text), ["first", "third", "second edited"]);
  assert.deepEqual(queuedTexts(p), []);
  assert.equal(p.$("chatQueueView").classList.contains("hidden"), true);
  p.win.close();
});

test("another chat's message waits for the running main-chat turn", async () => {
  const p = await turnPage();
  await p.send("in chat A");
  const a = p.chat().id;
  p.ev("createNewChat()");
  await p.send("in chat B");
  assert.equal(p.calls.length, 1, "one main-lane turn at a time");
  assert.deepEqual(queuedTexts(p), ["in chat B"]);
  await p.answer(0, "A done");
  assert.equal(p.calls.length, 2);
  assert.notEqual(p.calls[1].chatId, a);
  await p.answer(1, "B done");
  assert.equal(p.ev(`state.chats.find((c) => c.id === ${JSON.stringify(a)}).messages.length`), 2);
  p.win.close();
});

test("the stop button and failures always end the generation", async () => {
  const cases = [
    { name: "stop", act: (p) => p.$("stopBtn").click(), content: "*[Stopped]*", status: "Stopped" },
    { name: "error", act: (p) => p.calls[0].reject(Object.assign(new Error("boom"), { status: 400 })), content: "**Error:** boom", status: "Error" },
    {
      name: "error without any text",
      act: (p) => {
        p.win.friendlyApiError = () => "";
        p.calls[0].reject(new Error(""));
      },
      content: "The request failed.",
      status: "Error",
    },
    {
      name: "failure while recording the failure",
      act: (p) => {
        p.win.friendlyApiError = () => {
          throw new Error("formatter broke");
        };
        p.calls[0].reject(new Error("boom"));
      },
      content: null,
      status: null,
    },
  ];
  for (const c of cases) {
    const p = await turnPage();
    await p.send("question");
    c.act(p);
    await p.clock.advance(500);
    assert.equal(p.ev("state.isGenerating"), false, c.name);
    assert.equal(p.ev("state.abortController"), null, c.name);
    assert.equal(p.ev("state.generationChatId"), null, c.name);
    assert.equal(p.$("stopBtn").classList.contains("hidden"), true, c.name);
    assert.equal(p.ev("activeRequests.size"), 0, c.name);
    if (c.content !== null) {
      const last = p.chat().messages.at(-1);
      assert.deepEqual([last.role, last.content, last.model, last.transportError], ["assistant", c.content, "System", true], c.name);
      assert.equal(p.$("statusLabel").textContent, c.status, c.name);
    }
    // The next message runs normally.
    await p.send("again");
    assert.equal(p.calls.length, 2, c.name);
    p.win.close();
  }
});

test("regenerate drops only a trailing assistant message and repeats the last question", async () => {
  const cases = [
    { name: "after an error", messages: [["user", "q1"], ["assistant", "a1"], ["user", "q2"], ["assistant", "**Error:** x"]], kept: 3 },
    { name: "after an unanswered question", messages: [["user", "q1"], ["assistant", "a1"], ["user", "q2"]], kept: 3 },
  ];
  for (const c of cases) {
    const p = await turnPage();
    p.win.__msgs = c.messages.map(([role, content]) => ({ role, content }));
    p.ev("getActiveChat().messages = window.__msgs; renderMessages();");
    p.$("regenBtn").click();
    await p.clock.advance(10);
    assert.equal(p.calls.length, 1, c.name);
    assert.equal(p.calls[0].text, "q2", c.name);
    assert.deepEqual(p.chat().messages.map((m) => m.content).slice(0, c.kept), ["q1", "a1", "q2"], c.name);
    assert.equal(p.chat().messages.filter((m) => m.role === "user").length, 2, "no new user message");
    await p.answer(0, "a2");
    assert.equal(p.chat().messages.at(-1).content, "a2");
    p.win.close();
  }
});

test("the user message of a turn", async () => {
  const p = await turnPage();
  const cases = [
    { name: "text", text: "Hi", files: [], roles: [], content: "Hi", display: "Hi" },
    {
      name: "only a text file",
      text: "",
      files: [{ kind: "text", name: "a.txt", content: "line" }],
      roles: [],
      content: "Разбери прикреплённые файлы:\n\n[Файл: a.txt]\n```\nline\n```",
      display: "📄 a.txt",
    },
    {
      name: "text, files and images",
      text: "Look",
      files: [
        { kind: "text", name: "b.zip", content: "x" },
        { kind: "image", name: "p.png", mime: "image/png", dataUrl: "data:image/png;base64,AAAA" },
        { kind: "stored", id: "0123456789abcdef0123456789abcdef", name: "q.webp", mime: "image/webp" },
      ],
      roles: [],
      content: "Look\n\n[Файл: b.zip]\n```\nx\n```\n\n[Изображения: p.png, q.webp]",
      display: "Look\n\n📦 b.zip  🖼 p.png  🖼 q.webp",
      attachments: [
        { kind: "image", mime: "image/png", name: "p.png", dataUrl: "data:image/png;base64,AAAA" },
        { kind: "stored", mime: "image/webp", name: "q.webp", id: "0123456789abcdef0123456789abcdef" },
      ],
    },
    {
      name: "selected roles",
      text: "Build it",
      files: [],
      roles: ["coder", "tester"],
      content: "Роли для этой задачи: Кодер (пишет и правит код); Тестировщик (пишет тесты и проверяет сценарии).\nBuild it",
      display: "Build it",
    },
  ];
  for (const c of cases) {
    p.win.__c = c;
    const m = JSON.parse(p.ev("JSON.stringify(buildUserTurn(window.__c.text, window.__c.files, parseAgentText(window.__c.text), window.__c.roles))"));
    assert.equal(m.content, c.content, c.name);
    assert.equal(m.displayContent, c.display, c.name);
    assert.deepEqual(m.attachments, c.attachments, c.name);
  }
  const titles = [
    ["Short title", "Short title"],
    ["x".repeat(40), "x".repeat(30) + "…"],
    ["y".repeat(30), "y".repeat(30)],
    ["", "File review"],
  ];
  for (const [task, title] of titles) assert.equal(p.ev(`chatTitleFrom({ task: ${JSON.stringify(task)}, direct: [] })`), title);
  p.win.close();
});

test("sending refuses what it cannot send", async () => {
  const p = await turnPage();
  p.win.__files = Array.from({ length: 7 }, (_, i) => ({ kind: "image", name: `i${i}.png`, mime: "image/png", dataUrl: "data:image/png;base64,AA" }));
  p.ev("state.attachedFiles = window.__files");
  await p.send("pics");
  assert.equal(p.calls.length, 0);
  assert.equal(p.$("toast").textContent, "Attach up to 6 images per message.");
  assert.equal(p.ev("state.attachedFiles.length"), 7, "nothing was taken from the composer");
  p.ev("state.attachedFiles = []; state.activeModel = ''");
  await p.send("no model");
  assert.equal(p.$("toast").textContent, "Choose a model");
  p.ev("state.activeKeyId = null");
  await p.send("no key");
  assert.equal(p.$("toast").textContent, "Connect a provider in “API Keys”");
  assert.equal(p.$("keysModal").classList.contains("hidden"), false);
  assert.equal(p.calls.length, 0);
  // A queued job whose key was deleted shows the removed-provider notice.
  p.ev("state.activeKeyId = 'k1'; state.activeModel = 'm1'; hideModalShell(el.keysModal);");
  await p.clock.advance(600);
  await p.send("one");
  await p.send("two");
  p.ev("state.keys = []");
  p.calls[0].reject(new Error("x"));
  await p.clock.advance(50);
  assert.equal(p.calls.length, 1);
  assert.equal(p.$("toast").textContent, "The queued message provider was removed");
  p.win.close();
});

test("chats, keys and the selection survive a restart", async () => {
  const p = await turnPage();
  await p.send("remember me");
  await p.answer(0, "```js\nok()\n```");
  p.ev("createNewChat()");
  await p.send("second chat");
  await p.answer(1, "fine");
  await p.clock.advance(500);
  const saved = p.srv.saves.at(-1).body;
  assert.equal(saved.chats.length, 2);
  p.win.close();
  // A new page on the saved document.
  const q = await chatPage({ data: saved });
  assert.equal(q.ev("state.chats.length"), 2);
  assert.equal(q.ev("state.activeKeyId"), "k1");
  assert.equal(q.ev("state.activeModel"), "m1");
  assert.equal(q.$("chatTitle").textContent, "second chat");
  assert.match(q.$("messagesList").textContent, /fine/);
  q.ev(`activateChat(state.chats[1].id)`);
  assert.equal(q.$("messagesList").querySelector(".code-lang").textContent, "js");
  assert.deepEqual([...q.$("chatList").querySelectorAll(".chat-row-title")].map((n) => n.textContent), ["second chat", "remember me"]);
  q.win.close();
});

test("a turn through the model layer and the relay", async () => {
  let reply;
  const p = await chatPage({ providers: async (payload) => (payload.url.endsWith("/chat/completions") ? reply(payload) : null) });
  p.ev(`PROVIDERS.custom = { name: "Custom API", baseUrl: "", models: ["m1"] }`);
  p.win.__key = structuredClone(KEY);
  p.ev("state.keys = [window.__key]; state.activeKeyId = 'k1'; state.activeModel = 'm1'; state.smartRetry = false; renderKeysUI();");
  const send = async (text) => {
    p.$("promptInput").value = text;
    p.$("sendBtn").click();
    await p.clock.advance(2000);
  };
  reply = (payload) => {
    const body = JSON.parse(payload.bodyText);
    assert.equal(body.model, "m1");
    assert.deepEqual(body.messages.at(-1), { role: "user", content: "ping" });
    return { status: 200, body: { choices: [{ message: { content: "pong `ok`" } }], usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 } } };
  };
  await send("ping");
  let last = p.ev("getActiveChat().messages.at(-1)");
  assert.deepEqual([last.content, last.model, last.usage.totalTokens], ["pong `ok`", "m1 (Mine)", 5]);
  assert.equal(p.$("messagesList").querySelector(".inline-code").textContent, "ok");
  // A rate limit becomes a limit card, not an error text.
  reply = () => ({ status: 429, body: { error: { message: "Too many requests" } }, headers: { "retry-after": "30" } });
  await send("again");
  last = p.ev("getActiveChat().messages.at(-1)");
  assert.equal(last.transportError, true);
  assert.equal(last.rateLimit.kind, "rate");
  assert.ok(p.$("messagesList").querySelector(".limit-notice"));
  assert.equal(p.ev("state.isGenerating"), false);
  p.win.close();
});

test("the route chain: the multi-agent pipeline first, the direct request after its failure", async () => {
  const cases = [
    { name: "pipeline answers", pipeline: async () => ({ text: "team answer", usage: { promptTokens: 1, completionTokens: 1, totalTokens: 2 } }), content: "team answer", label: "Agent · m1", direct: 0 },
    { name: "pipeline fails", pipeline: async () => { throw new Error("no planner"); }, content: "direct", label: "m1 (Mine)", direct: 1, toast: "Agent couldn't delegate the task → regular mode" },
    { name: "task not delegated", delegate: false, pipeline: async () => ({ text: "never" }), content: "direct", label: "m1 (Mine)", direct: 1 },
  ];
  for (const c of cases) {
    const p = await turnPage();
    const seen = [];
    p.win.shouldDelegateTask = () => c.delegate !== false;
    p.win.runAgentPipeline = async (key, model, chat, signal, count, forced) => {
      seen.push([model, count, forced]);
      return c.pipeline();
    };
    p.ev("state.modeIdx = 0; state.agentCount = 4");
    await p.send("build the whole thing");
    if (c.direct) await p.answer(0, "direct");
    await p.clock.advance(50);
    const last = p.ev("getActiveChat().messages.at(-1)");
    assert.deepEqual([last.content, last.model], [c.content, c.label], c.name);
    assert.equal(p.calls.length, c.direct, c.name);
    assert.deepEqual(JSON.parse(JSON.stringify(seen)), c.delegate === false ? [] : [["m1", 4, false]], c.name);
    if (c.toast) assert.equal(p.$("toast").textContent, c.toast, c.name);
    // Ask mode never delegates.
    p.ev("state.modeIdx = 2");
    seen.length = 0;
    await p.send("just a question");
    assert.deepEqual(seen, [], c.name);
    p.win.close();
  }
});
