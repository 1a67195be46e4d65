// Times the page language walk on a jsdom page: the window's shell and
// settings texts plus a chat of 200 messages. Prints the time of a full walk
// (nothing translated yet), of a walk over an unchanged page, and of the walk
// one streaming step causes.
// Run: node bench/i18n_walk.mjs   (needs jsdom in node_modules)
import { performance } from "node:perf_hooks";
import { loadPage } from "../tests/page/i18n_env.mjs";

const MESSAGES = 200;
const RUNS = 50;

function settingsHtml(keys) {
  // Settings items as the dialog draws them: a label, a hint and a control with a tooltip.
  return keys
    .map((k, i) => `<div class="setting-item"><span>${k}</span><small>${keys[(i + 7) % keys.length]}</small>` +
      `<button type="button" title="${keys[(i + 3) % keys.length]}">${i % 2 ? "Сохранить" : "Проверить"}</button></div>`)
    .join("");
}

function chatHtml() {
  const parts = [];
  for (let i = 0; i < MESSAGES; i++) {
    if (i % 2 === 0) {
      parts.push(`<div class="msg msg-user"><div class="msg-user-bubble">Сделай, пожалуйста, шаг ${i}: проверь ключ и настройки проекта</div>` +
        `<div class="msg-meta"><span>Вы</span> · <span>12:${String(i % 60).padStart(2, "0")}</span></div></div>`);
    } else {
      parts.push(`<div class="msg msg-assistant"><div class="msg-meta"><span>Агент</span> · <span>deepseek-v4 · 1.2k tok</span></div>` +
        `<div class="msg-prose"><p>Ответ ${i}. Настройки сохранены, <b>проект</b> обновлён.</p><ul><li>Пункт один</li><li>Пункт два</li></ul>` +
        `<pre><code>const x = ${i}; // Настройки</code></pre></div>` +
        `<details class="msg-steps"><summary>Шаги</summary><div>Выполнил команду npm test</div><div>Прочитал файл src/app${i}.js</div>` +
        `<div>Поискал TODO в файлах</div></details>` +
        `<div class="msg-actions"><button title="Копировать">⧉</button><button title="↻ Повторить">↻</button><button title="Удалить">✕</button></div></div>`);
    }
  }
  return `<main id="messagesList">${parts.join("")}</main>`;
}

const probe = await loadPage();
const keys = Object.keys(probe.api.I18N_RU_TO_EN).filter((k) => /[А-яЁё]/.test(k) && !/[<&"]/.test(k)).slice(0, 300);
const shell = `<aside><button title="Новый чат">Новый чат</button><span>Проекты</span><span>Чаты</span>` +
  Array.from({ length: 40 }, (_, i) => `<div class="chat-row"><span class="no-i18n">Чат ${i}</span><button title="Удалить">✕</button></div>`).join("") +
  `</aside><div id="settingsModal">${settingsHtml(keys)}</div>`;
const page = await loadPage(shell + chatHtml() + `<div id="status">Сервер: проверка...</div>`);
const { api, document } = page;
console.log(`page: ${document.getElementsByTagName("*").length} elements, ${MESSAGES} chat messages`);

const time = (fn) => {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
};
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

const full = time(() => api.applyLanguage("en"));
const unchanged = median(Array.from({ length: RUNS }, () => time(() => api.applyLanguage("en"))));
const status = document.getElementById("status").firstChild;
const streaming = median(Array.from({ length: RUNS }, (_, i) => {
  status.nodeValue = `Сервер работает на 127.0.0.1:${4000 + i}`;
  return time(() => api.applyLanguage("en"));
}));
const switchRu = time(() => api.applyLanguage("ru"));
const switchEn = time(() => api.applyLanguage("en"));

console.log(`full walk (first, nothing cached): ${full.toFixed(2)} ms   (target <= 30 ms)`);
console.log(`walk with nothing changed (median of ${RUNS}): ${unchanged.toFixed(2)} ms   (target <= 3 ms)`);
console.log(`walk after one changed text (median of ${RUNS}): ${streaming.toFixed(2)} ms`);
console.log(`switch to Russian: ${switchRu.toFixed(2)} ms, back to English: ${switchEn.toFixed(2)} ms`);
