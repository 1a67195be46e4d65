// Archives in the page: the zip writer for files a model delivered, the finder
// of those files in an answer, and the reader that turns an attached zip into
// one text for the model. Pure logic, no DOM.

// Cuts a text to at most `max` UTF-16 units without leaving half a character.
function cutText(text, max) {
  const s = String(text ?? "");
  if (s.length <= max) return s;
  const code = s.charCodeAt(max - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

// A lone UTF-16 half becomes U+FFFD, so the text can be stored as UTF-8.
function wellFormedText(text) {
  const s = String(text ?? "");
  return typeof s.toWellFormed === "function" ? s.toWellFormed() : s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
}

let crc32Table = null;
function crc32Bytes(bytes) {
  if (!crc32Table) {
    crc32Table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crc32Table[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = crc32Table[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// A delivered name as a safe relative path: no drive prefix, no "\" (folded
// into "/"), no "." or ".." steps, no leading slashes.
function safeZipEntryName(name) {
  const parts = String(name ?? "")
    .replace(/\\/g, "/")
    .replace(/^[a-zA-Z]:/, "")
    .split("/")
    .filter((p) => p && p !== "." && p !== "..");
  return parts.join("/") || "file.txt";
}

function buildZipUint8(files) {
  const encoder = new TextEncoder();
  const items = (files || []).map((f) => {
    const name = encoder.encode(safeZipEntryName(f && f.name));
    const data = encoder.encode(wellFormedText(f && f.content));
    return { name, data, crc: crc32Bytes(data) };
  });
  let localSize = 0;
  let centralSize = 0;
  for (const it of items) {
    localSize += 30 + it.name.length + it.data.length;
    centralSize += 46 + it.name.length;
  }
  const out = new Uint8Array(localSize + centralSize + 22);
  const view = new DataView(out.buffer);
  let p = 0;
  const offsets = [];
  for (const it of items) {
    offsets.push(p);
    view.setUint32(p, 0x04034b50, true);
    view.setUint16(p + 4, 20, true);
    view.setUint16(p + 6, 0x0800, true);
    view.setUint16(p + 8, 0, true);
    view.setUint32(p + 10, 0, true);
    view.setUint32(p + 14, it.crc, true);
    view.setUint32(p + 18, it.data.length, true);
    view.setUint32(p + 22, it.data.length, true);
    view.setUint16(p + 26, it.name.length, true);
    view.setUint16(p + 28, 0, true);
    out.set(it.name, p + 30);
    out.set(it.data, p + 30 + it.name.length);
    p += 30 + it.name.length + it.data.length;
  }
  const centralStart = p;
  items.forEach((it, i) => {
    view.setUint32(p, 0x02014b50, true);
    view.setUint16(p + 4, 20, true);
    view.setUint16(p + 6, 20, true);
    view.setUint16(p + 8, 0x0800, true);
    view.setUint16(p + 10, 0, true);
    view.setUint32(p + 12, 0, true);
    view.setUint32(p + 16, it.crc, true);
    view.setUint32(p + 20, it.data.length, true);
    view.setUint32(p + 24, it.data.length, true);
    view.setUint16(p + 28, it.name.length, true);
    view.setUint32(p + 42, offsets[i], true);
    out.set(it.name, p + 46);
    p += 46 + it.name.length;
  });
  view.setUint32(p, 0x06054b50, true);
  view.setUint16(p + 8, items.length, true);
  view.setUint16(p + 10, items.length, true);
  view.setUint32(p + 12, p - centralStart, true);
  view.setUint32(p + 16, centralStart, true);
  return out;
}

function decodeBase64Bytes(b64) {
  const bin = atob(String(b64 || ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesToBase64Text(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function normalizeZipBase64(text) {
  const b64 = String(text || "").replace(/[^A-Za-z0-9+/=]/g, "");
  if (b64.length < 200 || !b64.startsWith("UEsDB")) return "";
  try {
    const bytes = decodeBase64Bytes(b64);
    if (bytes.length < 22 || bytes[0] !== 0x50 || bytes[1] !== 0x4b) return "";
  } catch {
    return "";
  }
  return b64;
}

function extractBase64ZipBlock(text) {
  const lines = String(text || "").split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    const at = line.indexOf("UEsDB");
    if (at < 0 || !/^[A-Za-z0-9+/=]+$/.test(line.slice(at))) continue;
    let b64 = line.slice(at);
    let last = i;
    for (let j = i + 1; j < lines.length; j++) {
      const next = lines[j].trim();
      if (!next) break;
      if (!/^[A-Za-z0-9+/=]+$/.test(next)) break;
      b64 += next;
      last = j;
    }
    const clean = normalizeZipBase64(b64);
    if (clean) return { b64: clean, first: i, last };
  }
  return null;
}

function tidyDeliverableText(text) {
  return String(text).replace(/\n{3,}/g, "\n\n").trim();
}

const FILE_BLOCK_RE = /<<<FILE:([^>\n]*)>>>\n?([\s\S]*?)<<<END_FILE>>>/g;
const STRAY_MARKERS_RE = /<<<KELVARIS_ZIP:[^>\n]*>>>|<<<END_ZIP>>>/g;

function fileBlocks(text) {
  const files = [];
  for (const m of String(text).matchAll(FILE_BLOCK_RE)) {
    files.push({ name: m[1].trim(), content: m[2].replace(/^\r?\n/, "").replace(/\r?\n$/, "") });
  }
  return files;
}

const LANGUAGE_FILE_NAMES = {
  html: "index.html", css: "styles.css", js: "script.js", javascript: "script.js", ts: "main.ts", typescript: "main.ts",
  jsx: "App.jsx", tsx: "App.tsx", json: "data.json", python: "main.py", py: "main.py", powershell: "script.ps1", ps1: "script.ps1",
  bash: "script.sh", sh: "script.sh", shell: "script.sh", bat: "run.bat", cmd: "run.bat", sql: "query.sql", md: "README.md",
  markdown: "README.md", yaml: "config.yml", yml: "config.yml", xml: "config.xml", cpp: "main.cpp", c: "main.c", cs: "Program.cs",
  java: "Main.java", go: "main.go", rust: "main.rs", php: "index.php", vue: "App.vue", svelte: "App.svelte",
};

function uniqueFileName(name, used) {
  if (!used.has(name)) {
    used.add(name);
    return name;
  }
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let n = 2; ; n++) {
    const candidate = `${stem}-${n}${ext}`;
    if (!used.has(candidate)) {
      used.add(candidate);
      return candidate;
    }
  }
}

function fencedDeliverables(text) {
  const re = /```([A-Za-z0-9_+-]*)\n([\s\S]*?)```/g;
  const blocks = [];
  for (const m of text.matchAll(re)) blocks.push({ start: m.index, end: m.index + m[0].length, lang: m[1].toLowerCase(), code: m[2] });
  if (!blocks.length) return null;
  // A name is looked for in the prose before a block, never inside the code of
  // the block before it, and must stand on its own ("console.log(" is no file).
  const nameRe = /(?<![\w./-])`?([A-Za-z0-9_][A-Za-z0-9_./-]*\.[A-Za-z0-9]{1,8})`?(?![\w(])/;
  let previousEnd = 0;
  for (const b of blocks) {
    const before = text.slice(Math.max(previousEnd, b.start - 400), b.start);
    previousEnd = b.end;
    const m = before.match(nameRe);
    b.found = m ? m[1] : "";
  }
  const totalCode = blocks.reduce((n, b) => n + b.code.length, 0);
  const ok = blocks.some((b) => b.found) || (blocks.length === 1 && blocks[0].code.length >= 300) || totalCode >= 1200;
  if (!ok) return null;
  const used = new Set();
  const files = blocks.map((b, i) => {
    let name = b.found || LANGUAGE_FILE_NAMES[b.lang] || `snippet-${i + 1}.txt`;
    name = name.replace(/^\.?\//, "");
    return { name: uniqueFileName(name, used), content: b.code };
  });
  let clean = "";
  let pos = 0;
  for (const b of blocks) {
    let head = text.slice(pos, b.start);
    const lineStart = b.start === 0 || text[b.start - 1] === "\n";
    if (lineStart) {
      const lines = head.split("\n");
      const prev = lines.length >= 2 ? lines[lines.length - 2] : "";
      if (/^[#*\s\d.\-`]*`?[A-Za-z0-9_][A-Za-z0-9_./-]*\.[A-Za-z0-9]{1,8}`?\s*$/.test(prev)) {
        lines.splice(lines.length - 2, 1);
        head = lines.join("\n");
      }
    }
    clean += head;
    pos = b.end;
  }
  clean += text.slice(pos);
  return { zipName: "kelvaris_files.zip", files, cleanText: tidyDeliverableText(clean) };
}

function extractAiDeliverableFiles(text) {
  const s = String(text ?? "");
  if (!s.trim()) return null;
  const envelope = /<<<KELVARIS_ZIP:([^>\n]*)>>>([\s\S]*?)<<<END_ZIP>>>/.exec(s);
  if (envelope) {
    const files = fileBlocks(envelope[2]);
    if (files.length) {
      return {
        zipName: envelope[1].trim() || "result.zip",
        files,
        cleanText: tidyDeliverableText(s.slice(0, envelope.index) + s.slice(envelope.index + envelope[0].length)),
      };
    }
  }
  const loose = fileBlocks(s);
  if (loose.length) {
    return { zipName: "kelvaris_files.zip", files: loose, cleanText: tidyDeliverableText(s.replace(FILE_BLOCK_RE, "").replace(STRAY_MARKERS_RE, "")) };
  }
  const block = extractBase64ZipBlock(s);
  if (block) {
    const lines = s.split("\n");
    let first = block.first;
    let last = block.last;
    if (first > 0 && lines[first - 1].trim().startsWith("```")) first--;
    if (last + 1 < lines.length && lines[last + 1].trim().startsWith("```")) last++;
    const kept = lines.filter((line, i) => (i < first || i > last) && !/^\s*(<<<)?KELVARIS_ZIP(>>>)?\s*$/.test(line));
    return { zipName: "kelvaris_files.zip", files: [], rawBase64: block.b64, cleanText: tidyDeliverableText(kept.join("\n").replace(STRAY_MARKERS_RE, "")) };
  }
  return fencedDeliverables(s);
}

// --- reading an attached zip ---------------------------------------------------

const ZIP_SKIPPED_FOLDERS = /(^|[\\/])(node_modules|deps|dist|\.git|\.venv|__pycache__)[\\/]/;
const ZIP_SKIPPED_TYPES = /\.(exe|dll|obj|res|pdb|png|jpg|jpeg|gif|ico|webp|mp4|webm|pdf|db|db-shm|db-wal|zip)$/i;
const ZIP_MAX_INFLATED_TOTAL = 256 * 1024 * 1024;

async function inflateRawBytes(bytes, limit) {
  const ds = new DecompressionStream("deflate-raw");
  const writer = ds.writable.getWriter();
  writer.write(bytes).catch(() => {});
  writer.close().catch(() => {});
  const reader = ds.readable.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    // An entry that inflates past what it declared is not read further.
    if (limit !== undefined && total > limit) {
      reader.cancel().catch(() => {});
      throw new Error("inflated past its declared size");
    }
    chunks.push(value);
  }
  const out = new Uint8Array(total);
  let p = 0;
  for (const c of chunks) {
    out.set(c, p);
    p += c.length;
  }
  return out;
}

async function readFileRange(file, start, end) {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

// Reads ranges of a file through one window of a few MiB, so that thousands of
// small entries cost a handful of reads and a large archive is never held whole.
// `start` and `bytes` may hand in a window already read.
function windowedReader(file, windowBytes = 8 * 1024 * 1024, start = 0, bytes = new Uint8Array(0)) {
  return async (from, to) => {
    if (from < start || to > start + bytes.length) {
      start = from;
      bytes = await readFileRange(file, from, Math.max(to, Math.min(file.size, from + windowBytes)));
    }
    return bytes.subarray(from - start, to - start);
  };
}

// Whether every byte is below 0x80, read four at a time where aligned.
function zipBytesAreAscii(bytes) {
  const n = bytes.length;
  let i = 0;
  for (; i < n && (bytes.byteOffset + i) % 4; i++) if (bytes[i] & 0x80) return false;
  if (i === n) return true;
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset + i, (n - i) >> 2);
  let high = 0;
  for (let w = 0; w < words.length; w++) high |= words[w];
  if (high & 0x80808080) return false;
  for (i += words.length * 4; i < n; i++) if (bytes[i] & 0x80) return false;
  return true;
}

// The attach's share of one entry: null when it cannot be read (no local
// header where the directory points, a damaged stream, inflating past its
// declared size); else the bytes it inflated to, whether it looks binary, and
// its first 30,000 characters (120,000 bytes hold them in any encoding).
// The text is left out when it is longer than `textRoom`: most entries of a
// large archive only count, and an ASCII head gives its length and its NULs
// without being decoded.
let zipTextDecoder = null;
async function readZipEntry(readRange, entry, textRoom = Infinity) {
  const header = await readRange(entry.local, entry.local + 30);
  const hv = new DataView(header.buffer, header.byteOffset, header.length);
  if (header.length < 30 || hv.getUint32(0, true) !== 0x04034b50) return null;
  const dataStart = entry.local + 30 + hv.getUint16(26, true) + hv.getUint16(28, true);
  let bytes = await readRange(dataStart, dataStart + entry.compSize);
  if (entry.method === 8) {
    try {
      bytes = await inflateRawBytes(bytes, entry.uncompSize);
    } catch {
      return null;
    }
  }
  const head = bytes.subarray(0, 120000);
  if (zipBytesAreAscii(head)) {
    const binary = head.subarray(0, 512).includes(0);
    const textLength = Math.min(head.length, 30000);
    if (binary || textLength > textRoom) return { length: bytes.length, binary, textLength };
  }
  zipTextDecoder ||= new TextDecoder("utf-8");
  const text = wellFormedText(zipTextDecoder.decode(head));
  const kept = cutText(text, 30000);
  const binary = text.slice(0, 512).includes("\0");
  if (binary || kept.length > textRoom) return { length: bytes.length, binary, textLength: kept.length };
  return { length: bytes.length, binary, text: kept, textLength: kept.length };
}

// The most an entry can add to the inflated total: a deflated entry stops at
// its declared size, a stored one is read as its compressed bytes.
function zipEntryBound(entry) {
  return entry.method === 8 ? entry.uncompSize : entry.compSize;
}

// Takes the entries' results in directory order: the 256 MiB inflated budget,
// the read count and the blocks of at most 120,000 characters in all.
function zipTextCollector() {
  const blocks = [];
  let inflatedTotal = 0;
  let keptChars = 0;
  let read = 0;
  return {
    blocks,
    get inflatedTotal() {
      return inflatedTotal;
    },
    get keptChars() {
      return keptChars;
    },
    get read() {
      return read;
    },
    fits(entry, pending = 0) {
      return inflatedTotal + pending + entry.uncompSize <= ZIP_MAX_INFLATED_TOTAL;
    },
    add(entry, result) {
      if (!result) return;
      inflatedTotal += result.length;
      if (result.binary) return;
      read++;
      const head = `--- ${entry.name} ---\n`;
      if (keptChars + head.length + result.textLength <= 120000) {
        blocks.push(head + result.text);
        keptChars += head.length + result.textLength;
      }
    },
  };
}

// Parses the central directory: the names the attach lists and the entries it
// reads, in directory order.
async function zipAttachPlan(file) {
  const size = file.size;
  const tailStart = Math.max(0, size - 65557 - 22);
  const tail = await readFileRange(file, tailStart, size);
  const tv = new DataView(tail.buffer);
  let end = -1;
  for (let i = tail.length - 22; i >= 0; i--) {
    if (tv.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error("Некорректный ZIP-архив");
  const total = tv.getUint16(end + 10, true);
  const cdOffset = tv.getUint32(end + 16, true);
  const cd = await readFileRange(file, cdOffset, tailStart + end);
  const cv = new DataView(cd.buffer);
  const decoder = new TextDecoder("utf-8");
  const structure = [];
  const entries = [];
  let p = 0;
  for (let n = 0; n < total && p + 46 <= cd.length; n++) {
    if (cv.getUint32(p, true) !== 0x02014b50) break;
    const method = cv.getUint16(p + 10, true);
    const compSize = cv.getUint32(p + 20, true);
    const uncompSize = cv.getUint32(p + 24, true);
    const nameLen = cv.getUint16(p + 28, true);
    const extraLen = cv.getUint16(p + 30, true);
    const commentLen = cv.getUint16(p + 32, true);
    const local = cv.getUint32(p + 42, true);
    const name = wellFormedText(decoder.decode(cd.subarray(p + 46, p + 46 + nameLen)));
    p += 46 + nameLen + extraLen + commentLen;
    if (name.endsWith("/") || ZIP_SKIPPED_FOLDERS.test(name) || ZIP_SKIPPED_TYPES.test(name)) continue;
    structure.push(name);
    if (!compSize || !uncompSize || uncompSize > 350000 || local + 30 > size) continue;
    if (method !== 0 && method !== 8) continue;
    entries.push({ name, method, compSize, uncompSize, local, headerGuess: 30 + nameLen + extraLen });
  }
  return { structure, entries };
}

async function readZipEntriesInPage(file, entries) {
  const collector = zipTextCollector();
  const readRange = windowedReader(file);
  for (const entry of entries) {
    if (!collector.fits(entry)) continue;
    collector.add(entry, await readZipEntry(readRange, entry));
  }
  return collector;
}

// Large archives are read by workers served from the app (the page's policy
// allows scripts from its own origin only), each taking runs of consecutive
// entries and reading its runs' bytes from the file itself. Small ones are not
// worth starting a worker for.
const ZIP_WORKER_URL = "/assets/zip-worker.js";
const ZIP_WORKER_MIN_ENTRIES = 64;
// A run ends at this many bytes of the archive, or entries: each read of the
// file costs tens of milliseconds whatever its size. The first runs are
// smaller, so the first answers (and with them the room left for texts) come
// back early, and so are the last ones, a share of what is left, so the
// readers run out of work together rather than one finishing a large run
// alone while the others wait.
const ZIP_WORKER_RUN_BYTES = 4 * 1024 * 1024;
const ZIP_WORKER_FIRST_RUN_BYTES = 256 * 1024;
const ZIP_WORKER_RUN_ENTRIES = 2048;

// Answers the runs readZipEntriesInWorkers hands out, in the order they come,
// each with one result per entry (null for an unreadable one) and without the
// text where it could never fit the room the page still had for blocks
// (`liveRoom`, where given, tells the room as it shrinks: it only shrinks, so
// a text longer than it now can never be kept). A run's bytes are asked for as
// soon as it arrives, so the next run is read while this one inflates.
function zipRunReader(liveRoom = null) {
  let queue = Promise.resolve();
  return ({ id, file, entries, from, to, textRoom }) => {
    const span = file.slice(from, to).arrayBuffer();
    span.catch(() => {});
    queue = queue.then(async () => {
      try {
        const readRange = windowedReader(file, to - from, from, new Uint8Array(await span));
        const results = [];
        for (const entry of entries) results.push(await readZipEntry(readRange, entry, liveRoom ? Math.min(textRoom, liveRoom()) : textRoom));
        return { id, results };
      } catch (err) {
        return { id, error: String((err && err.message) || err) };
      }
    });
    return queue;
  };
}

// The page's own thread takes runs too, between its other work, as one more
// worker: it is otherwise idle while the workers read.
function zipPageWorker(liveRoom) {
  const readRun = zipRunReader(liveRoom);
  const worker = {
    closed: false,
    onmessage: null,
    postMessage(message) {
      readRun(message).then((data) => worker.closed || worker.onmessage({ data }));
    },
    terminate() {
      worker.closed = true;
    },
  };
  return worker;
}

function zipWorkerCount() {
  const cores = Number(globalThis.navigator?.hardwareConcurrency) || 2;
  return Math.max(1, Math.min(4, cores - 1));
}

// The same collector readZipEntriesInPage gives, or null when a worker could
// not start or failed (the caller then reads in the page, from the start).
// The inflated budget stays exact: an entry is handed out only when it fits
// even if every entry still out inflates to its bound, and is skipped only
// once every earlier entry's real size is known.
function readZipEntriesInWorkers(file, entries, workerCount = zipWorkerCount()) {
  return new Promise((resolve) => {
    const collector = zipTextCollector();
    const results = new Array(entries.length);
    const handed = new Array(entries.length);
    const workers = [];
    const idle = [];
    const runs = new Map();
    let nextRun = 1;
    let decided = 0;
    let merged = 0;
    let pending = 0;
    let runBytes = ZIP_WORKER_FIRST_RUN_BYTES;
    let bytesLeft = entries.reduce((n, entry) => n + entry.headerGuess + entry.compSize, 0);
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      for (const w of workers) w.terminate();
      resolve(value);
    };
    const merge = () => {
      while (merged < decided && (!handed[merged] || results[merged] !== undefined)) {
        if (handed[merged]) {
          collector.add(entries[merged], results[merged]);
          pending -= zipEntryBound(entries[merged]);
          results[merged] = null;
        }
        merged++;
      }
    };
    const pump = () => {
      merge();
      while (idle.length && decided < entries.length) {
        const run = [];
        let from = Infinity;
        let to = 0;
        // Each reader holds two runs: the runs out then cover at most half of
        // what was left, so the last ones are small.
        const limit = Math.max(ZIP_WORKER_FIRST_RUN_BYTES, Math.min(runBytes, Math.ceil(bytesLeft / (4 * workers.length))));
        runBytes = Math.min(ZIP_WORKER_RUN_BYTES, runBytes * 2);
        while (decided < entries.length && run.length < ZIP_WORKER_RUN_ENTRIES && to - from < limit) {
          const entry = entries[decided];
          if (collector.fits(entry, pending)) {
            from = Math.min(from, entry.local);
            to = Math.max(to, entry.local + entry.headerGuess + entry.compSize);
            handed[decided] = true;
            pending += zipEntryBound(entry);
            run.push(decided++);
          } else if (pending === 0) {
            decided++;
          } else break;
          bytesLeft -= entry.headerGuess + entry.compSize;
        }
        if (!run.length) break;
        const id = nextRun++;
        runs.set(id, run);
        idle.shift().postMessage({
          id,
          file,
          entries: run.map((i) => {
            const { local, method, compSize, uncompSize } = entries[i];
            return { local, method, compSize, uncompSize };
          }),
          from,
          to: Math.min(file.size, to),
          textRoom: 120000 - collector.keptChars,
        });
      }
      merge();
      if (merged === entries.length) finish(collector);
    };
    const answered = (worker, event) => {
      const { id, results: got, error } = event.data || {};
      const run = runs.get(id);
      if (!run || error || !Array.isArray(got) || got.length !== run.length) return finish(null);
      runs.delete(id);
      run.forEach((index, k) => (results[index] = got[k] || null));
      idle.push(worker);
      pump();
    };
    try {
      for (let i = 0; i < workerCount; i++) {
        const worker = new Worker(ZIP_WORKER_URL);
        workers.push(worker);
        worker.onmessage = (event) => answered(worker, event);
        worker.onerror = () => finish(null);
        worker.onmessageerror = () => finish(null);
      }
      const page = zipPageWorker(() => 120000 - collector.keptChars);
      page.onmessage = (event) => answered(page, event);
      workers.push(page);
      // Two runs each: a worker reads its next run while it inflates this one.
      idle.push(...workers, ...workers);
    } catch {
      return finish(null);
    }
    pump();
  });
}

async function extractZipToText(file) {
  const { structure, entries } = await zipAttachPlan(file);
  let collector = null;
  if (entries.length >= ZIP_WORKER_MIN_ENTRIES && typeof Worker === "function") collector = await readZipEntriesInWorkers(file, entries);
  if (!collector) collector = await readZipEntriesInPage(file, entries);
  const zipName = String(file.name || "archive.zip");
  if (!structure.length) return `[Архив ${zipName}: пустой или не содержит поддерживаемых файлов]`;
  return `[Архив ${zipName} — всего файлов: ${structure.length}, прочитано: ${collector.read}]\nСтруктура:\n${structure.join("\n")}\n\n${collector.blocks.join("\n\n")}`;
}
