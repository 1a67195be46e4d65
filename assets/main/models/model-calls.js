// callLLM: one chat transcript in, one result record out, for every provider
// route (images, subscriptions, Responses, Ollama and llama.cpp, Gemini,
// Anthropic, OpenAI-compatible). Requests leave through the fetch layer, which
// on the desktop relays them so the rate-limit headers come back too.

const llmFetch = (url, options) => smartFetchJson(url, Object.assign({ captureHeaders: true }, options || {}));

const trimSlashes = (url) => String(url || "").replace(/\/+$/, "");
const imageDataUrl = (img) => img.dataUrl || `data:${img.mime || "image/png"};base64,${img.base64 || ""}`;
const modeName = (m) => (typeof m === "string" ? m : (m && m.label) || "");
// The URL for errors and traces: without its query, where Gemini carries the key.
const urlForContext = (url) => String(url || "").split("?")[0];

function withoutSecret(text, secret) {
  const s = String(text ?? "");
  return secret && secret.length >= 6 ? s.split(secret).join("••••") : s;
}

// Images of the messages' attachments, loaded for this request only.
const hydrateRequestImages = (messages, signal) => hydrateChatImages(messages, signal);

// Images a provider returned, stored as the chat will keep them.
async function replyImages(data) {
  return (await persistResponseImages(data)) || [];
}

function usageRecord(prompt, completion, total, cached, estimated) {
  const u = { promptTokens: prompt, completionTokens: completion, totalTokens: total, estimated: !!estimated };
  if (cached !== undefined && cached !== null) u.cachedTokens = cached;
  return u;
}
const isNum = (v) => typeof v === "number" && Number.isFinite(v);

function providerImageBase(keyObj) {
  return trimSlashes(keyObj.baseUrl) || catalogueBase(keyObj.provider);
}
function hasCatalogueBase(keyObj) {
  const own = trimSlashes(keyObj.baseUrl);
  return !own || own === catalogueBase(keyObj.provider);
}

const EDIT_REQUEST = /отредакт|обработа|перерису|измени|передел|замени|убери|удали|стил[еья]|\b(?:edit|retouch|redraw|modify|change|remove|restyle)\b/i;

async function requestProviderImage(keyObj, model, user, history, signal, fetcher) {
  const send = fetcher || llmFetch;
  const provider = keyObj.provider === "grok" ? "xai" : keyObj.provider;
  const base = providerImageBase(keyObj);
  const secret = normalizedSecret(keyObj);
  const prompt = String((user && user.content) || "").trim() || L("Улучши прикреплённое изображение.", "Enhance the attached image.");
  let sources = (user && Array.isArray(user.images) && user.images) || [];
  if (!sources.length && EDIT_REQUEST.test(prompt)) {
    const list = Array.isArray(history) ? history : [];
    const holder = [...list].reverse().find((m) => m && m.role === "assistant" && Array.isArray(m.images) && m.images.length);
    if (holder) {
      const loaded = await chatImageAttachmentData(holder.images[0], signal);
      if (!loaded) throw new Error(L("Изображение для редактирования недоступно.", "The image to edit is unavailable."));
      sources = [loaded];
    }
  }
  let url;
  let headers;
  let body;
  if (provider === "gemini") {
    url = `${base}/interactions`;
    headers = { "Content-Type": "application/json", "x-goog-api-key": secret, "Api-Revision": "2026-05-20" };
    const input = [{ type: "text", text: prompt }];
    for (const img of sources) input.push({ type: "image", mime_type: img.mime, data: img.base64 });
    body = { model, input, store: false, response_format: { type: "image", mime_type: "image/png" } };
  } else {
    url = `${base}/images/${sources.length ? "edits" : "generations"}`;
    headers = { "Content-Type": "application/json", Authorization: `Bearer ${secret}` };
    body = { model, prompt, n: 1 };
    if (provider === "xai") {
      if (sources.length > 5) throw new Error(L("Grok принимает до 5 исходных изображений.", "Grok accepts up to 5 source images."));
      body.response_format = "b64_json";
      const parts = sources.map((img) => ({ type: "image_url", url: imageDataUrl(img) }));
      if (parts.length === 1) body.image = parts[0];
      else if (parts.length > 1) body.images = parts;
    } else if (sources.length) {
      body.images = sources.map((img) => ({ image_url: imageDataUrl(img) }));
    }
  }
  const ctx = errorContext(keyObj, model, urlForContext(url));
  const res = await send(url, { method: "POST", headers, body: JSON.stringify(body), signal, timeoutMs: 300000 });
  noteRateLimit(keyObj, res.headers, res.status, res.data, model);
  if (!res.ok) {
    throw attachErrorContext(apiError(providerErrorText(res.data) || `HTTP ${res.status}`, res.status, res.headers, res.data), ctx);
  }
  const images = await replyImages(res.data, provider);
  if (!images.length) {
    throw attachErrorContext(
      apiError(providerErrorText(res.data) || L("Провайдер не вернул изображение для предпросмотра.", "The provider did not return a previewable image."), res.status, res.headers, res.data),
      ctx
    );
  }
  return { model, images, text: L("Изображение готово", "Image ready") };
}

async function callLLM(keyObj, model, messages, signal, opts) {
  const secret = keyObj ? normalizedSecret(keyObj) : "";
  try {
    return await callLLMRoute(keyObj, model, messages, signal, opts || {});
  } catch (err) {
    if (err && typeof err.message === "string" && secret && !isAbortError(err)) {
      const clean = withoutSecret(err.message, secret);
      if (clean !== err.message) {
        try {
          err.message = clean;
        } catch {
          /* a frozen message stays */
        }
      }
    }
    throw err;
  }
}

async function callLLMRoute(keyObj, model, messages, signal, opts) {
  const history = Array.isArray(messages) ? messages : [];
  const kept = history.filter(
    (m) => m && !m.transportError && m.model !== "System" && !(m.role === "assistant" && !String(m.content ?? "").trim())
  );
  const hydrated = await hydrateRequestImages(kept, signal);

  noteLocalRequest(keyObj);
  const problem = keyProblem(keyObj);
  if (problem) {
    const base = keyObj ? trimSlashes(keyObj.baseUrl) || catalogueBase(keyObj.provider) : "";
    const err = Object.assign(new Error(problem), { status: 401, keyProblem: true });
    throw attachErrorContext(err, errorContext(keyObj, model, base));
  }
  const provider = keyObj.provider;
  const lastUser = [...hydrated].reverse().find((m) => m.role === "user") || null;
  const hasReference =
    !!(lastUser && lastUser.images && lastUser.images.length) ||
    history.some((m) => m && m.role === "assistant" && Array.isArray(m.images) && m.images.length);
  const imageRequested =
    typeof opts.imageRequested === "boolean"
      ? opts.imageRequested
      : isImageModel(model) || !!(lastUser && expectsImage(String(lastUser.content || ""), hasReference));

  // Provider image route.
  const imgProvider = provider === "grok" ? "xai" : provider;
  const ownImageModel =
    (provider === "openai" && isOpenAIImageModel(model)) ||
    ((provider === "xai" || provider === "grok") && isGrokImageModel(model)) ||
    (provider === "gemini" && isNanoBananaModel(model));
  const requestedImage =
    imageRequested && !!IMAGE_API_MODEL[imgProvider] && !isGeminiImageModel(model) && hasCatalogueBase(keyObj);
  if (lastUser && !keyObj.subscription && (ownImageModel || requestedImage)) {
    return requestProviderImage(keyObj, ownImageModel ? model : IMAGE_API_MODEL[imgProvider], lastUser, history, signal, llmFetch);
  }

  const transcript = hydrated.map((m) => {
    const out = { role: m.role, content: String(m.content ?? "") };
    // Only loaded pictures travel; a reply's stored references stay in the chat.
    const loaded = Array.isArray(m.images) ? m.images.filter((img) => img && img.base64) : [];
    if (loaded.length) out.images = loaded;
    return out;
  });
  const shaped = opts.skipOptimize ? transcript : buildOptimizedMessages(transcript);

  const tempRaw = opts.temperature !== undefined ? opts.temperature : state.temperature;
  const temperature = typeof tempRaw === "number" && Number.isFinite(tempRaw) ? tempRaw : 0.7;
  const cap = Number(opts.maxTokens) > 0 ? Math.floor(Number(opts.maxTokens)) : 0;
  const efforts = modelEffortOptions(provider, model) || [];
  const effort = opts.reasoningEffort && efforts.includes(opts.reasoningEffort) ? opts.reasoningEffort : selectedModelEffort(provider, model) || "";

  const chat =
    opts.chat || (state.generationChatId && (state.chats || []).find((c) => c && c.id === state.generationChatId)) || getActiveChat();
  let system;
  if (typeof opts.rawSystem === "string") {
    system = opts.rawSystem.trim();
  } else {
    const obsidian = typeof window !== "undefined" ? window.kelvarisObsidian : null;
    if (obsidian && typeof obsidian.prepareContext === "function") await obsidian.prepareContext(chat, signal);
    const mode = modeName(opts.mode !== undefined ? opts.mode : MODES[(Number(state.modeIdx) || 0) % 3]);
    const extra = opts.systemPrompt !== undefined ? opts.systemPrompt : mode === "Plan" ? "Analyze and plan without modifying files." : "";
    system = String(assembleInstructions(chat, extra) || "");
  }
  const call = { keyObj, provider, model, messages: shaped, signal, temperature, cap, effort, system, secret: normalizedSecret(keyObj), imageRequested };

  if (keyObj.subscription) return callSubscription(call);
  if (provider === "openai" && isLatestOpenAIChatModel(model) && hasCatalogueBase(keyObj)) return callResponses(call);
  if (provider === "ollama") return callOllama(call);
  call.promptEstimate = estimateTokens(system + "\n" + shaped.map((m) => m.content).join("\n"));
  if (provider === "gemini") return callGemini(call);
  if (provider === "anthropic") return callAnthropic(call);
  return callOpenAICompatible(call);
}

// The transcript goes verbatim: indentation and early instructions matter.
function buildOptimizedMessages(list) {
  return list.map((m) => Object.assign({}, m));
}

function failIfBad(res, call, url) {
  noteRateLimit(call.keyObj, res.headers, res.status, res.data, call.model);
  if (!res.ok) {
    throw attachErrorContext(
      apiError(providerErrorText(res.data) || `HTTP ${res.status}`, res.status, res.headers, res.data),
      errorContext(call.keyObj, call.model, urlForContext(url))
    );
  }
}

async function callSubscription(call) {
  const body = {
    provider: call.keyObj.subscription,
    model: call.model,
    messages: call.messages.map((m) => {
      const out = { role: m.role, content: m.content };
      if (m.images && m.images.length) out.images = m.images.map((img) => `data:${img.mime};base64,${img.base64}`);
      return out;
    }),
    system: call.system,
  };
  if (call.effort) body.reasoning = call.effort;
  const res = await fetch("/api/subscriptions/request", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: call.signal,
  });
  let reply = {};
  try {
    reply = await res.json();
  } catch {
    reply = {};
  }
  if (!reply || typeof reply !== "object") reply = {};
  if (reply.headers || reply.httpStatus) noteRateLimit(call.keyObj, reply.headers || {}, reply.httpStatus || res.status, reply, call.model);
  if (!res.ok || reply.ok === false) throw new Error(reply.error || "Ошибка подписки");
  return {
    text: String(reply.text || ""),
    usage: reply.usage,
    reasoningSummary: reply.reasoningSummary,
    images: await replyImages(reply, call.provider),
  };
}

async function callResponses(call) {
  const url = `${catalogueBase("openai")}/responses`;
  const input = call.messages.map((m) => {
    const content = [];
    if (m.content) content.push({ type: m.role === "assistant" ? "output_text" : "input_text", text: m.content });
    for (const img of m.images || []) content.push({ type: "input_image", image_url: imageDataUrl(img) });
    return { role: m.role, content };
  });
  const body = { model: call.model, input, store: false };
  if (call.system) body.instructions = call.system;
  if (call.effort) body.reasoning = { effort: call.effort };
  if (call.cap) body.max_output_tokens = call.cap;
  const res = await llmFetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${call.secret}` },
    body: JSON.stringify(body),
    signal: call.signal,
  });
  failIfBad(res, call, url);
  const data = res.data || {};
  let text = "";
  for (const item of Array.isArray(data.output) ? data.output : []) {
    if (!item || item.type !== "message") continue;
    for (const part of Array.isArray(item.content) ? item.content : []) {
      if (part && part.type === "output_text") text += part.text || "";
      else if (part && part.type === "refusal") text += part.refusal || "";
    }
  }
  if (!text.trim()) {
    throw attachErrorContext(new Error(L("OpenAI вернул пустой ответ.", "OpenAI returned an empty response.")), errorContext(call.keyObj, call.model, url));
  }
  const u = data.usage;
  const usage = u
    ? usageRecord(u.input_tokens || 0, u.output_tokens || 0, u.total_tokens || (u.input_tokens || 0) + (u.output_tokens || 0),
      u.input_tokens_details ? u.input_tokens_details.cached_tokens : undefined, false)
    : undefined;
  return { text, usage, model: data.model || call.model };
}

async function callOllama(call) {
  const resolved =
    typeof resolveOllama === "function"
      ? await resolveOllama(call.keyObj, call.signal, call.model, true)
      : { url: (trimSlashes(call.keyObj.baseUrl) || catalogueBase("ollama")).replace(/\/v1$/, ""), protocol: "ollama", model: call.model };
  const llama = resolved.protocol === "llamacpp";
  const backend = llama ? "llama.cpp" : "Ollama";
  const serverModel = resolved.model || call.model;
  const root = trimSlashes(resolved.url);
  const url = llama ? `${root}/v1/chat/completions` : `${root}/api/chat`;
  const ctx = errorContext(call.keyObj, serverModel, url);
  try {
    let body;
    if (llama) {
      const msgs = [];
      if (call.system) msgs.push({ role: "system", content: call.system });
      for (const m of call.messages) {
        if (m.images && m.images.length) {
          const content = [];
          if (m.content) content.push({ type: "text", text: m.content });
          for (const img of m.images) content.push({ type: "image_url", image_url: { url: imageDataUrl(img) } });
          msgs.push({ role: m.role, content });
        } else {
          msgs.push({ role: m.role, content: m.content });
        }
      }
      body = { model: serverModel, messages: msgs, stream: false, temperature: call.temperature };
      if (call.cap) body.max_tokens = call.cap;
    } else {
      const msgs = [];
      if (call.system) msgs.push({ role: "system", content: call.system });
      for (const m of call.messages) {
        const out = { role: m.role, content: m.content };
        if (m.images && m.images.length) out.images = m.images.map((img) => img.base64);
        msgs.push(out);
      }
      const options = { temperature: call.temperature };
      if (call.keyObj.ollamaCpu) options.num_gpu = 0;
      if (call.cap) options.num_predict = call.cap;
      body = { model: serverModel, messages: msgs, stream: false, options };
    }
    const res = await llmFetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: call.signal,
      timeoutMs: 300000,
      redirect: "error",
    });
    const data = res.data || {};
    if (!res.ok || data.error) {
      const e = data.error;
      const detail = (e && typeof e === "object" && e.message) || (typeof e === "string" && e) || `HTTP ${res.status}`;
      throw apiError(`${backend}: ${detail}`, res.ok ? 0 : res.status, res.headers, data);
    }
    const text = llama ? String((data.choices && data.choices[0] && data.choices[0].message && data.choices[0].message.content) || "") : String((data.message && data.message.content) || "");
    if (!text.trim()) throw new Error(L(`${backend} вернул пустой ответ от ${serverModel}`, `${backend} returned an empty response for ${serverModel}`));
    const prompt = llama ? (data.usage && data.usage.prompt_tokens) || 0 : data.prompt_eval_count || 0;
    const completion = llama ? (data.usage && data.usage.completion_tokens) || 0 : data.eval_count || 0;
    return { text, usage: usageRecord(prompt, completion, prompt + completion, undefined, false), model: serverModel };
  } catch (err) {
    if (isAbortError(err)) throw err;
    throw attachErrorContext(err, ctx);
  }
}

async function callGemini(call) {
  const base = catalogueBase("gemini");
  const url = `${base}/models/${encodeURIComponent(call.model)}:generateContent?key=${encodeURIComponent(call.secret)}`;
  const imageModel = isGeminiImageModel(call.model);
  const contents = call.messages.map((m) => {
    const parts = [];
    if (m.content) parts.push({ text: m.content });
    for (const img of m.images || []) parts.push({ inline_data: { mime_type: img.mime, data: img.base64 } });
    return { role: m.role === "assistant" ? "model" : "user", parts };
  });
  const generationConfig = {};
  if (!/hydrogen/i.test(call.model) && !imageModel) generationConfig.temperature = call.temperature;
  if (call.cap) generationConfig.maxOutputTokens = call.cap;
  if (call.effort && !imageModel && /^gemini-[34][.-]/i.test(call.model)) generationConfig.thinkingConfig = { thinkingLevel: call.effort.toUpperCase() };
  if (imageModel && call.imageRequested) generationConfig.responseModalities = ["TEXT", "IMAGE"];
  const body = { contents, generationConfig };
  if (call.system) body.systemInstruction = { parts: [{ text: call.system }] };
  const res = await llmFetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: call.signal,
    timeoutMs: imageModel ? 300000 : 120000,
  });
  failIfBad(res, call, url);
  const data = res.data || {};
  const images = await replyImages(data, "gemini");
  const cand = data.candidates && data.candidates[0];
  const parts = (cand && cand.content && Array.isArray(cand.content.parts) && cand.content.parts) || [];
  const joined = parts.filter((p) => p && !p.thought && typeof p.text === "string").map((p) => p.text).join("");
  const text = joined || (images.length ? L("Изображение готово", "Image ready") : "(пустой ответ)");
  const meta = data.usageMetadata || {};
  const prompt = isNum(meta.promptTokenCount) ? meta.promptTokenCount : call.promptEstimate;
  const completion = isNum(meta.candidatesTokenCount) ? meta.candidatesTokenCount : estimateTokens(text);
  const total = isNum(meta.totalTokenCount) ? meta.totalTokenCount : prompt + completion;
  const usage = usageRecord(prompt, completion, total, meta.cachedContentTokenCount, !isNum(meta.promptTokenCount) || !isNum(meta.candidatesTokenCount));
  const out = { text, usage, model: data.modelVersion || call.model };
  if (images.length) out.images = images;
  return out;
}

async function callAnthropic(call) {
  const url = `${catalogueBase("anthropic")}/messages`;
  const messages = call.messages.map((m) => {
    if (!m.images || !m.images.length) return { role: m.role, content: m.content };
    const content = [];
    if (m.content) content.push({ type: "text", text: m.content });
    for (const img of m.images) content.push({ type: "image", source: { type: "base64", media_type: img.mime, data: img.base64 } });
    return { role: m.role, content };
  });
  const body = { model: call.model, max_tokens: call.cap || 4096, messages };
  if (call.system) body.system = call.system;
  if (isClaude5Model(call.model)) {
    if (call.effort) body.output_config = { effort: call.effort };
  } else {
    body.temperature = Math.min(call.temperature, 1);
  }
  const res = await llmFetch(url, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      "x-api-key": call.secret,
      "anthropic-version": "2023-06-01",
      "anthropic-dangerous-direct-browser-access": "true",
    },
    body: JSON.stringify(body),
    signal: call.signal,
  });
  failIfBad(res, call, url);
  const data = res.data || {};
  const text =
    (Array.isArray(data.content) ? data.content : []).filter((b) => b && typeof b.text === "string").map((b) => b.text).join("") ||
    "(пустой ответ)";
  const u = data.usage || {};
  const cacheRead = Number(u.cache_read_input_tokens) || 0;
  const prompt = (isNum(u.input_tokens) ? u.input_tokens : call.promptEstimate) + cacheRead + (Number(u.cache_creation_input_tokens) || 0);
  const completion = isNum(u.output_tokens) ? u.output_tokens : estimateTokens(text);
  const usage = usageRecord(prompt, completion, prompt + completion, cacheRead, !isNum(u.input_tokens) || !isNum(u.output_tokens));
  return { text, usage, model: data.model || call.model };
}

const SOFT_QUOTA_REPLY = /only try\s*\d+\s*times|not been recharged can only try|increase the free quota after recharging/i;
const CLOUDFLARE_TEMPLATE_ERROR = /chat_template|enable_thinking|unknown|unrecognized|invalid.*(?:field|parameter)/i;

// The chat-completions address and request headers of an OpenAI-compatible
// key. A base holding "{account}" (Cloudflare) takes the account id from a
// secret written "account_id:token" (or "|"), and the token is the bearer.
function chatCompletionsTarget(keyObj, model, secret) {
  let base = trimSlashes(keyObj.baseUrl) || catalogueBase(keyObj.provider);
  const fail = (message) => attachErrorContext(new Error(message), errorContext(keyObj, model, base));
  if (!base) throw fail("Не указан Base URL");
  let bearer = secret;
  if (/\{account\}/i.test(base)) {
    const colon = bearer.indexOf(":");
    const cut = colon >= 0 ? colon : bearer.indexOf("|");
    const account = cut >= 0 ? bearer.slice(0, cut).trim() : "";
    const token = cut >= 0 ? bearer.slice(cut + 1).trim() : "";
    if (!account || !token) throw fail("Cloudflare: ключ должен быть в формате account_id:API_token");
    base = base.replace(/\{account\}/gi, encodeURIComponent(account));
    bearer = token;
  }
  const headers = { "Content-Type": "application/json", Authorization: `Bearer ${bearer}` };
  if (keyObj.provider === "openrouter") headers["X-Title"] = "Kelvaris";
  return { url: `${base}/chat/completions`, headers };
}

async function callOpenAICompatible(call) {
  const { keyObj, provider } = call;
  const { url, headers } = chatCompletionsTarget(keyObj, call.model, call.secret);
  const messages = [];
  if (call.system) messages.push({ role: "system", content: call.system });
  for (const m of call.messages) {
    if (!m.images || !m.images.length) {
      messages.push({ role: m.role, content: m.content });
      continue;
    }
    const content = [];
    if (m.content) content.push({ type: "text", text: m.content });
    for (const img of m.images) content.push({ type: "image_url", image_url: { url: imageDataUrl(img) } });
    messages.push({ role: m.role, content });
  }
  const body = { model: call.model, messages };
  const effort = call.effort;
  if (effort && (provider === "openai" || provider === "grok" || provider === "xai")) body.reasoning_effort = effort;
  if (!(provider === "openai" && effort)) body.temperature = call.temperature;
  if (provider === "openrouter") {
    body.max_tokens = call.cap || 3500;
    if (effort) body.reasoning = { effort };
  } else if (provider === "deepseek") {
    if (effort) {
      body.thinking = { type: effort === "none" ? "disabled" : "enabled" };
      if (effort !== "none") body.reasoning_effort = effort;
    }
    if (call.cap) body.max_tokens = call.cap;
  } else if (provider === "cloudflare") {
    body.max_tokens = call.cap || 2048;
    if (/glm-4\.7-flash/i.test(call.model)) body.chat_template_kwargs = { enable_thinking: false };
  } else if (provider === "llmtr") {
    body.max_tokens = call.cap || 8192;
    body.reasoning_effort = "low";
  } else if (call.cap) {
    body.max_tokens = call.cap;
  }

  const post = () => llmFetch(url, { method: "POST", headers, body: JSON.stringify(body), signal: call.signal });
  let res = await post();
  if (provider === "openrouter") {
    for (let repair = 0; repair < 3 && !res.ok; repair++) {
      const msg = providerErrorText(res.data);
      const afford = /can only afford\D{0,16}(\d+)/i.exec(msg);
      if (/maximum cost exceeds your available credits/i.test(msg)) body.max_tokens = Math.min(body.max_tokens || 1000, 1000);
      else if (afford) body.max_tokens = Math.max(192, Number(afford[1]) - 200);
      else break;
      res = await post();
    }
  }
  if (body.chat_template_kwargs && !res.ok) {
    const msg = providerErrorText(res.data);
    if (res.status === 400 || CLOUDFLARE_TEMPLATE_ERROR.test(msg)) {
      delete body.chat_template_kwargs;
      res = await post();
    }
  }
  const ctx = errorContext(keyObj, call.model, urlForContext(url));
  noteRateLimit(keyObj, res.headers, res.status, res.data, call.model);
  const data = res.data || {};
  if (!res.ok) throw attachErrorContext(apiError(providerErrorText(data) || `HTTP ${res.status}`, res.status, res.headers, data), ctx);
  if (data.error && !data.choices) {
    const e = data.error;
    const text = (e && typeof e === "object" && e.message) || (typeof e === "string" && e) || "Ошибка провайдера";
    const status = /rate|quota|limit|busy|exhaust|too many/i.test(text) ? 429 : 0;
    throw attachErrorContext(apiError(text, status, res.headers, data), ctx);
  }
  const images = await replyImages(data, provider);
  const message = data.choices && data.choices[0] && data.choices[0].message;
  let text = message ? message.content : "";
  if (Array.isArray(text)) text = text.map((p) => (p && typeof p.text === "string" ? p.text : typeof p === "string" ? p : "")).join("");
  text = typeof text === "string" && text ? text : images.length ? L("Изображение готово", "Image ready") : "(пустой ответ)";

  const trimmed = text.trim();
  const soft =
    trimmed.length >= 1 &&
    trimmed.length <= 700 &&
    ((/^sorry/i.test(trimmed) && /to prevent abuse/i.test(trimmed)) || SOFT_QUOTA_REPLY.test(trimmed));
  if (soft) {
    const err = apiError(`${providerName(provider)}: бесплатный лимит исчерпан. Нужно пополнить баланс или выбрать другого провайдера.`, 429, res.headers, data, {
      limit: true,
      quotaExhausted: true,
    });
    err.retryAfterMs = Math.max(err.retryAfterMs, MAX_RETRY_AFTER_MS);
    err.providerRetryAt = Date.now() + err.retryAfterMs;
    throw attachErrorContext(err, ctx);
  }
  if (!trimmed || trimmed === "(пустой ответ)") {
    throw attachErrorContext(apiError("Модель вернула пустой ответ. Пробую другой маршрут.", 0, res.headers, data, { empty: true }), ctx);
  }
  if (isLowQualityReply(text)) {
    throw attachErrorContext(apiError("Модель выдала повторяющийся бред. Пробую другой маршрут.", 502, res.headers, data, { lowQuality: true }), ctx);
  }
  const u = data.usage || {};
  const prompt = isNum(u.prompt_tokens) ? u.prompt_tokens : call.promptEstimate;
  const completion = isNum(u.completion_tokens) ? u.completion_tokens : estimateTokens(text);
  const total = isNum(u.total_tokens) ? u.total_tokens : prompt + completion;
  const cached = u.prompt_tokens_details ? u.prompt_tokens_details.cached_tokens : undefined;
  const out = {
    text,
    usage: usageRecord(prompt, completion, total, cached, !isNum(u.prompt_tokens) || !isNum(u.completion_tokens)),
    model: data.model || call.model,
  };
  if (images.length) out.images = images;
  return out;
}
