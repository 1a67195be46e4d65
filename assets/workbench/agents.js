// Official agent turns: one Codex or Claude Code turn as a runtime job of the
// native side, followed by polls until it ends (resuming a Codex thread while
// nothing that shapes the conversation changed), and teams of read-only
// analysts before one executing turn.

const WB_POLL_MS = 300;
// The longest wait for the frame that draws a run's start (a page whose frames
// are held back still polls).
const WB_FRAME_WAIT_MS = 100;
const WB_ACTION_LIMIT = 30;
const WB_TEAM_LIMIT = 64;
const WB_TEAM_WORKERS = 3;
// Trace kinds that are the agent talking or thinking, not doing something.
const WB_QUIET_TRACE = new Set(["reasoning", "agentMessage", "userMessage", "plan", "contextCompaction", "step_start"]);
// Answers to an approval that a newer prompt or the job's end made moot: the
// polls go on and show what is pending now.
const WB_MOOT_ANSWERS = new Set(["Approval is no longer pending", "Session input is closed"]);

// The trace's action names, newest 30.
function wbTraceActions(trace) {
  const names = [];
  for (const line of Array.isArray(trace) ? trace : []) {
    const text = String(line);
    const at = text.indexOf(":");
    const name = at >= 0 ? text.slice(0, at) : text;
    if (WB_QUIET_TRACE.has(name)) continue;
    names.push({ name });
  }
  return names.slice(-WB_ACTION_LIMIT);
}

// The messages an agent gets: no placeholder, failures, system notes or approvals.
function wbAgentMessages(messages, placeholder) {
  return (Array.isArray(messages) ? messages : [])
    .filter((m) => m && m !== placeholder && !m.transportError && m.model !== "System" && !m.approval)
    .map((m) => ({ role: m.role, content: m.content }));
}

// The thread to resume: Codex only, and only when the settings and the
// history before the new message are exactly those the last turn recorded.
function wbResumeId(subscription, stored, signature, prefix) {
  if (subscription !== "openai" || !stored || typeof stored !== "object") return "";
  if (!stored.id || stored.signature !== signature || stored.history !== prefix) return "";
  return String(stored.id);
}

const wbNumber = (v) => typeof v === "number" && Number.isFinite(v);

// The turn's usage in the page's terms; a resumed thread reports totals, so
// the stored usage of the last turn is taken off.
function wbAgentUsage(usage, baseline, resumed) {
  const u = usage && typeof usage === "object" ? usage : {};
  const b = baseline && typeof baseline === "object" ? baseline : {};
  if (!wbNumber(u.input_tokens) || !wbNumber(u.output_tokens)) return null;
  if (resumed && !wbNumber(b.input_tokens)) return null;
  const n = (v) => (wbNumber(v) ? v : 0);
  const input = u.input_tokens - n(b.input_tokens);
  const completionTokens = u.output_tokens - n(b.output_tokens);
  if (input < 0 || completionTokens < 0) return null;
  const promptTokens = input + n(u.cache_read_input_tokens) + n(u.cache_creation_input_tokens);
  let cachedTokens = null;
  if (wbNumber(u.cache_read_input_tokens)) cachedTokens = u.cache_read_input_tokens;
  else if (wbNumber(u.cached_tokens) && (!resumed || wbNumber(b.cached_tokens))) cachedTokens = u.cached_tokens - n(b.cached_tokens);
  return { promptTokens, completionTokens, totalTokens: promptTokens + completionTokens, cachedTokens, estimated: false };
}

async function wbDigest(text) {
  const bytes = new TextEncoder().encode(String(text));
  const hash = await crypto.subtle.digest("SHA-256", bytes);
  return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, "0")).join("");
}

function wbAbortError() {
  return new DOMException("The operation was aborted.", "AbortError");
}

// Waits, or ends early with an abort error.
function wbPause(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(wbAbortError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(wbAbortError());
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
  });
}

// Resolves once the page has drawn its next frame (the task after the frame's
// callbacks runs after its layout and paint), at once on a hidden page, which
// draws none.
function wbFrameDrawn() {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function" || document.visibilityState === "hidden") {
      resolve();
      return;
    }
    const limit = setTimeout(resolve, WB_FRAME_WAIT_MS);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(limit);
        resolve();
      }, 0)
    );
  });
}

function workbenchAgents(wb, permission) {
  const { api, state, L } = wb;
  const obsidian = () => (typeof window.kelvarisObsidian === "object" && window.kelvarisObsidian) || null;

  async function runAgent(key, model, chat, signal, placeholder, mode = "Agent", onUpdate, extraSystem = "", effort) {
    const update = typeof onUpdate === "function" ? onUpdate : () => typeof api.renderMessages === "function" && api.renderMessages();
    const subscription = key && key.subscription;
    const provider = key ? key.provider : "";
    const reasoning =
      effort !== undefined ? effort : typeof api.selectedModelEffort === "function" ? api.selectedModelEffort(provider, model) : "";
    if (signal && signal.aborted) throw wbAbortError();
    if ((await wb.ensureWorkspace(chat, signal)) === false) throw wbAbortError();
    const access = wb.accessFor(chat);
    const notes = obsidian();
    if (notes && typeof notes.prepareContext === "function") await notes.prepareContext(chat, signal);
    const extra = [
      mode === "Plan" ? L("Только анализ и план. Не изменяй файлы и не выполняй команды.", "Analyze and plan only; do not modify files or execute commands.") : "",
      notes && typeof notes.officialGuide === "function" ? notes.officialGuide() : "",
      extraSystem || "",
    ].filter((part) => part).join("\n");
    const system = typeof api.assembleInstructions === "function" ? api.assembleInstructions(chat, extra) : extra;
    const messages = wbAgentMessages(chat && chat.messages, placeholder);
    const folder = wb.root(chat);
    const signature = await wbDigest([system, folder, model, mode, access].join("\n"));
    const prefix = await wbDigest(JSON.stringify(messages.slice(0, -1)));
    const sessionId = wbResumeId(subscription, chat && chat.codexSession, signature, prefix);
    if (signal && signal.aborted) throw wbAbortError();

    const body = {
      sessionId,
      kind: subscription === "anthropic" ? "claude" : "codex",
      root: folder,
      model,
      system,
      messages,
      mode,
      access,
    };
    if (reasoning) body.reasoning = reasoning;
    const started = await wb.request("start", body);
    const id = String(started.id || "");

    let stopping = null;
    const stop = () => {
      if (!stopping) stopping = wb.request("stop", { id }).catch(() => null);
      return stopping;
    };
    const onAbort = () => stop();
    if (signal) signal.addEventListener("abort", onAbort);
    const planner = subscription === "anthropic" ? "Claude Code" : "Codex";
    wb.changeRuns(1);
    wb.log(planner + " · " + model + " · " + (folder || L("Профиль пользователя", "User profile")));
    try {
      // The run's start (the toggle's count and what the page drew for the
      // turn) is drawn before the first poll goes out: that frame's layout,
      // translation and paint would otherwise fall between the first reply's
      // arrival and its text on screen.
      await wbFrameDrawn();
      if (signal && signal.aborted) {
        stop();
        throw wbAbortError();
      }
      let last = null;
      let reply = null;
      let trace = [];
      let actions = [];
      let images = [];
      try {
        for (;;) {
          reply = await wb.request("poll?id=" + encodeURIComponent(id));
          if (signal && signal.aborted) throw wbAbortError();
          trace = Array.isArray(reply.trace) ? reply.trace.map(String) : [];
          actions = wbTraceActions(trace);
          const approval = reply.approval && typeof reply.approval === "object" ? reply.approval : null;
          const phase =
            reply.status === "installing"
              ? L("Установка агента", "Installing agent")
              : approval
                ? L("Ожидает подтверждения", "Waiting for approval")
                : "";
          images = [];
          for (const value of Array.isArray(reply.generatedImages) ? reply.generatedImages : []) {
            const ref = typeof api.chatImageRef === "function" ? api.chatImageRef(value) : null;
            if (ref && ref.kind === "file") images.push(ref);
          }
          const asked = !!(placeholder && placeholder.imagePending) && !images.length;
          const pending = !!reply.imagePending || asked;
          const text = typeof reply.text === "string" ? reply.text : "";
          const summary = typeof reply.reasoningSummary === "string" ? reply.reasoningSummary : "";
          // The text is compared as it stands: a long answer is not copied
          // into the snapshot on every poll.
          const snapshot = JSON.stringify([summary, trace, phase, images, pending]);
          if (!last || text !== last.text || snapshot !== last.snapshot) {
            last = { text, snapshot };
            if (placeholder) {
              placeholder.content = text;
              placeholder.reasoningSummary = summary;
              placeholder.actions = actions;
              placeholder.progress = phase;
              placeholder.images = images;
              placeholder.imagePending = pending;
            }
            update();
            if (trace.length) wb.log(trace.join("\n"));
          }
          if (approval) {
            const allow = await permission(approval.tool, approval.input, signal);
            if (signal && signal.aborted) throw wbAbortError();
            try {
              await wb.request("answer", { id, requestId: approval.id, allow: !!allow });
            } catch (err) {
              if (!WB_MOOT_ANSWERS.has(err && err.message)) throw err;
            }
          }
          if (reply.status === "completed") break;
          if (reply.status === "error" || reply.status === "stopped") {
            throw new Error(reply.error ? wb.translate(reply.error) : L("Агент остановлен", "Agent stopped"));
          }
          await wbPause(WB_POLL_MS, signal);
        }
      } catch (err) {
        // The page may go on without this job (a direct request): it must not
        // keep changing files behind that answer.
        if (!(err && err.name === "AbortError")) await stop();
        throw err;
      }

      const resumed = !!sessionId && reply.sessionId === sessionId;
      const stored = chat && chat.codexSession;
      const baseline = resumed && stored ? stored.usage : null;
      const text = typeof reply.text === "string" && reply.text ? reply.text : L("Готово", "Done");
      if (subscription === "openai" && reply.sessionId && chat) {
        chat.codexSession = {
          id: String(reply.sessionId),
          signature,
          usage: reply.usage === undefined ? null : reply.usage,
          history: await wbDigest(JSON.stringify(messages.concat([{ role: "assistant", content: text }]))),
        };
      }
      return {
        text,
        reasoningSummary: typeof reply.reasoningSummary === "string" ? reply.reasoningSummary : "",
        actions,
        images,
        rateLimits: reply.rateLimits === undefined ? null : reply.rateLimits,
        usage: wbAgentUsage(reply.usage, baseline, resumed),
        trace: { planner, workers: trace.map((label) => ({ label, ok: true })) },
      };
    } finally {
      if (signal) signal.removeEventListener("abort", onAbort);
      if (stopping) await stopping;
      wb.changeRuns(-1);
    }
  }

  async function runTeam(key, model, chat, signal, placeholder, mode, options) {
    const opts = options && typeof options === "object" ? options : {};
    const asked = Number(opts.count);
    const count = Math.min(WB_TEAM_LIMIT, Math.max(1, Number.isFinite(asked) ? Math.floor(asked) : 1));
    const roles = Array.isArray(opts.roles) ? opts.roles.filter((r) => r && typeof r === "object") : [];
    const direct = Array.isArray(opts.direct) ? opts.direct : [];
    const base = (Array.isArray(chat && chat.messages) ? chat.messages : []).filter((m) => m !== placeholder);
    const reports = new Array(count);
    const traces = new Array(count);
    let next = 0;
    let done = 0;
    const fallback = L(
      "Проанализируй задачу независимо. Найди ограничения, риски и конкретные шаги реализации.",
      "Analyze the task independently. Identify constraints, risks and concrete implementation steps."
    );
    async function analyst(i) {
      const role = roles.length ? roles[i % roles.length] : null;
      const assignment = direct[i] && typeof direct[i] === "object" ? direct[i] : null;
      const instruction = (assignment && assignment.prompt) || (role && role.prompt) || fallback;
      const task =
        L("Задача аналитика ", "Analyst task ") + (i + 1) + "/" + count + ": " + instruction + "\n" +
        L("Только анализ, без изменения файлов.", "Analysis only; do not modify files.");
      const copy = Object.assign({}, chat, { messages: base.concat([{ role: "user", content: task }]) });
      try {
        const r = await runAgent(key, model, copy, signal, null, "Plan");
        reports[i] = r.text;
        traces[i] = { label: ((role && role.label) || L("Аналитик", "Analyst")) + " " + (i + 1), ok: true };
      } catch (err) {
        if ((err && err.name === "AbortError") || (signal && signal.aborted)) throw err;
        reports[i] = L("Ошибка: ", "Error: ") + (err && err.message ? err.message : String(err));
        traces[i] = { label: L("Аналитик ", "Analyst ") + (i + 1), ok: false };
      }
      done++;
      if (placeholder) {
        placeholder.progress = L("Анализ завершён: ", "Analysis completed: ") + done + "/" + count;
        placeholder.agent = { planner: model, workers: traces.filter(Boolean) };
      }
      if (typeof api.renderMessages === "function") api.renderMessages();
    }
    async function worker() {
      while (next < count) {
        if (signal && signal.aborted) throw wbAbortError();
        await analyst(next++);
      }
    }
    const workers = [];
    for (let w = 0; w < Math.min(WB_TEAM_WORKERS, count); w++) workers.push(worker());
    const settled = await Promise.allSettled(workers);
    if (signal && signal.aborted) throw wbAbortError();
    const failed = settled.find((s) => s.status === "rejected");
    if (failed) throw failed.reason;
    if (!traces.some((t) => t && t.ok)) {
      throw new Error(L("Ни один аналитик не завершил запрос. Проверьте подписку и лимиты.", "No analyst completed the request. Check the subscription and limits."));
    }
    const summary =
      L("Результаты запрошенных аналитиков:\n", "Requested analyst reports:\n") +
      reports.map((r, i) => i + 1 + ". " + r).join("\n\n") +
      "\n\n" +
      L("Выполни исходную задачу, соблюдая инструкции пользователя.", "Complete the original task and follow the user instructions.");
    const copy = Object.assign({}, chat, { messages: base.concat([{ role: "user", content: summary }]) });
    const result = await runAgent(key, model, copy, signal, placeholder, mode);
    return Object.assign({}, result, { trace: { planner: model, workers: traces.concat(result.trace.workers) } });
  }

  return { runAgent, runTeam };
}
