// The page in a real browser against the host: boot in desktop mode, the
// settings dialog, the interface modes, and a setting that survives a
// restart of the host because it went through the profile's state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";

const SHOTS = join(process.env.KELVARIS_BINARY_DIR || join(ROOT, "build"), "page-screens");
let browser;
let home;

before(async () => {
  browser = await launchBrowser();
  home = tempHome();
});
after(async () => {
  await browser.close();
  home.remove();
});

const bootedApp = (host) => bootApp(browser.context, host);

test("boots in desktop mode, saves settings, and keeps them across a restart", async () => {
  let host = await startHost(home.dir);
  try {
    const { page, errors } = await bootedApp(host);
    assert.equal(await page.evaluate(() => document.body.classList.contains("desktop-app")), true);
    assert.equal(await page.evaluate(() => window.__kelvarisProfileVersion), "1");
    assert.equal(await page.isVisible("#winControls"), true);
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, "booted.png") });

    await page.click("#topSettingsBtn");
    await page.waitForSelector("#settingsModal.is-visible");
    await page.click('.settings-tab[data-tab="notifications"]');
    await page.check("#playSoundToggle");
    await page.click('.settings-tab[data-tab="models"]');
    await page.click('#retryCountSelect + .app-select-btn');
    await page.click('.app-select-menu:not(.hidden) .app-select-option[data-index="4"]');
    await page.fill("#retryBaseSecInput", "45");
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/state") && r.request().method() === "POST");
    await page.click("#settingsSaveBtn");
    assert.equal((await saved).status(), 200);
    await page.waitForSelector("#settingsModal", { state: "hidden" });
    assert.equal(await page.textContent("#toast"), "Settings saved");
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }

  // The profile's saved state is on disk, and not as readable text.
  const guest = join(home.dir, "config", "Kelvaris", "profiles-v1", "guest");
  const files = readdirSync(guest);
  assert.ok(files.length > 0);
  for (const name of files) assert.equal(readFileSync(join(guest, name)).includes('"retryBaseSec":30'), false, name);

  host = await startHost(home.dir);
  try {
    const { page } = await bootedApp(host);
    const prefs = await page.evaluate(() => [state.playSound, state.retryCount, state.retryBaseSec]);
    assert.deepEqual(prefs, [true, 5, 30]);
    await page.close();
  } finally {
    await host.stop();
  }
});

test("the interface modes switch", async () => {
  const host = await startHost(home.dir);
  try {
    const { page } = await bootedApp(host);
    await page.click("#openHexaforgeBtn");
    assert.equal(await page.evaluate(() => document.body.classList.contains("hexa-active")), true);
    assert.equal(await page.isVisible("#hexaFrame"), true);
    await page.click("#hexaBackBtn");
    assert.equal(await page.isVisible("#hexaShell"), false);
    await page.evaluate(() => setInterfaceMode("talix"));
    assert.equal(await page.isVisible("#talixFrame"), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains("talix-active")), true);
    await page.click("#talixBackBtn");
    assert.equal(await page.evaluate(() => document.body.className.includes("-active")), false);
    await page.close();
  } finally {
    await host.stop();
  }
});
