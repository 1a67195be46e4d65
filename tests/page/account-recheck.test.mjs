// The website account after the sign-in: the restore's error at start, the
// identity re-check, sign-out, and account fields shown as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACCOUNT, accountPage } from "./support/account.mjs";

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
