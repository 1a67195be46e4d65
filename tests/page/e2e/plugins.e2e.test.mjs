// The plug-in hub and the integration rows in a real browser against the
// host. The browser alone sends GitHub's raw-content host to the registry
// fake (over TLS, as the page fetches it itself); every other outside https
// request is cut. The host refuses install and remove and has no core.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM_FLAGS, startHost, tempHome, openApp, waitForBoot, startChild } from "../support/browser.mjs";
import { ROOT } from "../support/page.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE = process.env.KELVARIS_REGISTRY_FAKE_PATH || join(BUILD_DIR, "tests/registry_fake");
const RAW_HOST = "raw.githubusercontent.com";

let fake;
let home;
let host;
let context;
let profile;

before(async () => {
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  fake = startChild(FAKE, {});
  const info = JSON.parse(await fake.next());
  home = tempHome();
  host = await startHost(home.dir);
  profile = mkdtempSync(join(tmpdir(), "kv-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_FLAGS, `--host-resolver-rules=MAP ${RAW_HOST}:443 127.0.0.1:${info.port}`],
    viewport: { width: 1280, height: 800 },
    ignoreHTTPSErrors: true,
  });
});
after(async () => {
  if (context) await context.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
  if (host) await host.stop();
  if (fake) await fake.stop();
  if (home) home.remove();
});

async function seed() {
  const res = await fetch(`${host.origin}/api/state`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify({ keys: [], chats: [], prefs: { lang: "en", onboarded: true, showSnow: false, installedPlugins: ["awesome:github:t/light-theme"] } }),
  });
  assert.equal(res.status, 200, await res.text());
}

async function boot() {
  const page = await openApp(context, host);
  await page.route(/^https:\/\//, (route) => (new URL(route.request().url()).hostname === RAW_HOST ? route.continue() : route.abort()));
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${host.origin}/`);
  await waitForBoot(page);
  await page.waitForSelector("#appSplash", { state: "detached", timeout: 20000 });
  return { page, errors };
}

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
const heads = (page) => texts(page, "#hubPluginsContent > .hub-plugins-head");

test("the plug-in hub: catalogue, search, filters, refusals, manual install and failing registries", async () => {
  await seed();
  const { page, errors } = await boot();
  const posts = [];
  page.on("response", async (res) => {
    const url = new URL(res.url());
    if (res.request().method() === "POST" && url.pathname.startsWith("/api/plugins/")) {
      posts.push([url.pathname, JSON.parse(res.request().postData()), res.status()]);
    }
  });

  await page.click("#sidebarPluginsTabBtn");
  await page.waitForSelector("#workspaceHubModal.is-visible #hubPluginsPanel:not(.hidden)");
  await page.waitForFunction(() => /^Catalogue: /.test(document.getElementById("hubPluginsMeta").textContent));
  // 423 community entries and 6 README ones, the shared one listed once.
  assert.match(await page.textContent("#hubPluginsMeta"), /^Catalogue: 428 plugins · Community: 423 · Awesome: 5 · updated: .+ · enabled: 0$/);
  assert.deepEqual(await heads(page), ["Installed / Enabled (1)", "Catalogue · 427"]);
  assert.equal(await page.locator("#hubPluginsContent .hub-plugin-card").count(), 401);
  assert.equal(await page.textContent("#hubPluginsContent > :last-child"), "Showing the first 400 — refine the search.");

  // A registry's name and summary are shown as text, never as markup.
  await page.fill("#hubPluginsSearch", "evil");
  await page.waitForFunction(() => document.querySelectorAll("#hubPluginsContent .hub-plugin-card").length === 1);
  assert.equal(await page.textContent("#hubPluginsContent .hub-plugin-name"), '<img src=x onerror="window.__pwned=1">');
  assert.equal(await page.textContent("#hubPluginsContent .hub-plugin-desc"), "<script>window.__pwned=2</script>");
  assert.equal(await page.locator("#hubPluginsContent img, #hubPluginsContent script").count(), 0);

  // The search and the filters; the README's entities are decoded into text.
  const cases = [
    // [search, filter, names shown]
    ["dark", "all", ["Dark Agent", "Dark Theme"]],
    ["dark", "theme", ["Dark Theme"]],
    ["dark", "agent", ["Dark Agent"]],
    ["fancy", "all", ["@scope/fancy-plugin"]],
    ["shared", "plugin", ["Shared Plugin"]],
  ];
  for (const [search, filter, names] of cases) {
    await page.click(`#hubPluginsFilters [data-plugin-filter="${filter}"]`);
    await page.fill("#hubPluginsSearch", search);
    await page.waitForFunction((n) => document.querySelectorAll("#hubPluginsContent .hub-plugin-card").length === n, names.length);
    assert.deepEqual(await texts(page, "#hubPluginsContent .hub-plugin-name"), names, `${search} ${filter}`);
  }
  assert.equal(await page.textContent("#hubPluginsContent .hub-plugin-card:has-text('Shared Plugin') .hub-plugin-meta"), "Plugin · Community registry");
  await page.fill("#hubPluginsSearch", "fancy");
  await page.click('#hubPluginsFilters [data-plugin-filter="all"]');
  assert.equal(await page.textContent("#hubPluginsContent .hub-plugin-desc"), "Adds <b>fancy</b> things & more");

  // Install: one refused request, the log, the toast, the card's "Error".
  await page.click("#hubPluginsContent .hub-plugin-card:has-text('@scope/fancy-plugin') .hub-plugin-action");
  await page.waitForFunction(() => /Error: legacy_bridge_disabled$/.test(document.getElementById("hubPluginsLog").textContent));
  assert.equal(await page.textContent("#hubPluginsLog"), "Installing @scope/fancy-plugin...\nOpenCode CLI: plugin @scope/fancy-plugin --force\n\nError: legacy_bridge_disabled");
  assert.equal(await page.textContent("#toast"), "Could not install the plugin");
  await page.waitForFunction(() => document.querySelector("#hubPluginsContent .hub-plugin-card .hub-plugin-action").textContent === "Error");

  // Remove, on the card the stored state lists as installed.
  await page.fill("#hubPluginsSearch", "light");
  await page.click("#hubPluginsContent .hub-plugin-card:has-text('Light Theme') .hub-plugin-action");
  await page.waitForFunction(() => /Remove error: legacy_bridge_disabled$/.test(document.getElementById("hubPluginsLog").textContent));
  assert.equal(await page.textContent("#toast"), "Could not remove the plugin");

  // Manual install from the form.
  await page.click("#hubPluginManualBtn");
  await page.fill("#hubPluginManualInput", "  https://github.com/me/thing ");
  await page.press("#hubPluginManualInput", "Enter");
  await page.waitForFunction(() => document.getElementById("hubPluginManualForm").classList.contains("hidden"));
  await page.waitForFunction(() => /Error: legacy_bridge_disabled$/.test(document.getElementById("hubPluginsLog").textContent));
  assert.deepEqual(posts, [
    ["/api/plugins/install", { spec: "@scope/fancy-plugin" }, 403],
    ["/api/plugins/uninstall", { spec: "github:t/light-theme" }, 403],
    ["/api/plugins/install", { spec: "https://github.com/me/thing" }, 403],
  ]);

  // Both registries failing: the summary names both, the catalogue is empty.
  assert.deepEqual(await fake.ask(JSON.stringify({ registry: "community", mode: "bad-json" })), { ok: true });
  assert.deepEqual(await fake.ask(JSON.stringify({ registry: "readme", mode: "500" })), { ok: true });
  await page.fill("#hubPluginsSearch", "");
  await page.click("#hubPluginsRefreshBtn");
  await page.waitForFunction(() => /^Could not load the catalogue: /.test(document.getElementById("hubPluginsMeta").textContent));
  assert.match(await page.textContent("#hubPluginsMeta"), /^Could not load the catalogue: Community: .*JSON.* · Awesome: HTTP 500$/);
  assert.deepEqual(await heads(page), ["Installed / Enabled (0)", "Catalogue · 0"]);
  assert.equal(await page.textContent("#hubPluginsContent > :last-child"), "Nothing found");

  // A registry that stalls keeps the tab loading; the other answers meanwhile.
  await fake.ask(JSON.stringify({ registry: "community", mode: "stall" }));
  await fake.ask(JSON.stringify({ registry: "readme", mode: "ok" }));
  await page.click("#hubPluginsRefreshBtn");
  await page.waitForFunction(() => document.querySelector("#hubPluginsContent > .hub-plugins-head").textContent.endsWith("Refreshing the catalogue..."));
  assert.equal(await page.textContent("#hubPluginsContent > :last-child"), "Loading the catalogue from GitHub...");

  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the integration rows: no core, and the missing routes' answers as toasts", async () => {
  const { page, errors } = await boot();
  await page.evaluate(() => openSettingsModal("integrations"));
  await page.waitForFunction(() => document.getElementById("intgMcpStatus").textContent === "Core is not running");
  assert.equal(await page.textContent("#intgCoreNode"), "Node: checking...");
  assert.equal(await page.textContent("#intgMcpServers"), 'Core is not running. Press "Start" above.');

  for (const [button, want] of [
    ["#intgMcpSaveBtn", "MCP: HTTP 404"],
    ["#intgGatewaySaveBtn", "Gateway: HTTP 404"],
  ]) {
    await page.click(button);
    await page.waitForFunction((t) => document.getElementById("toast").textContent === t, want);
  }
  const statusReads = [];
  page.on("request", (r) => new URL(r.url()).pathname === "/api/core/status" && statusReads.push(r.url()));
  await page.click("#intgCoreStartBtn");
  await page.waitForFunction(() => /^Core: .*JSON/.test(document.getElementById("toast").textContent));
  assert.equal(statusReads.length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});
