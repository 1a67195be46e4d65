// Chats, the per-chat message queue and one main-chat turn. Jobs wait in
// `queuedMessages`; a chat's running job sits in `activeRequests` with its
// abort controller. One main-lane turn runs at a time across all chats, and
// each chat's jobs run in the order they were queued.

for (const id of ["statusLabel", "modelPickerBtn", "chatClearBtn"]) el[id] = document.getElementById(id);

const queuedMessages = [];
const activeRequests = new Map();
const MAX_IMAGES_PER_MESSAGE = 6;
let chatQueueSignatures = new WeakMap();

function chatById(id) {
  return state.chats.find((c) => c && c.id === id) || null;
}
function chatRunning(chatId) {
  return activeRequests.has(chatId);
}
function requestBusy(chatId) {
  return activeRequests.has(chatId);
}
function stopChat(chatId) {
  const running = activeRequests.get(chatId);
  if (running) running.controller.abort();
}
function isImageAttachment(a) {
  return !!a && (a.kind === "stored" || a.kind === "image" || !!a.dataUrl);
}
// The user-facing text of an error; a fault in the formatter never hides the error itself.
function friendlyErrorText(err) {
  try {
    if (typeof friendlyApiError === "function") return String(friendlyApiError(err, {}) ?? "");
  } catch {
    /* fall back to the error's own message */
  }
  return String((err && err.message) || "");
}
function setStatusLine(text) {
  setText(el.statusLabel, text);
}

function createNewChat(projectId) {
  const pid = typeof projectId === "string" && projectId ? projectId : null;
  const project = pid && Array.isArray(state.projects) ? state.projects.find((p) => p && p.id === pid) : null;
  const chat = {
    id: uid(),
    title: chatLabel("Новый чат", "New chat"),
    createdAt: Date.now(),
    messages: [],
    keyId: project && project.keyId ? project.keyId : state.activeKeyId,
    model: project && project.model ? project.model : state.activeModel,
  };
  if (pid) chat.projectId = pid;
  state.chats.unshift(chat);
  activateChat(chat.id);
  closeMobileSidebar();
  if (el.promptInput) el.promptInput.focus();
  return chat;
}

// --- sending ----------------------------------------------------------------

async function sendMessage(overrideText) {
  const repeat = typeof overrideText === "string";
  if (!repeat && typeof attachmentsPreparing === "function" && attachmentsPreparing()) {
    if (typeof waitForAttachments === "function") await waitForAttachments();
    return sendMessage();
  }
  const key = getActiveKey();
  if (!key) {
    openKeysModal();
    showToast("Подключите провайдера в «Ключах API»");
    return;
  }
  if (!state.activeModel && key.provider !== "ollama") {
    showToast("Выберите модель");
    return;
  }
  const text = repeat ? overrideText : String(el.promptInput.value || "").trim();
  const files = repeat ? [] : (state.attachedFiles || []).slice();
  if (!text && !files.length && !repeat) return;
  if (files.filter(isImageAttachment).length > MAX_IMAGES_PER_MESSAGE) {
    showToast(L("Прикрепите не больше 6 изображений к сообщению.", "Attach up to 6 images per message."));
    return;
  }
  const command = parseAgentText(text);
  if (!command.task && !command.direct.length && !files.length && !repeat) {
    showToast("Добавьте задачу после команды");
    return;
  }
  let chat = getActiveChat();
  if (!chat) chat = createNewChat();
  if (typeof saveProjectInstructionsDraft === "function") saveProjectInstructionsDraft();
  if (!repeat) {
    state.attachedFiles = [];
    renderAttachedFiles();
    el.promptInput.value = "";
    el.promptInput.style.height = "";
    hideSlashMenu();
  }
  return enqueueChatMessage({
    id: uid(),
    chatId: chat.id,
    lane: "main",
    text,
    files,
    retry: repeat,
    model: state.activeModel,
    keyId: key.id,
    mode: MODES[((Number(state.modeIdx) || 0) % 3 + 3) % 3],
    agentCount: state.agentCount,
    agentTools: !!state.agentTools,
    run: runMainMessage,
  });
}

// The agent command and role directives of a text; without the agent
// module's parsers the text is a plain task.
function parseAgentText(text) {
  const cmd = typeof parseAgentCommand === "function" ? parseAgentCommand(text) : { text, count: 0, forced: false };
  const roles =
    typeof parseRoleDirective === "function" ? parseRoleDirective(cmd.text) : { text: cmd.text, roles: [], direct: [] };
  return {
    task: String(roles.text ?? "").trim(),
    count: Number(cmd.count) || 0,
    forced: !!cmd.forced,
    roles: Array.isArray(roles.roles) ? roles.roles : [],
    direct: Array.isArray(roles.direct) ? roles.direct : [],
  };
}

// --- the queue --------------------------------------------------------------

function enqueueChatMessage(job) {
  let resolveRun;
  const done = new Promise((resolve) => (resolveRun = resolve));
  job.id = job.id || uid();
  job.lane = job.lane || "main";
  job._resolve = resolveRun;
  queuedMessages.push(job);
  const started = drainChatQueue(job);
  refreshChatQueueViews();
  return started ? done : Promise.resolve();
}

// Starts every job that may start now; true when `submitted` was started.
function drainChatQueue(submitted) {
  let startedSubmitted = false;
  const seenChats = new Set();
  for (let i = 0; i < queuedMessages.length; ) {
    const job = queuedMessages[i];
    if (!chatById(job.chatId)) {
      queuedMessages.splice(i, 1);
      if (job._resolve) job._resolve();
      continue;
    }
    if (seenChats.has(job.chatId)) {
      i++;
      continue;
    }
    seenChats.add(job.chatId);
    const laneBusy = [...activeRequests.values()].some((r) => r.lane === job.lane);
    if (job.editing || activeRequests.has(job.chatId) || laneBusy) {
      i++;
      continue;
    }
    queuedMessages.splice(i, 1);
    startJob(job);
    if (job === submitted) startedSubmitted = true;
  }
  return startedSubmitted;
}

function startJob(job) {
  const controller = new AbortController();
  activeRequests.set(job.chatId, { lane: job.lane, controller, jobId: job.id });
  Promise.resolve()
    .then(() => job.run(job, controller))
    .catch((err) => {
      if (isAbortError(err)) return;
      showToast(friendlyErrorText(err) || String(err));
    })
    .finally(() => {
      if (activeRequests.get(job.chatId) && activeRequests.get(job.chatId).controller === controller) {
        activeRequests.delete(job.chatId);
      }
      const done = chatById(job.chatId);
      if (done) done.updatedAt = Date.now();
      drainChatQueue();
      refreshChatQueueViews();
      renderMessages();
      renderChatList();
      if (window.kelvarisWorkbench && typeof window.kelvarisWorkbench.refreshChatMessages === "function") {
        try {
          window.kelvarisWorkbench.refreshChatMessages(job.chatId);
        } catch {
          /* the workbench redraws on its own next time */
        }
      }
      if (job._resolve) job._resolve();
    });
}

function mainLaneBusy() {
  return [...activeRequests.values()].some((r) => r.lane === "main");
}

function refreshSendButton() {
  const chat = getActiveChat();
  const busy =
    !!chat && (activeRequests.has(chat.id) || queuedMessages.some((j) => j.chatId === chat.id));
  const queue = busy || mainLaneBusy();
  const label = queue ? L("В очередь", "Queue message") : L("Отправить", "Send");
  setText(el.sendBtn, label);
  if (el.sendBtn && el.sendBtn.title !== label) el.sendBtn.title = label;
}

function refreshChatQueueViews() {
  const chat = getActiveChat();
  renderChatQueue(el.chatQueueView, chat ? chat.id : null);
  refreshSendButton();
  if (window.kelvarisWorkbench && typeof window.kelvarisWorkbench.refreshChatSend === "function") {
    try {
      window.kelvarisWorkbench.refreshChatSend();
    } catch {
      /* the workbench redraws on its own next time */
    }
  }
}

function saveQueuedEdit(job, text) {
  const value = String(text ?? "").trim();
  if (!value && !(job.files && job.files.length)) return false;
  job.text = value;
  job.editing = false;
  delete job.editDraft;
  return true;
}

function queueSendNow(job) {
  if (job.editing) {
    if (!saveQueuedEdit(job, job.editDraft ?? job.text)) return;
  }
  const at = queuedMessages.indexOf(job);
  if (at < 0) return;
  queuedMessages.splice(at, 1);
  queuedMessages.unshift(job);
  job.priority = true;
  const running = activeRequests.get(job.chatId);
  if (running) running.controller.abort();
  refreshChatQueueViews();
  drainChatQueue();
}

function queueRemove(job) {
  const at = queuedMessages.indexOf(job);
  if (at < 0) return;
  queuedMessages.splice(at, 1);
  if (job._resolve) job._resolve();
  refreshChatQueueViews();
  drainChatQueue();
}

function renderChatQueue(view, chatId) {
  if (!view) return;
  const jobs = queuedMessages.filter((j) => j.chatId === chatId && !j.retry);
  const running = activeRequests.has(chatId);
  const signature = JSON.stringify([
    state.lang, chatId, running,
    jobs.map((j) => [j.id, j.text, !!j.editing, !!j.priority]),
  ]);
  if (chatQueueSignatures.get(view) === signature) return;
  chatQueueSignatures.set(view, signature);
  view.replaceChildren();
  view.classList.toggle("hidden", !jobs.length);
  if (!jobs.length) return;
  view.setAttribute("aria-label", L("Очередь сообщений", "Message queue"));
  view.append(make("div", { class: "queue-title" }, `${L("В очереди", "Queued")} · ${jobs.length}`));
  for (const job of jobs) view.append(queueRow(job, running));
}

function queueRow(job, running) {
  const row = make("div", { class: "queue-row", dataset: { jobId: job.id } });
  if (job.editing) {
    const field = make("textarea", { rows: "2", class: "queue-edit no-i18n" });
    field.value = job.editDraft ?? job.text;
    field.addEventListener("input", () => (job.editDraft = field.value));
    const save = () => {
      if (!saveQueuedEdit(job, field.value)) return;
      refreshChatQueueViews();
      drainChatQueue();
    };
    const cancel = () => {
      job.editing = false;
      delete job.editDraft;
      refreshChatQueueViews();
      drainChatQueue();
    };
    field.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        cancel();
      } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        save();
      }
    });
    const saveBtn = make("button", { type: "button", class: "btn btn-primary" }, L("Сохранить", "Save"));
    const cancelBtn = make("button", { type: "button", class: "btn" }, L("Отмена", "Cancel"));
    saveBtn.addEventListener("click", save);
    cancelBtn.addEventListener("click", cancel);
    row.append(field, make("div", { class: "queue-actions" }));
    row.lastChild.append(saveBtn, cancelBtn);
    setTimeout(() => field.isConnected && field.focus(), 0);
    return row;
  }
  const body = make("div", { class: "queue-body" });
  body.append(make("div", { class: "queue-text no-i18n" }, job.text));
  const names = (job.files || []).map((f) => String((f && f.name) || "")).filter(Boolean);
  if (names.length) body.append(make("div", { class: "queue-files no-i18n" }, names.join(" · ")));
  const actions = make("div", { class: "queue-actions" });
  const edit = make("button", { type: "button", class: "btn", dataset: { queueAction: "edit" } }, L("Изменить", "Edit"));
  const stopping = job.priority && running;
  const now = make(
    "button",
    { type: "button", class: "btn", dataset: { queueAction: "send-now" } },
    stopping ? L("Останавливаю…", "Stopping…") : L("Отправить сейчас", "Send now")
  );
  if (running) now.title = L("Остановить текущий ответ и отправить это сообщение", "Stop the current response and send this message");
  const remove = make("button", { type: "button", class: "btn btn-danger", dataset: { queueAction: "remove" } }, L("Убрать", "Remove"));
  edit.addEventListener("click", () => {
    job.editing = true;
    job.editDraft = job.text;
    refreshChatQueueViews();
  });
  now.addEventListener("click", () => queueSendNow(job));
  remove.addEventListener("click", () => queueRemove(job));
  actions.append(edit, now, remove);
  row.append(body, actions);
  return row;
}

// --- one turn -----------------------------------------------------------------

function roleById(id) {
  return AGENT_ROLES.find((r) => r.id === id) || null;
}

// The user message of a turn: what models read and what the bubble shows.
function buildUserTurn(text, files, parsed, selectedRoles) {
  const parts = [];
  if (selectedRoles.length && !parsed.direct.length) {
    const names = selectedRoles
      .map(roleById)
      .filter(Boolean)
      .map((r) => `${r.label} (${r.hint})`);
    if (names.length) parts.push(`Роли для этой задачи: ${names.join("; ")}.`);
  }
  if (parsed.task) parts.push(parsed.task);
  for (const d of parsed.direct) {
    const role = roleById(d.roleId);
    parts.push(`@${role ? role.short : "агент"}: ${d.prompt}`);
  }
  let content = parts.filter(Boolean).join("\n");
  const textFiles = files.filter((f) => !isImageAttachment(f));
  const images = files.filter(isImageAttachment);
  if (textFiles.length) {
    const blocks = textFiles.map((f) => `[Файл: ${f.name}]\n\`\`\`\n${f.content ?? ""}\n\`\`\``).join("\n\n");
    content = content ? `${content}\n\n${blocks}` : `Разбери прикреплённые файлы:\n\n${blocks}`;
  }
  if (images.length) {
    const line = `[Изображения: ${images.map((f) => f.name).join(", ")}]`;
    content = content ? `${content}\n\n${line}` : line;
  }
  let displayContent = text;
  if (files.length) {
    const badges = files
      .map((f) => {
        const name = String(f.name || "");
        const icon = isImageAttachment(f) ? "🖼 " : /\.zip$/i.test(name) ? "📦 " : "📄 ";
        return icon + name;
      })
      .join("  ");
    displayContent = displayContent ? `${displayContent}\n\n${badges}` : badges;
  }
  const message = { role: "user", content, displayContent, createdAt: Date.now() };
  if (images.length) {
    message.attachments = images.map((f) => {
      const a = { kind: f.kind === "stored" ? "stored" : "image", mime: f.mime, name: f.name };
      if (f.id) a.id = f.id;
      if (f.dataUrl) a.dataUrl = f.dataUrl;
      return a;
    });
  }
  return message;
}

function chatTitleFrom(parsed) {
  const base = parsed.task || (parsed.direct[0] && parsed.direct[0].prompt) || "File review";
  const chars = Array.from(base);
  return chars.length > 30 ? chars.slice(0, 30).join("") + "…" : base;
}

function bridgeStatusText(provider) {
  if (provider === "antigravity-local") return "Antigravity...";
  if (provider === "claude-local") return "Claude...";
  if (provider === "opencode-local") return "OpenCode...";
  return "Running...";
}

function setSidebarStatus(text) {
  const f = window.kelvarisFeatures;
  if (f && typeof f.setRunStatus === "function") {
    try {
      f.setRunStatus(text);
    } catch {
      /* the sidebar keeps its last status */
    }
  }
}

function setGenerationUI(on) {
  if (el.stopBtn) el.stopBtn.classList.toggle("hidden", !on);
  if (el.modelPickerBtn) el.modelPickerBtn.classList.toggle("is-spinning", on);
}

// The direct request of a turn: the retry policy's attempts on the turn's
// key and model, with the status line and the bridge's partial replies.
async function directModelReply(key, model, chat, signal, mode, imageRequested, placeholder) {
  const r = await runChatAttempts(key, model, chat, signal, {
    mode,
    imageRequested,
    agentSession: chat.id,
    onStatus: setStatusLine,
    isRunning: () => !signal.aborted,
    onUpdate: (update) => {
      if (!placeholder || !update) return;
      if (typeof update.text === "string") placeholder.content = update.text;
      if (Array.isArray(update.actions)) placeholder.actions = update.actions;
      if (update.status) {
        placeholder.progress = String(update.status);
        setStatusLine(String(update.status));
      }
      renderMessages();
    },
  });
  if (!r) return null;
  return Object.assign({}, r, { label: r.modelLabel || r.label || model });
}

async function runMainMessage(job, controller) {
  const signal = controller.signal;
  const key = state.keys.find((k) => k && k.id === job.keyId);
  if (!key) {
    showToast(L("Провайдер сообщения в очереди удалён", "The queued message provider was removed"));
    return;
  }
  const chat = chatById(job.chatId);
  if (!chat) return;
  const startedAt = Date.now();
  const bridge = isLocalBridgeProvider(key.provider);
  const mode = job.mode || MODES[0];
  const files = Array.isArray(job.files) ? job.files : [];
  const turnImages = files.filter(isImageAttachment);
  const chatHasImages = chat.messages.some((m) => m && m.role === "user" && Array.isArray(m.attachments) && m.attachments.length);
  const hasImageAttachments = turnImages.length > 0 || chatHasImages;
  const lastUser = [...chat.messages].reverse().find((m) => m && m.role === "user");
  const imageModel = typeof isImageModel === "function" && isImageModel(job.model);
  const assistantHasStored = chat.messages.some(
    (m) => m && m.role === "assistant" && Array.isArray(m.images) && m.images.some((i) => i && i.kind === "stored")
  );
  const askText = job.retry ? (lastUser ? String(lastUser.content || "") : "") : job.text;
  const imageRequested = imageModel || expectsImage(askText, turnImages.length > 0 || assistantHasStored);
  const officialAgent = !!key.subscription && mode.id !== "ask" && !hasImageAttachments;
  const toolAgent = !imageRequested && !hasImageAttachments && !officialAgent && !!job.agentTools && mode.id !== "ask";

  const parsed = parseAgentText(job.text);
  const explicitAgents = parsed.forced || parsed.roles.length > 0 || parsed.direct.length > 0;
  const agentCount = Math.min(64, Math.max(1, parsed.count || Number(job.agentCount) || 1, parsed.direct.length));
  if (parsed.forced && parsed.count) state.agentCount = parsed.count;
  if (parsed.roles.length) state.agentRoles = parsed.roles.slice();

  if (!job.retry) {
    const message = buildUserTurn(job.text, files, parsed, state.agentRoles || []);
    const first = !chat.messages.length;
    chat.messages.push(message);
    if (first) chat.title = chatTitleFrom(parsed);
    chat.updatedAt = Date.now();
    renderChatList();
  }

  state.generationAccess = chat.accessPolicy || null;
  // The mode's name: the note write check and the agents read it as such.
  state.generationMode = mode.label;
  state.generationChatId = chat.id;
  chat.keyId = key.id;
  chat.model = job.model;
  state.isGenerating = true;
  state.abortController = controller;
  setGenerationUI(true);
  setStatusLine(bridgeStatusText(bridge ? key.provider : ""));
  setSidebarStatus("Running");
  saveAll();
  renderMessages();

  let placeholder = null;
  if (bridge || toolAgent || officialAgent || imageRequested) {
    placeholder = {
      role: "assistant",
      content: "",
      model: bridge ? providerName(key.provider) : `${job.model}${toolAgent || officialAgent ? " · OS agent" : ""}`,
      imagePending: !!imageRequested,
    };
    chat.messages.push(placeholder);
    renderMessages();
  }

  let reply = null;
  let lastError = null;
  let model = job.model;
  try {
    const wb = window.kelvarisWorkbench;
    if ((officialAgent || toolAgent) && wb && typeof wb.ensureWorkspace === "function") await wb.ensureWorkspace(chat, signal);
    if (key.provider === "ollama" && !model) {
      setStatusLine(L("Подключаю Ollama…", "Connecting to Ollama…"));
      const picked = await prepareOllamaModel(key, signal);
      if (picked) {
        model = typeof picked === "string" ? picked : picked.model || model;
        chat.model = model;
      }
    }
    if (bridge) await ensureLocalBridge(key.provider, signal);
    if (officialAgent && wb && (typeof wb.runAgent === "function" || typeof wb.runTeam === "function")) {
      try {
        const team = explicitAgents && agentCount > 1 && typeof wb.runTeam === "function";
        const r = team
          ? await wb.runTeam(key, model, chat, signal, placeholder, mode.label, { count: agentCount, roles: state.agentRoles, direct: parsed.direct })
          : await wb.runAgent(key, model, chat, signal, placeholder, mode.label);
        if (r && typeof r.text === "string") {
          reply = Object.assign({}, r, {
            label: `${model} · ${key.subscription === "anthropic" ? "Claude Code" : "Codex"}`,
            key,
            agentRoute: true,
          });
        }
      } catch (err) {
        if (isAbortError(err) || signal.aborted) throw err;
        if (placeholder) placeholder.content = "";
        showToast("Агент недоступен → прямой запрос к модели");
        setStatusLine("Direct request...");
      }
    } else if (toolAgent && !bridge) {
      setStatusLine("Agent · OS tools...");
      try {
        const r = await runToolAgent(key, model, chat, signal, placeholder, { mode });
        if (r && typeof r.text === "string") reply = Object.assign({}, r, { label: `${model} · OS agent`, key, agentRoute: true });
      } catch (err) {
        if (isAbortError(err) || signal.aborted || err.limit || err.status === 429) throw err;
        showToast(friendlyErrorText(err));
        if (placeholder) placeholder.content = "";
      }
    }
    const turnUser = chat.messages.filter((m) => m && m.role === "user").pop();
    if (!reply && !bridge && !imageRequested && !hasImageAttachments && turnUser &&
        (mode.id === "agent" || explicitAgents) && typeof runAgentPipeline === "function") {
      const lastText = String(turnUser.content || "");
      const delegate = explicitAgents || (typeof shouldDelegateTask === "function" && shouldDelegateTask(lastText));
      if (delegate) {
        try {
          const roleRequest = { roles: state.agentRoles, direct: parsed.direct };
          const r = await runAgentPipeline(key, model, chat, signal, agentCount, explicitAgents || !!parsed.count, roleRequest);
          if (r && typeof r.text === "string") reply = Object.assign({}, r, { label: r.modelLabel || `Agent · ${model}`, key: r.keyObj || key });
        } catch (err) {
          if (isAbortError(err) || signal.aborted) throw err;
          showToast("Agent не смог делегировать задачу → обычный режим");
          setStatusLine("Agent fallback...");
        }
      }
    }
    if (!reply) reply = await directModelReply(key, model, chat, signal, mode, imageRequested, placeholder);
  } catch (err) {
    lastError = err;
  }

  try {
    if (signal.aborted || isAbortError(lastError)) {
      recordStopped(chat, placeholder);
    } else if (reply) {
      recordAnswer(chat, placeholder, reply, key, bridge || !!reply.agentRoute, startedAt);
    } else {
      recordFailure(chat, placeholder, lastError || new Error("Модель не вернула ответ"), key, model);
    }
  } finally {
    finishTurn();
  }
}

function recordAnswer(chat, placeholder, reply, key, agentTurn, startedAt) {
  const usedKey = reply.key || key;
  const u = reply.usage;
  if (u && usedKey) noteTokenUsage(usedKey, u);
  let answer = placeholder;
  if (answer) {
    answer.content = reply.text || "(пустой ответ)";
    answer.model = reply.label;
    if (u) answer.usage = u;
    if (reply.images) answer.images = reply.images;
    if (reply.reasoningSummary) answer.reasoningSummary = reply.reasoningSummary;
    if (reply.agent) answer.agent = reply.agent;
    if (agentTurn) answer.imageTurn = { startedAt, finishedAt: Date.now() };
    delete answer.imagePending;
  } else {
    answer = { role: "assistant", content: reply.text, model: reply.label, usage: u };
    if (reply.reasoningSummary) answer.reasoningSummary = reply.reasoningSummary;
    if (reply.images) answer.images = reply.images;
    if (reply.agent) answer.agent = reply.agent;
    chat.messages.push(answer);
  }
  answer.completedAt = Date.now();
  try {
    const frame = el.hexaFrame && el.hexaFrame.contentWindow;
    if (frame && typeof frame.refreshUsageDashboard === "function") frame.refreshUsageDashboard();
  } catch {
    /* the frame refreshes itself when it is shown */
  }
  setStatusLine("Ready");
  if (state.playSound && typeof playDoneBeep === "function") playDoneBeep();
}

function markAgentRuns(status, text) {
  try {
    markRunningAgentRuns(status, text);
  } catch {
    /* the agents panel shows its own state */
  }
}

function recordStopped(chat, placeholder) {
  const note = L("*[Остановлено]*", "*[Stopped]*");
  if (placeholder) {
    const had = String(placeholder.content || "").trim();
    placeholder.content = had ? `${placeholder.content}\n\n${note}` : note;
    delete placeholder.imagePending;
    if (!had) placeholder.transportError = true;
  } else {
    chat.messages.push({ role: "assistant", content: note, model: "System", transportError: true });
  }
  markAgentRuns("stopped", "Остановлено пользователем");
  setStatusLine("Stopped");
}

function recordFailure(chat, placeholder, err, key, model) {
  let notice = null;
  try {
    notice = createRateLimitNotice(err);
  } catch {
    notice = null;
  }
  const friendly = friendlyErrorText(err);
  const text = friendly ? `${L("**Ошибка:** ", "**Error:** ")}${friendly}` : L("Запрос не выполнен.", "The request failed.");
  if (err && err.keyProblem) {
    showToast("Ключ не отправлен: проверьте «Ключи API»");
    setTimeout(() => openKeysModal(), 30);
  }
  if (notice) {
    if (placeholder) {
      Object.assign(placeholder, messageWithRateLimit(placeholder, notice));
      delete placeholder.imagePending;
    } else {
      const label = [model, key && key.label].filter(Boolean).join(" · ");
      chat.messages.push(messageWithRateLimit({ role: "assistant", content: "", model: label }, notice));
    }
  } else if (placeholder) {
    placeholder.transportError = true;
    delete placeholder.imagePending;
    placeholder.content = String(placeholder.content || "").trim() ? `${placeholder.content}\n\n${text}` : text;
  } else {
    chat.messages.push({ role: "assistant", content: text, model: "System", transportError: true });
  }
  markAgentRuns("error", (err && err.message) || "Ошибка");
  setStatusLine("Error");
}

// Always runs at the end of a turn, whatever happened in it.
function finishTurn() {
  markAgentRuns("stopped", "Завершено");
  reportAfkState("idle");
  state.isGenerating = false;
  state.generationChatId = null;
  state.generationAccess = null;
  state.generationMode = null;
  state.abortController = null;
  state.openCodeSessionId = "";
  state.antigravitySessionId = "";
  setGenerationUI(false);
  setSidebarStatus("Idle");
  saveAll();
  renderMessages();
  renderTokenTracker();
  setTimeout(() => {
    Promise.resolve(pollOpenCodeAgents()).catch(() => {});
  }, 400);
}

// --- history ----------------------------------------------------------------

function regenerateLastTurn() {
  const chat = getActiveChat();
  if (!chat || !chat.messages.length || activeRequests.has(chat.id) || state.isGenerating) return;
  const last = chat.messages[chat.messages.length - 1];
  if (last && last.role === "assistant") chat.messages.pop();
  return sendMessage("");
}

function clearChatHistory(notice) {
  for (const job of queuedMessages.splice(0)) if (job._resolve) job._resolve();
  for (const r of activeRequests.values()) r.controller.abort();
  state.chats = [];
  createNewChat();
  showToast(notice);
}

function deleteChat(id) {
  const at = state.chats.findIndex((c) => c.id === id);
  if (at < 0) return;
  stopChat(id);
  state.chats.splice(at, 1);
  if (state.activeChatId === id) state.activeChatId = state.chats[0] ? state.chats[0].id : null;
  saveAll();
  renderChatList();
  renderMessages();
}

// The plain chat list, for when the sidebar tree is not there.
function renderChatList() {
  if (window.kelvarisFeatures && typeof window.kelvarisFeatures.renderSidebar === "function") {
    window.kelvarisFeatures.renderSidebar();
    return;
  }
  if (!el.chatList) return;
  const q = String(state.searchQuery || "").toLowerCase();
  const shown = state.chats.filter((c) => c && !c.projectId && String(c.title || "").toLowerCase().includes(q));
  // Switching chats changes only the highlight: the rows stay when the list is the same.
  const signature = JSON.stringify(shown.map((c) => [c.id, c.title]));
  if (el.chatList._kvSignature !== signature) {
    el.chatList._kvSignature = signature;
    el.chatList.replaceChildren(
      ...shown.map((c) => {
        const row = make("div", { class: "chat-item chat-row", role: "button", tabindex: "0", dataset: { chatId: c.id } });
        row.append(
          make("span", { class: "chat-row-title no-i18n" }, String(c.title || "New Chat")),
          make("span", { class: "chat-row-time" }, ""),
          make("button", { type: "button", class: "chat-row-delete", title: "Удалить", dataset: { deleteChat: c.id } }, "✕")
        );
        return row;
      })
    );
  }
  for (const row of el.chatList.children) row.classList.toggle("is-active", row.dataset.chatId === state.activeChatId);
  refreshChatAges();
}

// When a chat last changed: its newest dated message, else its own dates.
function chatLastActivity(chat) {
  let at = Number(chat.updatedAt) || Number(chat.createdAt) || 0;
  for (const m of chat.messages || []) if (m && Number(m.createdAt) > at) at = Number(m.createdAt);
  return at;
}

// How long ago, as a chat row says it: "now" under a minute, then minutes,
// hours, days, and a date after a week.
function chatAgeText(at, now) {
  if (!at) return "";
  const min = Math.floor(Math.max(0, now - at) / 60000);
  if (min < 1) return L("сейчас", "now");
  if (min < 60) return L(`${min} мин`, `${min} min`);
  const hours = Math.floor(min / 60);
  if (hours < 24) return L(`${hours} ч`, `${hours} h`);
  const days = Math.floor(hours / 24);
  if (days < 7) return L(`${days} дн`, `${days} d`);
  return new Date(at).toLocaleDateString(state.lang === "ru" ? "ru-RU" : "en-GB", { day: "numeric", month: "short" });
}

// Rows keep their nodes between renders; only their ages are written again
// (also once a minute, so that "now" grows older).
function refreshChatAges() {
  if (!el.chatList) return;
  const now = Date.now();
  for (const row of el.chatList.children) {
    const chat = chatById(row.dataset.chatId);
    const cell = row.querySelector(".chat-row-time");
    const text = chat && cell ? chatAgeText(chatLastActivity(chat), now) : null;
    if (text !== null && cell.textContent !== text) cell.textContent = text;
  }
}

function wireChats() {
  on(el.chatList, "click", (event) => {
    const del = event.target.closest("[data-delete-chat]");
    if (del) {
      event.stopPropagation();
      deleteChat(del.dataset.deleteChat);
      return;
    }
    const row = event.target.closest("[data-chat-id]");
    if (row) activateChat(row.dataset.chatId);
  });
  setInterval(refreshChatAges, 60000);
  on(el.regenBtn, "click", () => regenerateLastTurn());
  on(el.stopBtn, "click", () => {
    if (state.abortController) state.abortController.abort();
  });
  on(el.chatClearBtn, "click", () => clearChatHistory("История очищена"));
}
