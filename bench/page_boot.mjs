// Boot time of the page in headless Chromium, from navigation to the end of
// the boot follow-up, with an empty profile and with 500 chats of 100
// messages each. Usage: node bench/page_boot.mjs   (after a build; runs each case 5 times)
// The browser adds the desktop header itself, as the program's view does
// in-process: intercepting each request in this process (as the suites do)
// would add a round trip through it to every start-up call, and the suites'
// rewrite of the state reply would copy its 12 MB out and back on every boot,
// costs the view never has. Both stored profiles therefore say they were
// onboarded. The time the three start-up calls (info, restore, state) spent on
// the wire is printed beside the boot.
//
// Beside each case the same page boots from a plain static server (Node's
// http serving files): every answer the page got from the host during its
// first boot there (the page, its assets and each "/api/" reply, the state
// among them) is written to a folder and served from it as it is, through the
// same interception. Our ratio to it is what the host and the page's own
// start-up add over fetching the same bytes.
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { startHost, launchBrowser, openApp, waitForBoot, tempHome } from "../tests/page/support/browser.mjs";

const RUNS = 5;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

function bigState() {
  const chats = [];
  for (let c = 0; c < 500; c++) {
    const messages = [];
    for (let m = 0; m < 100; m++) {
      messages.push({ id: `m${c}-${m}`, role: m % 2 ? "assistant" : "user", content: `Message ${m} of chat ${c}. `.repeat(8), ts: 1750000000000 + m });
    }
    chats.push({ id: `c${c}`, title: `Chat ${c}`, messages, createdAt: 1750000000000 + c });
  }
  return { keys: [], chats, prefs: { activeChatId: "c0", onboarded: true } };
}

// One file per method and path, holding the body as the host sent it.
function fileFor(folder, method, path) {
  return join(folder, method, path === "/" ? "index.html" : path.replace(/^\/+/, ""));
}

// Keeps the first answer to each same-origin request of `page` in `folder`,
// with its status and content type beside it. Only a 200 answer's body is
// kept: asking Chromium for the body of an intercepted refusal (the 404 and
// 409 answers of features the host does not run) takes the whole browser
// down, so those are replayed with their status and an empty body.
function recordAnswers(page, origin, folder) {
  const pending = [];
  page.on("response", (response) => {
    const url = new URL(response.url());
    if (url.origin !== origin) return;
    const method = response.request().method();
    const file = fileFor(folder, method, url.pathname);
    const status = response.status();
    const type = response.headers()["content-type"] || "application/octet-stream";
    pending.push(
      (status === 200 ? response.body() : Promise.resolve(Buffer.alloc(0)))
        .then((body) => {
          if (existsSync(file)) return;
          mkdirSync(dirname(file), { recursive: true });
          writeFileSync(file, body);
          writeFileSync(`${file}.type`, type);
          writeFileSync(`${file}.status`, String(status));
        })
        .catch(() => {})
    );
  });
  return () => Promise.all(pending);
}

// Serves `folder` as plain files: the method and path name the file; nothing
// is computed per request.
function startStaticServer(folder) {
  const server = createServer((req, res) => {
    const file = fileFor(folder, req.method, new URL(req.url, "http://x").pathname);
    req.resume();
    req.on("end", () => {
      if (!existsSync(file)) {
        res.writeHead(404, { "Content-Type": "text/plain", "Cache-Control": "no-store" });
        res.end("not found");
        return;
      }
      const body = readFileSync(file);
      res.writeHead(Number(readFileSync(`${file}.status`, "utf8")), { "Content-Type": readFileSync(`${file}.type`, "utf8"), "Cache-Control": "no-store", "Content-Length": body.length });
      res.end(body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({ origin, token: "static", stop: () => new Promise((done) => server.close(() => done())) });
    });
  });
}

async function bootTimes(browser, server, record) {
  const times = [];
  const wire = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await openApp(browser.context, server, { bare: true });
    const recorded = i === 0 && record ? recordAnswers(page, server.origin, record) : null;
    await page.goto(`${server.origin}/`);
    times.push(await waitForBoot(page, 60000));
    wire.push(
      await page.evaluate(() =>
        ["/api/info", "/api/auth/site/restore", "/api/state"]
          .map((p) => performance.getEntriesByName(location.origin + p)[0])
          .reduce((sum, e) => sum + (e ? e.responseEnd - e.startTime : 0), 0)
      )
    );
    if (recorded) await recorded();
    await page.close();
  }
  return { times, wire };
}

async function measure(label, seed) {
  const home = tempHome();
  const files = mkdtempSync(join(tmpdir(), "kv-static-"));
  const host = await startHost(home.dir);
  const browser = await launchBrowser();
  let plain = null;
  try {
    const seeded = await fetch(`${host.origin}/api/state`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1" },
      body: JSON.stringify(seed),
    });
    if (!seeded.ok) throw new Error(`seeding failed: ${seeded.status}`);
    const ours = await bootTimes(browser, host, files);
    plain = await startStaticServer(files);
    const still = await bootTimes(browser, plain, null);
    const sorted = [...ours.times].sort((a, b) => a - b);
    console.log(
      `${label}: median ${median(ours.times).toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}) over ${RUNS} boots;` +
        ` of which start-up calls on the wire ${median(ours.wire).toFixed(0)} ms`
    );
    console.log(
      `  same page and state from a static server: median ${median(still.times).toFixed(0)} ms` +
        ` (start-up calls on the wire ${median(still.wire).toFixed(0)} ms); ratio ${(median(ours.times) / median(still.times)).toFixed(2)}`
    );
  } finally {
    await browser.close();
    if (plain) await plain.stop();
    await host.stop();
    home.remove();
    rmSync(files, { recursive: true, force: true });
  }
}

await measure("boot, empty state (target <= 400 ms)", { prefs: { onboarded: true } });
await measure("boot, 500 chats x 100 messages (target <= 1,200 ms)", bigState());
