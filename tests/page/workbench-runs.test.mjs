// Official agent turns against a scripted runtime: which turns resume a Codex
// thread, the usage of a turn, what the placeholder shows while it runs,
// approvals, stops on abort and on failures, and analyst teams.
import { test } from "node:test";
import assert from "node:assert/strict";
import { workbenchPage, workbenchFunctions } from "./support/workbench.mjs";

const CODEX = { id: "k-codex", provider: "openai-subscription", subscription: "openai", label: "ChatGPT" };
const CLAUDE = { id: "k-claude", provider: "claude-subscription", subscription: "anthropic", label: "Claude" };
const plain = (v) => JSON.parse(JSON.stringify(v));

// A runtime whose jobs follow scripts: script(startBody, id) gives the poll
// replies in order (the last repeats); a reply may be a function (it may
// return a promise). answer(body) and stop(body) answer those actions.
function scriptedRuntime(script, { answer, stop } = {}) {
  const jobs = new Map();
  const log = [];
  let seq = 0;
  const native = async (path, body, url) => {
    if (path === "/api/ws/info") return { ok: true, exists: true };
    const action = path.slice("/api/runtime/".length);
    log.push({ action, body, id: url.searchParams.get("id") });
    if (action === "start") {
      const id = "job-" + ++seq;
      jobs.set(id, { body, replies: script(body, id), at: 0 });
      return { ok: true, id };
    }
    if (action === "poll") {
      const job = jobs.get(url.searchParams.get("id"));
      const step = job.replies[Math.min(job.at++, job.replies.length - 1)];
      const value = typeof step === "function" ? await step() : step;
      return Object.assign({ ok: true, status: "running", text: "", trace: [], approval: null }, value);
    }
    if (action === "answer") return answer ? answer(body) : { ok: true };
    if (action === "stop") return stop ? stop(body) : { ok: true };
    return undefined;
  };
  return { native, log, jobs, starts: () => log.filter((e) => e.action === "start").map((e) => e.body) };
}

// Runs `promise` while the fake clock moves, until it settles.
async function drive(b, promise, limit = 60000) {
  let settled = false;
  let outcome;
  promise.then((v) => (settled = true, outcome = { v }), (e) => (settled = true, outcome = { e }));
  for (let t = 0; !settled && t < limit; t += 100) await b.page.clock.advance(100);
  assert.ok(settled, "the run ends");
  if (outcome.e) throw outcome.e;
  return outcome.v;
}

// Moves the clock until cond() holds (digests finish on Node's own threads).
async function until(b, cond, limit = 20000) {
  for (let t = 0; !cond() && t < limit; t += 50) await b.page.clock.advance(50);
  assert.ok(cond(), "the awaited state comes");
}

const done = (extra) => Object.assign({ status: "completed", text: "Answer", sessionId: "th-1", usage: { input_tokens: 100, output_tokens: 20 } }, extra);

test("a Codex thread resumes only while the settings and the history are unchanged; Claude Code never resumes", async () => {
  const rt = scriptedRuntime((body) => [done({ sessionId: body.sessionId || "th-1" })]);
  const b = await workbenchPage({ native: rt.native, prefs: { agentWorkspace: "/w" } });
  const chat = b.state.chats.find((c) => c.id === "c1");
  // One turn, then the answer and a new question as the send path records them.
  async function turn(key = CODEX, model = "gpt-5", mode = "Agent") {
    const answer = await drive(b, b.wb.runAgent(key, model, chat, undefined, null, mode));
    chat.messages.push({ role: "assistant", content: answer.text }, { role: "user", content: "next " + chat.messages.length });
    return rt.starts().at(-1).sessionId;
  }
  chat.messages.push({ role: "user", content: "first" });
  assert.equal(await turn(), "");
  assert.match(chat.codexSession.signature, /^[0-9a-f]{64}$/);
  assert.match(chat.codexSession.history, /^[0-9a-f]{64}$/);
  assert.equal(await turn(), "th-1", "unchanged");

  const cases = [
    ["access", () => (chat.accessPolicy = "full"), () => delete chat.accessPolicy],
    ["folder", () => (chat.workspace = "/other"), () => delete chat.workspace],
    ["model", null, null, [CODEX, "gpt-5-mini"]],
    ["mode", null, null, [CODEX, "gpt-5", "Plan"]],
    ["edited message", () => (chat.messages[0].content = "edited"), null],
  ];
  for (const [name, change, undo, args] of cases) {
    assert.equal(await turn(), "th-1", `before ${name}`);
    if (change) change();
    assert.equal(await turn(...(args || [])), "", name);
    if (undo) undo();
    // The new thread becomes the one to resume.
    await turn();
  }
  // A failed turn's message and a system note do not count as history.
  chat.messages.splice(chat.messages.length - 1, 0, { role: "assistant", content: "broken", transportError: true }, { role: "assistant", model: "System", content: "note" });
  assert.equal(await turn(), "th-1");
  // Claude Code gets the whole conversation every time and records no thread.
  const before = chat.codexSession;
  assert.equal(await turn(CLAUDE, "opus"), "");
  assert.equal(await turn(CLAUDE, "opus"), "");
  assert.equal(rt.starts().at(-1).kind, "claude");
  assert.equal(chat.codexSession, before);
});

test("the start request carries the conversation, the folder, the policy and the system text", async () => {
  const rt = scriptedRuntime(() => [done()]);
  const b = await workbenchPage({ native: rt.native, prefs: { agentWorkspace: "/w", agentAccess: "auto" } });
  const chat = b.state.chats.find((c) => c.id === "c1");
  const placeholder = { role: "assistant", content: "" };
  chat.messages.push({ role: "user", content: "do it", displayContent: "shown" }, placeholder);
  await drive(b, b.wb.runAgent(CODEX, "gpt-5", chat, undefined, placeholder, "Plan", () => {}, "Extra rule", "high"));
  const start = rt.starts()[0];
  assert.deepEqual(
    { kind: start.kind, root: start.root, model: start.model, mode: start.mode, access: start.access, reasoning: start.reasoning, messages: start.messages },
    { kind: "codex", root: "/w", model: "gpt-5", mode: "Plan", access: "auto", reasoning: "high", messages: [{ role: "user", content: "do it" }] }
  );
  assert.ok(start.system.endsWith("Analyze and plan only; do not modify files or execute commands.\nExtra rule"), start.system);
  // No effort: no "reasoning" member.
  await drive(b, b.wb.runAgent(CODEX, "gpt-5", chat, undefined, placeholder, "Agent", () => {}, "", ""));
  assert.equal("reasoning" in rt.starts()[1], false);
});

test("usage: resumed turns count the difference, cache reads count as prompt, anything odd is null", () => {
  const { wbAgentUsage } = workbenchFunctions(["agents.js"], ["wbAgentUsage"]);
  const cases = [
    // usage, baseline, resumed, expected
    [{ input_tokens: 100, output_tokens: 20 }, null, false, { promptTokens: 100, completionTokens: 20, totalTokens: 120, cachedTokens: null, estimated: false }],
    [{ input_tokens: 150, output_tokens: 30, cached_tokens: 90 }, { input_tokens: 100, output_tokens: 20, cached_tokens: 60 }, true,
      { promptTokens: 50, completionTokens: 10, totalTokens: 60, cachedTokens: 30, estimated: false }],
    [{ input_tokens: 150, output_tokens: 30, cached_tokens: 90 }, { input_tokens: 100, output_tokens: 20 }, true,
      { promptTokens: 50, completionTokens: 10, totalTokens: 60, cachedTokens: null, estimated: false }],
    [{ input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 40, cache_creation_input_tokens: 7, cached_tokens: 3 }, null, false,
      { promptTokens: 57, completionTokens: 5, totalTokens: 62, cachedTokens: 40, estimated: false }],
    [{ input_tokens: 150, output_tokens: 30 }, null, true, null],
    [{ input_tokens: 150, output_tokens: 30 }, { output_tokens: 20 }, true, null],
    [{ input_tokens: 150, output_tokens: 10 }, { input_tokens: 100, output_tokens: 20 }, true, null],
    [{ input_tokens: 90, output_tokens: 30 }, { input_tokens: 100, output_tokens: 20 }, true, null],
    [{ output_tokens: 30 }, null, false, null],
    [{ input_tokens: 30 }, null, false, null],
    [null, null, false, null],
  ];
  for (const [usage, baseline, resumed, expected] of cases) {
    assert.deepEqual(plain(wbAgentUsage(usage, baseline, resumed)), expected, JSON.stringify([usage, baseline, resumed]));
  }
});

test("a resumed turn reports the difference from the stored usage, and null when it went down", async () => {
  const totals = [{ input_tokens: 100, output_tokens: 20 }, { input_tokens: 160, output_tokens: 35 }, { input_tokens: 170, output_tokens: 30 }];
  let turnNo = 0;
  const rt = scriptedRuntime(() => [done({ usage: totals[turnNo++] })]);
  const b = await workbenchPage({ native: rt.native });
  const chat = b.state.chats.find((c) => c.id === "c1");
  chat.messages.push({ role: "user", content: "q" });
  const usages = [];
  for (let i = 0; i < 3; i++) {
    const r = await drive(b, b.wb.runAgent(CODEX, "gpt-5", chat, undefined, null, "Agent"));
    usages.push(r.usage && [r.usage.promptTokens, r.usage.completionTokens]);
    chat.messages.push({ role: "assistant", content: r.text }, { role: "user", content: "q" + i });
  }
  assert.deepEqual(usages, [[100, 20], [60, 15], null]);
});

test("the placeholder follows the polls; an approval asks the user and answers; the result is complete", async () => {
  const rt = scriptedRuntime(() => [
    { status: "installing", trace: ["install: codex"] },
    { text: "Work", trace: ["install: codex", "reasoning: hm", "commandExecution: make"], approval: { id: 7, tool: "run_command", input: { command: "make" } }, status: "approval" },
    { text: "Work done", trace: ["install: codex", "reasoning: hm", "commandExecution: make"], generatedImages: ["/g/a.png", "https://x/y.png", "bad\u0000"], imagePending: false },
    done({
      text: "Work done", reasoningSummary: "Because", trace: ["install: codex", "reasoning: hm", "commandExecution: make"],
      generatedImages: ["/g/a.png"], rateLimits: { primary: { usedPercent: 5 } },
    }),
  ]);
  const b = await workbenchPage({ native: rt.native });
  const chat = b.state.chats.find((c) => c.id === "c1");
  const placeholder = { role: "assistant", content: "", imagePending: true };
  chat.messages.push({ role: "user", content: "go" }, placeholder);
  const seen = [];
  const run = b.wb.runAgent(CODEX, "gpt-5", chat, undefined, placeholder, "Agent", () =>
    seen.push([placeholder.content, placeholder.progress, placeholder.actions.map((a) => a.name).join(","), placeholder.imagePending, placeholder.images.length]));
  await until(b, () => rt.starts().length === 1);
  assert.equal(b.doc.getElementById("workbenchToggleBtn").textContent, "▥ 1");
  await until(b, () => b.doc.querySelector("[data-wb-permission].is-visible"));
  const dialog = b.doc.querySelector("[data-wb-permission].is-visible");
  assert.equal(dialog.querySelector(".wb-permission-preview").textContent, "make");
  dialog.querySelector("[data-answer=allow]").dispatchEvent(new b.w.MouseEvent("click", { bubbles: true }));
  const result = await drive(b, run);
  assert.deepEqual(seen, [
    ["", "Installing agent", "install", true, 0],
    ["Work", "Waiting for approval", "install,commandExecution", true, 0],
    ["Work done", "", "install,commandExecution", false, 1],
    // The reasoning summary came with the last poll.
    ["Work done", "", "install,commandExecution", false, 1],
  ]);
  assert.deepEqual(rt.log.filter((e) => e.action === "answer").map((e) => e.body), [{ id: "job-1", requestId: 7, allow: true }]);
  assert.deepEqual(plain(result), {
    text: "Work done",
    reasoningSummary: "Because",
    actions: [{ name: "install" }, { name: "commandExecution" }],
    images: [{ kind: "file", path: "/g/a.png", name: "a.png" }],
    rateLimits: { primary: { usedPercent: 5 } },
    usage: { promptTokens: 100, completionTokens: 20, totalTokens: 120, cachedTokens: null, estimated: false },
    trace: { planner: "Codex", workers: ["install: codex", "reasoning: hm", "commandExecution: make"].map((label) => ({ label, ok: true })) },
  });
  assert.equal(b.doc.getElementById("workbenchToggleBtn").textContent, "▥");
  // An empty answer reads "Done"; an error status ends the run with its translated text.
  const rt2 = scriptedRuntime((body) => (body.model === "m-err" ? [{ status: "error", error: "Agent runtime timed out" }] : body.model === "m-stop" ? [{ status: "stopped" }] : [done({ text: "" })]));
  const ru = await workbenchPage({ native: rt2.native, lang: "ru" });
  const c = ru.state.chats.find((x) => x.id === "c1");
  assert.equal((await drive(ru, ru.wb.runAgent(CLAUDE, "m", c, undefined, null))).text, "Готово");
  await assert.rejects(drive(ru, ru.wb.runAgent(CLAUDE, "m-err", c, undefined, null)), { message: "Время ожидания агента истекло" });
  await assert.rejects(drive(ru, ru.wb.runAgent(CLAUDE, "m-stop", c, undefined, null)), { message: "Агент остановлен" });
});

test("the first poll goes out once the run's start is drawn, at once on a hidden page, at the latest after 100 ms", async () => {
  // [page, its visibility, whether frames come, the fake clock's range for start -> first poll]
  const cases = [
    ["visible", "visible", true, [16, 99]],
    ["hidden", "hidden", false, [0, 15]],
    ["frames held back", "visible", false, [100, 199]],
  ];
  for (const [name, visibility, frames, [least, most]] of cases) {
    const at = {};
    let clock = null;
    const rt = scriptedRuntime(() => [done()]);
    const b = await workbenchPage({
      native: (path, body, url) => {
        const action = path.slice("/api/runtime/".length);
        if (clock && !(action in at)) at[action] = clock.now;
        return rt.native(path, body, url);
      },
    });
    clock = b.page.clock;
    Object.defineProperty(b.doc, "visibilityState", { value: visibility, configurable: true });
    if (!frames) b.w.requestAnimationFrame = () => 0;
    const chat = b.state.chats.find((c) => c.id === "c1");
    assert.equal((await drive(b, b.wb.runAgent(CODEX, "gpt-5", chat, undefined, null))).text, "Answer", name);
    const wait = at.poll - at.start;
    assert.ok(wait >= least && wait <= most, `${name}: the first poll came ${wait} ms after the start`);
  }
});

test("an abort sends one stop, waits for it, and ends with an abort error", async () => {
  let release;
  const stopped = new Promise((resolve) => (release = resolve));
  const rt = scriptedRuntime(() => [{ text: "partial" }], { stop: () => stopped.then(() => ({ ok: true })) });
  const b = await workbenchPage({ native: rt.native });
  const chat = b.state.chats.find((c) => c.id === "c1");
  const controller = new b.w.AbortController();
  let outcome = null;
  b.wb.runAgent(CODEX, "gpt-5", chat, controller.signal, null).then(() => (outcome = "resolved"), (e) => (outcome = e.name));
  await until(b, () => rt.log.some((e) => e.action === "poll"));
  controller.abort();
  controller.abort();
  await b.page.clock.advance(1000);
  assert.equal(outcome, null, "the run waits for its stop");
  assert.deepEqual(rt.log.filter((e) => e.action === "stop").map((e) => e.body), [{ id: "job-1" }]);
  release();
  await b.page.clock.advance(100);
  assert.equal(outcome, "AbortError");
  assert.equal(b.doc.getElementById("workbenchToggleBtn").textContent, "▥");
  // Already aborted: nothing starts.
  await assert.rejects(b.wb.runAgent(CODEX, "gpt-5", chat, controller.signal, null), { name: "AbortError" });
  assert.equal(rt.starts().length, 1);
});

test("a moot answer keeps polling; any other failure in the loop stops the job once and is rethrown", async () => {
  const rt = scriptedRuntime(
    (body) =>
      body.model === "moot"
        ? [{ approval: { id: 1, tool: "Bash", input: { command: "ls" } } }, { approval: { id: 2, tool: "Bash", input: { command: "pwd" } } }, done()]
        : [{ text: "half" }, { ok: false, error: "Session not found" }],
    { answer: (body) => (body.requestId === 1 ? { ok: false, error: "Approval is no longer pending" } : { ok: false, error: "Session input is closed" }) }
  );
  const b = await workbenchPage({ native: rt.native });
  const chat = b.state.chats.find((c) => c.id === "c1");
  const run = b.wb.runAgent(CLAUDE, "moot", chat, undefined, null);
  for (let i = 0; i < 2; i++) {
    await until(b, () => b.doc.querySelector("[data-wb-permission].is-visible"));
    b.doc.querySelector("[data-wb-permission].is-visible").querySelector("[data-answer=decline]").dispatchEvent(new b.w.MouseEvent("click", { bubbles: true }));
  }
  assert.equal((await drive(b, run)).text, "Answer");
  assert.equal(rt.log.filter((e) => e.action === "stop").length, 0);

  await assert.rejects(drive(b, b.wb.runAgent(CLAUDE, "broken", chat, undefined, null)), { message: "Session not found" });
  assert.deepEqual(rt.log.filter((e) => e.action === "stop").map((e) => e.body), [{ id: "job-2" }]);
});

test("teams: the count's bounds, three analysts at most in flight, failures and the executing turn's message", async () => {
  let inFlight = 0;
  let most = 0;
  const rt = scriptedRuntime((body) => {
    const analyst = body.mode === "Plan" && /Analyst task (\d+)/.exec(body.messages.at(-1).content);
    const n = analyst ? Number(analyst[1]) : 0;
    inFlight++;
    most = Math.max(most, inFlight);
    const end = (reply) => () => (inFlight--, reply);
    if (n === 2 || (analyst && body.model === "m-fail")) return [{ text: "..." }, end({ status: "error", error: "Codex did not complete the turn. Check the account limit and model." })];
    return [{ text: "..." }, end(done({ text: analyst ? "report " + n : "Executed" }))];
  });
  const b = await workbenchPage({ native: rt.native });
  const chat = b.state.chats.find((c) => c.id === "c1");
  chat.messages.push({ role: "user", content: "task" });
  for (const [count, analysts] of [[0, 1], ["x", 1], [100, 64]]) {
    const before = rt.starts().length;
    most = 0;
    await drive(b, b.wb.runTeam(CODEX, "gpt-5", chat, undefined, null, "Agent", { count }), 600000);
    const starts = rt.starts().slice(before);
    assert.equal(starts.filter((s) => s.mode === "Plan").length, analysts, String(count));
    assert.equal(starts.at(-1).mode, "Agent");
    assert.ok(most <= 3, `at most three in flight, saw ${most}`);
  }

  const placeholder = { role: "assistant", content: "" };
  chat.messages.push(placeholder);
  const roles = [{ label: "Tester", prompt: "Check the tests." }, { label: "Critic", prompt: "Find the risks." }];
  const result = await drive(b, b.wb.runTeam(CODEX, "gpt-5", chat, undefined, placeholder, "Plan", { count: 3, roles, direct: [{ prompt: "Read the API." }] }));
  const starts = rt.starts().slice(-4);
  // The three start together; each hashes its history first, so their starts
  // may reach the runtime in any order.
  assert.deepEqual(starts.slice(0, 3).map((s) => s.messages.at(-1).content).sort(), [
    "Analyst task 1/3: Read the API.\nAnalysis only; do not modify files.",
    "Analyst task 2/3: Find the risks.\nAnalysis only; do not modify files.",
    "Analyst task 3/3: Check the tests.\nAnalysis only; do not modify files.",
  ]);
  // The analysts see the conversation without the placeholder.
  assert.deepEqual(starts[0].messages.slice(0, -1).map((m) => m.content), chat.messages.filter((m) => m !== placeholder).map((m) => m.content));
  assert.equal(starts[3].mode, "Plan");
  assert.equal(
    starts[3].messages.at(-1).content,
    "Requested analyst reports:\n1. report 1\n\n2. Error: Codex did not complete the turn. Check the account limit and model.\n\n3. report 3\n\nComplete the original task and follow the user instructions."
  );
  assert.equal(result.text, "Executed");
  assert.deepEqual(plain(result.trace), {
    planner: "gpt-5",
    workers: [{ label: "Tester 1", ok: true }, { label: "Analyst 2", ok: false }, { label: "Tester 3", ok: true }],
  });
  // The analysts' progress stays on the placeholder; the executing turn's polls then show its own phase.
  assert.deepEqual(plain(placeholder.agent), { planner: "gpt-5", workers: plain(result.trace.workers) });
  // The copies' threads stay off the chat.
  assert.equal(chat.codexSession, undefined);

  // No analyst succeeded.
  await assert.rejects(drive(b, b.wb.runTeam(CODEX, "m-fail", chat, undefined, null, "Agent", { count: 2 })), {
    message: "No analyst completed the request. Check the subscription and limits.",
  });
});
