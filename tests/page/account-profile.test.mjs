// The local profile: saving it and its e-mail and password rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, accountPage } from "./support/account.mjs";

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
