// Twenty messages sent back to back into one Hexaforge conversation ("Ask",
// an OpenAI API key whose calls kelvaris-headless's relay takes to the
// provider fake, a 2 KB reply at once), from the first send to the twentieth
// reply drawn, against the same twenty in one main-page chat, in the same
// run. The profile holds 100 chats of 50 messages as main chats and as the
// console's history, so every save and redraw carries a lived-in state.
// Usage: node bench/hexaforge_turns.mjs   (after a build)
// Target: console <= 1.3x the main page.
import { join } from "node:path";
import { ROOT } from "../tests/page/support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild } from "../tests/page/support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const RUNS = 5;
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
  await providers.ask(JSON.stringify({ method: "POST", path: "/v1/chat/completions", replies: [{ text: REPLY }] }));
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

  const mainRuns = [];
  const hexaRuns = [];
  for (let run = 0; run < RUNS; run++) {
    // The main page: twenty sends into one new chat, then the twentieth reply on screen.
    mainRuns.push(await page.evaluate(async (sends) => {
      const frameDone = () => new Promise((r) => requestAnimationFrame(() => r()));
      createNewChat();
      await frameDone();
      const t0 = performance.now();
      for (let i = 0; i < sends; i++) {
        el.promptInput.value = `Вопрос ${i}`;
        sendMessage();
        await new Promise((r) => setTimeout(r, 0));
      }
      for (;;) {
        await frameDone();
        const rows = document.querySelectorAll("#messagesList .msg-row-ai");
        if (rows.length >= sends && !state.isGenerating && rows[rows.length - 1].textContent.includes("Ответ модели")) break;
      }
      return performance.now() - t0;
    }, SENDS));

    // The console: the same twenty into one new conversation.
    await page.click("#openHexaforgeBtn");
    hexaRuns.push(await frame.evaluate(async (sends) => {
      const frameDone = () => new Promise((r) => requestAnimationFrame(() => r()));
      showView("home");
      await frameDone();
      const t0 = performance.now();
      const input = document.getElementById("promptInput");
      for (let i = 0; i < sends; i++) {
        input.value = `Вопрос ${i}`;
        sendPrompt();
        await new Promise((r) => setTimeout(r, 0));
      }
      for (;;) {
        await frameDone();
        const done = document.querySelectorAll("#messages .hx-msg-assistant .hx-copy-btn");
        const texts = document.querySelectorAll("#messages .hx-msg-assistant .hx-msg-text");
        if (done.length >= sends && texts[texts.length - 1].textContent.includes("Ответ модели")) break;
      }
      return performance.now() - t0;
    }, SENDS));
    await page.click("#hexaBackBtn");
  }
  const m = median(mainRuns);
  const h = median(hexaRuns);
  console.log(`main page: ${mainRuns.map((v) => v.toFixed(0)).join(", ")} ms`);
  console.log(`console:   ${hexaRuns.map((v) => v.toFixed(0)).join(", ")} ms`);
  console.log(`${SENDS} sends to the last reply drawn: console ${h.toFixed(0)} ms, main page ${m.toFixed(0)} ms, ratio ${(h / m).toFixed(2)}x (target <= 1.3x)`);
} finally {
  await browser.close();
  await headless.stop();
  await providers.stop();
  home.remove();
}
