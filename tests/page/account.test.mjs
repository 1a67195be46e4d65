// The account in the page: the website sign-in as the page drives it (start,
// polling, cancel), the restore's error at start, the identity re-check, the
// local profile and its input rules, against a scripted native side.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

const ACCOUNT = { provider: "google", sub: "u1", name: "Ann Lee", email: "ann@mail.ru", kelvarisId: "KV-7", signedIn: true, verified: true, website: true };

// A booted desktop page; site[action] answers "/api/auth/site/<action>" (a
// value, a function of the request, or a thrown error for a failed request).
async function accountPage({ lang = "ru", restore, site = {}, data } = {}) {
  const calls = [];
  const srv = desktopServer({
    // No snow: its animation frames would make every long clock move slow.
    data: data || { prefs: { lang, showSnow: false } },
    version: restore && restore.profileVersion ? restore.profileVersion : "1",
    extra: async (req) => {
      const url = new URL(req.url, "http://127.0.0.1:4000/");
      if (!url.pathname.startsWith("/api/auth/site/")) return undefined;
      const action = url.pathname.slice("/api/auth/site/".length);
      const body = req.body ? JSON.parse(req.body) : undefined;
      calls.push({ action, body, query: url.search, at: req.at });
      let answer = site[action];
      if (action === "restore" && answer === undefined) answer = restore || { ok: true, account: null, profileVersion: "1" };
      if (typeof answer === "function") answer = await answer(body, url);
      if (answer instanceof Error) throw answer;
      return json(answer === undefined ? { ok: true } : answer);
    },
  });
  const page = await loadPage({ handler: srv.handler });
  await page.clock.advance(300);
  const ev = (code) => page.window.eval(code);
  const text = (id) => page.document.getElementById(id).textContent;
  return { page, ev, text, calls, clock: page.clock, doc: page.document, of: (action) => calls.filter((c) => c.action === action) };
}

test("status polls: three failures in a row go on, the fourth ends the flow", async () => {
  const polls = [];
  let script = [];
  const t = await accountPage({
    site: {
      start: (body) => ({ ok: true, state: "s1", expiresAt: 1_750_000_000_000 + 600_000, provider: body.provider }),
      status: () => {
        const next = script.shift();
        polls.push(next);
        return next === "fail" ? new TypeError("Failed to fetch") : next || { ok: true, pending: true };
      },
    },
  });
  script = ["fail", "fail", "fail", { ok: true, pending: true }, "fail", "fail", "fail", "fail"];
  t.ev('startWebsiteAuth("google", "acc")');
  await t.clock.advance(750 * 7 + 100);
  assert.equal(t.ev("websiteFlowState"), "s1", "still waiting after three failures and a good poll");
  await t.clock.advance(750 + 100);
  assert.equal(t.text("accAuthStatus"), "Не удалось связаться с сервисом входа.");
  assert.equal(t.ev("websiteFlowState"), "");
  assert.deepEqual(t.of("cancel").map((c) => c.body), [{ state: "s1" }]);
  assert.equal(t.of("status")[0].query, "?state=s1");
  await t.clock.advance(5000);
  assert.equal(polls.length, 8, "no poll after the flow ended");
});

test("another provider button cancels the waiting flow with its state and starts anew", async () => {
  let n = 0;
  const t = await accountPage({
    site: { start: () => ({ ok: true, state: "s" + ++n, expiresAt: 1_750_000_000_000 + 600_000 }), status: { ok: true, pending: true } },
  });
  t.ev("isCppDesktop = true");
  t.doc.querySelector('[data-acc-provider="google"]').click();
  await t.clock.advance(2000);
  assert.equal(t.text("accAuthStatus"), "Подтвердите вход в браузере. Kelvaris обновится автоматически.");
  t.doc.querySelector('[data-acc-provider="github"]').click();
  await t.clock.advance(2000);
  assert.deepEqual(t.of("start").map((c) => c.body), [{ provider: "google", lang: "ru" }, { provider: "github", lang: "ru" }]);
  assert.deepEqual(t.of("cancel").map((c) => c.body), [{ state: "s1" }]);
  assert.ok(t.of("status").slice(-1)[0].query === "?state=s2");
  // Closing the panel ends the second flow too.
  t.ev("closeAccountModal()");
  await t.clock.advance(2000);
  assert.deepEqual(t.of("cancel").map((c) => c.body), [{ state: "s1" }, { state: "s2" }]);
  const polled = t.of("status").length;
  await t.clock.advance(3000);
  assert.equal(t.of("status").length, polled);
});

test("an account arriving on the desktop reloads into its profile; errors show their text", async () => {
  const cases = [
    { status: { ok: true, account: ACCOUNT }, reloaded: true, notice: "Подтвердите вход в браузере. Kelvaris обновится автоматически." },
    { status: { ok: false, error: "blocked" }, reloaded: false, notice: "Этот аккаунт заблокирован." },
    { status: { ok: false, error: "expired" }, reloaded: false, notice: "Время входа истекло. Попробуйте снова." },
    { status: { ok: false, error: "something_new" }, reloaded: false, notice: "Не удалось завершить вход через сайт. Попробуйте снова." },
    { start: { ok: false, error: "browser_unavailable" }, reloaded: false, notice: "Не удалось открыть браузер." },
  ];
  for (const c of cases) {
    const t = await accountPage({
      site: { start: c.start || { ok: true, state: "s1", expiresAt: 1_750_000_000_000 + 600_000 }, status: c.status },
    });
    t.ev('startWebsiteAuth("github", "acc")');
    await t.clock.advance(1000);
    assert.equal(t.ev("window.__kelvarisProfileVersion") === "", c.reloaded, JSON.stringify(c));
    assert.equal(t.text("accAuthStatus"), c.notice);
  }
});

test("a failed restore still sets the profile version and shows its text 900 ms later", async () => {
  const t = await accountPage({ restore: { ok: false, error: "appcheck_expired", profileVersion: "7" } });
  assert.equal(t.ev("window.__kelvarisProfileVersion"), "7");
  const toast = () => t.doc.getElementById("toast");
  assert.ok(!toast().textContent.includes("Срок проверки"), "not at once");
  await t.clock.advance(1000);
  assert.equal(toast().textContent, "Срок проверки приложения истёк. Войди через сайт ещё раз.");
});

test("the identity re-check runs at most every 150 s and reloads for another account", async () => {
  let reply = { ok: true, account: ACCOUNT, profileVersion: "2" };
  const t = await accountPage({ restore: { ok: true, account: ACCOUNT, profileVersion: "2" }, site: { restore: () => reply } });
  const restores = () => t.of("restore").length;
  assert.equal(restores(), 1);
  assert.equal(t.text("accountNameLabel"), "Ann Lee");
  for (let i = 0; i < 14; i += 1) {
    await t.clock.advance(10_000);
    t.page.window.dispatchEvent(new t.page.window.Event("focus"));
  }
  assert.equal(restores(), 1, "nothing within 150,000 ms");
  await t.clock.advance(12_000);
  assert.equal(restores(), 2, "the 30 s tick after 150 s");
  assert.equal(t.ev("window.__kelvarisProfileVersion"), "2");
  t.page.window.dispatchEvent(new t.page.window.Event("focus"));
  await t.clock.advance(100);
  assert.equal(restores(), 2, "a good check starts the 150 s again");
  reply = { ok: true, account: Object.assign({}, ACCOUNT, { sub: "u2" }), profileVersion: "2" };
  await t.clock.advance(151_000);
  assert.equal(restores(), 3);
  assert.equal(t.ev("window.__kelvarisProfileVersion"), "", "reloaded");
});

test("a re-check while a website sign-in waits is skipped", async () => {
  const t = await accountPage({ restore: { ok: true, account: ACCOUNT, profileVersion: "2" } });
  t.ev('websiteFlowState = "s1"');
  await t.clock.advance(200_000);
  assert.equal(t.of("restore").length, 1);
});

test("saving a local profile: refusals and the saved record", async () => {
  const t = await accountPage();
  const save = (name, email, provider) => {
    t.doc.getElementById("accName").value = name;
    t.doc.getElementById("accEmail").value = email;
    return t.ev(`saveAccountProfile("accName", "accEmail", ${JSON.stringify(provider)}, false)`);
  };
  assert.equal(save("", "ann@mail.ru", "google"), false);
  assert.equal(t.doc.getElementById("toast").textContent, "Сначала подтвердите вход на сайте.");
  assert.equal(save("", "bad", "email"), false);
  assert.equal(save("", " ivan.petrov@mail.ru ", "email"), true);
  const saved = t.ev("JSON.stringify(state.account)");
  const account = JSON.parse(saved);
  assert.deepEqual(Object.assign({}, account, { createdAt: 0 }), { provider: "email", name: "ivan.petrov", email: "ivan.petrov@mail.ru", signedIn: true, verified: false, createdAt: 0 });
  assert.equal(account.createdAt, 1_750_000_000_000 + 300);
  await t.clock.advance(5000);
  assert.equal(save("Иван", "", "kelvaris"), false, "an empty e-mail is refused");
  assert.equal(save("Иван", "ivan@yandex.ru", ""), true);
  const second = JSON.parse(t.ev("JSON.stringify(state.account)"));
  assert.equal(second.provider, "email", "the previous provider stays");
  assert.equal(second.createdAt, account.createdAt, "created once");
  assert.equal(t.text("accountNameLabel"), "Иван");
  // A website account is the native side's.
  t.ev(`showWebsiteProfile(${JSON.stringify(ACCOUNT)}, "", false)`);
  assert.equal(save("X", "x@mail.ru", "email"), false);
  assert.equal(t.doc.getElementById("toast").textContent, "Сначала выйди из текущего аккаунта.");
  assert.equal(save("", "", "google"), true);
  assert.equal(t.text("accSubline"), "ann@mail.ru · KV-7");
  t.ev('accProviderDraft = "google"; renderAccountUI()');
  assert.equal(t.doc.getElementById("accName").readOnly, true);
});

test("e-mail rules", async () => {
  const t = await accountPage({ lang: "en" });
  const check = (email) => JSON.parse(t.ev(`JSON.stringify(validateStrictEmail(${JSON.stringify(email)}))`));
  const DUMMY = "That looks like a dummy or disposable email — enter a real address.";
  const cases = [
    ["  anna.k@gmail.com ", { ok: true, email: "anna.k@gmail.com" }],
    ["", "Please enter an email address."],
    ["no-at-sign", "Enter a valid email address (john@gmail.com)."],
    ["a@b.c", "Enter a valid email address (john@gmail.com)."],
    ["x".repeat(250) + "@mail.ru", "Enter a valid email address (john@gmail.com)."],
    [".ann@mail.ru", "Invalid email format."],
    ["ann.@mail.ru", "Invalid email format."],
    ["an..n@mail.ru", "Invalid email format."],
    ["ann@-mail.ru", "Enter a valid email domain."],
    ["ann@mail-.ru", "Enter a valid email domain."],
    ["ann@mail..ru", "Invalid email format."],
    ["ann@mail.abcdefghijklm", "Enter a valid email domain."],
    ["ann@example.com", DUMMY],
    ["ann@EXAMPLE.org", DUMMY],
    ["ann@mailinator.com", DUMMY],
    ["testfake@mail.ru", DUMMY],
    ["QWERTY12345@mail.ru", DUMMY],
    ["annnnn@mail.ru", DUMMY],
    ["annnn@mail.ru", { ok: true, email: "annnn@mail.ru" }],
    ["ann@mmmm.ru", DUMMY],
    ["ann@mmm.ru", { ok: true, email: "ann@mmm.ru" }],
  ];
  for (const [email, want] of cases) {
    const got = check(email);
    if (typeof want === "string") assert.deepEqual(got, { ok: false, error: want }, email);
    else assert.deepEqual(got, want, email);
  }
  const count = JSON.parse(t.ev("JSON.stringify([BLOCKED_EMAIL_DOMAINS.size, WEAK_PASSWORDS.size])"));
  assert.deepEqual(count, [17, 18]);
});

test("password rules and the strength bars", async () => {
  const t = await accountPage({ lang: "en" });
  const check = (p, email = "ann@mail.ru", name = "Ann") =>
    JSON.parse(t.ev(`JSON.stringify(validateStrongPassword(${JSON.stringify(p)}, ${JSON.stringify(email)}, ${JSON.stringify(name)}))`));
  const PREDICTABLE = "Password is too predictable — avoid simple sequences or repeated characters.";
  const cases = [
    ["Tr7!vqLm", null],
    ["", "Password is required."],
    ["Tr7! vqLm", "Password cannot contain spaces."],
    ["Tr7!vqL", "Password is too short — minimum 8 characters."],
    ["tr7!vqlm", "Include both uppercase and lowercase letters (A-Z and a-z)."],
    ["Trx!vqLm", "Include at least one number (0-9)."],
    ["Tr7xvqLm", "Include at least one special symbol (!@#$%, etc.)."],
    ["P@SSW0RD", "Include both uppercase and lowercase letters (A-Z and a-z)."],
    ["P@ssw0rd", PREDICTABLE],
    ["Kv!1234x", PREDICTABLE],
    ["Kv!qWeRx9", PREDICTABLE],
    ["Kv!aaaa9", PREDICTABLE],
    ["Kv!aaa9Z", null],
    ["Zz!ann9x", "Password cannot contain your name or email."],
    ["Zz!an9xQ", null],
  ];
  for (const [p, error] of cases) assert.deepEqual(check(p), error ? { ok: false, error } : { ok: true }, p);

  // The bars live in the onboarding; the page must cope with and without them.
  t.ev("updatePasswordStrengthUI('abc')");
  const doc = t.doc;
  const host = doc.createElement("div");
  host.innerHTML =
    '<span id="onbPassBar0"></span><span id="onbPassBar1"></span><span id="onbPassBar2"></span><span id="onbPassBar3"></span>' +
    '<span id="onbPassStrengthLabel"></span><div id="onbPassRules"><span data-rule="len"></span><span data-rule="case"></span><span data-rule="num"></span><span data-rule="sym"></span></div>';
  doc.body.appendChild(host);
  const bars = () => [0, 1, 2, 3].map((i) => doc.getElementById("onbPassBar" + i).style.backgroundColor);
  const rules = () => [...doc.querySelectorAll("#onbPassRules [data-rule]")].filter((c) => c.classList.contains("is-ok")).map((c) => c.dataset.rule);
  const strength = [
    ["", ["", "", "", ""], "Min. 8 chars", []],
    ["abc", ["", "", "", ""], "Weak", []],
    ["abcdefgh", ["rgb(244, 63, 94)", "", "", ""], "Weak", ["len"]],
    ["Abcdefgh", ["rgb(245, 158, 11)", "rgb(245, 158, 11)", "", ""], "Weak", ["len", "case"]],
    ["Abcdefg1", ["rgb(14, 165, 233)", "rgb(14, 165, 233)", "rgb(14, 165, 233)", ""], "Medium", ["len", "case", "num"]],
    ["Abcdef1!", ["rgb(16, 185, 129)", "rgb(16, 185, 129)", "rgb(16, 185, 129)", "rgb(16, 185, 129)"], "Strong", ["len", "case", "num", "sym"]],
  ];
  for (const [p, wantBars, label, wantRules] of strength) {
    t.ev(`updatePasswordStrengthUI(${JSON.stringify(p)})`);
    assert.deepEqual(bars(), wantBars, p);
    assert.equal(doc.getElementById("onbPassStrengthLabel").textContent, label, p);
    assert.deepEqual(rules(), wantRules, p);
  }
});

test("markup in the account's fields stays text", async () => {
  const t = await accountPage();
  const evil = '<img src=x onerror="window.__pwned=1">';
  t.ev(`showWebsiteProfile(${JSON.stringify(Object.assign({}, ACCOUNT, { name: evil, email: evil + "@x", kelvarisId: evil }))}, "", true)`);
  await t.clock.advance(100);
  assert.equal(t.text("accountNameLabel"), evil);
  assert.equal(t.text("accHeadline"), evil);
  assert.equal(t.text("intgName"), evil);
  assert.ok(t.text("accSubline").includes(evil));
  assert.equal(t.doc.querySelectorAll("img[src=x]").length, 0);
  assert.equal(t.ev("window.__pwned"), undefined);
  assert.equal(t.text("accAuthStatus"), "Вход выполнен · " + evil + "@x");
});

test("sign-out of a website account: a refused sign-out keeps the account, a good one reloads", async () => {
  for (const [reply, reloaded] of [[{ ok: false, error: "storage_unavailable" }, false], [new TypeError("x"), false], [{ ok: true }, true]]) {
    const t = await accountPage({ restore: { ok: true, account: ACCOUNT, profileVersion: "2" }, site: { signout: reply } });
    t.ev("signOutAccount()");
    await t.clock.advance(500);
    assert.equal(t.of("signout").length, 1);
    assert.equal(t.ev("window.__kelvarisProfileVersion") === "", reloaded);
    if (!reloaded) {
      assert.equal(t.doc.getElementById("toast").textContent, "Не удалось выйти из аккаунта. Повторите попытку.");
      assert.equal(t.text("accountNameLabel"), "Ann Lee");
    }
  }
});
