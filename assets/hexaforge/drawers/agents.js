// The agents drawer: agent chats with a role each, the new-task form, the
// composer's agent commands and the dispatch of one task to several agents.
// An agent's turns are ordinary conversation turns with the role's prompt.

const agentTask = { roles: ["Code"], count: 3, keyId: "", modelId: "", source: null, mode: "", prompt: "" };
const agentsUi = { openId: "", drafts: new Map(), status: "" };

const hexaAgentList = () => (Array.isArray(hexaData.agents) ? hexaData.agents : []);
const findAgentChat = (id) => hexaAgentList().find((a) => a && a.id === id) || null;
const agentPending = (agent) => conversationMessages(agent).some((m) => m && m.pending);
const modeTitle = (mode) => (mode === "Plan" ? L("План", "Plan") : mode === "Agent" ? L("Агент", "Agent") : L("Чат", "Chat"));

function resetAgentTask() {
  Object.assign(agentTask, { roles: ["Code"], count: 3, keyId: "", modelId: "", source: null, mode: "", prompt: "" });
}

// The task model: the chosen one, else the page's chosen model, else the first
// connected model that does not only make images.
function agentTaskModel() {
  const models = connectedModels();
  if (agentTask.keyId) return models.find((m) => m.keyId === agentTask.keyId && m.id === agentTask.modelId) || null;
  return currentModel() || models.find((m) => !m.imageOnly) || null;
}

// Applies a composer text that is an agent command; false for anything else.
function sendAgentCommand(text, attachments) {
  const command = parseAgentCommand(text);
  if (!command) return false;
  if (command.count !== null) agentTask.count = clampAgentCount(command.count);
  if (command.roles.length) agentTask.roles = command.roles.slice();
  showAgentForm();
  if (command.task) dispatchAgentTask(command.task, attachments || []);
  return true;
}

// The new-task form, optionally for a conversation's proposed task.
function openAgentTask(source, options = {}) {
  agentTask.source = source && typeof source === "object" ? source : null;
  if (options.mode) agentTask.mode = options.mode;
  if (options.count) agentTask.count = clampAgentCount(options.count);
  if (Array.isArray(options.roles) && options.roles.length) agentTask.roles = options.roles.slice();
  if (typeof options.prompt === "string") agentTask.prompt = options.prompt;
  showAgentForm();
}

function showAgentForm() {
  agentsUi.openId = "";
  openDrawer("agents");
  drawAgentsDrawer();
  const prompt = el("hxAgentPrompt");
  if (prompt) prompt.focus();
}

function dispatchAgentTask(task, attachments) {
  const model = agentTaskModel();
  if (!model) {
    agentsUi.status = L("Подключите аккаунт и выберите модель", "Connect an account and choose a model");
    drawAgentsDrawer();
    return false;
  }
  const roles = agentTask.roles.length ? agentTask.roles : ["Code"];
  const source = agentTask.source || openConversationRecord();
  const mode = agentTask.mode || state.mode;
  const effort = resolveEffort(model);
  const created = planAgentGroup(agentTask.count, roles, mode).map((entry) => {
    const agent = {
      id: newId("agent_"),
      title: wellFormedText(agentChatTitle(task)),
      role: entry.role,
      keyId: model.keyId,
      modelId: model.id,
      model: model.name,
      effort,
      mode: entry.mode,
      messages: [],
    };
    if (entry.slot) agent.slot = entry.slot;
    if (source && source.project) agent.project = source.project;
    if (source && source.id) agent.sourceChatId = source.id;
    return agent;
  });
  hexaData.agents = created.concat(hexaAgentList());
  agentsUi.openId = created[0].id;
  agentsUi.status = "";
  resetAgentTask();
  for (const agent of created) sendToAgent(agent, task, attachments);
  saveHexaHistory();
  drawAgentsDrawer();
  return true;
}

function sendToAgent(agent, text, attachments) {
  const model = connectedModels().find((m) => m.keyId === agent.keyId && m.id === agent.modelId);
  if (!model) {
    agentsUi.status = L("Модель агента недоступна. Проверьте подключение.", "The agent's model is unavailable. Check the connection.");
    drawAgentsDrawer();
    return false;
  }
  const message = agentUserMessage(wellFormedText(text), attachments);
  queueHexaTurn(agent, message, model, agentSystemPrompt(agent.role, agent.project), agent.effort, refreshAgentsLive, agent.mode);
  return true;
}

function submitAgentPrompt() {
  const input = el("hxAgentPrompt");
  const text = input ? input.value.trim() : "";
  if (!text) return;
  const agent = findAgentChat(agentsUi.openId);
  const ok = agent ? sendToAgent(agent, text, []) : dispatchAgentTask(text, []);
  if (!ok) return;
  if (agent) agentsUi.drafts.delete(agent.id);
  else agentTask.prompt = "";
  if (input) input.value = "";
  drawAgentsDrawer();
}

// The badge, the pill and the chooser's running marks; the open agent chat's
// messages are redrawn in place so a reply's progress never rebuilds the form.
const accessShortLabel = () => {
  const a = HEXA_ACCESS[state.access] || HEXA_ACCESS.ask;
  return L(a.short[0], a.short[1]);
};

function refreshAgentsLive() {
  const pending = hexaAgentList().filter(agentPending).length;
  const badge = el("hxAgentsBadge");
  if (badge) {
    badge.textContent = String(pending);
    badge.classList.toggle("hidden", pending === 0);
  }
  const pill = el("hxAgentsPill");
  if (pill) pill.textContent = pending ? L("В работе ", "Running ") + pending : L("Нет активных", "Idle");
  if (!hexaDrawers.agents.open) return;
  for (const item of document.querySelectorAll("#hxAgentsChooser [data-agent]")) {
    const agent = findAgentChat(item.dataset.agent);
    item.classList.toggle("hx-agent-busy", !!agent && agentPending(agent));
  }
  const list = el("hxAgentMessages");
  const agent = findAgentChat(agentsUi.openId);
  if (list && agent && list.dataset.agent === agent.id) renderAgentMessages(list, agent);
}

function renderAgentMessages(box, agent) {
  const nearEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 60;
  const wanted = conversationMessages(agent).map((m) => messageNode(agent, m));
  for (let i = 0; i < wanted.length; i++) {
    const current = box.childNodes[i];
    if (current !== wanted[i]) box.insertBefore(wanted[i], current || null);
  }
  while (box.childNodes.length > wanted.length) box.lastChild.remove();
  if (nearEnd) box.scrollTop = box.scrollHeight;
}

function drawAgentsDrawer() {
  refreshAgentsLive();
  if (!hexaDrawers.agents.open) return;
  drawAgentsChooser();
  const body = el("hxAgentsBody");
  if (!body) return;
  const agent = findAgentChat(agentsUi.openId);
  body.replaceChildren(agent ? drawAgentChat(agent) : drawAgentForm());
  const list = el("hxAgentMessages");
  if (list) list.scrollTop = list.scrollHeight;
  // The access menu from the drawer turns the open agent (or the new task) to "Agent".
  const access = planButton(accessShortLabel(), () =>
    openAccessMenu(access, {
      project: null,
      setAgentMode: () => {
        const open = findAgentChat(agentsUi.openId);
        if (open) {
          open.mode = "Agent";
          saveHexaHistory();
        } else agentTask.mode = "Agent";
        drawAgentsDrawer();
      },
    }), "hx-plan-btn hx-agent-access");
  access.id = "hxAgentsAccess";
  // The page closes its menus on any other click; this one opens one.
  on(access, "click", (e) => e.stopPropagation());
  body.append(access);
  const status = el("hxAgentsStatus");
  if (status) {
    const model = agent ? agent.model : (agentTaskModel() || {}).name || "";
    const mode = agent ? agent.mode : agentTask.mode || state.mode;
    status.textContent = agentsUi.status || [model, modeTitle(mode)].filter(Boolean).join(" · ");
  }
}

function drawAgentsChooser() {
  const box = el("hxAgentsChooser");
  if (!box) return;
  box.replaceChildren();
  const fresh = planButton("", () => {
    agentsUi.openId = "";
    drawAgentsDrawer();
  }, "hx-agent-choice" + (agentsUi.openId ? "" : " hx-current"));
  fresh.append(make("span", "hx-agent-handle", "+"), make("span", "", L("Новая задача", "New task")));
  box.append(fresh);
  for (const agent of hexaAgentList()) {
    const item = planButton("", () => {
      saveAgentDraft();
      agentsUi.openId = agent.id;
      agentsUi.status = "";
      drawAgentsDrawer();
    }, "hx-agent-choice" + (agentsUi.openId === agent.id ? " hx-current" : ""));
    item.dataset.agent = agent.id;
    item.append(make("span", "hx-agent-handle", agentHandle(agent)), make("span", "hx-agent-title", agent.title || ""), make("span", "hx-plan-muted", agent.model || ""));
    item.append(make("span", "hx-agent-running", "●"));
    item.classList.toggle("hx-agent-busy", agentPending(agent));
    box.append(item);
  }
}

function saveAgentDraft() {
  const input = el("hxAgentPrompt");
  if (!input) return;
  if (agentsUi.openId) agentsUi.drafts.set(agentsUi.openId, input.value);
  else agentTask.prompt = input.value;
}

function agentPromptBox(placeholder, value) {
  const input = make("textarea", "hx-plan-input hx-plan-area hx-agent-prompt");
  input.id = "hxAgentPrompt";
  input.placeholder = placeholder;
  input.value = value || "";
  on(input, "input", saveAgentDraft);
  on(input, "keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submitAgentPrompt();
    }
  });
  const send = planButton(L("Отправить", "Send"), submitAgentPrompt, "hx-plan-btn hx-plan-primary");
  send.id = "hxAgentSend";
  const row = make("div", "hx-agent-compose");
  row.append(input, send);
  return row;
}

function drawAgentForm() {
  const form = make("div", "hx-agent-form");
  form.id = "hxAgentTaskForm";
  const roles = make("div", "hx-agent-roles");
  roles.setAttribute("role", "group");
  roles.setAttribute("aria-label", L("Роли", "Roles"));
  for (const role of AGENT_ROLES) {
    const on_ = agentTask.roles.includes(role);
    const b = planButton(role, () => {
      const next = on_ ? agentTask.roles.filter((r) => r !== role) : agentTask.roles.concat(role);
      agentTask.roles = AGENT_ROLES.filter((r) => next.includes(r));
      drawAgentsDrawer();
    }, "hx-agent-role" + (on_ ? " hx-current" : ""));
    b.dataset.role = role;
    b.setAttribute("aria-pressed", on_ ? "true" : "false");
    roles.append(b);
  }
  const counter = make("div", "hx-agent-counter");
  counter.append(make("span", "", L("Агентов на задачу", "Agents per task")));
  const minus = planButton("−", () => {
    agentTask.count = clampAgentCount(agentTask.count - 1);
    drawAgentsDrawer();
  });
  minus.id = "hxAgentsMinus";
  minus.disabled = agentTask.count <= AGENTS_MIN;
  const count = make("span", "hx-agent-count", agentTask.count);
  count.id = "hxAgentsCount";
  const plus = planButton("+", () => {
    agentTask.count = clampAgentCount(agentTask.count + 1);
    drawAgentsDrawer();
  });
  plus.id = "hxAgentsPlus";
  plus.disabled = agentTask.count >= AGENTS_MAX;
  counter.append(minus, count, plus);

  const modelRow = make("label", "hx-agent-model");
  modelRow.append(make("span", "", L("Модель задачи", "Task model")));
  const select = make("select", "hx-plan-input");
  select.id = "hxAgentTaskModel";
  const models = connectedModels();
  const chosen = agentTaskModel();
  if (!models.length) select.append(new Option(L("Подключите модель", "Connect a model"), ""));
  else if (!chosen) select.append(new Option(L("Модель недоступна", "Model unavailable"), ""));
  for (const m of models) {
    const option = new Option(m.name, m.keyId + "\u0000" + m.id);
    option.selected = !!chosen && chosen.keyId === m.keyId && chosen.id === m.id;
    select.append(option);
  }
  on(select, "change", () => {
    const [keyId, modelId] = select.value.split("\u0000");
    agentTask.keyId = keyId || "";
    agentTask.modelId = modelId || "";
    drawAgentsDrawer();
  });
  modelRow.append(select);
  form.append(roles, counter, modelRow, agentPromptBox(L("Напишите задачу", "Enter a task"), agentTask.prompt));
  return form;
}

function drawAgentChat(agent) {
  const box = make("div", "hx-agent-chat");
  const list = make("div", "hx-agent-messages");
  list.id = "hxAgentMessages";
  list.dataset.agent = agent.id;
  renderAgentMessages(list, agent);
  box.append(list, agentPromptBox(L("Напишите агенту", "Message the agent"), agentsUi.drafts.get(agent.id) || ""));
  return box;
}

hexaActions.agentCommand = (text, attachments) => {
  const command = parseAgentCommand(text);
  if (!command) return { taken: false };
  sendAgentCommand(text, attachments);
  return { taken: true, task: command.task };
};
// "/agent" and "/roles" open the form; a reply's proposed task opens it for
// one Code agent in "Ask" with the task as its prompt.
hexaActions.openAgentTask = (sourceConv, task) => {
  if (task) openAgentTask(sourceConv, { mode: "Ask", count: 1, roles: ["Code"], prompt: String(task) });
  else openAgentTask(sourceConv);
};

onHexa("start", () => {
  on(el("hxAgentsRefresh"), "click", () => refreshHexaCatalog(true));
  drawAgentsDrawer();
});
onHexa("lang", drawAgentsDrawer);
onHexa("history", refreshAgentsLive);
onHexa("catalog", () => {
  if (hexaDrawers.agents.open) drawAgentsDrawer();
});
