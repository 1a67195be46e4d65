// The chat import of a 100 MiB conversations.json (2,000 chats) packed in a zip,
// from the file chosen to "Done", against the page itself inflating the same
// entry with fflate and running JSON.parse on it.
// Usage: node bench/chat_import.mjs   (after a build). Target: <= 2.5x.
import { mkdtempSync, writeFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";
import { ROOT } from "../tests/page/support/page.mjs";

const require = createRequire(import.meta.url);
const fflate = require(join(ROOT, "node_modules/fflate"));
const CHATS = 2000;
const TARGET_BYTES = 100 * 1024 * 1024;

let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
const WORDS = "the import reads every conversation of the export and keeps its messages with roles titles and dates".split(" ");
const text = (n) => Array.from({ length: n }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(" ");

// A ChatGPT-style export: each chat a mapping of nodes on one branch.
function conversation(c, perChatBytes) {
  const mapping = { root: { id: "root", parent: null, children: [], message: null } };
  let parent = "root";
  let size = 0;
  for (let m = 0; size < perChatBytes; m++) {
    const id = `c${c}m${m}`;
    const content = m % 2 ? text(220) + (m % 6 === 1 ? "\n```js\nconst x = 1;\n```" : "") : text(40);
    mapping[id] = { id, parent, children: [], message: { id, author: { role: m % 2 ? "assistant" : "user" }, content: { content_type: "text", parts: [content] }, create_time: 1700000000 + m } };
    mapping[parent].children.push(id);
    parent = id;
    size += content.length + 200;
  }
  return { title: `Chat ${c}`, create_time: 1700000000 + c, update_time: 1700000000 + c, mapping, current_node: parent };
}

const work = mkdtempSync(join(tmpdir(), "kv-bench-import-"));
const zipPath = join(work, "export.zip");
const json = JSON.stringify(Array.from({ length: CHATS }, (_, c) => conversation(c, TARGET_BYTES / CHATS)));
writeFileSync(zipPath, fflate.zipSync({ "conversations.json": [fflate.strToU8(json), { level: 6 }] }));
console.log(`conversations.json: ${CHATS} chats, ${(json.length / 1048576).toFixed(1)} MiB; zip ${(statSync(zipPath).size / 1048576).toFixed(1)} MiB`);

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false, bootTimeout: 60000 });
  await page.evaluate(() => kelvarisLibrary("zip"));
  const base = [];
  const imports = [];
  for (let i = 0; i < 3; i++) {
    // Baseline: the same bytes, inflated with fflate and parsed, in the page.
    await page.evaluate(() => {
      window.__chosen = null;
      document.getElementById("importFileInput").addEventListener("change", (e) => (window.__chosen = e.target.files[0]), { capture: true, once: true });
    });
    await page.evaluate(() => {
      state.chats = [];
      renderChatList();
    });
    // Import: chosen to "Done"; each run starts from an empty history.
    await page.evaluate(() => {
      window.__doneAt = 0;
      window.__chosenAt = 0;
      document.getElementById("importFileInput").addEventListener("change", () => (window.__chosenAt = performance.now()), { capture: true, once: true });
      const text = document.getElementById("importProgressText");
      new MutationObserver((list, obs) => {
        if (text.textContent === "Готово" || text.textContent === "Done") {
          window.__doneAt = performance.now();
          obs.disconnect();
        }
      }).observe(text, { childList: true, characterData: true, subtree: true });
    });
    await page.setInputFiles("#importFileInput", zipPath);
    await page.waitForFunction(() => window.__doneAt > 0, null, { timeout: 300000, polling: 20 });
    imports.push(await page.evaluate(() => window.__doneAt - window.__chosenAt));
    base.push(
      await page.evaluate(async () => {
        const file = window.__chosen;
        const start = performance.now();
        const bytes = new Uint8Array(await file.arrayBuffer());
        const files = fflate.unzipSync(bytes);
        const parsed = JSON.parse(new TextDecoder().decode(files["conversations.json"]));
        if (!parsed.length) throw new Error("nothing parsed");
        return performance.now() - start;
      })
    );
  }
  const b = median(base);
  const m = median(imports);
  console.log(`fflate + JSON.parse in the page: median ${b.toFixed(1)} ms`);
  console.log(`import to "Done": median ${m.toFixed(1)} ms (${(m / b).toFixed(2)}x, target <= 2.5x)`);
} finally {
  await browser.close();
  await host.stop();
  home.remove();
  rmSync(work, { recursive: true, force: true });
}
