// The Hexaforge usage dashboard on a large history: 100,000 replies in 2,000
// conversations, 12 models x 4 efforts, over two years. Reference: a pass in
// the same frame summing every reply's usage.totalTokens with its time read.
// (a) refreshUsageDashboard after one more reply, overview shown, up to the
//     next layout; (b) the models tab drawn cold (period "all").
// Usage: node bench/hexa_dashboard.mjs   (after a build)
// Targets: (a) <= 3x and <= 16.7 ms; (b) <= 10x.
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";

const RUNS = 21;
const CONVERSATIONS = 2000;
const REPLIES = 50;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false, bootTimeout: 120000 });
  // The history is handed to the frame as the host would read it from the
  // profile; saves are dropped, the benchmark times drawing only.
  const size = await page.evaluate(({ conversations, replies }) => {
    let seed = 7;
    const rnd = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
    const models = Array.from({ length: 12 }, (_, i) => `Bench Model ${i + 1}`);
    const efforts = ["Low", "Medium", "High", "Extra High"];
    const now = Date.now();
    const span = 730 * 86400000;
    const projects = Array.from({ length: 10 }, (_, i) => ({ id: `p${i}`, name: `Project ${i + 1}`, chats: [] }));
    const chats = [];
    for (let c = 0; c < conversations; c++) {
      const model = models[c % 12];
      const effort = efforts[Math.floor(c / 12) % 4];
      let t = now - span + rnd() * (span - 3 * 86400000);
      const messages = [];
      for (let r = 0; r < replies; r++) {
        t += 30000 + rnd() * 900000;
        messages.push({ role: "user", text: `Question ${r} of conversation ${c}`, displayText: `Question ${r}`, createdAt: Math.round(t) });
        const prompt = 800 + Math.floor(rnd() * 4000);
        const completion = 100 + Math.floor(rnd() * 900);
        const cached = Math.floor(prompt * rnd() * 0.6);
        t += 2000 + rnd() * 20000;
        messages.push({
          role: "assistant", text: `Answer ${r} of conversation ${c}.`, model, modelId: model.toLowerCase().replace(/ /g, "-"), keyId: "bench-key", effort,
          completedAt: Math.round(t),
          usage: { promptTokens: prompt, completionTokens: completion, cachedTokens: cached, cacheInputTokens: prompt, totalTokens: prompt + completion },
        });
      }
      const conv = { id: `bench_${c}`, title: `Conversation ${c}`, age: "", model, messages };
      if (c % 10 === 0) {
        conv.project = projects[(c / 10) % 10].name;
        projects[(c / 10) % 10].chats.push(conv);
      } else {
        chats.push(conv);
      }
    }
    const doc = { pinned: [], chats, agents: [], projects, mode: "Ask", sessionUsage: [] };
    window.KelvarisHost.hexaReadHistory = () => doc;
    window.KelvarisHost.hexaSaveHistory = () => {};
    return JSON.stringify(doc).length;
  }, { conversations: CONVERSATIONS, replies: REPLIES });
  console.log(`history: ${CONVERSATIONS} conversations, ${CONVERSATIONS * REPLIES} replies, ${(size / 1048576).toFixed(1)} MiB of JSON`);

  await page.evaluate(() => setInterfaceMode("hexa"));
  const frame = await (await page.waitForSelector("#hexaFrame")).contentFrame();
  await frame.waitForFunction(() => typeof hexaData !== "undefined" && hexaData.chats.length > 0 && !!document.getElementById("usageDashboard"), null, { timeout: 120000 });

  const figures = await frame.evaluate(async (runs) => {
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const lists = () => {
      const out = [hexaData.chats];
      for (const p of hexaData.projects) out.push(p.chats);
      return out;
    };
    const reference = () => {
      let tokens = 0;
      let last = 0;
      for (const list of lists()) {
        for (const c of list) {
          for (const m of c.messages) {
            if (m.role !== "assistant") continue;
            tokens += m.usage.totalTokens;
            if (m.completedAt > last) last = m.completedAt;
          }
        }
      }
      return tokens + last;
    };
    const time = async (before, step) => {
      const out = [];
      for (let i = 0; i < runs; i++) {
        await settle();
        if (before) before(i);
        const t0 = performance.now();
        step();
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
      }
      return out;
    };
    const ref = await time(null, reference);
    setDashTab("overview");
    const chat = hexaData.chats[0];
    const overview = await time(
      (i) => {
        const now = Date.now();
        chat.messages.push({ role: "user", text: `more ${i}`, createdAt: now - 1000 });
        chat.messages.push({ role: "assistant", text: `reply ${i}`, model: "Bench Model 1", effort: "Low", completedAt: now, usage: { promptTokens: 10, completionTokens: 5, totalTokens: 15 } });
      },
      () => refreshUsageDashboard(),
    );
    // Cold: no session's share kept from an earlier draw.
    const models = await time(
      () => {
        setDashTab("overview");
        forgetUsageShares();
      },
      () => setDashTab("models"),
    );
    const bars = [...document.querySelectorAll("#dashChart .hx-chart-bars path")].reduce((n, p) => n + p.getAttribute("d").split("M").length - 1, 0);
    const cells = document.querySelectorAll("#dashHeatMap rect").length;
    return { ref, overview, models, bars, cells };
  }, RUNS);
  const r = median(figures.ref);
  const a = median(figures.overview);
  const b = median(figures.models);
  console.log(`reference pass over the replies: median ${r.toFixed(2)} ms over ${RUNS} runs`);
  console.log(`(a) refreshUsageDashboard after one more reply, overview (target <= 3x, <= 16.7 ms): median ${a.toFixed(2)} ms = ${(a / r).toFixed(2)}x`);
  console.log(`(b) models tab drawn cold, period "all" (target <= 10x): median ${b.toFixed(2)} ms = ${(b / r).toFixed(2)}x (${figures.bars} bar segments, ${figures.cells} heat-map cells)`);
  await page.close();
} finally {
  await browser.close();
  await host.stop();
  home.remove();
}
