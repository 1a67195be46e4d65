// The multi-agent pipeline of the chat page: one request split among several
// calls of the chat's own model (a planner, up to four workers at a time and a
// synthesis), asked for with "/agent N", "/roles …", "@role: task" or the agents
// panel's count and role controls. Every step shows as a card of the agents panel.

const AGENT_MAX_COUNT = 64;
const AGENT_PARALLEL_LIMIT = 4;
const AGENT_DEFAULT_COUNT = 3;

const AGENT_PLANNER_SYSTEM =
  "Ты — оркестратор multi-agent системы Kelvaris. Ты составляешь короткий план и делегируешь подзадачи сильным моделям. " +
  "Количество агентов задаёт пользователь: от 1 до 64, без жёсткого лимита в 2. Отвечай ТОЛЬКО валидным JSON без markdown и пояснений.";
const AGENT_WORKER_SYSTEM =
  "Ты — сильный исполнитель в multi-agent системе Kelvaris. Выполняй конкретную подзадачу качественно и по делу. " +
  "Не пересказывай задание, сразу давай результат. Если нужен код — пиши готовый рабочий код.";

const AGENT_ROLES = [
  {
    id: "coder", label: "Кодер", short: "Код",
    aliases: ["code", "coder", "код", "кодер", "программист", "разработчик", "dev", "programmer"],
    hint: "пишет и правит код",
    prompt: "Ты ведущий инженер-программист. Пиши готовый рабочий код без заглушек, продумывай краевые случаи и обработку ошибок.",
  },
  {
    id: "architect", label: "Архитектор", short: "Архитектура",
    aliases: ["architect", "architecture", "архитектор", "архитектура", "проектирование", "system", "design-system"],
    hint: "проектирует структуру решения",
    prompt: "Ты архитектор ПО. Продумай структуру, интерфейсы, потоки данных и масштабирование; предложи конкретную схему реализации.",
  },
  {
    id: "reviewer", label: "Ревьюер", short: "Ревью",
    aliases: ["review", "reviewer", "ревью", "ревьюер", "проверка", "код-ревью"],
    hint: "проверяет качество и находит баги",
    prompt: "Ты строгий ревьюер кода. Ищи баги, логические ошибки, утечки, гонки и плохие практики; предлагай конкретные исправления.",
  },
  {
    id: "tester", label: "Тестировщик", short: "Тесты",
    aliases: ["test", "tests", "tester", "qa", "тест", "тесты", "тестировщик", "проверка-тестами"],
    hint: "пишет тесты и проверяет сценарии",
    prompt: "Ты инженер по тестированию. Составь тест-план, тесты и проверки, включая краевые случаи и негативные сценарии.",
  },
  {
    id: "designer", label: "Дизайнер", short: "Дизайн",
    aliases: ["design", "designer", "ui", "ux", "дизайн", "дизайнер", "интерфейс"],
    hint: "улучшает интерфейс и UX",
    prompt: "Ты продуктовый дизайнер. Улучшай интерфейс, иерархию, доступность и микровзаимодействия; предлагай конкретные решения и стили.",
  },
  {
    id: "analyst", label: "Аналитик", short: "Анализ",
    aliases: ["analyst", "analysis", "research", "аналитик", "анализ", "исследование", "данные"],
    hint: "исследует задачу и данные",
    prompt: "Ты аналитик. Разбери задачу по частям, собери факты, сравни варианты и дай обоснованные выводы с приоритетами.",
  },
  {
    id: "security", label: "Безопасник", short: "Безопасность",
    aliases: ["security", "sec", "безопасность", "безопасник", "уязвимости", "защита"],
    hint: "проверяет безопасность",
    prompt: "Ты специалист по безопасности. Проверь аутентификацию, валидацию, секреты, инъекции, утечки и права доступа; дай конкретные меры.",
  },
  {
    id: "writer", label: "Техписатель", short: "Документация",
    aliases: ["docs", "doc", "writer", "documentation", "документация", "техписатель", "документ", "инструкция"],
    hint: "пишет документацию и инструкции",
    prompt: "Ты технический писатель. Сделай понятную документацию: назначение, установка, примеры, ограничения и частые ошибки.",
  },
];

// The angles of the default delegations, used when the plan is missing or short.
const AGENT_DEFAULT_ANGLES = [
  ["Основное решение", "Реши задачу полностью: дай конкретный готовый результат, код или пошаговое решение."],
  ["Независимая проверка", "Реши задачу самостоятельно, проверь краевые случаи и предложи улучшения."],
  ["Краевые случаи", "Сосредоточься на краевых случаях, редких сценариях и обработке ошибок."],
  ["Альтернативный подход", "Предложи альтернативное решение и сравни его с основным."],
  ["Производительность", "Оцени решение по производительности и предложи оптимизации."],
  ["Надёжность", "Проверь надёжность, восстановление после сбоев и понятность ошибок."],
  ["Безопасность", "Проверь безопасность решения и укажи потенциальные уязвимости."],
  ["Тесты", "Составь набор тестов и проверок для решения."],
  ["UX и документация", "Улучши пользовательский опыт и подготовь краткую документацию."],
  ["Рефакторинг", "Предложи рефакторинг и упрощение решения без потери функциональности."],
].map(([title, instruction]) => ({ title, instruction }));

const AGENT_TASK_WORDS = [
  "созда", "сдел", "напиш", "разработ", "исправ", "почин", "проанализ", "сравн", "исследу", "объясни", "архитектур",
  "проект", "код", "баг", "ошибк", "файл", "zip", "рефактор", "оптимиз", "план", "агент", "реализ", "добав", "тест",
  "api", "app", "сайт", "бот", "скрипт",
];

// --- counts and roles -----------------------------------------------------------

function clampAgentCount(value) {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n)) return AGENT_DEFAULT_COUNT;
  return Math.min(AGENT_MAX_COUNT, Math.max(1, Math.round(n)));
}

function normalizeRoleWord(word) {
  return String(word ?? "")
    .toLowerCase()
    .replace(/ё/g, "е")
    .replace(/[^a-z0-9а-я]/g, "");
}

function getAgentRole(id) {
  return AGENT_ROLES.find((r) => r.id === id) || null;
}

function findAgentRole(word) {
  const w = normalizeRoleWord(word);
  if (w.length < 2) return null;
  for (const role of AGENT_ROLES) {
    if ([role.id, role.label, role.short].some((name) => normalizeRoleWord(name) === w)) return role;
    for (const alias of role.aliases) {
      const a = normalizeRoleWord(alias);
      if (!a) continue;
      if (a === w || (w.length >= 3 && a.startsWith(w)) || (a.length >= 3 && w.startsWith(a))) return role;
    }
  }
  return null;
}

// The roles of the given ids, else of the panel's choice, each once.
function selectedAgentRoles(ids) {
  const list = Array.isArray(ids) ? ids : Array.isArray(state.agentRoles) ? state.agentRoles : [];
  const out = [];
  for (const id of list) {
    const role = getAgentRole(id);
    if (role && !out.includes(role)) out.push(role);
  }
  return out;
}

function assignAgentRoles(delegations, roles) {
  const chosen = Array.isArray(roles) ? roles : [];
  return (Array.isArray(delegations) ? delegations : []).map((d, i) => {
    const role = getAgentRole(d && d.roleId) || (chosen.length ? chosen[i % chosen.length] : null);
    return Object.assign({}, d, {
      roleId: role ? role.id : "",
      roleLabel: role ? role.label : "",
      roleShort: role ? role.short : "",
    });
  });
}

// --- prompt commands --------------------------------------------------------------

const AGENT_WORD = "(?:агентов|агента|агенты|агент|agents|agent)";
const AGENT_COUNT_AFTER = "(?=\\s|$|[.,!?;:])";

function parseAgentCommand(text) {
  const original = String(text ?? "");
  const trimmed = original.trim();
  const lead = /^\/(?:agents?|агенты?)(?=\s|$)\s*(?:(\d{1,4})(?=\s|$))?\s*([\s\S]*)$/iu.exec(trimmed);
  if (lead) {
    return { text: lead[2].trim(), count: lead[1] ? clampAgentCount(Number(lead[1])) : null, forced: true, original };
  }
  const before = new RegExp(`(?<![\\p{L}\\p{N}])(\\d{1,4})\\s*${AGENT_WORD}${AGENT_COUNT_AFTER}`, "iu").exec(trimmed);
  const after = new RegExp(`(?<![\\p{L}\\p{N}])${AGENT_WORD}\\s*[:=]\\s*(\\d{1,4})${AGENT_COUNT_AFTER}`, "iu").exec(trimmed);
  const found = [before, after].filter(Boolean).sort((a, b) => a.index - b.index)[0];
  if (found) return { text: trimmed, count: clampAgentCount(Number(found[1])), forced: false, original };
  return { text: trimmed, count: null, forced: false, original };
}

const ROLE_LIST_START = /(^|\s)(?:\/(?:roles?|роли)(?:\s*[:=])?|роли\s*[:=])/iu;
const ROLE_WORD_EDGES = /^[,;/+—–-]+|[,;/+—–-]+$/g;
const ROLE_FILLER_WORDS = new Set(["и", "and", "плюс"]);

function parseRoleDirective(text) {
  const original = String(text ?? "");
  const direct = [];
  const kept = [];
  for (const line of original.split("\n")) {
    const m = /^\s*@([^\s:—–-]+)\s*[:—–-]\s*(\S[\s\S]*)$/u.exec(line);
    const role = m ? findAgentRole(m[1]) : null;
    if (!role) {
      kept.push(line);
      continue;
    }
    const task = m[2].trim();
    direct.push({ roleId: role.id, title: `${role.label} · ${Array.from(task).slice(0, 48).join("")}`, prompt: task });
  }
  let rest = direct.length ? kept.join("\n").trim() : original;
  const roles = [];
  const start = ROLE_LIST_START.exec(rest);
  if (start) {
    const listFrom = start.index + start[0].length;
    const tail = rest.slice(listFrom);
    let unread = tail.length;
    const words = /\S+/g;
    for (let w = words.exec(tail); w; w = words.exec(tail)) {
      const word = w[0].replace(ROLE_WORD_EDGES, "");
      if (!word || ROLE_FILLER_WORDS.has(word.toLowerCase())) continue;
      const role = findAgentRole(word);
      if (!role) {
        unread = w.index;
        break;
      }
      if (!roles.includes(role.id)) roles.push(role.id);
    }
    if (roles.length) {
      const head = rest.slice(0, start.index + start[1].length);
      rest = `${head} ${tail.slice(unread)}`.replace(/[ \t]+/g, " ").trim();
    }
  }
  return { text: rest, roles, direct, original };
}

function shouldDelegateTask(text) {
  const t = String(text ?? "").trim();
  if (t.length > 300) return true;
  if (t.length < 80) return false;
  const lower = t.toLowerCase();
  return AGENT_TASK_WORDS.some((w) => lower.includes(w));
}

// --- plans --------------------------------------------------------------------------

// Any JSON value of a plan as plain text.
function agentPlanText(value) {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value)) return value.map((item) => "• " + agentPlanText(item).replace(/\n/g, "\n  ")).join("\n");
  if (value && typeof value === "object") {
    return Object.entries(value)
      .map(([k, v]) => `${k.replace(/[_-]/g, " ")}:\n${agentPlanText(v)}`)
      .join("\n\n");
  }
  return "";
}

function parseAgentPlan(text, maximum) {
  const s = String(text ?? "");
  const from = s.indexOf("{");
  const to = s.lastIndexOf("}");
  if (from < 0 || to < from) return null;
  let data;
  try {
    data = JSON.parse(s.slice(from, to + 1));
  } catch {
    return null;
  }
  if (!data || typeof data !== "object" || Array.isArray(data)) return null;
  const max = clampAgentCount(maximum);
  const delegations = [];
  for (const d of Array.isArray(data.delegations) ? data.delegations : []) {
    if (!d || typeof d !== "object" || Array.isArray(d)) continue;
    const prompt = agentPlanText(d.prompt).trim().slice(0, 4000);
    if (!prompt) continue;
    const title = agentPlanText(d.title).replace(/\s+/g, " ").trim().slice(0, 120);
    const roleWord = [d.role, d.agent, d.role_id, d.roleId].find((v) => v !== undefined && v !== null);
    const role = roleWord === undefined ? null : findAgentRole(agentPlanText(roleWord));
    delegations.push({ title, prompt, roleId: role ? role.id : "" });
    if (delegations.length >= max) break;
  }
  return {
    delegations,
    answer: agentPlanText(data.answer).trim().slice(0, 12000),
    final_hint: agentPlanText(data.final_hint).trim().slice(0, 800),
  };
}

function buildAgentDelegations(count, roles) {
  const n = clampAgentCount(count);
  const chosen = Array.isArray(roles) ? roles : [];
  const out = [];
  for (let i = 0; i < n; i++) {
    const angle = AGENT_DEFAULT_ANGLES[i % AGENT_DEFAULT_ANGLES.length];
    const pass = Math.floor(i / AGENT_DEFAULT_ANGLES.length) + 1;
    const role = chosen.length ? chosen[i % chosen.length] : null;
    const title = role
      ? `${role.label} · ${angle.title}${pass > 1 ? ` ${pass}` : ""}`
      : `${angle.title}${pass > 1 ? ` · вариант ${pass}` : ""}`;
    const prompt = `${role ? role.prompt + "\n" : ""}${angle.instruction} Это независимый вариант ${i + 1} из ${n}.`;
    out.push({ title, prompt, roleId: role ? role.id : "" });
  }
  return out;
}

// --- usage --------------------------------------------------------------------------

function agentUsageNumber(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function addAgentUsage(total, usage) {
  const sum = total || { promptTokens: 0, completionTokens: 0, totalTokens: 0, estimated: false };
  if (!usage || typeof usage !== "object") return sum;
  sum.promptTokens = agentUsageNumber(sum.promptTokens) + agentUsageNumber(usage.promptTokens);
  sum.completionTokens = agentUsageNumber(sum.completionTokens) + agentUsageNumber(usage.completionTokens);
  sum.totalTokens = agentUsageNumber(sum.totalTokens) + agentUsageNumber(usage.totalTokens);
  if (typeof usage.cachedTokens === "number" && Number.isFinite(usage.cachedTokens)) {
    sum.cachedTokens = agentUsageNumber(sum.cachedTokens) + usage.cachedTokens;
    const input = Number.isFinite(usage.cacheInputTokens) ? usage.cacheInputTokens : agentUsageNumber(usage.promptTokens);
    sum.cacheInputTokens = agentUsageNumber(sum.cacheInputTokens) + input;
  }
  if (usage.estimated) sum.estimated = true;
  return sum;
}

function sumAgentUsage(list) {
  let total = { promptTokens: 0, completionTokens: 0, totalTokens: 0, estimated: false };
  for (const u of Array.isArray(list) ? list : []) total = addAgentUsage(total, u);
  return total;
}

function agentUsageTokens(usage) {
  if (!usage) return 0;
  const total = agentUsageNumber(usage.totalTokens);
  return total || agentUsageNumber(usage.promptTokens) + agentUsageNumber(usage.completionTokens);
}

// --- calls --------------------------------------------------------------------------

function agentKeyLabel(key) {
  return String((key && (key.label || providerName(key.provider))) || "");
}

// One call of the pipeline on an agent {key, model}: the page's model call
// with one user message, or one turn of a local agent server's session.
async function runAgentCall(agent, prompt, signal, options) {
  const key = agent && agent.key;
  const model = agent && agent.model;
  const o = options || {};
  try {
    if (key && isLocalAgentProvider(key.provider)) {
      await ensureLocalBridge(key.provider, signal);
      const temp = { id: `agent_${uid()}`, title: "Kelvaris agent worker", messages: [{ role: "user", content: prompt }], createdAt: Date.now() };
      const onUpdate = (u) => {
        if (u && u.status) setStatusLine(String(u.status));
      };
      const r = await callLocalAgent(key.provider, key, model, temp, signal, onUpdate, { agentSession: true });
      return { text: String((r && r.text) ?? ""), usage: (r && r.usage) || null };
    }
    const r = await callLLM(key, model, [{ role: "user", content: String(prompt) }], signal, {
      systemPrompt: o.systemPrompt,
      maxTokens: o.maxTokens,
      temperature: o.temperature,
      skipOptimize: true,
    });
    return { text: String((r && r.text) ?? ""), usage: (r && r.usage) || null };
  } catch (err) {
    const base = key ? String(key.baseUrl || "").replace(/\/+$/, "") || catalogueBase(key.provider) : "";
    attachErrorContext(err, errorContext(key, model, base));
    if (key && err && !isAbortError(err) && (err.status === 429 || err.limit)) {
      const after = Number(err.retryAfterMs) || 60000;
      key.rateLimitResetAt = Date.now() + Math.min(6 * 3600 * 1000, Math.max(8000, after));
      updateResetCountdowns();
    }
    throw err;
  }
}

function agentAborted(err, signal) {
  return isAbortError(err) || !!(signal && signal.aborted);
}

function agentFriendlyError(err, key, model) {
  let text = "";
  try {
    text = String(friendlyApiError(err, errorContext(key, model, "")) ?? "");
  } catch {
    text = "";
  }
  return (text || String((err && err.message) || L("Ошибка", "Error"))).replace(/\s*\n+\s*/g, " · ");
}

function agentHistoryText(messages) {
  return messages
    .filter((m) => m && (m.role === "user" || m.role === "assistant") && String(m.content ?? "").trim())
    .map((m) => `${m.role === "user" ? "Пользователь" : "Ассистент"}: ${m.content}`)
    .join("\n");
}

function agentPlanPrompt(task, history, count, forced, roles) {
  const catalogue = roles.length
    ? `Роли, выбранные пользователем: ${roles.map((r) => `${r.id} (${r.label}: ${r.hint})`).join("; ")}. ` +
      'Для каждой делегации укажи "role" строго одним id из этого списка.'
    : 'Поле "role" можно не указывать.';
  const rules =
    `Правила: пользователь включил мультиагентный режим и выбрал ${count}${count === 1 ? " исполнителя" : " исполнителей"}. ` +
    `Верни ${forced ? "ровно " : "до "}${count} делегаци${count === 1 ? "ю" : "й"} с разными ракурсами одной задачи. ` +
    `${catalogue} Если это приветствие или простой вопрос, где исполнители не нужны, — delegations=[] и заполни answer. ` +
    "Не делегируй приветствия. В prompt не добавляй секреты и всю историю.";
  return [
    "Задача пользователя:",
    task,
    "",
    "Краткий контекст:",
    history || "(нет)",
    "",
    "Реши, нужны ли сильные исполнители. Верни ТОЛЬКО JSON:",
    '{"delegations":[{"title":"кратко","role":"coder","prompt":"подробное задание исполнителю"}],"answer":"готовый ответ, если делегирование не нужно","final_hint":"что проверить при синтезе"}',
    rules,
  ].join("\n");
}

function agentWorkerPrompt(task, history, d, i) {
  return [
    `Общая задача: ${task}`,
    history ? `История диалога:\n${history}` : "",
    d.roleLabel ? `Твоя роль: ${d.roleLabel} — ${(getAgentRole(d.roleId) || {}).hint || ""}. Сфокусируйся именно на этой роли.` : "",
    `Подзадача: ${d.title || `Подзадача ${i + 1}`}`,
    d.prompt || "",
    "Верни результат подзадачи, соблюдая инструкции пользователя. Если нужен код — дай готовый рабочий код.",
  ]
    .filter(Boolean)
    .join("\n");
}

function agentSynthesisPrompt(task, history, good, hint) {
  const blocks = good.map(
    (g, n) => `--- ${n + 1}. ${g.roleLabel ? g.roleLabel + " · " : ""}${g.keyLabel} / ${g.model} ---\n${g.text}`
  );
  return [
    "Задача пользователя:",
    task,
    history ? "История диалога:" : "",
    history,
    "Результаты агентов:",
    ...blocks,
    "Составь финальный ответ пользователю. Учти результаты агентов, устрани противоречия, дай конкретный готовый ответ. " +
      "Сохраняй код целиком: не обрезай блоки кода и не переписывай рабочий код без необходимости.",
    hint ? `Подсказка плана: ${hint}` : "",
  ]
    .filter(Boolean)
    .join("\n");
}

// The pipeline on the chat's last user message; null when it cannot run or
// no worker answered; an abort passes through as the abort error.
async function runAgentPipeline(key, model, chat, signal, requestedCount, forced = false, roleRequest = null) {
  const messages = chat && Array.isArray(chat.messages) ? chat.messages : [];
  const lastUser = [...messages].reverse().find((m) => m && m.role === "user");
  const task = lastUser ? String(lastUser.content ?? "") : "";
  if (!task.trim()) return null;
  const request = roleRequest || {};
  const roles = selectedAgentRoles(request.roles);
  const direct = (Array.isArray(request.direct) ? request.direct : []).slice(0, AGENT_MAX_COUNT);
  const wanted = requestedCount === undefined || requestedCount === null ? clampAgentCount(state.agentCount) : Number(requestedCount);
  const count = clampAgentCount(Math.max(Number.isFinite(wanted) ? wanted : AGENT_DEFAULT_COUNT, direct.length));
  if (!key || !model) return null;
  const keyLabel = agentKeyLabel(key);
  const plannerModel = `${keyLabel} · ${model}`;
  const planner = createAgentRun({
    kind: "planner",
    label: L("Планировщик", "Planner"),
    model: plannerModel,
    activity: direct.length
      ? L("Распределяет задачи по выбранным ролям...", "Assigning tasks to the chosen roles...")
      : L("Анализирует задачу и решает, кого делегировать...", "Analysing the task and deciding whom to delegate to..."),
  });
  const history = agentHistoryText(messages);

  let plan = null;
  let plannerUsage = null;
  if (direct.length) {
    plan = { delegations: assignAgentRoles(direct, roles), answer: "", final_hint: "" };
    const names = plan.delegations.map((d) => d.roleLabel || L("агент", "agent")).join(", ");
    updateAgentRun(planner, { status: "completed" }, L(`Задачи из промпта: ${direct.length} · ${names}`, `Tasks from the prompt: ${direct.length} · ${names}`));
  } else {
    setStatusLine(L(`Agent · план (${keyLabel})...`, `Agent · plan (${keyLabel})...`));
    updateAgentRun(planner, {}, L(`Планирует через ${keyLabel} (${model})...`, `Planning via ${keyLabel} (${model})...`));
    let reply = null;
    try {
      reply = await runAgentCall({ key, model }, agentPlanPrompt(task, history, count, !!forced, roles), signal, {
        systemPrompt: AGENT_PLANNER_SYSTEM,
        maxTokens: 700,
        temperature: 0.2,
      });
    } catch (err) {
      if (agentAborted(err, signal)) throw err;
      const why = agentFriendlyError(err, key, model);
      updateAgentRun(planner, {}, L(`Планировщик ${keyLabel} не ответил: ${why}`, `Planner ${keyLabel} did not answer: ${why}`));
    }
    if (!reply) {
      updateAgentRun(planner, { status: "error", error: L("Планировщик недоступен", "Planner unavailable") }, L("Все планировщики недоступны", "Every planner is unavailable"));
      return null;
    }
    plannerUsage = reply.usage;
    updateAgentRun(planner, { status: "completed", tokens: agentUsageTokens(reply.usage) }, L("План получен", "Plan received"));
    plan = parseAgentPlan(reply.text, count) || { delegations: buildAgentDelegations(count, roles), answer: "", final_hint: "" };
  }

  if (!plan.delegations.length && plan.answer && !forced) {
    updateAgentRun(planner, {}, L("Делегирование не требуется — отвечает сам", "No delegation needed — answering directly"));
    return {
      text: plan.answer,
      usage: plannerUsage,
      keyObj: key,
      modelLabel: `Agent · ${keyLabel}`,
      trace: { planner: plannerModel, workers: [], delegated: 0 },
    };
  }

  let chosen = plan.delegations.slice(0, count);
  if (chosen.length < count && (chosen.length > 0 || forced || !plan.answer)) {
    chosen = chosen.concat(buildAgentDelegations(count, roles).slice(chosen.length));
  }
  const delegations = assignAgentRoles(chosen, roles);
  const shorts = roles.length ? ` · ${L("роли", "roles")}: ${roles.map((r) => r.short).join(", ")}` : "";
  updateAgentRun(
    planner,
    {},
    L(`План разобран: ${delegations.length} подзад. · ${count} агент(ов)`, `Plan parsed: ${delegations.length} subtasks · ${count} agent(s)`) + shorts
  );

  const workers = key && model ? [{ key, model }] : [];
  if (!workers.length) {
    updateAgentRun(planner, { status: "error", error: L("Нет доступных исполнителей", "No workers available") });
    return null;
  }
  const lanes = Math.min(AGENT_PARALLEL_LIMIT, Math.max(1, delegations.length));
  setStatusLine(
    L(`Agent · ${delegations.length} агент(ов), до ${lanes} одновременно...`, `Agent · ${delegations.length} agent(s), up to ${lanes} at once...`)
  );
  const maxTokens = delegations.length > 8 ? 1100 : 1800;
  const cards = delegations.map((d, i) => {
    const role = getAgentRole(d.roleId);
    return createAgentRun({
      kind: "worker",
      label: d.title || L(`Исполнитель ${i + 1}`, `Worker ${i + 1}`),
      roleLabel: d.roleLabel,
      roleShort: d.roleShort,
      model: `${agentKeyLabel(workers[0].key)} · ${workers[0].model}`,
      activity: role
        ? L(`Роль «${role.label}»: ${role.hint}`, `Role “${role.label}”: ${role.hint}`)
        : L("Подбирает исполнителя и готовит запрос...", "Choosing a worker and preparing the request..."),
    });
  });

  const results = new Array(delegations.length);
  let next = 0;
  const lane = async () => {
    while (next < delegations.length) {
      if (signal && signal.aborted) throw abortError();
      const i = next++;
      results[i] = await runAgentWorker(delegations[i], i, cards[i], workers, task, history, signal, maxTokens);
    }
  };
  await Promise.all(Array.from({ length: lanes }, lane));

  const good = results.filter((r) => r && r.ok && r.text.trim() && r.text !== "(пустой ответ)");
  if (!good.length) {
    updateAgentRun(planner, { status: "error", error: L("Все исполнители не ответили", "No worker answered") });
    return null;
  }

  const synthesis = createAgentRun({
    kind: "synthesis",
    label: L("Синтез ответа", "Answer synthesis"),
    model: plannerModel,
    activity: L("Объединяет результаты исполнителей в один ответ...", "Merging the workers' results into one answer..."),
  });
  setStatusLine(L(`Agent · синтез (${keyLabel})...`, `Agent · synthesis (${keyLabel})...`));
  let text = "";
  let synthesisUsage = null;
  try {
    const system = `${String(state.systemPrompt || "")} Ты объединяешь результаты нескольких ИИ в один точный ответ. Сохраняй рабочий код без изменений.`;
    const r = await runAgentCall({ key, model }, agentSynthesisPrompt(task, history, good, plan.final_hint), signal, {
      systemPrompt: system,
      maxTokens: 4500,
      temperature: 0.4,
    });
    text = r.text;
    synthesisUsage = r.usage;
    updateAgentRun(synthesis, { status: "completed", tokens: agentUsageTokens(r.usage) }, L("Финальный ответ готов", "Final answer ready"));
  } catch (err) {
    if (agentAborted(err, signal)) throw err;
    text = good.map((g) => `### ${g.keyLabel}\n${g.text}`).join("\n\n");
    updateAgentRun(
      synthesis,
      { status: "completed", error: L("Синтез не удался — ответ собран из результатов", "Synthesis failed — the answer was assembled from the results") },
      L("Синтез не удался — результаты объединены напрямую", "Synthesis failed — results merged directly")
    );
  }

  const usage = sumAgentUsage([plannerUsage, ...results.map((r) => r && r.usage), synthesisUsage]);
  updateAgentRun(planner, { tokens: agentUsageTokens(usage) }, L("Пайплайн завершён", "Pipeline finished"));
  const workerLabels = [...new Set(results.filter((r) => r && r.ok).map((r) => r.keyLabel))];
  return {
    text,
    usage,
    keyObj: key,
    modelLabel: `Agent · ${keyLabel}${workerLabels.length ? " + " + workerLabels.join(", ") : ""}`,
    trace: {
      planner: plannerModel,
      delegated: plan.delegations.length,
      workers: results.map((r) => ({
        label: r ? r.keyLabel : "",
        role: r ? r.roleLabel : "",
        model: r ? r.model : "",
        ok: !!(r && r.ok),
        tokens: r ? agentUsageTokens(r.usage) : 0,
        error: (r && r.error) || "",
      })),
    },
  };
}

// One delegation on the worker candidates, starting at its own position.
async function runAgentWorker(d, i, card, workers, task, history, signal, maxTokens) {
  const role = getAgentRole(d.roleId);
  const system = role ? `${AGENT_WORKER_SYSTEM} ${role.prompt}` : AGENT_WORKER_SYSTEM;
  const prompt = agentWorkerPrompt(task, history, d, i);
  let lastError = "";
  for (let step = 0; step < workers.length; step++) {
    const w = workers[(i + step) % workers.length];
    const label = agentKeyLabel(w.key);
    setStatusLine(`Agent${d.roleShort ? ` · ${d.roleShort}` : ""}: ${label} (${w.model})...`);
    updateAgentRun(card, {}, L(`Запрос к ${label} (${w.model})...`, `Request to ${label} (${w.model})...`));
    try {
      const r = await runAgentCall(w, prompt, signal, { systemPrompt: system, maxTokens, temperature: 0.3 });
      updateAgentRun(card, { status: "completed", tokens: agentUsageTokens(r.usage) }, L(`Готово за ${label}`, `Done by ${label}`));
      return { ok: true, text: r.text, usage: r.usage, keyLabel: label, model: w.model, roleLabel: d.roleLabel || "" };
    } catch (err) {
      if (agentAborted(err, signal)) throw err;
      lastError = `${label}: ${agentFriendlyError(err, w.key, w.model)}`;
    }
  }
  const error = lastError || L("нет доступных исполнителей", "no workers available");
  updateAgentRun(card, { status: "error", error }, L(`Не удалось: ${error}`, `Failed: ${error}`));
  const w = workers[i % workers.length] || {};
  return { ok: false, text: "", usage: null, keyLabel: agentKeyLabel(w.key), model: w.model || "", roleLabel: d.roleLabel || "", error };
}
