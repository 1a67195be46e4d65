// The multi-agent pipeline from the composer to the answer on screen, against
// the same model calls made with callLLM from the same page in the same shape
// (one planner call, the workers four at a time, one synthesis call), with the
// provider fake answering every call after 20 ms through kelvaris-headless's
// relay. The agents panel is open, so its live cards are drawn as in use.
// Usage: node bench/agent_pipeline.mjs   (after a build)
// Target: pipeline <= 1.2x the bare calls, for "/agent 8" and "/agent 64".
import { join } from "node:path";
import { ROOT } from "../tests/page/support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild } from "../tests/page/support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const RUNS = 5;
const DELAY_MS = 20;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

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
  const ask = (spec) => providers.ask(JSON.stringify(spec));
  await ask({ method: "POST", path: "", bodyContains: "Ты объединяешь", replies: [{ text: "Итог", delayMs: DELAY_MS }] });
  await ask({ method: "POST", path: "", bodyContains: "Ты — оркестратор", replies: [{ text: "{}", delayMs: DELAY_MS }] });
  await ask({ method: "POST", path: "/v1/chat/completions", replies: [{ text: "Часть решения", delayMs: DELAY_MS }] });

  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  await page.evaluate(() => {
    state.keys = [{ id: "ds", provider: "deepseek", label: "DS", secret: "sk-ds-test", validation: { status: "connected" } }];
    state.activeKeyId = "ds";
    state.activeModel = "deepseek-chat";
    state.modeIdx = 0;
    state.agentTools = false;
    state.agentsPanelOpen = true;
    applyAgentsPanelState();
    renderKeysUI();
  });

  for (const count of [8, 64]) {
    const figures = await page.evaluate(
      async ({ count, runs }) => {
        const task = "напиши парсер CSV";
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const pipeline = [];
        const bare = [];
        for (let run = 0; run < runs; run++) {
          // The pipeline: send, then wait until the answer is on screen.
          createNewChat();
          agentMonitor.runs.length = 0;
          await frame();
          const t0 = performance.now();
          el.promptInput.value = `/agent ${count} ${task}`;
          sendMessage();
          for (;;) {
            await frame();
            const rows = document.querySelectorAll("#messagesList .msg-row-ai");
            const last = rows[rows.length - 1];
            if (!state.isGenerating && last && last.textContent.includes("Итог")) break;
          }
          pipeline.push(performance.now() - t0);

          // The same calls with callLLM: 1, then 4 at a time, then 1.
          const chat = createNewChat();
          chat.messages.push({ role: "user", content: task });
          const key = state.keys[0];
          const model = state.activeModel;
          const history = agentHistoryText(chat.messages);
          const delegations = assignAgentRoles(buildAgentDelegations(count, []), []);
          const t1 = performance.now();
          const call = (prompt, systemPrompt, maxTokens, temperature) =>
            callLLM(key, model, [{ role: "user", content: prompt }], undefined, { systemPrompt, maxTokens, temperature, skipOptimize: true, chat });
          await call(agentPlanPrompt(task, history, count, true, []), AGENT_PLANNER_SYSTEM, 700, 0.2);
          const results = new Array(count);
          let next = 0;
          const lane = async () => {
            while (next < count) {
              const i = next++;
              const r = await call(agentWorkerPrompt(task, history, delegations[i], i), AGENT_WORKER_SYSTEM, count > 8 ? 1100 : 1800, 0.3);
              results[i] = { text: r.text, keyLabel: "DS", model, roleLabel: "" };
            }
          };
          await Promise.all(Array.from({ length: Math.min(4, count) }, lane));
          await call(agentSynthesisPrompt(task, history, results, ""), `${state.systemPrompt || ""} Ты объединяешь результаты нескольких ИИ в один точный ответ. Сохраняй рабочий код без изменений.`, 4500, 0.4);
          bare.push(performance.now() - t1);
        }
        return { pipeline, bare };
      },
      { count, runs: RUNS }
    );
    const p = median(figures.pipeline);
    const b = median(figures.bare);
    console.log(`/agent ${count}: pipeline ${p.toFixed(0)} ms, bare callLLM ${b.toFixed(0)} ms, ratio ${(p / b).toFixed(2)}x (target <= 1.2x)`);
  }
} finally {
  await browser.close();
  await headless.stop();
  await providers.stop();
  home.remove();
}
