// The local agent bridges in a real browser against the host: the 5-second
// status loop (the host's disabled answers, the Claude bridge probed on its
// own port), an OpenCode start that the host refuses, and a chat on the
// Claude bridge's key with progress, a tool, an image and usage, then Stop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startHost, launchBrowser, tempHome, openApp, waitForBoot } from "../support/browser.mjs";
import { bridgeFake } from "../support/bridge-fake.mjs";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
let browser;
let home;
let host;
let page;
const fake = bridgeFake({ version: "1.2", providers: [{ id: "claude", models: { a: { id: "claude-x", name: "Claude X", limit: { context: 200000, output: 8000 } } } }] });
const seen = [];

before(async () => {
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  browser = await launchBrowser();
  home = tempHome();
  host = await startHost(home.dir);
  page = await openApp(browser.context, host);
  await fake.route(page);
  await page.route(/^https:\/\//, (route) => route.abort());
  page.on("request", (r) => seen.push({ method: r.method(), url: r.url(), at: Date.now() }));
  await page.goto(`${host.origin}/`);
  await waitForBoot(page);
  await page.waitForSelector("#appSplash", { state: "detached", timeout: 20000 });
});
after(async () => {
  await browser.close();
  await host.stop();
  home.remove();
});

test("the status loop: disabled servers from the host, the Claude bridge probed on its port", async () => {
  await page.waitForFunction(() => state.claudeRunning && state.claudeModelsLoaded, null, { timeout: 5000 });
  assert.deepEqual(await page.evaluate(() => PROVIDERS["claude-local"].models), ["claude-x"]);
  const from = Date.now();
  await page.waitForTimeout(5300);
  const paths = seen.filter((r) => r.at >= from).map((r) => `${r.method} ${r.url.replace(host.origin, "")}`);
  for (const want of ["GET /api/opencode/status", "GET /api/antigravity/status", "GET /api/claude/status", "GET http://127.0.0.1:4197/global/health"]) {
    assert.equal(paths.filter((p) => p === want).length, 1, `${want} once in 5 s: ${paths.join(", ")}`);
  }
  assert.ok(!paths.some((p) => /:4096|:4196/.test(p)), "the disabled servers are never probed");
  await page.evaluate(() => {
    state.lang = "en";
    applyLanguage("en");
    refreshBridgeStatuses();
  });
  await page.waitForFunction(() => /^Disabled until profile isolation/.test(document.getElementById("openCodeStatusText").textContent));
  assert.equal(await page.textContent("#claudeStatusText"), "Server running at http://127.0.0.1:4197 · v1.2");
});

test("starting OpenCode: refused by the host, 60 polls, then the failure notice", async () => {
  const from = seen.length;
  // The 60 half-second rounds run at a hundredth of their pace here.
  const status = await page.evaluate(async () => {
    const real = window.setTimeout;
    window.setTimeout = (fn, ms, ...args) => real(fn, ms === 500 ? 5 : ms, ...args);
    try {
      return await startOpenCodeServer();
    } finally {
      window.setTimeout = real;
    }
  });
  assert.deepEqual(status, { ok: true, disabled: true, running: false });
  const mine = seen.slice(from).map((r) => `${r.method} ${r.url.replace(host.origin, "")}`);
  assert.equal(mine.filter((p) => p === "POST /api/opencode/start").length, 1);
  // Each round of the 5-second loop asks for both statuses; on a slow machine
  // several rounds can fall inside the start's polls.
  const loops = mine.filter((p) => p === "GET /api/antigravity/status").length;
  const polls = mine.filter((p) => p === "GET /api/opencode/status").length - loops;
  assert.equal(polls, 61, `60 rounds and the final status (${loops} of the 5-second loop left out)`);
  assert.equal(await page.textContent("#toast"), "Could not start OpenCode. See opencode\\logs");
});

test("a chat on the Claude bridge: progress, tool, image, usage, then Stop aborts on the bridge", async () => {
  fake.round = (n) =>
    n === 0 ? { started: false, status: { type: "busy" } }
    : n < 3 ? { parts: [{ type: "text", text: "Working on it" }, { type: "tool", id: "t1", tool: "bash", state: { status: "running" } }], status: { type: "busy" } }
    : {
        parts: [
          { type: "text", text: "Here is **the picture**." },
          { type: "tool", id: "t1", tool: "bash", state: { status: "completed", time: { end: 1 } } },
          { type: "file", mime: "image/png", url: PNG, filename: "dot.png" },
        ],
        tokens: { input: 40, output: 12, reasoning: 3, cache: { read: 10, write: 0 } },
      };
  await page.evaluate(() => {
    state.activeKeyId = "def_claude_local";
    state.activeModel = "claude-x";
    renderKeysUI();
  });
  await page.fill("#promptInput", "draw a dot");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !state.isGenerating, null, { timeout: 15000 });
  const last = await page.evaluate(() => {
    const m = getActiveChat().messages.at(-1);
    return { content: m.content, images: (m.images || []).map((i) => i.kind), session: getActiveChat().claudeSessionId, progress: m.progress, actions: m.actions, usage: m.usage, model: m.model };
  });
  assert.equal(last.content, "Here is **the picture**.");
  assert.deepEqual([last.progress, last.actions, last.model], ["Claude is working...", [{ name: "bash", status: "completed" }], "Claude · claude-x"]);
  assert.deepEqual(last.usage, { promptTokens: 50, completionTokens: 15, totalTokens: 65, estimated: false, cachedTokens: 10 });
  assert.deepEqual(last.images, ["stored"]);
  assert.equal(last.session, "cls_1");
  assert.deepEqual(fake.prompts.at(-1).model, { providerID: "claude", modelID: "claude-x" });
  assert.deepEqual(fake.prompts.at(-1).parts, [{ type: "text", text: "draw a dot" }]);
  assert.equal(await page.locator("#messagesList .msg-row-ai").last().locator(".msg-prose strong").textContent(), "the picture");

  // A reply that never ends: Stop asks the bridge to abort the session.
  fake.round = () => ({ started: false, status: { type: "busy" } });
  const prompts = fake.prompts.length;
  await page.fill("#promptInput", "a long task");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#stopBtn:not(.hidden)");
  while (fake.prompts.length === prompts) await page.waitForTimeout(50);
  await page.click("#stopBtn");
  await page.waitForFunction(() => !state.isGenerating, null, { timeout: 10000 });
  assert.equal(fake.prompts.length, prompts + 1);
  assert.deepEqual(fake.aborts, ["cls_1"]);
  assert.equal(await page.evaluate(() => getActiveChat().claudeSessionId), "cls_1", "an aborted turn keeps the session the bridge stopped");
});
