// The page walker: what it rewrites, what it leaves alone, and how often it runs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./i18n_env.mjs";

const SHELL = `
  <nav><button id="newChatBtn" title="Новый чат" aria-label="Новый чат">Новый чат</button>
    <span class="label">Проекты</span> <span>   </span></nav>
  <div id="settings"><span>Язык интерфейса</span>
    <button id="langRuBtn">Русский</button><button id="langEnBtn">English</button>
    <input id="search" placeholder="Поиск настроек"></div>
  <div id="status">Сервер: проверка...</div>
`;

// Collects the mutation records of the document body.
function recordMutations(window) {
  const records = [];
  const observer = new window.MutationObserver((list) => records.push(...list));
  observer.observe(window.document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  return { records, take: () => records.splice(0).concat(observer.takeRecords()), stop: () => observer.disconnect() };
}

test("a walk translates texts and the three attributes, and restores the Russian ones", async () => {
  const page = await loadPage(SHELL);
  const { api, document } = page;
  const btn = document.getElementById("newChatBtn");
  api.applyLanguage("en");
  assert.equal(btn.textContent, "New Chat");
  assert.equal(btn.getAttribute("title"), "New Chat");
  assert.equal(btn.getAttribute("aria-label"), "New Chat");
  assert.equal(document.getElementById("search").getAttribute("placeholder"), "Search settings");
  assert.equal(document.getElementById("status").textContent, "Server: checking...");
  assert.equal(document.documentElement.getAttribute("lang"), "en");
  assert.ok(document.getElementById("langEnBtn").classList.contains("is-active"));
  assert.ok(!document.getElementById("langRuBtn").classList.contains("is-active"));
  api.applyLanguage("ru");
  assert.equal(btn.textContent, "Новый чат");
  assert.equal(btn.getAttribute("title"), "Новый чат");
  assert.equal(document.getElementById("status").textContent, "Сервер: проверка...");
  assert.equal(document.documentElement.getAttribute("lang"), "ru");
  assert.ok(document.getElementById("langRuBtn").classList.contains("is-active"));
});

test("switching RU -> EN -> RU -> EN does not drift, for every dictionary text", async () => {
  const probe = await loadPage();
  // Russian sources. English-written keys show their Russian form in Russian,
  // and "Agent · " always reads "Агент · " there.
  const keys = Object.keys(probe.api.I18N_RU_TO_EN).filter((k) => /[А-яЁё]/.test(k) && !k.includes("Agent · "));
  const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");
  const html = keys.map((k) => `<p title="${escape(k)}">${escape(k)}</p>`).join("");
  const { api, document } = await loadPage(html);
  const paragraphs = () => [...document.querySelectorAll("p")];
  const before = paragraphs().map((p) => [p.textContent, p.title]);
  api.applyLanguage("en");
  const english = paragraphs().map((p) => [p.textContent, p.title]);
  assert.equal(english[keys.indexOf("Настройки")][0], "Settings");
  api.applyLanguage("ru");
  assert.deepEqual(paragraphs().map((p) => [p.textContent, p.title]), before);
  api.applyLanguage("en");
  assert.deepEqual(paragraphs().map((p) => [p.textContent, p.title]), english);
});

test("a stable page makes no mutations; a changed text becomes the new source", async () => {
  const page = await loadPage(SHELL);
  const { api, document, window } = page;
  api.applyLanguage("en");
  const log = recordMutations(window);
  api.applyLanguage("en");
  assert.deepEqual(log.take(), []);

  // The page rewrites a text (in Russian) while English is shown.
  const status = document.getElementById("status").firstChild;
  status.nodeValue = "Сервер работает на 127.0.0.1:4096";
  log.take();
  api.applyLanguage("en");
  assert.equal(status.nodeValue, "Server running on 127.0.0.1:4096");
  // Only that one node was written by the walk.
  assert.deepEqual([...new Set(log.take().map((r) => r.target))], [status]);
  api.applyLanguage("ru");
  assert.equal(status.nodeValue, "Сервер работает на 127.0.0.1:4096");
  // A text the page writes in English is the new source as well.
  status.nodeValue = "Settings saved";
  api.applyLanguage("ru");
  assert.equal(status.nodeValue, "Настройки сохранены");
  api.applyLanguage("en");
  assert.equal(status.nodeValue, "Settings saved");
  log.stop();
});

test("user content, code and excluded elements are never translated", async () => {
  const skipped = [
    `<div class="msg-user-bubble"><p>Настройки</p></div>`,
    `<div class="msg-prose"><p><b>Настройки</b></p></div>`,
    `<div class="no-i18n" title="Настройки">Настройки</div>`,
    `<div><code>Настройки</code></div>`,
    `<pre><span>Настройки</span></pre>`,
    `<h2 id="projWorkspaceTitle">Настройки</h2>`,
    `<span id="projWorkspaceBreadcrumbName">Настройки</span>`,
    `<ul id="projContextFilesList"><li title="Настройки">Настройки</li></ul>`,
    `<script>var a = "Настройки";</script>`,
    `<style>/* Настройки */</style>`,
  ];
  const html = skipped.map((h) => `<section class="skip">${h}</section>`).join("") +
    `<textarea id="prompt" placeholder="Чем могу помочь?">Настройки</textarea>` +
    `<div class="chat-item no-i18n"><span class="title">Проекты</span><button title="Удалить">Удалить</button></div>`;
  const { api, document } = await loadPage(html);
  const before = [...document.querySelectorAll("section.skip, .chat-item")].map((s) => s.innerHTML);
  api.applyLanguage("en");
  assert.deepEqual([...document.querySelectorAll("section.skip, .chat-item")].map((s) => s.innerHTML), before);
  const area = document.getElementById("prompt");
  assert.equal(area.value, "Настройки");
  assert.equal(area.textContent, "Настройки");
  assert.equal(area.getAttribute("placeholder"), "How can I help?");

  // The fast element test agrees with the skip selector.
  for (const node of document.querySelectorAll("body *")) {
    assert.equal(api.i18nSkipsElement(node), node.matches(api.I18N_SKIP_SELECTOR), node.outerHTML.slice(0, 60));
  }
});

test("page changes cause one walk and one frame message per animation frame", async () => {
  const page = await loadPage(SHELL);
  const { api, document, frames, hexaMessages, flushMessages, flushMutations, window } = page;
  api.startLanguageObserver();
  api.applyLanguage("en");
  await flushMessages();
  assert.deepEqual(hexaMessages.splice(0).map((m) => `${m.type}:${m.lang}`), ["kelvaris-lang:en"]);
  assert.equal(frames.pending, 0, "the walk's own writes schedule nothing");

  // A burst of changes, as from a streaming reply, across several microtasks.
  const nav = document.querySelector("nav");
  for (const text of ["Чаты", "Плагины", "Артефакты"]) {
    nav.appendChild(document.createElement("span")).textContent = text;
    await flushMutations();
  }
  document.getElementById("status").firstChild.nodeValue = "Проверка...";
  await flushMutations();
  assert.equal(frames.pending, 1);
  const spy = (name) => {
    const counter = { calls: 0 };
    const original = window[name];
    window[name] = (...args) => {
      counter.calls++;
      return original(...args);
    };
    return counter;
  };
  const walks = spy("i18nApplyToPage");
  const texts = spy("i18nTranslateText");
  // The page's language attribute is written only when the language changes:
  // writing it, even unchanged, restyles every element after every burst.
  const langWrites = [];
  new window.MutationObserver((records) => langWrites.push(...records)).observe(document.documentElement, { attributeFilter: ["lang"] });
  assert.equal(frames.run(), 1);
  assert.equal(walks.calls, 1);
  // Only the four changed texts were looked at, not the whole page.
  assert.equal(texts.calls, 4);
  assert.deepEqual([...nav.querySelectorAll("span")].slice(-3).map((s) => s.textContent), ["Chats", "Plugins", "Artifacts"]);
  assert.equal(document.getElementById("status").textContent, "Checking...");
  await flushMutations();
  assert.equal(frames.pending, 0, "no walk follows its own writes");
  await flushMessages();
  assert.deepEqual(hexaMessages.splice(0).map((m) => `${m.type}:${m.lang}`), ["kelvaris-lang:en"]);

  // A direct call takes over a pending frame rather than walking twice.
  nav.appendChild(document.createElement("span")).textContent = "Поиск";
  await flushMutations();
  assert.equal(frames.pending, 1);
  assert.equal(langWrites.length, 0, "the walk after a burst leaves the language attribute alone");
  api.applyLanguage("ru");
  assert.equal(frames.pending, 0);
  assert.equal(walks.calls, 2);
  await flushMutations();
  assert.deepEqual(langWrites.map((r) => r.attributeName), ["lang"]);
  assert.equal(document.documentElement.getAttribute("lang"), "ru");
  await flushMessages();
  assert.deepEqual(hexaMessages.map((m) => `${m.type}:${m.lang}`), ["kelvaris-lang:ru"]);
});

test("the frame's language message names the app origin, never any origin", async () => {
  const { api, document } = await loadPage(SHELL);
  const frame = document.getElementById("hexaFrame");
  const sent = [];
  frame.contentWindow.postMessage = (message, origin) => sent.push([message.type, message.lang, origin]);
  api.state.lang = "fr";
  api.applyLanguage("ru");
  api.applyLanguage("de");
  assert.deepEqual(sent, [
    ["kelvaris-lang", "ru", "http://127.0.0.1:4000"],
    ["kelvaris-lang", "en", "http://127.0.0.1:4000"],
  ]);
});

test("the language buttons switch, save and confirm", async () => {
  const { api, calls, document } = await loadPage(SHELL, { lang: "en" });
  api.chooseRussian();
  assert.equal(api.state.lang, "ru");
  assert.equal(document.getElementById("search").getAttribute("placeholder"), "Поиск настроек");
  api.chooseEnglish();
  assert.equal(api.state.lang, "en");
  assert.equal(document.getElementById("search").getAttribute("placeholder"), "Search settings");
  assert.equal(calls.saveAll, 2);
  assert.deepEqual([...calls.toasts], ["Язык: Русский", "Language: English"]);
  api.applyLanguage("de");
  assert.equal(api.state.lang, "en", "anything but ru is English");
});

test("frame walks cover what changed, and still honour the skip rules", async () => {
  const html = SHELL + `<div class="msg-prose" id="prose"></div><textarea id="prompt"></textarea>`;
  const { api, document, frames, flushMutations } = await loadPage(html);
  api.startLanguageObserver();
  api.applyLanguage("en");

  const prose = document.getElementById("prose");
  prose.appendChild(document.createElement("p")).textContent = "Настройки";
  document.getElementById("prompt").appendChild(document.createTextNode("Проекты"));
  const btn = document.getElementById("newChatBtn");
  btn.setAttribute("title", "Закрыть");
  const gone = document.querySelector("nav").appendChild(document.createElement("em"));
  gone.textContent = "Чаты";
  await flushMutations();
  gone.remove();
  await flushMutations();
  frames.run();
  assert.equal(prose.textContent, "Настройки");
  assert.equal(document.getElementById("prompt").textContent, "Проекты");
  assert.equal(btn.getAttribute("title"), "Close");

  // A change just before a direct call in the same language is not lost.
  const status = document.getElementById("status").firstChild;
  status.nodeValue = "Проверка...";
  api.applyLanguage("en");
  assert.equal(status.nodeValue, "Checking...");
  assert.equal(frames.pending, 0);
});
