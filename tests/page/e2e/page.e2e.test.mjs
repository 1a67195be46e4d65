// The page in a real browser against the host: boot in desktop mode, the
// settings dialog, the interface modes, and a setting that survives a
// restart of the host because it went through the profile's state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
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
  // The profile folder may also hold the subscriptions' own folders; only
  // the files are read.
  const files = readdirSync(guest).filter((name) => statSync(join(guest, name)).isFile());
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

test("the terminal and zip libraries load on their first use, once for every caller", async () => {
  const host = await startHost(home.dir);
  try {
    const { page, errors } = await bootedApp(host);
    const loaded = () =>
      page.evaluate(() => ({
        terminal: typeof window.Terminal,
        zip: typeof window.fflate,
        nodes: document.querySelectorAll('script[src*="xterm"], link[href*="xterm"], script[src*="fflate"]').length,
      }));
    assert.deepEqual(await loaded(), { terminal: "undefined", zip: "undefined", nodes: 0 });

    await page.evaluate(() => Promise.all([kelvarisLibrary("terminal"), kelvarisLibrary("terminal"), kelvarisLibrary("zip")]));
    assert.deepEqual(await loaded(), { terminal: "function", zip: "object", nodes: 4 });
    // The libraries work: a terminal opens in the page with the fit add-on, and
    // the inflater reads what it deflated.
    const works = await page.evaluate(async () => {
      const box = document.createElement("div");
      box.style.cssText = "width:400px;height:200px";
      document.body.appendChild(box);
      const term = new Terminal();
      const fit = new FitAddon.FitAddon();
      term.loadAddon(fit);
      term.open(box);
      fit.fit();
      const text = new TextEncoder().encode("hello ".repeat(50));
      const back = new TextDecoder().decode(fflate.inflateSync(fflate.deflateSync(text)));
      return { cols: term.cols > 0, styled: getComputedStyle(box.querySelector(".xterm")).position, inflated: back === "hello ".repeat(50) };
    });
    assert.deepEqual(works, { cols: true, styled: "relative", inflated: true });
    await page.evaluate(() => kelvarisLibrary("terminal"));
    assert.equal((await loaded()).nodes, 4, "a later call loads nothing again");
    await assert.rejects(page.evaluate(() => kelvarisLibrary("nothing")), /unknown library/);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }
});
