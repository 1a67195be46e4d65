// The desktop fetch wrapper and the relay client.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

async function desktopPage(proxyReply, direct) {
  const relayed = [];
  const srv = desktopServer({
    extra: async (req) => {
      if (req.url.endsWith("/api/proxy")) {
        relayed.push(JSON.parse(req.body));
        if (req.signal && req.signal.aborted) throw new DOMException("aborted", "AbortError");
        return typeof proxyReply === "function" ? proxyReply(req) : json(proxyReply);
      }
      if (!req.url.startsWith("/") && !req.url.startsWith("http://127.0.0.1:4000/")) return direct(req);
      return undefined;
    },
  });
  const page = await loadPage({ handler: srv.handler });
  await page.clock.advance(200);
  relayed.length = 0; // start-up calls (the free model list) are not the test's
  const call = (fn, url, opts) => page.window.eval(fn)(url, opts || {});
  return { page, relayed, call, ev: (c) => page.window.eval(c) };
}

test("the relay request carries the call and the right proxy", async () => {
  const { relayed, call, ev, page } = await desktopPage({ status: 200, body: '{"a":1}', headers: { "X-A": "b" } });
  ev(`state.proxyUrl = "http://proxy.local:3128"`);
  const r = await call("viaCppProxy", "http://127.0.0.1:11434/api/tags", { method: "POST", headers: { A: "1", B: "2" }, body: "x", timeoutMs: 5000, redirect: "error" });
  assert.equal(r.ok, true);
  assert.equal(r.data.a, 1);
  assert.equal(r.headers["x-a"], "b");
  assert.deepEqual(relayed[0], { url: "http://127.0.0.1:11434/api/tags", method: "POST", headersText: "A: 1\r\nB: 2", bodyText: "x", proxyUrl: "", timeoutMs: 5000, followRedirects: false });
  await call("viaCppProxy", "https://api.example.com/v1/models");
  assert.deepEqual(relayed[1], { url: "https://api.example.com/v1/models", method: "GET", headersText: "", bodyText: "", proxyUrl: "http://proxy.local:3128", timeoutMs: 120000, followRedirects: true });
  page.window.close();
});

test("relay failures and odd bodies", async () => {
  const cases = [
    { reply: { status: 0, error: "Network request failed" }, error: /Network request failed/ },
    { reply: { status: 0 }, error: /Ошибка сети/ },
    { reply: { status: 500, body: "<html>" + "y".repeat(300) }, data: { error: { message: ("<html>" + "y".repeat(300)).slice(0, 220) } } },
  ];
  for (const c of cases) {
    const { call, page } = await desktopPage(c.reply);
    const p = call("viaCppProxy", "https://api.example.com/v1/chat");
    if (c.error) await assert.rejects(p, c.error);
    else assert.deepEqual(JSON.parse(JSON.stringify((await p).data)), c.data);
    page.window.close();
  }
});

test("smartFetchJson: which road a call takes and what it rethrows", async () => {
  const directOk = async () => new Response('{"d":1}', { status: 200, headers: { "X-Direct": "1" } });
  const directFails = async () => {
    throw new TypeError("Failed to fetch");
  };
  const relayFails = { status: 0, error: "relay down" };
  const relayOk = { status: 200, body: '{"r":1}', headers: {} };
  const cases = [
    { name: "capture wanted, relay fails: falls through to the direct call", relay: relayFails, direct: directOk, url: "https://api.example.com/x", opts: { captureHeaders: true }, want: { d: 1 } },
    { name: "user proxy set, relay fails: the error is rethrown", relay: relayFails, direct: directOk, url: "https://api.example.com/x", proxy: "http://p:1", error: /relay down/ },
    { name: "relay-only host goes through the relay", relay: relayOk, direct: directOk, url: "https://api.cloudflare.com/client/v4/x", want: { r: 1 } },
    { name: "loopback always relays", relay: relayOk, direct: directOk, url: "http://localhost:1234/v1", want: { r: 1 } },
    { name: "plain https goes direct", relay: relayOk, direct: directOk, url: "https://api.example.com/x", want: { d: 1 } },
    { name: "a failed direct call is retried through the relay", relay: relayOk, direct: directFails, url: "https://api.example.com/x", want: { r: 1 } },
    { name: "an abort is rethrown, not relayed", relay: relayOk, direct: directOk, url: "https://api.example.com/x", opts: { captureHeaders: true }, abort: true, error: /aborted/ },
  ];
  for (const c of cases) {
    const { call, ev, relayed, page } = await desktopPage(c.relay, c.direct);
    if (c.proxy) ev(`state.proxyUrl = ${JSON.stringify(c.proxy)}`);
    const opts = Object.assign({}, c.opts);
    if (c.abort) {
      const ctl = new page.window.AbortController();
      ctl.abort();
      opts.signal = ctl.signal;
    }
    const p = call("smartFetchJson", c.url, opts);
    if (c.error) {
      await assert.rejects(p, c.error, c.name);
      if (c.abort) assert.equal(relayed.length <= 1, true);
    } else {
      const r = await p;
      assert.deepEqual(JSON.parse(JSON.stringify(r.data)), c.want, c.name);
    }
    page.window.close();
  }
});

test("outside the desktop program a failed direct call is not relayed", async () => {
  const page = await loadPage({ desktop: false });
  await page.clock.advance(200);
  await assert.rejects(page.window.eval("smartFetchJson")("https://api.example.com/x", {}), /Failed to fetch/);
  assert.equal(page.requests.some((r) => r.url.includes("/api/proxy")), false);
  page.window.close();
});

test("the fetch wrapper stamps only same-origin /api/ calls", async () => {
  const { page } = await desktopPage({ status: 200 }, async () => new Response("{}"));
  const f = page.window.fetch;
  const sent = [];
  const seen = () => page.requests.at(-1).headers["x-kelvaris-profile"];
  await f("/api/ws/info");
  sent.push(["/api/ws/info", seen()]);
  await f("/assets/tailwind.css").catch(() => {});
  sent.push(["/assets/", seen()]);
  await f("https://other.example/api/x").catch(() => {});
  sent.push(["other origin", seen()]);
  await f("/api/ws/info", { headers: { "X-Kelvaris-Profile": "77" } });
  sent.push(["own value", seen()]);
  await f(new page.window.Request("http://127.0.0.1:4000/api/state", { headers: { "X-Other": "1" } }));
  sent.push(["Request object", seen()]);
  assert.deepEqual(sent, [["/api/ws/info", "1"], ["/assets/", undefined], ["other origin", undefined], ["own value", "77"], ["Request object", "1"]]);
  assert.equal(page.window.__kelvarisProfileVersion, "1");
  page.window.close();
});
