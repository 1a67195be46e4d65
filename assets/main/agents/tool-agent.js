// The built-in tool agent ("OS agent"): any chat model on an API key works in
// the chosen folder through six file and command tools that "/api/ws/tool"
// carries out. The model asks for them through native function calling or,
// where that is not used, through <tool_call> blocks in its text. Changes and
// commands go through the workbench's consent dialog unless the access policy
// lets them through; Plan mode refuses them. Also the built-in agent's
// settings controls and the working folder they show.

const AGENT_TOOL_NAMES = new Set(["list_dir", "read_file", "search_files", "write_file", "edit_file", "run_command"]);
const AGENT_DANGEROUS_TOOLS = new Set(["write_file", "edit_file", "run_command"]);
const AGENT_NOTE_TOOLS = new Set(["obsidian_search", "obsidian_read", "obsidian_write"]);
const AGENT_TOOL_RESULT_LIMIT = 20000;
const AGENT_ACTIONS_KEPT = 30;
const AGENT_DRAW_MS = 250;

// The shell "/api/ws/tool" runs commands with, as the runtime reports it; the
// texts to the model name it.
const agentShell = { name: "", asked: null };

function learnAgentShell() {
  if (agentShell.name) return Promise.resolve(agentShell.name);
  if (!agentShell.asked) {
    agentShell.asked = (async () => {
      try {
        const res = await fetch("/api/runtime/status", { cache: "no-store" });
        const data = await res.json();
        const name = data && data.ok ? String(data.commandShell || data.shell || "") : "";
        agentShell.name = name;
      } catch {
        /* unknown: the texts name no particular shell */
      }
      agentShell.asked = null;
      return agentShell.name;
    })();
  }
  return agentShell.asked;
}

function agentShellLabel() {
  const name = agentShell.name;
  if (!name) return "";
  return name === "pwsh" || name === "powershell" ? "PowerShell" : name;
}

function agentToolDefinition(name, description, properties, required) {
  return { type: "function", function: { name, description, parameters: { type: "object", properties, required } } };
}

// The six workspace tools, then the vault module's note tools when a vault is connected.
function agentToolSchema() {
  const shell = agentShellLabel();
  const tools = [
    agentToolDefinition(
      "list_dir",
      "List files and folders inside the workspace. Path is relative to the workspace root.",
      {
        path: { type: "string", description: 'Relative folder path, "." for the root' },
        limit: { type: "integer", description: "Max entries, default 300" },
      },
      []
    ),
    agentToolDefinition(
      "read_file",
      "Read a text file from the workspace.",
      {
        path: { type: "string" },
        offset: { type: "integer", description: "First line, 1-based" },
        limit: { type: "integer", description: "Number of lines" },
      },
      ["path"]
    ),
    agentToolDefinition(
      "search_files",
      "Search text in files under the workspace and return matching lines with paths.",
      {
        query: { type: "string" },
        path: { type: "string", description: 'Relative folder, "." for root' },
        limit: { type: "integer", description: "Max matches, default 40" },
      },
      ["query"]
    ),
    agentToolDefinition(
      "write_file",
      "Create or fully overwrite a text file in the workspace. Parent folders are created automatically.",
      { path: { type: "string" }, content: { type: "string" } },
      ["path", "content"]
    ),
    agentToolDefinition(
      "edit_file",
      "Replace an exact text fragment in a workspace file.",
      {
        path: { type: "string" },
        old_string: { type: "string" },
        new_string: { type: "string" },
        replace_all: { type: "boolean" },
      },
      ["path", "old_string", "new_string"]
    ),
    agentToolDefinition(
      "run_command",
      `Run a shell command with ${shell || "the system shell"} inside the workspace. Returns exit code and combined stdout/stderr.`,
      {
        cmd: { type: "string" },
        cwd: { type: "string", description: "Relative working folder" },
        timeoutMs: { type: "integer", description: "Timeout, default 60000" },
      },
      ["cmd"]
    ),
  ];
  const notes = agentVaultCall("toolDefinitions");
  return Array.isArray(notes) ? tools.concat(notes) : tools;
}

function agentVaultCall(name, ...args) {
  const vault = window.kelvarisObsidian;
  return vault && typeof vault[name] === "function" ? vault[name](...args) : undefined;
}
function agentWorkbenchCall(name, ...args) {
  const wb = window.kelvarisWorkbench;
  return wb && typeof wb[name] === "function" ? wb[name](...args) : undefined;
}

const agentChatById = (id) => (id && Array.isArray(state.chats) ? state.chats.find((c) => c && c.id === id) || null : null);
const agentProjectOf = (chat) =>
  chat && chat.projectId && Array.isArray(state.projects) ? state.projects.find((p) => p && p.id === chat.projectId) || null : null;
const agentText = (v) => (typeof v === "string" ? v : "");
const agentModeIs = (mode, name) => modeName(mode).toLowerCase() === name;

// --- the guide -------------------------------------------------------------------

function buildAgentSystemPrompt(chat) {
  const c = chat || agentChatById(state.generationChatId) || getActiveChat();
  const project = agentProjectOf(c);
  const folder =
    c && c.useDefaultDirectory
      ? "User profile"
      : agentText(c && c.workspace) || agentText(project && project.workspace) || agentText(state.agentWorkspace) || "(not selected)";
  const access = (c && agentWorkbenchCall("accessFor", c)) || (c && c.accessPolicy) || "ask";
  const shell = agentShellLabel();
  const lines = [
    `You are Kelvaris Agent, a local coding agent running on the user's ${PLATFORM_NAME} machine.`,
    `Workspace root: ${folder}`,
    access === "full"
      ? "Full computer access is selected. Absolute file paths are allowed."
      : "All file paths are relative to the workspace root. You cannot leave it.",
    shell ? `run_command uses ${shell}.` : "run_command uses the system shell.",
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
    agentText(agentVaultCall("agentGuide")),
  ];
  return lines.join("\n");
}

// --- reading tool calls ------------------------------------------------------------

// The repairs of a model's almost-JSON, made only outside string literals so
// that a file's content ("[1, 2,]", "it's") reaches the disk as written:
// commas before "}" or "]" go, bare keys get quotes, single-quoted strings
// become double-quoted ones.
function repairToolJson(text) {
  const src = String(text);
  const n = src.length;
  let out = "";
  let i = 0;
  while (i < n) {
    const c = src[i];
    if (c === '"') {
      let j = i + 1;
      while (j < n && src[j] !== '"') j += src[j] === "\\" ? 2 : 1;
      out += src.slice(i, j + 1);
      i = j + 1;
    } else if (c === "'") {
      let j = i + 1;
      let body = "";
      while (j < n && src[j] !== "'") {
        if (src[j] === "\\" && j + 1 < n) {
          body += src[j + 1] === "'" ? "'" : src.slice(j, j + 2);
          j += 2;
        } else {
          body += src[j] === '"' ? '\\"' : src[j];
          j += 1;
        }
      }
      out += `"${body}"`;
      i = j + 1;
    } else if (c === ",") {
      let j = i + 1;
      while (j < n && /\s/.test(src[j])) j++;
      if (src[j] !== "}" && src[j] !== "]") out += c;
      i += 1;
    } else if (/[A-Za-z_$]/.test(c)) {
      let j = i;
      while (j < n && /[\w$]/.test(src[j])) j++;
      const word = src.slice(i, j);
      let k = j;
      while (k < n && /\s/.test(src[k])) k++;
      const before = out.trimEnd().slice(-1);
      out += src[k] === ":" && (before === "{" || before === ",") ? `"${word}"` : word;
      i = j;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// The tolerant reader of a tool call's JSON: code fences and text around the
// object are dropped, then the repairs, then curly quotes made straight.
function readToolJson(text) {
  let t = String(text ?? "").trim();
  t = t.replace(/^```(?:json)?/i, "").replace(/```$/, "").trim();
  const first = t.indexOf("{");
  const last = t.lastIndexOf("}");
  const body = first >= 0 && last > first ? t.slice(first, last + 1) : t;
  const attempt = (candidate) => {
    try {
      return { value: JSON.parse(candidate) };
    } catch {
      return null;
    }
  };
  const got =
    attempt(body) ||
    attempt(repairToolJson(body)) ||
    attempt(repairToolJson(body.replace(/[\u201c\u201d\u201e\u201f]/g, '"').replace(/[\u2018\u2019\u201a\u201b]/g, "'")));
  if (!got) throw new Error(`cannot parse tool JSON: ${t.slice(0, 160)}`);
  return got.value;
}

const agentCallId = (index) => `call_${Date.now().toString(36)}_${index}`;
const agentPlainObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// Arguments given as text are read with the tolerant reader; an unreadable
// text leaves the call with the reader's error for the model to see.
function agentCallArguments(raw) {
  if (typeof raw !== "string") return { args: agentPlainObject(raw) };
  if (!raw.trim()) return { args: {} };
  try {
    return { args: agentPlainObject(readToolJson(raw)) };
  } catch (err) {
    return { args: {}, error: err.message };
  }
}

// <tool_call> blocks of a reply as [{id, name, arguments}]; unreadable or
// nameless blocks are skipped.
function parseToolCallBlocks(text) {
  const calls = [];
  const re = /<tool_call>([\s\S]*?)<\/tool_call>/gi;
  let m;
  while ((m = re.exec(String(text ?? "")))) {
    let obj;
    try {
      obj = readToolJson(m[1].trim());
    } catch {
      continue;
    }
    if (!obj || typeof obj !== "object" || Array.isArray(obj)) continue;
    const name = agentText(obj.name) || agentText(obj.tool);
    if (!name) continue;
    let raw = obj.arguments !== undefined ? obj.arguments : obj.args;
    if (raw === undefined) {
      raw = Object.assign({}, obj);
      for (const k of ["name", "tool", "arguments", "args"]) delete raw[k];
    }
    const parsed = agentCallArguments(raw);
    const call = { id: agentCallId(calls.length), name, arguments: parsed.args };
    if (parsed.error) call.error = parsed.error;
    calls.push(call);
  }
  return calls;
}

// A provider's tool_calls as [{id, name, arguments, raw}]; nameless entries are skipped.
function normalizeNativeToolCalls(list) {
  const calls = [];
  (Array.isArray(list) ? list : []).forEach((entry, index) => {
    if (!entry || typeof entry !== "object") return;
    const fn = entry.function && typeof entry.function === "object" ? entry.function : entry;
    const name = agentText(fn.name);
    if (!name) return;
    const id = agentText(entry.id) || agentCallId(index);
    const parsed = agentCallArguments(fn.arguments);
    const call = { id, name, arguments: parsed.args, raw: Object.assign({}, entry, { id }) };
    if (parsed.error) call.error = parsed.error;
    calls.push(call);
  });
  return calls;
}

// --- one model step ---------------------------------------------------------------

function agentUsesNativeTools(key, model) {
  if (!key || key.subscription) return false;
  if (key.provider === "ollama" || key.provider === "gemini" || key.provider === "anthropic") return false;
  if (state.agentNativeTools === false) return false;
  return !(key.provider === "openai" && /^gpt-6(?:[.-]|$)/i.test(String(model || "")));
}

function agentStepUsage(u, history, replyText) {
  const num = (v) => typeof v === "number" && Number.isFinite(v);
  const src = u && typeof u === "object" ? u : null;
  const prompt = src && num(src.prompt_tokens) ? src.prompt_tokens : estimateTokens(JSON.stringify(history));
  const completion = src && num(src.completion_tokens) ? src.completion_tokens : estimateTokens(replyText);
  const total = src && num(src.total_tokens) && src.total_tokens ? src.total_tokens : prompt + completion;
  const usage = {
    promptTokens: prompt,
    completionTokens: completion,
    totalTokens: total,
    estimated: !(src && num(src.prompt_tokens) && num(src.completion_tokens)),
  };
  const details = src && src.prompt_tokens_details;
  if (details && num(details.cached_tokens)) usage.cachedTokens = details.cached_tokens;
  return usage;
}

// The effort fields of a native request, after the provider's conventions.
function agentEffortFields(body, provider, effort) {
  if (!effort) return body;
  if (provider === "openrouter") body.reasoning = { effort };
  if (provider === "deepseek") body.thinking = { type: effort === "none" ? "disabled" : "enabled" };
  if (provider === "grok" || provider === "xai" || provider === "openai" || (provider === "deepseek" && effort !== "none")) {
    body.reasoning_effort = effort;
  }
  if (provider === "openai") delete body.temperature;
  return body;
}

// -> {text, usage, nativeCalls}; options {guide, system (the caller's own), reasoningEffort}.
async function agentRequestStep(key, model, chat, history, signal, options) {
  const o = options || {};
  if (!agentUsesNativeTools(key, model)) {
    const messages = history.slice(1).map((m) => ({ role: m.role, content: String(m.content ?? "") }));
    const r = await callLLM(key, model, messages, signal, {
      skipOptimize: true,
      systemPrompt: o.guide !== undefined ? o.guide : buildAgentSystemPrompt(chat),
      rawSystem: typeof o.system === "string" && history[0] ? String(history[0].content) : undefined,
      reasoningEffort: o.reasoningEffort,
      imageRequested: false,
      chat,
      temperature: 0.2,
    });
    return { text: String((r && r.text) ?? ""), usage: (r && r.usage) || null, nativeCalls: [] };
  }
  const { url, headers } = chatCompletionsTarget(key, model, normalizedSecret(key));
  const efforts = modelEffortOptions(key.provider, model) || [];
  const effort = o.reasoningEffort && efforts.includes(o.reasoningEffort) ? o.reasoningEffort : selectedModelEffort(key.provider, model) || "";
  const body = agentEffortFields(
    { model, messages: history, temperature: 0.2, tools: agentToolSchema(), tool_choice: "auto" },
    key.provider,
    effort
  );
  const res = await smartFetchJson(url, { method: "POST", headers, body: JSON.stringify(body), signal, captureHeaders: true });
  try {
    noteRateLimit(key, res.headers, res.status, res.data, model);
  } catch {
    /* the usage panels miss one reading */
  }
  const data = res.data && typeof res.data === "object" ? res.data : {};
  if (!res.ok) {
    throw attachErrorContext(apiError(providerErrorText(data) || `HTTP ${res.status}`, res.status, res.headers, data), errorContext(key, model, url));
  }
  const choice = Array.isArray(data.choices) && data.choices[0] ? data.choices[0] : {};
  const message = choice.message && typeof choice.message === "object" ? choice.message : {};
  let text = message.content;
  if (Array.isArray(text)) text = text.map((p) => (p && typeof p.text === "string" ? p.text : typeof p === "string" ? p : "")).join("");
  text = typeof text === "string" ? text : "";
  const nativeCalls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
  const usage = agentStepUsage(data.usage, history, text + (nativeCalls.length ? JSON.stringify(nativeCalls) : ""));
  return { text, usage, nativeCalls };
}

// --- running a tool ---------------------------------------------------------------

function agentToolFolder(ctx) {
  if (ctx.root !== undefined && ctx.root !== null && ctx.root !== "") return String(ctx.root);
  const generating = agentChatById(state.generationChatId);
  for (const chat of [ctx.chat, generating]) {
    const own = agentText(chat && chat.workspace) || agentText(agentProjectOf(chat) && agentProjectOf(chat).workspace);
    if (own) return own;
  }
  return agentText(state.agentWorkspace);
}

// A tool result as the model sees it: at most 20,000 characters, never
// ending inside a UTF-16 pair.
function cutToolResult(text) {
  const s = String(text ?? "");
  if (!s) return JSON.stringify({ ok: false, error: "empty tool response" });
  if (s.length <= AGENT_TOOL_RESULT_LIMIT) return s;
  let end = AGENT_TOOL_RESULT_LIMIT;
  const code = s.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return s.slice(0, end) + "\n…(truncated)";
}

async function executeAgentTool(name, args, signal, context) {
  const ctx = context && typeof context === "object" ? context : {};
  const a = agentPlainObject(args);
  if (AGENT_NOTE_TOOLS.has(name) && window.kelvarisObsidian && typeof window.kelvarisObsidian.executeTool === "function") {
    return window.kelvarisObsidian.executeTool(name, a, signal, ctx);
  }
  if (!AGENT_TOOL_NAMES.has(name)) return JSON.stringify({ ok: false, error: `unknown tool: ${name}` });
  const access = ctx.access || state.generationAccess || agentWorkbenchCall("accessFor") || "ask";
  const dangerous = AGENT_DANGEROUS_TOOLS.has(name);
  if (dangerous && agentModeIs(ctx.mode || state.generationMode, "plan")) {
    return JSON.stringify({ ok: false, error: "Plan mode is read-only" });
  }
  const free = access === "full" || (access === "auto" && (name === "write_file" || name === "edit_file"));
  if (dangerous && !free) {
    // Without the consent dialog nobody can approve: the action is refused.
    const allowed = (await agentWorkbenchCall("permission", name, a, signal)) === true;
    if (signal && signal.aborted) throw abortError();
    if (!allowed) return JSON.stringify({ ok: false, error: "user denied this action" });
  }
  // The page's tool, policy and folder win over same-named arguments.
  const body = Object.assign({}, a, { tool: name, access, root: agentToolFolder(ctx) });
  const res = await fetch("/api/ws/tool", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal,
  });
  return cutToolResult(await res.text());
}

// --- the loop ----------------------------------------------------------------------

function agentCallLabel(call) {
  const a = call.arguments || {};
  if (typeof a.path === "string" && a.path) return `${call.name}: ${a.path}`;
  if (typeof a.cmd === "string" && a.cmd) return `${call.name}: ${a.cmd.slice(0, 60)}`;
  return call.name;
}

function agentToolFailed(reply) {
  try {
    const data = JSON.parse(reply);
    return !!data && typeof data === "object" && data.ok === false;
  } catch {
    return false;
  }
}

function agentWorkspaceMissing() {
  return new Error(
    L("Workspace не выбран. Настройки → Встроенный агент → «Выбрать папку».", 'Workspace is not set. Settings → Built-in agent → "Choose folder".')
  );
}

async function agentWorkspaceRoot(folder, signal) {
  let data = null;
  try {
    const res = await fetch("/api/ws/info?root=" + encodeURIComponent(folder), { signal });
    data = await res.json();
  } catch (err) {
    if (isAbortError(err) || (signal && signal.aborted)) throw err;
    data = null;
  }
  if (!data || !data.ok || !data.exists) throw agentWorkspaceMissing();
  return String(data.root || "");
}

function agentFinalUsage(usage) {
  const u = usage || { promptTokens: 0, completionTokens: 0, totalTokens: 0, estimated: false };
  if (!u.totalTokens) u.totalTokens = (Number(u.promptTokens) || 0) + (Number(u.completionTokens) || 0);
  return u;
}

async function runToolAgent(key, model, chat, signal, placeholder, options) {
  const o = options || {};
  await agentVaultCall("prepareContext", chat, signal);
  const ctx = {
    chat,
    mode: modeName(o.mode !== undefined && o.mode !== null ? o.mode : MODES[(Number(state.modeIdx) || 0) % MODES.length]),
    access: agentWorkbenchCall("accessFor", chat) || (chat && chat.accessPolicy) || "ask",
  };
  const folder = agentWorkbenchCall("root", chat);
  ctx.root = await agentWorkspaceRoot(typeof folder === "string" ? folder : agentToolFolder({ chat }), signal);
  saveAll();
  await learnAgentShell();

  const limit = clampAgentMaxSteps(state.agentMaxSteps);
  const guide =
    buildAgentSystemPrompt(chat) +
    (agentModeIs(ctx.mode, "plan") ? "\nPlan mode is read-only. Analyze and do not request file changes or commands." : "");
  const system =
    typeof o.system === "string"
      ? [o.system, guide].filter((part) => part && part.trim()).join("\n\n")
      : String(assembleInstructions(chat, guide) || "");
  const history = [{ role: "system", content: system }];
  for (const m of (chat && chat.messages) || []) {
    if (!m || (m.role !== "user" && m.role !== "assistant") || m.approval) continue;
    const content = String(m.content ?? "");
    if (content.trim()) history.push({ role: m.role, content });
  }

  const workers = [];
  const trace = { planner: "OS tools", workers };
  let usage = null;
  // Progress is drawn at most every 250 ms: a step of a fast tool takes a
  // few milliseconds, and drawing each change would cost more than the tool.
  let timer = 0;
  let drawnAt = -Infinity;
  const draw = () => {
    timer = 0;
    drawnAt = Date.now();
    if (typeof o.onUpdate === "function") o.onUpdate({ status: placeholder ? placeholder.progress : "", actions: placeholder ? placeholder.actions : [] });
    else renderMessages();
  };
  const redraw = () => {
    if (!timer) timer = setTimeout(draw, Math.max(0, AGENT_DRAW_MS - (Date.now() - drawnAt)));
  };
  const progress = (ru, en) => {
    if (!placeholder) return;
    placeholder.progress = L(ru, en);
    redraw();
  };
  if (placeholder) {
    if (!o.secondary) placeholder.model = `${model} · OS agent`;
    placeholder.agent = { planner: "OS tools", workers };
    if (!Array.isArray(placeholder.actions)) placeholder.actions = [];
  }
  progress("Агент начинает работу", "Agent is starting");
  const stepOptions = { guide, system: o.system, reasoningEffort: o.reasoningEffort };
  try {
    return await agentSteps();
  } finally {
    // The caller draws the end; a late drawing would show a stale progress line.
    if (timer) clearTimeout(timer);
  }

  async function agentSteps() {

    for (let step = 1; step <= limit; step++) {
      if (signal && signal.aborted) throw abortError();
      progress("Агент анализирует задачу", "Agent is analyzing the task");
      const reply =
        typeof o.requestStep === "function"
          ? await o.requestStep(history, signal)
          : await agentRequestStep(key, model, chat, history, signal, stepOptions);
      const text = String((reply && reply.text) ?? "");
      usage = addAgentUsage(usage, reply && reply.usage);
      const native = normalizeNativeToolCalls(reply && reply.nativeCalls);
      const calls = native.length ? native : parseToolCallBlocks(text);
      if (!calls.length) {
        return { text: text.trim() || L("(пустой ответ модели)", "(empty model response)"), usage: agentFinalUsage(usage), trace };
      }
      const assistant = { role: "assistant", content: text };
      if (native.length) assistant.tool_calls = native.map((c) => c.raw);
      history.push(assistant);

      for (const call of calls) {
        if (signal && signal.aborted) throw abortError();
        const label = agentCallLabel(call);
        const action = { name: call.name, status: "running" };
        if (placeholder) {
          placeholder.actions.push(action);
          if (placeholder.actions.length > AGENT_ACTIONS_KEPT) placeholder.actions.splice(0, placeholder.actions.length - AGENT_ACTIONS_KEPT);
        }
        progress("Агент выполняет действие", "Agent is using a tool");
        let result;
        try {
          result = call.error ? JSON.stringify({ ok: false, error: call.error }) : await executeAgentTool(call.name, call.arguments, signal, ctx);
        } catch (err) {
          if (isAbortError(err) || (signal && signal.aborted)) throw err;
          result = JSON.stringify({ ok: false, error: (err && err.message) || String(err) });
        }
        const ok = !agentToolFailed(result);
        workers.push({ label, model: "", ok, tokens: 0 });
        action.status = ok ? "completed" : "error";
        if (native.length) history.push({ role: "tool", tool_call_id: call.id, name: call.name, content: result });
        else history.push({ role: "user", content: `[Tool result: ${call.name}]\n${result}` });
      }
      redraw();
    }
    return {
      text: L(
        `Достигнут лимит шагов (${limit}). Остановился, чтобы не зацикливаться.`,
        `Step limit reached (${limit}). Stopped to avoid a loop.`
      ),
      usage: agentFinalUsage(usage),
      trace,
    };
  }
}

// --- the settings controls ----------------------------------------------------------

// The saved working folder into the page, and the built-in agent's controls in step.
async function refreshWorkspaceInfo() {
  try {
    const res = await fetch("/api/ws/info", { cache: "no-store" });
    const data = await res.json();
    if (data && data.ok && typeof data.root === "string") {
      state.agentWorkspace = data.root;
      if (el.agentWorkspaceInput) el.agentWorkspaceInput.value = state.agentWorkspace;
    }
  } catch {
    /* no native side: the folder stays as stored */
  }
  if (el.toggleAgentToolsInput) el.toggleAgentToolsInput.checked = !!state.agentTools;
  if (el.agentMaxStepsInput) el.agentMaxStepsInput.value = String(state.agentMaxSteps || 12);
  if (el.agentNativeToolsToggle) el.agentNativeToolsToggle.checked = state.agentNativeTools !== false;
  syncAgentToolsButton();
}

function wireToolAgentControls() {
  for (const id of ["agentWorkspaceInput", "agentWorkspacePickBtn"]) el[id] = document.getElementById(id);
  if (el.agentWorkspaceInput) el.agentWorkspaceInput.value = String(state.agentWorkspace || "");
  on(el.agentWorkspacePickBtn, "click", async () => {
    await pickAgentWorkspace();
    showWorkspaceFolder();
  });
  // Switched on with no folder known: the saved choice may still be there.
  const switchedOn = () => {
    if (state.agentTools && !state.agentWorkspace) refreshWorkspaceInfo();
  };
  on(el.toggleAgentToolsInput, "change", switchedOn);
  on(document.getElementById("agentToolsBtn"), "click", switchedOn);
}
wireToolAgentControls();
