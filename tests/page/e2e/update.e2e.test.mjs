// The update road in Chromium: kelvaris-headless checks the signed feed fake on
// its own 4.5 s after boot, the top-bar badge appears, and each press of it
// asks the native question (the fake window answers No when nothing is set).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, tempHome, bootApp } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const HEADLESS = process.env.KELVARIS_HEADLESS_PATH || join(BUILD_DIR, "kelvaris-headless");

function startChild(cmd, env) {
  const child = spawn(cmd, [], { env: Object.assign({}, process.env, env), stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const first = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), 20000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
  });
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once("exit", () => done());
      child.stdin.end();
      child.kill("SIGTERM");
    });
  return { first, stop };
}

let browser, home, feed, host, windowFile;

before(async () => {
  home = tempHome();
  windowFile = join(home.dir, "window.json");
  feed = startChild(join(BUILD_DIR, "tests/update_feed_fake"), {});
  const fake = await feed.first;
  const headless = startChild(HEADLESS, {
    HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
    KELVARIS_CONNECT_TO: fake.connectTo, KELVARIS_CA_BUNDLE: fake.caFile, KELVARIS_UPDATE_FEED_KEY: fake.feedKey,
    KELVARIS_FAKE_WINDOW: windowFile, KELVARIS_TEST_INSTALLER_MARKER: "",
    https_proxy: "", HTTPS_PROXY: "", http_proxy: "", HTTP_PROXY: "", all_proxy: "", ALL_PROXY: "",
  });
  const { port, token } = await headless.first;
  host = { port, token, origin: `http://127.0.0.1:${port}`, stop: headless.stop };
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (feed) await feed.stop();
  if (home) home.remove();
});

const questions = () => {
  try {
    return JSON.parse(readFileSync(windowFile, "utf8")).questions || [];
  } catch {
    return [];
  }
};

test("the badge appears on its own; each press asks the native question, No cancels", async () => {
  const { page, errors } = await bootApp(browser.context, host, { waitForSplash: false });
  await page.waitForSelector("#updateBadge:not(.hidden)", { timeout: 20000 });
  assert.match(await page.textContent("#desktopUpdateStatus"), /1\.3\.0/);
  for (const count of [1, 2]) {
    await page.click("#updateBadge");
    await page.waitForFunction(() => !updateBusy && /отменена|cancelled/.test(el.desktopUpdateStatus.textContent), null, { timeout: 20000 });
    assert.equal(questions().length, count);
  }
  assert.equal(questions()[0].caption, "Обновление Kelvaris");
  assert.match(questions()[0].text, /^Скачать и установить Kelvaris 1\.3\.0\?/);
  assert.equal(await page.isVisible("#updateBadge"), true, "No keeps the offer");
  assert.deepEqual(errors, []);
});
