// One push of the page state into the Talix frame (build the payload and
// apply it) under the chat benchmark's large state, as ratios to
// JSON.stringify of the page's state document in the same run: once with an
// unchanged signature, once after a new answer in the conversation the Talix
// page shows (timed up to the frame's next layout).
// Usage: node bench/talix_push.mjs   (after a build)
// Targets: unchanged <= 0.1x, after a new answer <= 0.4x.
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";
import { seedBigState, bigAnswer, CHATS, MESSAGES } from "./chat_state.mjs";

const RUNS = 15;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const body = await seedBigState(host);
  console.log(`state: ${CHATS} chats x ${MESSAGES} messages, ${(body.length / 1048576).toFixed(1)} MiB of JSON`);

  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false, bootTimeout: 120000 });
  await page.evaluate(() => setInterfaceMode("talix"));
  await page.waitForFunction(() => {
    const w = document.getElementById("talixFrame").contentWindow;
    return !!(w && w.KelvarisTalix && w.document.readyState === "complete");
  }, null, { timeout: 60000 });
  // The Talix page shows the main page's active chat.
  await page.evaluate(() => {
    sendTalixData();
    const doc = document.getElementById("talixFrame").contentDocument;
    doc.querySelector(`#recentList [data-id="${state.activeChatId}"] .row-title`).click();
  });

  const figures = await page.evaluate(
    async ({ runs, answer }) => {
      const frameDoc = document.getElementById("talixFrame").contentDocument;
      const settle = () => new Promise((r) => setTimeout(r, 0));
      const time = async (before, step) => {
        const out = [];
        for (let i = 0; i < runs; i++) {
          await settle();
          if (before) before(i);
          const t0 = performance.now();
          step();
          void frameDoc.body.offsetHeight;
          out.push(performance.now() - t0);
        }
        return out;
      };
      const stringify = await time(null, () => JSON.stringify({ keys: state.keys, chats: state.chats, prefs: collectPrefsObject() }));
      applyTalixPayload(buildTalixPayload());
      const unchanged = await time(null, () => applyTalixPayload(buildTalixPayload()));
      const chat = getActiveChat();
      const answered = await time(
        (i) => chat.messages.push({ role: "assistant", content: `${i} ${answer}`, model: "m1 (Bench)" }),
        () => applyTalixPayload(buildTalixPayload())
      );
      const shown = frameDoc.querySelectorAll("#messages .answer").length;
      return { stringify, unchanged, answered, shown };
    },
    { runs: RUNS, answer: bigAnswer() }
  );
  const s = median(figures.stringify);
  const u = median(figures.unchanged);
  const a = median(figures.answered);
  console.log(`JSON.stringify of the state document: median ${s.toFixed(1)} ms over ${RUNS} runs`);
  console.log(`push with an unchanged signature (target <= 0.1x): median ${u.toFixed(1)} ms = ${(u / s).toFixed(3)}x`);
  console.log(`push after a new answer in the open conversation (target <= 0.4x): median ${a.toFixed(1)} ms = ${(a / s).toFixed(3)}x` +
    ` (${figures.shown} answers shown)`);
  await page.close();
} finally {
  await browser.close();
  await host.stop();
  home.remove();
}
