// Conversation rules without a document: message records, the turn's history,
// the agent-task marker, the usage rule, the system prompt and the history
// document as it is read and stored.

const HEXA_HISTORY_LIMIT = 30;
const HEXA_TITLE_LENGTH = 44;
const HEXA_MAX_IMAGES = 6;
const HEXA_AGENT_TASK_HINT =
  "If the user requests another Kelvaris agent, end with one line: [[agent-task]] followed by a short self-contained task. The user can choose the model and send it from the Agents panel.";

// The messages of a conversation; an old record with only `q` and `a` reads as
// one question and one answer.
function conversationMessages(conv) {
  if (!conv || typeof conv !== "object") return [];
  if (Array.isArray(conv.messages)) return conv.messages;
  const out = [];
  if (typeof conv.q === "string" && conv.q) out.push({ role: "user", text: conv.q });
  if (typeof conv.a === "string" && conv.a) out.push({ role: "assistant", text: conv.a, model: conv.model || "" });
  return out;
}

// Gives an old q/a record a message list, so turns can be appended to it.
function ensureMessages(conv) {
  if (!Array.isArray(conv.messages)) {
    conv.messages = conversationMessages(conv).slice();
    delete conv.q;
    delete conv.a;
  }
  return conv.messages;
}

function hasImages(message) {
  return !!(message && Array.isArray(message.images) && message.images.length);
}

// What a turn hands the model: the last 30 finished messages before it.
function turnHistory(messages) {
  const done = messages.filter((m) => m && !m.pending && !m.error);
  return done
    .slice(-HEXA_HISTORY_LIMIT)
    .map((m) => ({ role: m.role === "assistant" ? "assistant" : "user", content: String(m.text || ""), images: Array.isArray(m.images) ? m.images : [] }))
    .filter((m) => m.content || m.images.length);
}

// A reply that ends with "[[agent-task]]" and 1..600 characters on its last
// line hands that task on; the text before it and the task stay visible.
function splitAgentTask(text) {
  const s = String(text || "");
  const m = /(?:^|\n)\[\[agent-task\]\][ \t]*([^\n]*)\s*$/.exec(s);
  if (!m) return { text: s, task: "" };
  const task = m[1].trim();
  const length = [...task].length;
  if (length < 1 || length > 600) return { text: s, task: "" };
  const before = s.slice(0, m.index).trim();
  return { text: before ? `${before}\n\n${task}` : task, task };
}

// Usage a reply reports counts only when it is not estimated and has finite
// prompt and completion counts; the total defaults to their sum.
function replyUsage(usage) {
  if (!usage || typeof usage !== "object" || usage.estimated) return null;
  const prompt = Number(usage.promptTokens);
  const completion = Number(usage.completionTokens);
  if (!Number.isFinite(prompt) || !Number.isFinite(completion)) return null;
  const total = Number.isFinite(Number(usage.totalTokens)) && usage.totalTokens !== null && usage.totalTokens !== undefined ? Number(usage.totalTokens) : prompt + completion;
  const out = { promptTokens: prompt, completionTokens: completion, totalTokens: total };
  for (const k of ["cachedTokens", "cacheInputTokens"]) if (Number.isFinite(Number(usage[k])) && usage[k] !== null && usage[k] !== undefined) out[k] = Number(usage[k]);
  return out;
}

function hexaSystemPrompt(project) {
  let text =
    "Ты — Hexaforge, ассистент внутри приложения Kelvaris.\n\nОтвечай по существу и на языке пользователя. Не выдумывай факты и не изображай выполнение действий, которых не было.";
  if (project) text += `\n\nТекущий проект: ${project}.`;
  return text;
}

// A conversation's title from the composer: the first 44 characters of the
// text, else the attachments' names.
function newConversationTitle(text, attachments) {
  const source = String(text || "").trim() || (attachments || []).map((a) => String((a && a.name) || "")).filter(Boolean).join(", ");
  return cutCodePoints(source, HEXA_TITLE_LENGTH);
}

// The user message a composer send makes (text attachments become blocks).
function composeUserMessage(input, attachments) {
  const list = Array.isArray(attachments) ? attachments : [];
  const texts = list.filter((a) => a && a.kind === "text");
  const images = list.filter((a) => a && (a.kind === "image" || a.kind === "stored"));
  const text = [input, ...texts.map((a) => `[Файл: ${a.name}]\n${a.content || ""}`)].filter((p) => p !== "").join("\n\n");
  const displayText = [input, ...texts.map((a) => `📄 ${a.name}`)].filter((p) => p !== "").join("\n");
  return { role: "user", text, displayText, copyText: input || text, images };
}

function countImageAttachments(attachments) {
  return (attachments || []).filter((a) => a && (a.kind === "image" || a.kind === "stored")).length;
}

function plainObject(v) {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

// Drops the running turns from a list of conversations (deep enough that the
// stored document never holds a pending message).
function withoutPending(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(plainObject).map((conv) => {
    const copy = Object.assign({}, conv);
    if (Array.isArray(conv.messages)) copy.messages = conv.messages.filter((m) => !(m && m.pending));
    if (Array.isArray(conv.chats)) copy.chats = withoutPending(conv.chats);
    return copy;
  });
}

// The stored document read into the page's lists (anything malformed is empty).
function readHistoryDocument(doc) {
  const d = plainObject(doc) ? doc : {};
  const list = (v) => (Array.isArray(v) ? v.filter(plainObject) : []);
  return {
    pinned: list(d.pinned),
    chats: list(d.chats),
    agents: list(d.agents),
    projects: list(d.projects),
    mode: normaliseMode(d.mode),
    sessionUsage: list(d.sessionUsage),
  };
}

// The document to store: the lists without pending messages and the mode.
function historyDocument(data) {
  return {
    pinned: withoutPending(data.pinned),
    chats: withoutPending(data.chats),
    agents: withoutPending(data.agents),
    projects: withoutPending(data.projects),
    mode: normaliseMode(data.mode),
    sessionUsage: Array.isArray(data.sessionUsage) ? data.sessionUsage.slice() : [],
  };
}
