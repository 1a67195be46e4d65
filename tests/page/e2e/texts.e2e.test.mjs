// Every dialog, menu, panel and tab of the page, opened in a real browser in
// each language: the English page shows no Cyrillic outside the user's own
// content (and the native name "Русский"), and the Russian page shows no
// English text whose Russian form the dictionaries hold. VIEWS is the table
// of what to open; a feature that adds a dialog, menu or tab adds a row.
// The same walk checks the layout faults a new user met and keeps
// screenshots of the main screens in build/page-screens/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";
import { startProviderFake } from "../support/provider-fake.mjs";

const SHOTS = join(process.env.KELVARIS_BINARY_DIR || join(ROOT, "build"), "page-screens");
const SECRET = "sk-e2e-texts-0123456789";
const ANSWER = "Here is a **short** answer with a list:\n\n- one\n- two\n\n```js\nconsole.log(1);\n```";

let browser;
let home;
let provider;
let host;
let answerDelay = 0;

// The saved state the page boots from: one checked key of a local
// OpenAI-style provider, one unchecked and one failed key, a chat that has an
// answer (titled in Russian: a user's title stays as written in English too)
// and an empty chat.
function seedState(base) {
  const now = Date.now();
  const model = "fake-chat";
  return {
    keys: [
      { id: "k-fake", provider: "custom", label: "Fake provider", secret: SECRET, baseUrl: base, customModel: "",
        validation: { status: "connected", message: "", models: ["fake-chat", "fake-code"], checkedAt: now } },
      { id: "k-or", provider: "openrouter", label: "OR spare", secret: "sk-or-v1-unchecked0123456789", baseUrl: "" },
      { id: "k-ds", provider: "deepseek", label: "DeepSeek old", secret: "sk-failed0123456789abcdef", baseUrl: "",
        validation: { status: "error", message: "401", models: [], checkedAt: now } },
    ],
    chats: [
      { id: "c-answer", title: "Вопрос про код", createdAt: now - 3 * 3600e3, updatedAt: now - 3 * 3600e3, keyId: "k-fake", model,
        messages: [
          { role: "user", content: "Привет! Show me a list", ts: now - 3 * 3600e3 },
          { role: "assistant", content: ANSWER, model, ts: now - 3 * 3600e3 + 2000 },
        ] },
    ],
    prefs: { activeKeyId: "k-fake", activeModel: model, activeChatId: "c-answer", lang: "en", showSnow: false },
  };
}

async function seed(h) {
  const res = await fetch(`${h.origin}/api/state`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": h.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify(seedState(provider.base)),
  });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  // Nothing the page checks may leave the machine.
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9,api.deepseek.com:443:127.0.0.1:9";
  browser = await launchBrowser();
  home = tempHome();
  provider = await startProviderFake({
    key: SECRET,
    answer: () => ({ text: ANSWER, delayMs: answerDelay }),
  });
  host = await startHost(home.dir);
  await seed(host);
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => {
  if (host) await host.stop();
  await provider.stop();
  await browser.close();
  home.remove();
});

const press = (key) => (page) => page.keyboard.press(key);
const click = (selector) => (page) => page.click(selector);
const waitVisible = (selector) => (page) => page.waitForSelector(selector, { state: "visible" });
async function settingsTab(page, tab) {
  if (!(await page.isVisible("#settingsModal.is-visible"))) {
    await page.click("#topSettingsBtn");
    await page.waitForSelector("#settingsModal.is-visible");
  }
  await page.click(`.settings-tab[data-tab="${tab}"]`);
}
async function closeSettings(page) {
  await page.click("#settingsCloseBtn");
  await page.waitForSelector("#settingsModal", { state: "hidden" });
}
async function openKeys(page) {
  if (await page.isVisible("#keysModal.is-visible")) return;
  await page.click("#sidebarKeysBtn");
  await page.waitForSelector("#keysModal.is-visible");
}
async function closeKeys(page) {
  await page.click("#keysCloseBtn");
  await page.waitForSelector("#keysModal", { state: "hidden" });
}
// The side panel's overview, or a tool it opens from there.
async function sideTab(page, action) {
  if (!(await page.isVisible("#sideWorkspacePanel [data-sw-tab]"))) await page.click("#sidePanelToggleBtn");
  await page.click('#sideWorkspacePanel [data-sw-tab="overview"]');
  if (action !== "overview") {
    await page.click(`#swViewOverview [data-sw-action="${action}"]`);
    await page.waitForSelector("#swViewTool", { state: "visible" });
  }
}
async function selectMenu(page, id) {
  await page.click(`#${id} + .app-select-btn`);
  await page.waitForSelector(".app-select-menu:not(.hidden)");
}

// The console's frame and a click inside it.
const hexaFrame = (page) => page.frames().find((f) => f !== page.mainFrame() && f.url() === "about:srcdoc");
const hexaClick = (page, selector) => hexaFrame(page).click(selector);

async function openNotesPanel(page) {
  await page.evaluate(() => {
    const box = document.createElement("div");
    box.id = "notesWalk";
    box.style.cssText = "position:fixed;inset:48px 48px 48px 320px;z-index:60;background:#111";
    document.body.appendChild(box);
    kelvarisObsidian.render((window.__notesWalkTab = { kind: "notes" }), box);
  });
  await page.click("#notesWalk .ob-new");
  await page.waitForSelector("#notesWalk .ob-name");
}
async function closeNotesPanel(page) {
  await page.click(".ob-dialog-shell.is-visible .ob-dialog-cancel");
  await page.waitForSelector(".ob-dialog-shell.is-visible", { state: "detached" });
  await page.evaluate(() => {
    kelvarisObsidian.dispose(window.__notesWalkTab);
    document.getElementById("notesWalk").remove();
  });
}

// Layout checks some rows run in the page; each gives a list of faults.
const box = (selector) => {
  const r = document.querySelector(selector).getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
};
function sidebarHeadInside() {
  const side = document.getElementById("sidebar").getBoundingClientRect();
  return [...document.querySelectorAll(".sidebar-head > *")]
    .filter((n) => n.getClientRects().length && n.getBoundingClientRect().width > 0)
    .filter((n) => n.getBoundingClientRect().right > side.right + 0.5 || n.getBoundingClientRect().left < side.left - 0.5)
    .map((n) => `${n.id || n.className} sticks out of the sidebar`);
}
function menuNextTo([menuId, buttonId]) {
  const m = document.getElementById(menuId).getBoundingClientRect();
  const b = document.getElementById(buttonId).getBoundingClientRect();
  const gap = m.bottom <= b.top ? b.top - m.bottom : m.top - b.bottom;
  return gap >= 0 && gap <= 12 ? [] : [`${menuId} is ${Math.round(gap)} px from ${buttonId}`];
}
function clearOfSidebar(id) {
  const side = document.getElementById("sidebar").getBoundingClientRect();
  const m = document.getElementById(id).getBoundingClientRect();
  return m.left >= side.right - 0.5 ? [] : [`${id} starts at ${Math.round(m.left)} under the sidebar ending at ${Math.round(side.right)}`];
}
function pageInPlace() {
  const root = document.getElementById("appRoot").getBoundingClientRect();
  const out = [];
  if (root.left !== 0 || window.scrollX !== 0 || document.documentElement.scrollLeft !== 0 || document.body.scrollLeft !== 0) {
    out.push(`the page moved: root at ${root.left}, scroll ${window.scrollX}/${document.documentElement.scrollLeft}/${document.body.scrollLeft}`);
  }
  return out;
}
// A dialog's card is opaque, and lies inside the window below the title bar.
function dialogCard(selector) {
  const card = document.querySelector(selector);
  const r = card.getBoundingClientRect();
  const out = [];
  const bg = getComputedStyle(card).backgroundColor;
  const alpha = /rgba?\(([^)]+)\)/.exec(bg)[1].split(",").map(Number)[3];
  if (alpha !== undefined && alpha < 1) out.push(`${selector} is see-through (${bg})`);
  if (r.top < 32 || r.bottom > window.innerHeight) out.push(`${selector} spans ${Math.round(r.top)}..${Math.round(r.bottom)}`);
  return out;
}
function keysDialogLooks() {
  const out = [];
  const secret = getComputedStyle(document.getElementById("keySecretInput")).backgroundColor;
  const label = getComputedStyle(document.getElementById("keyLabelInput")).backgroundColor;
  if (secret !== label) out.push(`the key field is ${secret}, the name field ${label}`);
  const dot = (p) => document.querySelector(`#keyQuickBtns [data-provider="${p}"] .key-dot`);
  const status = (p) => (dot(p) ? dot(p).dataset.status : "none");
  const want = { openrouter: "unchecked", deepseek: "error", gemini: "none" };
  for (const [p, s] of Object.entries(want)) if (status(p) !== s) out.push(`${p} tile dot is ${status(p)}, not ${s}`);
  for (const p of ["openrouter", "deepseek"]) {
    const c = dot(p) && getComputedStyle(dot(p)).backgroundColor;
    if (c === "rgb(16, 185, 129)") out.push(`${p} tile dot is green`);
  }
  return out;
}
// The tree's row of a chat: its actions button is labelled in the language.
function chatRows(lang) {
  const more = document.querySelector('#chatList [data-chat-id="c-answer"] .kv-entity-more');
  const want = (lang === "ru" ? "Действия: " : "Actions: ") + "Вопрос про код";
  const label = more && more.getAttribute("aria-label");
  return label === want ? [] : [`the chat's actions button says ${label}`];
}

// What to open, in order; `close` leaves the page as the next row expects.
// `shot` keeps a screenshot under that name (with the language added).
const VIEWS = [
  { name: "main screen, empty chat", open: click("#newChatBtn"), shot: "main",
    check: async (p, lang) => [...(await p.evaluate(sidebarHeadInside)), ...(await p.evaluate(chatRows, lang))] },
  { name: "quick action prompt", open: click('#quickActions [data-prompt]'), close: (p) => p.fill("#promptInput", "") },
  { name: "composer token estimate", open: (p) => p.fill("#promptInput", "Write a function that adds two numbers and explain it."), close: (p) => p.fill("#promptInput", "") },
  { name: "slash menu", open: async (p) => { await p.fill("#promptInput", "/"); await waitVisible("#slashMenu")(p); }, close: (p) => p.fill("#promptInput", ""),
    check: (p) => p.evaluate(clearOfSidebar, "slashMenu") },
  { name: "slash menu, agent hint", open: async (p) => { await p.fill("#promptInput", "/ag"); await waitVisible("#agentCmdHint")(p); }, close: (p) => p.fill("#promptInput", "") },
  { name: "slash menu, nothing found", open: async (p) => { await p.fill("#promptInput", "/zzz"); await waitVisible("#slashEmpty")(p); }, close: (p) => p.fill("#promptInput", "") },
  { name: "sidebar search", open: click("#chatSearchBtn"), close: click("#chatSearchBtn") },
  { name: "View menu", open: async (p) => { await p.click("#menuViewBtn"); await waitVisible("#viewMenu")(p); }, close: press("Escape") },
  { name: "provider menu", open: async (p) => { await p.click("#keyPickerBtn"); await waitVisible("#keyMenu")(p); }, close: press("Escape"),
    check: (p) => p.evaluate(menuNextTo, ["keyMenu", "keyPickerBtn"]) },
  { name: "model menu", open: async (p) => { await p.click("#modelPickerBtn"); await waitVisible("#modelMenu")(p); }, close: press("Escape"),
    check: (p) => p.evaluate(menuNextTo, ["modelMenu", "modelPickerBtn"]) },
  { name: "agents panel", open: click("#agentsToggleBtn") },
  { name: "agents panel, role chosen", open: click('#agentRoleChips [data-role-id="tester"]'), close: click("#agentsCloseBtn") },
  ...["overview", "second-chat", "terminal", "preview"].map((tab, i, all) => ({
    name: `side panel, ${tab} tab`,
    open: (p) => sideTab(p, tab),
    close: i === all.length - 1 ? click("#swClosePanelBtn") : undefined,
    check: (p) => p.evaluate(pageInPlace),
  })),
  { name: "workbench panel", open: async (p) => { await p.click("#workbenchToggleBtn"); await waitVisible("#workbenchDock .wb-rail")(p); },
    check: (p) => p.evaluate(pageInPlace) },
  { name: "workbench access menu", open: async (p) => { await p.click("#computerAccessBtn"); await waitVisible("#computerAccessMenu")(p); },
    close: press("Escape"), check: (p) => p.evaluate(menuNextTo, ["computerAccessMenu", "computerAccessBtn"]) },
  { name: "workbench file tab", open: async (p) => { await p.click('#workbenchDock [data-wb-action="file"]'); await waitVisible("#workbenchDock .wb-path")(p); },
    close: async (p) => { await p.keyboard.press("Escape"); await p.waitForSelector("#workbenchDock", { state: "hidden" }); } },
  { name: "usage dialog", open: async (p) => {
      await p.fill("#promptInput", "/tokens");
      await p.press("#promptInput", "Enter");
      await p.waitForSelector("#tokenModal.is-visible");
    },
    check: (p) => p.evaluate(dialogCard, "#tokenModal .modal-card"),
    close: async (p) => { await p.click("#tokenModalCloseBtn"); await p.waitForSelector("#tokenModal", { state: "hidden" }); }, shot: "usage" },
  { name: "keys dialog", open: openKeys, shot: "keys",
    check: async (p) => [...(await p.evaluate(dialogCard, "#keysModal .modal-card")), ...(await p.evaluate(keysDialogLooks))] },
  { name: "keys dialog, provider list", open: async (p) => { await p.click("#keyProviderBtn"); await waitVisible("#keyProviderMenu")(p); }, close: click("#keyProviderBtn") },
  { name: "keys dialog, save without a key", open: async (p) => { await p.fill("#keySecretInput", ""); await p.click("#skipKeyBtn"); }, close: closeKeys },
  ...["general", "models", "integrations", "appearance", "notifications", "import", "privacy"].map((tab) => ({
    name: `settings, ${tab} tab`, open: (p) => settingsTab(p, tab), shot: tab === "general" ? "settings" : undefined,
  })),
  { name: "settings, font menu", open: async (p) => { await settingsTab(p, "appearance"); await selectMenu(p, "fontFamilySelect"); }, close: press("Escape") },
  { name: "settings, retry menu", open: async (p) => { await settingsTab(p, "models"); await selectMenu(p, "retryCountSelect"); }, close: async (p) => { await p.keyboard.press("Escape"); await closeSettings(p); } },
  // The subscriptions' sign-in dialogs, as the Talix page opens them; "Cancel" closes them.
  ...["openai", "anthropic"].map((provider) => ({
    name: `sign-in dialog, ${provider}`,
    open: async (p) => {
      await p.evaluate((id) => { connectSubscription(id); }, provider);
      await p.waitForSelector(".dict-dialog");
    },
    check: (p) => p.evaluate(dialogCard, ".dict-dialog"),
    close: async (p) => {
      await p.click(".dict-dialog > div:last-child > button:first-child");
      await p.waitForSelector(".dict-dialog", { state: "detached" });
    },
  })),
  { name: "account panel", open: async (p) => { await p.click("#accountBtn"); await p.waitForSelector("#accountModal.is-visible"); },
    check: (p) => p.evaluate(dialogCard, "#accountModal .modal-card") },
  { name: "account panel, local profile", open: async (p) => { await p.click('[data-acc-provider="kelvaris"]'); await waitVisible("#accAuthStatus")(p); },
    close: async (p) => { await p.click("#accCloseBtn"); await p.waitForSelector("#accountModal", { state: "hidden" }); } },
  { name: "chat with an answer", open: async (p) => { await p.click('#chatList [data-chat-id="c-answer"]'); await p.waitForSelector("#messagesList .msg-row-ai"); }, shot: "chat" },
  { name: "a running answer", open: async (p) => {
      // Long enough that a starved browser on a loaded machine still sees the
      // answer running.
      answerDelay = 5000;
      await p.click("#newChatBtn");
      await p.fill("#promptInput", "One more, please");
      await p.click("#sendBtn");
      await waitVisible("#stopBtn")(p);
    }, close: async (p) => {
      await p.waitForSelector("#stopBtn", { state: "hidden", timeout: 20000 });
      answerDelay = 0;
    },
    // The new chat's row takes the title of its first message at once.
    check: async (p) => {
      const title = await p.textContent("#chatList .chat-row.is-active .chat-row-title");
      return title === "One more, please" ? [] : [`the new chat's row says ${title}`];
    } },
  { name: "sending without a model", open: async (p) => {
      await p.evaluate(() => { state.activeModel = ""; });
      await p.fill("#promptInput", "hello");
      await p.click("#sendBtn");
      await waitVisible("#toast")(p);
    }, close: async (p) => { await p.fill("#promptInput", ""); await p.evaluate(() => { state.activeModel = "fake-chat"; saveAll(); }); } },
  { name: "projects hub", open: async (p) => { await p.click("#sidebarProjectsTabBtn"); await p.waitForSelector("#workspaceHubModal.is-visible"); } },
  // The registries are out of reach here: the tab shows its failure line.
  { name: "projects hub, plug-in tab", open: async (p) => {
      await p.click("#hubPluginsTabBtn");
      await p.waitForFunction(() => document.getElementById("hubPluginsMeta").textContent !== "");
      await p.click("#hubPluginManualBtn");
      await waitVisible("#hubPluginManualForm")(p);
    }, close: click("#hubProjectsTabBtn") },
  { name: "projects hub, create form", open: async (p) => { await p.click("#hubCreateProjectBtn"); await waitVisible("#hubCreateProjectForm")(p); } },
  { name: "project workspace", open: async (p) => {
      await p.fill("#newProjectNameInput", "Walk");
      await p.click("#confirmCreateProjectBtn");
      await waitVisible("#projectWorkspaceView")(p);
      await p.waitForSelector("#workspaceHubModal", { state: "hidden" });
    } },
  { name: "project chat banner", open: async (p) => { await p.click("#projWorkspaceChatsList .proj-chat-row"); await waitVisible("#projectChatBanner")(p); } },
  { name: "projects hub, project folder", open: async (p) => { await p.click("#projectChatBanner"); await p.click("#projBreadcrumbBack"); await p.waitForSelector("#workspaceHubModal.is-visible"); },
    close: async (p) => { await p.click("#closeHubModalBtn"); await p.waitForSelector("#workspaceHubModal", { state: "hidden" }); await p.click("#projExitToChatBtn"); } },
  // The Hexaforge console in its frame (the walk reads the frame too while it shows).
  { name: "Hexaforge home", open: async (p) => { await p.click("#openHexaforgeBtn"); await p.frameLocator("#hexaFrame").locator("#viewHome").waitFor(); }, shot: "hexaforge" },
  { name: "Hexaforge model list", open: (p) => hexaClick(p, "#modelBtn"), close: (p) => hexaClick(p, "#views") },
  { name: "Hexaforge modes", open: (p) => hexaClick(p, "#modeBtn"), close: (p) => hexaClick(p, "#views") },
  { name: "Hexaforge access menu", open: (p) => hexaClick(p, "#accessBtn"), close: (p) => hexaFrame(p).press("#accessMenu .hx-menu-item >> nth=0", "Escape") },
  { name: "Hexaforge attach menu", open: (p) => hexaClick(p, "#attachBtn"), close: (p) => hexaClick(p, "#views") },
  { name: "Hexaforge slash commands", open: (p) => hexaFrame(p).fill("#promptInput", "/"), close: (p) => hexaFrame(p).fill("#promptInput", "") },
  { name: "Hexaforge sketch pad", open: async (p) => { await hexaClick(p, "#attachBtn"); await hexaClick(p, '[data-attach="draw"]'); }, close: (p) => hexaClick(p, "#sketchCloseBtn") },
  { name: "Hexaforge sending without a model", open: async (p) => { await hexaFrame(p).fill("#promptInput", "x"); await hexaFrame(p).press("#promptInput", "Enter"); },
    close: (p) => hexaFrame(p).fill("#promptInput", "") },
  // The Hexaforge dashboard's tabs, its usage popover and the settings modal.
  { name: "Hexaforge models tab", open: (p) => hexaClick(p, '[data-dash-tab="models"]') },
  { name: "Hexaforge quotas tab", open: (p) => hexaClick(p, '[data-dash-tab="quotas"]'), close: (p) => hexaClick(p, '[data-dash-tab="overview"]') },
  { name: "Hexaforge usage popover", open: (p) => hexaClick(p, "#contextGauge"), close: (p) => hexaFrame(p).press("#usageVial", "Escape") },
  { name: "Hexaforge settings", open: async (p) => { await hexaClick(p, "#settingsBtn"); await hexaClick(p, '[data-settings-tab="all"]'); },
    close: (p) => hexaClick(p, "#settingsCloseBtn") },
  ...["projects", "notes", "automations", "apikeys", "plugins", "archive"].map((v) => ({ name: `Hexaforge ${v} view`, open: (p) => hexaClick(p, `[data-view-btn="${v}"]`) })),
  { name: "Hexaforge back to Kelvaris", open: (p) => hexaClick(p, '[data-view-btn="home"]'), close: click("#hexaBackBtn") },
  // The vault notes panel, drawn into a box of its own as the workbench's notes tab draws it.
  { name: "notes panel, a new note", open: openNotesPanel },
  { name: "notes panel, context", open: click("#notesWalk .ob-context-btn") },
  { name: "notes panel, preview", open: click("#notesWalk .ob-preview-btn") },
  { name: "notes panel, delete dialog", open: async (p) => { await p.click("#notesWalk .ob-delete"); await p.waitForSelector(".ob-dialog-shell.is-visible"); },
    close: closeNotesPanel },
];

// Visible texts of the page, and the three translated attributes of visible
// elements, outside the subtrees that hold the user's own words.
function visibleTexts() {
  const skip = typeof I18N_SKIP_SELECTOR === "string" ? I18N_SKIP_SELECTOR : ".no-i18n";
  const shown = (e) =>
    e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && e.getClientRects().length > 0 && !e.closest("[inert]");
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.nodeValue.trim();
    const parent = n.parentElement;
    if (!text || !parent || parent.closest(skip) || parent.closest("textarea") || !shown(parent)) continue;
    out.push({ where: parent.id || parent.className || parent.localName, text });
  }
  for (const e of document.body.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (e.closest(skip) || !shown(e)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = e.getAttribute(a);
      if (v && v.trim()) out.push({ where: `${e.id || e.className || e.localName}[${a}]`, text: v.trim() });
    }
  }
  const prompt = document.getElementById("promptInput");
  if (prompt && prompt.value.trim()) out.push({ where: "promptInput value", text: prompt.value.trim() });
  return out;
}

const CYRILLIC = /[А-яЁё]/;
const NATIVE = new Set(["Русский"]);

// The Hexaforge console's frame, while the main page shows it.
async function shownFrames(page) {
  const frames = [page.mainFrame()];
  if (await page.isVisible("#hexaShell")) {
    const hexa = page.frames().find((f) => f !== page.mainFrame() && f.url() === "about:srcdoc");
    if (hexa) frames.push(hexa);
  }
  return frames;
}

async function faultsIn(page, lang) {
  const out = [];
  for (const frame of await shownFrames(page)) {
    const inFrame = frame !== page.mainFrame();
    const texts = (await frame.evaluate(visibleTexts)).map((t) => (inFrame ? Object.assign(t, { where: `hexaforge ${t.where}` }) : t));
    if (lang === "en") out.push(...texts.filter((t) => CYRILLIC.test(t.text) && !NATIVE.has(t.text)));
    else {
      // Russian: a Latin text that the dictionaries can turn into Russian was left in English.
      out.push(...(await frame.evaluate(
        (list) => list.filter((t) => !/[А-яЁё]/.test(t.text) && (window.translateUiTextToRu || parent.translateUiTextToRu)(t.text) !== t.text),
        texts
      )));
    }
  }
  return out;
}

// Each walk starts on the fake model, whatever an earlier walk saved while its
// model-less row was open.
async function setLanguage(page, lang) {
  await page.evaluate((l) => { state.activeModel = "fake-chat"; applyLanguage(l); saveAll(); }, lang);
}

for (const lang of ["en", "ru"]) {
  test(`every view shows its texts in ${lang === "en" ? "English" : "Russian"}`, async () => {
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
    await setLanguage(page, lang);
    // Each faulty text once, with the first view that showed it.
    const found = new Map();
    const note = (view, line) => { if (!found.has(line)) found.set(line, `${view}: ${line}`); };
    page.setDefaultTimeout(10000);
    for (const view of VIEWS) {
      // A view that fails to open is reported with the others, and the walk goes on.
      try {
        await view.open(page);
        // The language walk runs on the next animation frame after a change;
        // a reply that lands meanwhile redraws after it, so a fault counts only
        // when it outlasts a few walks.
        let faults = [];
        for (let walk = 0; walk < 10; walk++) {
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          faults = await faultsIn(page, lang);
          if (!faults.length) break;
          await page.waitForTimeout(100);
        }
        for (const f of faults) note(view.name, `${f.where}: ${f.text}`);
        if (view.check) for (const f of await view.check(page, lang)) note(view.name, f);
        if (view.shot) {
          await page.waitForTimeout(600); // the dialogs' opening motion
          await page.screenshot({ path: join(SHOTS, `${view.shot}-${lang}.png`) });
        }
        if (view.close) await view.close(page);
      } catch (e) {
        note(view.name, `could not open or close: ${String(e.message).split("\n")[0]}`);
      }
    }
    await page.close();
    assert.deepEqual([...found.values()], []);
    assert.deepEqual(errors, []);
  });
}
