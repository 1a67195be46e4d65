// Conversations: opening one, drawing its messages, and its turns, which run
// strictly one after another per conversation.

// --- opening ---------------------------------------------------------------------

function providerLabel(api) {
  const label = String(api || "");
  if (label === "Ollama Local") return "Ollama";
  if (!label || label === "Local Engine") return "No provider";
  return label;
}

function renderChatHeader() {
  const found = findConversation(state.activeConvId);
  const conv = found ? found.conv : null;
  el("chatTitle").textContent = conv && conv.title ? String(conv.title) : L("Новый чат", "New chat");
  const project = found ? found.project : null;
  const api = (conv && conv.api) || (project && project.api) || "";
  const model = (conv && conv.model) || (project && project.model) || "";
  el("chatMeta").textContent = [providerLabel(api), String(model || "")].filter(Boolean).join(" • ");
  el("chatPlanBtn").textContent = project ? L("План проекта", "Project plan") : L("Заметки", "Notes");
}

function openConversation(id) {
  const found = findConversation(id);
  if (!found) return false;
  const { conv, project } = found;
  const switched = state.activeConvId !== conv.id;
  state.project = project ? String(project.name || "") : String(conv.project || "");
  const modelName = conv.model || (project && project.model) || "";
  const match = modelName && connectedModels().find((m) => m.name === modelName);
  if (match) {
    state.activeModel = match.name;
    state.activeModelId = match.id;
    state.activeKeyId = match.keyId;
  }
  showView("chat");
  state.activeConvId = conv.id;
  state.mode = project && HEXA_MODES.includes(project.mode) ? project.mode : hexaData.mode;
  renderChatHeader();
  renderConversation({ jump: switched });
  renderSidebar();
  renderComposerState();
  return true;
}

// --- drawing -----------------------------------------------------------------------

// Each message keeps its node while nothing it shows has changed, so a
// progress redraw touches one message, not the whole conversation.
const messageNodes = new WeakMap();

function messageSignature(m) {
  return JSON.stringify([
    state.lang, state.showThought, m.text, m.displayText, m.pending, m.progress, m.partial, m.error, m.model,
    m.reasoningSummary, m.agentTask, m.imagePending, Array.isArray(m.images) ? m.images.length : 0,
  ]);
}

function copyText(text) {
  const done = () => showToast(L("Сообщение скопировано", "Message copied"));
  const fail = () => showToast(L("Не удалось скопировать", "Could not copy"));
  const fallback = () => {
    const area = make("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    (ok ? done : fail)();
  };
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      navigator.clipboard.writeText(text).then(done, fallback);
      return;
    }
  } catch {
    /* fall back to a hidden field */
  }
  fallback();
}

function showImagesInto(card, message) {
  const show = hostMember("hexaShowImages");
  if (!show) return;
  try {
    show(card, message);
  } catch (e) {
    console.error("hexaforge: images not drawn:", e);
  }
}

function insertIntoSource(conv, text) {
  const source = findConversation(conv.sourceChatId);
  if (!source) {
    showToast(L("Исходный чат недоступен.", "The source chat is unavailable."));
    return;
  }
  openConversation(source.conv.id);
  const input = el("promptInput");
  input.value = input.value ? `${input.value}\n\n${text}` : text;
  autoGrowInput();
  input.focus();
}

function buildMessageNode(conv, m) {
  if (m.role === "user") {
    const node = make("div", "hx-msg hx-msg-user");
    node.append(make("div", "hx-msg-text", String(m.displayText || m.text || "")));
    if (Array.isArray(m.images) && m.images.length) showImagesInto(node, m);
    return node;
  }
  const node = make("div", "hx-msg hx-msg-assistant");
  const head = make("div", "hx-msg-head");
  head.append(make("span", `hx-msg-model${m.error ? " hx-failed" : ""}`, String(m.model || "")));
  if (!m.pending) {
    const copy = make("button", "hx-copy-btn", L("Копировать", "Copy"));
    copy.type = "button";
    on(copy, "click", () => copyText(String(m.text || "")));
    head.append(copy);
  }
  if (m.pending === "running") {
    const stop = make("button", "hx-stop-btn", L("Остановить", "Stop"));
    stop.type = "button";
    on(stop, "click", () => stopTurn(m));
    head.append(stop);
  }
  node.append(head);
  if (state.showThought && m.reasoningSummary) {
    const details = make("details", "hx-msg-reasoning");
    details.append(make("summary", "", L("Сводка рассуждений", "Reasoning summary")), make("div", "", String(m.reasoningSummary)));
    node.append(details);
  }
  if (m.pending === "queued") {
    node.append(make("div", "hx-msg-progress", L("В очереди", "Queued")));
  } else if (m.pending === "running" && !m.imagePending) {
    node.append(make("div", "hx-msg-progress", m.progress ? String(m.progress) : L("Модель думает…", "Thinking…")));
    if (m.partial) node.append(make("div", "hx-msg-text", String(m.partial)));
  } else {
    node.append(make("div", `hx-msg-text${m.error ? " hx-failed" : ""}`, String(m.pending ? m.partial || "" : m.text || "")));
  }
  showImagesInto(node, m);
  if (!m.pending && !m.error) {
    const actions = make("div", "hx-msg-actions");
    if (m.agentTask) {
      const task = make("button", "hx-ghost-btn", L("Подготовить задачу агенту", "Prepare agent task"));
      task.type = "button";
      on(task, "click", () => hexaActions.openAgentTask(conv, String(m.agentTask)));
      actions.append(task);
    }
    if (conv.sourceChatId) {
      const insert = make("button", "hx-ghost-btn", L("Вставить ответ в исходный чат", "Insert reply in original chat"));
      insert.type = "button";
      on(insert, "click", () => insertIntoSource(conv, String(m.text || "")));
      actions.append(insert);
    }
    if (actions.childNodes.length) node.append(actions);
  }
  return node;
}

function messageNode(conv, m) {
  const signature = messageSignature(m);
  const cached = messageNodes.get(m);
  if (cached && cached.signature === signature) return cached.node;
  const node = buildMessageNode(conv, m);
  messageNodes.set(m, { signature, node });
  return node;
}

// Draws the open conversation into a message list; stays at the end when it
// was within 80 pixels of it or another conversation was shown before.
function renderMessagesInto(box, conv, jump) {
  const nearEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
  const wanted = conv ? conversationMessages(conv).map((m) => messageNode(conv, m)) : [];
  let i = 0;
  for (; i < wanted.length; i++) {
    const current = box.childNodes[i];
    if (current !== wanted[i]) box.insertBefore(wanted[i], current || null);
  }
  while (box.childNodes.length > wanted.length) box.lastChild.remove();
  if (jump || nearEnd) box.scrollTop = box.scrollHeight;
}

let renderedConvId = null;
function renderConversation(options = {}) {
  const box = el("messages");
  const conv = state.activeView === "chat" ? openConversationRecord() : null;
  const jump = options.jump || renderedConvId !== (conv && conv.id);
  renderedConvId = conv ? conv.id : null;
  renderMessagesInto(box, conv, jump);
}

// --- turns -------------------------------------------------------------------------

const turnChains = new Map(); // conversation id → the last turn's promise
const turnCounts = new Map(); // conversation id → turns running or queued
const bridgeChats = new Map(); // conversation id → key id → bridge conversation
const turnControllers = new WeakMap(); // assistant message → abort controller

function stopTurn(message) {
  const controller = turnControllers.get(message);
  if (controller) controller.abort();
}

function bridgeChatFor(conv, keyId) {
  let byKey = bridgeChats.get(conv.id);
  if (!byKey) bridgeChats.set(conv.id, (byKey = new Map()));
  if (!byKey.has(keyId)) byKey.set(keyId, { title: String(conv.title || "") || "Hexaforge" });
  return byKey.get(keyId);
}

function holdsStoredImage(messages) {
  return messages.some((m) => m && m.role === "assistant" && Array.isArray(m.images) && m.images.length);
}

// The working folder of a turn: a project's own (unless it uses none), else
// the host's.
function turnWorkspace(project) {
  if (project && project.useDefaultDirectory) return "";
  if (project && typeof project.workspace === "string" && project.workspace) return project.workspace;
  const read = hostMember("hexaWorkspace");
  try {
    return read ? String(read() || "") : "";
  } catch {
    return "";
  }
}

function queueHexaTurn(conv, userMessage, model, system, effort, redraw, mode) {
  const level = resolveEffort(model, effort);
  const messages = ensureMessages(conv);
  const busy = (turnCounts.get(conv.id) || 0) > 0;
  const assistant = { role: "assistant", model: model.name, text: "", pending: busy ? "queued" : "running" };
  let imagePending = false;
  const pendingCheck = hostMember("hexaImagePending");
  if (pendingCheck) {
    try {
      imagePending = !!pendingCheck(model.id, String(userMessage.copyText || userMessage.text || ""), hasImages(userMessage) || holdsStoredImage(messages));
    } catch {
      imagePending = false;
    }
  }
  if (imagePending) assistant.imagePending = true;
  userMessage.createdAt = Date.now();
  messages.push(userMessage, assistant);
  const project = projectByName(conv.project);
  const options = { mode, access: state.access, workspace: turnWorkspace(project), imageRequested: imagePending };
  let prompt = system;
  const mainConversation = !/^(agent_|secondary_)/.test(String(conv.id || ""));
  if (mainConversation && mode !== "Plan" && !imagePending) prompt += "\n" + HEXA_AGENT_TASK_HINT;
  const bridgeChat = bridgeChatFor(conv, model.keyId);
  turnCounts.set(conv.id, (turnCounts.get(conv.id) || 0) + 1);
  redraw();

  const previous = turnChains.get(conv.id) || Promise.resolve();
  const run = previous.then(async () => {
    const controller = new AbortController();
    turnControllers.set(assistant, controller);
    assistant.pending = "running";
    redraw();
    try {
      const upTo = messages.indexOf(assistant);
      const history = turnHistory(messages.slice(0, upTo < 0 ? messages.length : upTo));
      const onProgress = (status, partial) => {
        if (!assistant.pending) return;
        if (typeof status === "string") assistant.progress = status;
        if (typeof partial === "string") assistant.partial = partial;
        redraw();
      };
      let result;
      if (project) await hexaActions.beforeProjectTurn(project);
      if (project && project.obsidianPlan && typeof hexaActions.runPlannedTurn === "function") {
        result = await hexaActions.runPlannedTurn(project, project.obsidianPlan, model, history, prompt, level, bridgeChat,
          Object.assign({}, options, { signal: controller.signal, onProgress }));
      } else {
        const chat = hostMember("hexaChat");
        if (!chat) throw new Error(L("Мост Kelvaris недоступен", "Kelvaris bridge unavailable"));
        const request = { keyId: model.keyId, provider: model.provider, model: model.id, messages: history, system: prompt, bridgeChat,
          mode: options.mode, access: options.access, workspace: options.workspace, imageRequested: options.imageRequested,
          signal: controller.signal, onProgress, temperature: 0.7 };
        if (level) request.effort = level;
        result = await chat(request);
      }
      finishTurn(assistant, result, model, level);
    } catch (e) {
      const aborted = controller.signal.aborted || (e && typeof e === "object" && e.name === "AbortError");
      assistant.text = aborted ? L("Остановлено", "Stopped") : L("Ошибка: ", "Error: ") + errorText(e);
      assistant.error = true;
    } finally {
      for (const k of ["pending", "imagePending", "progress", "partial"]) delete assistant[k];
      turnControllers.delete(assistant);
      const left = (turnCounts.get(conv.id) || 1) - 1;
      if (left > 0) turnCounts.set(conv.id, left);
      else turnCounts.delete(conv.id);
      saveHexaHistory();
      redraw();
      runHexaHooks("history");
    }
  });
  turnChains.set(conv.id, run);
  return run;
}

function finishTurn(assistant, result, model, level) {
  const r = result && typeof result === "object" ? result : {};
  const images = Array.isArray(r.images) ? r.images : [];
  const split = splitAgentTask(typeof r.text === "string" ? r.text : "");
  const text = wellFormedText(split.text).trim();
  if (!text && !images.length) throw new Error(L("Провайдер вернул пустой ответ", "The provider returned an empty reply"));
  assistant.text = text;
  if (split.task) assistant.agentTask = wellFormedText(split.task);
  if (images.length) assistant.images = images;
  if (r.imageTurn && typeof r.imageTurn === "object") assistant.imageTurn = { startedAt: r.imageTurn.startedAt, finishedAt: r.imageTurn.finishedAt };
  if (typeof r.reasoningSummary === "string" && r.reasoningSummary) assistant.reasoningSummary = wellFormedText(r.reasoningSummary);
  assistant.completedAt = Date.now();
  assistant.keyId = model.keyId;
  assistant.modelId = model.id;
  if (level) assistant.effort = effortLabel(level);
  const usage = replyUsage(r.usage);
  if (usage) assistant.usage = usage;
}

// The redraw a main conversation's turn uses.
function redrawConversation(conv) {
  return () => {
    if (state.activeView === "chat" && state.activeConvId === conv.id) renderConversation();
  };
}

// --- sending from the composer ----------------------------------------------------------

function composerSystemPrompt(conv) {
  let system = hexaSystemPrompt(state.project);
  const project = conv ? projectByName(conv.project) : null;
  if (project && typeof project.instructions === "string" && project.instructions.trim()) system += "\n" + project.instructions;
  return system;
}

async function sendPrompt() {
  await attachmentsSettled();
  const input = el("promptInput");
  const text = wellFormedText(input.value).trim();
  const attachments = state.attachments.slice();
  if (!text && !attachments.length) return;
  if (countImageAttachments(attachments) > HEXA_MAX_IMAGES) {
    showToast(L("Прикрепите не больше 6 изображений к сообщению.", "Attach up to 6 images per message."));
    return;
  }
  const command = hexaActions.agentCommand(text, attachments) || {};
  if (command.taken) {
    input.value = "";
    if (command.task) setAttachments([]);
    autoGrowInput();
    return;
  }
  const model = currentModel();
  if (!model) {
    showToast(L("Сначала подключите аккаунт и выберите модель", "Connect an account and choose a model first"));
    return;
  }
  input.value = "";
  setAttachments([]);
  autoGrowInput();
  hideSlashMenu();
  let conv = state.activeView === "chat" ? openConversationRecord() : null;
  if (!conv) {
    conv = { id: newId("live_"), title: newConversationTitle(text, attachments), age: "сейчас", model: model.name, api: model.providerName, messages: [] };
    hexaData.chats.unshift(conv);
    openConversation(conv.id);
  }
  conv.model = model.name;
  const user = composeUserMessage(text, attachments);
  const turn = queueHexaTurn(conv, user, model, composerSystemPrompt(conv), model.effort, redrawConversation(conv), state.mode);
  renderSidebar();
  saveHexaHistory();
  return turn;
}
