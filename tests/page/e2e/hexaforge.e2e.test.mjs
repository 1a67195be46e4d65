// The Hexaforge page in Chromium, framed by the main page that
// kelvaris-headless serves: it loads from the main page's copy, finds its host
// and draws its shell, and the frame itself never calls "/api/".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { tempHome, startHost, launchBrowser, bootApp } from "../support/browser.mjs";

let home;
let browser;
let host;

before(async () => {
  home = tempHome();
  browser = await launchBrowser();
  host = await startHost(home.dir);
});

after(async () => {
  if (host) await host.stop();
  if (browser) await browser.close();
  if (home) home.remove();
});

async function openHexa() {
  const booted = await bootApp(browser.context, host, { blockOutsideHttps: true });
  const { page } = booted;
  await page.click("#openHexaforgeBtn");
  const frame = page.frameLocator("#hexaFrame");
  await frame.locator("#viewHome").waitFor({ state: "visible" });
  return Object.assign(booted, { frame, inner: () => page.frame({ url: /srcdoc|hexaforge/ }) || page.frames()[1] });
}

test("the page loads in the frame from the main page's copy and finds its host", async () => {
  const { page, errors, inner } = await openHexa();
  const served = await page.evaluate(async () => (await fetch("/assets/hexaforge.html")).text());
  const carried = await page.evaluate(() => decodeBase64Utf8(window.__hexaforgeB64));
  assert.equal(carried, served, "the carried copy is the served resource");
  const frame = inner();
  assert.equal(await frame.evaluate(() => location.href), "about:srcdoc");
  assert.equal(await frame.evaluate(() => typeof host() === "object" && host() !== null), true);
  const views = await frame.evaluate(() => [...document.querySelectorAll(".hx-view")].map((v) => v.dataset.view));
  assert.deepEqual(views, ["home", "automations", "apikeys", "plugins", "projects", "projectDetail", "notes", "archive", "chat"]);
  assert.deepEqual(errors, []);
  await page.close();
});
