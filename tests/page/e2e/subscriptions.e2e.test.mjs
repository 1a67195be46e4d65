// The ChatGPT subscription road in Chromium against kelvaris-headless: the
// page's sign-in dialog opens OpenAI's address in a pop-up (standing in for
// the desktop's sign-in window), the browser follows the sign-in fake's
// redirect back to the host's loopback callback, the page reports the
// subscription connected, a chat turn runs on it through the ChatGPT backend
// fake, and a restart and a disconnect behave. The browser reaches the
// sign-in host through a resolver rule; the host reaches both fakes through
// its connect-to rules and the test authority. Nothing leaves 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { startHost, bootApp, filesUnder } from "../support/browser.mjs";
import { signInRig } from "../support/children.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE = process.env.KELVARIS_SUBSCRIPTION_FAKE_PATH || join(BUILD_DIR, "tests/subscription_fake");
const KEY_ID = "openai-subscription";
const MARKER = "@kelvaris-vault";
const SIGNED_IN_PAGE = "Вход выполнен, вкладку можно закрыть";
// Generous: the machine may be a loaded 2-core runner.
const WAIT = { timeout: 60000 };

let rig;
let fake;
let callbackPort;
let home;
let context;

before(async () => {
  rig = await signInRig(FAKE);
  ({ fake, callbackPort, home, context } = rig);
});
after(async () => {
  if (rig) await rig.close();
});

// The main page's own https requests are refused (page.route does not reach
// its pop-ups, which must get to the sign-in fake).
const bootedApp = (host) => bootApp(context, host, { blockOutsideHttps: true });

// The profile's saved state as the host gives it back: its text and its keys.
async function savedState(page) {
  await page.evaluate(() => flushDesktopState());
  const text = await page.evaluate(() => fetch("/api/state", { cache: "no-store" }).then((r) => r.text()));
  const keys = JSON.parse(text).data.keys;
  assert.ok(Array.isArray(keys), text.slice(0, 200));
  return { text, keys };
}

test("ChatGPT subscription: sign-in through the pop-up, key, chat turn, restart, disconnect", async (t) => {
  let host = await startHost(home.dir);
  try {
    const { page, errors } = await bootedApp(host);
    await page.evaluate(() => {
      state.lang = "ru";
      applyLanguage("ru");
    });

    // The dialog, then its start button opens the sign-in address.
    const navigations = [];
    context.on("request", (r) => navigations.push(r.url()));
    await page.evaluate(() => {
      window.__subReports = [];
      connectSubscription("openai", (text, tone) => window.__subReports.push([text, tone]));
    });
    const dialog = page.locator('.modal-root[aria-label="Вход в ChatGPT"]');
    await dialog.waitFor({ state: "visible", ...WAIT });
    assert.equal(await dialog.locator(".font-semibold").textContent(), "Вход в ChatGPT");
    const popupOpened = context.waitForEvent("page", WAIT);
    await dialog.getByRole("button", { name: "Войти через OpenAI" }).click();
    const popup = await popupOpened;

    // The pop-up went to the sign-in host and came back to the host's callback.
    const callback = `http://localhost:${callbackPort}/auth/callback?`;
    await popup.waitForURL((url) => url.href.startsWith(callback), WAIT);
    await popup.waitForFunction((text) => !!document.body && document.body.innerText.includes(text), SIGNED_IN_PAGE, WAIT);
    const authorize = navigations.find((u) => u.startsWith("https://auth.openai.com/oauth/authorize?"));
    assert.ok(authorize, navigations.join("\n"));
    assert.equal(new URL(authorize).searchParams.get("redirect_uri"), `http://localhost:${callbackPort}/auth/callback`);

    // The dialog closes and reports the subscription connected.
    await page.waitForFunction(() => window.__subReports.some(([text]) => text === "Подключено"), null, WAIT);
    await dialog.waitFor({ state: "detached", ...WAIT });
    const connected = await page.evaluate(() => ({
      entry: state.directSubscriptions.openai,
      page: subConnectionState.openai,
      reports: window.__subReports,
    }));
    assert.equal(connected.entry.connected, true);
    assert.equal(connected.entry.label, "user@example.com");
    assert.equal(connected.page, true);
    assert.deepEqual(connected.reports, [["Подключено", "ok"]]);
    await popup.close();

    // The key comes with the subscription's catalogue. Until the host serves
    // the catalogue ("models" answers 501) the page makes no key: it shows the
    // subscription connected with the catalogue's error, and this test adds
    // the key the catalogue would have made, to drive the chat turn.
    const catalogue = await page.evaluate(() => fetch("/api/subscriptions/models?provider=openai").then((r) => r.status));
    let model;
    if (catalogue === 501) {
      t.diagnostic("the subscription catalogue is not served yet: the chat key is added by the test");
      assert.equal(await page.evaluate((id) => state.keys.some((k) => k && k.id === id), KEY_ID), false);
      assert.equal(await page.textContent("#subStatus-openai"), "Подключено · not_implemented");
      model = "gpt-5.1-codex";
      await page.evaluate(
        ({ id, secret, model }) => {
          state.keys.push({ id, provider: id, label: "ChatGPT · подписка", subscription: "openai", secret, baseUrl: "", customModel: model });
          saveAll();
        },
        { id: KEY_ID, secret: MARKER, model }
      );
    } else {
      const key = await page.evaluate((id) => state.keys.find((k) => k && k.id === id), KEY_ID);
      assert.ok(key, "the catalogue makes the subscription key");
      assert.equal(key.label, "ChatGPT · подписка");
      assert.equal(key.secret, MARKER);
      assert.ok(key.validation.models.length > 0);
      model = key.validation.models[0];
    }

    // A chat turn in "ask" mode goes to the ChatGPT backend, not to the agent.
    assert.deepEqual(await fake.ask(JSON.stringify({ deltas: ["Ответ ", "подписки"], summary: "Думаю.", usage: [12, 5] })), { ok: true });
    await page.evaluate(
      ({ id, model }) => {
        state.activeKeyId = id;
        state.activeModel = model;
        state.modeIdx = MODES.findIndex((m) => m.id === "ask");
      },
      { id: KEY_ID, model }
    );
    await page.fill("#promptInput", "Привет");
    await page.press("#promptInput", "Enter");
    await page.waitForFunction(() => !state.isGenerating && getActiveChat() && getActiveChat().messages.length === 2, null, WAIT);
    const answer = await page.evaluate(() => getActiveChat().messages[1]);
    assert.equal(answer.content, "Ответ подписки");
    assert.equal(answer.reasoningSummary, "Думаю.");
    assert.deepEqual([answer.usage.promptTokens, answer.usage.completionTokens], [12, 5]);
    assert.equal(await page.locator("#messagesList .msg-row-ai").last().locator(".msg-prose").textContent(), "Ответ подписки");

    // The backend's rate-limit headers reached the page's quota view of the key.
    const quota = await page.evaluate((id) => ({ rows: codexQuotas[id], status: state.keys.find((k) => k.id === id).lastHttpStatus }), KEY_ID);
    assert.equal(quota.status, 200);
    assert.deepEqual(quota.rows.map((r) => [r.label, r.used]), [["5 часов", 42], ["7 дней", 7]]);
    assert.equal(quota.rows[1].resetAt, 1900000000 * 1000);

    // What the backend received: the signed-in account's token, the model and the text.
    // (The page also asks the backend for the model catalogue; only turns count here.)
    const sent = (await fake.ask("requests")).filter((r) => r.method === "POST" && r.target === "/backend-api/codex/responses");
    assert.equal(sent.length, 1);
    const headers = Object.fromEntries(Object.entries(sent[0].headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(headers["chatgpt-account-id"], "acct-fake-1");
    const accessToken = headers.authorization.replace(/^Bearer /, "");
    assert.ok(accessToken.length > 20);
    const body = JSON.parse(sent[0].body);
    assert.equal(body.model, model);
    assert.ok(JSON.stringify(body.input).includes("Привет"));

    // The saved state holds the marker, and no file of the home holds a token.
    const saved = await savedState(page);
    assert.equal(saved.keys.find((k) => k.id === KEY_ID).secret, MARKER);
    assert.equal(saved.text.includes(accessToken), false);
    const guest = join(home.dir, "config", "Kelvaris", "profiles-v1", "guest");
    assert.ok(statSync(join(guest, "secure", "subscriptions.dpapi")).isFile());
    for (const file of filesUnder(home.dir)) {
      assert.equal(file.bytes.includes(accessToken), false, file.path);
      assert.equal(file.bytes.includes("openai-refresh-"), false, file.path);
    }
    assert.deepEqual(errors, []);
    await page.close();

    // After a restart the subscription is still connected and the key is back.
    await host.stop();
    host = await startHost(home.dir);
    const again = await bootedApp(host);
    const p2 = again.page;
    await p2.waitForFunction(() => !!(state.directSubscriptions.openai && state.directSubscriptions.openai.connected), null, WAIT);
    const restored = await p2.evaluate((id) => ({ key: state.keys.find((k) => k && k.id === id), page: subConnectionState.openai }), KEY_ID);
    assert.equal(restored.page, true);
    assert.equal(restored.key.secret, MARKER);
    assert.equal(restored.key.subscription, "openai");

    // Disconnecting removes the key, and the host forgets the sign-in.
    await p2.evaluate(() => disconnectSubscription("openai"));
    const gone = await p2.evaluate(() => ({
      keys: state.keys.filter((k) => k && k.subscription === "openai").length,
      connected: !!state.directSubscriptions.openai.connected,
      page: subConnectionState.openai,
      row: document.getElementById("subStatus-openai").textContent,
    }));
    assert.deepEqual(gone, { keys: 0, connected: false, page: false, row: "Не подключено" });
    const status = await p2.evaluate(() => fetch("/api/subscriptions/status").then((r) => r.json()));
    assert.equal(status.providers.openai.connected, false);
    assert.deepEqual((await savedState(p2)).keys.filter((k) => k.subscription === "openai"), []);
    assert.deepEqual(again.errors, []);
    await p2.close();
  } finally {
    await host.stop();
  }
});
