// Agent turns in Chromium against kelvaris-headless with the fake `codex` and
// `claude` (tests/fakes/main_fake_cli.cpp) first on its PATH: in Agent mode
// the agent asks to run a command, the page's dialog shows it and "Allow once"
// answers it; the next message resumes the Codex thread; "/agent 5" runs five
// analysts and one executing turn; a second chat answers while a turn runs;
// an agent that exits mid-turn leaves the page to a direct request, its job
// told to stop. Each job reads its script from "fake-cli.json" in the working
// folder. Nothing leaves 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { bootApp, launchBrowser, startHost, tempHome } from "../support/browser.mjs";
import { expect, jwt, linesRead as readLines, note, send } from "../support/fake-cli.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE_CLI = process.env.KELVARIS_FAKE_CLI_PATH || join(BUILD_DIR, "tests/fake_cli");
const WAIT = { timeout: 60000 };
const DIRECT = "Direct answer";

let folder;
let work;
let recordPath;
let home;
let browser;
let host;
let page;
let errors;
const savedEnv = {};

// A direct Claude Code request, wherever it runs.
const directRule = {
  program: "claude",
  args_prefix: ["--print", "--output-format", "json"],
  actions: [{ read_stdin: true }, { print: JSON.stringify({ type: "result", is_error: false, result: DIRECT, usage: { input_tokens: 5, output_tokens: 2 } }) + "\n" }],
};
// Every job of the next turns follows `actions`.
function script(actions) {
  writeFileSync(join(work, "fake-cli.json"), JSON.stringify({ record: recordPath, rules: [directRule], default: actions }));
}
function codex(turn, threadMethod = "thread/start", thread = "th-1", total = { inputTokens: 120, outputTokens: 30 }) {
  return [
    expect("initialize"), send({ id: 1, result: { userAgent: "fake" } }), expect("initialized"), expect("account/login/start"),
    send({ id: 2, result: {} }), expect(threadMethod), send({ id: 3, result: { thread: { id: thread } } }),
    expect("turn/start"), send({ id: 4, result: { turn: { id: "tu-1" } } }),
    ...turn,
    note("thread/tokenUsage/updated", { tokenUsage: { total } }),
    note("turn/completed", { turn: { status: "completed" } }),
    { hang: true },
  ];
}
function claude(turn) {
  return [
    expect("control_request"),
    send({ type: "control_response", response: { subtype: "success", request_id: "kelvaris-init", response: {} } }),
    expect("user"),
    ...turn,
  ];
}
const claudeResult = (text) => send({ type: "result", subtype: "success", is_error: false, result: text, usage: { input_tokens: 7, output_tokens: 2 } });

// Every line the fakes read, in order. Runs that overlap (the analysts) write
// their lines into the one record as they come, so lines are not sorted by run.
const linesRead = () => readLines(recordPath);
// The Codex turns started so far, as the app-server was asked.
const turnStarts = () => linesRead().filter((l) => l.includes('"method":"turn/start"')).map((l) => JSON.parse(l));

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-runs-e2e-"));
  const bin = join(folder, "bin");
  mkdirSync(bin);
  for (const name of ["codex", "claude"]) symlinkSync(FAKE_CLI, join(bin, name));
  work = join(folder, "work");
  mkdirSync(work);
  recordPath = join(folder, "record.jsonl");
  const scenarioPath = join(folder, "scenario.json");
  writeFileSync(scenarioPath, JSON.stringify({ record: recordPath, rules: [directRule, { program: "claude", args: ["--version"], actions: [{ print: "2.1.0 (Claude Code)\n" }] }], default: [] }));
  for (const name of ["PATH", "KELVARIS_FAKE_CLI_SCENARIO", "KELVARIS_CONNECT_TO", "CODEX_HOME", "CLAUDE_CONFIG_DIR"]) savedEnv[name] = process.env[name];
  process.env.PATH = `${bin}:${process.env.PATH || "/usr/bin:/bin"}`;
  process.env.KELVARIS_FAKE_CLI_SCENARIO = scenarioPath;
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9,registry.npmjs.org:443:127.0.0.1:9,chatgpt.com:443:127.0.0.1:9";
  delete process.env.CODEX_HOME;
  delete process.env.CLAUDE_CONFIG_DIR;
  for (const name of ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]) delete process.env[name];
  home = tempHome();
  // The CLIs' own logins, which the guest profile uses.
  const exp = Math.floor(Date.now() / 1000) + 3600;
  mkdirSync(join(home.dir, ".codex"));
  writeFileSync(join(home.dir, ".codex/auth.json"), JSON.stringify({ auth_mode: "chatgpt", tokens: { access_token: jwt({ exp }), account_id: "acct-1" } }));
  mkdirSync(join(home.dir, ".claude"));
  writeFileSync(join(home.dir, ".claude/.credentials.json"), JSON.stringify({ claudeAiOauth: { accessToken: "sk-ant-oat01-e2e", refreshToken: "r", expiresAt: exp * 1000, subscriptionType: "max" } }));
  browser = await launchBrowser();
  host = await startHost(home.dir);
  ({ page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true }));
  await page.evaluate((root) => {
    state.lang = "en";
    applyLanguage("en");
    const sub = (id, provider, label, model) => ({ id, provider: id, label, secret: "@kelvaris-vault", baseUrl: "", subscription: provider, customModel: model, validation: { status: "connected", models: [model] } });
    state.keys = state.keys.filter((k) => !k.subscription).concat([sub("openai-subscription", "openai", "ChatGPT", "gpt-5"), sub("claude-subscription", "anthropic", "Claude", "opus")]);
    state.agentWorkspace = root;
    state.agentAccess = "ask";
  }, work);
});
after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (home) home.remove();
  if (folder) rmSync(folder, { recursive: true, force: true });
  for (const [name, value] of Object.entries(savedEnv)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
});

// Sends `text` from the main composer on `keyId` in Agent mode and waits for the turn's end.
async function turn(keyId, model, text, { approve } = {}) {
  const count = await page.evaluate(() => (getActiveChat() ? getActiveChat().messages.length : 0));
  await page.evaluate(({ keyId, model }) => {
    state.activeKeyId = keyId;
    state.activeModel = model;
    state.modeIdx = MODES.findIndex((m) => m.id === "agent");
  }, { keyId, model });
  await page.fill("#promptInput", text);
  await page.press("#promptInput", "Enter");
  if (approve) {
    const dialog = page.getByRole("dialog", { name: "Allow this command?" });
    await dialog.waitFor({ state: "visible", ...WAIT });
    assert.equal(await dialog.locator(".wb-permission-preview").textContent(), approve);
    await dialog.getByRole("button", { name: "Allow once" }).click();
  }
  await page.waitForFunction((n) => !state.isGenerating && getActiveChat() && getActiveChat().messages.length > n, count, WAIT);
  return page.evaluate(() => getActiveChat().messages.at(-1));
}

test("Codex: an approved command, a resumed thread, five analysts and one executing turn", async () => {
  script(codex([
    note("item/started", { item: { type: "commandExecution", id: "c1", command: "touch made.txt" } }),
    send({ id: 0, method: "item/commandExecution/requestApproval", params: { itemId: "c1", command: "touch made.txt", cwd: work } }),
    expect({ id: 0 }),
    note("item/agentMessage/delta", { delta: "Changed." }),
  ]));
  await page.evaluate(() => createNewChat());
  const first = await turn("openai-subscription", "gpt-5", "Make a change", { approve: "touch made.txt" });
  assert.equal(first.content, "Changed.");
  assert.ok(linesRead().includes('{"id":0,"result":{"decision":"accept"}}'), JSON.stringify(linesRead()));
  assert.equal(await page.evaluate(() => getActiveChat().codexSession.id), "th-1");

  // The next message resumes the thread: only the new message goes out.
  script(codex([note("item/agentMessage/delta", { delta: "Resumed." })], "thread/resume", "th-1", { inputTokens: 200, outputTokens: 45 }));
  const second = await turn("openai-subscription", "gpt-5", "And now this");
  assert.equal(second.content, "Resumed.");
  const resume = JSON.parse(linesRead().filter((l) => l.includes('"thread/resume"')).at(-1));
  assert.equal(resume.params.threadId, "th-1");
  assert.equal(turnStarts().at(-1).params.input[0].text, "And now this");
  // A resumed thread reports its totals: the turn counts what it added.
  assert.deepEqual([first.usage.promptTokens, first.usage.completionTokens], [120, 30]);
  assert.deepEqual([second.usage.promptTokens, second.usage.completionTokens], [80, 15]);

  // "/agent 5": five read-only analysts, then one turn in the chat's mode.
  script(codex([note("item/agentMessage/delta", { delta: "Report." })], "thread/start", "th-team"));
  const before = turnStarts().length;
  const team = await turn("openai-subscription", "gpt-5", "/agent 5 check the project");
  assert.equal(team.content, "Report.");
  const started = turnStarts().slice(before).map((t) => t.params.input[0].text);
  assert.equal(started.length, 6);
  assert.equal(started.filter((t) => /Analyst task \d\/5: /.test(t)).length, 5);
  // A new thread reads the whole conversation, the reports last.
  assert.match(started.at(-1), /<message role="user">\nRequested analyst reports:\n1\. Report\.\n\n2\. Report\.[\s\S]*5\. Report\.\n\nComplete the original task/);
  assert.deepEqual(team.agent.workers.map((w) => w.ok), [true, true, true, true, true]);
  assert.deepEqual(errors, []);
});

test("Claude Code: an approved Bash command, then a second chat answers while a turn runs", async () => {
  script(claude([
    send({ type: "assistant", message: { content: [{ type: "text", text: "Let me run it." }] } }),
    send({ type: "control_request", request_id: "perm-1", request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "ls -la" } } }),
    expect("control_response"),
    claudeResult("Listed."),
    { hang: true },
  ]));
  await page.evaluate(() => createNewChat());
  const answer = await turn("claude-subscription", "opus", "List the files", { approve: "ls -la" });
  assert.equal(answer.content, "Listed.");
  assert.deepEqual([answer.usage.promptTokens, answer.usage.completionTokens], [7, 2]);
  assert.ok(linesRead().some((l) => l.includes('"request_id":"perm-1"') && l.includes('"behavior":"allow"')), JSON.stringify(linesRead()));

  // A slow turn in the main chat; meanwhile the second chat asks Claude directly.
  script(claude([{ sleep_ms: 4000 }, claudeResult("Slow one.")]));
  const mainTurn = turn("claude-subscription", "opus", "Take your time");
  await page.waitForFunction(() => state.isGenerating, null, WAIT);
  const tabId = await page.evaluate(() => {
    const tab = kelvarisWorkbench.openChat();
    tab.keyId = "claude-subscription";
    tab.model = "opus";
    tab.mode = "Ask";
    kelvarisWorkbench.refresh();
    return tab.id;
  });
  // Typed and sent in one task, so that none of the running turn's redraws
  // comes between the typing, the pointer's press and its release (on a
  // loaded two-core machine the sent message was once never taken).
  await page.evaluate((id) => {
    const input = document.getElementById(`${id}-promptInput`);
    input.value = "Quick question";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById(`${id}-sendBtn`).click();
  }, tabId);
  await page.waitForFunction((id) => {
    const tab = kelvarisWorkbench.tabs().find((t) => t.id === id);
    const chat = tab && state.chats.find((c) => c.id === tab.chatId);
    return chat && chat.messages.length === 2 && !tab.busy;
  }, tabId, WAIT);
  assert.equal(await page.evaluate(() => state.isGenerating), true, "the main turn still runs");
  const side = await page.evaluate((id) => {
    const tab = kelvarisWorkbench.tabs().find((t) => t.id === id);
    return state.chats.find((c) => c.id === tab.chatId).messages.map((m) => m.content);
  }, tabId);
  assert.deepEqual(side, ["Quick question", DIRECT]);
  assert.equal(await page.locator(`#workbenchDock .wb-chat-messages`).textContent().then((t) => t.includes(DIRECT)), true);
  assert.equal((await mainTurn).content, "Slow one.");
  await page.evaluate(() => kelvarisWorkbench.close());
  assert.deepEqual(errors, []);
});

test("an agent that exits mid-turn: its job is told to stop and the page answers through a direct request", async () => {
  script(claude([send({ type: "assistant", message: { content: [{ type: "text", text: "partial" }] } }), { exit: 1 }]));
  const stops = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/runtime/stop")) stops.push(JSON.parse(r.postData()).id);
  });
  await page.evaluate(() => createNewChat());
  const answer = await turn("claude-subscription", "opus", "Try this");
  assert.equal(answer.content, DIRECT);
  assert.equal(stops.length, 1);
  const job = await page.evaluate((id) => fetch("/api/runtime/poll?id=" + encodeURIComponent(id)).then((r) => r.json()), stops[0]);
  assert.notEqual(job.status, "running");
  assert.deepEqual(errors, []);
});
