// A booted desktop page for the account suites, with a scripted native side
// for "/api/auth/site/".
import { loadPage, desktopServer, json } from "./page.mjs";

export const ACCOUNT = { provider: "google", sub: "u1", name: "Ann Lee", email: "ann@mail.ru", kelvarisId: "KV-7", signedIn: true, verified: true, website: true };

// A booted desktop page; site[action] answers "/api/auth/site/<action>" (a
// value, a function of the request, or a thrown error for a failed request).
export async function accountPage({ lang = "ru", restore, site = {}, data } = {}) {
  const calls = [];
  const srv = desktopServer({
    // No snow: its animation frames would make every long clock move slow.
    data: data || { prefs: { lang, showSnow: false } },
    version: restore && restore.profileVersion ? restore.profileVersion : "1",
    extra: async (req) => {
      const url = new URL(req.url, "http://127.0.0.1:4000/");
      if (!url.pathname.startsWith("/api/auth/site/")) return undefined;
      const action = url.pathname.slice("/api/auth/site/".length);
      const body = req.body ? JSON.parse(req.body) : undefined;
      calls.push({ action, body, query: url.search, at: req.at });
      let answer = site[action];
      if (action === "restore" && answer === undefined) answer = restore || { ok: true, account: null, profileVersion: "1" };
      if (typeof answer === "function") answer = await answer(body, url);
      if (answer instanceof Error) throw answer;
      return json(answer === undefined ? { ok: true } : answer);
    },
  });
  const page = await loadPage({ handler: srv.handler });
  await page.clock.advance(300);
  const ev = (code) => page.window.eval(code);
  const text = (id) => page.document.getElementById(id).textContent;
  return { page, ev, text, calls, clock: page.clock, doc: page.document, of: (action) => calls.filter((c) => c.action === action) };
}

