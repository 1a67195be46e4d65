// Files in chats: the zip writer (checked by bsdtar), the finder of delivered
// files, the page's archive reader, the document reader KelvarisFiles, the
// chat-import parsers and the import itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import vm from "node:vm";
import { chatPage } from "./support/chat.mjs";
import { ROOT } from "./support/page.mjs";

const require = createRequire(import.meta.url);
const fflate = require(join(ROOT, "node_modules/fflate"));
const withStreams = { load: { beforeRun: (win) => Object.assign(win, { DecompressionStream, TextEncoder, TextDecoder, fflate }) } };

// A zip written by fflate (deflated unless `store`), as bytes.
function zipOf(files, store = false) {
  const input = {};
  for (const [name, data] of Object.entries(files)) input[name] = [typeof data === "string" ? fflate.strToU8(data) : data, { level: store ? 0 : 6 }];
  return fflate.zipSync(input);
}

// KelvarisFiles in a context of its own, with the inflater the page loads.
function kelvarisFiles() {
  const context = { fflate, TextDecoder, Uint8Array, Uint32Array, DataView, Error, Set, Array, Math, String, Number, DOMParser: undefined };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(readFileSync(join(ROOT, "assets/file-support.js"), "utf8"), context);
  return context.KelvarisFiles;
}

test("buildZipUint8 writes a zip that bsdtar lists with exact names and sizes", async () => {
  const { ev, win } = await chatPage(withStreams);
  win.__files = [
    { name: "index.html", content: "<p>привет</p>" },
    { name: "/src/app.js", content: "x".repeat(1000) },
    { name: "..\\..\\evil.txt", content: "e" },
    { name: "C:\\Users\\a\\b.txt", content: "b" },
    { name: "./a/./../c.txt", content: "c" },
    { name: "", content: "" },
  ];
  const bytes = Buffer.from(ev("Array.from(buildZipUint8(window.__files))"));
  const dir = mkdtempSync(join(tmpdir(), "kv-zip-"));
  writeFileSync(join(dir, "out.zip"), bytes);
  const listing = execFileSync("bsdtar", ["-tvf", join(dir, "out.zip")], { encoding: "utf8" }).trim().split("\n");
  const entries = listing.map((line) => {
    const parts = line.trim().split(/\s+/);
    return [parts[parts.length - 1], Number(parts[4])];
  });
  assert.deepEqual(entries, [
    ["index.html", Buffer.byteLength("<p>привет</p>")],
    ["src/app.js", 1000],
    ["evil.txt", 1],
    ["Users/a/b.txt", 1],
    ["a/c.txt", 1],
    ["file.txt", 0],
  ]);
  execFileSync("bsdtar", ["-xf", join(dir, "out.zip"), "-C", dir]);
  assert.equal(readFileSync(join(dir, "index.html"), "utf8"), "<p>привет</p>");
  // The end record counts both entries and points past all local data.
  win.__two = [{ name: "a", content: "1" }, { name: "b", content: "22" }];
  const two = ev("Array.from(buildZipUint8(window.__two))");
  const end = Buffer.from(two).subarray(two.length - 22);
  assert.equal(end.readUInt16LE(8), 2);
  assert.equal(end.readUInt16LE(10), 2);
  assert.equal(end.readUInt32LE(16), 30 + 1 + 1 + 30 + 1 + 2);
  assert.equal(ev("crc32Bytes(new TextEncoder().encode('123456789'))"), 0xcbf43926);
  win.close();
});

test("delivered files are found by the first rule that yields files", async () => {
  const { ev, win } = await chatPage(withStreams);
  const find = (text) => {
    win.__text = text;
    return JSON.parse(ev("JSON.stringify(extractAiDeliverableFiles(window.__text))"));
  };
  const code300 = "print(1)\n".repeat(34).slice(0, 300);
  const zipB64 = Buffer.from(zipOf({ "a.txt": "a".repeat(400) }, true)).toString("base64");
  const cases = [
    ["", null],
    ["   \n", null],
    [
      "Вот:\n<<<KELVARIS_ZIP: site.zip >>>\n<<<FILE: index.html>>>\n<h1>x</h1>\n<<<END_FILE>>>\n<<<END_ZIP>>>\n\n\n\nГотово",
      { zipName: "site.zip", files: [{ name: "index.html", content: "<h1>x</h1>" }], cleanText: "Вот:\n\nГотово" },
    ],
    [
      "<<<KELVARIS_ZIP:>>>\n<<<FILE:a.js>>>x<<<END_FILE>>>\n<<<END_ZIP>>>",
      { zipName: "result.zip", files: [{ name: "a.js", content: "x" }], cleanText: "" },
    ],
    // An envelope without file blocks falls through to the code-block rule.
    ["<<<KELVARIS_ZIP:bundle>>>\nnothing\n<<<END_ZIP>>>\n```python\n" + code300 + "```", { zipName: "kelvaris_files.zip", files: [{ name: "main.py", content: code300 }], cleanText: "<<<KELVARIS_ZIP:bundle>>>\nnothing\n<<<END_ZIP>>>" }],
    ["a <<<FILE:x.txt>>>\n1\n<<<END_FILE>>> b <<<END_ZIP>>>", { zipName: "kelvaris_files.zip", files: [{ name: "x.txt", content: "1" }], cleanText: "a  b" }],
    ["```python\n" + code300.slice(0, 299) + "```", null],
    // Code of the block before is no file name.
    ["see\n```js\nconsole.log(1)\n```\n```py\nprint(2)\n```", null],
    ["```html\n<a></a>\n```\n```html\n<b></b>\n```\n" + "```css\n" + "a{}".repeat(400) + "\n```", { zipName: "kelvaris_files.zip", files: [{ name: "index.html", content: "<a></a>\n" }, { name: "index-2.html", content: "<b></b>\n" }, { name: "styles.css", content: "a{}".repeat(400) + "\n" }], cleanText: "" }],
    ["### `src/app.js`\n```js\nlet a = 1;\n```\nend", { zipName: "kelvaris_files.zip", files: [{ name: "src/app.js", content: "let a = 1;\n" }], cleanText: "end" }],
    ["Архив:\n```\n" + zipB64 + "\n```\nKELVARIS_ZIP\nвсё", { zipName: "kelvaris_files.zip", files: [], rawBase64: zipB64, cleanText: "Архив:\nвсё" }],
  ];
  for (const [text, want] of cases) assert.deepEqual(find(text), want, text.slice(0, 60));
  // 199 base64 characters are no archive.
  assert.equal(ev(`normalizeZipBase64(${JSON.stringify(zipB64.slice(0, 199))})`), "");
  assert.equal(ev(`normalizeZipBase64("UEsDB" + "A".repeat(300))`), "");
  win.close();
});

test("the page's archive reader: structure, read entries, skipped names and entries", async () => {
  const { ev, win } = await chatPage(withStreams);
  const lying = zipOf({ "liar.txt": "L".repeat(5000) });
  // Declare 100 bytes inflated in both headers: the entry inflates past it.
  const view = Buffer.from(lying);
  view.writeUInt32LE(100, 22);
  view.writeUInt32LE(100, view.indexOf(Buffer.from([0x50, 0x4b, 1, 2])) + 24);
  const cases = [
    [zipOf({ "src/a.js": "let a;", "src/b.py": "print()", "node_modules/x.js": "x", "dist/y.js": "y", "logo.PNG": "p", "docs/": new Uint8Array(0), "bin.dat": new Uint8Array([0, 1, 2]) }), "[Архив t.zip — всего файлов: 3, прочитано: 2]\nСтруктура:\nsrc/a.js\nsrc/b.py\nbin.dat\n\n--- src/a.js ---\nlet a;\n\n--- src/b.py ---\nprint()"],
    [zipOf({ "node_modules/x.js": "x" }), "[Архив t.zip: пустой или не содержит поддерживаемых файлов]"],
    [view, "[Архив t.zip — всего файлов: 1, прочитано: 0]\nСтруктура:\nliar.txt\n\n"],
  ];
  for (const [bytes, want] of cases) {
    win.__file = new win.File([bytes], "t.zip");
    const got = ev("extractZipToText(window.__file)");
    assert.equal(await got, want);
  }
  win.__file = new win.File(["not a zip"], "t.zip");
  await assert.rejects(ev("extractZipToText(window.__file)"), /Некорректный ZIP-архив/);
  // An entry inflating past its declared size is refused.
  win.__raw = fflate.deflateSync(fflate.strToU8("abc".repeat(100)));
  assert.equal(new TextDecoder().decode(await ev("inflateRawBytes(window.__raw, 300)")), "abc".repeat(100));
  await assert.rejects(ev("inflateRawBytes(window.__raw, 299)"));
  // Blocks over 120,000 characters in total are dropped; smaller ones still fit.
  win.__file = new win.File([zipOf({ "a.txt": "a".repeat(70000), "b.txt": "b".repeat(70000), "c.txt": "c".repeat(100) })], "t.zip");
  const big = await ev("extractZipToText(window.__file)");
  assert.equal(big.includes("a".repeat(30000)), true);
  assert.equal(big.includes("a".repeat(30001)), false);
  assert.equal(big.includes("--- c.txt ---"), true);
  win.close();
});

// The page's archive code in a context of its own, with the inflated budget and
// the run length given, and a Worker that runs the served worker script
// in-process: answers come back late and out of order (seeded), and `fail`
// makes a worker refuse to start ("throw"), break ("error") or answer an error.
const ARCHIVES_JS = readFileSync(join(ROOT, "assets/main/files/archives.js"), "utf8");
const ZIP_WORKER_JS = ARCHIVES_JS + readFileSync(join(ROOT, "assets/zip-worker.js"), "utf8");
function archiveCode({ budget = 256 * 1024 * 1024, run = 16, fail = "", workers = true } = {}) {
  const web = { DecompressionStream, TextDecoder, TextEncoder, atob, btoa };
  const source = ARCHIVES_JS.replace("256 * 1024 * 1024;", `${budget};`).replace("ZIP_WORKER_RUN_ENTRIES = 2048;", `ZIP_WORKER_RUN_ENTRIES = ${run};`);
  const stats = { started: 0, runs: 0 };
  let seed = 7;
  const later = (fn) => setTimeout(fn, (seed = (seed * 48271) % 2147483647) % 4);
  class FakeWorker {
    constructor(url) {
      assert.equal(url, "/assets/zip-worker.js");
      if (fail === "throw") throw new Error("no workers here");
      const scope = vm.createContext({ ...web, postMessage: (data) => later(() => this.closed || this.onmessage({ data })) });
      scope.self = scope;
      vm.runInContext(ZIP_WORKER_JS, scope);
      this.scope = scope;
      stats.started++;
    }
    postMessage(data) {
      stats.runs++;
      if (fail === "error" && stats.runs === 3) return later(() => this.onerror(new Error("worker died")));
      if (fail === "answer" && stats.runs === 3) return later(() => this.onmessage({ data: { id: data.id, error: "read failed" } }));
      later(() => this.scope.onmessage({ data }));
    }
    terminate() {
      this.closed = true;
    }
  }
  const context = vm.createContext({ ...web, navigator: { hardwareConcurrency: 4 }, ...(workers ? { Worker: FakeWorker } : {}) });
  vm.runInContext(source, context);
  return { extract: (file) => context.extractZipToText(file), stats };
}

test("workers read a large zip to the same text as the page, within the same budget", async () => {
  const input = {};
  let seed = 3;
  const rnd = (n) => (seed = (seed * 16807) % 2147483647) % n;
  for (let i = 0; i < 240; i++) {
    // Mostly small texts, a few long ones, so some blocks fit only after others did not.
    const size = i % 23 === 0 ? 9000 + rnd(20000) : 50 + rnd(3000);
    input[`src/f${i}.txt`] = [fflate.strToU8(String.fromCharCode(97 + (i % 26)).repeat(size)), { level: i % 4 ? 6 : 0 }];
  }
  input["src/blob.bin"] = [new Uint8Array(900).fill(0), { level: 6 }];
  const bytes = Buffer.from(fflate.zipSync(input));
  // Damage two streams and shrink three declared sizes: those entries fail.
  const centralAt = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 5, 6]));
  for (const i of [5, 77]) {
    const at = bytes.indexOf(Buffer.from(`src/f${i}.txt`)) - 30;
    const data = at + 30 + bytes.readUInt16LE(at + 26) + bytes.readUInt16LE(at + 28);
    bytes.fill(0xff, data, data + 6);
  }
  for (const i of [1, 50, 150]) {
    const name = bytes.indexOf(Buffer.from(`src/f${i}.txt`), bytes.readUInt32LE(centralAt + 16));
    bytes.writeUInt32LE(20, name - 46 + 24);
  }
  const file = new File([bytes], "t.zip");
  const totalInflated = Object.values(input).reduce((n, [data]) => n + data.length, 0);
  for (const budget of [256 * 1024 * 1024, Math.floor(totalInflated / 2), 30000, 2999]) {
    const want = await archiveCode({ budget, workers: false }).extract(file);
    const code = archiveCode({ budget });
    assert.equal(await code.extract(file), want, `budget ${budget}`);
    assert.ok(code.stats.started > 1 && code.stats.runs > 4, `budget ${budget}: read by workers`);
  }
  const want = await archiveCode({ workers: false }).extract(file);
  assert.match(want, /^\[Архив t\.zip — всего файлов: 241, прочитано: 235\]/);
  // A worker that cannot start, dies or fails a read: the page reads it all itself.
  for (const fail of ["throw", "error", "answer"]) assert.equal(await archiveCode({ fail }).extract(file), want, fail);
  // A small zip is not worth a worker.
  const small = archiveCode();
  await small.extract(new File([zipOf({ "a.txt": "a" })], "s.zip"));
  assert.equal(small.stats.started, 0);
});

test("an entry's share is the same whatever room is left for its text", async () => {
  const context = vm.createContext({ TextDecoder, TextEncoder });
  vm.runInContext(ARCHIVES_JS, context);
  const utf8 = (text) => new TextEncoder().encode(text);
  const cases = [
    ["one byte", utf8("a")],
    ["short ASCII", utf8("let a = 1;\n")],
    ["a NUL among the first 512 characters", utf8("x".repeat(100) + "\0tail")],
    ["a NUL past them", utf8("x".repeat(600) + "\0tail")],
    ["ASCII past 30,000 characters", utf8("y".repeat(40001))],
    ["two-byte characters", utf8("é".repeat(20000))],
    ["a NUL after two-byte characters", utf8("é".repeat(300) + "\0")],
    ["a pair cut at 30,000", utf8("z".repeat(29999) + "\u{1F600}" + "z".repeat(10))],
    ["bytes that are not UTF-8", new Uint8Array([0x61, 0xff, 0x62, 0xc3, 0x00, 0x80, 0x63])],
    ["past 120,000 bytes", utf8("é".repeat(70000))],
  ];
  for (const [name, data] of cases) {
    // A stored entry after 1-3 stray bytes: its data starts off the word boundary.
    for (const shift of [0, 1, 3]) {
      const bytes = new Uint8Array(shift + 30 + data.length);
      new DataView(bytes.buffer).setUint32(shift, 0x04034b50, true);
      bytes.set(data, shift + 30);
      const entry = { local: shift, method: 0, compSize: data.length, uncompSize: data.length };
      const readRange = async (from, to) => bytes.subarray(from, to);
      // What the decoder reads of it: its first 30,000 characters, never half a pair.
      const decoded = new TextDecoder().decode(data.subarray(0, 120000));
      let text = decoded.slice(0, 30000);
      if (/[\ud800-\udbff]$/.test(text)) text = text.slice(0, -1);
      const binary = decoded.slice(0, 512).includes("\0");
      for (const room of [0, text.length - 1, text.length, Infinity]) {
        const got = await context.readZipEntry(readRange, entry, room);
        const want = { length: data.length, binary, textLength: text.length };
        if (!binary && text.length <= room) want.text = text;
        assert.deepEqual({ ...got }, want, `${name}, shifted ${shift}, room ${room}`);
      }
    }
  }
});

test("KelvarisFiles reads zip entries and refuses damaged or hostile archives", async () => {
  const files = kelvarisFiles();
  const good = zipOf({ "conversations.json": '{"a":1}', "\u00e9.txt": "\ufeffé" });
  const entries = files.zipEntries(good);
  assert.deepEqual(JSON.parse(JSON.stringify(entries.map((e) => e.name))), ["conversations.json", "é.txt"]);
  assert.equal(await files.zipText(good, entries[0]), '{"a":1}');
  assert.equal(await files.zipText(good, entries[1]), "é", "the byte-order mark goes");

  const withTrailing = new Uint8Array([...good, 0]);
  const badCrc = Buffer.from(good);
  const central = badCrc.indexOf(Buffer.from([0x50, 0x4b, 1, 2]));
  badCrc.writeUInt32LE(badCrc.readUInt32LE(central + 16) ^ 1, central + 16);
  const encrypted = Buffer.from(good);
  encrypted.writeUInt16LE(1, central + 8);
  const zip64 = Buffer.from(good);
  zip64.writeUInt16LE(0xffff, zip64.length - 22 + 10);
  const cases = [
    [() => files.zipEntries(new Uint8Array(10)), "ZIP повреждён"],
    [() => files.zipEntries(withTrailing), "ZIP: повреждённый или многотомный архив"],
    [() => files.zipEntries(zip64), "ZIP64 не поддерживается. Выберите JSON из архива."],
    [() => files.zipText(badCrc, files.zipEntries(badCrc)[0]), "ZIP: нарушена целостность conversations.json"],
    [() => files.zipText(encrypted, files.zipEntries(encrypted)[0]), "ZIP защищён паролем"],
  ];
  for (const [run, message] of cases) await assert.rejects(async () => run(), (err) => err.message === message, message);
  // Declared sizes of markup entries: more than 256 MiB in total is refused before anything is inflated.
  const bomb = Buffer.from(zipOf({ "a.json": "{}", "b.json": "{}", "c.json": "{}" }));
  let at = bomb.indexOf(Buffer.from([0x50, 0x4b, 1, 2]));
  while (at >= 0) {
    bomb.writeUInt32LE(100 * 1024 * 1024, at + 24);
    at = bomb.indexOf(Buffer.from([0x50, 0x4b, 1, 2]), at + 4);
  }
  assert.throws(() => files.zipEntries(bomb), { message: "ZIP: слишком много распакованных данных" });
});

test("KelvarisFiles.readText: text types, RTF, binary data and size limits", async () => {
  const files = kelvarisFiles();
  const file = (name, text, size) => ({ name, size: size ?? text.length, text: async () => text, arrayBuffer: async () => new TextEncoder().encode(text).buffer });
  assert.equal(await files.readText(file("a.MD", "  line\r\nnext \n")), "line\nnext");
  assert.equal(await files.readText(file("a.rtf", "{\\rtf1 \\u1087?\\u1088?\\par x\\'e9 \\b bold\\b0}")), "пр\nxй bold");
  // A lone surrogate from a "\u" escape becomes U+FFFD, never a half character.
  assert.equal(await files.readText(file("a.rtf", "{\\rtf1 a\\u-10179?b}")), "a\ufffdb");
  await assert.rejects(files.readText(file("a.exe", "x")), { message: "Выберите PDF, DOCX, ODT, RTF или текстовый файл" });
  await assert.rejects(files.readText(file("a.txt", "a\0b")), { message: "Файл содержит двоичные данные" });
  await assert.rejects(files.readText(file("a.txt", "x", 33554433)), { message: "Файл превышает 32 МБ" });
  await assert.rejects(files.readText(file("a.txt", "x".repeat(500001))), { message: "Документ превышает 500 000 символов. Разделите его." });
});

test("import parsers: timestamps, roles, contents, titles, ChatGPT branches and sources", async () => {
  const { ev, win } = await chatPage(withStreams);
  const call = (expr, ...args) => {
    win.__args = args;
    return JSON.parse(ev(`JSON.stringify(${expr}(...window.__args))`));
  };
  for (const [value, want] of [[1700000000, 1700000000000], [1700000000000, 1700000000000], ["1700000000", 1700000000000], [{ seconds: 1700000000 }, 1700000000000], ["2024-01-01T00:00:00Z", 1704067200000], ["nonsense", 0], [null, 0], ["", 0]])
    assert.equal(call("importTimestamp", value), want, JSON.stringify(value));
  for (const [role, want] of [["Human", "user"], ["USER", "user"], ["model", "assistant"], ["bot", "assistant"], ["system", ""], ["tool", ""]]) assert.equal(call("importNormalizeRole", role), want);
  assert.equal(call("importFlattenContent", [{ type: "text", text: "a" }, { type: "code", language: "js", code: "x()" }, { content: [{ text: "b" }] }, 5]), "a\n```js\nx()\n```\nb");
  assert.equal(call("importFlattenContent", { parts: ["p1", "p2"] }), "p1\np2");
  assert.equal(call("importChatTitle", {}, [{ role: "user", content: "## **Make** `a` > site_now -- ok" }]), "Make a site now ok");
  assert.equal(call("importChatTitle", { title: "  T  " }, []), "T");
  assert.equal(call("importChatTitle", {}, []), "Imported chat");
  // A title cut in the middle of a surrogate pair keeps no half character.
  assert.equal(call("importChatTitle", { title: "a".repeat(119) + "😀" }, []), "a".repeat(119));

  const node = (id, parent, children, role, text) => ({ id, parent, children, message: role ? { author: { role }, content: { parts: [text] }, create_time: 1700000000 } : null });
  const conversation = {
    title: "Edited",
    current_node: "a2",
    mapping: {
      root: node("root", null, ["u1"]),
      u1: node("u1", "root", ["a1"], "user", "first"),
      a1: node("a1", "u1", ["u2", "u2b"], "assistant", "answer"),
      u2: node("u2", "a1", ["a2"], "user", "edited question"),
      u2b: node("u2b", "a1", [], "user", "old question"),
      a2: node("a2", "u2", [], "assistant", "new answer"),
      sys: node("sys", null, [], "system", "hidden"),
    },
  };
  assert.deepEqual(call("chatGptMessagesFromConversation", conversation).map((m) => m.content), ["first", "answer", "edited question", "new answer"]);

  const parsed = call("parseImportConversations", [conversation, { chat_messages: [{ sender: "human", text: "hi" }] }, { messages: [{ info: { role: "user" }, parts: [{ type: "text", text: "oc" }] }] }, { messages: [{ role: "system", content: "only system" }] }], "c.json");
  assert.deepEqual(parsed.map((c) => [c.source, c.empty]), [["chatgpt", false], ["claude", false], ["opencode", false], ["generic", true]]);
  assert.equal(call("importDetectSource", parsed.slice(1)), "Claude");
  const own = call("parseImportConversations", { format: "kelvaris-chat-v1", chats: [{ title: "Mine", messages: [{ role: "user", content: "q" }] }] }, "x.json");
  assert.deepEqual(own.map((c) => [c.source, c.title]), [["generic", "Mine"]]);
  win.close();
});

test("importing a ChatGPT export twice adds its chats once", async () => {
  const { ev, win, $, clock } = await chatPage(withStreams);
  const exportJson = JSON.stringify([
    { title: "One", create_time: 1700000000, mapping: { r: { id: "r", parent: null, children: ["u"], message: null }, u: { id: "u", parent: "r", children: [], message: { author: { role: "user" }, content: { parts: ["```js\nx\n```"] } } } }, current_node: "u" },
    { title: "Empty", mapping: { r: { id: "r", parent: null, children: [], message: { author: { role: "tool" }, content: { parts: ["t"] } } } } },
  ]);
  const run = async () => {
    win.__file = new win.File([exportJson], "conversations.json", { type: "application/json" });
    const done = ev("handleImportFile(window.__file)");
    for (let i = 0; i < 20; i++) await clock.advance(50);
    await done;
  };
  ev("state.lang = 'ru'; applyLanguage('ru')");
  const before = ev("state.chats.length");
  await run();
  assert.equal(ev("state.chats.length"), before + 1);
  assert.equal(ev("state.chats[0].title"), "One");
  assert.equal(ev("state.chats[0].importedFrom"), "chatgpt");
  assert.equal($("importProgressText").textContent, "Готово");
  assert.match($("importResult").textContent, /Добавлено диалогов: 1 · сообщений: 1 · с кодом: 1/);
  await run();
  assert.equal(ev("state.chats.length"), before + 1);
  assert.equal($("toast").textContent, "Импорт не добавил новых чатов");
  assert.match($("importResult").textContent, /уже есть в истории: 1/);
  win.close();
});
