// The page's shared scope: its state, the history's lists, the catalogue, the
// link to the host, texts in two languages, hooks and small DOM helpers.

// Page state: memory only, the defaults set at every load.
const state = {
  lang: "ru",
  activeTab: "overview",
  timeframe: "all",
  activeView: "home",
  activeModel: "",
  activeModelId: "",
  activeKeyId: "",
  mode: "Ask",
  access: "ask",
  env: "This Computer",
  project: "themes",
  attachments: [],
  settingsTab: "appearance",
  activeConvId: null,
  showThought: true,
  showSlider: true,
};

// The history document's lists, read once at start and saved after each change.
const hexaData = { pinned: [], chats: [], agents: [], projects: [], mode: "Ask", sessionUsage: [] };

// The last catalogue from the host, normalised; hostState says whether the
// last refresh worked.
const HEXA_FAMILIES = [
  { id: "chatgpt", title: "ChatGPT Plus / Pro", maker: "OpenAI", color: "#10a37f", url: "https://chatgpt.com/", providerId: "openai" },
  { id: "claude", title: "Claude Pro / Max", maker: "Anthropic", color: "#d97757", url: "https://claude.ai/", providerId: "anthropic" },
  { id: "grok", title: "SuperGrok", maker: "xAI", color: "#a1a1aa", url: "https://grok.com/", providerId: "xai" },
  { id: "gemini", title: "Google AI Pro / Gemini", maker: "Google", color: "#60a5fa", url: "https://gemini.google.com/", providerId: "gemini" },
];
const catalog = { accounts: { chatgpt: false, claude: false, grok: false, gemini: false }, details: {}, geminiSession: { connected: false }, models: [] };
const hostState = { ready: false, error: "" };

// --- host ------------------------------------------------------------------------

// The host object of the main page, taken only from the parent's own
// "hexaFrame": a page that framed this document elsewhere gets nothing.
function host() {
  try {
    if (window.parent === window) return null;
    const frame = window.frameElement;
    if (!frame || frame.id !== "hexaFrame") return null;
    if (window.parent.document.getElementById("hexaFrame") !== frame) return null;
    const h = window.parent.KelvarisHost;
    return h && typeof h === "object" ? h : null;
  } catch {
    return null;
  }
}

function hostMember(name) {
  const h = host();
  return h && typeof h[name] === "function" ? h[name].bind(h) : null;
}

function bridgeReady() {
  const h = host();
  return !!h && typeof h.hexaStatus === "function" && typeof h.hexaChat === "function";
}

// A message of an error from any realm (the host's errors are not this
// window's Error).
function errorText(e) {
  if (e && typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e == null ? "" : e);
}

// --- texts ---------------------------------------------------------------------

function L(ru, en) {
  return state.lang === "en" ? en : ru;
}

// --- hooks ---------------------------------------------------------------------

const hexaHooks = { start: [], view: [], lang: [], tick: [], minute: [], catalog: [], beforeSave: [], history: [], dashboard: [] };

function onHexa(kind, fn) {
  if (!hexaHooks[kind]) throw new Error(`no such hook: ${kind}`);
  hexaHooks[kind].push(fn);
}

function runHexaHooks(kind, ...args) {
  for (const fn of hexaHooks[kind]) {
    try {
      fn(...args);
    } catch (e) {
      console.error(`hexaforge ${kind} hook:`, e);
    }
  }
}

// --- DOM helpers ---------------------------------------------------------------

function el(id) {
  return document.getElementById(id);
}

// An element with a class and text (never HTML).
function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function on(node, type, fn, options) {
  if (node) node.addEventListener(type, fn, options);
}

let toastTimer = 0;
function showToast(text) {
  const t = el("toast");
  if (!t) return;
  t.textContent = String(text);
  t.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add("hidden"), 3200);
}

// Keeps a fixed menu inside the window with a margin.
function placeInside(node, left, top, margin = 10) {
  node.style.left = "0px";
  node.style.top = "0px";
  const w = node.offsetWidth;
  const h = node.offsetHeight;
  const x = Math.max(margin, Math.min(left, window.innerWidth - w - margin));
  const y = Math.max(margin, Math.min(top, window.innerHeight - h - margin));
  node.style.left = `${x}px`;
  node.style.top = `${y}px`;
}

function newId(prefix) {
  const uuid =
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
      ? crypto.randomUUID()
      : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  return prefix + uuid;
}

// --- history -------------------------------------------------------------------

// The history document to store; a part may add to it first (the second
// chat's usage).
function currentHistoryDocument() {
  const doc = historyDocument(hexaData);
  runHexaHooks("beforeSave", doc);
  return doc;
}

// Stores the history through the host. A host that reads it when it saves
// is only told that it changed: the document is then made once a save, not
// once a change.
function saveHexaHistory() {
  const changed = hostMember("hexaHistoryChanged");
  const save = changed ? null : hostMember("hexaSaveHistory");
  try {
    if (changed) changed(currentHistoryDocument);
    else if (save) save(currentHistoryDocument());
  } catch (e) {
    console.error("hexaforge: the history was not saved:", e);
  }
}

// Reads the stored document once; the host hands its own object, so the page
// keeps a copy and never changes the stored one in place.
function loadHexaHistory() {
  const read = hostMember("hexaReadHistory");
  let doc = {};
  if (read) {
    try {
      doc = JSON.parse(JSON.stringify(read() || {}));
    } catch {
      doc = {};
    }
  }
  Object.assign(hexaData, readHistoryDocument(doc));
}

// --- what later parts provide ----------------------------------------------------

// Actions another part of the page supplies by assigning the member; the
// shell's defaults keep the page whole without them.
const hexaActions = {
  // Opens a project's plan (projects and plans), else the notes view.
  openProjectPlan: (project) => showView("notes"),
  // Opens the notes panel for a chat without a project.
  openNotesPanel: () => showView("notes"),
  // Takes a composer text that is an agent command: answers {taken, task}
  // (taken false: an ordinary message).
  agentCommand: (text, attachments) => ({ taken: false }),
  // Opens the new agent task with a reply's proposed task.
  openAgentTask: (sourceConv, task) => {},
  // Before each turn of a project chat (the first vault refresh, the default plan).
  beforeProjectTurn: async (project) => {},
  // A turn of a project with a plan binding: answers a turn result.
  runPlannedTurn: null,
  // Opens the settings, optionally on a tab.
  openSettings: (tab) => {},
  // Opens a project's detail view.
  openProject: (project) => {
    state.detailProject = project ? project.name : "";
    showView("projectDetail");
  },
};

// --- records -------------------------------------------------------------------

function projectByName(name) {
  if (!name) return null;
  return hexaData.projects.find((p) => p && p.name === name) || null;
}

// Where a conversation lives: {conv, list, project}; project chats are found
// under their project, agent chats in `agents`.
function findConversation(id) {
  if (!id) return null;
  for (const list of [hexaData.pinned, hexaData.chats, hexaData.agents]) {
    const conv = list.find((c) => c && c.id === id);
    if (conv) return { conv, list, project: projectByName(conv.project) };
  }
  for (const project of hexaData.projects) {
    const list = Array.isArray(project.chats) ? project.chats : [];
    const conv = list.find((c) => c && c.id === id);
    if (conv) return { conv, list, project };
  }
  return extraConversations.map((f) => f(id)).find(Boolean) || null;
}

// Parts with conversations of their own (the second chat) register a finder.
const extraConversations = [];

function openConversationRecord() {
  const found = findConversation(state.activeConvId);
  return found ? found.conv : null;
}
