// Browser tabs against a fake bridge that records calls and emits state
// events: the address rule, create/navigate/close, placement once per frame
// with its hide rules, the status line, and the frame without the bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { workbenchParts } from "./support/workbench.mjs";

const ORIGIN = "http://127.0.0.1:4000";

test("the address rule", () => {
  const { parts } = workbenchParts();
  const cases = [
    ["example.com", { url: "https://example.com/" }],
    ["  example.com/a?b=1  ", { url: "https://example.com/a?b=1" }],
    ["localhost:3000", { url: "http://localhost:3000/" }],
    ["localhost", { url: "http://localhost/" }],
    ["localhost/app", { url: "http://localhost/app" }],
    ["127.0.0.1:8080/x", { url: "http://127.0.0.1:8080/x" }],
    ["[::1]:5173", { url: "http://[::1]:5173/" }],
    ["localhostel.com", { url: "https://localhostel.com/" }],
    ["example.com:8443/p", { url: "https://example.com:8443/p" }],
    ["http://example.com", { url: "http://example.com/" }],
    ["HTTPS://Example.com/Path", { url: "https://example.com/Path" }],
    ["", { error: "empty" }],
    ["   ", { error: "empty" }],
    ["ftp://example.com/file", { error: "outside" }],
    ["https://user:pw@example.com/", { error: "outside" }],
    ["https://user@example.com/", { error: "outside" }],
    ["user:pw@example.com", { error: "outside" }],
    ["javascript:alert(1)", { error: "outside" }],
    ["mailto:a@b.c", { error: "outside" }],
    [ORIGIN + "/api/info", { error: "outside" }],
    ["127.0.0.1:4000", { error: "outside" }],
    ["http://exa mple.com", { error: "invalid" }],
    ["https://", { error: "invalid" }],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(JSON.parse(JSON.stringify(parts.browserAddress(text, ORIGIN))), expected, JSON.stringify(text));
  }
});

// A bridge that records every call and answers ok unless `failing` names the
// action; `emit` sends a state event to the subscribers.
function fakeBridge(win, failing = {}) {
  const calls = [];
  const listeners = new Set();
  win.kelvarisBrowserNative = Object.freeze({
    call(action, args) {
      calls.push([action, JSON.parse(JSON.stringify(args))]);
      if (failing[action]) return Promise.reject(new Error(failing[action]));
      return Promise.resolve({ kind: "kelvaris.browser", ok: true, error: "" });
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  });
  const emit = (event) => {
    for (const listener of listeners) {
      listener(Object.assign({ kind: "kelvaris.browser", event: "state", url: "", title: "", loading: false, canGoBack: false, canGoForward: false, error: "" }, event));
    }
  };
  return { calls, emit };
}

function setup({ bridge = true, failing, ratio = 1 } = {}) {
  let native = null;
  const page = workbenchParts({
    url: ORIGIN + "/",
    beforeRun: (win) => {
      if (bridge) native = fakeBridge(win, failing);
      win.devicePixelRatio = ratio;
    },
  });
  const { document } = page;
  const dock = document.createElement("aside");
  const content = document.createElement("div");
  dock.appendChild(content);
  document.body.appendChild(dock);
  const tabs = [];
  const panel = { open: true, moving: false, active: null };
  let titles = 0;
  const wb = {
    L: (ru, en) => en,
    translate: (message) => message,
    toast: () => {},
    tabs: () => tabs,
    activeTab: () => tabs.find((t) => t.id === panel.active) || null,
    isOpen: () => panel.open,
    isMoving: () => panel.moving,
    dock,
    content,
    refreshTitles: () => titles++,
  };
  const browsers = page.parts.workbenchBrowsers(wb);
  // The surface sits at (100.4, 50.2), 300.6 by 200 CSS pixels.
  let rect = { left: 100.4, top: 50.2, width: 300.6, height: 200 };
  page.window.HTMLElement.prototype.getBoundingClientRect = function () {
    return this.classList.contains("wb-browser-surface") ? Object.assign({}, rect) : { left: 0, top: 0, width: 0, height: 0 };
  };
  const add = (id, fields = {}) => {
    const tab = Object.assign({ id, kind: "browser" }, fields);
    tabs.push(tab);
    panel.active = id;
    browsers.hide();
    browsers.draw(tab, content);
    return tab;
  };
  const frame = () => page.clock.advance(20);
  return {
    ...page, wb, browsers, panel, add, frame, native, content,
    move: (r) => (rect = Object.assign({}, rect, r)),
    titles: () => titles,
    status: () => content.querySelector(".wb-browser-status").textContent,
  };
}

const actions = (calls) => calls.map(([action]) => action);

test("a tab's view is made once, navigated once made, and laid out in device pixels", async () => {
  const rig = setup({ ratio: 2 });
  const tab = rig.add("b1");
  const input = rig.content.querySelector("input");
  input.value = "example.com";
  input.dispatchEvent(new rig.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await rig.frame();
  assert.deepEqual(rig.native.calls, [
    ["create", { id: "b1" }],
    ["navigate", { id: "b1", url: "https://example.com/" }],
    ["layout", { id: "b1", visible: true, bounds: { x: 201, y: 100, width: 601, height: 400 } }],
  ]);
  // A redraw does not make or navigate the view again.
  rig.browsers.hide();
  rig.browsers.draw(tab, rig.content);
  await rig.frame();
  assert.deepEqual(actions(rig.native.calls).slice(3), ["hide", "layout"]);
  rig.browsers.close(tab);
  await rig.frame();
  assert.deepEqual(rig.native.calls.slice(5), [["close", { id: "b1" }]]);
});

test("a tab drawn with an address it never navigated to navigates once its view exists", async () => {
  const rig = setup();
  rig.add("b1", { url: "https://example.org/" });
  await rig.frame();
  assert.deepEqual(actions(rig.native.calls), ["create", "navigate", "layout"]);
  assert.equal(rig.native.calls[1][1].url, "https://example.org/");
});

test("a tab closed before its view exists closes the view that arrives", async () => {
  const rig = setup();
  const tab = rig.add("b1");
  tab.closed = true;
  rig.browsers.close(tab);
  await rig.frame();
  assert.deepEqual(rig.native.calls, [["create", { id: "b1" }], ["close", { id: "b1" }]]);
});

test("placement: layout only on a change, hidden once under dialogs, motion, a closed panel", async (t) => {
  const rig = setup();
  rig.add("b1");
  await rig.frame();
  const since = () => rig.native.calls.splice(0).map(([action, args]) => (action === "layout" ? `layout ${JSON.stringify(args.bounds)}` : action));
  since();
  // Many causes in one frame: one evaluation, nothing new to send.
  for (let i = 0; i < 5; i++) rig.window.dispatchEvent(new rig.window.Event("resize"));
  rig.document.dispatchEvent(new rig.window.Event("scroll"));
  await rig.frame();
  assert.deepEqual(since(), []);
  rig.move({ top: 60 });
  rig.window.dispatchEvent(new rig.window.Event("resize"));
  rig.window.dispatchEvent(new rig.window.Event("resize"));
  await rig.frame();
  assert.deepEqual(since(), ['layout {"x":100,"y":60,"width":301,"height":200}']);

  const hiders = [
    ["a modal dialog locks the page", () => rig.document.body.classList.add("modal-locked"), () => rig.document.body.classList.remove("modal-locked")],
    ["panel motion", () => { rig.panel.moving = true; rig.browsers.place(); }, () => { rig.panel.moving = false; rig.browsers.place(); }],
    ["a closed panel", () => { rig.panel.open = false; rig.browsers.place(); }, () => { rig.panel.open = true; rig.browsers.place(); }],
    ["a hidden document", () => { Object.defineProperty(rig.document, "visibilityState", { value: "hidden", configurable: true }); rig.document.dispatchEvent(new rig.window.Event("visibilitychange")); },
      () => { delete rig.document.visibilityState; rig.document.dispatchEvent(new rig.window.Event("visibilitychange")); }],
    ["another tab is active", () => { rig.panel.active = "overview"; rig.browsers.place(); }, () => { rig.panel.active = "b1"; rig.browsers.place(); }],
  ];
  for (const [name, hide, show] of hiders) {
    await t.test(name, async () => {
      hide();
      await rig.frame();
      rig.browsers.place();
      await rig.frame();
      assert.deepEqual(since(), ["hide"], "hidden once");
      show();
      await rig.frame();
      assert.deepEqual(since(), ['layout {"x":100,"y":60,"width":301,"height":200}'], "back at the same bounds");
    });
  }
});

test("a failed layout is shown and tried again; a failed hide is ignored", async () => {
  const rig = setup({ failing: { layout: "Browser tab is not ready", hide: "Browser tab no longer exists" } });
  rig.add("b1");
  await rig.frame();
  assert.equal(rig.status(), "Browser tab is not ready");
  rig.browsers.place();
  await rig.frame();
  assert.deepEqual(actions(rig.native.calls), ["create", "layout", "layout"]);
  rig.document.body.classList.add("modal-locked");
  await rig.frame();
  assert.equal(actions(rig.native.calls).pop(), "hide");
});

test("state events: address, title, buttons and the status line by priority", async () => {
  const rig = setup();
  const tab = rig.add("b1");
  await rig.frame();
  const bar = () => [...rig.content.querySelectorAll(".wb-browser-bar button")];
  const input = rig.content.querySelector("input");
  const rows = [
    [{}, "Enter a website address and press Enter", ""],
    [{ url: "about:blank", loading: true }, "Loading…", ""],
    [{ url: "https://a.test/", loading: true, error: "Navigation failed (12)" }, "Navigation failed (12)", "https://a.test/"],
    [{ url: "https://a.test/", title: "A", loading: false, canGoBack: true }, "Ready", "https://a.test/"],
  ];
  for (const [event, status, address] of rows) {
    rig.native.emit(Object.assign({ id: "b1" }, event));
    assert.equal(rig.status(), status, JSON.stringify(event));
    assert.equal(input.value, address);
  }
  assert.equal(tab.browserTitle, "A");
  assert.ok(rig.titles() >= 1, "tab titles follow the page title");
  assert.deepEqual(bar().map((b) => b.disabled), [false, true, false, false, false]);
  rig.native.emit({ id: "b1", url: "https://a.test/", loading: true });
  assert.equal(bar()[2].textContent, "×");
  bar()[2].click();
  rig.native.emit({ id: "b1", url: "https://a.test/", loading: false, canGoBack: true });
  assert.equal(bar()[2].textContent, "↻");
  bar()[2].click();
  bar()[0].click();
  assert.deepEqual(actions(rig.native.calls).slice(-3), ["stop", "reload", "back"]);
  // While the user types, the field keeps the text; Escape brings the address back.
  input.value = "typing";
  input.dispatchEvent(new rig.window.Event("input"));
  rig.native.emit({ id: "b1", url: "https://b.test/" });
  assert.equal(input.value, "typing");
  input.dispatchEvent(new rig.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(input.value, "https://b.test/");
  // A navigation that showed nothing.
  rig.native.emit({ id: "b1", url: "", loading: false });
  assert.equal(rig.status(), "Ready", "an address is known");
  input.value = "c.test";
  input.dispatchEvent(new rig.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  rig.native.emit({ id: "b1", url: "about:blank", loading: false });
  assert.equal(rig.status(), "Could not open the page. Check its address and connection.");
  // Events of other tabs and closed tabs change nothing.
  tab.closed = true;
  rig.native.emit({ id: "b1", url: "https://z.test/", error: "x" });
  rig.native.emit({ id: "zz", url: "https://z.test/" });
  assert.equal(tab.url, "https://c.test/");
});

test("refused addresses and failed calls go to the status line", async () => {
  const rig = setup({ failing: { navigate: "Use an HTTP/HTTPS address outside Kelvaris" } });
  rig.add("b1");
  await rig.frame();
  const input = rig.content.querySelector("input");
  const rows = [
    ["", "Enter a website address"],
    ["ftp://x.test", "Use an HTTP/HTTPS website address outside Kelvaris"],
    ["http://exa mple.com", "Invalid website address"],
    ["x.test", "Use an HTTP/HTTPS address outside Kelvaris"],
  ];
  for (const [text, status] of rows) {
    input.value = text;
    input.dispatchEvent(new rig.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await rig.frame();
    assert.equal(rig.status(), status, text);
  }
  assert.deepEqual(actions(rig.native.calls).filter((a) => a === "navigate").length, 1);
});

test("without the bridge: a sandboxed frame, the preview note, calls refused", async () => {
  const rig = setup({ bridge: false });
  rig.add("b1");
  const input = rig.content.querySelector("input");
  input.value = "localhost:3000";
  input.dispatchEvent(new rig.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await rig.frame();
  const frame = rig.content.querySelector("iframe");
  assert.equal(frame.getAttribute("src"), "http://localhost:3000/");
  assert.equal(frame.getAttribute("sandbox"), "allow-scripts allow-forms allow-same-origin allow-popups allow-downloads");
  assert.match(rig.status(), /^Preview: sites that block embedding/);
  rig.content.querySelectorAll(".wb-browser-bar button")[2].click();
  await rig.frame();
  assert.equal(rig.status(), "The embedded browser is available in the desktop app");
});
