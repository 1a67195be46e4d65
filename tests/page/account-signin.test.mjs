// The website sign-in as the page drives it: start, polling, cancel and the
// messages of its error codes, against a scripted native side.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, accountPage } from "./support/account.mjs";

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
