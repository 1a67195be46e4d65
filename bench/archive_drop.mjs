// A 100 MB source archive (~20,000 entries): the page's attach (file chosen in
// "+" → chip in the composer) and the native drop importer (path → the text it
// posts), each against extracting the archive with `bsdtar -xf` into a temp
// folder. Usage: node bench/archive_drop.mjs   (after a build)
// Targets: page <= 1.0x bsdtar, native <= 0.25x bsdtar.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";
import { ROOT } from "../tests/page/support/page.mjs";

const require = createRequire(import.meta.url);
const fflate = require(join(ROOT, "node_modules/fflate"));
const BUILD = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const ENTRIES = 20000;

// Source-like text of poor compressibility: identifiers from a seeded generator.
let seed = 12345;
const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
const word = () => Math.floor(rnd() * 2 ** 40).toString(36);
function sourceFile(bytes) {
  let out = "";
  while (out.length < bytes) out += `const ${word()} = ${word()}(${word()}, "${word()}${word()}");\n`;
  return out.slice(0, bytes);
}

const work = mkdtempSync(join(tmpdir(), "kv-bench-zip-"));
const zipPath = join(work, "source.zip");
const input = {};
for (let i = 0; i < ENTRIES; i++) {
  const folder = i % 10 === 0 ? `node_modules/pkg${i % 97}` : `src/module${i % 200}`;
  input[`${folder}/file${i}.js`] = [fflate.strToU8(sourceFile(8600 + (i % 7) * 100)), { level: 6 }];
}
writeFileSync(zipPath, fflate.zipSync(input));
console.log(`archive: ${ENTRIES} entries, ${(statSync(zipPath).size / 1e6).toFixed(1)} MB`);

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const bsdtarRuns = [];
for (let i = 0; i < 3; i++) {
  const out = mkdtempSync(join(work, "x-"));
  const start = performance.now();
  execFileSync("bsdtar", ["-xf", zipPath, "-C", out]);
  bsdtarRuns.push(performance.now() - start);
  rmSync(out, { recursive: true, force: true });
}
const bsdtar = median(bsdtarRuns);
console.log(`bsdtar -xf: median ${bsdtar.toFixed(1)} ms`);

const native = JSON.parse(execFileSync(join(BUILD, "bench", "bench_drop_archive"), [zipPath], { encoding: "utf8" }));
console.log(`native importer: median ${native.nativeMs.toFixed(1)} ms (${(native.nativeMs / bsdtar).toFixed(2)}x bsdtar, target <= 0.25x), ${native.summaryBytes} bytes of text`);

const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false, bootTimeout: 60000 });
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => {
      state.attachedFiles = [];
      renderAttachedFiles();
    });
    // Timed from the input's change (the file is chosen) to the chip drawn.
    await page.evaluate(() => {
      window.__chosenAt = 0;
      document.getElementById("fileAttachInput").addEventListener("change", () => (window.__chosenAt = performance.now()), { capture: true, once: true });
    });
    await page.setInputFiles("#fileAttachInput", zipPath);
    await page.waitForFunction(() => document.querySelectorAll("#attachChipWrap .attach-tile").length === 1, null, { timeout: 120000, polling: 5 });
    runs.push(await page.evaluate(() => performance.now() - window.__chosenAt));
  }
  const pageMs = median(runs);
  console.log(`page attach (chosen -> chip): median ${pageMs.toFixed(1)} ms (${(pageMs / bsdtar).toFixed(2)}x bsdtar, target <= 1.0x)`);
} finally {
  await browser.close();
  await host.stop();
  home.remove();
  rmSync(work, { recursive: true, force: true });
}
