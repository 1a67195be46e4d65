// Saving the page's state to the profile: the debounce, the ordered chain of
// saves with the version each was taken under, and what a save may carry.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

async function booted(options = {}) {
  const srv = desktopServer(options);
  const page = await loadPage({ handler: srv.handler });
  await page.clock.advance(200); // hydrate and its first save of an empty profile
  srv.saves.length = 0;
  const ev = (code) => page.window.eval(code);
  return { srv, page, ev, clock: page.clock };
}

test("twenty changes within 100 ms give one save 120 ms after the last", async () => {
  const { srv, ev, clock, page } = await booted();
  for (let i = 0; i < 20; i++) {
    ev(`state.agentCount = ${i}; saveAll()`);
    await clock.advance(5);
  }
  const last = clock.now - 5;
  await clock.advance(119 - 5);
  assert.equal(srv.saves.length, 0);
  await clock.advance(1);
  assert.equal(srv.saves.length, 1);
  assert.equal(srv.saves[0].at, last + 120);
  assert.equal(srv.saves[0].body.prefs.agentCount, 19);
  assert.deepEqual(Object.keys(srv.saves[0].body), ["keys", "chats", "prefs"]);
  page.window.close();
});

test("saves keep their order and the version each was taken under; failures are swallowed", async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let posts = 0;
  let armed = false;
  const { srv, ev, clock, page } = await booted({
    extra: async (req) => {
      if (!armed || req.method !== "POST" || !req.url.endsWith("/api/state")) return undefined;
      posts += 1;
      if (posts === 1) {
        await gate;
        throw new TypeError("Failed to fetch");
      }
      return undefined;
    },
  });
  armed = true;
  srv.calls.length = 0;
  ev(`state.agentCount = 1; saveAll()`);
  const first = ev(`flushDesktopState()`);
  ev(`desktopProfileVersion = "2"; state.agentCount = 2; saveAll()`);
  ev(`flushDesktopState()`);
  await clock.advance(50);
  assert.equal(posts, 1, "the second save waits for the first");
  release();
  await clock.advance(10);
  await first;
  assert.equal(posts, 2);
  assert.deepEqual(srv.saves.map((s) => [s.version, s.body.prefs.agentCount]), [["2", 2]]);
  const calls = srv.calls.filter((r) => r.method === "POST" && r.url.endsWith("/api/state"));
  assert.deepEqual(calls.map((r) => r.headers["x-kelvaris-profile"]), ["1", "2"]);
  page.window.close();
});

test("saves asked for while one is on its way join one save of the newest state, made when its turn comes", async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let armed = false;
  const { srv, ev, clock, page } = await booted({
    extra: async (req) => {
      if (armed && req.method === "POST" && req.url.endsWith("/api/state")) {
        armed = false;
        await gate;
      }
      return undefined;
    },
  });
  ev(`window.__bodies = 0; const made = desktopStateBody; desktopStateBody = () => (window.__bodies++, made())`);
  armed = true;
  ev(`state.agentCount = 1; saveAll()`);
  await clock.advance(120);
  for (const count of [2, 3, 4]) {
    ev(`state.agentCount = ${count}; saveAll()`);
    await clock.advance(120);
  }
  assert.equal(ev(`window.__bodies`), 1, "no state is written out while a save is on its way");
  release();
  await clock.advance(10);
  assert.deepEqual(srv.saves.map((s) => s.body.prefs.agentCount), [1, 4]);
  assert.equal(ev(`window.__bodies`), 2);
  ev(`state.agentCount = 5; saveAll()`);
  await clock.advance(120);
  assert.deepEqual(srv.saves.map((s) => s.body.prefs.agentCount), [1, 4, 5]);
  page.window.close();
});

test("a website account never travels in the saved document; a local one does", async () => {
  const { srv, ev, clock, page } = await booted();
  ev(`state.account = {provider: "google", name: "A", email: "a@b.cd", signedIn: true, website: true}; saveAll()`);
  await clock.advance(120);
  assert.equal("account" in srv.saves[0].body.prefs, false);
  ev(`state.account = {provider: "kelvaris", name: "Local", email: "l@b.cd", signedIn: true, createdAt: 5}; saveAll()`);
  await clock.advance(120);
  assert.equal(srv.saves[1].body.prefs.account.name, "Local");
  page.window.close();
});

test("the preferences keep their keys in order, optional ones only when set", async () => {
  const { ev, page } = await booted();
  const keys = ev(`Object.keys(collectPrefsObject())`);
  assert.equal(keys[0], "activeChatId");
  assert.equal(keys.at(-1), "playSound");
  assert.equal(keys.includes("sideWorkspaceNote"), false);
  ev(`state.sideWorkspaceNote = "n"`);
  const withNote = ev(`Object.keys(collectPrefsObject())`);
  assert.equal(withNote.indexOf("sideWorkspaceNote"), withNote.indexOf("hexaNote") + 1);
  page.window.close();
});

test("leaving a profile drops the unsent save and reloads from /", async () => {
  const { srv, ev, clock, page } = await booted();
  ev(`saveAll()`);
  ev(`reloadDesktopProfile()`); // jsdom does not navigate; the unsent save must be gone anyway
  await clock.advance(500);
  assert.equal(srv.saves.length, 0);
  assert.equal(ev(`desktopProfileVersion`), "");
  ev(`state.agentCount = 7; saveAll()`);
  await clock.advance(500);
  assert.equal(srv.saves.length, 0, "no version, no saving");
  page.window.close();
});

test("outside the desktop program the state goes to localStorage only", async () => {
  const page = await loadPage({ desktop: false, handler: async () => new Response("nope", { status: 404 }) });
  await page.clock.advance(200);
  page.window.eval(`state.agentCount = 4; saveAll()`);
  await page.clock.advance(500);
  const prefs = JSON.parse(page.window.localStorage.getItem("ai_chat_studio_prefs_v1"));
  assert.equal(prefs.agentCount, 4);
  assert.equal(page.requests.filter((r) => r.method === "POST").length, 0);
  assert.equal(page.document.body.classList.contains("desktop-app"), false, "no window buttons outside the program");
  page.window.close();
});

test("browser-mode start takes stored preferences only with the right type", async () => {
  const page = await loadPage({
    desktop: false,
    storage: {
      ai_chat_studio_prefs_v1: { agentCount: "5", retryCount: 4, agentAccess: "root", agentRoles: ["coder", "hacker"], agentsPanelOpen: true, showSnow: "no", lang: "ru" },
      ai_chat_studio_chats_v1: [],
    },
  });
  const ev = (c) => page.window.eval(c);
  assert.equal(ev(`state.agentCount`), 3);
  assert.equal(ev(`state.retryCount`), 4);
  assert.equal(ev(`state.agentAccess`), "ask");
  assert.equal(ev(`JSON.stringify(state.agentRoles)`), `["coder"]`);
  assert.equal(ev(`state.agentsPanelOpen`), false);
  assert.equal(ev(`state.showSnow`), true);
  assert.equal(ev(`state.lang`), "ru");
  assert.equal(ev(`state.chats.length`), 1);
  assert.equal(ev(`state.chats[0].title`), "New Conversation");
  assert.equal(ev(`state.activeChatId`), ev(`state.chats[0].id`));
  page.window.close();
});

// The host refuses a body with a lone surrogate escape, as it refuses any
// text that is not UTF-8.
const refusesLoneSurrogates = (req) =>
  req.method === "POST" && req.url.endsWith("/api/state") && /(?<!\\)(?:\\\\)*\\ud[89a-f]/i.test(req.body)
    ? json({ ok: false, error: "invalid_json" }, 409)
    : undefined;

test("lone surrogates are saved as U+FFFD, pairs and the user's own backslashes stay", async () => {
  const { srv, ev, clock, page } = await booted({ extra: refusesLoneSurrogates });
  page.window.__titles = ["cut \ud83d", "\udc00 alone \ud800\ud800", "pair 😀", "typed \\ud800 text"];
  ev(`state.chats = window.__titles.map((title, i) => ({ id: "c" + i, title, messages: [] })); saveAll()`);
  await clock.advance(200);
  assert.equal(srv.saves.length, 1);
  assert.deepEqual(
    srv.saves[0].body.chats.map((c) => c.title),
    ["cut \ufffd", "\ufffd alone \ufffd\ufffd", "pair 😀", "typed \\ud800 text"]
  );
  // The next change saves too: nothing after the bad string is lost.
  ev(`state.agentCount = 7; saveAll()`);
  await clock.advance(200);
  assert.equal(srv.saves.length, 2);
  assert.equal(srv.saves[1].body.prefs.agentCount, 7);
  page.window.close();
});

test("a refused save shows the storage notice once per run of failures", async () => {
  let refuse = false;
  const { srv, ev, clock, page } = await booted({
    extra: (req) => (refuse && req.method === "POST" && req.url.endsWith("/api/state") ? json({ ok: false }, 409) : undefined),
  });
  const notices = [];
  const show = page.window.showToast;
  page.window.showToast = (text) => {
    notices.push(text);
    show(text);
  };
  const save = async (n) => {
    ev(`state.agentCount = ${n}; saveAll()`);
    await clock.advance(200);
  };
  ev(`state.lang = "en"`);
  refuse = true;
  await save(1);
  await save(2);
  assert.deepEqual(notices, ["Changes are not being saved: the profile's storage refuses them"]);
  refuse = false;
  await save(3);
  assert.equal(srv.saves.at(-1).body.prefs.agentCount, 3);
  refuse = true;
  ev(`state.lang = "ru"`);
  await save(4);
  assert.deepEqual(notices.slice(1), ["Изменения не сохраняются: хранилище профиля не принимает данные"]);
  page.window.close();
});
