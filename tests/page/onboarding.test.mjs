// The first-run window: when it opens, the account step's checks, the
// readiness of the setup options, finishing, and the settings mirrors.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { loadPage, desktopServer, json, ROOT } from "./support/page.mjs";

const FEATURES = readFileSync(join(ROOT, "assets/desktop-features.js"), "utf8");
const key = (id, validation, extra = {}) =>
  Object.assign({ id, provider: "openai", label: id, secret: `sk-live-${id}-abcdefghijklmnop123456`, customModel: "gpt-4o" }, validation ? { validation: { status: validation } } : {}, extra);

async function onbPage({ prefs = {}, keys = [], agents = { ok: true, opencode: { disabled: true, running: false } } } = {}) {
  const agentCalls = [];
  const srv = desktopServer({
    data: { keys, prefs: Object.assign({ lang: "ru", onboarded: false }, prefs) },
    extra: async (req) => {
      const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
      if (path === "/api/agents/status") {
        agentCalls.push(req);
        return typeof agents === "function" ? agents() : json(agents);
      }
      return undefined;
    },
  });
  const page = await loadPage({ handler: srv.handler, beforeRun: (win) => win.eval(FEATURES) });
  const doc = page.document;
  const win = page.window;
  const st = win.eval("state");
  const $ = (id) => doc.getElementById(id);
  const text = (id) => $(id).textContent;
  const shown = () => !$("onboardingModal").classList.contains("hidden");
  const check = (id, on) => {
    $(id).checked = on;
    $(id).dispatchEvent(new win.Event("change", { bubbles: true }));
  };
  return { page, doc, win, st, $, text, shown, check, srv, agentCalls, clock: page.clock };
}

test("a fresh profile gets the window after start; an onboarded one never does by itself", async () => {
  const fresh = await onbPage();
  await fresh.clock.advance(200);
  assert.equal(fresh.shown(), false);
  await fresh.clock.advance(400);
  assert.equal(fresh.shown(), true);
  assert.equal(fresh.$("onbStepSetup").classList.contains("hidden"), true);
  assert.equal(fresh.$("onbBackBtn").classList.contains("hidden"), true);
  assert.equal(fresh.text("onbNextBtn"), "Продолжить");
  assert.equal(fresh.text("onbRequiredHint"), "Шаг обязателен для начала работы");
  assert.ok(fresh.agentCalls.length >= 1, "the agent status is fetched");

  const done = await onbPage({ prefs: { onboarded: true } });
  await done.clock.advance(2000);
  assert.equal(done.shown(), false);
});

test("the account step: web providers need a finished sign-in, a local profile a valid e-mail and password", async () => {
  const s = await onbPage();
  await s.clock.advance(600);
  const next = () => s.$("onbNextBtn").click();
  // Google chosen at opening, no browser sign-in: stays with the message.
  next();
  assert.equal(s.text("onbStep0Error"), "Сначала войдите через Google: нажмите кнопку выше и подтвердите аккаунт в браузере.");
  assert.equal(s.$("onbStepSetup").classList.contains("hidden"), true);

  s.doc.querySelector('[data-onb-provider="email"]').click();
  for (const [name, email, password, want] of [
    ["", "", "", "Войдите через Google / GitHub или укажите имя и email, чтобы продолжить."],
    ["Ann", "not-an-email", "Str0ng!pass", null],
    ["Ann", "ann@kelvaris-mail.ru", "short", null],
  ]) {
    s.$("onbName").value = name;
    s.$("onbEmail").value = email;
    s.$("onbPassword").value = password;
    next();
    const err = s.text("onbStep0Error");
    if (want) assert.equal(err, want);
    else assert.ok(err.length > 0, `${email} / ${password} is refused`);
    assert.equal(s.$("onbStepSetup").classList.contains("hidden"), true);
  }
  s.$("onbPassword").value = "Tr1cky#Horse";
  next();
  assert.equal(s.$("onbStepSetup").classList.contains("hidden"), false);
  assert.equal(s.st.account.email, "ann@kelvaris-mail.ru");
  assert.equal(s.text("onbNextBtn"), "Готово");
  assert.equal(s.text("onbRequiredHint"), "Настройте хотя бы один вариант");
  s.$("onbBackBtn").click();
  assert.equal(s.$("onbStepAccount").classList.contains("hidden"), false);
});

test("readiness of the setup options: finish gate, status, dot and hint", async () => {
  const connected = { connected: true, cliInstalled: true };
  // [name, keys, subscriptions, folder, claude checked, builtin checked, can finish, status, dot, key line, hint]
  const cases = [
    ["nothing", [], {}, "", false, true, false, "Добавьте API-ключ", "grey", "API-ключ не добавлен.",
      "Для встроенного агента добавьте API-ключ или подключите подписку. Папка необязательна."],
    ["a folder only", [], {}, "/w", false, true, false, "Добавьте API-ключ", "amber", "API-ключ не добавлен.", null],
    ["an unchecked key", [key("a")], {}, "", false, true, false, "Проверьте настройки", "amber", "API-ключей доступно: 1", null],
    ["a validated key", [key("a", "connected"), key("b")], {}, "", false, true, true, "Готов", "green", "API-ключей доступно: 2",
      "Готово к продолжению: встроенный агент."],
    ["a connected subscription", [], { openai: { connected: true } }, "", false, true, true, "Готов", "green",
      "Используется подключённая подписка.", null],
    ["Claude without its subscription", [key("a", "connected")], {}, "", true, true, false, "Готов", "green", null, null],
    ["Claude without its CLI", [], { anthropic: { connected: true } }, "", true, false, false, null, null, null, null],
    ["Claude ready", [key("a", "connected")], { anthropic: connected }, "", true, true, true, null, null, null,
      "Готово к продолжению: Claude Code + встроенный агент."],
    ["nothing checked", [key("a", "connected")], {}, "", false, false, false, null, null, null,
      "Отметьте OpenCode, встроенного агента или оба варианта."],
  ];
  const s = await onbPage();
  await s.clock.advance(600);
  for (const [name, keys, subs, folder, claude, builtin, can, status, dot, keyLine, hint] of cases) {
    s.st.keys = keys;
    s.st.directSubscriptions = subs;
    s.st.agentWorkspace = folder;
    s.win.eval("setOnboardingStep(1)");
    s.check("onbUseClaude", claude);
    s.check("onbUseBuiltin", builtin);
    assert.equal(s.win.eval("onbCanFinish()"), can, name);
    assert.equal(s.$("onbNextBtn").disabled, !can, `${name}: button`);
    if (status) assert.equal(s.text("onbBuiltinStatus"), status, `${name}: status`);
    if (dot) assert.equal(s.$("onbBuiltinDot").dataset.colour, dot, `${name}: dot`);
    if (keyLine) assert.equal(s.text("onbBuiltinKeyStatus"), keyLine, `${name}: key line`);
    if (hint) assert.equal(s.text("onbSetupHint"), hint, `${name}: hint`);
    assert.equal(s.$("onbBuiltinControls").classList.contains("hidden"), !builtin, `${name}: controls`);
  }
  // The desktop never offers the local agent server.
  assert.ok(s.$("onbOpenCodeCard").classList.contains("hidden"));
  assert.equal(s.$("onbUseOpenCode").disabled, true);
});

test("the built-in option starts checked until the user touches a box", async () => {
  const s = await onbPage();
  await s.clock.advance(600);
  s.win.eval("setOnboardingStep(1)");
  assert.equal(s.$("onbUseBuiltin").checked, true);
  s.check("onbUseBuiltin", false);
  s.win.eval("updateOnboardingSetupUI()");
  assert.equal(s.$("onbUseBuiltin").checked, false, "a touched choice stays");
});

test("finishing records the choice; the built-in agent selects the first validated key and turns the tools on", async () => {
  const s = await onbPage({ keys: [key("plain"), key("good", "connected", { customModel: "gpt-4o-mini" })] });
  await s.clock.advance(600);
  s.win.eval("setOnboardingStep(1)");
  assert.equal(s.win.eval("finishOnboarding()"), true);
  assert.equal(s.st.onboarded, true);
  assert.deepEqual({ ...s.st.onboardingSetup }, { claude: false, opencode: false, builtin: true });
  assert.equal(s.st.agentTools, true);
  assert.equal(s.st.activeKeyId, "good");
  assert.equal(s.st.activeModel, "gpt-4o-mini");
  assert.equal(s.text("toast"), "Kelvaris готов к работе");
  assert.equal(s.$("agentToolsBtn").title, "Встроенный агент включён (файлы + терминал)");
  await s.clock.advance(2000);
  const saved = s.srv.saves.at(-1).body;
  assert.equal(saved.prefs.onboarded, true);

  // Claude alone leaves the tools off; an unready choice keeps the window with the error line.
  const c = await onbPage({ prefs: { agentTools: true } });
  await c.clock.advance(600);
  c.st.directSubscriptions = { anthropic: { connected: true, cliInstalled: false } };
  c.win.eval("setOnboardingStep(1)");
  c.check("onbUseBuiltin", false);
  c.check("onbUseClaude", true);
  assert.equal(c.win.eval("finishOnboarding()"), false);
  assert.equal(c.text("onbSetupError"), "Завершите настройку каждого выбранного агента или снимите его флажок. Папка необязательна.");
  assert.equal(c.shown(), true);
  c.st.directSubscriptions = { anthropic: { connected: true, cliInstalled: true } };
  c.win.eval("updateOnboardingSetupUI()");
  c.$("onbNextBtn").click();
  assert.equal(c.st.onboarded, true);
  assert.equal(c.st.agentTools, false);
  assert.equal(c.st.onboardingSetup.claude, true);
});

test("the Claude card and the settings mirrors show the same state", async () => {
  const s = await onbPage({ prefs: { onboarded: true } });
  for (const [sub, button, status] of [
    [undefined, "Установить и войти", "CLI будет установлен автоматически при подключении."],
    [{ connected: false, cliInstalled: true }, "Установить и войти", "CLI установлен. Подключите подписку."],
    [{ connected: true, cliInstalled: true }, "Проверить подключение", "Подключено"],
  ]) {
    s.st.directSubscriptions = sub ? { anthropic: sub } : {};
    s.win.eval("updateClaudeSetup()");
    for (const id of ["onbClaudeConnectBtn", "claudeSetupConnectBtn"]) assert.equal(s.text(id), button);
    for (const id of ["onbClaudeStatus", "claudeSetupStatus"]) assert.equal(s.text(id), status);
  }
  // The integrations switch mirrors into the agent settings and the toolbar button.
  s.st.agentWorkspace = "/w";
  s.check("intgAgentToolsToggle", true);
  assert.equal(s.st.agentTools, true);
  assert.equal(s.$("toggleAgentToolsInput").checked, true);
  assert.equal(s.$("agentToolsBtn").getAttribute("aria-pressed"), "true");
  s.check("intgAgentToolsToggle", false);
  assert.equal(s.$("agentToolsBtn").title, "Включить встроенного агента: файлы и терминал");
});

test("the focus coming back from the keys window shows the new key at once", async () => {
  const s = await onbPage();
  await s.clock.advance(600);
  s.win.eval("setOnboardingStep(1)");
  assert.equal(s.text("onbBuiltinStatus"), "Добавьте API-ключ");
  s.st.keys.push(key("fresh", "connected"));
  s.$("onbAddKeyBtn").focus();
  assert.equal(s.text("onbBuiltinStatus"), "Готов");
  assert.equal(s.$("onbNextBtn").disabled, false);
});
