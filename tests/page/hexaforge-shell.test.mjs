// The Hexaforge page's shell in jsdom with a scripted host: the host link, the
// nine views and their history, the language and the clocks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hexaFrame, fakeHost } from "./support/hexaforge.mjs";

const VIEWS = ["home", "automations", "apikeys", "plugins", "projects", "projectDetail", "notes", "archive", "chat"];

test("the host is taken only from the parent's own hexaFrame", async () => {
  const fake = fakeHost();
  const inFrame = await hexaFrame({ host: fake.host });
  assert.equal(inFrame.evaluate("bridgeReady()"), true);
  assert.ok(fake.named("hexaReadHistory").length === 1);

  const other = fakeHost();
  const elsewhere = await hexaFrame({ host: other.host, frameId: "someFrame" });
  assert.equal(elsewhere.evaluate("host()"), null);
  assert.equal(other.calls.length, 0, "a foreign frame never calls the host");

  const alone = await hexaFrame({});
  assert.equal(alone.evaluate("bridgeReady()"), false);
  assert.deepEqual([inFrame.errors, elsewhere.errors, alone.errors].flat(), []);
});

test("exactly one of the nine views shows; back and forward walk the history", async () => {
  const f = await hexaFrame({ host: fakeHost().host });
  const visible = () => VIEWS.filter((v) => !f.doc.querySelector(`.hx-view[data-view="${v}"]`).classList.contains("hidden"));
  assert.deepEqual(visible(), ["home"]);
  for (const v of VIEWS) assert.ok(f.doc.querySelector(`.hx-view[data-view="${v}"]`), v);

  f.click(f.doc.querySelector('[data-view-btn="projects"]'));
  f.click(f.doc.querySelector('[data-view-btn="archive"]'));
  assert.deepEqual(visible(), ["archive"]);
  assert.ok(f.doc.querySelector('[data-view-btn="archive"]').classList.contains("hx-current"));
  f.click(f.$("navBackBtn"));
  assert.deepEqual(visible(), ["projects"]);
  f.click(f.$("navBackBtn"));
  assert.deepEqual(visible(), ["home"]);
  assert.equal(f.$("navBackBtn").disabled, true);
  f.click(f.$("navForwardBtn"));
  assert.deepEqual(visible(), ["projects"]);
  // A new view drops the forward part.
  f.click(f.doc.querySelector('[data-view-btn="notes"]'));
  assert.equal(f.$("navForwardBtn").disabled, true);
});

test("the language follows the parent's and its messages from the app origin only", async () => {
  const f = await hexaFrame({ host: fakeHost().host, lang: "en" });
  assert.equal(f.doc.documentElement.lang, "en");
  assert.equal(f.doc.querySelector('[data-view-btn="home"]').textContent, "Home");
  assert.equal(f.$("sidebarSearch").placeholder, "Search chats");

  const post = (source, origin, data) => f.win.dispatchEvent(new f.win.MessageEvent("message", { source, origin, data }));
  post(f.parent, "http://evil.test", { type: "kelvaris-lang", lang: "ru" });
  post(f.win, "http://127.0.0.1:4000", { type: "kelvaris-lang", lang: "ru" });
  assert.equal(f.evaluate("state.lang"), "en", "a message from another origin or from the frame itself is ignored");
  post(f.parent, "http://127.0.0.1:4000", { type: "kelvaris-lang", lang: "ru" });
  assert.equal(f.evaluate("state.lang"), "ru");
  assert.equal(f.doc.querySelector('[data-view-btn="home"]').textContent, "Главная");
  assert.equal(f.$("sidebarSearch").placeholder, "Поиск чатов");
});

test("the clocks run only while the page is visible and its frame displayed", async () => {
  const f = await hexaFrame({ host: fakeHost().host });
  f.evaluate("window.__ticks = 0; window.__minutes = 0; onHexa('tick', () => window.__ticks++); onHexa('minute', () => window.__minutes++);");
  await f.clock.advance(3000);
  assert.equal(f.win.__ticks, 3);
  f.win.frameElement.dataset.hidden = "1";
  await f.clock.advance(60000);
  assert.equal(f.win.__ticks, 3);
  assert.equal(f.win.__minutes, 0);
  delete f.win.frameElement.dataset.hidden;
  await f.clock.advance(60000);
  assert.equal(f.win.__minutes, 1);
});
