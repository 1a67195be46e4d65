// The Hexaforge settings modal and side views in jsdom with a scripted host
// and the fake clock: tabs, the look and its presets, account sign-ins and
// sign-out, the API-key form, the update button and the API-keys view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hexaFrame, fakeHost, deferred } from "./support/hexaforge.mjs";

const connected = (accounts, extra = {}) => Object.assign({ accounts, models: [], geminiSession: { connected: false } }, extra);

async function settings(answers = {}, options = {}) {
  const fake = fakeHost(answers, options.missing || []);
  const f = await hexaFrame(Object.assign({ host: options.noHost ? undefined : fake.host }, options));
  f.click(f.$("settingsBtn"));
  const card = (family) => f.doc.querySelector(`#accountCards [data-family="${family}"]`);
  const status = (family) => card(family).querySelector(".hx-account-status").textContent;
  const button = (family) => card(family).querySelector(".hx-account-actions button");
  const sections = () => [...f.doc.querySelectorAll("[data-settings-group]")].filter((s) => !s.classList.contains("hidden")).map((s) => s.dataset.settingsGroup);
  return { f, fake, card, status, button, sections };
}

test("tabs show their own sections; All shows every one; outside click closes", async () => {
  const { f, sections } = await settings();
  assert.equal(f.shown("settingsModal"), true);
  assert.deepEqual(sections(), ["appearance"]);
  f.click(f.doc.querySelector('[data-settings-tab="workspace"]'));
  assert.deepEqual(sections(), ["workspace"]);
  const switches = [...f.doc.querySelectorAll('[data-settings-group="workspace"] input')].map((i) => i.dataset.lookSwitch || i.id);
  assert.deepEqual(switches, ["rainbowEdge", "settingsSidebarSwitch", "showMascots"]);
  f.click(f.doc.querySelector('[data-settings-tab="subscriptions"]'));
  assert.deepEqual(sections(), ["subscriptions"]);
  assert.equal(f.doc.querySelectorAll("#accountCards .hx-account-card").length, 4);
  f.click(f.doc.querySelector('[data-settings-tab="all"]'));
  assert.deepEqual(sections(), ["appearance", "workspace", "subscriptions", "thought", "modules", "beta", "about"]);
  assert.equal(f.evaluate("state.settingsTab"), "all");
  f.$("settingsModal").dispatchEvent(new f.win.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(f.shown("settingsModal"), false);
  assert.deepEqual(f.errors, []);
});

test("the look applies at once; Silent Eco turns every effect off", async () => {
  const { f } = await settings();
  const root = f.doc.documentElement;
  f.click(f.doc.querySelector('[data-look="accent"] [data-value="amber"]'));
  assert.equal(root.style.getPropertyValue("--hx-accent"), "#fbbf24");
  assert.equal(root.style.getPropertyValue("--hx-accent-soft"), "rgba(251, 191, 36, 0.16)");
  f.click(f.doc.querySelector('[data-look="radius"] [data-value="soft"]'));
  assert.deepEqual([root.style.getPropertyValue("--hx-card-radius"), root.style.getPropertyValue("--hx-control-radius")], ["24px", "14px"]);
  f.click(f.doc.querySelector('[data-look="surface"] [data-value="abyssal"]'));
  assert.equal(root.style.getPropertyValue("--hx-bg"), "#000000");

  f.click(f.doc.querySelector('[data-look-preset="eco"]'));
  const look = f.evaluate("JSON.stringify([state.glow, state.motion, state.matrixRipple, state.horizonGlow, state.rainbowEdge])");
  assert.equal(look, JSON.stringify([0, "off", false, false, false]));
  assert.deepEqual([root.dataset.hxMotion, root.dataset.hxMatrix, root.dataset.hxHorizon, root.dataset.hxEdge], ["off", "off", "off", "off"]);
  assert.equal(root.style.getPropertyValue("--hx-glow"), "0");
  assert.ok(f.doc.querySelector('[data-look-preset="eco"]').classList.contains("hx-current"));
  assert.equal(f.doc.querySelector('[data-look-switch="matrixRipple"]').checked, false);

  f.click(f.doc.querySelector('[data-look-preset="focus"]'));
  assert.equal(f.evaluate("JSON.stringify([state.glow, state.motion, state.matrixRipple, state.horizonGlow, state.rainbowEdge])"), JSON.stringify([0.35, "standard", false, true, false]));
  const thought = f.doc.querySelector('[data-look-switch="showThought"]');
  thought.checked = false;
  thought.dispatchEvent(new f.win.Event("change"));
  assert.equal(f.evaluate("state.showThought"), false);
  f.click(f.doc.querySelector('[data-look="lang"] [data-value="en"]'));
  assert.equal(f.doc.querySelector('[data-settings-tab="workspace"]').textContent, "Workspace");
});

test("account cards: status texts and colours in both languages", async () => {
  const details = { chatgpt: "me@example.com" };
  const { f, status, button, card } = await settings({
    hexaCatalog: () => connected({ chatgpt: true, claude: false, grok: false, gemini: false }, { details, geminiSession: { connected: false, installed: false } }),
    hexaStatus: () => Promise.resolve(connected({ chatgpt: true }, { details, geminiSession: { connected: false, installed: false } })),
  });
  assert.equal(status("chatgpt"), "Подключено · me@example.com");
  assert.equal(card("chatgpt").querySelector(".hx-account-status").style.color, "rgb(52, 211, 153)");
  assert.equal(button("chatgpt").textContent, "Выйти");
  assert.equal(status("claude"), "Не подключено — войдите через Kelvaris");
  assert.equal(button("claude").textContent, "Войти через Kelvaris");
  assert.equal(status("gemini"), "Требуется Google Antigravity CLI");
  assert.equal(button("gemini").textContent, "Установить и войти");
  f.evaluate(`setLanguage("en")`);
  assert.equal(status("gemini"), "Google Antigravity CLI required");
  assert.equal(button("gemini").textContent, "Install and sign in");

  const alone = await settings({}, { noHost: true });
  assert.equal(alone.status("claude"), "Мост Kelvaris недоступен");
  alone.f.click(alone.button("claude"));
  assert.equal(alone.f.toast(), "Вход доступен только внутри приложения Kelvaris");
});

test("sign-in through Kelvaris: one at a time, polled every 2 s, given up after 5 minutes", async () => {
  let statusCalls = 0;
  const { f, fake, status, button } = await settings({
    connectSubscription: () => Promise.resolve(true),
    hexaStatus: () => {
      statusCalls++;
      return Promise.resolve(connected({}));
    },
  });
  f.click(f.doc.querySelector('[data-settings-tab="subscriptions"]'));
  const before = statusCalls;
  f.click(button("claude"));
  assert.equal(f.toast(), "Открываю вход Claude Code…");
  await f.settle();
  assert.deepEqual(fake.named("connectSubscription"), [["anthropic"]]);
  assert.equal(status("claude"), "Выполняется вход… подтвердите его в окне Kelvaris");
  assert.equal(f.doc.querySelector('[data-family="claude"] .hx-account-status').style.color, "rgb(251, 191, 36)");
  f.click(button("chatgpt"));
  assert.equal(f.toast(), "Дождитесь завершения текущего входа");
  f.click(button("gemini"));
  assert.equal(f.toast(), "Дождитесь завершения текущего входа");
  assert.equal(fake.named("connectSubscription").length, 1);
  await f.clock.advance(10000);
  assert.equal(statusCalls - before, 6, "at once, then every 2 s");
  await f.clock.advance(290000);
  assert.equal(f.toast(), "Вход не завершён — попробуйте ещё раз");
  assert.equal(statusCalls - before, 151, "the last poll at the deadline");
  assert.equal(status("claude"), "Не подключено — войдите через Kelvaris");
});

test("sign-in through Kelvaris: connected, refused, ended silently; sign-out", async () => {
  let accounts = {};
  let answer = Promise.resolve(true);
  const { f, fake, status, button } = await settings({
    connectSubscription: () => answer,
    disconnectSubscription: () => Promise.resolve(true),
    hexaStatus: () => Promise.resolve(connected(accounts)),
  });
  f.click(button("chatgpt"));
  assert.equal(f.toast(), "Открываю официальный вход…");
  await f.clock.advance(2000);
  accounts = { chatgpt: true };
  await f.clock.advance(2000);
  assert.equal(f.toast(), "ChatGPT Plus / Pro подключён");
  assert.equal(status("chatgpt"), "Подключено");
  f.click(button("chatgpt"));
  accounts = {};
  await f.settle();
  assert.deepEqual(fake.named("disconnectSubscription"), [["openai"]]);
  assert.equal(f.toast(), "ChatGPT Plus / Pro отключён");

  answer = Promise.reject(new Error("no window"));
  f.click(button("grok"));
  await f.settle();
  assert.equal(f.toast(), "Вход не запустился: no window");
  answer = Promise.resolve({ ok: true, cli: false });
  const polls = fake.named("hexaStatus").length;
  f.click(button("grok"));
  await f.clock.advance(6000);
  assert.equal(fake.named("hexaStatus").length, polls, "a reply without the CLI ends the attempt");
  assert.equal(status("grok"), "Не подключено — войдите через Kelvaris");
});

test("Google sign-in: install request, browser step, timeout and success", async () => {
  const steps = [];
  let gemini = { connected: false };
  let connect = () => Promise.resolve({ ok: true, cli: false, needsInstall: true });
  let wait = () => Promise.resolve(false);
  const { f, fake, status, button } = await settings({
    connectSubscription: (...args) => connect(...args),
    waitForGemini: () => wait(),
    hexaStatus: () => Promise.resolve(connected({ gemini: gemini.connected }, { geminiSession: gemini })),
  });
  assert.equal(button("gemini").textContent, "Войти через Google");
  f.click(button("gemini"));
  steps.push(status("gemini"));
  await f.settle();
  assert.equal(status("gemini"), "Требуется Google Antigravity CLI");
  assert.equal(button("gemini").textContent, "Установить и войти");

  const held = deferred();
  connect = () => Promise.resolve({ ok: true, cli: true });
  wait = () => held.promise;
  f.click(button("gemini"));
  steps.push(status("gemini"));
  await f.settle();
  steps.push(status("gemini"));
  held.resolve(false);
  await f.settle();
  assert.deepEqual(steps, ["Проверяю вход Google…", "Установка Antigravity CLI…", "Подтвердите вход в браузере"]);
  assert.equal(JSON.stringify(fake.named("connectSubscription").map((c) => c[1])), JSON.stringify([{ install: false }, { install: true }]));
  assert.equal(status("gemini"), "Время входа истекло. Попробуйте ещё раз.");
  assert.equal(f.toast(), "Время входа истекло. Попробуйте ещё раз.");

  connect = () => Promise.resolve({ ok: true, cli: false });
  f.click(button("gemini"));
  await f.settle();
  assert.equal(status("gemini"), "Не удалось запустить вход Google.");

  wait = () => Promise.resolve(true);
  connect = () => {
    gemini = { connected: true, installed: true };
    return Promise.resolve({ ok: true, cli: true });
  };
  f.click(button("gemini"));
  await f.settle();
  assert.equal(f.toast(), "Gemini подключён");
  assert.equal(status("gemini"), "Подключено · Google OAuth");
  assert.deepEqual(f.errors, []);
});

test("API key form: texts follow the host's check", async () => {
  let save = () => Promise.resolve({ ok: true, models: ["gpt-6.3-astra"] });
  const { f, fake } = await settings({ hexaSaveApiKey: (...args) => save(...args) });
  f.click(f.doc.querySelector('[data-settings-tab="subscriptions"]'));
  const note = () => f.$("apiKeyNote").textContent;
  assert.equal(note(), "Ключи хранятся локально в Hexaforge");
  assert.equal(f.$("apiKeyLink").href, "https://platform.openai.com/api-keys");
  f.$("apiKeyFamily").value = "claude";
  f.$("apiKeyFamily").dispatchEvent(new f.win.Event("change"));
  assert.equal(f.$("apiKeyLink").href, "https://console.anthropic.com/settings/keys");
  assert.equal(f.$("apiKeyInput").placeholder, "sk-ant-api03-…");
  f.click(f.$("apiKeySaveBtn"));
  assert.equal(note(), "Введите API-ключ");
  f.$("apiKeyInput").value = "  sk-ant-secret  ";
  const held = deferred();
  save = () => held.promise;
  f.click(f.$("apiKeySaveBtn"));
  assert.equal(note(), "Проверяю ключ через провайдера…");
  held.resolve({ ok: true, models: [] });
  await f.settle();
  assert.deepEqual(fake.named("hexaSaveApiKey"), [["claude", "sk-ant-secret"]]);
  assert.equal(f.$("apiKeyInput").value, "");
  assert.equal(note(), "Ключ проверен, модели добавлены");
  assert.equal(f.toast(), "API-ключ CLAUDE сохранён");
  f.evaluate(`setLanguage("en")`);
  assert.equal(note(), "Key verified, models added");
  save = () => Promise.reject(new Error("Anthropic: 401"));
  f.$("apiKeyInput").value = "bad";
  f.click(f.$("apiKeySaveBtn"));
  await f.settle();
  assert.equal(note(), "Anthropic: 401");

  const alone = await settings({}, { missing: ["hexaSaveApiKey"] });
  alone.f.$("apiKeyInput").value = "x";
  alone.f.click(alone.f.$("apiKeySaveBtn"));
  assert.equal(alone.f.$("apiKeyNote").textContent, "Сохранение ключей доступно только внутри Kelvaris");
});

test("update button: runs the main page's check, then shows its button and status texts", async () => {
  const { f } = await settings();
  const parentDoc = f.parent.document;
  for (const [id, text] of [["updateDesktop", "Проверить обновления"], ["desktopUpdateStatus", ""]]) {
    const node = parentDoc.createElement("span");
    node.id = id;
    node.textContent = text;
    parentDoc.body.append(node);
  }
  const held = deferred();
  f.parent.checkKelvarisUpdate = () => held.promise;
  f.click(f.doc.querySelector('[data-settings-tab="about"]'));
  f.click(f.$("updateCheckBtn"));
  assert.equal(f.$("updateCheckBtn").disabled, true);
  parentDoc.getElementById("updateDesktop").textContent = "Обновить";
  parentDoc.getElementById("desktopUpdateStatus").textContent = "Доступна версия 0.2";
  held.resolve();
  await f.settle();
  assert.equal(f.$("updateCheckBtn").disabled, false);
  assert.equal(f.$("updateCheckBtn").textContent, "Обновить");
  assert.equal(f.$("updateCheckBtn").title, "Доступна версия 0.2");
  assert.equal(f.$("updateNote").textContent, "Доступна версия 0.2");

  delete f.parent.checkKelvarisUpdate;
  const other = await settings();
  other.f.click(other.f.$("updateCheckBtn"));
  assert.equal(other.f.$("updateCheckBtn").disabled, false, "without the main page's check nothing happens");
});

test("API-keys view: samples, a checked key first, refusals, removal and the sidebar badge", async () => {
  let save = () => Promise.resolve({ ok: true, models: [] });
  const { f, fake } = await settings({ hexaSaveApiKey: (...args) => save(...args) });
  f.click(f.$("settingsCloseBtn"));
  f.click(f.doc.querySelector('[data-view-btn="apikeys"]'));
  const badge = () => f.doc.querySelector('[data-view-btn="apikeys"] .hx-keys-badge').textContent;
  const entries = () => [...f.doc.querySelectorAll("#keyProfileList .hx-side-item")].map((r) => [...r.querySelector("div").children].map((n) => n.textContent));
  assert.equal(entries().length, 4);
  assert.equal(badge(), "4");
  const cards = [...f.doc.querySelectorAll("#providerCards .hx-provider-card")];
  assert.equal(cards.length, 9);
  assert.equal(f.doc.querySelector("#providerCards .hx-current").textContent, "OpenCode Zen");

  f.$("keyProfileSecret").value = "zen-1234567890";
  f.click(f.$("keyProfileAddBtn"));
  assert.equal(f.$("keyProfileStatus").textContent, "Ключ этого провайдера добавляется в окне ключей Kelvaris");
  assert.equal(fake.named("hexaSaveApiKey").length, 0);

  f.click(cards.find((c) => c.textContent === "Claude"));
  f.$("keyProfileName").value = "Work <b>x</b>";
  f.$("keyProfileSecret").value = "sk-ant-abcdefghijklmnop";
  f.click(f.$("keyProfileAddBtn"));
  assert.equal(f.$("keyProfileStatus").textContent, "Проверяю ключ через провайдера…");
  await f.settle();
  assert.deepEqual(fake.named("hexaSaveApiKey"), [["claude", "sk-ant-abcdefghijklmnop"]]);
  assert.deepEqual(entries()[0], ["Work <b>x</b>", "sk-ant••••••nop"]);
  assert.equal(f.$("keyProfileStatus").textContent, "Проверен ✓");
  assert.equal(f.toast(), "Ключ «Work <b>x</b>» проверен и сохранён");
  assert.equal(f.doc.querySelectorAll("#keyProfileList b").length, 0);
  assert.equal(badge(), "5");

  save = () => Promise.reject(new Error("Ключ не прошёл проверку"));
  f.$("keyProfileSecret").value = "sk-ant-wrongwrongwrong";
  f.click(f.$("keyProfileAddBtn"));
  await f.settle();
  assert.equal(f.$("keyProfileStatus").textContent, "Ключ не прошёл проверку");
  assert.equal(entries().length, 5, "a key that failed its check is not listed");

  f.$("keyProfileName").value = "Empty";
  f.$("keyProfileSecret").value = "";
  f.click(f.$("keyProfileAddBtn"));
  assert.deepEqual(entries()[0], ["Empty", "Не настроен"]);
  f.click(f.doc.querySelector("#keyProfileList .hx-side-item button"));
  assert.equal(entries().length, 5);
  f.evaluate(`setLanguage("en")`);
  assert.equal(f.doc.querySelector('[data-view-btn="apikeys"]').firstChild.textContent, "API keys");
  assert.equal(badge(), "5");
  assert.deepEqual(f.errors, []);
});
