// A booted page for the chat suites: the desktop server of page.mjs plus a
// relay ("/api/proxy") whose provider answers the test sets per URL.
import { loadPage, desktopServer, json } from "./page.mjs";

// providers: (payload) -> {status, body (object or text), headers} or a thrown error.
// extra(req): answers the desktop's own routes first (see desktopServer).
export async function chatPage({ data = {}, providers, load = {}, extra } = {}) {
  const srv = desktopServer({ data, extra });
  const relayed = [];
  // Like a real fetch, a pending answer gives way to an abort of its signal.
  const abortable = (req, promise) =>
    !req.signal
      ? promise
      : Promise.race([
          promise,
          new Promise((_, reject) => {
            const fail = () => reject(new DOMException("aborted", "AbortError"));
            if (req.signal.aborted) fail();
            else req.signal.addEventListener("abort", fail, { once: true });
          }),
        ]);
  const handler = (req) => abortable(req, answer(req));
  const answer = async (req) => {
    const target = new URL(req.url, "http://127.0.0.1:4000/");
    if (target.origin !== "http://127.0.0.1:4000") {
      // A direct browser request to a provider.
      const r = providers ? await providers({ url: req.url, method: req.method, direct: true }, req) : null;
      if (!r) throw new TypeError("Failed to fetch");
      const body = typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? {});
      return new Response(body, { status: r.status ?? 200, headers: r.headers || {} });
    }
    if (target.pathname === "/api/proxy") {
      const payload = JSON.parse(req.body);
      relayed.push(payload);
      if (!providers) return json({ status: 0, body: "", error: "no provider" });
      const r = await providers(payload, req);
      if (!r) return json({ status: 0, body: "", error: "Couldn't connect to server" });
      const body = typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? {});
      return json({ status: r.status ?? 200, body, headers: r.headers || {} });
    }
    return srv.handler(req);
  };
  const page = await loadPage(Object.assign({ handler }, load));
  await page.clock.advance(200);
  const doc = page.document;
  const $ = (id) => doc.getElementById(id);
  const ev = (code) => page.window.eval(code);
  const set = (name, value) => {
    page.window.__kvValue = value;
    ev(`${name} = window.__kvValue`);
  };
  return { srv, page, doc, $, ev, set, relayed, clock: page.clock, win: page.window };
}

export function key(provider, extra = {}) {
  return Object.assign({ id: `k-${provider}-${Math.random().toString(36).slice(2, 6)}`, provider, label: provider, secret: "sk-test-0123456789", baseUrl: "" }, extra);
}
