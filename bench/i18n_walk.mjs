// Times the page language walk on a page with the window's shell, the
// settings texts and a chat of 200 messages, in jsdom and, when it is
// installed, in headless Chromium (playwright-core with /usr/bin/chromium).
// Printed: a full walk (nothing translated yet), a full walk over the
// unchanged page, the walk an animation frame does when nothing changed, and
// the one after a streaming step.
// Run: node bench/i18n_walk.mjs   (needs jsdom; playwright-core optional)
import { existsSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { i18nSource, loadPage } from "../tests/page/i18n_env.mjs";

const MESSAGES = 200;
const RUNS = 50;
// The first walk happens once per page, so it is taken on several fresh pages.
const FRESH_PAGES = 5;
const CHROMIUM = "/usr/bin/chromium";

function pageHtml(keys) {
  const settings = keys
    .map((k, i) => `<div class="setting-item"><span>${k}</span><small>${keys[(i + 7) % keys.length]}</small>` +
      `<button type="button" title="${keys[(i + 3) % keys.length]}">${i % 2 ? "Сохранить" : "Проверить"}</button></div>`)
    .join("");
  const chats = Array.from({ length: 40 }, (_, i) =>
    `<div class="chat-row"><span class="no-i18n">Чат ${i}</span><button title="Удалить">✕</button></div>`).join("");
  const messages = [];
  for (let i = 0; i < MESSAGES; i++) {
    if (i % 2 === 0) {
      messages.push(`<div class="msg msg-user"><div class="msg-user-bubble">Сделай, пожалуйста, шаг ${i}: проверь ключ и настройки проекта</div>` +
        `<div class="msg-meta"><span>Вы</span> · <span>12:${String(i % 60).padStart(2, "0")}</span></div></div>`);
    } else {
      messages.push(`<div class="msg msg-assistant"><div class="msg-meta"><span>Агент</span> · <span>deepseek-v4 · 1.2k tok</span></div>` +
        `<div class="msg-prose"><p>Ответ ${i}. Настройки сохранены, <b>проект</b> обновлён.</p><ul><li>Пункт один</li><li>Пункт два</li></ul>` +
        `<pre><code>const x = ${i}; // Настройки</code></pre></div>` +
        `<details class="msg-steps"><summary>Шаги</summary><div>Выполнил команду npm test</div><div>Прочитал файл src/app${i}.js</div>` +
        `<div>Поискал TODO в файлах</div></details>` +
        `<div class="msg-actions"><button title="Копировать">⧉</button><button title="↻ Повторить">↻</button><button title="Удалить">✕</button></div></div>`);
    }
  }
  return `<aside><button title="Новый чат">Новый чат</button><span>Проекты</span><span>Чаты</span>${chats}</aside>` +
    `<div id="settingsModal">${settings}</div><main id="messagesList">${messages.join("")}</main>` +
    `<div id="status">Сервер: проверка...</div>`;
}

// Runs inside the page (jsdom or Chromium): the same steps, the same clock.
// `flush` lets the observer see the streaming step before the frame walk.
async function measure(runs, firstOnly) {
  const now = () => performance.now();
  const time = (fn) => {
    const t0 = now();
    fn();
    return now() - t0;
  };
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  startLanguageObserver();
  // A page parsed from markup has no script objects for its nodes yet; the
  // first script to touch them pays for that, whatever it does.
  const touch = time(() => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ALL);
    let n = 0;
    while (walker.nextNode()) n += walker.currentNode.nodeType;
    return n;
  });
  const full = time(() => applyLanguage("en"));
  if (firstOnly) return { full };
  const fullAgain = median(Array.from({ length: runs }, () => time(() => i18nWalk(document.body, "en"))));
  const frameIdle = median(Array.from({ length: runs }, () => time(() => applyLanguage("en"))));
  const prose = document.querySelectorAll(".msg-prose p");
  const lastProse = prose[prose.length - 1];
  const status = document.getElementById("status").firstChild;
  const frameStream = [];
  for (let i = 0; i < runs; i++) {
    lastProse.appendChild(document.createTextNode(` токен ${i}`));
    status.nodeValue = `Сервер работает на 127.0.0.1:${4000 + i}`;
    await flush();
    frameStream.push(time(() => applyLanguage("en")));
  }
  const toRu = time(() => applyLanguage("ru"));
  const toEn = time(() => applyLanguage("en"));
  return {
    elements: document.getElementsByTagName("*").length,
    touch, full, fullAgain, frameIdle, frameStream: median(frameStream), toRu, toEn,
  };
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

function report(name, firsts, r) {
  console.log(`${name}: ${r.elements} elements, ${MESSAGES} chat messages`);
  console.log(`  first script touch of every node (not the walk): ${r.touch.toFixed(2)} ms`);
  console.log(`  full walk, first on a fresh page (median of ${firsts.length}): ${median(firsts).toFixed(2)} ms   (target <= 30 ms)`);
  console.log(`  full walk over the unchanged page (median):  ${r.fullAgain.toFixed(2)} ms`);
  console.log(`  frame walk, nothing changed (median):        ${r.frameIdle.toFixed(3)} ms   (target <= 3 ms)`);
  console.log(`  frame walk after a streaming step (median):  ${r.frameStream.toFixed(3)} ms`);
  console.log(`  switch to Russian ${r.toRu.toFixed(2)} ms, back to English ${r.toEn.toFixed(2)} ms`);
}

const probe = await loadPage();
const keys = Object.keys(probe.api.I18N_RU_TO_EN).filter((k) => /[А-яЁё]/.test(k) && !/[<&"]/.test(k)).slice(0, 300);
const html = pageHtml(keys);

async function inJsdom(firstOnly) {
  const page = await loadPage(html);
  page.window.performance = performance;
  return page.window.eval(`(${measure.toString()})`)(RUNS, firstOnly);
}
{
  const firsts = [];
  for (let i = 1; i < FRESH_PAGES; i++) firsts.push((await inJsdom(true)).full);
  const r = await inJsdom(false);
  report("jsdom", [...firsts, r.full], r);
}

let chromium = null;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("Chromium: skipped (playwright-core is not installed)");
}
if (chromium && existsSync(CHROMIUM)) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
  try {
    const prelude = `var state = { lang: "en" }; function saveAll() {} function showToast() {}`;
    const inTab = async (firstOnly) => {
      const tab = await browser.newPage();
      await tab.setContent(`<!doctype html><html lang="ru"><body>${html}</body></html>`);
      await tab.addScriptTag({ content: `${prelude}\n${i18nSource()}\nwindow.__measure = ${measure.toString()};` });
      const r = await tab.evaluate(([runs, first]) => window.__measure(runs, first), [RUNS, firstOnly]);
      await tab.close();
      return r;
    };
    const firsts = [];
    for (let i = 1; i < FRESH_PAGES; i++) firsts.push((await inTab(true)).full);
    const r = await inTab(false);
    report("Chromium (headless)", [...firsts, r.full], r);
  } finally {
    await browser.close();
  }
} else if (chromium) {
  console.log(`Chromium: skipped (${CHROMIUM} not found)`);
}
