// The agents panel: live cards of the multi-agent pipeline (planner, workers,
// synthesis), the pipeline's count and role controls, the status lines of the
// two local agent servers, and the split that shares the row with the chat.

const AGENT_RUN_KEEP_MS = 10 * 60 * 1000;
const AGENT_RUN_LIMIT = 200;
const AGENT_EVENT_LIMIT = 16;
const AGENTS_WIDE_MIN_PX = 1100;
const AGENT_FINAL_STATUSES = ["completed", "error", "stopped"];

// The cards (newest first), the selected card, and the local agent servers'
// sessions (always empty: those servers are disabled in this build).
const agentMonitor = { runs: [], selectedId: null, sessions: [] };
let agentsDrawFrame = 0;
let agentsAnimTimer = null;

// A Russian text of this panel in the page's language.
function agentsText(ru) {
  return state.lang === "en" ? translateUiText(ru) : ru;
}

function agentEventText(text) {
  return Array.from(String(text ?? "").replace(/\s+/g, " ").trim()).slice(0, 220).join("");
}

function addAgentEvent(run, text) {
  const t = agentEventText(text);
  if (!t) return;
  const last = run.events[run.events.length - 1];
  if (last && last.text === t) return;
  run.events.push({ t: Date.now(), text: t });
  if (run.events.length > AGENT_EVENT_LIMIT) run.events.splice(0, run.events.length - AGENT_EVENT_LIMIT);
  run.activity = t;
  run.rev = (run.rev || 0) + 1;
}

function pruneAgentRuns() {
  const now = Date.now();
  agentMonitor.runs = agentMonitor.runs
    .filter((r) => r.status === "running" || !r.endedAt || now - r.endedAt < AGENT_RUN_KEEP_MS)
    .slice(0, AGENT_RUN_LIMIT);
  if (agentMonitor.selectedId && !agentMonitor.runs.some((r) => r.id === agentMonitor.selectedId)) agentMonitor.selectedId = null;
}

// Card changes are drawn together at most every 250 ms: a pipeline of many
// workers changes cards faster than the eye follows, and drawing each change
// took the main thread from the calls themselves.
const AGENTS_DRAW_MS = 250;
function scheduleAgentsPanel() {
  if (agentsDrawFrame) return;
  agentsDrawFrame = setTimeout(() => {
    agentsDrawFrame = 0;
    renderAgentsPanel();
  }, AGENTS_DRAW_MS);
}

function createAgentRun(options) {
  const o = options || {};
  const run = {
    id: `run_${uid()}`,
    kind: ["planner", "synthesis"].includes(o.kind) ? o.kind : "worker",
    label: String(o.label || agentsText("Агент")),
    roleLabel: String(o.roleLabel || ""),
    roleShort: String(o.roleShort || ""),
    model: String(o.model || ""),
    status: String(o.status || "running"),
    activity: "",
    error: "",
    tokens: 0,
    startedAt: Date.now(),
    endedAt: 0,
    events: [],
    rev: 0,
  };
  if (AGENT_FINAL_STATUSES.includes(run.status)) run.endedAt = run.startedAt;
  addAgentEvent(run, o.activity || agentsText("Запущен"));
  agentMonitor.runs.unshift(run);
  pruneAgentRuns();
  scheduleAgentsPanel();
  return run;
}

function updateAgentRun(run, changes, eventText) {
  if (!run) return run;
  const c = changes || {};
  for (const field of ["status", "activity", "error", "tokens", "label", "model", "roleLabel", "roleShort"]) {
    if (c[field] !== undefined) run[field] = field === "tokens" ? Number(c[field]) || 0 : String(c[field] ?? "");
  }
  run.rev = (run.rev || 0) + 1;
  if (AGENT_FINAL_STATUSES.includes(run.status) && !run.endedAt) run.endedAt = Date.now();
  addAgentEvent(run, eventText);
  pruneAgentRuns();
  scheduleAgentsPanel();
  return run;
}

function markRunningAgentRuns(status, text) {
  const final = String(status || "stopped");
  const note = agentsText(String(text || (final === "stopped" ? "Остановлено пользователем" : "Завершено")));
  let changed = false;
  for (const run of agentMonitor.runs) {
    if (run.status !== "running") continue;
    run.status = final;
    run.endedAt = Date.now();
    run.rev = (run.rev || 0) + 1;
    addAgentEvent(run, note);
    changed = true;
  }
  if (changed) renderAgentsPanel();
  return changed;
}

function clearFinishedAgents() {
  agentMonitor.runs = agentMonitor.runs.filter((r) => r.status === "running");
  pruneAgentRuns();
  renderAgentsPanel();
  showToast(L("Завершённые агенты скрыты", "Finished agents hidden"));
}

// "■ Стоп" on a pipeline card stops the whole pipeline: every running card and
// the chat request it belongs to.
function stopAgentFromPanel(id) {
  if (!agentMonitor.runs.some((r) => r.id === id)) return;
  markRunningAgentRuns("stopped", "Остановлено пользователем");
  if (state.generationChatId && typeof stopChat === "function") stopChat(state.generationChatId);
  else if (state.abortController) state.abortController.abort();
  showToast(L("Пайплайн остановлен", "Pipeline stopped"));
}

// The session poll of the local agent servers: they never report themselves
// running here, so it only clears their sessions and redraws.
function pollOpenCodeAgents() {
  agentMonitor.sessions = [];
  renderAgentsPanel();
  return Promise.resolve();
}
const agentChatOpen = () => false;
const refreshAgentChat = () => Promise.resolve();

// --- drawing ----------------------------------------------------------------------

function agentAgeText(startedAt) {
  const s = Math.max(0, Math.floor((Date.now() - Number(startedAt || 0)) / 1000));
  if (s < 5) return L("сейчас", "now");
  if (s < 60) return `${s} ${L("с", "s")}`;
  if (s < 3600) return `${Math.floor(s / 60)} ${L("мин", "min")}`;
  return `${Math.floor(s / 3600)} ${L("ч", "h")}`;
}

const AGENT_STATUS_PILLS = {
  running: ["работает", "running", "sky"],
  busy: ["работает", "running", "sky"],
  retry: ["повтор", "retry", "amber"],
  completed: ["готово", "done", "green"],
  error: ["ошибка", "error", "rose"],
  stopped: ["остановлен", "stopped", "grey"],
};

// Drawn cards by run id, rebuilt only when the run, its selection, its age
// text or the language changed: a pipeline of 64 workers changes a card at a
// time, and redrawing all of them on every change costs more than the calls.
const agentCardCache = new Map();

function agentRunNode(run) {
  const key = `${run.rev}|${agentMonitor.selectedId === run.id}|${agentAgeText(run.startedAt)}|${state.lang}`;
  const hit = agentCardCache.get(run.id);
  if (hit && hit.key === key) return hit.node;
  const node = agentRunCard(run);
  agentCardCache.set(run.id, { key, node });
  return node;
}

function agentRunCard(run) {
  const selected = agentMonitor.selectedId === run.id;
  const live = run.status === "running" || run.status === "busy" || run.status === "retry";
  const pill = AGENT_STATUS_PILLS[run.status] || ["ожидает", "waiting", "grey"];
  const kind = run.kind === "planner" ? L("планировщик", "planner") : run.kind === "synthesis" ? L("синтез", "synthesis") : L("исполнитель", "worker");
  const card = make("div", { class: `agent-run tone-${pill[2]}${selected ? " is-selected" : ""}`, dataset: { runId: run.id } });
  const head = make("div", { class: "agent-run-head flex items-center gap-2" });
  head.append(make("span", { class: `agent-run-dot${live ? " is-live" : ""}` }), make("span", { class: "agent-run-label truncate flex-1 no-i18n" }, run.label));
  if (run.roleShort || run.roleLabel) head.append(make("span", { class: "agent-run-role no-i18n" }, agentsText(run.roleShort || run.roleLabel)));
  head.append(make("span", { class: `agent-run-pill tone-${pill[2]}` }, L(pill[0], pill[1])));
  const meta = make("div", { class: "agent-run-meta flex gap-2" });
  meta.append(
    make("span", { class: "agent-run-kind" }, kind),
    make("span", { class: "agent-run-model truncate no-i18n" }, run.model || L("модель не выбрана", "no model selected")),
    make("span", { class: "agent-run-age" }, agentAgeText(run.startedAt))
  );
  if (run.tokens) meta.append(make("span", { class: "agent-run-tokens" }, `${fmtTokCompact(run.tokens)} tok`));
  card.append(head, meta, make("div", { class: "agent-run-activity no-i18n" }, run.activity || L("Ожидает шага...", "Waiting for a step...")));
  if (run.error) card.append(make("div", { class: "agent-run-error no-i18n" }, run.error));
  const button = live
    ? make("button", { type: "button", class: "chip agent-run-stop", dataset: { agentAction: "stop" } }, L("■ Стоп", "■ Stop"))
    : make("button", { type: "button", class: "chip agent-run-steps", dataset: { agentAction: "steps" } }, selected ? L("Скрыть", "Hide") : L("Шаги", "Steps"));
  card.append(button);
  if (selected) {
    const steps = make("div", { class: "agent-run-events" });
    const last = run.events.slice(-6);
    if (!last.length) steps.append(make("div", { class: "agent-run-event" }, L("История шагов пока пуста", "No steps yet")));
    for (const e of last) steps.append(make("div", { class: "agent-run-event no-i18n" }, e.text));
    card.append(steps);
  }
  return card;
}

function renderAgentsPanel() {
  if (agentsDrawFrame) {
    clearTimeout(agentsDrawFrame);
    agentsDrawFrame = 0;
  }
  const runs = agentMonitor.runs;
  const busy = runs.filter((r) => r.status === "running").length;
  setText(el.agentsKpiBusy, busy);
  setText(el.agentsKpiRetry, 0);
  setText(el.agentsKpiTotal, runs.length);
  setText(el.agentsRunningCount, L(`${busy} работают`, `${busy} running`));
  if (el.agentsRunningCount) el.agentsRunningCount.classList.toggle("is-busy", busy > 0);
  if (el.agentsLiveDot) el.agentsLiveDot.classList.toggle("is-live", busy > 0);
  setText(el.agentsToggleBadge, busy);
  if (el.agentsToggleBadge) el.agentsToggleBadge.classList.toggle("is-busy", busy > 0);
  setText(el.agentsOpenCodeStatus, "OpenCode · offline");
  setText(el.agentsAntigravityStatus, "Antigravity · offline");
  for (const b of [el.agentsStartServerBtn, el.agentsStartAgBtn]) if (b) b.classList.remove("hidden");
  setText(el.agentsFooterHint, L("Автообновление · 3 с", "Auto-refresh · 3 s"));
  if (!el.agentsList) return;
  if (!runs.length) {
    const empty = make("div", { class: "agents-empty" });
    empty.append(
      make("div", { class: "agents-empty-title" }, L("Пока никто не работает", "Nobody is working yet")),
      make(
        "div",
        { class: "agents-empty-hint" },
        L(
          "Запустите агентов командой /agent N, /roles роль или строкой @роль: задача — здесь появятся их живые шаги. Обычные чаты с моделями сюда не попадают.",
          "Start agents with /agent N, /roles role or a line @role: task — their live steps appear here. Ordinary model chats don't show up here."
        )
      )
    );
    el.agentsList.replaceChildren(empty);
    return;
  }
  for (const id of agentCardCache.keys()) if (!runs.some((r) => r.id === id)) agentCardCache.delete(id);
  const nodes = runs.map(agentRunNode);
  let section = el.agentsList.firstElementChild;
  if (!section || !section.classList.contains("agents-section-head")) {
    section = make("div", { class: "agents-section-head flex items-center gap-2" });
    section.append(make("span", { class: "flex-1" }), make("span", { class: "agents-section-count" }));
  }
  setText(section.firstElementChild, L("Пайплайн", "Pipeline"));
  setText(section.lastElementChild, runs.length);
  const shown = el.agentsList.children;
  const sameCards =
    shown.length === nodes.length + 1 && shown[0] === section && nodes.every((n, i) => shown[i + 1].dataset.runId === n.dataset.runId);
  if (!sameCards) {
    el.agentsList.replaceChildren(section, ...nodes);
    return;
  }
  nodes.forEach((n, i) => {
    if (shown[i + 1] !== n) shown[i + 1].replaceWith(n);
  });
}

// --- count and roles ----------------------------------------------------------------

function updateAgentCountUI() {
  state.agentCount = clampAgentCount(state.agentCount);
  setText(el.agentCountVal, state.agentCount);
  setText(el.agentCmdDefaultCount || document.getElementById("agentCmdDefaultCount"), state.agentCount);
}

function setAgentCount(value) {
  state.agentCount = clampAgentCount(value);
  updateAgentCountUI();
  saveAll();
}

function renderAgentRoles() {
  const chosen = new Set(Array.isArray(state.agentRoles) ? state.agentRoles : []);
  if (el.agentRoleChips) {
    el.agentRoleChips.replaceChildren(
      ...AGENT_ROLES.map((role) => {
        const on = chosen.has(role.id);
        return make(
          "button",
          {
            type: "button",
            class: `role-chip${on ? " is-on" : ""}`,
            title: `${agentsText(role.label)} — ${agentsText(role.hint)}`,
            dataset: { roleId: role.id },
          },
          `${on ? "✓ " : ""}${agentsText(role.short)}`
        );
      })
    );
  }
  if (el.agentRolesClear) el.agentRolesClear.style.visibility = chosen.size ? "visible" : "hidden";
}

function toggleAgentRole(id) {
  const role = getAgentRole(id);
  if (!role) return;
  const list = Array.isArray(state.agentRoles) ? state.agentRoles : [];
  const had = list.includes(role.id);
  state.agentRoles = had ? list.filter((r) => r !== role.id) : list.concat(role.id);
  renderAgentRoles();
  saveAll();
  const label = agentsText(role.label);
  showToast(had ? L(`Роль убрана: ${label}`, `Role removed: ${label}`) : L(`Роль добавлена: ${label} · ${agentsText(role.hint)}`, `Role added: ${label} · ${agentsText(role.hint)}`));
}

// --- layout ---------------------------------------------------------------------------

function agentsWide() {
  return window.innerWidth >= AGENTS_WIDE_MIN_PX;
}

function clampChatPanelPct(value) {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 50;
  return Math.min(80, Math.max(20, Math.round(n)));
}

function applyAgentsSplit() {
  const pct = clampChatPanelPct(state.chatPanelPct);
  state.chatPanelPct = pct;
  if (el.workspaceSplit) {
    el.workspaceSplit.style.setProperty("--chat-grow", String(pct));
    el.workspaceSplit.style.setProperty("--agents-grow", String(100 - pct));
  }
  if (el.agentsResizeHandle) el.agentsResizeHandle.setAttribute("aria-valuenow", String(pct));
}

function applyAgentsPanelState() {
  const body = document.body;
  body.classList.toggle("agents-panel-collapsed", !state.agentsPanelOpen);
  if (agentsWide()) body.classList.remove("agents-mobile-open");
  const visible = agentsWide() ? !!state.agentsPanelOpen : body.classList.contains("agents-mobile-open");
  if (el.agentsToggleBtn) {
    el.agentsToggleBtn.classList.toggle("is-active", visible);
    el.agentsToggleBtn.setAttribute("aria-pressed", visible ? "true" : "false");
  }
  applyAgentsSplit();
  updateAgentCountUI();
  renderAgentRoles();
  renderAgentsPanel();
}

function markAgentsAnimating() {
  document.body.classList.add("agents-animating");
  clearTimeout(agentsAnimTimer);
  agentsAnimTimer = setTimeout(() => document.body.classList.remove("agents-animating"), 460);
}

// The saved open flag (what wide windows show); the View menu sets it too.
function setAgentsPanelOpen(open) {
  markAgentsAnimating();
  state.agentsPanelOpen = !!open;
  if (state.agentsPanelOpen && swState.open) toggleSideWorkspacePanel(false);
  saveAll();
  applyAgentsPanelState();
}

function toggleAgentsPanel(force) {
  if (agentsWide()) {
    setAgentsPanelOpen(typeof force === "boolean" ? force : !state.agentsPanelOpen);
    return;
  }
  markAgentsAnimating();
  const open = typeof force === "boolean" ? force : !document.body.classList.contains("agents-mobile-open");
  document.body.classList.toggle("agents-mobile-open", open);
  applyAgentsPanelState();
}

function closeAgentsOverlay() {
  markAgentsAnimating();
  document.body.classList.remove("agents-mobile-open");
  applyAgentsPanelState();
}

function setChatPanelPct(value, notice) {
  state.chatPanelPct = clampChatPanelPct(value);
  applyAgentsSplit();
  saveAll();
  if (notice) showToast(notice);
}

function initAgentsResize() {
  const handle = el.agentsResizeHandle;
  const row = el.workspaceSplit;
  if (!handle || !row) return;
  let dragging = false;
  const moveTo = (clientX) => {
    const box = row.getBoundingClientRect();
    if (!box.width) return;
    state.chatPanelPct = clampChatPanelPct(((clientX - box.left) / box.width) * 100);
    applyAgentsSplit();
  };
  handle.addEventListener("pointerdown", (event) => {
    if (!agentsWide()) return;
    dragging = true;
    document.body.classList.add("agents-resizing");
    if (handle.setPointerCapture && event.pointerId !== undefined) {
      try {
        handle.setPointerCapture(event.pointerId);
      } catch {
        /* a synthetic pointer cannot be captured */
      }
    }
    event.preventDefault();
  });
  handle.addEventListener("pointermove", (event) => {
    if (dragging) moveTo(event.clientX);
  });
  const end = () => {
    if (!dragging) return;
    dragging = false;
    document.body.classList.remove("agents-resizing");
    saveAll();
  };
  handle.addEventListener("pointerup", end);
  handle.addEventListener("pointercancel", end);
  handle.addEventListener("dblclick", () => setChatPanelPct(50, L("Пропорция чата и агентов: 50/50", "Chat and agents split: 50/50")));
  handle.addEventListener("keydown", (event) => {
    const step = event.shiftKey ? 5 : 2;
    const pct = clampChatPanelPct(state.chatPanelPct);
    if (event.key === "ArrowLeft") setChatPanelPct(pct - step);
    else if (event.key === "ArrowRight") setChatPanelPct(pct + step);
    else if (event.key === "Home") setChatPanelPct(50);
    else return;
    event.preventDefault();
  });
}

async function startAgentServer(name, start) {
  showToast(L(`Запускаю ${name}...`, `Starting ${name}...`));
  try {
    await start();
  } catch {
    /* the native side refuses the local agent servers in this build */
  }
  await pollOpenCodeAgents(true);
}

function wireAgentsPanel() {
  on(el.agentsToggleBtn, "click", () => toggleAgentsPanel());
  on(el.agentsCloseBtn, "click", () => (agentsWide() ? toggleAgentsPanel(false) : closeAgentsOverlay()));
  on(el.agentsPanelBackdrop, "click", closeAgentsOverlay);
  on(el.agentsRefreshBtn, "click", () => pollOpenCodeAgents(true));
  on(el.agentsClearDoneBtn, "click", clearFinishedAgents);
  on(el.agentsStartServerBtn, "click", () => startAgentServer("OpenCode", startOpenCodeServer));
  on(el.agentsStartAgBtn, "click", () => startAgentServer("Antigravity", startAntigravityServer));
  const countChange = (delta) => {
    setAgentCount(clampAgentCount(state.agentCount) + delta);
    showToast(L(`Агентов на задачу: ${state.agentCount} · или /agent N`, `Agents per task: ${state.agentCount} · or /agent N`));
  };
  on(el.agentCountDec, "click", () => countChange(-1));
  on(el.agentCountInc, "click", () => countChange(1));
  on(el.agentRoleChips, "click", (event) => {
    const chip = event.target.closest("[data-role-id]");
    if (chip) toggleAgentRole(chip.dataset.roleId);
  });
  on(el.agentRolesClear, "click", () => {
    state.agentRoles = [];
    renderAgentRoles();
    saveAll();
    showToast(L("Роли сброшены — планировщик распределит сам", "Roles reset — the planner will assign them itself"));
  });
  on(el.agentsList, "click", (event) => {
    const card = event.target.closest("[data-run-id]");
    if (!card) return;
    const id = card.dataset.runId;
    const action = event.target.closest("[data-agent-action]");
    if (action && action.dataset.agentAction === "stop") {
      stopAgentFromPanel(id);
      return;
    }
    agentMonitor.selectedId = agentMonitor.selectedId === id ? null : id;
    renderAgentsPanel();
  });
  window.addEventListener("resize", () => {
    if (agentsWide()) document.body.classList.remove("agents-mobile-open");
    applyAgentsPanelState();
  });
  initAgentsResize();
}
