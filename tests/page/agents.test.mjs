// The multi-agent pipeline and the agents panel in jsdom: the prompt command
// parsers, plans and default delegations, the pipeline on a scripted model
// call, and the panel's cards, pruning, split and controls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage } from "./support/chat.mjs";

async function page(prefs = {}) {
  const p = await chatPage({ data: { prefs: Object.assign({ lang: "ru" }, prefs) } });
  const call = (name, ...args) => p.plain(p.ev(`${name}(...${JSON.stringify(args)})`));
  p.plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  p.call = call;
  return p;
}

test("prompt commands: /agent, counts in words, @role lines and /roles lists", async () => {
  const p = await page();
  const command = (text) => {
    const r = p.plain(p.ev(`parseAgentCommand(${JSON.stringify(text)})`));
    return [r.text, r.count, r.forced];
  };
  const cases = [
    ["/agent 8 сделай лендинг", ["сделай лендинг", 8, true]],
    ["  /agent 100 сделай лендинг ", ["сделай лендинг", 64, true]],
    ["/agents", ["", null, true]],
    ["/АГЕНТЫ 2 проверь", ["проверь", 2, true]],
    ["/агент 0 x", ["x", 1, true]],
    ["/agent 12345 задача", ["12345 задача", null, true]],
    ["/agent8 задача", ["/agent8 задача", null, false]],
    ["сделай это, нужно 5 агентов, пожалуйста", ["сделай это, нужно 5 агентов, пожалуйста", 5, false]],
    ["запусти на 3 агента.", ["запусти на 3 агента.", 3, false]],
    ["agents=12 review it", ["agents=12 review it", 12, false]],
    ["агент: 7", ["агент: 7", 7, false]],
    ["5 агентства недвижимости", ["5 агентства недвижимости", null, false]],
    ["субагент: 5 штук", ["субагент: 5 штук", null, false]],
  ];
  for (const [text, want] of cases) assert.deepEqual(command(text), want, text);
  assert.equal(p.ev(`parseAgentCommand(" /agent 2 x ").original`), " /agent 2 x ");

  const roles = (text) => {
    const r = p.plain(p.ev(`parseRoleDirective(${JSON.stringify(text)})`));
    return [r.text, r.roles, r.direct.map((d) => [d.roleId, d.title, d.prompt])];
  };
  const long = "проверь ".repeat(10).trim();
  const roleCases = [
    ["@тесты: проверь API", ["", [], [["tester", "Тестировщик · проверь API", "проверь API"]]]],
    ["@кот: мяу", ["@кот: мяу", [], []]],
    ["сделай сервис\n@код — напиши парсер\n@ревью - найди баги", ["сделай сервис", [], [["coder", "Кодер · напиши парсер", "напиши парсер"], ["reviewer", "Ревьюер · найди баги", "найди баги"]]]],
    [`@qa: ${long}`, ["", [], [["tester", `Тестировщик · ${long.slice(0, 48)}`, long]]]],
    ["/roles код, тесты и дизайн сделай API", ["сделай API", ["coder", "tester", "designer"], []]],
    ["роли: безопасность, безопасность; напиши логин", ["напиши логин", ["security"], []]],
    ["напиши парсер /role: ревью", ["напиши парсер", ["reviewer"], []]],
    ["/roles кот напиши", ["/roles кот напиши", [], []]],
    ["контроли: код", ["контроли: код", [], []]],
  ];
  for (const [text, want] of roleCases) assert.deepEqual(roles(text), want, text);

  const find = (w) => p.ev(`(findAgentRole(${JSON.stringify(w)}) || {id: null}).id`);
  for (const [word, id] of [["QA", "tester"], ["Ревьюер", "reviewer"], ["ревьюёр", "reviewer"], ["тес", "tester"], ["кодировка", "coder"], ["а", null], ["docs!", "writer"], ["design", "architect"]]) {
    assert.equal(find(word), id, word);
  }
  p.win.close();
});

test("delegation threshold and counts", async () => {
  const p = await page();
  const delegate = (text) => p.ev(`shouldDelegateTask(${JSON.stringify(text)})`);
  const plain = (n) => "я".repeat(n);
  const withWord = (n) => "напиши " + "я".repeat(n - 7);
  for (const [text, want] of [
    [plain(79), false], [withWord(79), false], [plain(80), false], [withWord(80), true], [withWord(300), true],
    [plain(300), false], [plain(301), true], [`   ${withWord(79)}   `, false], ["Сделай " + "я".repeat(73), true],
  ]) {
    assert.equal(delegate(text), want, `${text.length}: ${text.slice(0, 8)}`);
  }
  for (const [value, want] of [["x", 3], [null, 3], [undefined, 3], [NaN, 3], [0, 1], [65, 64], [2.6, 3], ["7", 7], [-4, 1]]) {
    assert.equal(p.ev(`clampAgentCount(${value === undefined ? "undefined" : JSON.stringify(value) ?? "NaN"})`), want, String(value));
  }
  p.win.close();
});

test("plans: no JSON, nested values, cuts and role fields", async () => {
  const p = await page();
  const plan = (text, max) => p.plain(p.ev(`parseAgentPlan(${JSON.stringify(text)}, ${max})`));
  assert.equal(plan("план: сделать всё", 3), null);
  assert.equal(plan("{нет json}", 3), null);
  const reply = `Вот план:\n${JSON.stringify({
    delegations: [
      { title: "  Парсер \n\t CSV  ", role: "тесты", prompt: "  напиши  " },
      { title: ["a", "b"], agent: "coder", prompt: { goal: "парсер", edge_cases: ["кавычки", "пустые\nстроки"] } },
      { title: "пусто", role_id: "reviewer", prompt: "   " },
      "строка, а не объект",
      { title: "x".repeat(130), roleId: "кот", prompt: "y".repeat(4100) },
      { title: 5, prompt: true },
    ],
    answer: "z".repeat(12100),
    final_hint: { check: "всё" },
  })}\nГотово.`;
  const got = plan(reply, 64);
  assert.deepEqual(got.delegations.map((d) => [d.title, d.roleId]), [
    ["Парсер CSV", "tester"],
    ["• a • b", "coder"],
    ["x".repeat(120), ""],
    ["5", ""],
  ]);
  assert.equal(got.delegations[0].prompt, "напиши");
  assert.equal(got.delegations[1].prompt, "goal:\nпарсер\n\nedge cases:\n• кавычки\n• пустые\n  строки");
  assert.equal(got.delegations[2].prompt.length, 4000);
  assert.equal(got.delegations[3].prompt, "true");
  assert.equal(got.answer.length, 12000);
  assert.equal(got.final_hint, "check:\nвсё");
  assert.equal(plan(reply, 2).delegations.length, 2);
  assert.equal(plan(reply, 0).delegations.length, 1, "the maximum is bounded to 1..64");
  p.win.close();
});

test("default delegations: twelve without roles, and with two roles", async () => {
  const p = await page();
  const plain = p.plain(p.ev(`buildAgentDelegations(12, [])`));
  assert.equal(plain.length, 12);
  assert.deepEqual(plain.slice(9).map((d) => d.title), ["Рефакторинг", "Основное решение · вариант 2", "Независимая проверка · вариант 2"]);
  assert.equal(plain[11].prompt, "Реши задачу самостоятельно, проверь краевые случаи и предложи улучшения. Это независимый вариант 12 из 12.");
  assert.ok(plain.every((d) => d.roleId === ""));
  const roled = p.plain(p.ev(`buildAgentDelegations(12, selectedAgentRoles(["coder", "tester"]))`));
  assert.deepEqual(roled.map((d) => d.roleId).slice(0, 3), ["coder", "tester", "coder"]);
  assert.deepEqual([roled[0].title, roled[10].title, roled[11].title], ["Кодер · Основное решение", "Кодер · Основное решение 2", "Тестировщик · Независимая проверка 2"]);
  assert.ok(roled[1].prompt.startsWith("Ты инженер по тестированию."));
  assert.ok(roled[1].prompt.includes("\nРеши задачу самостоятельно"));
  const assigned = p.plain(p.ev(`assignAgentRoles([{title: "a", prompt: "p", roleId: "writer"}, {title: "b", prompt: "q"}, {title: "c", prompt: "r"}], selectedAgentRoles(["analyst", "analyst", "security"]))`));
  assert.deepEqual(assigned.map((d) => [d.roleId, d.roleShort]), [["writer", "Документация"], ["security", "Безопасность"], ["analyst", "Анализ"]]);
  const usage = p.plain(p.ev(`sumAgentUsage([{promptTokens: 10, completionTokens: 5, totalTokens: 15}, null, {promptTokens: "x", completionTokens: 2, totalTokens: 2, cachedTokens: 4, estimated: true}, {promptTokens: 6, totalTokens: 6, cachedTokens: 1, cacheInputTokens: 3}])`));
  assert.deepEqual(usage, { promptTokens: 16, completionTokens: 7, totalTokens: 23, estimated: true, cachedTokens: 5, cacheInputTokens: 3 });
  p.win.close();
});

// A page whose model call is scripted: `answer(call)` gets {model, system,
// prompt, maxTokens, temperature} and returns {text} or throws.
async function scripted(answer) {
  const p = await page();
  const calls = [];
  let inFlight = 0;
  let maxInFlight = 0;
  p.win.__answer = async (call) => {
    calls.push(call);
    inFlight += 1;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      return await answer(call, calls.length - 1);
    } finally {
      inFlight -= 1;
    }
  };
  p.ev(`callLLM = async (key, model, messages, signal, opts) => {
    if (signal && signal.aborted) throw abortError();
    const r = await window.__answer({ model, system: opts.systemPrompt, prompt: messages[0].content, maxTokens: opts.maxTokens, temperature: opts.temperature, count: messages.length, skip: opts.skipOptimize });
    if (signal && signal.aborted) throw abortError();
    return { text: r.text, usage: { promptTokens: 10, completionTokens: 5, totalTokens: 15 } };
  }`);
  p.ev(`state.keys = [{ id: "k1", provider: "openai", label: "Мой <b>ключ</b>", secret: "sk-test-0123456789" }];
    window.__chat = { id: "c1", title: "t", messages: [{ role: "user", content: "Ранее" }, { role: "assistant", content: "Ответ" }, { role: "user", content: "напиши парсер CSV" }] };
    state.chats = [window.__chat]; state.activeChatId = "c1"; state.generationChatId = "c1"; state.systemPrompt = "Будь краток.";`);
  p.run = (args) => p.ev(`window.__ctl = new AbortController(); runAgentPipeline(state.keys[0], "gpt-x", window.__chat, window.__ctl.signal, ${args})`);
  p.calls = calls;
  p.maxInFlight = () => maxInFlight;
  p.cards = () => p.plain(p.ev(`agentMonitor.runs.map((r) => ({kind: r.kind, label: r.label, status: r.status, error: r.error, events: r.events.map((e) => e.text), tokens: r.tokens}))`)).reverse();
  return p;
}

const role = (c) => (c.system.startsWith("Ты — оркестратор") ? "planner" : c.system.includes("Ты объединяешь") ? "synthesis" : "worker");

test("the pipeline: plan, padded workers, synthesis, usage and golden prompts", async () => {
  const plan = { delegations: [{ title: "Парсер <img src=x onerror=alert(1)>", role: "coder", prompt: "Напиши парсер." }], answer: "", final_hint: "Проверь кавычки" };
  const p = await scripted((c) => {
    if (role(c) === "planner") return { text: "```json\n" + JSON.stringify(plan) + "\n```" };
    if (role(c) === "synthesis") return { text: "Итог" };
    return { text: `результат ${c.prompt.match(/Подзадача: (.*)/)[1]}` };
  });
  p.ev(`state.agentRoles = ["coder", "tester"]`);
  const r = p.plain(await p.run(`3, true, { roles: ["coder", "tester"], direct: [] }`));
  assert.equal(r.text, "Итог");
  assert.equal(r.modelLabel, "Agent · Мой <b>ключ</b> + Мой <b>ключ</b>");
  assert.deepEqual(r.usage, { promptTokens: 50, completionTokens: 25, totalTokens: 75, estimated: false });
  assert.deepEqual(r.trace.workers.map((w) => [w.role, w.ok, w.tokens]), [["Кодер", true, 15], ["Тестировщик", true, 15], ["Кодер", true, 15]]);
  assert.equal(r.trace.delegated, 1);
  assert.deepEqual(p.calls.map(role), ["planner", "worker", "worker", "worker", "synthesis"]);
  assert.ok(p.calls.every((c) => c.count === 1 && c.skip === true), "one user message, no prompt optimisation");
  assert.deepEqual(p.calls.map((c) => [c.maxTokens, c.temperature]), [[700, 0.2], [1800, 0.3], [1800, 0.3], [1800, 0.3], [4500, 0.4]]);

  const [planner, w1, w2, , synthesis] = p.calls;
  assert.equal(planner.prompt, [
    "Задача пользователя:",
    "напиши парсер CSV",
    "",
    "Краткий контекст:",
    "Пользователь: Ранее\nАссистент: Ответ\nПользователь: напиши парсер CSV",
    "",
    "Реши, нужны ли сильные исполнители. Верни ТОЛЬКО JSON:",
    '{"delegations":[{"title":"кратко","role":"coder","prompt":"подробное задание исполнителю"}],"answer":"готовый ответ, если делегирование не нужно","final_hint":"что проверить при синтезе"}',
    "Правила: пользователь включил мультиагентный режим и выбрал 3 исполнителей. Верни ровно 3 делегаций с разными ракурсами одной задачи. " +
      'Роли, выбранные пользователем: coder (Кодер: пишет и правит код); tester (Тестировщик: пишет тесты и проверяет сценарии). Для каждой делегации укажи "role" строго одним id из этого списка. ' +
      "Если это приветствие или простой вопрос, где исполнители не нужны, — delegations=[] и заполни answer. Не делегируй приветствия. В prompt не добавляй секреты и всю историю.",
  ].join("\n"));
  assert.equal(w1.prompt, [
    "Общая задача: напиши парсер CSV",
    "История диалога:\nПользователь: Ранее\nАссистент: Ответ\nПользователь: напиши парсер CSV",
    "Твоя роль: Кодер — пишет и правит код. Сфокусируйся именно на этой роли.",
    "Подзадача: Парсер <img src=x onerror=alert(1)>",
    "Напиши парсер.",
    "Верни результат подзадачи, соблюдая инструкции пользователя. Если нужен код — дай готовый рабочий код.",
  ].join("\n"));
  assert.ok(w1.system.startsWith("Ты — сильный исполнитель") && w1.system.endsWith(" Ты ведущий инженер-программист. Пиши готовый рабочий код без заглушек, продумывай краевые случаи и обработку ошибок."));
  assert.match(w2.prompt, /Подзадача: Тестировщик · Независимая проверка\n.*Это независимый вариант 2 из 3\./s, "padded with the defaults from the plan's length");
  assert.equal(synthesis.system, "Будь краток. Ты объединяешь результаты нескольких ИИ в один точный ответ. Сохраняй рабочий код без изменений.");
  assert.ok(synthesis.prompt.includes("Результаты агентов:\n--- 1. Кодер · Мой <b>ключ</b> / gpt-x ---\nрезультат Парсер <img src=x onerror=alert(1)>\n--- 2. Тестировщик · "));
  assert.ok(synthesis.prompt.endsWith("без необходимости.\nПодсказка плана: Проверь кавычки"));

  const cards = p.cards();
  assert.deepEqual(cards.map((c) => [c.kind, c.status]), [["planner", "completed"], ["worker", "completed"], ["worker", "completed"], ["worker", "completed"], ["synthesis", "completed"]]);
  assert.deepEqual(cards[0].events, [
    "Анализирует задачу и решает, кого делегировать...",
    "Планирует через Мой <b>ключ</b> (gpt-x)...",
    "План получен",
    "План разобран: 3 подзад. · 3 агент(ов) · роли: Код, Тесты",
    "Пайплайн завершён",
  ]);
  assert.equal(cards[0].tokens, 75);
  // Planner titles, key labels and results reach the panel as text only.
  p.ev(`state.agentsPanelOpen = true; renderAgentsPanel()`);
  const list = p.$("agentsList");
  assert.equal(list.querySelector("img, b"), null);
  assert.ok(list.textContent.includes("Парсер <img src=x onerror=alert(1)>"));
  assert.ok(list.textContent.includes("Мой <b>ключ</b> · gpt-x"));
  assert.equal(p.$("statusLabel").textContent, "Agent · синтез (Мой <b>ключ</b>)...");
  p.win.close();
});

test("the pipeline's other endings: direct tasks, answer only, failures and the abort", async () => {
  // Direct tasks replace the planner call.
  let p = await scripted((c) => ({ text: role(c) === "synthesis" ? "слито" : "ok" }));
  let r = p.plain(await p.run(`1, false, { roles: [], direct: [{ roleId: "tester", title: "Тестировщик · API", prompt: "проверь API" }, { roleId: "", title: "", prompt: "ещё" }] }`));
  assert.equal(r.text, "слито");
  assert.deepEqual(p.calls.map(role), ["worker", "worker", "synthesis"]);
  assert.match(p.calls[1].prompt, /Подзадача: Подзадача 2\nещё/);
  assert.equal(p.cards()[0].events.at(1), "Задачи из промпта: 2 · Тестировщик, агент");
  p.win.close();

  // An answer without delegations, not forced: the planner answers itself.
  p = await scripted(() => ({ text: '{"delegations":[],"answer":"Привет!"}' }));
  r = p.plain(await p.run(`3, false, null`));
  assert.deepEqual([r.text, r.modelLabel, r.trace.delegated, r.trace.workers.length], ["Привет!", "Agent · Мой <b>ключ</b>", 0, 0]);
  assert.deepEqual(p.cards().map((c) => c.kind), ["planner"]);
  p.win.close();

  // The same plan forced: the default delegations run anyway.
  p = await scripted((c) => ({ text: role(c) === "planner" ? '{"delegations":[],"answer":"Привет!"}' : "ok" }));
  await p.run(`2, true, null`);
  assert.deepEqual(p.calls.map(role), ["planner", "worker", "worker", "synthesis"]);
  p.win.close();

  // The planner fails: null, and the card says why.
  p = await scripted(() => {
    throw Object.assign(new Error("upstream down"), { status: 500 });
  });
  assert.equal(await p.run(`2, true, null`), null);
  const planner = p.cards()[0];
  assert.deepEqual([planner.status, planner.error, planner.events.at(-1)], ["error", "Планировщик недоступен", "Все планировщики недоступны"]);
  assert.match(planner.events.at(-2), /^Планировщик Мой <b>ключ<\/b> не ответил: /);
  p.win.close();

  // Every worker fails: null.
  p = await scripted((c) => {
    if (role(c) === "planner") return { text: "нет плана" };
    throw Object.assign(new Error("boom"), { status: 500 });
  });
  assert.equal(await p.run(`2, true, null`), null);
  let cards = p.cards();
  assert.deepEqual(cards.map((c) => c.status), ["error", "error", "error"]);
  assert.equal(cards[0].error, "Все исполнители не ответили");
  assert.match(cards[1].error, /^Мой <b>ключ<\/b>: /);
  assert.equal(p.calls.filter((c) => role(c) === "synthesis").length, 0);
  p.win.close();

  // A worker answering "(пустой ответ)" is no result; a failed synthesis merges the good ones.
  p = await scripted((c, i) => {
    if (role(c) === "planner") return { text: "нет плана" };
    if (role(c) === "synthesis") throw Object.assign(new Error("synthesis down"), { status: 503 });
    return { text: c.prompt.includes("вариант 1 из") ? "(пустой ответ)" : "второй" };
  });
  r = p.plain(await p.run(`2, true, null`));
  assert.equal(r.text, "### Мой <b>ключ</b>\nвторой");
  cards = p.cards();
  assert.deepEqual([cards[3].status, cards[3].error, cards[3].events.at(-1)], ["completed", "Синтез не удался — ответ собран из результатов", "Синтез не удался — результаты объединены напрямую"]);
  p.win.close();

  // An abort during the workers: the abort error, no further calls.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  p = await scripted(async (c) => {
    if (role(c) === "planner") return { text: "нет плана" };
    await held;
    return { text: "поздно" };
  });
  const running = p.run(`8, true, null`);
  await p.clock.settle();
  assert.equal(p.calls.length, 5, "the planner, then four workers");
  p.ev(`window.__ctl.abort()`);
  release();
  await assert.rejects(running, (err) => err.name === "AbortError");
  assert.equal(p.calls.length, 5);
  p.win.close();
});

test("never more than four workers in flight, results in delegation order", async () => {
  const p = await scripted(async (c) => {
    if (role(c) === "planner") return { text: "{}" };
    if (role(c) === "synthesis") return { text: c.prompt };
    const n = Number(c.prompt.match(/вариант (\d+) из/)[1]);
    await new Promise((resolve) => setImmediate(resolve));
    if (n % 3 === 0) await new Promise((resolve) => setImmediate(resolve));
    return { text: `w${n}` };
  });
  const r = p.plain(await p.run(`10, true, null`));
  assert.equal(p.maxInFlight(), 4);
  assert.equal(p.calls.filter((c) => role(c) === "worker").length, 10);
  assert.ok(p.calls.filter((c) => role(c) === "worker").every((c) => c.maxTokens === 1100), "more than 8 delegations: 1,100 tokens each");
  const order = [...r.text.matchAll(/---\n(w\d+)/g)].map((m) => m[1]);
  assert.deepEqual(order, ["w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"]);
  p.win.close();
});

test("panel cards: events, pruning by age and count, stop and clear", async () => {
  const p = await page();
  const { ev } = p;
  ev(`window.__a = createAgentRun({ kind: "worker", label: "A", activity: "  старт \\n  шага  " })`);
  ev(`updateAgentRun(window.__a, {}, "старт шага"); updateAgentRun(window.__a, {}, ""); updateAgentRun(window.__a, {}, "x".repeat(300))`);
  assert.deepEqual(p.plain(ev(`window.__a.events.map((e) => e.text.length)`)), [10, 220]);
  for (let i = 0; i < 20; i++) ev(`updateAgentRun(window.__a, {}, "шаг ${i}")`);
  assert.equal(ev(`window.__a.events.length`), 16);
  assert.equal(ev(`window.__a.activity`), "шаг 19");
  ev(`updateAgentRun(window.__a, { status: "completed" }, "готово")`);
  const ended = ev(`window.__a.endedAt`);
  await p.clock.advance(1000);
  ev(`updateAgentRun(window.__a, { status: "error" })`);
  assert.equal(ev(`window.__a.endedAt`), ended, "the end time is set once");

  // 9 minutes after its end a card stays; 11 minutes after, the next change drops it.
  await p.clock.advance(9 * 60 * 1000);
  ev(`createAgentRun({ label: "B" })`);
  assert.equal(ev(`agentMonitor.runs.length`), 2);
  await p.clock.advance(2 * 60 * 1000);
  ev(`createAgentRun({ label: "C" })`);
  assert.deepEqual(p.plain(ev(`agentMonitor.runs.map((r) => r.label)`)), ["C", "B"]);

  // The 201st card pushes out the oldest, even a running one.
  for (let i = 0; i < 198; i++) ev(`createAgentRun({ label: "n${i}" })`);
  assert.equal(ev(`agentMonitor.runs.length`), 200);
  assert.equal(ev(`agentMonitor.runs.at(-1).label`), "B");
  assert.equal(ev(`agentMonitor.runs.at(-1).status`), "running");
  ev(`createAgentRun({ label: "n198" })`);
  assert.equal(ev(`agentMonitor.runs.at(-1).label`), "C");

  // Drawing: counters, badge, cards; a click selects, "■ Стоп" stops every running card.
  ev(`agentMonitor.runs.length = 0; window.__x = createAgentRun({ kind: "planner", label: "Планировщик", model: "K · m" }); window.__y = createAgentRun({ label: "W" }); updateAgentRun(window.__y, { status: "completed", tokens: 1500 }, "Готово")`);
  await p.clock.advance(260);
  assert.deepEqual([p.$("agentsKpiBusy").textContent, p.$("agentsKpiTotal").textContent, p.$("agentsRunningCount").textContent, p.$("agentsToggleBadge").textContent], ["1", "2", "1 работают", "1"]);
  const cards = p.doc.querySelectorAll("#agentsList .agent-run");
  assert.equal(cards.length, 2);
  assert.equal(cards[0].querySelector(".agent-run-tokens").textContent, "1.5K tok");
  assert.equal(cards[0].querySelector("button").textContent, "Шаги");
  assert.equal(cards[1].querySelector(".agent-run-kind").textContent, "планировщик");
  cards[0].click();
  assert.deepEqual([...p.doc.querySelectorAll("#agentsList .agent-run-event")].map((n) => n.textContent), ["Запущен", "Готово"]);
  assert.equal(p.doc.querySelector("#agentsList .agent-run button").textContent, "Скрыть");
  let aborted = 0;
  p.win.__onAbort = () => aborted++;
  ev(`state.generationChatId = null; state.abortController = new AbortController(); state.abortController.signal.addEventListener("abort", () => window.__onAbort())`);
  p.doc.querySelector("#agentsList .agent-run-stop").click();
  assert.equal(aborted, 1);
  assert.equal(p.$("toast").textContent, "Пайплайн остановлен");
  assert.deepEqual(p.plain(ev(`agentMonitor.runs.map((r) => [r.status, r.activity])`)), [["completed", "Готово"], ["stopped", "Остановлено пользователем"]]);
  p.$("agentsClearDoneBtn").click();
  assert.equal(ev(`agentMonitor.runs.length`), 0);
  assert.equal(p.$("agentsList").textContent.startsWith("Пока никто не работает"), true);
  p.win.close();
});

test("split, count and role chips", async () => {
  const p = await page();
  const { ev, $ } = p;
  const split = () => [$("workspaceSplit").style.getPropertyValue("--chat-grow"), $("workspaceSplit").style.getPropertyValue("--agents-grow"), $("agentsResizeHandle").getAttribute("aria-valuenow")];
  for (const [value, want] of [[90, "80"], [5, "20"], ["x", "50"], [33.4, "33"], [null, "50"]]) {
    ev(`state.chatPanelPct = ${JSON.stringify(value)}; applyAgentsPanelState()`);
    assert.deepEqual(split(), [want, String(100 - Number(want)), want], String(value));
  }
  p.win.innerWidth = 1280;
  $("agentsResizeHandle").dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "ArrowRight", shiftKey: true }));
  $("agentsResizeHandle").dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "ArrowLeft" }));
  assert.equal(ev(`state.chatPanelPct`), 53);
  $("agentsResizeHandle").dispatchEvent(new p.win.MouseEvent("dblclick"));
  assert.equal(ev(`state.chatPanelPct`), 50);
  assert.equal($("toast").textContent, "Пропорция чата и агентов: 50/50");

  // Wide windows flip the saved flag; narrow ones the overlay only.
  $("agentsToggleBtn").click();
  assert.deepEqual([ev(`state.agentsPanelOpen`), p.doc.body.classList.contains("agents-panel-collapsed"), $("agentsToggleBtn").getAttribute("aria-pressed")], [true, false, "true"]);
  assert.ok(p.doc.body.classList.contains("agents-animating"));
  await p.clock.advance(500);
  assert.ok(!p.doc.body.classList.contains("agents-animating"));
  $("agentsCloseBtn").click();
  assert.equal(ev(`state.agentsPanelOpen`), false);
  p.win.innerWidth = 900;
  $("agentsToggleBtn").click();
  assert.deepEqual([ev(`state.agentsPanelOpen`), p.doc.body.classList.contains("agents-mobile-open")], [false, true]);
  $("agentsPanelBackdrop").click();
  assert.equal(p.doc.body.classList.contains("agents-mobile-open"), false);

  // The count stays inside 1..64.
  ev(`setAgentCount(2)`);
  $("agentCountDec").click();
  $("agentCountDec").click();
  assert.equal($("agentCountVal").textContent, "1");
  ev(`setAgentCount(63)`);
  $("agentCountInc").click();
  $("agentCountInc").click();
  assert.deepEqual([$("agentCountVal").textContent, $("toast").textContent], ["64", "Агентов на задачу: 64 · или /agent N"]);

  // Role chips.
  assert.equal($("agentRolesClear").style.visibility, "hidden");
  p.doc.querySelector('#agentRoleChips [data-role-id="security"]').click();
  const chip = p.doc.querySelector('#agentRoleChips [data-role-id="security"]');
  assert.deepEqual([chip.className, chip.textContent, chip.title], ["role-chip is-on", "✓ Безопасность", "Безопасник — проверяет безопасность"]);
  assert.equal($("toast").textContent, "Роль добавлена: Безопасник · проверяет безопасность");
  assert.equal($("agentRolesClear").style.visibility, "visible");
  $("agentRolesClear").click();
  assert.deepEqual(p.plain(ev(`state.agentRoles`)), []);
  assert.equal($("toast").textContent, "Роли сброшены — планировщик распределит сам");
  await p.clock.advance(300);
  const prefs = p.srv.saves.at(-1).body.prefs;
  assert.deepEqual([prefs.agentCount, prefs.agentRoles, prefs.chatPanelPct], [64, [], 50]);
  p.win.close();
});

test("project memory and AFK against a host without their routes", async () => {
  const p = await page({ projectMemory: "старая\nпамять", projectMemorySource: "local" });
  const { ev, $ } = p;
  await p.clock.advance(100);
  assert.equal(ev(`state.projectMemory`), "старая\nпамять", "a silent load that brings nothing keeps the memory");
  assert.equal($("projectMemoryStatus").textContent, "локальная копия · 2 стр.");
  $("projectMemoryLoadBtn").click();
  await p.clock.advance(100);
  assert.equal($("toast").textContent, "Память не найдена");
  $("projectMemoryInput").value = "новая";
  $("projectMemorySaveBtn").click();
  await p.clock.advance(300);
  assert.equal($("toast").textContent, "Сохранено локально (файл недоступен)");
  assert.equal(p.srv.saves.at(-1).body.prefs.projectMemory, "новая");
  $("afkToggleBtn").click();
  await p.clock.advance(100);
  assert.equal($("toast").textContent, "Не удалось переключить AFK: HTTP 404");
  assert.equal(ev(`state.afkRunning`), false);
  const sent = p.page.requests.filter((r) => r.url.includes("/api/memory") || r.url.includes("/api/afk"));
  assert.ok(sent.some((r) => r.method === "POST" && r.url.endsWith("/api/memory") && JSON.parse(r.body).content === "новая"));
  assert.ok(sent.some((r) => r.url.endsWith("/api/memory?source=agents")));
  assert.ok(!sent.some((r) => r.url.endsWith("/api/afk/state")), "no turn reports while AFK does not run");
  p.win.close();
});
