// The chat view under a large stored state: 500 chats of 100 messages each,
// a realistic mix of prose, lists and fenced code. Prints the boot time, the
// time to switch to another chat and draw it, and the time to draw one new
// 20 KB answer with code blocks into the open chat (each timed up to the
// next layout). Usage: node bench/chat_render.mjs   (after a build)
// Targets: boot <= 1,200 ms, switch <= 50 ms, new answer <= 30 ms.
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";
import { seedBigState, bigAnswer, CHATS, MESSAGES } from "./chat_state.mjs";

const BOOTS = 3;
const SWITCHES = 40;
const ANSWERS = 20;

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const fmt = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return `median ${median(list).toFixed(1)} ms (min ${s[0].toFixed(1)}, max ${s.at(-1).toFixed(1)})`;
};

const home = tempHome();
// Calls of the boot to outside services never leave the machine.
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const body = await seedBigState(host);
  console.log(`state: ${CHATS} chats x ${MESSAGES} messages, ${(body.length / 1048576).toFixed(1)} MiB of JSON`);

  const boots = [];
  const wire = [];
  const after = [];
  let page = null;
  for (let i = 0; i < BOOTS; i++) {
    if (page) await page.close();
    const booted = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false, bootTimeout: 120000 });
    page = booted.page;
    boots.push(booted.bootMs);
    const [onWire, afterState] = await page.evaluate(() => {
      const e = performance.getEntriesByName(location.origin + "/api/state")[0];
      const done = performance.getEntriesByName("kelvaris-boot-done")[0].startTime;
      return e ? [e.responseEnd - e.startTime, done - e.responseEnd] : [0, 0];
    });
    wire.push(onWire);
    after.push(afterState);
  }
  console.log(
    `boot (target <= 1,200 ms): ${fmt(boots)} over ${BOOTS} boots; the state on the wire ${median(wire).toFixed(0)} ms,` +
      ` from its arrival to the end of the boot ${median(after).toFixed(0)} ms`
  );

  const switches = await page.evaluate(async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const id = state.chats[(i * 37 + 11) % state.chats.length].id;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t0 = performance.now();
      activateChat(id);
      void document.getElementById("messagesList").offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  }, SWITCHES);
  console.log(`switch to another chat and draw it (target <= 50 ms): ${fmt(switches)} over ${SWITCHES} switches`);

  const answers = await page.evaluate(
    async ({ n, text }) => {
      const times = [];
      const chat = getActiveChat();
      for (let i = 0; i < n; i++) {
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t0 = performance.now();
        chat.messages.push({ role: "assistant", content: text, model: "m1 (Bench)", usage: { promptTokens: 1, completionTokens: 6000, totalTokens: 6001 } });
        renderMessages();
        void document.getElementById("messagesList").offsetHeight;
        times.push(performance.now() - t0);
        chat.messages.pop();
      }
      return times;
    },
    { n: ANSWERS, text: bigAnswer() }
  );
  console.log(`draw one new 20 KB answer with code blocks into the open chat (target <= 30 ms): ${fmt(answers)} over ${ANSWERS} answers`);
  await page.close();
} finally {
  await browser.close();
  await host.stop();
  home.remove();
}
