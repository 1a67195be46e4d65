// A stand-in for kelvaris-headless while the native router is not built: it
// keeps the same contract (one JSON line {"port":N,"token":"..."} on stdout,
// ends on SIGTERM or when stdin closes), serves the built page and its assets,
// and answers the routes the page's shell calls, with the desktop token and
// the profile header checked as the native server checks them. The state is
// kept as plain JSON under $XDG_CONFIG_HOME/Kelvaris (the native host encrypts it).
// Usage: node standin-host.mjs <generated assets folder> <assets source folder>
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFileSync, writeFileSync, mkdirSync, existsSync } from "node:fs";
import { join } from "node:path";

const [genDir, srcDir] = process.argv.slice(2);
const token = randomBytes(32).toString("hex");
const generation = "1";
const profileDir = join(process.env.XDG_CONFIG_HOME || join(process.env.HOME, ".config"), "Kelvaris", "profiles-v1", "guest");
const statePath = join(profileDir, "state.json");

const JS = "application/javascript; charset=utf-8";
const ASSETS = {
  "tailwind.css": [genDir, "text/css; charset=utf-8"], "fflate.js": [genDir, JS], "file-support.js": [srcDir, JS],
  "pdf.min.mjs": [genDir, JS], "pdf.worker.min.mjs": [genDir, JS], "desktop-features.js": [srcDir, JS],
  "workbench.js": [srcDir, JS], "xterm.js": [genDir, JS], "xterm.css": [genDir, "text/css; charset=utf-8"],
  "xterm-fit.js": [genDir, JS], "obsidian.js": [srcDir, JS], "splash.html": [srcDir, "text/html; charset=utf-8"],
  "obsidian-talix.html": [srcDir, "text/html; charset=utf-8"], "hexaforge.html": [srcDir, "text/html; charset=utf-8"],
};

function reply(res, status, type, body) {
  res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
  res.end(body);
}
const sendJson = (res, status, value) => reply(res, status, "application/json; charset=utf-8", JSON.stringify(value));

const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const path = req.url.split("?")[0];
    if (req.method === "GET" && (path === "/" || path === "/index.html" || path.startsWith("/chats/") || path.startsWith("/projects/"))) {
      return reply(res, 200, "text/html; charset=utf-8", readFileSync(join(genDir, "index.html")));
    }
    if (req.method === "GET" && path.startsWith("/assets/")) {
      const entry = ASSETS[path.slice("/assets/".length)];
      if (!entry) return reply(res, 404, JS, "");
      return reply(res, 200, entry[1], readFileSync(join(entry[0], path.slice("/assets/".length))));
    }
    if (!path.startsWith("/api/")) return reply(res, 404, "text/plain; charset=utf-8", "Not Found");
    if (req.headers["x-kelvaris-desktop"] !== token) return sendJson(res, 403, { error: "forbidden" });
    const guarded = !["/api/info", "/api/window", "/api/window/state"].includes(path) && !path.startsWith("/api/auth/site/");
    if (guarded && req.headers["x-kelvaris-profile"] !== generation) return sendJson(res, 409, { ok: false, error: "profile_changed" });
    if (path === "/api/info") return sendJson(res, 200, { isDesktop: true, version: "0.1", storagePath: profileDir });
    if (path === "/api/auth/site/restore" && !process.env.KV_STANDIN_NO_RESTORE) return sendJson(res, 200, { ok: true, account: null, profileVersion: generation });
    if (path === "/api/state" && req.method === "GET") {
      const data = existsSync(statePath) ? JSON.parse(readFileSync(statePath, "utf8")) : {};
      return sendJson(res, 200, { data, legacyPreserved: false, ok: true, profileVersion: generation });
    }
    if (path === "/api/state" && req.method === "POST") {
      let doc;
      try {
        doc = JSON.parse(body);
      } catch {
        doc = null;
      }
      if (!doc || typeof doc !== "object" || Array.isArray(doc)) return sendJson(res, 409, { ok: false, error: "profile_changed_or_unavailable" });
      mkdirSync(profileDir, { recursive: true });
      writeFileSync(statePath, body);
      return sendJson(res, 200, { ok: true });
    }
    if (path === "/api/window" || path === "/api/window/state") return sendJson(res, 200, { ok: path.endsWith("state"), maximized: false });
    return reply(res, 404, "text/plain; charset=utf-8", "Not Found");
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, token }) + "\n");
});
process.on("SIGTERM", () => process.exit(0));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
