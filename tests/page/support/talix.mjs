// The Talix page in jsdom, as the main page's frame would hold it: a parent
// document with the frame "talixFrame" (or another id) and a host object the
// test supplies, or the page opened on its own. The page's timers follow a
// fake clock from the moment it has loaded.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { JSDOM, ResourceLoader, VirtualConsole } from "jsdom";
import { FakeClock } from "./fake-clock.mjs";
import { ROOT } from "./page.mjs";

export const TALIX_HTML = readFileSync(join(ROOT, "assets/obsidian-talix.html"), "utf8");
const ORIGIN = "http://127.0.0.1:4000";

export class TalixLoader extends ResourceLoader {
  fetch(url) {
    if (new URL(url).pathname === "/assets/obsidian-talix.html") return Promise.resolve(Buffer.from(TALIX_HTML));
    return null;
  }
}

// A host whose members record their calls; `answers[name]` is a value or a
// function of the arguments. Members named in `missing` are left out.
export function fakeHost(answers = {}, missing = []) {
  const calls = [];
  const names = ["refresh", "refreshSubscriptions", "connectSubscription", "disconnectSubscription", "drag", "exitTalix", "openSettings",
    "selectModel", "selectChat", "deleteChat", "renameChat", "send", "hexaAttachFiles"];
  const host = {};
  for (const name of names) {
    if (missing.includes(name)) continue;
    host[name] = (...args) => {
      calls.push([name, ...args]);
      const a = answers[name];
      return typeof a === "function" ? a(...args) : a;
    };
  }
  return { host, calls, named: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)) };
}

function wrap(win, clock, errors) {
  const doc = win.document;
  const $ = (id) => doc.getElementById(id);
  const click = (node) => node.dispatchEvent(new win.MouseEvent("click", { bubbles: true, button: 0 }));
  const type = (text) => {
    $("input").value = text;
    $("input").dispatchEvent(new win.Event("input", { bubbles: true }));
  };
  const key = (node, k, extra = {}) => node.dispatchEvent(new win.KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true, cancelable: true }, extra)));
  const apply = (payload) => win.KelvarisTalix.apply(payload);
  const shown = (id) => !$(id).classList.contains("hidden");
  const toast = () => (shown("toast") ? $("toast").textContent : "");
  const button = (root, label) => [...root.querySelectorAll("button")].find((b) => b.textContent === label);
  return { win, doc, $, click, type, key, apply, shown, toast, button, clock, errors };
}

export async function talixFrame({ host, frameId = "talixFrame" } = {}) {
  const clock = new FakeClock();
  const errors = [];
  const vc = new VirtualConsole();
  vc.on("jsdomError", (e) => errors.push(e));
  const dom = new JSDOM(`<!doctype html><body><iframe id="${frameId}" src="/assets/obsidian-talix.html"></iframe></body>`, {
    url: `${ORIGIN}/`,
    runScripts: "dangerously",
    resources: new TalixLoader(),
    virtualConsole: vc,
    beforeParse(win) {
      if (host) win.KelvarisHost = host;
    },
  });
  const frame = dom.window.document.getElementById(frameId);
  await new Promise((resolve) => {
    if (frame.contentWindow && frame.contentWindow.KelvarisTalix) resolve();
    else frame.addEventListener("load", resolve, { once: true });
  });
  const win = frame.contentWindow;
  clock.install(win);
  return wrap(win, clock, errors);
}

// The asset opened on its own: no parent, so no host.
export function talixAlone() {
  const clock = new FakeClock();
  const errors = [];
  const vc = new VirtualConsole();
  vc.on("jsdomError", (e) => errors.push(e));
  const dom = new JSDOM(TALIX_HTML, { url: `${ORIGIN}/assets/obsidian-talix.html`, runScripts: "dangerously", virtualConsole: vc,
    beforeParse(win) {
      clock.install(win);
    } });
  return wrap(dom.window, clock, errors);
}
