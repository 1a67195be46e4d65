// The Hexaforge host members in Chromium against kelvaris-headless: an API
// key saved and checked through the relay against the provider fake, an "Ask"
// turn whose rate-limit headers become quota rows, the folder dialog, the
// quota refresh on a machine without Codex, and a history with a lone UTF-16
// half that still saves, with every later save, over a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild, startFakedHost } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");

let browser;
let home;
let work;
let providers;
let fake;

before(async () => {
  home = tempHome();
  work = mkdtempSync(join(tmpdir(), "kv-hexa-e2e-"));
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  fake = JSON.parse(await providers.next());
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (providers) await providers.stop();
  if (home) home.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function startHeadless() {
  // No Codex on this machine: the quota probe answers at once.
  return startFakedHost(home, fake, { KELVARIS_FAKE_DIALOG: join(work, "dialog.json"), PATH: "/usr/bin:/bin" });
}

const script = async (route) => {
  providers.send(JSON.stringify(route));
  assert.deepEqual(JSON.parse(await providers.next()), { ok: true });
};

test("Hexaforge host: key, turn and quotas through the relay, folder, history over a restart", async () => {
  let host = await startHeadless();
  try {
    const { page, errors } = await bootApp(browser.context, host, { waitForSplash: false });
    await page.evaluate(() => {
      state.lang = "ru";
      applyLanguage("ru");
    });

    // The Grok key is checked against the provider before it is kept.
    await script({ method: "GET", path: "/v1/models", replies: [
      { status: 401, body: JSON.stringify({ error: { message: "Invalid key" } }) },
      { status: 200, body: JSON.stringify({ data: [{ id: "grok-4.7" }, { id: "grok-4.6" }] }) },
    ] });
    const refused = await page.evaluate(() => KelvarisHost.hexaSaveApiKey("grok", "xai-bad").then(() => "", (e) => e.message));
    assert.match(refused, /неверный или отозванный ключ/);
    assert.equal(await page.evaluate(() => state.keys.some((k) => k.provider === "xai")), false);
    const saved = await page.evaluate(() => KelvarisHost.hexaSaveApiKey("grok", "xai-good"));
    assert.deepEqual(saved, { ok: true, models: ["grok-4.7", "grok-4.6"] });
    const catalogue = await page.evaluate(() => KelvarisHost.hexaCatalog());
    assert.equal(catalogue.accounts.grok, true);
    const grok = catalogue.models.find((m) => m.id === "grok-4.7" && m.provider === "grok");
    assert.ok(grok, JSON.stringify(catalogue.models.map((m) => m.id)));

    // An "Ask" turn with a pasted picture name in its text; the reply's limits become rows.
    await script({ method: "POST", path: "/v1/chat/completions", replies: [{ text: "Ответ Hexaforge" }] });
    const reply = await page.evaluate((keyId) => {
      const progress = [];
      return KelvarisHost.hexaChat({
        keyId, model: "grok-4.7", mode: "Ask", access: "ask", system: "Ты помощник", effort: "extra",
        messages: [{ role: "user", text: "Привет 😀" }], bridgeChat: {}, signal: new AbortController().signal,
        onProgress: (...a) => progress.push(a),
      });
    }, grok.keyId);
    assert.equal(reply.ok, true);
    assert.equal(reply.text, "Ответ Hexaforge");
    const rows = await page.evaluate((keyId) => KelvarisHost.hexaQuotas(keyId, "grok-4.7"), grok.keyId);
    // The fake's completion carries its own limit headers.
    assert.deepEqual(rows.map((r) => [r.label, r.limit, r.remaining]), [["Запросы", 60, 59], ["Токены", 200000, 199000]]);
    providers.send("requests");
    const seen = JSON.parse(await providers.next());
    const chat = seen.filter((r) => r.target === "/v1/chat/completions").pop();
    assert.equal(chat.headers.Authorization, "Bearer xai-good");
    const body = JSON.parse(chat.body);
    assert.deepEqual(body.messages, [{ role: "system", content: "Ты помощник" }, { role: "user", content: "Привет 😀" }]);

    // Without Codex the quota probe answers nothing; the refresh settles quietly.
    const probe = page.waitForResponse((r) => r.url().endsWith("/api/runtime/quota"));
    const refreshed = await page.evaluate(async () => {
      state.keys.push({ id: "openai-subscription", provider: "openai-subscription", label: "ChatGPT", subscription: "openai", secret: "@kelvaris-vault" });
      state.directSubscriptions = { openai: { connected: true, label: "me@example.com" } };
      const result = await KelvarisHost.hexaRefreshQuotas(true);
      return { result, rows: KelvarisHost.hexaQuotas("openai-subscription", "gpt-6-luna") };
    });
    const probed = await probe;
    assert.equal(probed.request().postData(), "{}");
    assert.deepEqual(await probed.json(), { ok: true, rateLimits: null });
    assert.deepEqual([refreshed.result, refreshed.rows], [undefined, []]);

    // The folder dialog: a project's folder is answered, the console's is kept.
    const folder = mkdtempSync(join(work, "site-"));
    writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: folder }));
    assert.equal(await page.evaluate(() => KelvarisHost.hexaPickWorkspace(true)), folder);
    assert.equal(await page.evaluate(() => KelvarisHost.hexaWorkspace()), "");
    assert.equal(await page.evaluate(() => KelvarisHost.hexaPickWorkspace()), folder);
    writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: null }));
    assert.equal(await page.evaluate(() => KelvarisHost.hexaPickWorkspace()), folder);

    // A title cut inside an emoji: the save still lands, and so does the next one.
    await page.evaluate(() => {
      KelvarisHost.hexaSaveHistory({ conversations: [{ id: "c1", title: "Кот \ud83d", messages: [{ role: "user", text: "😀" }] }] });
    });
    const stored = await page.evaluate(async () => {
      state.hexaNote = "после";
      saveAll();
      await flushDesktopState();
      const reply = await (await fetch("/api/state", { cache: "no-store" })).json();
      return { history: reply.data.prefs.hexaHistory, note: reply.data.prefs.hexaNote, notice: desktopSaveNoticeShown };
    });
    assert.deepEqual(stored, {
      history: { conversations: [{ id: "c1", title: "Кот \ufffd", messages: [{ role: "user", text: "😀" }] }] }, note: "после", notice: false,
    });
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }

  host = await startHeadless();
  try {
    const { page } = await bootApp(browser.context, host, { waitForSplash: false });
    const back = await page.evaluate(() => ({ history: KelvarisHost.hexaReadHistory(), note: state.hexaNote, folder: KelvarisHost.hexaWorkspace() }));
    assert.deepEqual(back.history, { conversations: [{ id: "c1", title: "Кот \ufffd", messages: [{ role: "user", text: "😀" }] }] });
    assert.equal(back.note, "после");
    assert.ok(back.folder.includes("site-"));
    await page.close();
  } finally {
    await host.stop();
  }
});
