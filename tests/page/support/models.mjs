// The page loaded in jsdom with a scripted provider behind its fetch: tests
// script replies per method and URL, then read every request the page sent.
import { loadPage } from "./page.mjs";

export function reply(status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return new Response(status === 204 ? null : text, { status, headers: Object.assign({ "content-type": "application/json" }, headers) });
}

// Rules: [method, url prefix or RegExp, answer]; answer is a Response maker
// (req => Response), or a list of them used in turn (the last one repeats).
export async function loadModels({ desktop = false, prefs = {}, keys = [], chats = [] } = {}) {
  const rules = [];
  const sent = [];
  const handler = async (req) => {
    const path = new URL(req.url, "http://127.0.0.1:4000/").href;
    for (const rule of rules) {
      const [method, match] = rule;
      if (method !== "*" && method !== req.method) continue;
      if (match instanceof RegExp ? !match.test(path) : !path.startsWith(match)) continue;
      sent.push(req);
      const answer = rule.queue.length > 1 ? rule.queue.shift() : rule.queue[0];
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer(req) : answer.clone();
    }
    return new Response("Not Found", { status: 404 });
  };
  const storage = {
    ai_chat_studio_keys_v1: keys,
    ai_chat_studio_chats_v1: chats,
    ai_chat_studio_prefs_v1: Object.assign({ lang: "ru" }, prefs),
  };
  const page = await loadPage({ desktop, handler, storage });
  const run = (code) => page.window.eval(code);
  return Object.assign(page, {
    run,
    sent,
    // Later rules win over earlier ones for the same request.
    on(method, match, ...answers) {
      rules.unshift(Object.assign([method, match], { queue: answers }));
    },
    clearRules() {
      rules.length = 0;
      sent.length = 0;
    },
    // A value of the page's realm as plain test data.
    plain(value) {
      return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
    },
    setKeys(list) {
      page.window.eval(`state.keys = ${JSON.stringify(list)}; state.activeKeyId = ${JSON.stringify(list[0] ? list[0].id : null)};`);
    },
  });
}

export const bodyOf = (req) => JSON.parse(req.body);
