// A chat turn through a local agent bridge: the chat's session on the bridge,
// the prompt posted asynchronously, then the session's messages and status
// polled until the assistant's reply is complete.

const BRIDGE_ROUND_MS = 800;
const BRIDGE_SILENCE_MS = 12 * 60 * 1000;
const BRIDGE_SKIPPED_ROUNDS = 5;
const BRIDGE_START_ROUNDS = 40;
const BRIDGE_RETRY_ROUNDS = 30;
const BRIDGE_ABORT_MS = 8000;
const BRIDGE_MAX_IMAGES = 6;
const BRIDGE_IMAGE_MIMES = new Set(["image/png", "image/jpeg", "image/webp", "image/gif"]);
const HYDROGEN_TURN_LEVELS = new Set(["low", "medium", "high", "xhigh"]);
const FREE_TIER_RE = /free usage exceeded|free limit|subscribe to|free models are busy/i;
const FREE_TIER_HINT_RE = /try again after|contact info.*@/i;

function bridgeModelLabel(provider, model) {
  const meta = bridgeMeta(provider);
  return `${meta ? meta.shortName : provider} · ${model}`;
}

async function ensureLocalSession(provider, base, chat, signal) {
  const meta = bridgeMeta(provider);
  const field = meta.chatField;
  const stored = chat[field];
  if (stored) {
    try {
      await bridgeFetch(provider, base, "/session/" + encodeURIComponent(stored), { method: "GET" }, signal);
      return stored;
    } catch (err) {
      if (err.status !== 404) throw err;
      chat[field] = null;
    }
  }
  const title = Array.from(String(chat.title || "Kelvaris chat")).slice(0, 80).join("");
  const reply = await bridgeFetch(provider, base, "/session", { method: "POST", body: JSON.stringify({ title }) }, signal);
  if (!reply || typeof reply !== "object" || !reply.id) throw new Error(L(`${meta.shortName} не создал сессию`, `${meta.shortName} did not create a session`));
  chat[field] = String(reply.id);
  state[meta.statePrefix + "SessionId"] = chat[field];
  saveAll();
  return chat[field];
}

// What the bridge is asked to run: {providerID, modelID, variant?} and the effort text.
function bridgeTurnModel(provider, model, options) {
  const chosen = (id) => options.reasoningEffort || selectedModelEffort(provider, id, modelEffortOptions(provider, id));
  if (provider === ANTIGRAVITY_PROVIDER) {
    const group = antigravityModelGroupId(model);
    const level = String(chosen(group) || "");
    if (group.toLowerCase() === HYDROGEN_GROUP && HYDROGEN_TURN_LEVELS.has(level)) {
      return { model: { providerID: "antigravity", modelID: `${group}-${level}` }, effort: "" };
    }
    return { model: { providerID: "antigravity", modelID: group }, effort: level };
  }
  if (provider === CLAUDE_PROVIDER) return { model: { providerID: "claude", modelID: model }, effort: "" };
  const id = String(model || "");
  const slash = id.indexOf("/");
  if (slash < 1) throw new Error(L("Неверный формат модели OpenCode: ", "Invalid OpenCode model format: ") + id);
  const out = { providerID: id.slice(0, slash), modelID: id.slice(slash + 1) };
  const level = String(chosen(id) || "");
  const variants = openCodeModelVariants[id];
  if (level && level !== "default" && Array.isArray(variants) && variants.includes(level)) out.variant = level;
  return { model: out, effort: "" };
}

function bridgeCredentialLabel(provider, key, providerID) {
  if (provider === OPENCODE_PROVIDER) {
    const own = (state.keys || []).find((k) => k && k.provider === providerID && normalizedSecret(k));
    if (own) return own.label || "";
  }
  return (key && key.label) || bridgeMeta(provider).label;
}

async function bridgePromptParts(chat, meta, signal) {
  const messages = Array.isArray(chat.messages) ? chat.messages : [];
  let at = -1;
  messages.forEach((m, i) => {
    if (m && m.role === "user") at = i;
  });
  if (at < 0) throw new Error(L("Нет сообщения для ", "No message for ") + meta.shortName);
  const message = messages[at];
  let images = [];
  if (Array.isArray(message.attachments) && message.attachments.length) {
    const hydrated = await hydrateChatImages(messages, signal);
    images = (hydrated[at] && hydrated[at].images) || [];
  }
  const text = String(message.content || "") || L("Проанализируй приложенные изображения.", "Analyse the attached images.");
  const parts = [{ type: "text", text }];
  for (const img of images.slice(0, BRIDGE_MAX_IMAGES)) parts.push({ type: "file", mime: img.mime, url: img.dataUrl, filename: img.name });
  return parts;
}

function bridgeModeLabel(mode) {
  const m = mode || MODES[((Number(state.modeIdx) || 0) % MODES.length + MODES.length) % MODES.length];
  return String(m && typeof m === "object" ? m.label || m.id : m || "");
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);
const num = (v) => (finite(v) ? v : 0);

// Reads one poll: the turn's assistant messages, their parts, error and usage.
function readBridgeMessages(messages, messageID, meta) {
  const out = { started: false, texts: [], tools: [], images: [], error: "", errorData: null, prompt: 0, generated: 0, total: 0, cached: 0, cacheHeld: true };
  for (const m of Array.isArray(messages) ? messages : []) {
    const info = (m && m.info) || {};
    if (info.role !== "assistant" || info.parentID !== messageID) continue;
    out.started = true;
    for (const p of Array.isArray(m.parts) ? m.parts : []) {
      if (!p || typeof p !== "object") continue;
      if (p.type === "text" && typeof p.text === "string" && p.text) out.texts.push(p.text);
      else if (p.type === "tool") out.tools.push(p);
      else if (p.type === "file" && typeof p.url === "string" && BRIDGE_IMAGE_MIMES.has(String(p.mime || "").toLowerCase())) out.images.push(p);
    }
    if (info.error && !out.error) {
      const e = info.error;
      const data = e.data && typeof e.data === "object" ? e.data : null;
      out.error = nonEmptyText(data && data.message) || nonEmptyText(e.message) || nonEmptyText(e.name) || L("Ошибка ", "Error ") + meta.shortName;
      out.errorData = data;
    }
    const t = info.tokens && typeof info.tokens === "object" ? info.tokens : {};
    const cache = t.cache && typeof t.cache === "object" ? t.cache : {};
    const prompt = num(t.input) + num(cache.read) + num(cache.write);
    const generated = num(t.output) + num(t.reasoning);
    out.prompt += prompt;
    out.generated += generated;
    out.total += finite(t.total) && t.total > 0 ? t.total : prompt + generated;
    if (finite(cache.read)) out.cached += cache.read;
    else out.cacheHeld = false;
  }
  return out;
}

function bridgeLimitError(message, headers, body, code) {
  return apiError(message, 429, headers || {}, body, { limit: true, code });
}

// An assistant error: limits, server faults and rejected credentials by their words.
function bridgeAssistantError(message, data) {
  const d = data || {};
  if (/429|rate.?limit|quota|too many requests/i.test(message)) {
    const headers = d.headers || d.responseHeaders || {};
    const err = bridgeLimitError(message, headers, d.responseBody !== undefined ? d.responseBody : d.body, "rate_limit");
    if (!(err.retryAfterMs > 0)) err.retryAfterMs = 60000;
    return err;
  }
  if (/\b5\d\d\b|overloaded|internal server/i.test(message)) return apiError(message, 502, {}, data);
  if (/user not found|unauthorized|invalid.*key|authentication/i.test(message)) return apiError(message, 401, {}, data);
  return apiError(message, 0, {}, data);
}

function bridgeFreeTierError(st, meta) {
  const message = nonEmptyText(st.message);
  const reason = st.action && typeof st.action === "object" ? st.action.reason : "";
  const free = reason === "free_tier_limit" || FREE_TIER_RE.test(message);
  if (!free && !FREE_TIER_HINT_RE.test(message)) return null;
  const text =
    message ||
    L(`Лимит бесплатных моделей ${meta.shortName} исчерпан. Выберите другую модель.`, `${meta.shortName} free model limit reached. Choose another model.`);
  return bridgeLimitError(text, st.headers, st.body, free ? "free_tier_limit" : "rate_limit");
}

// Waits `ms`, or rejects at once with an abort error when the signal fires.
function bridgeWait(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return reject(abortError());
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener("abort", stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    if (signal) signal.addEventListener("abort", stop, { once: true });
  });
}

async function pollBridgeTurn(provider, meta, base, sessionId, messageID, signal, onProgress) {
  const sid = encodeURIComponent(sessionId);
  let progressAt = Date.now();
  let lastSig = null;
  let shownSig = null;
  let retries = 0;
  for (let round = 0; Date.now() - progressAt < BRIDGE_SILENCE_MS; round++) {
    await bridgeWait(BRIDGE_ROUND_MS, signal);
    if (signal && signal.aborted) throw abortError();
    let messages;
    let statuses;
    try {
      [messages, statuses] = await Promise.all([
        bridgeFetch(provider, base, `/session/${sid}/message`, { method: "GET" }, signal),
        bridgeFetch(provider, base, "/session/status", { method: "GET" }, signal),
      ]);
    } catch (err) {
      if (isAbortError(err) || (signal && signal.aborted)) throw err;
      if (round >= BRIDGE_SKIPPED_ROUNDS) throw err;
      continue;
    }
    const seen = readBridgeMessages(messages, messageID, meta);
    const text = seen.texts.join("\n\n").trim();
    const actions = localAgentActions(seen.tools);
    const st = (statuses && typeof statuses === "object" && statuses[sessionId]) || {};
    const sig = JSON.stringify([
      text,
      seen.tools.map((p) => [p.id, p.state && p.state.status, p.state && p.state.time && p.state.time.end]),
      seen.prompt,
      seen.generated,
    ]);
    if (sig !== lastSig) {
      lastSig = sig;
      progressAt = Date.now();
    }
    const busy = st.type === "busy" || st.type === "retry";
    let line = "";
    if (st.type === "retry") line = nonEmptyText(st.message) || L(`${meta.shortName} повторяет запрос...`, `${meta.shortName} is retrying the request...`);
    else if (st.type === "busy") line = L(`${meta.shortName} работает...`, `${meta.shortName} is working...`);
    if (st.type === "retry") {
      const limit = bridgeFreeTierError(st, meta);
      if (limit) throw limit;
      retries += 1;
      if (retries >= BRIDGE_RETRY_ROUNDS) {
        throw new Error(line || L("Провайдер повторяет запрос слишком долго. Попробуйте другую модель.", "The provider keeps retrying. Try another model."));
      }
    } else {
      retries = 0;
    }
    if (seen.error && !busy) throw bridgeAssistantError(seen.error, seen.errorData);
    if (sig !== shownSig) {
      shownSig = sig;
      if (typeof onProgress === "function") onProgress({ content: text, status: line, tools: seen.tools, actions });
    }
    const toolsRunning = seen.tools.some((p) => p.state && (p.state.status === "pending" || p.state.status === "running"));
    if (!busy && seen.started && !toolsRunning) return bridgeTurnResult(seen, text, actions, signal);
    if (round >= BRIDGE_START_ROUNDS && !seen.started && !busy) {
      throw new Error(
        L(
          `${meta.shortName} не начал отвечать. Проверьте модель и журнал ${meta.logHint}.`,
          `${meta.shortName} did not start answering. Check the model and the log ${meta.logHint}.`
        )
      );
    }
  }
  throw new Error(
    L(
      `${meta.shortName} не передавал обновлений 12 минут. Проверьте сессию в панели агентов.`,
      `${meta.shortName} sent no updates for 12 minutes. Check the session in the agents panel.`
    )
  );
}

async function bridgeTurnResult(seen, text, actions, signal) {
  const local = [];
  for (const p of seen.images) {
    const ref = chatImageRef(p.url, p.filename || "");
    if (ref && ref.kind === "file") local.push(ref);
  }
  const inline = seen.images.filter((p) => /^data:/i.test(p.url)).map((p) => ({ url: p.url }));
  const stored = inline.length ? await persistResponseImages({ images: inline }, signal) : [];
  const images = local.concat(stored || []);
  const total = seen.total;
  const usage = { promptTokens: seen.prompt, completionTokens: seen.generated, totalTokens: total, estimated: total === 0 };
  if (seen.cacheHeld && total !== 0) usage.cachedTokens = seen.cached;
  return {
    text: text || (images.length ? L("Изображение готово", "Image ready") : L("(пустой ответ)", "(empty response)")),
    images,
    actions,
    usage,
    tools: seen.tools,
  };
}

async function abortBridgeTurn(provider, meta, base, sessionId, chat) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), BRIDGE_ABORT_MS);
  try {
    await bridgeFetch(provider, base, `/session/${encodeURIComponent(sessionId)}/abort`, { method: "POST" }, ctl.signal);
  } catch {
    chat[meta.chatField] = null;
  } finally {
    clearTimeout(timer);
  }
}

async function callLocalAgent(provider, key, model, chat, signal, onProgress, options) {
  const o = options || {};
  const meta = bridgeMeta(provider);
  const vault = window.kelvarisObsidian;
  if (!o.isolated && vault && typeof vault.prepareContext === "function") {
    try {
      await vault.prepareContext(chat, signal);
    } catch (err) {
      if (isAbortError(err) || (signal && signal.aborted)) throw abortError();
    }
  }
  noteLocalRequest(key);
  const base = String((key && key.baseUrl) || bridgeBase(provider)).replace(/\/+$/, "");
  const turn = bridgeTurnModel(provider, model, o);
  const keyLabel = bridgeCredentialLabel(provider, key, turn.model.providerID);
  const context = { provider: provider === OPENCODE_PROVIDER ? turn.model.providerID : provider, keyLabel, model, url: base };
  const sessionId = await ensureLocalSession(provider, base, chat, signal);
  if (o.agentSession && typeof markAgentSession === "function") markAgentSession(provider, sessionId, chat);
  state[meta.statePrefix + "SessionId"] = sessionId;
  try {
    const parts = await bridgePromptParts(chat, meta, signal);
    const messageID = "msg_" + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
    const guide = vault && typeof vault.officialGuide === "function" ? vault.officialGuide() : "";
    const system = o.system !== undefined ? o.system : assembleInstructions(chat, guide || "");
    const body = {
      messageID,
      model: turn.model,
      agent: bridgeModeLabel(o.mode).toLowerCase() === "agent" ? "build" : "plan",
      effort: turn.effort,
      system,
      isolated: !!o.isolated && provider === ANTIGRAVITY_PROVIDER,
      parts,
    };
    await bridgeFetch(provider, base, `/session/${encodeURIComponent(sessionId)}/prompt_async`, { method: "POST", body: JSON.stringify(body) }, signal);
    try {
      return await pollBridgeTurn(provider, meta, base, sessionId, messageID, signal, onProgress);
    } catch (err) {
      if (!isAbortError(err) && !(signal && signal.aborted)) attachErrorContext(err, context);
      throw err;
    }
  } catch (err) {
    if (signal && signal.aborted) {
      await abortBridgeTurn(provider, meta, base, sessionId, chat);
      throw abortError();
    }
    throw err;
  }
}
