// Twenty messages sent back to back into one Hexaforge conversation ("Ask",
// an OpenAI API key whose calls kelvaris-headless's relay takes to the
// provider fake, a 2 KB reply at once), from the first send to the twentieth
// reply drawn, against the same twenty in one main-page chat, in the same
// run. The profile holds 100 chats of 50 messages as main chats and as the
// console's history, so every save and redraw carries a lived-in state.
// Usage: node bench/hexaforge_turns.mjs   (after a build)
// BENCH_RUNS=n sets the number of runs (5); BENCH_PROFILE=1 writes a CPU
// profile of the page per road and run into the temporary folder.
// Target: console <= 1.3x the main page.
import { join } from "node:path";
import { tmpdir } from "node:os";
import { writeFileSync } from "node:fs";
import { ROOT } from "../tests/page/support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild } from "../tests/page/support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const RUNS = Number(process.env.BENCH_RUNS) || 5;
const SENDS = 20;
const REPLY = ("Ответ модели: " + "строка текста ответа. ".repeat(200)).slice(0, 2048);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// 100 chats × 50 messages, in the main page's shape and in the console's.
function lived(now) {
  const text = (i) => `Сообщение ${i}: ` + "немного текста для истории ".repeat(6);
  const main = [];
  const hexa = [];
  for (let c = 0; c < 100; c++) {
    const messages = Array.from({ length: 50 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: text(i), ts: now - (c * 50 + i) * 1000 }));
    main.push({ id: `m${c}`, title: `Чат ${c}`, createdAt: now - c * 1e6, updatedAt: now - c * 1e6, keyId: "oa", model: "gpt-6.3-astra", messages });
    hexa.push({ id: `live_${c}`, title: `Беседа ${c}`, model: "GPT 6.3", messages: messages.map((m) => ({ role: m.role, text: m.content, createdAt: m.ts })) });
  }
  return { main, hexa };
}

// The per-turn trace, kept in the main page (the console's model calls and
// saves are the main page's fetches): each model request's call, the moment
// the browser sent it and its answer, and each state save's body, call and
// answer. A turn runs from the previous reply drawn (the first from the first
// send) to its own reply drawn: "wait" is until its request is called,
// "queued" from the call until the browser sent it, "answer" until the reply
// came back, "drawn" until it was on screen.
function installTrace() {
  const trace = { t0: 0, requests: [], saves: [] };
  performance.setResourceTimingBufferSize(100000);
  const pageFetch = window.fetch;
  window.fetch = function tracedFetch(input, init) {
    const url = typeof input === "string" ? input : String((input && input.url) || "");
    const path = url.startsWith("/") ? url : (() => { try { return new URL(url).pathname; } catch { return ""; } })();
    const save = path === "/api/state" && init && init.method === "POST";
    const model = path === "/api/proxy" || path === "/api/subscriptions/request";
    const called = performance.now();
    const reply = pageFetch.call(this, input, init);
    const returned = performance.now();
    if (save || model) {
      const row = { path, called, callMs: returned - called, answered: 0 };
      (save ? trace.saves : trace.requests).push(row);
      reply.then(() => (row.answered = performance.now()), () => (row.answered = performance.now()));
    }
    return reply;
  };
  const buildBody = window.desktopStateBody;
  window.desktopStateBody = function tracedBody() {
    const started = performance.now();
    try {
      return buildBody.apply(this, arguments);
    } finally {
      const last = trace.saves.length;
      trace.bodyMs = (trace.bodyMs || []).concat([[last, performance.now() - started]]);
    }
  };
  window.__turnTrace = {
    begin(t0) {
      trace.t0 = t0;
      trace.requests = [];
      trace.saves = [];
      trace.bodyMs = [];
      performance.clearResourceTimings();
    },
    end(drawn) {
      const timings = performance.getEntriesByType("resource").filter((e) => /\/api\/(proxy|subscriptions\/request)$/.test(new URL(e.name).pathname));
      const turns = [];
      let previous = trace.t0;
      for (let i = 0; i < drawn.length; i++) {
        const r = trace.requests[i];
        if (!r) break;
        const timing = timings.find((e) => Math.abs(e.startTime - r.called) < 5 && !e.used);
        if (timing) timing.used = true;
        const sent = timing && timing.requestStart ? timing.requestStart : r.called;
        turns.push({ total: drawn[i] - previous, wait: r.called - previous, queued: sent - r.called,
          answer: r.answered - sent, drawn: drawn[i] - r.answered });
        previous = drawn[i];
      }
      const saves = trace.saves.map((s) => ({ callMs: s.callMs, tookMs: s.answered - s.called }));
      return { turns, saves, bodyMs: trace.bodyMs.map(([, ms]) => ms) };
    },
  };
}

const TRACE_LEGEND = "turn = wait (previous drawn -> request called) + queued (-> sent) + answer (-> reply) + drawn (-> on screen); saves per run, body build, fetch() call, save to its answer";
function summarize(traces) {
  const turns = traces.flatMap((t) => t.turns);
  const saves = traces.flatMap((t) => t.saves);
  const bodies = traces.flatMap((t) => t.bodyMs);
  const med = (list) => (list.length ? median(list).toFixed(1) : "-");
  const part = (name) => med(turns.map((t) => t[name]));
  return `turn ${part("total")} = wait ${part("wait")} + queued ${part("queued")} + answer ${part("answer")} + drawn ${part("drawn")}` +
    ` (max turn ${turns.length ? Math.max(...turns.map((t) => t.total)).toFixed(0) : "-"});` +
    ` saves ${(saves.length / traces.length).toFixed(1)}/run, body ${med(bodies)}, fetch() ${med(saves.map((s) => s.callMs))}, answered after ${med(saves.map((s) => s.tookMs))}`;
}

const home = tempHome();
const providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
const fake = JSON.parse(await providers.next());
const headless = startChild(join(BUILD_DIR, "kelvaris-headless"), {
  HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
  KELVARIS_CONNECT_TO: fake.connectTo, KELVARIS_CA_BUNDLE: fake.caFile,
  https_proxy: "", HTTPS_PROXY: "", http_proxy: "", HTTP_PROXY: "", all_proxy: "", ALL_PROXY: "",
});
const { port, token } = JSON.parse(await headless.next());
const host = { port, token, origin: `http://127.0.0.1:${port}` };
const browser = await launchBrowser();
try {
  // The page asks these OpenAI models through the Responses API.
  const body = JSON.stringify({ model: "gpt-6.3-astra", output: [{ type: "message", content: [{ type: "output_text", text: REPLY }] }],
    usage: { input_tokens: 12, output_tokens: 5, total_tokens: 17 } });
  await providers.ask(JSON.stringify({ method: "POST", path: "/v1/responses", replies: [{ status: 200, body }] }));
  const now = Date.now();
  const { main, hexa } = lived(now);
  const seeded = await fetch(`${host.origin}/api/state`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify({
      keys: [{ id: "oa", provider: "openai", label: "OpenAI", secret: "sk-openai-test", baseUrl: "",
        validation: { status: "connected", message: "", models: ["gpt-6.3-astra"], checkedAt: now } }],
      chats: main,
      prefs: { activeKeyId: "oa", activeModel: "gpt-6.3-astra", lang: "ru", showSnow: false, hexaHistory: { chats: hexa } },
    }),
  });
  if (!seeded.ok) throw new Error(`seeding failed: ${seeded.status}`);

  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  await page.click("#openHexaforgeBtn");
  await page.frameLocator("#hexaFrame").locator("#viewHome").waitFor();
  const frame = page.frames().find((f) => f !== page.mainFrame() && f.url() === "about:srcdoc");
  await frame.waitForFunction(() => !!currentModel(), null, { timeout: 20000 });
  await page.click("#hexaBackBtn");
  await page.evaluate(installTrace);

  const mainRuns = [];
  const mainTraces = [];
  const hexaTraces = [];
  const hexaRuns = [];
  const profiling = process.env.BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
  for (let run = 0; run < RUNS; run++) {
    if (profiling) { await profiling.send("Profiler.enable"); await profiling.send("Profiler.setSamplingInterval", { interval: 500 }); await profiling.send("Profiler.start"); }
    // The main page: twenty sends into one new chat, then the twentieth reply on screen.
    const mainRun = await page.evaluate(async (sends) => {
      const frameDone = () => new Promise((r) => requestAnimationFrame(() => r()));
      // The other road's last save lands first: it is not this road's work.
      await flushDesktopState();
      createNewChat();
      await frameDone();
      const t0 = performance.now();
      window.__turnTrace.begin(t0);
      for (let i = 0; i < sends; i++) {
        el.promptInput.value = `Вопрос ${i}`;
        sendMessage();
        await new Promise((r) => setTimeout(r, 0));
      }
      const drawn = [];
      for (;;) {
        await frameDone();
        const rows = document.querySelectorAll("#messagesList .msg-row-ai");
        while (drawn.length < rows.length && rows[drawn.length].textContent.includes("Ответ модели")) drawn.push(performance.now());
        if (rows.length >= sends && !state.isGenerating && rows[rows.length - 1].textContent.includes("Ответ модели")) break;
      }
      return { ms: performance.now() - t0, trace: window.__turnTrace.end(drawn) };
    }, SENDS);
    mainRuns.push(mainRun.ms);
    mainTraces.push(mainRun.trace);

    if (profiling) { const { profile } = await profiling.send("Profiler.stop"); writeFileSync(join(tmpdir(), `hexaforge-turns-main-${run}.cpuprofile`), JSON.stringify(profile)); await profiling.send("Profiler.start"); }
    console.error(`run ${run + 1}: main page ${mainRuns[run].toFixed(0)} ms`);
    // The console: the same twenty into one new conversation.
    await page.click("#openHexaforgeBtn");
    const hexaRun = await frame.evaluate(async (sends) => {
      // The trace keeps the main page's clock: the frame's calls land there.
      const clock = window.parent.performance;
      const frameDone = () => new Promise((r) => requestAnimationFrame(() => r()));
      await window.parent.flushDesktopState();
      showView("home");
      await frameDone();
      const t0 = performance.now();
      window.parent.__turnTrace.begin(clock.now());
      const input = document.getElementById("promptInput");
      for (let i = 0; i < sends; i++) {
        input.value = `Вопрос ${i}`;
        sendPrompt();
        await new Promise((r) => setTimeout(r, 0));
      }
      const drawn = [];
      for (;;) {
        await frameDone();
        const done = document.querySelectorAll("#messages .hx-msg-assistant .hx-copy-btn");
        while (drawn.length < done.length) drawn.push(clock.now());
        const texts = document.querySelectorAll("#messages .hx-msg-assistant .hx-msg-text");
        if (done.length >= sends && texts[texts.length - 1].textContent.includes("Ответ модели")) break;
      }
      return { ms: performance.now() - t0, trace: window.parent.__turnTrace.end(drawn) };
    }, SENDS);
    hexaRuns.push(hexaRun.ms);
    hexaTraces.push(hexaRun.trace);
    if (profiling) { const { profile } = await profiling.send("Profiler.stop"); writeFileSync(join(tmpdir(), `hexaforge-turns-console-${run}.cpuprofile`), JSON.stringify(profile)); }
    await page.click("#hexaBackBtn");
  }
  const m = median(mainRuns);
  const h = median(hexaRuns);
  console.log(`main page: ${mainRuns.map((v) => v.toFixed(0)).join(", ")} ms`);
  console.log(`console:   ${hexaRuns.map((v) => v.toFixed(0)).join(", ")} ms`);
  console.log(`per turn, medians over all runs' turns (ms): ${TRACE_LEGEND}`);
  console.log(`  main page: ${summarize(mainTraces)}`);
  console.log(`  console:   ${summarize(hexaTraces)}`);
  console.log(`${SENDS} sends to the last reply drawn: console ${h.toFixed(0)} ms, main page ${m.toFixed(0)} ms, ratio ${(h / m).toFixed(2)}x (target <= 1.3x)`);
} finally {
  await browser.close();
  await headless.stop();
  await providers.stop();
  home.remove();
}
