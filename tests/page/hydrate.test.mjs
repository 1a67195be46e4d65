// Loading the profile's state at start, and what the page does when it
// cannot be trusted.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

const OLD_PROMPT = "Ты опытный senior-разработчик. Отвечай чётко, пиши рабочий код и объясняй по делу.";
const STORAGE_MSG = "Could not open profile storage. Existing data was not overwritten.";

async function start(options) {
  const srv = desktopServer(options);
  const page = await loadPage({ handler: srv.handler });
  const ev = (code) => page.window.eval(code);
  return { srv, page, ev, clock: page.clock, toast: () => page.document.getElementById("toast").textContent };
}

test("the profile cannot be trusted: no saving, and the storage message after 900 ms", async () => {
  const cases = [
    { name: "versions differ", options: { version: "1", stateVersion: "2" }, message: STORAGE_MSG },
    { name: "state unreadable", options: { stateOk: false }, message: STORAGE_MSG },
    { name: "restore gave no version", options: { restore: { ok: true, account: null } }, message: STORAGE_MSG },
    {
      name: "restore failed with its own error",
      options: { restore: { ok: false, error: "appcheck_expired" }, stateVersion: "1" },
      message: "App verification expired. Sign in through the website again.",
    },
  ];
  for (const c of cases) {
    const { srv, ev, clock, toast, page } = await start(c.options);
    await clock.advance(899 - (clock.now - clock.origin));
    assert.equal(toast(), "", `${c.name}: not before 900 ms`);
    await clock.advance(2);
    assert.equal(toast(), c.message, c.name);
    assert.equal(ev(`desktopProfileVersion`), "", c.name);
    ev(`state.agentCount = 8; saveAll()`);
    await clock.advance(1000);
    assert.equal(srv.saves.length, 0, `${c.name}: nothing saved`);
    page.window.close();
  }
});

test("start-up calls: the account restore beside /api/info in the view, the state only after the restore", async () => {
  const cases = [
    { name: "in the program's view", desktop: true, restoreSentAt: 0 },
    { name: "in a page without the view's mark", desktop: false, restoreSentAt: 50 },
  ];
  for (const c of cases) {
    let win;
    const later = (ms, body) => new Promise((resolve) => win.setTimeout(() => resolve(json(body)), ms));
    const srv = desktopServer({
      extra(req) {
        const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
        if (path === "/api/info") return later(50, { isDesktop: true, version: "0.1" });
        if (path === "/api/auth/site/restore") return later(80, { ok: true, account: null, profileVersion: "1" });
        return undefined;
      },
    });
    const page = await loadPage({ desktop: c.desktop, handler: srv.handler, beforeRun: (w) => (win = w) });
    const origin = page.clock.origin;
    await page.clock.advance(400);
    const sentAt = (path, method = "GET") => {
      const call = srv.calls.find((r) => new URL(r.url, "http://127.0.0.1:4000/").pathname === path && r.method === method);
      return call ? call.at - origin : null;
    };
    assert.equal(sentAt("/api/info"), 0, c.name);
    assert.equal(sentAt("/api/auth/site/restore", "POST"), c.restoreSentAt, c.name);
    assert.equal(sentAt("/api/state"), c.restoreSentAt + 80, `${c.name}: the state waits for the restore's version`);
    assert.equal(page.window.eval("desktopProfileVersion"), "1", c.name);
    page.window.close();
  }
});

test("an empty profile gets the page's current state at once", async () => {
  const { srv, clock, page } = await start({ data: {} });
  await clock.advance(120);
  assert.equal(srv.saves.length, 1);
  assert.equal(srv.saves[0].version, "1");
  assert.equal(srv.saves[0].body.chats[0].title, "New Conversation");
  page.window.close();
});

test("a stored document is taken with its rules", async () => {
  const chats = [{ id: "c1", title: "Saved chat", messages: [] }, { id: "c2", title: "<b>x</b>", messages: [{ role: "user", content: "<img src=x onerror=alert(1)>" }] }];
  const cases = [
    {
      name: "empty arrays keep the current keys and chats",
      data: { keys: [], chats: [], prefs: { agentCount: 5 } },
      check: (ev) => {
        assert.equal(ev(`state.chats.length`), 1);
        assert.equal(ev(`state.chats[0].title`), "New Conversation");
        assert.equal(ev(`state.agentCount`), 5);
      },
    },
    {
      name: "authConfig is dropped and the stored copy rewritten",
      data: { chats, prefs: { authConfig: { token: "secret" }, lang: "ru" } },
      check: (ev, srv) => {
        assert.equal(ev(`"authConfig" in state`), false);
        assert.equal(srv.saves.length, 1);
        assert.equal("authConfig" in srv.saves[0].body.prefs, false);
        assert.equal(srv.saves[0].body.prefs.lang, "ru");
      },
    },
    {
      name: "the old default prompt loads as empty",
      data: { prefs: { systemPrompt: OLD_PROMPT } },
      check: (ev, srv) => {
        assert.equal(ev(`state.systemPrompt`), "");
        assert.equal(srv.saves.length, 0, "no rewrite without authConfig");
      },
    },
    {
      name: "a website account in the document is not taken; a lost chat selection moves to the first",
      data: { chats, prefs: { account: { name: "W", website: true, signedIn: true }, activeChatId: "gone" } },
      check: (ev) => {
        assert.equal(ev(`state.account.name`), "");
        assert.equal(ev(`state.activeChatId`), "c1");
      },
    },
    {
      name: "stored texts are shown as text",
      data: { chats, prefs: { activeChatId: "c2" } },
      check: (ev, srv, doc) => {
        assert.equal(doc.querySelector("#messagesList img"), null);
        assert.equal(doc.querySelector("#messagesList").textContent, "<img src=x onerror=alert(1)>");
        assert.equal(doc.querySelector("#chatList b"), null);
      },
    },
  ];
  for (const c of cases) {
    const { srv, ev, clock, page } = await start({ data: c.data });
    await clock.advance(200);
    c.check(ev, srv, page.document);
    page.window.close();
  }
});

test("the stored custom background survives a restart through the profile's state", async () => {
  const first = await start({ data: {} });
  await first.clock.advance(200);
  const file = new first.page.window.File([new Uint8Array([137, 80, 78, 71, 1, 2, 3])], "sky.png", { type: "image/png" });
  await first.ev(`(file) => storeCustomBackground(file)`)(file);
  first.ev(`state.bgPreset = "custom"; saveAll()`);
  await first.clock.advance(200);
  const saved = first.srv.saves.at(-1).body;
  assert.deepEqual(saved.media.customBg, { mime: "image/png", data: Buffer.from([137, 80, 78, 71, 1, 2, 3]).toString("base64") });
  first.page.window.close();

  // A new start of the program: another port, so another origin.
  const srv = desktopServer({ data: saved });
  const page = await loadPage({ handler: srv.handler, url: "http://127.0.0.1:4999/" });
  await page.clock.advance(200);
  const img = page.document.getElementById("bgImage");
  assert.equal(img.classList.contains("hidden"), false);
  assert.equal(img.getAttribute("src"), "blob:test/7");
  page.window.eval(`state.agentCount = 2; saveAll()`);
  await page.clock.advance(200);
  assert.equal(srv.saves.at(-1).body.media.customBg.mime, "image/png", "later saves keep the background");
  page.window.close();
});
