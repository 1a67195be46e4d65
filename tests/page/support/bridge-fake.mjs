// A local agent bridge as the page meets it on 127.0.0.1:4197: health probe,
// model catalogue, sessions that take a prompt and are polled for messages
// and status, and the abort. Nothing binds a port: the jsdom suites hand it
// the page's requests, the Chromium suites route the bridge's address to it.
//
// Each poll round of a turn is scripted: round(n, turn) returns
// {parts, status ({type, message, action, ...}), error, tokens, started,
// failMessages (HTTP status), failStatus (HTTP status)}.

export const BRIDGE_ORIGIN = "http://127.0.0.1:4197";
const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, POST, OPTIONS",
  "access-control-allow-headers": "content-type",
};

export function bridgeFake({ version = "1.2", providers = [], round = () => ({ parts: [{ type: "text", text: "ok" }] }) } = {}) {
  const fake = {
    version,
    providers,
    round,
    healthy: true,
    sessions: new Map(),
    sessionCheck: null, // an HTTP status to answer a session check with
    createWithoutId: false,
    abortStatus: 200,
    requests: [],
    prompts: [],
    aborts: [],
    turn: null,
    nextId: 1,
  };
  const reply = (status, body) => ({ status, headers: Object.assign({ "content-type": "application/json" }, CORS), body: body === undefined ? "" : JSON.stringify(body) });
  const roundOf = (turn, n) => {
    if (!turn.rounds.has(n)) turn.rounds.set(n, fake.round(n, turn) || {});
    return turn.rounds.get(n);
  };
  fake.answer = ({ method, url, body }) => {
    const u = new URL(url);
    const path = u.pathname;
    fake.requests.push({ method, path, query: u.search, body });
    if (method === "OPTIONS") return { status: 204, headers: CORS, body: "" };
    if (path === "/global/health") return fake.healthy ? reply(200, { healthy: true, version: fake.version }) : reply(503, { healthy: false });
    if (path === "/config/providers") return reply(200, { providers: fake.providers });
    if (path === "/session" && method === "POST") {
      if (fake.createWithoutId) return reply(200, {});
      const id = `cls_${fake.nextId++}`;
      fake.sessions.set(id, { id, title: JSON.parse(body || "{}").title });
      return reply(200, { id });
    }
    if (path === "/session/status") {
      const turn = fake.turn;
      if (!turn) return reply(200, {});
      const r = roundOf(turn, turn.statusPolls++);
      if (r.failStatus) return reply(r.failStatus, { data: { message: `status ${r.failStatus}` } });
      return reply(200, { [turn.sessionId]: r.status || { type: "idle" } });
    }
    const m = /^\/session\/([^/]+)(\/[a-z_]+)?$/.exec(path);
    if (!m) return reply(404, { data: { message: "Not found" } });
    const id = decodeURIComponent(m[1]);
    const rest = m[2] || "";
    if (!rest && method === "GET") {
      if (fake.sessionCheck) return reply(fake.sessionCheck, { data: { message: `check ${fake.sessionCheck}` } });
      return fake.sessions.has(id) ? reply(200, fake.sessions.get(id)) : reply(404, { data: { message: "Session not found" } });
    }
    if (rest === "/prompt_async" && method === "POST") {
      const sent = JSON.parse(body);
      fake.prompts.push(Object.assign({ sessionId: id }, sent));
      fake.turn = { sessionId: id, messageID: sent.messageID, rounds: new Map(), messagePolls: 0, statusPolls: 0 };
      return { status: 200, headers: CORS, body: "" };
    }
    if (rest === "/message" && method === "GET") {
      const turn = fake.turn;
      if (!turn || turn.sessionId !== id) return reply(200, []);
      const n = turn.messagePolls++;
      const r = roundOf(turn, n);
      if (r.failMessages) return reply(r.failMessages, { data: { message: `messages ${r.failMessages}` } });
      const started = r.started !== undefined ? r.started : !!(r.parts || r.error);
      const others = [{ info: { role: "assistant", parentID: "msg_other", id: "a0" }, parts: [{ type: "text", text: "an older reply" }] }];
      if (!started) return reply(200, others);
      const info = { role: "assistant", parentID: turn.messageID, id: `a${n}` };
      if (r.tokens) info.tokens = r.tokens;
      if (r.error) info.error = r.error;
      return reply(200, others.concat([{ info, parts: r.parts || [] }], r.more || []));
    }
    if (rest === "/abort" && method === "POST") {
      fake.aborts.push(id);
      return reply(fake.abortStatus, fake.abortStatus === 200 ? true : { data: { message: "abort failed" } });
    }
    return reply(404, { data: { message: "Not found" } });
  };
  // Playwright: every request of `page` to the bridge's address comes here.
  fake.route = (page) =>
    page.route(`${BRIDGE_ORIGIN}/**`, (route) => {
      const req = route.request();
      const r = fake.answer({ method: req.method(), url: req.url(), body: req.postData() || "" });
      return route.fulfill({ status: r.status, headers: r.headers, body: r.body });
    });
  return fake;
}
