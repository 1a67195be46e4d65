// The workbench module as the host serves it: its ordered sources joined.
// `workbenchParts` loads only the terminal and browser parts into a blank
// jsdom page, in one scope as the joined module has them, so their units can
// hand them a context of the test's own.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { JSDOM } from "jsdom";
import { joinModule } from "../../../assets/build/join-module.mjs";
import { FakeClock } from "./fake-clock.mjs";
import { ROOT } from "./page.mjs";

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
