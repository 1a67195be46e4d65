// The workbench module as the host serves it: its ordered sources joined.
// `workbenchParts` loads only the terminal and browser parts into a blank
// jsdom page, in one scope as the joined module has them, so their units can
// hand them a context of the test's own.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { joinModule } from "../../../assets/build/join-module.mjs";
import { FakeClock } from "./fake-clock.mjs";
import { ROOT, desktopServer, json, loadPage } from "./page.mjs";

let joined = null;
export function workbenchScript() {
  if (!joined) joined = joinModule(join(ROOT, "assets/workbench"));
  return joined;
}

const PART_NAMES = ["workbenchTerminals", "workbenchBrowsers", "terminalInputBytes", "terminalPieces", "browserAddress"];

// Returns {window, document, clock, parts}; `beforeRun(win)` may add globals
// (a fake terminal library, a fake bridge) before the parts run.
export function workbenchParts({ url = "http://127.0.0.1:4000/", beforeRun } = {}) {
  const clock = new FakeClock();
  const dom = new JSDOM("<!doctype html><html><head></head><body></body></html>", { url, runScripts: "outside-only" });
  const win = dom.window;
  clock.install(win);
  win.requestAnimationFrame = (callback) => win.setTimeout(() => callback(clock.now), 16);
  win.cancelAnimationFrame = (id) => win.clearTimeout(id);
  win.TextEncoder = TextEncoder;
  if (beforeRun) beforeRun(win, clock);
  const source = ["terminal.js", "browser.js"].map((name) => readFileSync(join(ROOT, "assets/workbench", name), "utf8")).join("\n");
  win.eval(`(() => {\n"use strict";\n${source}\nwindow.__workbenchParts = { ${PART_NAMES.join(", ")} };\n})();`);
  return { window: win, document: win.document, clock, parts: win.__workbenchParts };
}

const CHATS = [
  { id: "c1", title: "Plain", createdAt: 1, messages: [] },
  { id: "c2", title: "In project", projectId: "p1", createdAt: 2, messages: [] },
];
const PROJECTS = [{ id: "p1", name: "Alpha", createdAt: 1 }];

// The booted main page with the joined workbench. native(path, body, url)
// answers "/api/ws/" and "/api/runtime/" requests (undefined: {"ok": true});
// every such request is kept in `calls`.
export async function workbenchPage({ lang = "en", prefs = {}, chats = CHATS, native, windowWidth } = {}) {
  const calls = [];
  const srv = desktopServer({
    data: { chats, prefs: Object.assign({ lang, activeChatId: "c1", projects: PROJECTS }, prefs) },
    extra: async (req) => {
      const url = new URL(req.url, "http://127.0.0.1:4000/");
      if (!/^\/api\/(ws|runtime)\//.test(url.pathname)) return undefined;
      const body = req.body ? JSON.parse(req.body) : undefined;
      calls.push({ path: url.pathname, query: url.search, body });
      const answer = native ? await native(url.pathname, body, url) : undefined;
      return json(answer === undefined ? { ok: true } : answer);
    },
  });
  const page = await loadPage({
    handler: srv.handler,
    beforeRun: (win) => {
      if (windowWidth) Object.defineProperty(win, "innerWidth", { value: windowWidth, configurable: true, writable: true });
      win.eval(workbenchScript());
    },
  });
  await page.clock.advance(100);
  assert.deepEqual(page.errors, []);
  const w = page.window;
  const doc = page.document;
  const wb = w.kelvarisWorkbench;
  const dock = doc.getElementById("workbenchDock");
  const settle = () => page.clock.advance(800);
  return { page, w, doc, wb, dock, calls, settle, saves: srv.saves, state: w.eval("state") };
}
