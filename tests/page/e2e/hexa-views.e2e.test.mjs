// The Hexaforge dashboard and settings in Chromium against kelvaris-headless
// and the provider fake: the dashboard drawn from a history stored through the
// host, hostile names staying text, an API key checked by the provider fake
// from the settings, quotas from its rate-limit headers after a turn, the
// look presets and the main page's update check. Nothing leaves 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild, startFakedHost, stopAll } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const WAIT = { timeout: 30000 };
const HOSTILE_MODEL = "<img src=x onerror=window.__pwned=1>";
const HOSTILE_PROJECT = "<svg onload=window.__pwned=2>";

let browser;
let home;
let providers;
let host;

before(async () => {
  home = tempHome();
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  const fake = JSON.parse(await providers.next());
  host = await startFakedHost(home, fake);
  browser = await launchBrowser();
});
after(async () => {
  await stopAll({ browser, host, providers, home });
});

async function openHexa(page) {
  await page.evaluate(() => setInterfaceMode("hexa"));
  const frame = await (await page.waitForSelector("#hexaFrame")).contentFrame();
  await frame.waitForFunction(() => document.querySelectorAll("#dashCards .hx-stat").length === 6, null, WAIT);
  return frame;
}

test("the dashboard from a stored history; hostile names stay text", async () => {
  const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  await page.evaluate(({ model, project }) => {
    applyLanguage("ru");
    // Each chat on its own day, at noon, so no message falls across midnight.
    const noon = new Date();
    noon.setHours(12, 0, 0, 0);
    const reply = (t, name, tokens) => ({
      role: "assistant", text: "a", model: name, completedAt: t, usage: { promptTokens: tokens, completionTokens: 10, cachedTokens: 0, cacheInputTokens: tokens },
    });
    const chats = [];
    for (let i = 0; i < 40; i++) {
      const t = new Date(noon.getFullYear(), noon.getMonth(), noon.getDate() - i - 1, 12).getTime();
      chats.push({ id: `c${i}`, title: `Chat ${i}`, project: i % 4 === 0 ? project : undefined,
        messages: [{ role: "user", text: "q", createdAt: t - 60000 }, reply(t, i % 2 ? model : "Model B", 100 + i)] });
    }
    KelvarisHost.hexaSaveHistory({ chats, pinned: [], agents: [], projects: [], mode: "Ask", sessionUsage: [] });
  }, { model: HOSTILE_MODEL, project: HOSTILE_PROJECT });
  const frame = await openHexa(page);
  const cards = await frame.evaluate(() => [...document.querySelectorAll("#dashCards .hx-stat-value")].map((n) => n.textContent));
  assert.deepEqual(cards.slice(0, 4), ["40", "80", "5,2K", "40"]);
  assert.equal(cards[4], "0%");
  assert.equal(await frame.locator("#dashHeatMap rect").count(), 189);
  assert.ok((await frame.locator("#dashHeatMap rect.hx-heat-on").count()) >= 26, "the last 26 weeks hold most of the 40 days");
  const options = await frame.evaluate(() => [...document.getElementById("dashProjectFilter").options].map((o) => o.textContent));
  assert.deepEqual(options, ["Все проекты", "Без проекта", HOSTILE_PROJECT]);

  await frame.click('[data-dash-tab="models"]');
  const legend = await frame.evaluate(() => [...document.querySelectorAll("#dashLegend .hx-legend-name")].map((n) => n.textContent));
  assert.deepEqual(legend, [HOSTILE_MODEL, "Model B"]);
  // 40 active days: 20 bins of two days, each stacking both models.
  const pieces = await frame.evaluate(() => [...document.querySelectorAll("#dashChart .hx-chart-bars path")].map((p) => p.getAttribute("d").split("M").length - 1));
  assert.deepEqual(pieces, [20, 20]);
  const hit = frame.locator("#dashChart .hx-chart-hits rect").nth(3);
  await hit.hover();
  await frame.waitForSelector("#dashChartTip:not(.hidden)", WAIT);
  const tip = await frame.evaluate(() => [...document.getElementById("dashChartTip").children].map((n) => n.textContent));
  assert.ok(tip.some((line) => line.startsWith(`${HOSTILE_MODEL}: `)), tip.join(" | "));
  assert.match(tip[0], / – /);

  const pwned = await frame.evaluate(() => [window.__pwned, window.parent.__pwned, document.querySelectorAll("#viewHome img, #viewHome foreignObject").length]);
  assert.deepEqual(pwned, [undefined, undefined, 0]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("settings: an API key checked by the provider fake, quotas from its headers, presets and the update check", async () => {
  providers.send(JSON.stringify({ method: "GET", path: "/v1/models", replies: [{ status: 200, body: JSON.stringify({ data: [{ id: "gpt-6.3-astra" }, { id: "gpt-6.2-sol" }] }) }] }));
  const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  await page.evaluate(() => applyLanguage("ru"));
  const frame = await openHexa(page);

  await frame.click("#settingsBtn");
  await frame.click('[data-settings-tab="subscriptions"]');
  assert.equal(await frame.locator("#accountCards .hx-account-card").count(), 4);
  await frame.selectOption("#apiKeyFamily", "chatgpt");
  await frame.fill("#apiKeyInput", "sk-openai-test");
  await frame.click("#apiKeySaveBtn");
  await frame.waitForFunction(() => document.getElementById("apiKeyNote").textContent === "Ключ проверен, модели добавлены", null, WAIT);
  await frame.waitForFunction(() => document.querySelector('#accountCards [data-family="chatgpt"] .hx-account-status').textContent.startsWith("Подключено"), null, WAIT);

  await frame.click('[data-settings-tab="appearance"]');
  await frame.click('[data-look-preset="eco"]');
  assert.equal(await frame.evaluate(() => document.documentElement.dataset.hxMotion), "off");

  // The update check of the main page; its feed is unreachable here, and the
  // button shows whatever the main page says.
  await frame.click('[data-settings-tab="about"]');
  await frame.click("#updateCheckBtn");
  await frame.waitForFunction(() => !document.getElementById("updateCheckBtn").disabled && document.getElementById("updateNote").textContent !== "", null, WAIT);
  const [note, parentStatus] = await frame.evaluate(() => [document.getElementById("updateNote").textContent, parent.document.getElementById("desktopUpdateStatus").textContent.trim()]);
  assert.equal(note, parentStatus);
  await frame.click("#settingsCloseBtn");

  // One turn on the new key: its reply carries the provider's rate limits.
  const model = await page.evaluate(async () => {
    const m = KelvarisHost.hexaCatalog().models.find((x) => x.id === "gpt-6.3-astra");
    await KelvarisHost.hexaChat({ keyId: m.keyId, provider: m.provider, model: m.id, messages: [{ role: "user", content: "hi" }], system: "s", mode: "Ask", access: "ask" });
    return m;
  });
  await frame.click('[data-dash-tab="quotas"]');
  await frame.waitForFunction((id) => [...document.querySelectorAll("#quotaGrid .hx-quota-group")].some((g) => g.textContent.includes(id) && g.querySelector(".hx-quota-row")), model.name, WAIT);
  const group = await frame.evaluate((name) => {
    const g = [...document.querySelectorAll("#quotaGrid .hx-quota-group")].find((x) => x.textContent.includes(name));
    return { status: g.querySelector(".hx-quota-status").textContent, rows: [...g.querySelectorAll(".hx-quota-row")].map((r) => r.textContent) };
  }, model.name);
  assert.equal(group.status, "Доступно");
  assert.ok(group.rows.some((r) => r.includes("59 / 60")), group.rows.join(" | "));
  assert.deepEqual(errors, []);
  await page.close();
});
