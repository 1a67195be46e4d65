// Loads the assembled main page into jsdom with a fake clock, a fake fetch and
// the desktop flag the view's document script sets, so the page's shell runs
// as it does in the program, but under the test's control.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM, VirtualConsole } from "jsdom";
import { FakeClock } from "./fake-clock.mjs";

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
let assembled = null;

export function pageHtml() {
  if (!assembled) {
    const dir = mkdtempSync(join(tmpdir(), "kv-page-"));
    const hexa = join(dir, "hexaforge.html");
    const out = join(dir, "index.html");
    const assemble = join(ROOT, "assets/build/assemble-page.mjs");
    const carried = join(dir, "hexaforge-carried.js");
    execFileSync(process.execPath, [assemble, join(ROOT, "assets/hexaforge"), hexa]);
    execFileSync(process.execPath, [assemble, "--carry", hexa, carried]);
    execFileSync(process.execPath, [assemble, join(ROOT, "assets/main"), out]);
    // The program serves the carried console page as a script the page loads
    // after its boot; here it is in the document from the start, as if loaded.
    assembled = readFileSync(out, "utf8").replace(/<\/body>\s*<\/html>\s*$/, () => `<script>${readFileSync(carried, "utf8")}</script>\n</body>\n</html>\n`);
  }
  return assembled;
}

export function json(body, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

// A server that answers like the desktop program's: info, restore, state.
// extra(req) may answer any request first (return undefined to pass it on).
// A stored state starts past the first-run window unless its prefs say
// whether it was onboarded; an empty document stays the empty profile.
export function desktopServer({ version = "1", data: given, stateOk = true, stateVersion, restore, extra } = {}) {
  const givenPrefs = given && given.prefs && typeof given.prefs === "object" ? given.prefs : null;
  const empty = given !== undefined && given !== null && typeof given === "object" && !Object.keys(given).length;
  const data =
    empty || (givenPrefs && "onboarded" in givenPrefs) ? given : Object.assign({}, given, { prefs: Object.assign({}, givenPrefs, { onboarded: true }) });
  const saves = [];
  const calls = [];
  const handler = async (req) => {
    calls.push(req);
    if (extra) {
      const answer = await extra(req);
      if (answer !== undefined) return answer;
    }
    const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
    if (path === "/api/info") return json({ isDesktop: true, version: "0.1", storagePath: "/home/u/.config/Kelvaris/profiles-v1/guest" });
    if (path === "/api/auth/site/restore") return json(restore || { ok: true, account: null, profileVersion: version });
    if (path === "/api/state" && req.method === "GET") {
      if (!stateOk) return json({ ok: false, error: "profile_unavailable" }, 409);
      return json({ ok: true, profileVersion: stateVersion || version, data, legacyPreserved: false });
    }
    if (path === "/api/state" && req.method === "POST") {
      saves.push({ version: req.headers["x-kelvaris-profile"], body: JSON.parse(req.body), at: req.at });
      return json({ ok: true });
    }
    if (path === "/api/window/state") return json({ ok: true, maximized: false });
    if (path === "/api/window") return json({ ok: true, maximized: false });
    return new Response("Not Found", { status: 404 });
  };
  return { handler, saves, calls };
}

function plainHeaders(h) {
  const out = {};
  if (!h) return out;
  if (typeof h.forEach === "function" && !Array.isArray(h)) h.forEach((v, k) => (out[k.toLowerCase()] = v));
  else for (const [k, v] of Object.entries(h)) out[k.toLowerCase()] = String(v);
  return out;
}

// desktop: whether the document carries the desktop flag; handler answers fetches.
// resources: a jsdom resource loader, for a page whose frames must load.
export async function loadPage({ desktop = true, handler, storage = {}, url = "http://127.0.0.1:4000/", beforeRun, resources } = {}) {
  const clock = new FakeClock();
  const errors = [];
  const requests = [];
  const vc = new VirtualConsole();
  vc.on("jsdomError", (e) => errors.push(e));
  const dom = new JSDOM(pageHtml(), {
    url,
    runScripts: "dangerously",
    virtualConsole: vc,
    ...(resources ? { resources } : {}),
    beforeParse(win) {
      clock.install(win);
      // Animation frames follow the fake clock, one every 16 ms, like a visible page.
      win.requestAnimationFrame = (callback) => win.setTimeout(() => callback(clock.now), 16);
      win.cancelAnimationFrame = (id) => win.clearTimeout(id);
      win.Headers = Headers;
      win.Request = Request;
      win.Response = Response;
      win.TextDecoder = TextDecoder;
      win.HTMLCanvasElement.prototype.getContext = () => null;
      win.URL.createObjectURL = (blob) => `blob:test/${blob.size}`;
      win.URL.revokeObjectURL = () => {};
      if (!win.Blob.prototype.arrayBuffer) {
        win.Blob.prototype.arrayBuffer = function arrayBuffer() {
          return new Promise((resolve, reject) => {
            const reader = new win.FileReader();
            reader.onload = () => resolve(reader.result);
            reader.onerror = () => reject(reader.error);
            reader.readAsArrayBuffer(this);
          });
        };
      }
      for (const [k, v] of Object.entries(storage)) win.localStorage.setItem(k, JSON.stringify(v));
      if (desktop) Object.defineProperty(win, "__kelvarisDesktopProfile", { value: true });
      win.fetch = async (input, init = {}) => {
        const req = {
          url: String(typeof input === "string" || input instanceof URL ? input : input.url),
          method: (init.method || "GET").toUpperCase(),
          headers: plainHeaders(init.headers),
          body: init.body,
          signal: init.signal,
          cache: init.cache,
          at: clock.now,
        };
        requests.push(req);
        if (init.signal && init.signal.aborted) throw new DOMException("aborted", "AbortError");
        if (!handler) throw new TypeError("Failed to fetch");
        return handler(req);
      };
      if (beforeRun) beforeRun(win, clock);
    },
  });
  await clock.settle();
  return { window: dom.window, document: dom.window.document, clock, errors, requests, dom };
}
