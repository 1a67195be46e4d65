// The built-in tool agent in jsdom against a scripted native side: the step
// limit, native tool calls against text blocks, the request's shape per
// provider, the tolerant reader, the tool results' cut, consent by access
// and mode, and the page's own tool, access and folder in every tool request.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage, key } from "./support/chat.mjs";
import { json } from "./support/page.mjs";

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// A page whose native side answers the workspace routes: `tool(body)` answers
// "/api/ws/tool" (an object, or text), `info` "/api/ws/info".
async function agentPage({ lang = "en", shell = "bash", info, tool, providers, access = "ask", prefs = {} } = {}) {
  const tools = [];
  const infos = [];
  const native = { info: info || { ok: true, root: "/home/u/proj", exists: true } };
  const extra = async (req) => {
    const url = new URL(req.url, "http://127.0.0.1:4000/");
    if (url.pathname === "/api/runtime/status") return json({ ok: true, shell, commandShell: shell });
    if (url.pathname === "/api/ws/info") {
      infos.push(url.searchParams.get("root"));
      return json(native.info);
    }
    if (url.pathname === "/api/ws/tool") {
      const body = JSON.parse(req.body);
      tools.push(body);
      const answer = tool ? await tool(body) : { ok: true, content: "file text" };
      return new Response(typeof answer === "string" ? answer : JSON.stringify(answer), { status: 200 });
    }
    return undefined;
  };
  const p = await chatPage({ data: { prefs: Object.assign({ lang }, prefs) }, extra, providers });
  const asked = [];
  p.win.__permission = true;
  p.win.kelvarisWorkbench = {
    accessFor: () => access,
    root: (chat) => (chat && chat.workspace) || "/home/u/proj",
    permission: async (name, input) => {
      asked.push([name, plain(input)]);
      return p.win.__permission;
    },
  };
  p.ev(`window.__chat = { id: "c1", title: "t", workspace: "/home/u/proj", messages: [
      { role: "user", content: "fix the parser" },
      { role: "assistant", content: "   " },
      { role: "assistant", content: "May I?", approval: { id: "a1" } },
    ] };
    state.chats = [window.__chat]; state.activeChatId = "c1";`);
  p.tools = tools;
  infos.length = 0;
  p.infos = infos;
  p.native = native;
  p.asked = asked;
  // Runs the agent with a scripted requestStep: replies[i] is step i's {text, nativeCalls}.
  p.script = async (replies, options = "{}") => {
    p.win.__replies = replies;
    p.win.__histories = [];
    p.ev(`window.__placeholder = { role: "assistant", content: "", model: "m" };`);
    const r = await p.ev(`runToolAgent(state.keys[0] || null, "model-x", window.__chat, new AbortController().signal, window.__placeholder,
      Object.assign({ requestStep: async (history) => {
        window.__histories.push(JSON.parse(JSON.stringify(history)));
        const r = window.__replies[Math.min(window.__histories.length - 1, window.__replies.length - 1)];
        return Object.assign({ usage: { promptTokens: 10, completionTokens: 2, totalTokens: 0 } }, r);
      } }, ${options}))`);
    return plain(r);
  };
  p.histories = () => plain(p.win.__histories);
  return p;
}

const block = (name, args) => `<tool_call>${JSON.stringify({ name, arguments: args })}</tool_call>`;
const native = (id, name, args) => ({ id, type: "function", function: { name, arguments: JSON.stringify(args) } });

test("step limit: 1 allows 3 steps, 50 allows 30, a missing value 12", async () => {
  const p = await agentPage({ lang: "ru" });
  for (const [steps, want] of [[1, 3], [50, 30], [undefined, 12], [0, 12]]) {
    p.ev(`state.agentMaxSteps = ${steps === undefined ? "undefined" : steps}`);
    const r = await p.script([{ text: block("read_file", { path: "a.txt" }) }]);
    assert.equal(p.histories().length, want, String(steps));
    assert.equal(r.text, `Достигнут лимит шагов (${want}). Остановился, чтобы не зацикливаться.`);
    assert.deepEqual(r.usage, { promptTokens: 10 * want, completionTokens: 2 * want, totalTokens: 12 * want, estimated: false });
    assert.equal(r.trace.workers.length, want);
  }
  p.win.close();
});

test("a run: history, text blocks in order, native calls, actions, trace and the final answer", async () => {
  const p = await agentPage({
    tool: (b) => (b.path === "missing.txt" ? { ok: false, error: "No such file" } : { ok: true, content: `text of ${b.path || b.cmd}` }),
  });
  p.ev(`state.agentMaxSteps = 5`);
  const r = await p.script([
    { text: `Looking.\n${block("read_file", { path: "a.txt" })}\n<TOOL_CALL>\n{'name': 'read_file', 'arguments': {'path': 'missing.txt',},}\n</Tool_Call>` },
    { text: "", nativeCalls: [native("n1", "list_dir", { path: "." }), { function: { arguments: "{}" } }, native("n2", "run_command", { cmd: "ls -la" })] },
    { text: "  Done: the parser is fixed.  " },
  ]);
  assert.equal(r.text, "Done: the parser is fixed.");
  assert.deepEqual(r.trace, {
    planner: "OS tools",
    workers: [
      { label: "read_file: a.txt", model: "", ok: true, tokens: 0 },
      { label: "read_file: missing.txt", model: "", ok: false, tokens: 0 },
      { label: "list_dir: .", model: "", ok: true, tokens: 0 },
      { label: "run_command: ls -la", model: "", ok: true, tokens: 0 },
    ],
  });
  const [first, second, third] = p.histories();
  // The chat's messages without blank ones and approvals.
  assert.deepEqual(first.slice(1), [{ role: "user", content: "fix the parser" }]);
  assert.equal(first[0].role, "system");
  assert.deepEqual(second.slice(2).map((m) => [m.role, m.content]), [
    ["assistant", first.length && `Looking.\n${block("read_file", { path: "a.txt" })}\n<TOOL_CALL>\n{'name': 'read_file', 'arguments': {'path': 'missing.txt',},}\n</Tool_Call>`],
    ["user", '[Tool result: read_file]\n{"ok":true,"content":"text of a.txt"}'],
    ["user", '[Tool result: read_file]\n{"ok":false,"error":"No such file"}'],
  ]);
  const afterNative = third.slice(second.length);
  assert.deepEqual(afterNative[0].tool_calls.map((c) => c.id), ["n1", "n2"], "the nameless call is left out");
  assert.deepEqual(afterNative.slice(1), [
    { role: "tool", tool_call_id: "n1", name: "list_dir", content: '{"ok":true,"content":"text of ."}' },
    { role: "tool", tool_call_id: "n2", name: "run_command", content: '{"ok":true,"content":"text of ls -la"}' },
  ]);
  const placeholder = plain(p.ev("window.__placeholder"));
  assert.equal(placeholder.model, "model-x · OS agent");
  assert.deepEqual(placeholder.actions.map((a) => [a.name, a.status]), [
    ["read_file", "completed"], ["read_file", "error"], ["list_dir", "completed"], ["run_command", "completed"],
  ]);
  assert.deepEqual(placeholder.agent.workers.length, 4);
  assert.deepEqual(p.asked.map((a) => a[0]), ["run_command"], "ask: only the command needed consent");
  assert.deepEqual(p.infos, ["/home/u/proj"]);

  // A reply of unreadable blocks only ends the run with its text.
  const bad = "<tool_call>{name: read_file, arguments: }</tool_call>";
  const end = await p.script([{ text: bad }]);
  assert.equal(end.text, bad);
  p.win.close();
});

test("the workspace must exist: the error in both languages, and the resolved root in every tool call", async () => {
  const p = await agentPage();
  for (const [lang, want] of [
    ["ru", "Workspace не выбран. Настройки → Встроенный агент → «Выбрать папку»."],
    ["en", 'Workspace is not set. Settings → Built-in agent → "Choose folder".'],
  ]) {
    p.ev(`state.lang = ${JSON.stringify(lang)}`);
    for (const info of [{ ok: true, root: "/gone", exists: false }, { ok: false, error: "x" }, "not json"]) {
      p.native.info = info;
      await assert.rejects(p.script([{ text: "hi" }]), (err) => err.message === want);
    }
  }
  p.native.info = { ok: true, root: "/real/proj", exists: true };
  await p.script([{ text: block("list_dir", {}) }, { text: "ok" }]);
  assert.equal(p.tools[0].root, "/real/proj");
  p.win.close();
});

test("native tools or text blocks, by provider, model and setting", async () => {
  const p = await agentPage();
  const cases = [
    [key("openai"), "gpt-5.2", true],
    [key("openai"), "gpt-6", false],
    [key("openai"), "GPT-6-mini", false],
    [key("openai"), "gpt-6.1", false],
    [key("openai"), "gpt-60", true],
    [key("openai"), "gpt-6o", true],
    [key("openrouter"), "openai/gpt-6", true],
    [key("deepseek"), "deepseek-chat", true],
    [key("ollama"), "llama3", false],
    [key("gemini"), "gemini-3-pro", false],
    [key("anthropic"), "claude-x", false],
    [key("openai", { subscription: "openai" }), "gpt-5.2", false],
  ];
  for (const [k, model, want] of cases) {
    p.win.__k = k;
    assert.equal(p.ev(`agentUsesNativeTools(window.__k, ${JSON.stringify(model)})`), want, `${k.provider} ${model}`);
  }
  p.ev(`state.agentNativeTools = false`);
  p.win.__k = key("deepseek");
  assert.equal(p.ev(`agentUsesNativeTools(window.__k, "deepseek-chat")`), false);
  p.win.close();
});

test("a native step: address, headers, body, effort fields, usage and errors", async () => {
  const seen = [];
  let reply = { status: 200, body: { choices: [{ message: { content: "hi", tool_calls: [native("c1", "read_file", { path: "x" })] } }], usage: { prompt_tokens: 7, completion_tokens: 3, total_tokens: 0, prompt_tokens_details: { cached_tokens: 4 } } } };
  const p = await agentPage({
    providers: (payload) => {
      seen.push(payload);
      return reply;
    },
  });
  await p.ev("learnAgentShell()");
  const step = async (k, model, effort) => {
    p.win.__k = k;
    return plain(await p.ev(`agentRequestStep(window.__k, ${JSON.stringify(model)}, window.__chat, [{role: "system", content: "S"}, {role: "user", content: "U"}], undefined, { reasoningEffort: ${JSON.stringify(effort)} })`));
  };
  const r = await step(key("openrouter", { secret: "sk-or-1" }), "openai/gpt-5", "high");
  assert.equal(r.text, "hi");
  assert.equal(r.nativeCalls[0].id, "c1");
  assert.deepEqual(r.usage, { promptTokens: 7, completionTokens: 3, totalTokens: 10, estimated: false, cachedTokens: 4 });
  const last = () => seen[seen.length - 1];
  assert.equal(last().url, "https://openrouter.ai/api/v1/chat/completions");
  assert.match(last().headersText, /Authorization: Bearer sk-or-1/);
  assert.match(last().headersText, /X-Title: Kelvaris/);
  const body = JSON.parse(last().bodyText);
  assert.deepEqual(Object.keys(body).sort(), ["messages", "model", "reasoning", "temperature", "tool_choice", "tools"]);
  assert.deepEqual([body.temperature, body.tool_choice, body.reasoning], [0.2, "auto", { effort: "high" }]);
  assert.deepEqual(body.tools.map((t) => t.function.name), ["list_dir", "read_file", "search_files", "write_file", "edit_file", "run_command"]);
  assert.deepEqual(body.tools[5].function.parameters.required, ["cmd"]);
  assert.match(body.tools[5].function.description, /^Run a shell command with bash inside the workspace\./);

  // Effort fields per provider.
  const fields = (provider, effort) => plain(p.ev(`agentEffortFields({ temperature: 0.2 }, ${JSON.stringify(provider)}, ${JSON.stringify(effort)})`));
  const table = [
    ["openrouter", "low", { temperature: 0.2, reasoning: { effort: "low" } }],
    ["deepseek", "none", { temperature: 0.2, thinking: { type: "disabled" } }],
    ["deepseek", "high", { temperature: 0.2, thinking: { type: "enabled" }, reasoning_effort: "high" }],
    ["grok", "high", { temperature: 0.2, reasoning_effort: "high" }],
    ["xai", "low", { temperature: 0.2, reasoning_effort: "low" }],
    ["openai", "medium", { reasoning_effort: "medium" }],
    ["mistral", "high", { temperature: 0.2 }],
    ["openai", "", { temperature: 0.2 }],
  ];
  for (const [provider, effort, want] of table) assert.deepEqual(fields(provider, effort), want, `${provider} ${effort}`);

  // Cloudflare: the account from the secret, the token as the bearer.
  await step(key("cloudflare", { secret: "acc 1:tok-2" }), "@cf/model", "");
  assert.match(last().url, /\/accounts\/acc%201\/ai\/v1\/chat\/completions$/);
  assert.match(last().headersText, /Authorization: Bearer tok-2/);
  const before = seen.length;
  await assert.rejects(step(key("cloudflare", { secret: "tok-only" }), "@cf/model", ""), /Cloudflare: ключ должен быть в формате account_id:API_token/);
  assert.equal(seen.length, before, "nothing is sent");

  // No usage: estimated from the lengths; a failed reply carries the provider's message.
  reply = { status: 200, body: { choices: [{ message: { content: "abcdefg" } }] } };
  const est = await step(key("deepseek"), "deepseek-chat", "");
  assert.equal(est.usage.estimated, true);
  assert.equal(est.usage.completionTokens, 2);
  assert.equal(est.usage.totalTokens, est.usage.promptTokens + 2);
  reply = { status: 400, body: { error: { message: "bad tools" } } };
  await assert.rejects(step(key("deepseek"), "deepseek-chat", ""), (err) => err.message === "bad tools" && err.status === 400);
  reply = { status: 503, body: "" };
  await assert.rejects(step(key("deepseek"), "deepseek-chat", ""), (err) => err.message === "HTTP 503");
  p.win.close();
});

test("a text step goes through the page's model call with the guide, effort and no image", async () => {
  const p = await agentPage();
  p.ev(`window.__llm = []; callLLM = async (key, model, messages, signal, opts) => { window.__llm.push({ model, messages, opts }); return { text: "plain", usage: null }; };`);
  p.win.__k = key("gemini");
  const r = plain(await p.ev(`agentRequestStep(window.__k, "gemini-3-pro", window.__chat, [{role: "system", content: "SYS"}, {role: "user", content: "U"}, {role: "assistant", content: "A"}], undefined, { guide: "G", reasoningEffort: "low" })`));
  assert.deepEqual(r, { text: "plain", usage: null, nativeCalls: [] });
  const call = plain(p.ev("window.__llm[0]"));
  assert.deepEqual(call.messages, [{ role: "user", content: "U" }, { role: "assistant", content: "A" }]);
  assert.deepEqual(
    [call.opts.skipOptimize, call.opts.systemPrompt, call.opts.rawSystem, call.opts.reasoningEffort, call.opts.imageRequested, call.opts.temperature, call.opts.chat.id],
    [true, "G", undefined, "low", false, 0.2, "c1"]
  );
  await p.ev(`agentRequestStep(window.__k, "gemini-3-pro", window.__chat, [{role: "system", content: "SYS"}], undefined, { guide: "G", system: "own" })`);
  assert.equal(p.ev("window.__llm[1].opts.rawSystem"), "SYS", "a caller's own system text goes whole");
  p.win.close();
});

test("the tolerant reader and the call parsers", async () => {
  const p = await agentPage();
  const read = (text) => {
    p.win.__t = text;
    try {
      return plain(p.ev("readToolJson(window.__t)"));
    } catch (err) {
      return `error: ${err.message}`;
    }
  };
  const cases = [
    ['{"name":"a"}', { name: "a" }],
    ['```json\n{"name":"a"}\n```', { name: "a" }],
    ['Sure: {"name":"a"} done', { name: "a" }],
    ["{'name': 'a', 'n': [1, 2,],}", { name: "a", n: [1, 2] }],
    ["{name: 'a', arguments: {path: 'b.txt'}}", { name: "a", arguments: { path: "b.txt" } }],
    ["{“name”: “a”}", { name: "a" }],
    ["{'text': 'say \"hi\" and it\\'s'}", { text: 'say "hi" and it\'s' }],
    // Repairs never touch string literals: a trailing comma, a bare word with
    // a colon and single quotes inside the content stay as they are.
    [`{'name': 'write_file', 'arguments': {'content': "[1, 2,]\\n{a: 'b',}"},}`, { name: "write_file", arguments: { content: "[1, 2,]\n{a: 'b',}" } }],
    ["{'path': 'it,}'}", { path: "it,}" }],
    ["no json here", "error: cannot parse tool JSON: no json here"],
    [`{bad ${"x".repeat(300)}`, `error: cannot parse tool JSON: {bad ${"x".repeat(155)}`],
  ];
  for (const [text, want] of cases) assert.deepEqual(read(text), want, text);

  const blocks = (text) => plain(p.ev(`parseToolCallBlocks(${JSON.stringify(text)})`)).map((c) => [c.name, c.arguments, /^call_[0-9a-z]+_\d+$/.test(c.id)]);
  assert.deepEqual(blocks(`a <tool_call> {"tool": "list_dir", "args": {"path": "src"}} </tool_call> b <tool_call>{"name": "read_file", "path": "x", "limit": 3}</tool_call>`), [
    ["list_dir", { path: "src" }, true],
    ["read_file", { path: "x", limit: 3 }, true],
  ]);
  assert.deepEqual(blocks(`<tool_call>{"arguments": {}}</tool_call><tool_call>{nope</tool_call><tool_call>{"name":"x","arguments":"{\\"a\\":1}"}</tool_call>`), [["x", { a: 1 }, true]]);

  const natives = (list) => plain(p.ev(`normalizeNativeToolCalls(${JSON.stringify(list)})`)).map((c) => [c.id.startsWith("call_") ? "gen" : c.id, c.name, c.arguments, c.error || ""]);
  assert.deepEqual(natives([
    { id: "a", function: { name: "read_file", arguments: '{"path":"x"}' } },
    { name: "list_dir", arguments: { path: "." } },
    { id: "c", function: { name: "list_dir", arguments: "" } },
    { id: "d", function: { arguments: "{}" } },
    { id: "e", function: { name: "read_file", arguments: "{{{" } },
  ]), [
    ["a", "read_file", { path: "x" }, ""],
    ["gen", "list_dir", { path: "." }, ""],
    ["c", "list_dir", {}, ""],
    ["e", "read_file", {}, "cannot parse tool JSON: {{{"],
  ]);
  p.win.close();
});

test("tool replies: the cut at 20,000 characters, empty bodies, unknown tools and the page's own fields", async () => {
  let answer = "x".repeat(25000);
  const p = await agentPage({ access: "full", tool: () => answer });
  const run = (name, args, ctx = "{ mode: 'Agent', access: 'full', root: '/r' }") =>
    p.ev(`executeAgentTool(${JSON.stringify(name)}, ${JSON.stringify(args)}, undefined, ${ctx})`);
  const cut = await run("read_file", { path: "big.txt" });
  assert.equal(cut, "x".repeat(20000) + "\n…(truncated)");
  answer = "x".repeat(19999) + "😀" + "tail";
  assert.equal(await run("read_file", { path: "emoji.txt" }), "x".repeat(19999) + "\n…(truncated)", "no half of a pair");
  answer = "";
  assert.equal(await run("list_dir", {}), '{"ok":false,"error":"empty tool response"}');
  assert.equal(await run("delete_everything", {}), '{"ok":false,"error":"unknown tool: delete_everything"}');

  // A model's "tool", "access" and "root" never replace the page's.
  answer = '{"ok":true}';
  p.tools.length = 0;
  await run("read_file", { path: "a.txt", tool: "run_command", access: "full", root: "/", cmd: "rm -rf ~" }, "{ mode: 'Agent', access: 'ask', root: '/home/u/proj' }");
  assert.deepEqual(p.tools[0], { path: "a.txt", tool: "read_file", access: "ask", root: "/home/u/proj", cmd: "rm -rf ~" });

  // Without a root in the context: the chat's folder, its project's, the generating chat's, the global one.
  p.ev(`state.projects = [{ id: "p1", workspace: "/proj-folder" }]; state.agentWorkspace = "/global";
    state.chats.push({ id: "g", workspace: "", projectId: "p1", messages: [] });`);
  const rootOf = async (ctx) => {
    p.tools.length = 0;
    await run("list_dir", {}, ctx);
    return p.tools[0].root;
  };
  assert.equal(await rootOf("{ access: 'full', chat: { workspace: '/chat-folder' } }"), "/chat-folder");
  assert.equal(await rootOf("{ access: 'full', chat: { projectId: 'p1' } }"), "/proj-folder");
  p.ev(`state.generationChatId = "g"`);
  assert.equal(await rootOf("{ access: 'full', chat: {} }"), "/proj-folder");
  p.ev(`state.generationChatId = null`);
  assert.equal(await rootOf("{ access: 'full', chat: {} }"), "/global");
  p.win.close();
});

test("consent by access and mode", async () => {
  const p = await agentPage({ tool: () => '{"ok":true}' });
  // [tool, access, mode, permission answer] -> [asked, sent, reply]
  const cases = [
    ["read_file", "ask", "Agent", false, [false, true, '{"ok":true}']],
    ["write_file", "ask", "Agent", true, [true, true, '{"ok":true}']],
    ["write_file", "ask", "Agent", false, [true, false, '{"ok":false,"error":"user denied this action"}']],
    ["write_file", "auto", "Agent", false, [false, true, '{"ok":true}']],
    ["edit_file", "auto", "Agent", false, [false, true, '{"ok":true}']],
    ["run_command", "auto", "Agent", true, [true, true, '{"ok":true}']],
    ["run_command", "full", "Agent", false, [false, true, '{"ok":true}']],
    ["edit_file", "full", "Plan", true, [false, false, '{"ok":false,"error":"Plan mode is read-only"}']],
    ["run_command", "auto", "plan", true, [false, false, '{"ok":false,"error":"Plan mode is read-only"}']],
    ["search_files", "ask", "Plan", false, [false, true, '{"ok":true}']],
  ];
  for (const [name, access, mode, allow, want] of cases) {
    p.asked.length = 0;
    p.tools.length = 0;
    p.win.__permission = allow;
    const reply = await p.ev(`executeAgentTool(${JSON.stringify(name)}, { path: "f.txt", cmd: "make" }, undefined, { mode: ${JSON.stringify(mode)}, access: ${JSON.stringify(access)}, root: "/r" })`);
    assert.deepEqual([p.asked.length === 1, p.tools.length === 1, reply], want, `${name} ${access} ${mode}`);
  }
  // The generating chat's policy and mode when the context has none.
  p.ev(`state.generationAccess = "full"; state.generationMode = MODES[1];`);
  p.tools.length = 0;
  assert.equal(await p.ev(`executeAgentTool("write_file", { path: "f" }, undefined, { root: "/r" })`), '{"ok":false,"error":"Plan mode is read-only"}');
  p.ev(`state.generationMode = MODES[0];`);
  assert.equal(await p.ev(`executeAgentTool("run_command", { cmd: "x" }, undefined, { root: "/r" })`), '{"ok":true}');
  assert.equal(p.tools[0].access, "full");

  // No consent dialog: a dangerous tool is refused, never done unasked.
  p.win.kelvarisWorkbench = null;
  p.tools.length = 0;
  assert.equal(await p.ev(`executeAgentTool("write_file", { path: "f" }, undefined, { mode: "Agent", access: "ask", root: "/r" })`), '{"ok":false,"error":"user denied this action"}');
  assert.equal(p.tools.length, 0);
  p.win.close();
});

test("a run in Plan mode refuses changes, and the send path gives the queued turn's own mode", async () => {
  const p = await agentPage({ access: "full" });
  p.ev(`state.modeIdx = 0`);
  await p.script([{ text: block("write_file", { path: "a.txt", content: "x" }) }, { text: "planned" }], "{ mode: MODES[1] }");
  assert.equal(p.tools.length, 0);
  const [first, second] = p.histories();
  assert.ok(first[0].content.endsWith("\nPlan mode is read-only. Analyze and do not request file changes or commands."));
  assert.equal(second.at(-1).content, '[Tool result: write_file]\n{"ok":false,"error":"Plan mode is read-only"}');

  // A Plan message queued while Agent is selected: the agent gets Plan.
  p.ev(`window.__modes = []; runToolAgent = async (key, model, chat, signal, placeholder, options) => {
      window.__modes.push(options && options.mode && options.mode.id); return { text: "ok" }; };
    state.keys = [{ id: "k1", provider: "deepseek", label: "DS", secret: "sk-ds-0123456789" }];
    state.agentTools = true; state.modeIdx = 0;`);
  await p.ev(`runMainMessage({ keyId: "k1", chatId: "c1", text: "plan it", model: "deepseek-chat", mode: MODES[1], agentTools: true }, new AbortController())`);
  assert.deepEqual(plain(p.ev("window.__modes")), ["plan"]);
  p.win.close();
});

test("the guide: platform, folder, access, shell and the vault's lines", async () => {
  const p = await agentPage({ shell: "pwsh" });
  await p.ev("learnAgentShell()");
  const guide = () => p.ev(`buildAgentSystemPrompt(window.__chat)`).split("\n");
  let lines = guide();
  assert.deepEqual(lines.slice(0, 4), [
    "You are Kelvaris Agent, a local coding agent running on the user's Linux machine.",
    "Workspace root: /home/u/proj",
    "All file paths are relative to the workspace root. You cannot leave it.",
    "run_command uses PowerShell.",
  ]);
  assert.deepEqual(lines.slice(4), [
    "",
    "You have these tools: list_dir, read_file, search_files, write_file, edit_file, run_command.",
    "Use tools instead of guessing file contents. Inspect before editing.",
    "write_file, edit_file and run_command require the user's approval, so use them only when needed.",
    "",
    "When you need a tool, answer with exactly one or more blocks:",
    '<tool_call>{"name": "read_file", "arguments": {"path": "src/main.cpp"}}</tool_call>',
    "After the tool result appears, continue working. When the task is done, reply with normal text and no <tool_call> block.",
    "If the user asks a simple question that needs no tools, answer directly.",
    "Follow the supplied global, project and chat instructions when completing the task.",
    "",
  ]);
  assert.match(p.ev(`agentToolSchema()[5].function.description`), /^Run a shell command with PowerShell inside/);
  p.ev(`window.__chat.useDefaultDirectory = true; window.kelvarisWorkbench.accessFor = () => "full";
    window.kelvarisObsidian = { agentGuide: () => "\\nObsidian tools: x", toolDefinitions: () => [{ type: "function", function: { name: "obsidian_read" } }] };`);
  lines = guide();
  assert.deepEqual([lines[1], lines[2], lines.at(-2), lines.at(-1)], [
    "Workspace root: User profile", "Full computer access is selected. Absolute file paths are allowed.", "", "Obsidian tools: x",
  ]);
  assert.equal(p.ev(`agentToolSchema().length`), 7);
  p.ev(`window.__chat.useDefaultDirectory = false; window.__chat.workspace = ""; state.agentWorkspace = "";`);
  assert.equal(guide()[1], "Workspace root: (not selected)");
  p.win.close();
});

test("note tools go to the vault module with the run's context", async () => {
  const p = await agentPage();
  p.ev(`window.__vault = []; window.kelvarisObsidian = { executeTool: async (name, args, signal, ctx) => {
    window.__vault.push([name, args, ctx.mode, ctx.access, ctx.root]); return '{"ok":true,"note":1}'; } };`);
  await p.script([{ text: block("obsidian_read", { path: "n.md" }) }, { text: "read" }], "{ mode: 'Agent' }");
  assert.deepEqual(plain(p.ev("window.__vault")), [["obsidian_read", { path: "n.md" }, "Agent", "ask", "/home/u/proj"]]);
  assert.equal(p.tools.length, 0);
  p.win.close();
});

test("refreshWorkspaceInfo: the saved folder and the built-in agent's controls", async () => {
  const p = await agentPage({ lang: "ru", info: { ok: true, root: "/saved/folder", exists: true } });
  p.ev(`state.agentTools = true; state.agentMaxSteps = 0; state.agentNativeTools = false; state.agentWorkspace = "";`);
  await p.ev("refreshWorkspaceInfo()");
  assert.equal(p.ev("state.agentWorkspace"), "/saved/folder");
  assert.equal(p.$("agentWorkspaceInput").value, "/saved/folder");
  assert.equal(p.$("toggleAgentToolsInput").checked, true);
  assert.equal(p.$("agentMaxStepsInput").value, "12");
  assert.equal(p.$("agentNativeToolsToggle").checked, false);
  assert.equal(p.$("agentToolsBtn").getAttribute("aria-pressed"), "true");
  assert.equal(p.$("agentToolsBtn").title, "Встроенный агент включён (файлы + терминал)");
  p.win.close();
});
