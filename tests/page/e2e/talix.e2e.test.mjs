// The Talix road in Chromium against kelvaris-headless and the subscription
// fakes: the gate, ChatGPT's sign-in opened at once from the Talix page, the
// model menu with the subscription's models only, a chat turn whose answer
// shows in the Talix chat view and in the main chat list, rename and delete
// from the Talix sidebar, the way back, Talix again after a restart, and the
// Talix asset on its own making no "/api/" request. Nothing leaves 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { startHost, bootApp, openApp } from "../support/browser.mjs";
import { signInRig } from "../support/children.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE = process.env.KELVARIS_SUBSCRIPTION_FAKE_PATH || join(BUILD_DIR, "tests/subscription_fake");
const KEY_ID = "openai-subscription";
const WAIT = { timeout: 60000 };

let rig;
let fake;
let home;
let context;

before(async () => {
  rig = await signInRig(FAKE);
  ({ fake, home, context } = rig);
});
after(async () => {
  if (rig) await rig.close();
});

const bootedApp = (host) => bootApp(context, host, { blockOutsideHttps: true });
async function talixFrame(page) {
  await page.waitForFunction(() => {
    const w = document.getElementById("talixFrame").contentWindow;
    return !!(w && w.KelvarisTalix && w.document.readyState === "complete");
  }, null, WAIT);
  return page.frames().find((f) => f.url().endsWith("/assets/obsidian-talix.html"));
}

test("Talix: gate, ChatGPT sign-in, a chat turn, rename, delete, back, restart", async () => {
  let host = await startHost(home.dir);
  try {
    const { page, errors } = await bootedApp(host);
    await page.evaluate(() => {
      state.lang = "ru";
      applyLanguage("ru");
      setInterfaceMode("talix");
    });
    const frame = await talixFrame(page);
    const gate = frame.locator("#gate");
    await gate.waitFor({ state: "visible", ...WAIT });
    assert.equal(await gate.locator("h3").textContent(), "Подключите подписку");
    const row = (family) => frame.locator(`#gateList [data-family="${family}"]`);
    await row("xai").waitFor(WAIT);
    assert.equal(await frame.locator("#gateList .gate-row").count(), 4);

    // "Подключить" on ChatGPT opens the main page's sign-in at once.
    const popupOpened = context.waitForEvent("page", WAIT);
    await row("openai").getByRole("button", { name: "Подключить" }).click();
    const popup = await popupOpened;
    await popup.waitForURL((url) => url.href.includes("/auth/callback?"), WAIT);
    await popup.close();
    await row("openai").locator(".state-chip", { hasText: "Подключено" }).waitFor(WAIT);
    await row("openai").getByRole("button", { name: "Отключить" }).waitFor(WAIT);

    // The page makes the subscription's key from the host's model catalogue.
    await page.waitForFunction((id) => state.keys.some((k) => k && k.id === id), KEY_ID, WAIT);
    // The turn goes to the backend, not to the agent.
    await page.evaluate(() => {
      state.modeIdx = MODES.findIndex((m) => m.id === "ask");
    });
    await frame.click("#gateContinue");
    await gate.waitFor({ state: "hidden", ...WAIT });

    // A new session; its model menu offers the subscription's models only.
    await frame.click("#navNew");
    await frame.click("#modelBtn");
    const options = await frame.locator("#modelList .option").evaluateAll((nodes) => nodes.map((n) => n.dataset.model));
    const catalogue = await page.evaluate((id) => PROVIDERS[id].models.slice(), KEY_ID);
    assert.ok(options.length > 0);
    assert.deepEqual(options.filter((m) => !catalogue.includes(m)), []);
    await frame.locator("#modelList .option").first().click();

    // Write, send: the answer shows in Talix and in the main chat list.
    assert.deepEqual(await fake.ask(JSON.stringify({ deltas: ["Ответ ", "Talix"], usage: [10, 3] })), { ok: true });
    await frame.fill("#input", "Привет из Talix");
    await frame.press("#input", "Enter");
    await frame.locator("#messages .answer-body", { hasText: "Ответ Talix" }).waitFor(WAIT);
    const chatId = await page.evaluate(() => state.activeChatId);
    const mainChat = await page.evaluate((id) => {
      const c = state.chats.find((x) => x.id === id);
      return { keyId: c.keyId, texts: c.messages.map((m) => m.content) };
    }, chatId);
    assert.equal(mainChat.keyId, KEY_ID);
    assert.deepEqual(mainChat.texts, ["Привет из Talix", "Ответ Talix"]);
    await page.locator(`#chatList [data-chat-id="${chatId}"], #chatList [data-id="${chatId}"]`).first().waitFor({ state: "attached", ...WAIT });

    // Rename and delete from the Talix sidebar reach the main page.
    const talixRow = frame.locator(`#recentList [data-id="${chatId}"]`);
    await talixRow.hover();
    await talixRow.locator(".row-rename").click();
    await frame.fill("#dialogField", "Переименован в Talix");
    await frame.press("#dialogField", "Enter");
    await page.waitForFunction((id) => state.chats.find((c) => c.id === id).title === "Переименован в Talix", chatId, WAIT);
    await talixRow.hover();
    await talixRow.locator(".row-delete").click();
    await frame.click("#dialogConfirm");
    await page.waitForFunction((id) => !state.chats.some((c) => c.id === id), chatId, WAIT);
    assert.equal(await frame.locator(`#recentList [data-id="${chatId}"]`).count(), 0);

    // The pill button leads back; the mode is saved, so a restart reopens Talix.
    await page.evaluate(() => setInterfaceMode("talix"));
    assert.equal(await page.evaluate(() => state.interfaceMode), "talix");
    await page.evaluate(() => flushDesktopState());
    assert.deepEqual(errors, []);
    await page.close();
    await host.stop();
    host = await startHost(home.dir);
    const again = await bootedApp(host);
    await again.page.waitForFunction(() => state.interfaceMode === "talix" && !document.getElementById("talixShell").classList.contains("hidden"), null, WAIT);
    await talixFrame(again.page);
    await again.page.click("#talixBackBtn");
    await again.page.waitForFunction(() => state.interfaceMode === "kelvaris" && document.getElementById("talixShell").classList.contains("hidden"), null, WAIT);
    assert.deepEqual(again.errors, []);
    await again.page.close();
  } finally {
    await host.stop();
  }
});

test("the Talix asset on its own makes no /api/ request", async () => {
  const host = await startHost(home.dir);
  try {
    const page = await openApp(context, host);
    const api = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/api/")) api.push(r.url());
    });
    await page.goto(`${host.origin}/assets/obsidian-talix.html`);
    await page.waitForFunction(() => !!window.KelvarisTalix);
    await page.evaluate(() => window.KelvarisTalix.showConnections());
    await page.locator('#gateList [data-family="openai"] button').click();
    assert.equal(await page.textContent("#toast"), "Откройте Talix внутри Kelvaris, чтобы подключить подписку");
    await page.waitForTimeout(2500);
    assert.deepEqual(api, []);
    await page.close();
  } finally {
    await host.stop();
  }
});
