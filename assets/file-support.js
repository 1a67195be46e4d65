// Local document reader: the text of PDF, DOCX, ODT, RTF and text files, and
// the entries of zip archives. Everything is read in the page; nothing leaves
// the machine. Limits keep a crafted file from exhausting memory: documents up
// to 32 MiB, texts up to 500,000 characters, a zip entry up to 128 MiB inflated
// into a buffer of exactly its declared size.
(function (root) {
  "use strict";
  const MAX_DOCUMENT_BYTES = 32 * 1024 * 1024;
  const MAX_TEXT_CHARS = 500000;
  const MAX_ENTRY_BYTES = 128 * 1024 * 1024;
  const MAX_MARKUP_TOTAL = 256 * 1024 * 1024;
  const TOO_LONG = "Документ превышает 500 000 символов. Разделите его.";
  const TEXT_EXTENSIONS = new Set(["txt", "md", "json", "jsonc", "js", "ts", "tsx", "jsx", "py", "cpp", "c", "h", "hpp", "cs", "html", "css", "yaml", "yml", "xml", "csv", "tsv", "log", "sql", "sh", "ps1"]);

  let crcTable = null;
  function crc32(bytes) {
    if (!crcTable) {
      crcTable = new Uint32Array(256);
      for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        crcTable[n] = c >>> 0;
      }
    }
    let crc = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
    return (crc ^ 0xffffffff) >>> 0;
  }

  // A lone UTF-16 half (from a "\u" escape or a cut) becomes U+FFFD, so the
  // text can be saved as UTF-8 later.
  function wellFormed(text) {
    return typeof text.toWellFormed === "function" ? text.toWellFormed() : text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
  }

  function decodeUtf8(bytes) {
    const text = new TextDecoder("utf-8", { fatal: false, ignoreBOM: false }).decode(bytes);
    return text;
  }

  function bytesOf(buffer) {
    return buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  }

  function zipEntries(buffer) {
    const bytes = bytesOf(buffer);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const size = bytes.length;
    if (size < 22) throw new Error("ZIP повреждён");
    let end = -1;
    const lowest = Math.max(0, size - 65557);
    for (let i = size - 22; i >= lowest; i--) {
      if (view.getUint32(i, true) === 0x06054b50 && i + 22 + view.getUint16(i + 20, true) === size) {
        end = i;
        break;
      }
    }
    if (end < 0 || view.getUint16(end + 4, true) !== 0 || view.getUint16(end + 6, true) !== 0) throw new Error("ZIP: повреждённый или многотомный архив");
    const count = view.getUint16(end + 10, true);
    let offset = view.getUint32(end + 16, true);
    if (count === 0xffff || offset === 0xffffffff) throw new Error("ZIP64 не поддерживается. Выберите JSON из архива.");
    const decoder = new TextDecoder("utf-8");
    const entries = [];
    let markupTotal = 0;
    for (let n = 0; n < count; n++) {
      if (offset + 46 > size || view.getUint32(offset, true) !== 0x02014b50) throw new Error("ZIP: повреждён каталог");
      const flags = view.getUint16(offset + 8, true);
      const method = view.getUint16(offset + 10, true);
      const crc = view.getUint32(offset + 16, true);
      const compSize = view.getUint32(offset + 20, true);
      const uncompSize = view.getUint32(offset + 24, true);
      const nameLen = view.getUint16(offset + 28, true);
      const extraLen = view.getUint16(offset + 30, true);
      const commentLen = view.getUint16(offset + 32, true);
      const local = view.getUint32(offset + 42, true);
      const recordEnd = offset + 46 + nameLen + extraLen + commentLen;
      if (recordEnd > size || local + 30 > size || view.getUint32(local, true) !== 0x04034b50) throw new Error("ZIP: неверные границы записи");
      const name = wellFormed(decoder.decode(bytes.subarray(offset + 46, offset + 46 + nameLen)));
      const dataStart = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      if (dataStart + compSize > size) throw new Error("ZIP: неполные данные");
      if (/\.(json|xml|rels)$/i.test(name)) {
        markupTotal += uncompSize;
        if (uncompSize > MAX_ENTRY_BYTES || markupTotal > MAX_MARKUP_TOTAL) throw new Error("ZIP: слишком много распакованных данных");
      }
      entries.push({ name, flags, method, compSize, uncompSize, dataStart, crc });
      offset = recordEnd;
    }
    return entries;
  }

  function entryBytes(buffer, entry) {
    const bytes = bytesOf(buffer);
    if (entry.flags & 1) throw new Error("ZIP защищён паролем");
    if (entry.uncompSize > MAX_ENTRY_BYTES) throw new Error("ZIP: запись превышает 128 МБ");
    const data = bytes.subarray(entry.dataStart, entry.dataStart + entry.compSize);
    let out;
    if (entry.method === 0) {
      out = data;
    } else if (entry.method === 8) {
      const inflate = root.fflate && root.fflate.inflateSync;
      if (!inflate) throw new Error("ZIP: неизвестное сжатие 8");
      // Exactly the declared size: a forged size cannot make it allocate more.
      const target = new Uint8Array(entry.uncompSize);
      try {
        out = inflate(data, { out: target });
      } catch {
        throw new Error("ZIP: нарушена целостность " + entry.name);
      }
    } else {
      throw new Error("ZIP: неизвестное сжатие " + entry.method);
    }
    if (out.length !== entry.uncompSize || crc32(out) !== entry.crc >>> 0) throw new Error("ZIP: нарушена целостность " + entry.name);
    return out;
  }

  async function zipText(buffer, entry) {
    // The inflater is loaded on the first archive that needs it.
    if (entry.method === 8 && !root.fflate && typeof root.kelvarisLibrary === "function") await root.kelvarisLibrary("zip");
    return wellFormed(decodeUtf8(entryBytes(buffer, entry)));
  }

  let pdfLib = null;
  async function loadPdf() {
    if (!pdfLib) {
      pdfLib = import("/assets/pdf.min.mjs").then((lib) => {
        lib.GlobalWorkerOptions.workerSrc = "/assets/pdf.worker.min.mjs";
        return lib;
      });
      pdfLib.catch(() => (pdfLib = null));
    }
    return pdfLib;
  }

  async function pdfText(file) {
    const lib = await loadPdf();
    const data = new Uint8Array(await file.arrayBuffer());
    // The loading task owns the worker's side of the document: it is what
    // is destroyed when the text has been read.
    const task = lib.getDocument({ data, isEvalSupported: false, useSystemFonts: true });
    const doc = await task.promise;
    try {
      const pages = [];
      let total = 0;
      for (let p = 1; p <= doc.numPages; p++) {
        const page = await doc.getPage(p);
        const content = await page.getTextContent();
        let text = "";
        for (const item of content.items) {
          if (typeof item.str !== "string") continue;
          text += item.str + (item.hasEOL ? "\n" : " ");
        }
        total += text.length;
        if (total > MAX_TEXT_CHARS) throw new Error(TOO_LONG);
        pages.push(text);
      }
      return pages.join("\n\n");
    } finally {
      task.destroy();
    }
  }

  async function officeText(file, entryName) {
    const buffer = new Uint8Array(await file.arrayBuffer());
    const entry = zipEntries(buffer).find((e) => e.name === entryName);
    if (!entry) throw new Error("Не найден текст документа");
    const xml = await zipText(buffer, entry);
    const doc = new DOMParser().parseFromString(xml, "application/xml");
    if (doc.getElementsByTagName("parsererror").length) throw new Error("Документ содержит повреждённый XML");
    return Array.from(doc.getElementsByTagNameNS("*", "p"), (p) => p.textContent).join("\n");
  }

  function rtfText(source) {
    const cp1251 = new TextDecoder("windows-1251");
    return source
      .replace(/\\u(-?\d+)\??/g, (_, n) => String.fromCharCode((Number(n) + 65536) % 65536))
      .replace(/\\'([0-9a-fA-F]{2})/g, (_, h) => cp1251.decode(new Uint8Array([parseInt(h, 16)])))
      .replace(/\\(?:par|line)(?![a-zA-Z]) ?/g, "\n")
      .replace(/\\[a-zA-Z]+-?\d* ?/g, "")
      .replace(/[{}]/g, "");
  }

  async function readText(file) {
    if (file.size > MAX_DOCUMENT_BYTES) throw new Error("Файл превышает 32 МБ");
    const name = String(file.name || "");
    const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
    let text;
    if (ext === "pdf") text = await pdfText(file);
    else if (ext === "docx") text = await officeText(file, "word/document.xml");
    else if (ext === "odt") text = await officeText(file, "content.xml");
    else if (ext === "rtf") text = rtfText(await file.text());
    else {
      if (!TEXT_EXTENSIONS.has(ext)) throw new Error("Выберите PDF, DOCX, ODT, RTF или текстовый файл");
      text = await file.text();
      if (text.includes("\0")) throw new Error("Файл содержит двоичные данные");
    }
    text = wellFormed(text).replace(/\r\n/g, "\n").trim();
    if (text.length > MAX_TEXT_CHARS) throw new Error(TOO_LONG);
    return text;
  }

  root.KelvarisFiles = { readText, zipEntries, zipText };
})(typeof window !== "undefined" ? window : globalThis);
