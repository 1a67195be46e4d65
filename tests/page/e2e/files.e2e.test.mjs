// Files in chats in a real browser against the host: attach by "+", paste and
// drop; save a model's delivered files as a zip and export the chat through
// the host's save dialog (answered by its file-backed fake); import a chat
// export twice and find the chats again after a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";
import { ROOT } from "../support/page.mjs";

const require = createRequire(import.meta.url);
const fflate = require(join(ROOT, "node_modules/fflate"));
let browser;
let home;
let work;

before(async () => {
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  work = mkdtempSync(join(tmpdir(), "kv-files-e2e-"));
  process.env.KELVARIS_FAKE_DIALOG = join(work, "dialog.json");
  browser = await launchBrowser();
  home = tempHome();
});
after(async () => {
  delete process.env.KELVARIS_FAKE_DIALOG;
  await browser.close();
  home.remove();
  rmSync(work, { recursive: true, force: true });
});

const answerDialog = (path) => writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: path }));
const chips = (page) => page.$$eval("#attachChipWrap .attach-name", (nodes) => nodes.map((n) => n.textContent));

test("attach, deliver, export and import through the host", async () => {
  const host = await startHost(home.dir);
  try {
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
    await page.evaluate(() => {
      state.lang = "ru";
      applyLanguage("ru");
    });

    // "+": the menu's item opens the file input; an archive and a text file become chips in order.
    const zipPath = join(work, "src.zip");
    writeFileSync(zipPath, fflate.zipSync({ "app/main.py": fflate.strToU8("print('hi')"), "node_modules/x.js": fflate.strToU8("x") }));
    writeFileSync(join(work, "notes.md"), "# notes");
    await page.click("#attachBtn");
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#attachUploadFilesBtn")]);
    await chooser.setFiles([zipPath, join(work, "notes.md")]);
    await page.waitForFunction(() => state.attachedFiles.length === 2);
    assert.deepEqual(await chips(page), ["src.zip", "notes.md"]);
    const archiveText = await page.evaluate(() => state.attachedFiles[0].content);
    assert.match(archiveText, /^\[Архив src\.zip — всего файлов: 1, прочитано: 1\]\nСтруктура:\napp\/main\.py\n\n--- app\/main\.py ---\nprint\('hi'\)/);

    // Paste and drop of files land in the composer too; a paste of text is left alone.
    await page.evaluate(() => {
      const transfer = (name, text) => {
        const dt = new DataTransfer();
        dt.items.add(new File([text], name, { type: "text/plain" }));
        return dt;
      };
      const paste = new ClipboardEvent("paste", { clipboardData: transfer("pasted.txt", "p"), bubbles: true, cancelable: true });
      document.getElementById("promptInput").dispatchEvent(paste);
      const target = document.getElementById("messagesList");
      for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer("dropped.log", "d"), bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => state.attachedFiles.length === 4);
    assert.deepEqual((await chips(page)).slice(2), ["pasted.txt", "dropped.log"]);
    assert.equal(await page.evaluate(() => document.getElementById("dropOverlay").classList.contains("hidden")), true);

    // A delivered answer: its download bar saves the zip where the dialog says.
    await page.evaluate(() => {
      const chat = { id: "c1", title: "a/b:c", createdAt: Date.now(), messages: [
        { role: "user", content: "сделай сайт" },
        { role: "assistant", model: "m1", content: "Готово\n<<<KELVARIS_ZIP:site.zip>>>\n<<<FILE:index.html>>>\n<h1>Привет</h1>\n<<<END_FILE>>>\n<<<FILE:../../etc/x.css>>>\nb{}\n<<<END_FILE>>>\n<<<END_ZIP>>>" },
      ] };
      state.chats.unshift(chat);
      activateChat("c1");
    });
    const savedZip = join(work, "site.zip");
    answerDialog(savedZip);
    await page.click(".deliverables-bar button");
    await page.waitForFunction(() => /Архив сохранён: /.test(document.getElementById("toast").textContent));
    const listing = execFileSync("bsdtar", ["-tf", savedZip], { encoding: "utf8" }).trim().split("\n");
    assert.deepEqual(listing, ["index.html", "etc/x.css"]);
    assert.equal(execFileSync("bsdtar", ["-xOf", savedZip, "index.html"], { encoding: "utf8" }), "<h1>Привет</h1>");

    // "Export": the chat as Markdown under its cleaned title; a cancel shows nothing.
    const exported = join(work, "out.md");
    answerDialog(exported);
    await page.click("#exportChatBtn");
    await page.waitForFunction(() => /Экспортировано: /.test(document.getElementById("toast").textContent));
    assert.equal(readFileSync(exported, "utf8").startsWith("### Вы\n\nсделай сайт\n\n---\n\n### m1\n\nГотово"), true);
    const asked = JSON.parse(readFileSync(join(work, "dialog.json"), "utf8")).requests.at(-1);
    assert.equal(asked.suggestedName, "a_b_c.md");

    // Import: the same export twice adds its chat once.
    const exportPath = join(work, "conversations.json");
    writeFileSync(exportPath, JSON.stringify([{ title: "Импортированный", mapping: { r: { id: "r", parent: null, children: ["u"], message: null }, u: { id: "u", parent: "r", children: [], message: { author: { role: "user" }, content: { parts: ["вопрос"] } } } }, current_node: "u" }]));
    for (const want of ["Импортировано чатов: 1", "Импорт не добавил новых чатов"]) {
      await page.evaluate(() => (document.getElementById("toast").textContent = ""));
      await page.setInputFiles("#importFileInput", exportPath);
      await page.waitForFunction((text) => document.getElementById("toast").textContent === text, want);
    }
    assert.equal(await page.evaluate(() => state.chats.filter((c) => c.title === "Импортированный").length), 1);
    await page.evaluate(() => flushDesktopState());
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }
  // After a restart the imported chat is still there.
  const again = await startHost(home.dir);
  try {
    const { page } = await bootApp(browser.context, again, { blockOutsideHttps: true });
    assert.equal(await page.evaluate(() => state.chats.some((c) => c.title === "Импортированный")), true);
    await page.close();
  } finally {
    await again.stop();
  }
});

// A zip of a few hundred entries is read by the served workers: the chip's text
// is the one the page's own reader gives (a damaged entry skipped, one inflating
// past its declared size skipped, a binary one listed but not read), and when
// the worker script cannot be loaded the page reads the archive itself.
test("a large zip is read by workers, or by the page when no worker starts", async () => {
  const input = {};
  for (let i = 0; i < 300; i++) input[`src/m${i % 7}/f${i}.js`] = [fflate.strToU8(`export const v${i} = "${"x".repeat(i * 37)}";\n`), { level: i % 5 ? 6 : 0 }];
  input["src/bad.js"] = [fflate.strToU8("y".repeat(4000)), { level: 6 }];
  input["src/liar.js"] = [fflate.strToU8("L".repeat(5000)), { level: 6 }];
  input["src/blob.bin"] = [new Uint8Array([0, 1, 2, 3, 4]), { level: 6 }];
  const zip = Buffer.from(fflate.zipSync(input));
  // Damage the deflate stream of bad.js and shrink liar.js's declared size.
  const dataOf = (name) => {
    const at = zip.indexOf(Buffer.from(name)) - 30;
    return at + 30 + zip.readUInt16LE(at + 26) + zip.readUInt16LE(at + 28);
  };
  zip.fill(0xff, dataOf("src/bad.js"), dataOf("src/bad.js") + 8);
  const central = zip.indexOf(Buffer.from("src/liar.js"), zip.lastIndexOf(Buffer.from([0x50, 0x4b, 1, 2]), zip.length) - 4000);
  zip.writeUInt32LE(100, central - 46 + 24);
  const zipPath = join(work, "big.zip");
  writeFileSync(zipPath, zip);

  const host = await startHost(home.dir);
  try {
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
    let workers = 0;
    page.on("worker", () => workers++);
    const attach = async () => {
      await page.evaluate(() => {
        state.attachedFiles = [];
        renderAttachedFiles();
        const input = document.getElementById("fileAttachInput");
        input.addEventListener("change", () => (window.__zipFile = input.files[0]), { capture: true, once: true });
      });
      await page.setInputFiles("#fileAttachInput", zipPath);
      await page.waitForFunction(() => state.attachedFiles.length === 1);
      assert.deepEqual(await chips(page), ["big.zip"]);
      return page.evaluate(() => state.attachedFiles[0].content);
    };
    const byWorkers = await attach();
    assert.ok(workers > 0, "workers read the archive");
    assert.match(byWorkers, /^\[Архив big\.zip — всего файлов: 303, прочитано: 300\]\nСтруктура:\n/);
    assert.match(byWorkers, /\nsrc\/bad\.js\nsrc\/liar\.js\nsrc\/blob\.bin\n/);
    assert.doesNotMatch(byWorkers, /--- src\/(bad|liar)\.js ---/);
    const inPage = await page.evaluate(async () => {
      const file = window.__zipFile;
      const { Worker: saved } = window;
      delete window.Worker;
      try {
        return await extractZipToText(file);
      } finally {
        window.Worker = saved;
      }
    });
    assert.equal(byWorkers, inPage);

    // A worker script that does not load: the page reads the archive itself.
    await page.evaluate(() => {
      const Real = window.Worker;
      window.Worker = class extends Real {
        constructor() {
          super("/assets/no-such-worker.js");
          window.__workersTried = (window.__workersTried || 0) + 1;
        }
      };
    });
    assert.equal(await attach(), inPage);
    assert.ok(await page.evaluate(() => window.__workersTried > 0));
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }
});
