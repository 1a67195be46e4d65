// The chat in a real browser against the host, the way a new user goes:
// add a key in the keys dialog (checked through the host's relay), pick the
// provider and model, write with the composer and its slash menu, see the
// message queued and answered as Markdown with a code block that copies,
// stop and regenerate, keep two chats, and find everything again after the
// host restarts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";
import { startProviderFake } from "../support/provider-fake.mjs";

const SECRET = "sk-e2e-0123456789abcdef";
let browser;
let home;
let provider;
let plan = [];

before(async () => {
  // The boot's call for the free model list must not leave the machine.
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  browser = await launchBrowser();
  home = tempHome();
  provider = await startProviderFake({ key: SECRET, answer: (req, i) => (plan[i] ? plan[i](req) : { text: "ok" }) });
});
after(async () => {
  await provider.stop();
  await browser.close();
  home.remove();
});

const bootedApp = (host) => bootApp(browser.context, host, { blockOutsideHttps: true });

async function hostRelays(host) {
  const res = await fetch(`${host.origin}/api/proxy`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ url: `${provider.base}/models`, method: "GET", headersText: `Authorization: Bearer ${SECRET}`, bodyText: "", proxyUrl: "", timeoutMs: 5000, followRedirects: true }),
  });
  return res.status === 200;
}

const lastAssistant = (page) => page.locator("#messagesList .msg-row-ai").last();

test("a new user's road: key, pickers, composer, queue, answer, stop, regenerate, restart", async (t) => {
  let host = await startHost(home.dir);
  try {
    if (!(await hostRelays(host))) {
      t.skip("this host does not relay provider calls yet");
      return;
    }
    const { page, errors } = await bootedApp(host);
    await page.evaluate(() => {
      state.lang = "en";
      updateModeUI();
    });

    // The keys dialog: a wrong key is refused and nothing is stored.
    await page.click("#sidebarKeysBtn");
    await page.waitForSelector("#keysModal.is-visible");
    await page.click("#keyProviderBtn");
    await page.click('#keyProviderMenu [data-provider="custom"]');
    await page.fill("#keyBaseInput", provider.base);
    await page.fill("#keyLabelInput", "Fake provider");
    await page.fill("#keySecretInput", "sk-wrong-0123456789");
    await page.click("#saveKeyBtn");
    await page.waitForSelector("#keyFormStatus.tone-rose");
    assert.match(await page.textContent("#keyFormStatus"), /401/);
    // The local bridges' keys exist from the start; no key of the user's is stored.
    assert.equal(await page.evaluate(() => state.keys.filter((k) => !isLocalAgentProvider(k.provider)).length), 0);
    // The right key is checked and stored, and its models come with it.
    await page.fill("#keySecretInput", `  Bearer ${SECRET} `);
    await page.click("#saveKeyBtn");
    await page.waitForSelector("#keysModal", { state: "hidden" });
    assert.equal(await page.textContent("#toast"), "Key checked and saved");
    const stored = await page.evaluate(() => state.keys.find((k) => !isLocalAgentProvider(k.provider)));
    assert.deepEqual([stored.secret, stored.validation.status, stored.validation.models], [SECRET, "connected", ["fake-chat", "fake-code"]]);
    // The label is translated on the language walk's next frame.
    await page.waitForFunction(() => document.querySelector("#keyPickerLabel").textContent === "Custom endpoint", null, { timeout: 5000 });
    assert.equal(await page.textContent("#modelPickerLabel"), "fake-chat");

    // The model picker.
    await page.click("#modelPickerBtn");
    await page.waitForSelector("#modelMenu:not(.hidden)");
    await page.click('#modelMenu [data-model="fake-code"]');
    assert.equal(await page.textContent("#modelPickerLabel"), "fake-code");
    assert.equal(await page.isVisible("#effortWrap"), false, "a custom endpoint offers no effort levels");

    // The slash menu, then a message sent with Enter; a second one is queued.
    await page.click("#promptInput");
    await page.keyboard.type("/co");
    await page.waitForSelector("#slashMenu:not(.hidden)");
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("#promptInput"), "/code ");
    plan = [
      () => ({ text: "Here:\n```js\nconsole.log(1)\n```\n- **done**", delayMs: 1500 }),
      () => ({ text: "second answer" }),
    ];
    await page.keyboard.type("print one");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#stopBtn:not(.hidden)");
    await page.fill("#promptInput", "and then this");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#chatQueueView:not(.hidden)");
    assert.equal(await page.textContent("#chatQueueView .queue-title"), "Queued · 1");
    assert.equal(await page.textContent("#chatQueueView .queue-text"), "and then this");
    await page.waitForFunction(() => document.querySelectorAll("#messagesList .msg-row-ai").length === 2 && !state.isGenerating);
    assert.equal(await page.isVisible("#chatQueueView"), false);
    assert.deepEqual(provider.requests.map((r) => r.model), ["fake-code", "fake-code"]);
    assert.equal(provider.requests[0].messages.at(-1).content, "/code print one");
    const first = page.locator("#messagesList .msg-row-ai").first();
    assert.equal(await first.locator(".code-lang").textContent(), "js");
    assert.equal(await first.locator("li strong").textContent(), "done");
    assert.equal(await first.locator(".msg-usage").textContent(), "↑21 · ↓13 tok");
    assert.equal(await first.locator(".msg-model").textContent(), "fake-code (Fake provider)");
    await first.locator(".code-copy").click();
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Code copied");
    assert.equal(await page.textContent("#chatTitle"), "/code print one");

    // Stop a slow answer, then regenerate it.
    plan[2] = () => ({ text: "never shown", delayMs: 8000 });
    plan[3] = () => ({ text: "regenerated answer" });
    await page.fill("#promptInput", "slow one");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#stopBtn:not(.hidden)");
    await page.click("#stopBtn");
    await page.waitForFunction(() => !state.isGenerating);
    assert.equal(await lastAssistant(page).locator(".msg-prose em").textContent(), "[Stopped]");
    await page.click("#regenBtn");
    await page.waitForFunction(() => !state.isGenerating && getActiveChat().messages.at(-1).content === "regenerated answer");
    const texts = await page.evaluate(() => getActiveChat().messages.map((m) => m.role + ":" + m.content));
    assert.deepEqual(texts.slice(-2), ["user:slow one", "assistant:regenerated answer"]);

    // A second chat with its own transcript.
    await page.click("#newChatBtn");
    await page.fill("#promptInput", "hello from chat two");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !state.isGenerating && getActiveChat().messages.length === 2);
    assert.equal(await page.locator("#chatList .chat-row").count(), 2);
    await page.evaluate(() => flushDesktopState());
    await page.waitForTimeout(300);
    assert.deepEqual(errors, []);
    await page.close();

    // After a restart the chats, the key and the selection are still there.
    await host.stop();
    host = await startHost(home.dir);
    const again = await bootedApp(host);
    const p2 = again.page;
    assert.equal(await p2.evaluate(() => state.chats.length), 2);
    assert.equal(await p2.textContent("#modelPickerLabel"), "fake-code");
    assert.equal(await p2.textContent("#chatTitle"), "hello from chat two");
    await p2.click("#chatList .chat-row:nth-child(2)");
    assert.equal(await p2.locator("#messagesList .code-box").count(), 1);
    assert.equal(await p2.evaluate(() => state.keys.find((k) => !isLocalAgentProvider(k.provider)).secret), SECRET);
    assert.deepEqual(again.errors, []);
    await p2.close();
  } finally {
    await host.stop();
  }
});
