// Chat import: conversations exported by other chat services (and this
// program's own chat and project exports) become ordinary chats. Everything is
// read in the page; a conversation imported before is recognised by its
// fingerprint and skipped.

const IMPORT_MAX_FILE_BYTES = 256 * 1024 * 1024;
// The saved state may not grow past what the host stores.
const IMPORT_MAX_STATE_BYTES = 256 * 1024 * 1024;

function importTimestamp(value) {
  if (value === undefined || value === null || value === "") return 0;
  if (typeof value === "number") {
    if (!Number.isFinite(value)) return 0;
    return value < 1e12 ? Math.round(value * 1000) : Math.round(value);
  }
  if (typeof value === "object") {
    for (const k of ["created", "timestamp", "time", "seconds"]) {
      if (value[k] !== undefined && value[k] !== null) return importTimestamp(value[k]);
    }
    return 0;
  }
  const text = String(value).trim();
  if (!text) return 0;
  if (Number.isFinite(Number(text))) return importTimestamp(Number(text));
  const parsed = Date.parse(text);
  return Number.isFinite(parsed) ? parsed : 0;
}

function importFlattenContent(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => {
        if (typeof part === "string") return part;
        if (!part || typeof part !== "object") return "";
        if (part.type === "code") return "```" + (part.language || "") + "\n" + String(part.text ?? part.code ?? part.content ?? "") + "\n```";
        if (typeof part.text === "string") return part.text;
        if (part.type === "text" && typeof part.content === "string") return part.content;
        if (Array.isArray(part.content)) return importFlattenContent(part.content);
        return "";
      })
      .filter((s) => s)
      .join("\n")
      .trim();
  }
  if (content && typeof content === "object") {
    if (Array.isArray(content.parts)) return importFlattenContent(content.parts);
    if (Array.isArray(content.content)) return importFlattenContent(content.content);
    if (typeof content.text === "string") return content.text;
    if (typeof content.value === "string") return content.value;
  }
  return "";
}

function importNormalizeRole(role) {
  const r = String(role ?? "").toLowerCase();
  if (r === "human" || r === "user") return "user";
  if (r === "assistant" || r === "ai" || r === "model" || r === "bot") return "assistant";
  return "";
}

function firstPresent(...values) {
  return values.find((v) => v !== undefined && v !== null);
}

function importNormalizeMessages(list) {
  const out = [];
  for (const m of Array.isArray(list) ? list : []) {
    if (!m || typeof m !== "object") continue;
    const role = importNormalizeRole(firstPresent(m.role, m.sender, m.author && m.author.role, m.info && m.info.role, m.message && m.message.author && m.message.author.role));
    let text = "";
    if (m.content !== undefined && m.content !== null) text = importFlattenContent(m.content);
    else if (m.parts !== undefined && m.parts !== null) text = importFlattenContent(m.parts);
    else if (m.message && m.message.content !== undefined) text = importFlattenContent(m.message.content);
    else if (typeof m.text === "string") text = m.text;
    text = wellFormedText(String(text || "")).trim();
    if (!role || !text) continue;
    const createdAt = importTimestamp(firstPresent(m.createdAt, m.created_at, m.create_time, m.time, m.info && m.info.time && m.info.time.created, m.timestamp));
    out.push({ role, content: text, createdAt });
  }
  return out;
}

function importChatTitle(raw, messages) {
  const r = raw && typeof raw === "object" ? raw : {};
  for (const t of [r.title, r.info && r.info.title, r.name, r.summary]) {
    if (typeof t === "string" && t.trim()) return cutText(wellFormedText(t.trim()), 120);
  }
  const first = (messages || []).find((m) => m.role === "user");
  if (first) {
    const t = first.content.replace(/[#*`>_-]+/g, " ").replace(/\s+/g, " ").trim();
    if (t) return cutText(t, 70);
  }
  return "Imported chat";
}

function chatGptMessagesFromConversation(conv) {
  const mapping = conv && conv.mapping;
  if (!mapping || typeof mapping !== "object" || !Object.keys(mapping).length) return importNormalizeMessages(conv && conv.messages);
  const ids = Object.keys(mapping);
  let id = conv.current_node && mapping[conv.current_node] ? conv.current_node : null;
  if (!id) id = ids.find((k) => mapping[k] && mapping[k].message && !(Array.isArray(mapping[k].children) && mapping[k].children.length)) || ids[0];
  const chain = [];
  const seen = new Set();
  while (id && mapping[id] && !seen.has(id)) {
    seen.add(id);
    const node = mapping[id];
    if (node.message) chain.push(node.message);
    id = node.parent;
  }
  chain.reverse();
  return importNormalizeMessages(chain.map((m) => ({ role: m.author && m.author.role, content: m.content, createdAt: m.create_time })));
}

function parseImportConversations(data, fileName) {
  let list = [];
  if (Array.isArray(data)) list = data;
  else if (data && typeof data === "object") {
    const key = ["conversations", "chats", "sessions", "data"].find((k) => Array.isArray(data[k]));
    list = key ? data[key] : [data];
  }
  const out = [];
  for (const raw of list) {
    if (!raw || typeof raw !== "object" || Array.isArray(raw)) continue;
    let source;
    let messages;
    if (raw.mapping && typeof raw.mapping === "object") {
      source = "chatgpt";
      messages = chatGptMessagesFromConversation(raw);
    } else if (Array.isArray(raw.chat_messages) || raw.sender !== undefined || (Array.isArray(raw.messages) && raw.messages.some((m) => m && m.sender !== undefined))) {
      source = "claude";
      messages = importNormalizeMessages(Array.isArray(raw.chat_messages) ? raw.chat_messages : raw.messages);
    } else if (Array.isArray(raw.messages)) {
      source = raw.messages.some((m) => m && (m.info !== undefined || m.parts !== undefined)) ? "opencode" : "generic";
      messages = importNormalizeMessages(raw.messages);
    } else if (Array.isArray(raw.parts)) {
      source = "opencode";
      messages = importNormalizeMessages([raw]);
    } else {
      source = "generic";
      messages = [];
    }
    const createdAt = importTimestamp(firstPresent(raw.createdAt, raw.created_at, raw.create_time, raw.timestamp, raw.time, raw.info && raw.info.time && raw.info.time.created));
    out.push({ title: importChatTitle(raw, messages), createdAt, messages, source, fileName, empty: !messages.length });
  }
  return out;
}

function importDetectSource(conversations) {
  const has = (s) => conversations.some((c) => c.source === s);
  if (has("chatgpt")) return "ChatGPT";
  if (has("claude")) return "Claude";
  if (has("opencode")) return "OpenCode";
  return "JSON";
}

function importedChatFingerprint(chat) {
  if (chat && typeof chat.importFingerprint === "string" && chat.importFingerprint) return chat.importFingerprint;
  const messages = Array.isArray(chat && chat.messages) ? chat.messages : [];
  const t = JSON.stringify(messages.map((m) => [m && m.role, m && m.content]));
  let a = 2166136261;
  let b = 5381;
  for (let i = 0; i < t.length; i++) {
    const u = t.charCodeAt(i);
    a = Math.imul(a ^ u, 16777619) >>> 0;
    b = ((Math.imul(b, 33) >>> 0) ^ u) >>> 0;
  }
  return [String((chat && (chat.source || chat.importedFrom)) || ""), String((chat && chat.title) || "").trim(), a >>> 0, b >>> 0, t.length].join("|");
}

// --- the tab --------------------------------------------------------------------

let importBusy = false;
let importChosenSource = "";
for (const id of ["importDropZone", "importFileInput", "importPickFileBtn", "importDetected", "importProgressWrap", "importProgressBar", "importProgressPct", "importProgressText", "importProgressHint", "importResult"]) {
  el[id] = document.getElementById(id);
}

function importSetProgress(percent, text, hint) {
  if (el.importProgressWrap) el.importProgressWrap.classList.remove("hidden");
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  if (el.importProgressBar) el.importProgressBar.style.width = p + "%";
  if (el.importProgressPct) el.importProgressPct.textContent = Math.round(p) + "%";
  if (text !== undefined && el.importProgressText) el.importProgressText.textContent = text;
  if (hint !== undefined && el.importProgressHint) el.importProgressHint.textContent = hint;
}

function importShowResult(html, tone) {
  if (!el.importResult) return;
  el.importResult.className = "import-result import-" + (tone || "sky");
  el.importResult.innerHTML = html;
}

const importBaseName = (name) => String(name).split(/[\\/]/).pop();
const yieldToBrowser = () => new Promise((resolve) => setTimeout(resolve, 0));

async function importReadJsonFiles(file) {
  if (/\.zip$/i.test(file.name || "") || file.type === "application/zip") {
    importSetProgress(8, "Разбор ZIP-архива...");
    const buffer = new Uint8Array(await file.arrayBuffer());
    const candidates = KelvarisFiles.zipEntries(buffer).filter((e) => /\.json$/i.test(e.name) && !/(^|\/)__MACOSX\//.test(e.name));
    if (!candidates.length) throw new Error("В ZIP не найдено JSON-файлов экспорта");
    const out = [];
    for (let i = 0; i < candidates.length; i++) {
      importSetProgress(10 + Math.round((i / candidates.length) * 25), "Извлекаю " + importBaseName(candidates[i].name) + "...");
      out.push({ name: candidates[i].name, text: await KelvarisFiles.zipText(buffer, candidates[i]) });
    }
    return out;
  }
  return [{ name: file.name, text: new TextDecoder("utf-8").decode(await file.arrayBuffer()) }];
}

function stateBytesWith(imported) {
  const size = (value) => new Blob([JSON.stringify(value)]).size;
  return size({ keys: state.keys, chats: state.chats }) + size(imported);
}

async function handleImportFile(file) {
  if (importBusy || !file) return;
  importBusy = true;
  try {
    if (el.importResult) el.importResult.replaceChildren();
    importSetProgress(1, "Чтение файла: " + file.name, "Файл читается локально и никуда не отправляется.");
    if (file.size > IMPORT_MAX_FILE_BYTES) throw new Error("Экспорт превышает 256 МБ. Разделите его на несколько файлов.");
    const jsonFiles = await importReadJsonFiles(file);
    const conversations = [];
    const errors = [];
    for (let i = 0; i < jsonFiles.length; i++) {
      const f = jsonFiles[i];
      importSetProgress(38 + Math.round((i / jsonFiles.length) * 20), "Читаю " + importBaseName(f.name) + "...");
      let data;
      try {
        data = JSON.parse(f.text);
      } catch (err) {
        errors.push(f.name + ": " + ((err && err.message) || "не JSON"));
        continue;
      }
      conversations.push(...parseImportConversations(data, f.name));
    }
    if (!conversations.length) throw new Error("В файле не найдено диалогов. Нужен conversations.json или ZIP-экспорт.");
    const source = importDetectSource(conversations);
    if (el.importDetected) el.importDetected.textContent = source + ": найдено диалогов — " + conversations.length + (jsonFiles.length > 1 ? " · файлов: " + jsonFiles.length : "");
    const seen = new Set(state.chats.map(importedChatFingerprint));
    const imported = [];
    let empty = 0;
    let dupes = 0;
    let messages = 0;
    let withCode = 0;
    const now = Date.now();
    const n = conversations.length;
    for (let i = 0; i < n; i++) {
      const c = conversations[i];
      if (i % 20 === 0 || i === n - 1) {
        importSetProgress(60 + Math.round(((i + 1) / n) * 38), "Импортирую " + (i + 1) + " из " + n + ": " + c.title, "Добавлено: " + imported.length + " · пропущено: " + (empty + dupes));
        await yieldToBrowser();
      }
      if (c.empty) {
        empty++;
        continue;
      }
      const chat = {
        id: uid(),
        title: c.title,
        createdAt: c.createdAt || now,
        importedAt: now,
        importedFrom: c.source || "import",
        messages: c.messages.map((m) => ({ role: m.role, content: m.content, createdAt: m.createdAt || c.createdAt || 0 })),
      };
      chat.importFingerprint = importedChatFingerprint({ source: c.source, title: c.title, messages: chat.messages });
      if (seen.has(chat.importFingerprint)) {
        dupes++;
        continue;
      }
      seen.add(chat.importFingerprint);
      imported.push(chat);
      messages += chat.messages.length;
      withCode += chat.messages.filter((m) => m.content.includes("```")).length;
    }
    if (imported.length) {
      if (stateBytesWith(imported) > IMPORT_MAX_STATE_BYTES) throw new Error("Импорт не выполнен: история превысит 256 МБ. Разделите экспорт на несколько файлов.");
      state.chats = imported.concat(state.chats);
      if (!state.chats.some((c) => c.id === state.activeChatId)) state.activeChatId = imported[0].id;
      saveAll();
      renderChatList();
      renderMessages();
    }
    const skipped = empty + dupes;
    importSetProgress(100, "Готово", "Импортировано: " + imported.length + " · пропущено: " + skipped);
    const errorLine = errors.length ? `<div>${escapeHtml("Не прочитано файлов: " + errors.length + ". " + errors.slice(0, 3).join(" · "))}</div>` : "";
    if (!imported.length) {
      importShowResult(`<div class="font-semibold">${escapeHtml("Ничего не импортировано")}</div><div>${escapeHtml("Диалогов найдено: " + n + " · пустых: " + empty + " · уже есть в истории: " + dupes + " · файлов с ошибкой: " + errors.length)}</div>` + errorLine, "amber");
      showToast("Импорт не добавил новых чатов");
    } else {
      importShowResult(
        `<div class="font-semibold">${escapeHtml("Импорт завершён · " + source)}</div><div>${escapeHtml("Добавлено диалогов: " + imported.length + " · сообщений: " + messages + " · с кодом: " + withCode)}</div><div>${escapeHtml("Пропущено: " + skipped + " (пустых: " + empty + ", дублей: " + dupes + ") · файлов: " + jsonFiles.length)}</div>` + errorLine,
        "emerald"
      );
      showToast("Импортировано чатов: " + imported.length);
    }
  } catch (err) {
    importSetProgress(0, "Импорт не выполнен", "Проверьте файл и попробуйте снова.");
    importShowResult(`<div class="font-semibold">${escapeHtml("Ошибка импорта")}</div><div>${escapeHtml(String((err && err.message) || err))}</div>`, "rose");
    showToast("Импорт не выполнен");
  } finally {
    importBusy = false;
    if (el.importFileInput) el.importFileInput.value = "";
  }
}

function initChatImportUI() {
  const zone = el.importDropZone;
  const pick = () => el.importFileInput && el.importFileInput.click();
  if (zone) {
    zone.addEventListener("click", (e) => {
      if (!e.target.closest("button")) pick();
    });
    zone.addEventListener("dragover", (e) => {
      e.preventDefault();
      const files = e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files");
      // A file dragged from another program arrives as an address, not a file: refused here.
      e.dataTransfer.dropEffect = files ? "copy" : "none";
      zone.classList.add("is-dragover");
    });
    for (const type of ["dragleave", "dragend"]) zone.addEventListener(type, () => zone.classList.remove("is-dragover"));
    zone.addEventListener("drop", (e) => {
      e.preventDefault();
      e.stopPropagation();
      zone.classList.remove("is-dragover");
      const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (file) handleImportFile(file);
    });
  }
  if (el.importPickFileBtn) el.importPickFileBtn.addEventListener("click", pick);
  if (el.importFileInput)
    el.importFileInput.addEventListener("change", () => {
      const file = el.importFileInput.files && el.importFileInput.files[0];
      if (file) handleImportFile(file);
    });
  const names = { chatgpt: "ChatGPT", claude: "Claude", opencode: "OpenCode" };
  for (const btn of document.querySelectorAll(".import-source-btn")) {
    btn.addEventListener("click", (e) => {
      e.stopPropagation();
      importChosenSource = btn.dataset.source || "";
      if (el.importDetected) el.importDetected.textContent = "Выбран источник: " + (names[importChosenSource] || importChosenSource) + " — выберите JSON/ZIP экспорт.";
      pick();
    });
  }
  if (el.importResult) el.importResult.replaceChildren();
}

initAttachments();
initExport();
initChatImportUI();
