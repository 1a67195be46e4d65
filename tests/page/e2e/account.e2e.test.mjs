// The website account's road in Chromium against kelvaris-headless: the
// account panel's Google button makes the host open the website through a
// fake `gio` (which only records the address); a second page opens that
// address, where the fake website seals the envelope with WebCrypto and sends
// the browser to the host's callback page; the app reloads into the account's
// profile, keeps it across a host restart, and a sign-out returns to the
// guest with the guest's chats as they were. Firebase is a TLS fake reached
// through the host's connect-to rules. Nothing leaves 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { ROOT } from "../support/page.mjs";
import { bootApp, filesUnder, launchBrowser, startHost, tempHome } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE = process.env.KELVARIS_SITE_FAKE_PATH || join(BUILD_DIR, "tests/site_fake");
const WAIT = { timeout: 60000 };

function startFake() {
  const child = spawn(FAKE, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : queue.push(line)));
  const next = () => new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiting.push(resolve)));
  return {
    next: async () => JSON.parse(await next()),
    ask: async (spec) => {
      child.stdin.write(JSON.stringify(spec) + "\n");
      return JSON.parse(await next());
    },
    stop: () => new Promise((done) => (child.exitCode !== null ? done() : (child.once("exit", done), child.stdin.end()))),
  };
}


let fake;
let home;
let browser;
let record;

before(async () => {
  fake = startFake();
  const info = await fake.next();
  home = tempHome();
  const bin = join(home.dir, "bin");
  mkdirSync(bin);
  record = join(home.dir, "gio-record.txt");
  writeFileSync(join(bin, "gio"), `#!/bin/sh\nprintf '%s\\n' "$2" >> '${record}'\nexit 0\n`);
  chmodSync(join(bin, "gio"), 0o700);
  for (const name of ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]) delete process.env[name];
  process.env.PATH = `${bin}:${process.env.PATH}`;
  process.env.KELVARIS_CA_BUNDLE = info.caFile;
  process.env.KELVARIS_CONNECT_TO = `${info.connectTo},openrouter.ai:443:127.0.0.1:9,registry.npmjs.org:443:127.0.0.1:9`;
  process.env.KELVARIS_SITE_LOGIN_URL = info.siteUrl;
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (fake) await fake.stop();
  if (home) home.remove();
});

const opened = () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean) : []);
const chatTitles = (page) => page.evaluate(() => state.chats.map((c) => c.title));
const accountFile = () => join(home.dir, "config/Kelvaris/secure/site-account.dpapi");

async function signInThroughWebsite(page, provider) {
  const before = opened().length;
  if (!(await page.isVisible("#accountModal.is-visible"))) await page.click("#accountBtn");
  await page.waitForSelector("#accountModal.is-visible", WAIT);
  await page.click(`[data-acc-provider="${provider}"]`);
  await page.waitForFunction(() => document.getElementById("accAuthStatus").textContent.includes("Подтвердите вход"), null, WAIT);
  const deadline = Date.now() + 30000;
  while (opened().length === before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const address = opened().at(-1);
  assert.ok(address && address.includes("&provider=" + provider + "&"), address);
  const site = await browser.context.newPage();
  await site.goto(address);
  await site.waitForURL(/\/oauth\/site\/callback$/, WAIT);
  return site;
}

test("website account: sign-in in a second page, the account's profile, restart, sign-out", async () => {
  let host = await startHost(home.dir);
  try {
    let { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
    await page.evaluate(() => {
      state.lang = "ru";
      applyLanguage("ru");
      state.chats[0].title = "Гостевой чат";
      saveAll();
      return flushDesktopState();
    });

    // An outdated website page: the callback page and the panel say so.
    await fake.ask({ mode: "no-appcheck" });
    let site = await signInThroughWebsite(page, "github");
    await site.waitForFunction(() => document.getElementById("status").textContent.startsWith("Не удалось"), null, WAIT);
    assert.equal(await site.textContent("#status"), "Не удалось завершить вход. Вернитесь в Kelvaris и начните заново.");
    await page.waitForFunction(() => document.getElementById("accAuthStatus").textContent.includes("Страница входа устарела"), null, WAIT);
    await site.close();

    // The real road.
    await fake.ask({ mode: "good" });
    const reloaded = page.waitForEvent("load", WAIT);
    site = await signInThroughWebsite(page, "google");
    await site.waitForFunction(() => document.getElementById("status").textContent.startsWith("Вход выполнен"), null, WAIT);
    assert.equal(await site.textContent("#status"), "Вход выполнен. Вернитесь в Kelvaris, эту вкладку можно закрыть.");
    assert.ok(!site.url().includes("#"), "the envelope left the address bar");
    await site.close();
    await reloaded;
    await page.waitForFunction(() => document.getElementById("accountNameLabel").textContent === "Ann Lee", null, WAIT);
    assert.equal(await page.textContent("#intgEmail"), "ann@mail.ru · KV-0001");
    assert.ok(!(await chatTitles(page)).includes("Гостевой чат"), "the account's profile has its own state");
    assert.equal(statSync(accountFile()).mode & 0o777, 0o600);
    for (const { path, bytes } of filesUnder(home.dir)) {
      if (path === record) continue;
      assert.ok(!bytes.includes("refresh-1"), path);
    }

    // A restart restores the account.
    await page.close();
    await host.stop();
    host = await startHost(home.dir);
    ({ page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true }));
    await page.waitForFunction(() => document.getElementById("accountNameLabel").textContent === "Ann Lee", null, WAIT);

    // Sign-out: back to the guest, whose chats are as they were.
    await page.click("#accountBtn");
    await page.waitForSelector("#accSignOutBtn:not(.hidden)", WAIT);
    const back = page.waitForEvent("load", WAIT);
    await page.click("#accSignOutBtn");
    await back;
    await page.waitForFunction(() => typeof state === "object" && document.getElementById("accountNameLabel").textContent === "Kelvaris", null, WAIT);
    await page.waitForFunction(() => state.chats.some((c) => c.title === "Гостевой чат"), null, WAIT);
    assert.equal(existsSync(accountFile()), false);
    assert.deepEqual(errors, []);
  } finally {
    await host.stop();
  }
});
