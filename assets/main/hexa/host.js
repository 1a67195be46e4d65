// The Hexaforge members of the host object the embedded pages call. The frame
// holds no credential and makes no request of its own: its history, working
// folder, attachments, terminal and keys all go through here. Values from the
// frame belong to another realm: lists and files are taken by shape.

const HEXA_XTERM_CSS = "/assets/xterm.css";
const HEXA_XTERM_LINK_ID = "kelvarisHexaXtermCss";

// A plain object of any realm (the frame's objects have the frame's Object).
function hexaIsPlainObject(value) {
  if (!value || typeof value !== "object" || Array.isArray(value)) return false;
  if (Object.prototype.toString.call(value) !== "[object Object]") return false;
  const proto = Object.getPrototypeOf(value);
  return proto === null || Object.getPrototypeOf(proto) === null;
}

// The four saved preferences of the console are taken from a stored document
// only with their own type; anything else leaves the default in place.
const HEXA_PREF_TESTS = {
  hexaHistory: (v) => v === null || hexaIsPlainObject(v),
  hexaWorkspace: (v) => typeof v === "string",
  hexaNote: (v) => typeof v === "string",
  hexaCliDisabled: (v) => hexaIsPlainObject(v) && ["gemini", "xai"].every((id) => v[id] === undefined || typeof v[id] === "boolean"),
};

// -> false for a console preference of the wrong type; true for any other key.
function hexaPrefAccepted(key, value) {
  return !hexaOwn(HEXA_PREF_TESTS, key) || HEXA_PREF_TESTS[key](value);
}

// The console saves its whole history twice a turn (the question, then the
// reply), and the state's save writes it out again. So a save keeps the
// history as JSON text (the copy, taken at the call) and the object is read
// from it only when something asks for it; the state's save splices the text
// in as it is. The object is never changed in place, so the text made for
// one stays true for it.
// The console may instead only say that its history changed, handing over
// how to read it (hexaHistoryChanged): the document is then read and written
// once, when the state's save or a reader asks for it, however many turns
// changed it meanwhile. Writing a lived-in history is a long moment of the
// page's thread, which twice a turn slowed every turn.
let hexaHistoryObject = state.hexaHistory;
let hexaHistoryText = null;
let hexaHistoryReader = null; // the console's history is newer than the text
let hexaHistoryUnread = false; // the text is newer than the object
Object.defineProperty(state, "hexaHistory", {
  configurable: true,
  enumerable: true,
  get() {
    if (hexaHistoryUnread) {
      const text = hexaHistoryJson();
      hexaHistoryObject = text === null ? null : JSON.parse(text);
      hexaHistoryUnread = false;
    }
    return hexaHistoryObject;
  },
  set(value) {
    hexaHistoryObject = value;
    hexaHistoryText = null;
    hexaHistoryReader = null;
    hexaHistoryUnread = false;
  },
});

// A history document from the console as well-formed JSON text. The copy is
// made well formed here: the frame reads it back, and the state save would
// otherwise store U+FFFD where the frame still holds a half.
function hexaHistoryDocumentText(history) {
  if (!hexaIsPlainObject(history)) hexaRefuse("history");
  return wellFormedJson(JSON.stringify(history));
}

// -> the stored history as well-formed JSON text, or null when there is none
// to store as text (no history object).
function hexaHistoryJson() {
  if (hexaHistoryReader) {
    const read = hexaHistoryReader;
    hexaHistoryReader = null;
    try {
      hexaHistoryText = hexaHistoryDocumentText(read());
    } catch (e) {
      // A history that cannot be read keeps the last one stored.
      console.error("hexaforge: the history was not saved:", e);
    }
  }
  if (hexaHistoryText === null) {
    if (!hexaIsPlainObject(hexaHistoryObject)) return null;
    // Read from a stored document at start: written once, then kept.
    hexaHistoryText = wellFormedJson(JSON.stringify(hexaHistoryObject));
  }
  return hexaHistoryText;
}

function hexaReadHistory() {
  return hexaIsPlainObject(state.hexaHistory) ? state.hexaHistory : {};
}

function hexaSaveHistory(history) {
  hexaHistoryText = hexaHistoryDocumentText(history);
  hexaHistoryReader = null;
  hexaHistoryObject = null;
  hexaHistoryUnread = true;
  saveAll();
}

// `read` answers the console's history document as it is when it is called.
function hexaHistoryChanged(read) {
  if (typeof read !== "function") hexaRefuse("history");
  hexaHistoryReader = read;
  hexaHistoryUnread = true;
  saveAll();
}

function hexaWorkspace() {
  return typeof state.hexaWorkspace === "string" ? state.hexaWorkspace : "";
}

function hexaClearWorkspace() {
  state.hexaWorkspace = "";
  saveAll();
}

async function hexaPickWorkspace(forProject = false) {
  const project = forProject === true;
  const res = await fetch("/api/ws/pick", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  const reply = await res.json().catch(() => null);
  if (reply && reply.cancelled === true) return project ? "" : hexaWorkspace();
  if (!reply || !reply.ok || typeof reply.root !== "string" || !reply.root) {
    const why = reply && typeof reply.error === "string" && reply.error ? reply.error : L("Не удалось выбрать папку.", "Could not select the folder.");
    throw new Error(why);
  }
  if (project) return reply.root;
  state.hexaWorkspace = reply.root;
  saveAll();
  return reply.root;
}

// Files arrive as the frame's FileList or array; any list-like of file-like items.
function hexaFileList(files) {
  if (!files || typeof files !== "object" || typeof files.length !== "number") hexaRefuse("files");
  const list = Array.from(files);
  for (const f of list) {
    if (!f || typeof f !== "object" || typeof f.name !== "string" || typeof f.size !== "number" || typeof f.slice !== "function") {
      hexaRefuse("files");
    }
  }
  return list;
}

function hexaIsElement(node) {
  return !!node && typeof node === "object" && node.nodeType === 1 && !!node.ownerDocument;
}

function hexaRenderAttachments(row, attachments, onRemove) {
  if (!hexaIsElement(row)) hexaRefuse("row");
  const list = Array.isArray(attachments) ? attachments.filter((a) => a && typeof a === "object") : [];
  const remove = typeof onRemove === "function" ? onRemove : () => {};
  renderComposerAttachments(row, list, (index) => remove(index));
}

function hexaImagePending(model, text, hasReference = false) {
  return isImageModel(String(model ?? "")) || expectsImage(String(text ?? ""), hasReference === true);
}

function hexaShowImages(card, message) {
  if (!hexaIsElement(card)) hexaRefuse("card");
  const m = message && typeof message === "object" ? message : {};
  const assistant = m.role === "assistant";
  const images = Array.isArray(m.images) ? m.images.filter((i) => i && typeof i === "object") : [];
  const shown = { role: assistant ? "assistant" : "user", images, imagePending: m.imagePending === true };
  if (!assistant) shown.attachments = images;
  const folder = hexaWorkspace();
  const chat = { id: "hexaforge", title: "Hexaforge", messages: [], workspace: folder, useDefaultDirectory: !folder };
  const text = assistant ? String(m.text ?? "") : "";
  showChatImages(card, chat, shown, text, m.pending === "running");
}

function hexaProjectNotes() {
  const vault = window.kelvarisObsidian;
  return vault && vault.projectNotes ? vault.projectNotes : null;
}

function hexaMountTerminal(container) {
  if (!hexaIsElement(container)) hexaRefuse("container");
  const wb = window.kelvarisWorkbench;
  if (!wb || typeof wb.mountTerminal !== "function") throw new Error(L("Терминал недоступен.", "The terminal is not available."));
  const doc = container.ownerDocument;
  if (doc !== document && !doc.getElementById(HEXA_XTERM_LINK_ID)) {
    const link = doc.createElement("link");
    link.id = HEXA_XTERM_LINK_ID;
    link.rel = "stylesheet";
    link.href = HEXA_XTERM_CSS;
    (doc.head || doc.documentElement).appendChild(link);
  }
  const dispose = wb.mountTerminal(container, hexaWorkspace());
  return typeof dispose === "function" ? dispose : () => {};
}

// A failed check leaves an existing key as it was and adds none.
async function hexaSaveApiKey(family, secret) {
  const provider = typeof family === "string" && hexaOwn(HEXA_FAMILY_TO_PROVIDER, family) ? HEXA_FAMILY_TO_PROVIDER[family] : "";
  if (!provider) throw new Error(L("Неизвестный провайдер", "Unknown provider"));
  const text = typeof secret === "string" ? secret.trim() : "";
  if (!text) throw new Error(L("Введите API-ключ", "Enter an API key"));
  const existing = (state.keys || []).find((k) => k && typeof k === "object" && k.provider === provider && !k.subscription) || null;
  const catalogueProvider = provider === "xai" ? "grok" : provider;
  const candidate = existing
    ? Object.assign({}, existing, { secret: text })
    : { id: uid(), provider, label: providerName(catalogueProvider), baseUrl: catalogueBase(provider), secret: text };
  const check = await validateKeyRemote(candidate);
  if (!check || check.status !== "connected") {
    throw new Error((check && typeof check.message === "string" && check.message) || L("Ключ не прошёл проверку", "The key did not pass the check"));
  }
  const key = existing || candidate;
  key.secret = text;
  key.validation = check;
  if (!existing) state.keys.push(key);
  const models = Array.isArray(check.models) ? check.models.filter((m) => typeof m === "string" && m) : [];
  mergeProviderModels(catalogueProvider, models);
  if (provider !== catalogueProvider) mergeProviderModels(provider, models);
  if (!key.customModel && models[0]) key.customModel = models[0];
  saveAll();
  renderKeysUI();
  return { ok: true, models: models.slice() };
}

// The frame gets errors as thrown errors, never toasts.
Object.assign(KelvarisHost, {
  hexaStatus: () => hexaStatus(),
  hexaCatalog: () => hexaCatalog(),
  waitForGemini: () => waitForGemini(),
  hexaQuotas: (keyId, model) => hexaQuotas(keyId, model),
  hexaRefreshQuotas: (force) => hexaRefreshQuotas(force === true),
  hexaChat: (request) => hexaChat(request),
  hexaRenderAttachments: (row, attachments, onRemove) => hexaRenderAttachments(row, attachments, onRemove),
  hexaWorkspace: () => hexaWorkspace(),
  hexaClearWorkspace: () => hexaClearWorkspace(),
  hexaPickWorkspace: (forProject) => hexaPickWorkspace(forProject === true),
  hexaProjectNotes: () => hexaProjectNotes(),
  hexaMountTerminal: (container) => hexaMountTerminal(container),
  hexaReadHistory: () => hexaReadHistory(),
  hexaSaveHistory: (history) => hexaSaveHistory(history),
  hexaHistoryChanged: (read) => hexaHistoryChanged(read),
  hexaImagePending: (model, text, hasReference) => hexaImagePending(model, text, hasReference),
  hexaShowImages: (card, message) => hexaShowImages(card, message),
  hexaSaveApiKey: (family, secret) => hexaSaveApiKey(family, secret),
});
