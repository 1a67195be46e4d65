// One Hexaforge turn: the frame names a catalogue model and hands its
// conversation; the main page picks the route (official agent, page tool
// agent, local agent server, Grok CLI or a plain model call) and answers the
// reply. The frame's objects come from another realm, so every check here goes
// by shape, never by instanceof, and everything kept is copied into this realm.

const HEXA_MODES = ["Ask", "Plan", "Agent"];
const HEXA_ACCESS = ["ask", "auto", "full"];
const HEXA_TURN_MESSAGES = 30;
const HEXA_GROK_PROMPT_CHARS = 21000;
const HEXA_IMAGE_DATA_URL = /^data:image\/(?:png|jpeg|webp|gif);base64,[A-Za-z0-9+/]*={0,2}$/;
const HEXA_IMAGE_ID = /^[0-9a-f]{32}$/;
const HEXA_CODEX_UNSUPPORTED = /model is not supported when using codex with a chatgpt account/i;
const HEXA_SESSION_FIELDS = ["opencodeSessionId", "antigravitySessionId", "claudeSessionId"];

const hexaIsRecord = (v) => !!v && typeof v === "object" && !Array.isArray(v);
const hexaIsSignal = (v) => hexaIsRecord(v) && typeof v.aborted === "boolean" && typeof v.addEventListener === "function";

function hexaRefuse(what) {
  throw new Error(L("Hexaforge: неверное значение ", "Hexaforge: invalid value ") + what);
}

// An image the frame may hand over: a data URL of the four picture types, or
// a stored image named by its 32 hex digits. -> a plain attachment of this realm.
function hexaImageAttachment(image) {
  if (typeof image === "string") {
    if (!HEXA_IMAGE_DATA_URL.test(image)) hexaRefuse("image");
    return { kind: "image", dataUrl: image, name: "image", mime: image.slice(5, image.indexOf(";")) };
  }
  if (!hexaIsRecord(image)) hexaRefuse("image");
  const name = typeof image.name === "string" && image.name ? image.name : "image";
  if (typeof image.id === "string" && image.id) {
    if (!HEXA_IMAGE_ID.test(image.id)) hexaRefuse("image");
    const mime = typeof image.mime === "string" && /^image\/(?:png|jpeg|webp|gif)$/.test(image.mime) ? image.mime : "image/png";
    return { kind: "stored", id: image.id, mime, name };
  }
  if (typeof image.dataUrl === "string" && HEXA_IMAGE_DATA_URL.test(image.dataUrl)) {
    return { kind: "image", dataUrl: image.dataUrl, name, mime: image.dataUrl.slice(5, image.dataUrl.indexOf(";")) };
  }
  return hexaRefuse("image");
}

// -> the checked request as plain values of this realm; throws on a bad one.
function hexaTurnRequest(request) {
  if (!hexaIsRecord(request)) hexaRefuse("request");
  const r = request;
  if (typeof r.keyId !== "string" || !r.keyId) hexaRefuse("keyId");
  if (typeof r.model !== "string") hexaRefuse("model");
  if (!Array.isArray(r.messages)) hexaRefuse("messages");
  const mode = r.mode === undefined ? "Ask" : r.mode;
  if (!HEXA_MODES.includes(mode)) hexaRefuse("mode");
  const access = r.access === undefined ? "ask" : r.access;
  if (!HEXA_ACCESS.includes(access)) hexaRefuse("access");
  for (const name of ["system", "effort", "workspace"]) {
    if (r[name] !== undefined && r[name] !== null && typeof r[name] !== "string") hexaRefuse(name);
  }
  if (r.signal !== undefined && r.signal !== null && !hexaIsSignal(r.signal)) hexaRefuse("signal");
  if (r.onProgress !== undefined && r.onProgress !== null && typeof r.onProgress !== "function") hexaRefuse("onProgress");
  if (r.bridgeChat !== undefined && r.bridgeChat !== null && !hexaIsRecord(r.bridgeChat)) hexaRefuse("bridgeChat");
  const messages = [];
  for (const m of r.messages.slice(-HEXA_TURN_MESSAGES)) {
    if (!hexaIsRecord(m)) continue;
    const role = m.role === "assistant" ? "assistant" : "user";
    const images = Array.isArray(m.images) ? m.images.map(hexaImageAttachment) : [];
    let content = typeof m.content === "string" && m.content ? m.content : typeof m.text === "string" ? m.text : "";
    if (!content && role === "user" && images.length) content = L("Опиши прикреплённые изображения.", "Describe the attached images.");
    if (!content && !images.length) continue;
    const message = { role, content };
    if (images.length) {
      message.images = images;
      if (role === "user") message.attachments = images;
    }
    messages.push(message);
  }
  return {
    keyId: r.keyId, model: r.model, messages, mode, access,
    system: typeof r.system === "string" ? r.system : "",
    effort: typeof r.effort === "string" ? r.effort : "",
    workspace: typeof r.workspace === "string" ? r.workspace : undefined,
    imageRequested: r.imageRequested,
    bridgeChat: hexaIsRecord(r.bridgeChat) ? r.bridgeChat : null,
    signal: hexaIsSignal(r.signal) ? r.signal : new AbortController().signal,
    onProgress: typeof r.onProgress === "function" ? r.onProgress : null,
    temperature: typeof r.temperature === "number" && Number.isFinite(r.temperature) ? r.temperature : 0.7,
  };
}

function hexaTurnKey(keyId) {
  if (keyId === HEXA_GROK_CLI_ID) {
    const key = { id: HEXA_GROK_CLI_ID, provider: HEXA_GROK_CLI_PROVIDER, label: HEXA_GROK_CLI_LABEL };
    if (!hexaCliConnected("xai")) throw new Error(L("Аккаунт не подключён. Откройте Настройки → Подписки.", "The account is not connected. Open Settings → Subscriptions."));
    return key;
  }
  const key = hexaKeyById(keyId);
  if (!key) throw new Error(L("Провайдер не подключён. Войдите в аккаунт в настройках Hexaforge.", "The provider is not connected. Sign in under Hexaforge settings."));
  if (!hexaKeyReady(key)) throw new Error(L("Аккаунт не подключён. Откройте Настройки → Подписки.", "The account is not connected. Open Settings → Subscriptions."));
  return key;
}

function hexaTurnEffort(key, model, asked) {
  const wanted = asked === "extra" ? "xhigh" : asked;
  if (key.provider === HEXA_GROK_CLI_PROVIDER) return wanted || "";
  const options = modelEffortOptions(key.provider, model);
  if (wanted && options.includes(wanted)) return wanted;
  return options.length ? selectedModelEffort(key.provider, model, options) : "";
}

// The last `max` UTF-16 units, never starting inside a pair.
function hexaTailText(text, max) {
  const s = String(text ?? "");
  if (s.length <= max) return s;
  const from = s.length - max;
  const code = s.charCodeAt(from);
  return s.slice(code >= 0xdc00 && code <= 0xdfff ? from + 1 : from);
}

function hexaGrokPrompt(system, messages) {
  const blocks = [];
  if (system) blocks.push(`system: ${system}`);
  for (const m of messages) blocks.push(`${m.role}: ${String(m.content ?? "")}`);
  return hexaTailText(blocks.join("\n\n"), HEXA_GROK_PROMPT_CHARS);
}

async function hexaGrokRequest(model, prompt, signal) {
  const features = subscriptionFeatures();
  if (!features || typeof features.native !== "function") throw new Error(L("Нет связи с программой.", "The program does not answer."));
  const reply = await features.native("grok-request", { model, prompt }, signal);
  return { text: String((reply && reply.text) || "") };
}

// The placeholder the agent routes write their progress into, and the
// frame's callback fed from it.
function hexaProgress(onProgress) {
  const placeholder = { role: "assistant", content: "", actions: [], progress: "" };
  const tell = (status, text, actions) => {
    if (!onProgress) return;
    try {
      onProgress(String(status || ""), String(text || ""), Array.isArray(actions) ? actions.slice() : []);
    } catch {
      /* the frame's own drawing errors stay there */
    }
  };
  const update = () => tell(placeholder.progress, placeholder.content, placeholder.actions);
  return { placeholder, tell, update };
}

function hexaHasOutput(placeholder) {
  return !!(placeholder.content || (Array.isArray(placeholder.actions) && placeholder.actions.length));
}

async function hexaAgentTurn(t, key, conversation, effort, progress) {
  const wb = window.kelvarisWorkbench;
  if (!wb || typeof wb.runAgent !== "function") throw new Error(L("Агент недоступен.", "The agent is not available."));
  const startedAt = Date.now();
  let result;
  try {
    result = await wb.runAgent(key, t.model, conversation, t.signal, progress.placeholder, t.mode, progress.update, t.system, effort);
  } catch (err) {
    const message = String((err && err.message) || "");
    if (key.subscription !== "openai" || !HEXA_CODEX_UNSUPPORTED.test(message) || t.signal.aborted || hexaHasOutput(progress.placeholder)) throw err;
    if (t.bridgeChat) delete t.bridgeChat.codexSession;
    delete conversation.codexSession;
    progress.placeholder.progress = L("Подключаю инструменты Kelvaris…", "Connecting Kelvaris tools…");
    progress.update();
    return runToolAgent(key, t.model, conversation, t.signal, progress.placeholder, {
      mode: t.mode, system: t.system, reasoningEffort: effort, onUpdate: progress.update,
    });
  }
  if (t.bridgeChat && conversation.codexSession !== undefined) t.bridgeChat.codexSession = conversation.codexSession;
  if (key.subscription === "openai" && result && result.rateLimits) storeCodexQuota(key.id, result.rateLimits);
  return Object.assign({}, result, { imageTurn: { startedAt, finishedAt: Date.now() } });
}

async function hexaLocalTurn(t, key, conversation, effort, progress) {
  const startedAt = Date.now();
  const onUpdate = (u) => {
    const update = u && typeof u === "object" ? u : {};
    progress.tell(update.status, update.text, update.actions);
  };
  const result = await callLocalAgent(key.provider, key, t.model, conversation, t.signal, onUpdate, {
    isolated: true, mode: t.mode, reasoningEffort: effort, system: t.system,
  });
  if (t.bridgeChat) {
    for (const field of HEXA_SESSION_FIELDS) if (conversation[field] !== undefined) t.bridgeChat[field] = conversation[field];
  }
  return Object.assign({}, result, { imageTurn: { startedAt, finishedAt: Date.now() } });
}

async function hexaRouteTurn(t) {
  const key = hexaTurnKey(t.keyId);
  const effort = hexaTurnEffort(key, t.model, t.effort);
  const grokCli = key.provider === HEXA_GROK_CLI_PROVIDER;
  const lastUser = [...t.messages].reverse().find((m) => m.role === "user");
  const imageTurn = t.imageRequested === true || isImageModel(t.model) || !!(lastUser && lastUser.attachments && lastUser.attachments.length);
  const mode = !imageTurn && (t.mode === "Agent" || t.mode === "Plan") ? t.mode : "Ask";
  const turn = Object.assign({}, t, { mode });
  const folder = t.workspace !== undefined ? t.workspace : typeof state.hexaWorkspace === "string" ? state.hexaWorkspace : "";
  const conversation = Object.assign({ title: "Hexaforge" }, t.bridgeChat ? JSON.parse(JSON.stringify(t.bridgeChat)) : {}, {
    messages: t.messages, workspace: folder, useDefaultDirectory: !folder,
    accessPolicy: t.access === "auto" || t.access === "full" ? t.access : "ask",
  });
  const progress = hexaProgress(t.onProgress);

  if (mode !== "Ask" && (key.subscription === "openai" || key.subscription === "anthropic")) {
    return hexaAgentTurn(turn, key, conversation, effort, progress);
  }
  if (grokCli && mode === "Ask") {
    if (imageTurn) throw new Error(L("Для изображений Grok нужен подключённый API-ключ.", "Grok needs a connected API key for image requests."));
    return hexaGrokRequest(t.model, hexaGrokPrompt(t.system, t.messages), t.signal);
  }
  if (isLocalAgentProvider(key.provider)) return hexaLocalTurn(turn, key, conversation, effort, progress);
  if (mode !== "Ask") {
    const options = { mode, system: t.system, reasoningEffort: effort, onUpdate: progress.update };
    if (grokCli) {
      options.requestStep = async (history, signal) => {
        const steps = Array.isArray(history) ? history : [];
        const system = steps.filter((m) => m && m.role === "system").map((m) => String(m.content ?? "")).join("\n\n");
        const reply = await hexaGrokRequest(t.model, hexaGrokPrompt(system, steps.filter((m) => m && m.role !== "system")), signal || t.signal);
        return { text: reply.text, usage: null, nativeCalls: [] };
      };
    }
    return runToolAgent(key, t.model, conversation, t.signal, progress.placeholder, options);
  }
  const options = { chat: conversation, mode: "Ask", rawSystem: t.system, reasoningEffort: effort, temperature: t.temperature, skipOptimize: true };
  if (typeof t.imageRequested === "boolean") options.imageRequested = t.imageRequested;
  return callLLM(key, t.model, t.messages, t.signal, options);
}

async function hexaChat(request) {
  const t = hexaTurnRequest(request);
  const result = await hexaRouteTurn(t);
  return Object.assign({ ok: true }, result, { ok: true });
}
