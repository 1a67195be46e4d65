// Runs the page as the desktop program shows it: kelvaris-headless serving it
// on 127.0.0.1, and Debian's Chromium driven by playwright-core, with the
// desktop header added to "/api/" requests and the document-start script that
// marks the app origin, as the program's view does.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { ROOT } from "./page.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");

export const CHROMIUM_FLAGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
];

export function tempHome() {
  const dir = mkdtempSync(join(tmpdir(), "kv-page-home-"));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts the host with its data under `home`; resolves to {port, token, origin, stop}.
export function startHost(home) {
  const env = Object.assign({}, process.env, {
    HOME: home, XDG_CONFIG_HOME: join(home, "config"), XDG_DATA_HOME: join(home, "data"),
  });
  const cmd = process.env.KELVARIS_HEADLESS_PATH || join(BUILD_DIR, "kelvaris-headless");
  const child = spawn(cmd, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("the host did not start")), 15000);
    child.on("exit", (code) => reject(new Error(`the host ended with ${code}`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      const { port, token } = JSON.parse(line);
      const stop = () =>
        new Promise((done) => {
          if (child.exitCode !== null) return done();
          child.once("exit", () => done());
          child.kill("SIGTERM");
        });
      resolve({ port, token, origin: `http://127.0.0.1:${port}`, stop });
    });
  });
}

// The view's document-start script: only documents of the app origin are
// marked as the desktop profile.
function documentScript(origin) {
  return `(() => { if (location.origin === ${JSON.stringify(origin)}) Object.defineProperty(window, '__kelvarisDesktopProfile', {value: true}); })();`;
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "kv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the app root of `host` in a new page of `context`, wired as the view is.
// The suites start past the first-run window: a stored state that never said
// whether it was onboarded reads as onboarded, unless `firstRun` is set.
// `bare`: the desktop header is added by the browser itself, with no request
// passing through this process (as the view adds it in-process); the state
// reply is left as it is.
export async function openApp(context, host, { firstRun = false, bare = false } = {}) {
  const page = await context.newPage();
  await page.addInitScript(documentScript(host.origin));
  if (bare) {
    await page.setExtraHTTPHeaders({ "x-kelvaris-desktop": host.token });
    return page;
  }
  await page.route(`${host.origin}/api/**`, async (route) => {
    const request = route.request();
    const headers = Object.assign({}, request.headers(), { "x-kelvaris-desktop": host.token });
    if (firstRun || request.method() !== "GET" || new URL(request.url()).pathname !== "/api/state") return route.continue({ headers });
    const response = await route.fetch({ headers });
    const reply = await response.json().catch(() => null);
    if (!reply || !reply.ok) return route.fulfill({ response });
    const data = reply.data && typeof reply.data === "object" ? reply.data : {};
    const prefs = data.prefs && typeof data.prefs === "object" ? data.prefs : {};
    if (!("onboarded" in prefs)) reply.data = Object.assign({}, data, { prefs: Object.assign({}, prefs, { onboarded: true }) });
    return route.fulfill({ response, json: reply });
  });
  return page;
}

// Opens the app and waits until it has booted (and, unless told otherwise, until
// the splash is gone). Page errors are collected in `errors`. blockOutsideHttps
// aborts every https request of the page itself, so nothing leaves the machine.
// `bootMs` is when the boot ended, in the page's time.
export async function bootApp(context, host, { blockOutsideHttps = false, waitForSplash = true, bootTimeout = 20000, firstRun = false } = {}) {
  const page = await openApp(context, host, { firstRun });
  if (blockOutsideHttps) await page.route(/^https:\/\//, (route) => route.abort());
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${host.origin}/`);
  const bootMs = await waitForBoot(page, bootTimeout);
  if (waitForSplash) await page.waitForSelector("#appSplash", { state: "detached", timeout: 20000 });
  return { page, errors, bootMs };
}

// Ends what a suite started, the browser first; any of them may be missing.
export async function stopAll({ browser, host, providers, home }) {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (providers) await providers.stop();
  if (home) home.remove();
}

// A headless host in `home` whose outside HTTPS calls reach the provider fake
// (`fake`: its first line, with connectTo and caFile) and no proxy; `env`
// adds to or replaces its environment. Answers {port, token, origin, stop}.
export async function startFakedHost(home, fake, env = {}) {
  const child = startChild(process.env.KELVARIS_HEADLESS_PATH || join(BUILD_DIR, "kelvaris-headless"), {
    HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
    KELVARIS_CONNECT_TO: fake.connectTo, KELVARIS_CA_BUNDLE: fake.caFile,
    https_proxy: "", HTTPS_PROXY: "", http_proxy: "", HTTP_PROXY: "", all_proxy: "", ALL_PROXY: "",
    ...env,
  });
  const { port, token } = JSON.parse(await child.next());
  return { port, token, origin: `http://127.0.0.1:${port}`, stop: child.stop };
}

// Boots the app into the Hexaforge console (a profile left in it boots there)
// and waits until the console shows a model whose name holds `model`.
// Answers bootApp's result with the frame and the URLs the frame asked for.
export async function openHexaforge(context, host, model) {
  const booted = await bootApp(context, host, { blockOutsideHttps: true, waitForSplash: false });
  const { page } = booted;
  const frameRequests = [];
  page.on("request", (r) => {
    if (r.frame() !== page.mainFrame()) frameRequests.push(r.url());
  });
  if (!(await page.evaluate(() => document.body.classList.contains("hexa-active")))) await page.click("#openHexaforgeBtn");
  await page.frameLocator("#hexaFrame").locator("#viewHome").waitFor({ state: "visible" });
  const frame = page.frames().find((f) => f !== page.mainFrame() && f.url() === "about:srcdoc");
  if (!frame) throw new Error("the console's frame is missing");
  await frame.waitForFunction((m) => document.getElementById("modelBtnName").textContent.includes(m), model, { timeout: 15000 }).catch(async (e) => {
    throw new Error(`no model: ${await frame.evaluate(() => JSON.stringify([document.getElementById("modelBtnName").textContent, catalog.models.length, hostState, state.activeModelId]))} ${e.message}`);
  });
  return Object.assign(booted, { frame, frameRequests });
}

export async function waitForBoot(page, timeout = 20000) {
  await page.waitForFunction(() => performance.getEntriesByName("kelvaris-boot-done").length > 0, null, { timeout });
  return page.evaluate(() => performance.getEntriesByName("kelvaris-boot-done")[0].startTime);
}

// A child that prints a JSON line when ready; `lines` yields its later lines.
export function startChild(cmd, env) {
  const child = spawn(cmd, [], { env: Object.assign({}, process.env, env), stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : queue.push(line)));
  const next = () =>
    new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      const timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), 30000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const send = (line) => child.stdin.write(line + "\n");
  const ask = async (line) => {
    send(line);
    return JSON.parse(await next());
  };
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once("exit", () => done());
      child.stdin.end();
      child.kill("SIGTERM");
    });
  return { child, next, ask, stop, send };
}

// Every file under `dir`, as bytes (to look for secrets left in the clear).
export function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(path));
    else out.push({ path, bytes: readFileSync(path) });
  }
  return out;
}
