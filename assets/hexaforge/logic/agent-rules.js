// Agent tasks: the pure rules (the eight roles, the composer's agent commands,
// how a task is split over agents, the agent's message and system prompt). No
// DOM and no host here, so node units load this file alone.

const AGENT_ROLES = ["Code", "Architecture", "Review", "Tests", "Design", "Analysis", "Security", "Docs"];
const AGENT_TITLE_LIMIT = 55;
const AGENTS_MIN = 1;
const AGENTS_MAX = 8;

function agentRoleNamed(word) {
  const lower = String(word ?? "").toLowerCase();
  return AGENT_ROLES.find((role) => role.toLowerCase() === lower) || null;
}

const clampAgentCount = (n) => Math.min(AGENTS_MAX, Math.max(AGENTS_MIN, Math.trunc(Number(n) || 0)));

// Leading role names separated by commas; the rest is what follows the last one.
function takeRoleList(text) {
  const roles = [];
  let rest = text;
  for (;;) {
    const m = /^\s*([A-Za-z]+)(?=[\s,]|$)/.exec(rest);
    const role = m && agentRoleNamed(m[1]);
    if (!role) break;
    if (!roles.includes(role)) roles.push(role);
    rest = rest.slice(m[0].length);
    const comma = /^\s*,/.exec(rest);
    if (!comma) break;
    rest = rest.slice(comma[0].length);
  }
  return { roles, rest };
}

// A composer text as an agent command: {count (a number or null), roles, task},
// or null when the text is an ordinary message.
function parseAgentCommand(input) {
  const text = String(input ?? "").trim();
  const at = /^@([^\s:]+)\s*:\s*([\s\S]*)$/.exec(text);
  if (at) {
    const role = agentRoleNamed(at[1]);
    return role ? { count: 1, roles: [role], task: at[2].trim() } : null;
  }
  const slash = /^\/(agents?|агенты?|roles)(?=\s|$)/i.exec(text);
  if (!slash) return null;
  const word = slash[1].toLowerCase();
  let rest = text.slice(slash[0].length);
  let count = null;
  if (word !== "roles") {
    const number = /^\s*(\d+)(?=\s|$)/.exec(rest);
    if (number) {
      count = Number(number[1]);
      rest = rest.slice(number[0].length);
    }
  }
  let roles = [];
  let rolesWord = word === "roles";
  if (!rolesWord) {
    const again = /^\s*\/roles(?=\s|$)/i.exec(rest);
    if (again) {
      rolesWord = true;
      rest = rest.slice(again[0].length);
    }
  }
  if (rolesWord) ({ roles, rest } = takeRoleList(rest));
  rest = rest.trim().replace(/^--(?=\s|$)\s*/, "");
  return { count, roles, task: rest.trim() };
}

// One entry per agent: its role (round robin over the chosen roles), its slot
// when agents outnumber roles, and its mode. In "Agent" mode only the first
// agent may change the working folder; the others answer in "Ask".
function planAgentGroup(count, roles, mode) {
  const chosen = Array.isArray(roles) && roles.length ? roles : ["Code"];
  const n = clampAgentCount(count);
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const entry = { role: chosen[i % chosen.length], mode: mode === "Agent" && i > 0 ? "Ask" : mode };
    if (n > chosen.length) entry.slot = i + 1;
    out.push(entry);
  }
  return out;
}

function agentChatTitle(task) {
  return cutCodePoints(String(task ?? "").replace(/\s+/g, " ").trim(), AGENT_TITLE_LIMIT);
}

// "@review 2" names an agent in the chooser.
function agentHandle(agent) {
  return "@" + String((agent && agent.role) || "").toLowerCase() + (agent && agent.slot ? " " + agent.slot : "");
}

const isImageAttachment = (a) => !!a && (a.kind === "image" || a.kind === "stored");

// The user message sent to an agent: a text attachment's name and content go
// along as the composer's do, so the agent sees the file, not just its name.
function agentUserMessage(task, attachments) {
  const list = Array.isArray(attachments) ? attachments : [];
  const blocks = [String(task ?? "")];
  for (const a of list) if (a && a.kind === "text") blocks.push("[Файл: " + String(a.name || "") + "]\n" + String(a.content ?? ""));
  const names = list.filter(Boolean).map((a) => String(a.name || ""));
  return {
    role: "user",
    text: blocks.filter((b) => b !== "").join("\n\n"),
    displayText: [String(task ?? "")].concat(names).filter((b) => b !== "").join("\n"),
    images: list.filter(isImageAttachment),
  };
}

function agentSystemPrompt(role, project) {
  let text = "Ты — агент Kelvaris. Твоя роль: " + role + ". Продолжай работу с учётом переписки и отвечай на языке пользователя.";
  if (project) text += " Текущий проект: " + project + ".";
  return text;
}
