// The plug-in hub: spec keys, the two registry parsers, their merge, the card
// status, and the catalogue load (time-out, failures, the browser cache), on
// fixture replies with the fake clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage } from "./support/chat.mjs";
import { json } from "./support/page.mjs";

const RAW = "https://raw.githubusercontent.com";
const README_URL = `${RAW}/awesome-opencode/awesome-opencode/main/README.md`;
const isCommunity = (url) => url.startsWith(RAW) && url.endsWith("/plugins/main/registry.json");

// One README section per category, with the shapes a hand-written list takes.
const README = `# Awesome OpenCode
<div id="plugins">
<details>
  <summary><b>@scope/fancy-plugin</b> ⭐ 12</summary>
  <blockquote>Adds &lt;img src=x onerror=alert(1)&gt; &amp; more<br>things</blockquote>
  <a href="https://gitlab.com/x/y">mirror</a> <a href="https://github.com/scope/fancy-plugin">repo</a>
</details>
<details><summary><b>my-plugin</b></summary>Run it with npx my-plugin. <a href="https://github.com/me/my-plugin">repo</a></details>
<DETAILS><SUMMARY><STRONG>Git Only</STRONG></SUMMARY><a href="https://www.github.com/Owner/Repo.git">repo</a></DETAILS>
<details><summary><b>@solo/x</b></summary>no link</details>
<details><summary><b>no-link</b></summary>nothing to install</details>
<details><summary><b> <i></i> </b></summary><a href="https://github.com/e/mpty">repo</a></details>
<details><summary>plain summary</summary><a href="https://github.com/n/ot-bold">repo</a></details>
</div>
<div id="themes">
<details><summary><b>Dark Theme</b></summary><blockquote>A <em>dark</em> theme</blockquote><a href="https://github.com/t/dark-theme">r</a></details>
</div>
<div id="agents">
<details><summary><b>Helper Agent</b></summary><a href="https://github.com/a/helper">r</a></details>
</div>
<div id="projects">
<details><summary><b>Not Collected</b></summary><a href="https://github.com/p/q">r</a></details>
</div>`;

const COMMUNITY = {
  plugins: [
    { package: " @org/alpha ", name: "Alpha", kind: "Theme", summary: { en: "English", ru: "Русский" }, community: true },
    { package: "beta", providers: ["x"], summary: { ru: "Только русский" } },
    { package: "gamma", summary: "plain summary", kind: "AGENT", description: "unused" },
    { package: "delta", description: "desc only", providers: [] },
    { package: "@a/b/c%", name: 7, summary: 3 },
    { package: "  " },
    { name: "no package" },
    null,
    "text",
  ],
};

async function hubPage({ registries, desktop = true, storage, prefs } = {}) {
  const hits = [];
  const p = await chatPage({
    data: { prefs: Object.assign({ lang: "en" }, prefs || {}) },
    load: { desktop, storage },
    providers: (payload) => {
      if (!payload.url.startsWith(RAW)) return null;
      hits.push(payload.url);
      return registries ? registries(payload.url) : null;
    },
    extra: (req) => {
      const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
      // A plain browser page: no program answers behind it.
      if (!desktop && path.startsWith("/api/")) return new Response("Not Found", { status: 404 });
      if (path === "/api/plugins/status") return json({ ok: true, disabled: true, plugins: [] });
      if (path.startsWith("/api/plugins/")) return json({ ok: false, error: "legacy_bridge_disabled" }, 403);
      return undefined;
    },
  });
  if (!desktop) p.ev("state.lang = 'en'");
  p.hits = hits;
  p.J = (code) => JSON.parse(p.ev(`JSON.stringify(${code})`));
  return p;
}

const fixtureRegistries = (url) => {
  if (url === README_URL) return { status: 200, body: README };
  if (isCommunity(url)) return { status: 200, body: JSON.stringify(COMMUNITY) };
  return null;
};

test("spec keys, GitHub specs, plain text and the npm test", async () => {
  const p = await hubPage();
  const call = (fn, ...args) => p.J(`${fn}(...${JSON.stringify(args)})`);
  const tables = {
    pluginSpecKey: [
      [["https://github.com/Owner/Repo.git"], "github:owner/repo"],
      [["github.com/owner/repo/"], "github:owner/repo"],
      [["  http://GitHub.com/a/b// "], "github:a/b"],
      [["github:Owner/Repo"], "github:owner/repo"],
      // The "www" form is not a plug-in address here.
      [["https://www.github.com/a/b"], "https://www.github.com/a/b"],
      [["@Scope/Pkg "], "@scope/pkg"],
      [[null], ""],
    ],
    pluginGithubSpec: [
      [["https://github.com/Owner/Repo.GIT"], "github:Owner/Repo"],
      [["HTTPS://WWW.GITHUB.COM/o/r#readme"], "github:o/r"],
      [["https://github.com/o/r?tab=1"], "github:o/r"],
      [["https://github.com/o/r/tree/main"], "github:o/r"],
      [["https://github.com/o"], ""],
      [["https://github.com/o/.git"], ""],
      [["https://gitlab.com/o/r"], ""],
      [["ftp://github.com/o/r"], ""],
      [["see https://github.com/o/r"], ""],
    ],
    pluginStripHtml: [
      [["a<br/>b<BR>c"], "a b c"],
      [["<p>x</p>\n\n  <i>y</i>  "], "x y"],
      // Entities come back as the characters they stand for, once.
      [["&lt;img src=x onerror=alert(1)&gt; &amp;amp; &#39;q&#39; &quot;"], "<img src=x onerror=alert(1)> &amp; 'q' \""],
    ],
    pluginLooksLikeNpm: [
      [["@a/b", ""], true],
      [["@scope.x/name_1-2", ""], true],
      [["@-a/b", ""], false],
      [["my-plugin", "run npx my-plugin"], true],
      [["my-plugin", "a PACKAGE on the registry"], true],
      [["my-plugin", "see the repository"], false],
      [["my plugin", "npm"], false],
      [["_x", "npm"], false],
    ],
  };
  for (const [fn, cases] of Object.entries(tables)) {
    for (const [args, want] of cases) assert.deepEqual(call(fn, ...args), want, `${fn}(${JSON.stringify(args)})`);
  }
  p.win.close();
});

test("the README list: sections, entries and what is skipped", async () => {
  const p = await hubPage();
  p.set("window.__readme", README);
  const items = p.J("parseAwesomeReadme(window.__readme)");
  const base = { source: "Awesome OpenCode" };
  assert.deepEqual(items, [
    Object.assign({ id: "awesome:@scope/fancy-plugin", name: "@scope/fancy-plugin", desc: "Adds <img src=x onerror=alert(1)> & more things",
      cat: "plugin", kind: "plugin", spec: "@scope/fancy-plugin", url: "https://github.com/scope/fancy-plugin" }, base, { icon: "🧩", color: "#34d399" }),
    Object.assign({ id: "awesome:my-plugin", name: "my-plugin", desc: "https://github.com/me/my-plugin", cat: "plugin", kind: "plugin",
      spec: "my-plugin", url: "https://github.com/me/my-plugin" }, base, { icon: "🧩", color: "#34d399" }),
    Object.assign({ id: "awesome:github:Owner/Repo", name: "Git Only", desc: "https://www.github.com/Owner/Repo.git", cat: "plugin", kind: "plugin",
      spec: "github:Owner/Repo", url: "https://www.github.com/Owner/Repo.git" }, base, { icon: "🧩", color: "#34d399" }),
    Object.assign({ id: "awesome:@solo/x", name: "@solo/x", desc: "", cat: "plugin", kind: "plugin", spec: "@solo/x",
      url: "https://www.npmjs.com/package/@solo/x" }, base, { icon: "🧩", color: "#34d399" }),
    Object.assign({ id: "awesome:github:t/dark-theme", name: "Dark Theme", desc: "A dark theme", cat: "theme", kind: "theme",
      spec: "github:t/dark-theme", url: "https://github.com/t/dark-theme" }, base, { icon: "🎨", color: "#a78bfa" }),
    Object.assign({ id: "awesome:github:a/helper", name: "Helper Agent", desc: "https://github.com/a/helper", cat: "agent", kind: "agent",
      spec: "github:a/helper", url: "https://github.com/a/helper" }, base, { icon: "🤖", color: "#38bdf8" }),
  ]);

  // Missing markers: a section without its start is skipped, one without its
  // end runs to the end of the text.
  const names = (text) => {
    p.set("window.__readme", text);
    return p.J("parseAwesomeReadme(window.__readme).map((i) => i.cat + ':' + i.name)");
  };
  const cases = [
    [README.replace('<div id="plugins">', ""), ["theme:Dark Theme", "agent:Helper Agent"]],
    [README.replace('<div id="themes">', ""),
      ["plugin:@scope/fancy-plugin", "plugin:my-plugin", "plugin:Git Only", "plugin:@solo/x", "plugin:Dark Theme", "plugin:Helper Agent", "plugin:Not Collected", "agent:Helper Agent"]],
    [README.replace('<div id="projects">', ""), ["plugin:@scope/fancy-plugin", "plugin:my-plugin", "plugin:Git Only", "plugin:@solo/x", "theme:Dark Theme", "agent:Helper Agent", "agent:Not Collected"]],
    // A marker must be written exactly.
    [README.replace('<div id="agents">', '<div id="agents" class="x">'), ["plugin:@scope/fancy-plugin", "plugin:my-plugin", "plugin:Git Only", "plugin:@solo/x", "theme:Dark Theme", "theme:Helper Agent", "theme:Not Collected"]],
    ["", []],
  ];
  for (const [text, want] of cases) assert.deepEqual(names(text), want);
  p.win.close();
});

test("the community registry and the merge of both", async () => {
  const p = await hubPage();
  p.set("window.__doc", COMMUNITY);
  const items = p.J("parseCommunityRegistry(window.__doc)");
  const pick = (i) => [i.id, i.name, i.cat, i.kind, i.desc, i.url, i.source, i.icon, i.color];
  assert.deepEqual(items.map(pick), [
    ["community:@org/alpha", "Alpha", "theme", "theme", "English", "https://www.npmjs.com/package/@org/alpha", "Community registry", "🎨", "#34d399"],
    ["community:beta", "beta", "plugin", "provider", "Только русский", "https://www.npmjs.com/package/beta", "Community registry", "🧩", "#38bdf8"],
    ["community:gamma", "gamma", "agent", "agent", "plain summary", "https://www.npmjs.com/package/gamma", "Community registry", "🤖", "#38bdf8"],
    ["community:delta", "delta", "plugin", "plugin", "desc only", "https://www.npmjs.com/package/delta", "Community registry", "🧩", "#38bdf8"],
    // Only the first "@" and "/" come back from their escapes.
    ["community:@a/b/c%", "@a/b/c%", "plugin", "plugin", "", "https://www.npmjs.com/package/@a/b%2Fc%25", "Community registry", "🧩", "#38bdf8"],
  ]);
  for (const doc of ["null", "{}", "{plugins: 'x'}", "[]"]) assert.deepEqual(p.J(`parseCommunityRegistry(${doc})`), [], doc);

  // The same plug-in in both lists is the community registry's; the rest is
  // sorted by name, and an item without a spec is dropped.
  const merged = p.J(`mergePluginRegistry(
    [{ id: "community:github:Owner/Repo", name: "zed", spec: "github:Owner/Repo" }, { id: "community:x", name: "Nope", spec: "" }],
    [{ id: "awesome:github:owner/repo", name: "Repo", spec: "github:owner/repo" }, { id: "awesome:b", name: "Beta", spec: "b" },
     { id: "awesome:a", name: "alpha", spec: "a" }, { id: "awesome:github:owner/repo.git", name: "Dup", spec: "https://github.com/owner/repo.git" }]
  ).map((i) => i.id)`);
  assert.deepEqual(merged, ["awesome:a", "awesome:b", "community:github:Owner/Repo"]);
  p.win.close();
});

test("a card's status, in both languages", async () => {
  const p = await hubPage({ prefs: { installedPlugins: ["awesome:inst"] } });
  const item = (id, spec) => `({ id: ${JSON.stringify(id)}, spec: ${JSON.stringify(spec)} })`;
  const cases = [
    // [setup, item, English, Russian, tone, disabled]
    ["pluginInstallState.set('github:o/r', 'checking')", item("awesome:inst", "https://github.com/O/R"), "Installing", "Устанавливается", "amber", true],
    ["pluginInstallState.set('github:o/r', 'error')", item("awesome:inst", "github:o/r"), "Error", "Ошибка", "rose", false],
    ["pluginInstallState.clear(); pluginEnabledSpecs = new Set(['github:o/r'])", item("awesome:inst", "GitHub:O/R"), "Enabled", "Включён", "emerald", false],
    ["pluginEnabledSpecs = new Set()", item("awesome:inst", "github:o/r"), "Installed", "Установлен", "sky", false],
    ["", item("awesome:other", "github:o/r"), "Install", "Установить", "neutral", false],
  ];
  for (const [setup, it, en, ru, tone, disabled] of cases) {
    p.ev(setup);
    p.ev("state.lang = 'en'");
    assert.deepEqual(p.J(`pluginStatusLabel(${it})`), { label: en, tone, disabled }, setup);
    p.ev("state.lang = 'ru'");
    assert.equal(p.J(`pluginStatusLabel(${it}).label`), ru, setup);
  }
  p.win.close();
});

test("loading the catalogue: both registries, the summary, and a registry that does not answer", async () => {
  // The community registry stalls: its fetch is cut at 20 s.
  const p = await hubPage({
    registries: (url) => (isCommunity(url) ? new Promise(() => {}) : fixtureRegistries(url)),
  });
  p.ev("openHubModal('plugins')");
  await p.clock.advance(10);
  assert.equal(p.$("hubPluginsContent").textContent.includes("Loading the catalogue from GitHub..."), true);
  assert.equal(p.ev("pluginRegistryLoading"), true);
  await p.clock.advance(19990);
  assert.equal(p.ev("pluginRegistryLoading"), false);
  assert.equal(p.J("pluginRegistry.items.length"), 6);
  assert.match(p.$("hubPluginsMeta").textContent, /^Catalogue: 6 plugins · Community: 0 · Awesome: 6 · updated: .+ · enabled: 0$/);
  // Each fetch asked for a fresh copy.
  const direct = p.page.requests.filter((r) => r.url.startsWith(RAW));
  assert.deepEqual(direct.map((r) => r.cache), ["no-store", "no-store"]);
  // Opening the tab again does not fetch again; the refresh button does.
  p.ev("switchHubTab('projects'); switchHubTab('plugins')");
  await p.clock.advance(10);
  assert.equal(p.hits.length, 2, p.hits.join());
  p.$("hubPluginsRefreshBtn").click();
  p.$("hubPluginsRefreshBtn").click();
  await p.clock.advance(20000);
  assert.equal(p.hits.length, 4, "a second refresh while one runs does nothing");
  p.win.close();
});

test("both registries failing: the notes in the registries' order, and the empty catalogue", async () => {
  const cases = [
    // [community, readme, summary]
    [{ status: 500, body: "" }, { status: 404, body: "" }, "Could not load the catalogue: Community: HTTP 500 · Awesome: HTTP 404"],
    [{ status: 200, body: "{not json" }, null, /^Could not load the catalogue: Community: .*JSON.* · Awesome: Failed to fetch$/],
    // Both answer, neither lists anything.
    [{ status: 200, body: "{}" }, { status: 200, body: "nothing here" }, "Could not load the catalogue: Catalogue is empty"],
  ];
  for (const [community, readme, want] of cases) {
    const p = await hubPage({ registries: (url) => (isCommunity(url) ? community : readme) });
    p.ev("openHubModal('plugins')");
    await p.clock.advance(100);
    const meta = p.$("hubPluginsMeta");
    if (want instanceof RegExp) assert.match(meta.textContent, want);
    else assert.equal(meta.textContent, want);
    assert.equal(meta.classList.contains("is-error"), true);
    assert.match(p.$("hubPluginsContent").textContent, /Catalogue · 0Nothing found$/);
    assert.equal(p.ev("pluginRegistryLoaded"), true);
    // Drawn again after a language switch, the line follows the page language.
    p.ev("state.lang = 'ru'; switchHubTab('plugins')");
    assert.match(meta.textContent, /^Не удалось загрузить каталог: /);
    assert.match(p.$("hubPluginsContent").textContent, /Каталог · 0Ничего не найдено$/);
    p.win.close();
  }
});

test("the browser cache: fresh for 6 hours, kept when both registries fail, never in the desktop window", async () => {
  const now = 1_750_000_000_000;
  const cached = (age) => ({
    kelvaris_plugin_registry_v2: { items: [{ id: "awesome:c", name: "Cached", spec: "c", cat: "plugin", desc: "", source: "Awesome OpenCode" }], fetchedAt: now - age },
  });
  const hour = 3600 * 1000;
  const cases = [
    // [desktop, cache age, registries, fetched, names]
    [false, 5 * hour, fixtureRegistries, 0, ["Cached"]],
    [false, 7 * hour, () => ({ status: 500, body: "" }), 2, ["Cached"]],
    [false, 7 * hour, fixtureRegistries, 2, null],
    [true, 1 * hour, fixtureRegistries, 2, null],
  ];
  for (const [desktop, age, registries, fetched, names] of cases) {
    const p = await hubPage({ desktop, storage: cached(age), registries });
    p.ev("openHubModal('plugins')");
    await p.clock.advance(100);
    assert.equal(p.hits.length, fetched, `${desktop} ${age}`);
    const got = p.J("pluginRegistry.items.map((i) => i.name)");
    if (names) assert.deepEqual(got, names);
    else assert.equal(got.length, 11);
    if (!desktop && fetched && !names) {
      const stored = JSON.parse(p.win.localStorage.getItem("kelvaris_plugin_registry_v2"));
      assert.equal(stored.items.length, 11);
    }
    p.win.close();
  }
});

test("the tab: search, filters, the installed list, the 400 cap, and inert registry texts", async () => {
  const many = {
    plugins: Array.from({ length: 450 }, (_, i) => ({ package: `pkg-${String(i).padStart(3, "0")}`, name: `Pkg ${String(i).padStart(3, "0")}` })).concat([
      { package: "evil", name: '<img src=x onerror="window.__pwned=1">', summary: "<b>bold</b>" },
    ]),
  };
  const p = await hubPage({
    prefs: { installedPlugins: ["awesome:github:t/dark-theme"] },
    registries: (url) => (isCommunity(url) ? { status: 200, body: JSON.stringify(many) } : fixtureRegistries(url)),
  });
  p.ev("openHubModal('plugins')");
  await p.clock.advance(100);
  const content = p.$("hubPluginsContent");
  const heads = () => [...content.querySelectorAll(".hub-plugins-head")].map((n) => n.textContent);
  const search = async (text) => {
    p.$("hubPluginsSearch").value = text;
    p.$("hubPluginsSearch").dispatchEvent(new p.win.Event("input"));
    await p.clock.advance(10);
  };
  const filter = async (cat) => {
    p.$("hubPluginsFilters").querySelector(`[data-plugin-filter="${cat}"]`).click();
    await p.clock.advance(10);
  };
  // 451 community items and 6 README items, one of them installed.
  assert.deepEqual(heads(), ["Installed / Enabled (1)", "Catalogue · 456"]);
  assert.equal(content.querySelectorAll(".hub-plugin-grid")[1].children.length, 400);
  assert.match(content.textContent, /Showing the first 400 — refine the search\.$/);

  // The hostile name is a name: no element was made of it.
  await search("__pwned");
  assert.deepEqual(heads(), ["Installed / Enabled (0)", "Catalogue · 1 matching"]);
  const card = content.querySelector(".hub-plugin-grid").firstChild;
  assert.equal(card.querySelector(".hub-plugin-name").textContent, '<img src=x onerror="window.__pwned=1">');
  assert.equal(card.querySelector(".hub-plugin-name").getAttribute("title"), '<img src=x onerror="window.__pwned=1">');
  assert.equal(card.querySelector(".hub-plugin-desc").textContent, "<b>bold</b>");
  assert.equal(content.querySelector("img, b"), null);

  // Search covers name, description, spec and source; the filter the category.
  const cases = [
    // [search, filter, catalogue heading, installed count]
    ["dark", "all", "Catalogue · 0 matching", 1],
    ["DARK", "theme", "Catalogue · 0 matching", 1],
    ["awesome opencode", "plugin", "Catalogue · 4 matching", 0],
    ["fancy", "theme", "Catalogue · 0 matching", 0],
    ["github:a/helper", "agent", "Catalogue · 1 matching", 0],
    ["", "agent", "Catalogue · 1", 0],
    ["", "all", "Catalogue · 456", 1],
  ];
  for (const [text, cat, heading, installed] of cases) {
    await filter(cat);
    await search(text);
    assert.deepEqual(heads(), [`Installed / Enabled (${installed})`, heading], `${text} ${cat}`);
  }
  // The installed card has its remove button and its status beside it.
  const installedCard = content.querySelector(".hub-plugin-grid .hub-plugin-card");
  assert.equal(installedCard.querySelector(".hub-plugin-action").textContent, "Remove");
  assert.equal(installedCard.querySelector(".hub-plugin-status").textContent, "Installed");

  // Entries the server's configuration has but the catalogue lacks are listed
  // whatever the search and filter.
  p.ev("pluginEnabledSpecs = new Set(['only-in-config', 'pkg-001'])");
  await filter("theme");
  await search("zzz");
  assert.deepEqual(heads(), ["Installed / Enabled (1)", "Catalogue · 0 matching"]);
  const only = content.querySelector(".hub-plugin-card");
  assert.equal(only.querySelector(".hub-plugin-name").textContent, "only-in-config");
  assert.equal(only.querySelector(".hub-plugin-desc").textContent, "Installed manually · entry found in opencode.json");
  assert.equal(only.querySelector(".hub-plugin-status").textContent, "Enabled");
  assert.equal(p.ev("window.__pwned"), undefined);
  p.win.close();
});

test("install and remove are refused in the desktop window; the browser page says where they work", async () => {
  const p = await hubPage({ prefs: { installedPlugins: ["awesome:github:t/dark-theme"] }, registries: fixtureRegistries });
  p.ev("openHubModal('plugins')");
  await p.clock.advance(100);
  const posts = () => p.page.requests.filter((r) => r.method === "POST" && r.url.includes("/api/plugins/")).map((r) => [new URL(r.url, "http://x").pathname, JSON.parse(r.body)]);
  p.ev("installPluginSpec('  @scope/fancy-plugin ')");
  // A second click while the first runs does nothing.
  p.ev("installPluginSpec('@scope/fancy-plugin')");
  await p.clock.advance(50);
  assert.deepEqual(posts(), [["/api/plugins/install", { spec: "@scope/fancy-plugin" }]]);
  assert.equal(p.$("hubPluginsLog").textContent, "Installing @scope/fancy-plugin...\nOpenCode CLI: plugin @scope/fancy-plugin --force\n\nError: legacy_bridge_disabled");
  assert.equal(p.$("toast").textContent, "Could not install the plugin");
  assert.equal(p.J("pluginStatusLabel({ spec: '@scope/fancy-plugin' }).label"), "Error");
  p.ev("installPluginSpec('   ')");
  await p.clock.advance(50);
  assert.equal(posts().length, 1);

  p.ev("uninstallPluginSpec('github:t/dark-theme')");
  await p.clock.advance(50);
  assert.deepEqual(posts()[1], ["/api/plugins/uninstall", { spec: "github:t/dark-theme" }]);
  assert.equal(p.$("hubPluginsLog").textContent, "Removing github:t/dark-theme from opencode.json...\nRemove error: legacy_bridge_disabled");
  assert.equal(p.$("toast").textContent, "Could not remove the plugin");
  p.win.close();

  const b = await hubPage({ desktop: false, registries: fixtureRegistries });
  b.ev("installPluginSpec('x'); uninstallPluginSpec('y')");
  await b.clock.advance(50);
  assert.equal(b.$("hubPluginsLog").textContent, "Installing is available only in the Kelvaris desktop build.");
  assert.equal(b.page.requests.some((r) => r.url.includes("/api/plugins/")), false);
  b.win.close();
});

test("the manual form installs what it is given, trimmed", async () => {
  const p = await hubPage({ registries: fixtureRegistries });
  p.ev("openHubModal('plugins')");
  await p.clock.advance(100);
  const form = p.$("hubPluginManualForm");
  p.$("hubPluginManualBtn").click();
  assert.equal(form.classList.contains("hidden"), false);
  p.$("hubPluginManualInstallBtn").click();
  await p.clock.advance(20);
  assert.equal(p.page.requests.some((r) => r.url.includes("/api/plugins/install")), false, "an empty field installs nothing");
  p.$("hubPluginManualInput").value = "  github:me/thing ";
  p.$("hubPluginManualInput").dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Enter" }));
  await p.clock.advance(50);
  assert.equal(form.classList.contains("hidden"), true);
  assert.equal(p.$("hubPluginManualInput").value, "");
  const post = p.page.requests.find((r) => r.url.includes("/api/plugins/install"));
  assert.deepEqual(JSON.parse(post.body), { spec: "github:me/thing" });
  p.win.close();
});

test("the integration rows: no core answers, and the refusals become toasts", async () => {
  const p = await hubPage();
  const requests = (path) => p.page.requests.filter((r) => new URL(r.url, "http://x").pathname === path);
  p.ev("refreshIntegrationsPanel({ fillConfig: true })");
  await p.clock.advance(50);
  assert.deepEqual(
    ["intgCoreNode", "intgMcpStatus", "intgMcpServers"].map((id) => p.$(id).textContent),
    ["Node: checking...", "Core is not running", 'Core is not running. Press "Start" above.']
  );
  assert.equal(requests("/api/core/status")[0].cache, "no-store");
  p.ev("state.lang = 'ru'; refreshIntegrationsPanel({ fillConfig: false })");
  await p.clock.advance(50);
  assert.deepEqual(
    ["intgCoreNode", "intgMcpStatus", "intgMcpServers"].map((id) => p.$(id).textContent),
    ["Node: проверка...", "Ядро не запущено", "Ядро не запущено. Нажмите «Запустить» выше."]
  );
  p.ev("state.lang = 'en'");

  // Each action, the requests it sends and the toast it leaves.
  const cases = [
    // [setup, action, path, toast]
    ["", "startCoreFromUi(false)", "/api/core/start", /^Core: .*JSON/],
    ["", "startCoreFromUi(true)", "/api/core/restart", /^Core: .*JSON/],
    ["document.getElementById('intgMcpConfig').value = '{broken'", "saveMcpConfigFromUi()", null, /^MCP: .*JSON/],
    ["document.getElementById('intgMcpConfig').value = ' '", "saveMcpConfigFromUi()", "/api/core/mcp/config", /^MCP: HTTP 404$/],
    ["", "saveGatewayConfigFromUi()", "/api/core/gateway/config", /^Gateway: HTTP 404$/],
  ];
  for (const [setup, action, path, toast] of cases) {
    const before = path ? requests(path).length : 0;
    p.ev(setup);
    p.ev(action);
    await p.clock.advance(600);
    assert.match(p.$("toast").textContent, toast, action);
    if (path) assert.equal(requests(path).length, before + 1, action);
  }
  // The core's first status round already fails: no second round follows.
  assert.equal(requests("/api/core/status").length, 4);
  assert.deepEqual(JSON.parse(requests("/api/core/mcp/config")[0].body), { config: {} });
  assert.equal(requests("/api/core/mcp/config")[0].method, "PUT");

  const gateway = [
    // [port, model, require, key, body]
    ["", " m1 ", false, "", { port: 11434, defaultModel: "m1", requireKey: false }],
    ["8080", "", true, " k ", { port: 8080, defaultModel: "", requireKey: true, key: "k" }],
  ];
  for (const [port, model, require, key, body] of gateway) {
    p.$("intgGatewayPort").value = port;
    p.$("intgGatewayModel").value = model;
    p.$("intgGatewayRequireKey").checked = require;
    p.$("intgGatewayKey").value = key;
    p.ev("saveGatewayConfigFromUi()");
    await p.clock.advance(50);
    assert.deepEqual(JSON.parse(requests("/api/core/gateway/config").at(-1).body), { config: body });
  }

  // The hidden OpenCode installation: one refused request, the toast, and a
  // status read 2 s later.
  const statusReads = () => requests("/api/agents/status").length;
  p.ev("installOpenCodeHidden()");
  await p.clock.advance(10);
  assert.equal(requests("/api/agents/install-opencode").length, 1);
  assert.equal(p.$("toast").textContent, "Installing OpenCode in the background...");
  const reads = statusReads();
  await p.clock.advance(1980);
  assert.equal(statusReads(), reads);
  await p.clock.advance(50);
  assert.ok(statusReads() > reads);
  p.win.close();
});
