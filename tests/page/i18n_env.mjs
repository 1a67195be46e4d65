// Loads the localisation sources into a jsdom window the way the page's one
// main script sees them: all files joined in the manifest's order and run as one classic
// script, after a few stand-ins for the page functions they call.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { JSDOM } from "jsdom";
import { pageSources } from "../../assets/build/page-manifest.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const I18N_DIR = join(here, "..", "..", "assets", "main");

export function i18nSource() {
  return pageSources(I18N_DIR)
    .filter((name) => name.startsWith("i18n/"))
    .map((name) => `// ${name}\n${readFileSync(join(I18N_DIR, name), "utf8")}`)
    .join("\n");
}

const EXPORTS = [
  "I18N_RU_TO_EN_BASE", "I18N_RU_TO_EN_DIALOGS", "I18N_RU_TO_EN_WORKBENCH", "I18N_RU_TO_EN_PAGE", "I18N_RU_TO_EN",
  "I18N_PHRASE_REPLACEMENTS", "I18N_EN_TO_RU_NATIVE_BASE", "I18N_EN_TO_RU_NATIVE_MORE",
  "I18N_EN_TO_RU_NATIVE_WORKBENCH", "I18N_EN_TO_RU_NATIVE", "I18N_EN_TO_RU", "I18N_EN_TO_RU_PHRASES",
  "I18N_SKIP_SELECTOR", "i18nTable", "i18nSkipsElement", "translateUiText", "translateUiTextToRu", "L", "chatLabel",
  "applyLanguage", "startLanguageObserver", "chooseEnglish", "chooseRussian",
];

// Animation frames run only when the test says so, so that it can count them.
function manualFrames(window) {
  const pending = new Map();
  let next = 1;
  window.requestAnimationFrame = (callback) => {
    pending.set(next, callback);
    return next++;
  };
  window.cancelAnimationFrame = (id) => pending.delete(id);
  return {
    get pending() {
      return pending.size;
    },
    run() {
      const callbacks = [...pending.values()];
      pending.clear();
      for (const callback of callbacks) callback(0);
      return callbacks.length;
    },
  };
}

// A page with `bodyHtml`, a Hexaforge frame whose messages are collected, and
// the localisation loaded. `lang` is the saved language before the first walk.
export async function loadPage(bodyHtml = "", { lang = "en" } = {}) {
  const dom = new JSDOM(
    `<!doctype html><html lang="ru"><body>${bodyHtml}<iframe id="hexaFrame"></iframe></body></html>`,
    { runScripts: "outside-only", url: "http://127.0.0.1:4000/" }
  );
  const { window } = dom;
  const frames = manualFrames(window);
  const hexaMessages = [];
  const frame = window.document.getElementById("hexaFrame");
  frame.contentWindow.addEventListener("message", (event) => hexaMessages.push(event.data));
  const calls = { saveAll: 0, toasts: [] };
  window.__calls = calls;
  const ctx = dom.getInternalVMContext();
  const prelude = `
    var state = { lang: ${JSON.stringify(lang)} };
    const PLATFORM_NAME = "Linux";
    function saveAll() { window.__calls.saveAll++; }
    function showToast(message) { window.__calls.toasts.push(message); }
  `;
  const api = vm.runInContext(`${prelude}\n${i18nSource()}\n;({ ${EXPORTS.join(", ")} })`, ctx, {
    filename: "i18n-bundle.js",
  });
  api.state = vm.runInContext("state", ctx);
  // Delivery of posted messages is queued by the window; wait for it.
  const flushMessages = () => new Promise((resolve) => setTimeout(resolve, 5));
  // Mutation observers report in a microtask.
  const flushMutations = () => new Promise((resolve) => queueMicrotask(resolve));
  return { dom, window, document: window.document, api, frames, hexaMessages, calls, flushMessages, flushMutations, ctx };
}
