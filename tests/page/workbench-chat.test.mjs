// The second-chat tab: its copied composer with ids of its own, attachments,
// where a queued message goes, the text it sends, and what a failure leaves.
import { test } from "node:test";
import assert from "node:assert/strict";
import { workbenchPage, workbenchFunctions } from "./support/workbench.mjs";

const KEYS = [
  { id: "k-api", provider: "openai", label: "OpenAI key", secret: "sk-1", customModel: "gpt-4o" },
  { id: "k-codex", provider: "openai-subscription", subscription: "openai", label: "ChatGPT", secret: "@kelvaris-sub" },
];
const click = (w, node) => node.dispatchEvent(new w.MouseEvent("click", { bubbles: true }));

test("copied controls get the tab's ids; the former id and url(#id) references follow", () => {
  const { wbPrefixIds, window: w } = workbenchFunctions(["chat.js"], ["wbPrefixIds"]);
  const box = w.document.createElement("div");
  box.innerHTML =
    '<div id="composerStack"><svg><defs><linearGradient id="g1"></linearGradient><clipPath id="c1"></clipPath></defs>' +
    '<path fill="url(#g1)" stroke="url( #g1 )" clip-path="url(#c1)" filter="url(#elsewhere)"></path></svg>' +
    '<textarea id="promptInput"></textarea><span class="plain"></span></div>';
  const copy = wbPrefixIds(box.firstChild, "tab7");
  assert.equal(copy.id, "tab7-composerStack");
  assert.equal(copy.getAttribute("data-chat-control"), "composerStack");
  assert.equal(copy.querySelector("textarea").id, "tab7-promptInput");
  assert.equal(copy.querySelector("textarea").getAttribute("data-chat-control"), "promptInput");
  const path = copy.querySelector("path");
  assert.deepEqual(
    ["fill", "stroke", "clip-path", "filter"].map((n) => path.getAttribute(n)),
    ["url(#tab7-g1)", "url(#tab7-g1)", "url(#tab7-c1)", "url(#elsewhere)"]
  );
  assert.equal(copy.querySelector(".plain").hasAttribute("data-chat-control"), false);
});

test("the envelope of attached files and the route of a queued message", () => {
  const { wbAttachedText, wbChatRoute } = workbenchFunctions(["chat.js"], ["wbAttachedText", "wbChatRoute"]);
  assert.equal(
    wbAttachedText("Look", [{ name: 'a "b".txt', content: "one\ntwo" }, { name: "c.md", content: "" }]),
    'Look\n\n<attached_file name="a \\"b\\".txt">\none\ntwo\n</attached_file>\n\n<attached_file name="c.md">\n\n</attached_file>'
  );
  assert.equal(wbAttachedText("", []), "");
  const sub = { subscription: "openai" };
  const api = { provider: "openai" };
  const cases = [
    // key, mode, local agent, route
    [sub, "Agent", false, "agent"],
    [sub, "Plan", false, "agent"],
    [sub, "Ask", false, "ask"],
    [api, "Agent", false, "tool"],
    [api, "Plan", false, "tool"],
    [api, "Ask", false, "ask"],
    [api, "Ask", true, "local"],
    [sub, "Agent", true, "local"],
  ];
  for (const [key, mode, local, route] of cases) assert.equal(wbChatRoute(key, mode, local), route, `${mode} ${local}`);
});

// A page with the second chat open on chat c1 and the keys above.
async function chatTab(extra = {}) {
  const b = await workbenchPage(Object.assign({ prefs: { keys: KEYS, activeKeyId: "k-api", activeModel: "gpt-4o" } }, extra));
  b.state.keys = KEYS.map((k) => Object.assign({}, k));
  const tab = b.wb.openChat("c1");
  await b.settle();
  const view = () => b.doc.querySelector('#workbenchDock .wb-view[data-kind="chat"]');
  const control = (id) => view().querySelector(`[data-chat-control="${id}"]`);
  return Object.assign(b, { tab, view, control });
}

test("attachments: over 5 MB refused, text cut to 60,000 characters, a zip becomes its extracted text", async () => {
  const b = await chatTab({ pageFunctions: () => ({ extractZipToText: async (file) => "extracted " + file.name }) });
  const big = new b.w.File([new Uint8Array(6 * 1024 * 1024)], "big.bin");
  const long = new b.w.File(["x".repeat(100000)], "long.txt");
  const zip = new b.w.File(["PK"], "src.zip");
  const input = b.view().querySelector('input[type="file"]');
  Object.defineProperty(input, "files", { value: [big, long, zip], configurable: true });
  input.dispatchEvent(new b.w.Event("change"));
  await b.settle();
  assert.deepEqual(JSON.parse(JSON.stringify(b.tab.files.map((f) => [f.name, f.content.length]))), [["long.txt", 60000], ["src.zip", 17]]);
  assert.ok(b.doc.body.textContent.includes("File exceeds 5 MB"));
  assert.equal(b.control("attachChipWrap").textContent.includes("long.txt"), true);
});

test("a queued message: the route's call, the envelope sent, the user message shown, the answer recorded", async () => {
  const llm = [];
  const b = await chatTab({
    pageFunctions: () => ({
      callLLM: async (key, model, messages) => {
        llm.push({ key: key.id, model, messages });
        return { text: "Answer", usage: { promptTokens: 3, completionTokens: 1, totalTokens: 4 } };
      },
    }),
  });
  b.tab.files = [{ name: "n.txt", content: "note" }];
  const input = b.control("promptInput");
  input.value = "Hello";
  click(b.w, b.control("sendBtn"));
  await b.settle();
  const chat = b.state.chats.find((c) => c.id === "c1");
  const sent = 'Hello\n\n<attached_file name="n.txt">\nnote\n</attached_file>';
  assert.deepEqual(JSON.parse(JSON.stringify(chat.messages[0])), { role: "user", content: sent, displayContent: "Hello" });
  assert.equal(chat.messages[1].content, "Answer");
  assert.equal(chat.messages[1].model, "gpt-4o (OpenAI key)");
  assert.equal(chat.messages[1].usage.totalTokens, 4);
  assert.equal(llm.length, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(llm[0].messages)), [{ role: "user", content: sent }]);
  assert.equal(b.tab.files.length, 0);
  assert.equal(input.value, "");
  assert.equal(b.control("sendBtn").textContent, "Send");
});

test("failures: the translated error recorded, an abort marked stopped, no provider refused", async () => {
  const b = await chatTab({
    lang: "ru",
    pageFunctions: (w) => ({
      callLLM: async (key, model, messages, signal) => {
        if (messages.at(-1).content === "stop") {
          await new Promise((resolve, reject) => signal.addEventListener("abort", () => reject(new w.DOMException("x", "AbortError"))));
        }
        throw new Error("Session not found");
      },
    }),
  });
  const chat = b.state.chats.find((c) => c.id === "c1");
  // The view is drawn again after each send: the controls are looked up each time.
  const type = (text) => (b.control("promptInput").value = text);
  type("boom");
  click(b.w, b.control("sendBtn"));
  await b.settle();
  const failed = chat.messages.at(-1);
  assert.equal(failed.transportError, true);
  assert.equal(failed.content, "Сессия не найдена");

  type("stop");
  click(b.w, b.control("sendBtn"));
  await b.settle();
  assert.equal(b.wb.isBusy("c1"), true);
  assert.equal(b.control("sendBtn").textContent, "В очередь");
  assert.equal(b.control("statusLabel").textContent, "• Работаю");
  click(b.w, b.control("stopBtn"));
  await b.settle();
  assert.equal(chat.messages.at(-1).content, "Остановлено");
  assert.equal(chat.messages.at(-1).transportError, true);
  assert.equal(b.wb.isBusy("c1"), false);
  assert.equal(b.control("statusLabel").textContent, "• Готово");

  // No key or model: nothing is queued.
  b.state.keys.length = 0;
  const count = chat.messages.length;
  type("again");
  click(b.w, b.control("sendBtn"));
  await b.settle();
  assert.equal(chat.messages.length, count);
  assert.ok(b.doc.body.textContent.includes("Выберите провайдера и модель"));
});

test("without a chat the first send makes one from the text; the picker lists the chats", async () => {
  const b = await chatTab({ pageFunctions: () => ({ callLLM: async () => ({ text: "ok" }) }) });
  const picker = b.view().querySelector(".wb-chat-picker");
  click(b.w, picker);
  const menu = b.doc.querySelector(".wb-chat-popup");
  assert.deepEqual([...menu.querySelectorAll(".menu-item")].map((n) => n.textContent), ["New chat", "✓ Plain", "In project"]);
  click(b.w, menu.querySelector('[data-value=""]'));
  await b.settle();
  assert.equal(b.tab.chatId, null);
  const before = b.state.chats.length;
  b.control("promptInput").value = "A fresh question that is longer than forty characters in all";
  click(b.w, b.control("sendBtn"));
  await b.settle();
  assert.equal(b.state.chats.length, before + 1);
  const made = b.state.chats[0];
  assert.equal(made.title, "A fresh question that is longer than for");
  assert.equal(b.tab.chatId, made.id);
  assert.equal(made.messages.at(-1).content, "ok");
  assert.equal(b.doc.querySelector("#workbenchDock [role=tab][aria-selected=true]").textContent.includes(made.title), true);
});

test("voice input with and without the browser's recognition; slash entries and quick actions", async () => {
  const b = await chatTab({ lang: "ru", pageFunctions: () => ({ openKeysHub: () => (b.keysOpened = (b.keysOpened || 0) + 1) }) });
  // No recognition here (as in the desktop view): a toast says so.
  click(b.w, b.control("micBtn"));
  await b.settle();
  assert.ok(b.doc.body.textContent.includes("Голосовой ввод недоступен в этом браузере"));
  // A recognition that hears two words, then fails.
  const heard = [];
  b.w.SpeechRecognition = class {
    start() {
      heard.push(this.lang);
      this.onresult({ results: [[{ transcript: "два слова" }]] });
      this.onerror({ error: "network" });
    }
  };
  b.control("promptInput").value = "Начало";
  click(b.w, b.control("micBtn"));
  await b.settle();
  assert.deepEqual(heard, ["ru-RU"]);
  assert.equal(b.control("promptInput").value, "Начало два слова");
  assert.equal(b.tab.draft, "Начало два слова");
  assert.ok(b.doc.body.textContent.includes("Голосовой ввод: network"));

  // "/" and letters offer the entries; "/plan " also switches to Plan; "/keys" opens the keys.
  const input = b.control("promptInput");
  input.value = "/p";
  input.dispatchEvent(new b.w.Event("input"));
  const offered = [...b.view().querySelectorAll(".wb-chat-slash [data-command]")].map((n) => n.dataset.command);
  assert.deepEqual(offered, ["/plan"]);
  click(b.w, b.view().querySelector('.wb-chat-slash [data-command="/plan"]'));
  await b.settle();
  assert.equal(b.tab.mode, "Plan");
  assert.equal(b.control("promptInput").value, "/plan ");
  b.control("promptInput").value = "/";
  b.control("promptInput").dispatchEvent(new b.w.Event("input"));
  assert.equal(b.view().querySelectorAll(".wb-chat-slash [data-command]").length, 4);
  click(b.w, b.view().querySelector('.wb-chat-slash [data-command="/keys"]'));
  assert.equal(b.control("promptInput").value, "");
  assert.equal(b.keysOpened, 1);

  // The hero copy's quick actions: fill, keys, fill.
  const quick = b.control("quickActions").querySelectorAll("button");
  click(b.w, quick[0]);
  assert.equal(b.control("promptInput").value, "Создай современное веб-приложение: ");
  click(b.w, quick[1]);
  assert.equal(b.keysOpened, 2);
  click(b.w, quick[2]);
  assert.equal(b.control("promptInput").value, "Разбери и улучши этот код: ");
  // The copy lost the main chat's menus and voice dock; its ids are its own.
  for (const id of ["voiceDock", "attachMenu", "regenBtn"]) assert.equal(b.control(id), null, id);
  assert.equal(b.doc.querySelectorAll("#promptInput").length, 1);
  assert.equal(b.control("promptInput").id, `${b.tab.id}-promptInput`);
});
