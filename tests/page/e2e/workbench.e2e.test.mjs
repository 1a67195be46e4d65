// The workbench's terminal and browser tabs in a real browser against the
// host: the terminal on the host's real terminal job (with /bin/sh as the
// shell), and browser tabs over a fake of the native bridge that records its
// calls and sends state events.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, tempHome, bootApp, openApp, waitForBoot } from "../support/browser.mjs";

let browser;
let home;
let host;
let work;

before(async () => {
  process.env.SHELL = "/bin/sh";
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  work = mkdtempSync(join(tmpdir(), "kv-workbench-e2e-"));
  home = tempHome();
  browser = await launchBrowser();
  host = await startHost(home.dir);
});
after(async () => {
  await browser.close();
  await host.stop();
  home.remove();
  rmSync(work, { recursive: true, force: true });
});

// A route for one runtime action that holds its requests until released.
async function holdAction(page, action) {
  let release;
  let gate = new Promise((resolve) => (release = resolve));
  const held = [];
  await page.route(`${host.origin}/api/runtime/${action}`, async (route) => {
    held.push(route);
    await gate;
    const headers = Object.assign({}, route.request().headers(), { "x-kelvaris-desktop": host.token });
    await route.continue({ headers });
  });
  return {
    held,
    release: () => release(),
    rearm: () => (gate = new Promise((resolve) => (release = resolve))),
  };
}

// The visible text of the active terminal tab's view, line by line.
const terminalText = (page) =>
  page.evaluate(() => {
    const tab = kelvarisWorkbench.tabs().find((t) => t.kind === "terminal" && !t.closed && t.term);
    if (!tab) return "";
    const buffer = tab.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join("\n");
  });

async function waitForText(page, pattern, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const text = await terminalText(page);
    if (pattern.test(text)) return text;
    if (Date.now() > deadline) assert.fail(`${what}: not in the terminal:\n${text}`);
    await page.waitForTimeout(50);
  }
}

const pollJob = (page, id) =>
  page.evaluate(async (jobId) => (await (await fetch("/api/runtime/poll?id=" + encodeURIComponent(jobId))).json()), id);

test("terminal tabs on the real terminal job", async () => {
  const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
  await page.evaluate((folder) => {
    state.lang = "en";
    applyLanguage("en");
    state.agentWorkspace = folder;
  }, work);
  const writes = [];
  const stops = [];
  page.on("request", (request) => {
    const path = new URL(request.url()).pathname;
    if (path === "/api/runtime/write") writes.push(Buffer.from(JSON.parse(request.postData()).bytesBase64, "base64"));
    if (path === "/api/runtime/stop") stops.push(JSON.parse(request.postData()).id);
  });
  const starts = [];
  page.on("response", async (response) => {
    if (new URL(response.url()).pathname === "/api/runtime/start") starts.push((await response.json()).id);
  });
  const start = await holdAction(page, "start");

  // Ctrl+Alt+T with the panel closed opens the panel on a terminal tab.
  assert.equal(await page.evaluate(() => document.body.classList.contains("workbench-open")), false);
  await page.keyboard.press("Control+Alt+KeyT");
  await page.waitForSelector("#workbenchDock .wb-term-host .xterm");
  assert.equal(await page.evaluate(() => document.body.classList.contains("workbench-open")), true);
  assert.deepEqual(await page.evaluate(() => kelvarisWorkbench.tabs().map((t) => t.kind)), ["overview", "terminal"]);

  // Keys typed while the start is held reach the shell in order.
  assert.equal(start.held.length, 1);
  await page.click("#workbenchDock .wb-term-host");
  await page.keyboard.type("echo ab$((6*7))cd");
  await page.keyboard.press("Enter");
  assert.equal(writes.length, 0, "nothing is written before the job exists");
  start.release();
  // The shell's prompt may come before the output on its line: typed early, the
  // command is echoed before the shell has printed a prompt.
  await waitForText(page, /ab42cd$/m, "the early command's output");
  assert.equal(Buffer.concat(writes).toString(), "echo ab$((6*7))cd\r");

  // Interrupt sends byte 3 and ends a running command.
  await page.keyboard.type("sleep 30");
  await page.keyboard.press("Enter");
  await page.waitForTimeout(200);
  const before = writes.length;
  await page.click("#workbenchDock .wb-term-head button:has-text('Interrupt')");
  await page.click("#workbenchDock .wb-term-host");
  await page.keyboard.type("echo after-$((2+2))");
  await page.keyboard.press("Enter");
  await waitForText(page, /after-4$/m, "a command after the interrupt");
  assert.ok(writes.slice(before).some((bytes) => bytes.length === 1 && bytes[0] === 3), "byte 3 went out");
  const firstJob = starts[0];
  assert.equal((await pollJob(page, firstJob)).status, "running");

  // A tab closed while its start is pending stops the job that start makes.
  start.rearm();
  await page.keyboard.press("Control+Alt+KeyT");
  await page.waitForFunction(() => kelvarisWorkbench.tabs().length === 3);
  while (start.held.length < 2) await page.waitForTimeout(20);
  await page.click("#workbenchDock .wb-tab[aria-selected=true] .wb-tab-close");
  start.release();
  await page.waitForFunction(() => kelvarisWorkbench.tabs().length === 2);
  while (starts.length < 2 || !stops.includes(starts[1])) await page.waitForTimeout(20);
  const deadline = Date.now() + 5000;
  while ((await pollJob(page, starts[1])).status !== "stopped") {
    assert.ok(Date.now() < deadline, "the job of the closed tab stops");
    await page.waitForTimeout(50);
  }

  // Leaving the page asks the host to stop the running job with a request
  // that outlives the page. The harness adds the desktop header by request
  // interception, which does not serve a page that is going away; the page's
  // own unload handling runs here on the event itself.
  const sent = await page.evaluate(() => {
    const calls = [];
    const pageFetch = window.fetch;
    window.fetch = (input, init) => {
      calls.push({ url: String(input), keepalive: !!(init && init.keepalive), body: init && init.body ? String(init.body) : "" });
      return pageFetch(input, init);
    };
    window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false }));
    window.fetch = pageFetch;
    return calls;
  });
  assert.deepEqual(sent.filter((r) => r.url.includes("/stop")), [
    { url: "/api/runtime/stop", keepalive: true, body: JSON.stringify({ id: firstJob }) },
  ]);
  const end = Date.now() + 5000;
  while ((await pollJob(page, firstJob)).status !== "stopped") {
    assert.ok(Date.now() < end, "the job ends with the page");
    await page.waitForTimeout(50);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// The native bridge as the desktop view provides it, recording every call;
// `__bridgeEmit` sends a state event to the page.
function fakeBridgeScript(origin) {
  return `(() => {
    if (location.origin !== ${JSON.stringify(origin)}) return;
    const listeners = new Set();
    window.__bridgeCalls = [];
    window.__bridgeEmit = (event) => {
      const full = Object.assign({kind: 'kelvaris.browser', event: 'state', url: '', title: '', loading: false, canGoBack: false, canGoForward: false, error: ''}, event);
      for (const listener of listeners) listener(full);
    };
    const call = (action, args = {}) => {
      window.__bridgeCalls.push({action, args: JSON.parse(JSON.stringify(args)), at: performance.now()});
      return Promise.resolve({kind: 'kelvaris.browser', ok: true, error: ''});
    };
    const subscribe = (listener) => { listeners.add(listener); return () => listeners.delete(listener); };
    Object.defineProperty(window, 'kelvarisBrowserNative', {value: Object.freeze({call, subscribe})});
  })();`;
}

test("browser tabs over the native bridge: placement, hiding and the status line", async () => {
  const page = await openApp(browser.context, host);
  await page.addInitScript(fakeBridgeScript(host.origin));
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.route(/^https:\/\//, (route) => route.abort());
  await page.goto(`${host.origin}/`);
  await waitForBoot(page);
  await page.waitForSelector("#appSplash", { state: "detached", timeout: 20000 });
  await page.evaluate(() => {
    state.lang = "en";
    applyLanguage("en");
  });
  const calls = () => page.evaluate(() => window.__bridgeCalls.splice(0).map((c) => (c.action === "layout" ? `layout ${JSON.stringify(c.args.bounds)}` : c.action)));
  const status = () => page.textContent("#workbenchDock .wb-browser-status");
  const surfaceBounds = () =>
    page.evaluate(() => {
      const r = document.querySelector("#workbenchDock .wb-browser-surface").getBoundingClientRect();
      const k = window.devicePixelRatio;
      return `layout ${JSON.stringify({ x: Math.round(r.left * k), y: Math.round(r.top * k), width: Math.round(r.width * k), height: Math.round(r.height * k) })}`;
    });
  const settle = async () => {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  const waitForCalls = async (predicate, what) => {
    // Each step waits on a round trip through the fake bridge, which a
    // loaded two-core machine took past 5 s.
    const deadline = Date.now() + 20000;
    let seen = [];
    for (;;) {
      seen = seen.concat(await calls());
      if (predicate(seen)) return seen;
      if (Date.now() > deadline) assert.fail(`${what}: ${JSON.stringify(seen)}`);
      await page.waitForTimeout(30);
    }
  };

  await page.keyboard.press("Control+Alt+KeyB");
  await page.waitForSelector("#workbenchDock .wb-browser-surface");
  assert.equal(await status(), "Enter a website address and press Enter");
  await page.fill("#workbenchDock .wb-browser-bar input", "localhost:3000");
  await page.press("#workbenchDock .wb-browser-bar input", "Enter");
  // The dock's opening motion ends before the view is laid out.
  const opened = await waitForCalls((seen) => seen.includes("navigate") && seen.some((c) => c.startsWith("layout")), "the first layout");
  assert.deepEqual(opened.filter((c) => !c.startsWith("layout") && c !== "hide"), ["create", "navigate"]);
  assert.equal(opened.filter((c) => c.startsWith("layout")).pop(), await surfaceBounds());
  const id = await page.evaluate(() => kelvarisWorkbench.tabs()[1].id);

  // Nothing changes: a resize to the same size and a scroll send nothing.
  await page.evaluate(() => {
    window.dispatchEvent(new Event("resize"));
    document.dispatchEvent(new Event("scroll"));
  });
  await settle();
  await page.waitForTimeout(100);
  assert.deepEqual(await calls(), []);

  // The status line by priority.
  const rows = [
    [{ url: "about:blank", loading: true }, "Loading…"],
    [{ url: "http://localhost:3000/", loading: true, error: "Navigation failed (12)" }, "Navigation failed (12)"],
    [{ url: "http://localhost:3000/", title: "Local app", loading: false }, "Ready"],
  ];
  for (const [event, text] of rows) {
    await page.evaluate(([tabId, e]) => window.__bridgeEmit(Object.assign({ id: tabId }, e)), [id, event]);
    assert.equal(await status(), text);
  }
  assert.equal(await page.textContent("#workbenchDock .wb-tab[aria-selected=true] .wb-tab-title"), "Local app");

  // A modal dialog hides the view once; closing it lays it out at the same bounds.
  const shown = await surfaceBounds();
  await page.evaluate(() => openSettingsModal());
  assert.deepEqual(await waitForCalls((seen) => seen.length > 0, "hidden under the dialog"), ["hide"]);
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(), [], "hidden once");
  await page.evaluate(() => closeSettingsModal());
  assert.deepEqual(await waitForCalls((seen) => seen.length > 0, "back after the dialog"), [shown]);

  // The panel's closing motion hides it; opening again brings it back.
  await page.click("#workbenchToggleBtn");
  assert.deepEqual(await waitForCalls((seen) => seen.length > 0, "hidden while closing"), ["hide"]);
  await page.click("#workbenchToggleBtn");
  const back = await waitForCalls((seen) => seen.some((c) => c.startsWith("layout")), "back after opening");
  assert.equal(back[back.length - 1], shown);
  assert.ok(!back.slice(0, -1).some((c) => c.startsWith("layout")), "no layout during the motion");
  assert.deepEqual(errors, []);
  await page.close();
});
