// Streaming an agent's answer: an official agent turn (runAgent) in a chat of
// 100 messages whose polls the harness serves, the answer growing by 4 KiB per
// poll to 256 KiB. For each poll it prints the page's main-thread time from the
// reply's arrival to the placeholder drawn (laid out), beside the same reply
// fetched, parsed and its text rendered by renderMarkdown into a detached node.
// Usage: node bench/agent_stream.mjs [passes]   (after a build)
// Target: <= 1.5x at every size.
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";
import { bigAnswer, chatMessages } from "./chat_state.mjs";

const STEP = 4096;
const LIMIT = 256 * 1024;
const PASSES = Math.max(1, Number(process.argv[2]) || 3);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// The answer's text at each size: prose, lists and code, cut at the size.
const source = (() => {
  let text = "";
  while (text.length < LIMIT) text += bigAnswer() + "\n\n";
  return text;
})();
const sizes = [];
for (let n = STEP; n <= LIMIT; n += STEP) sizes.push(n);
const reply = (i) =>
  JSON.stringify({
    ok: true, id: "bench", status: i === sizes.length - 1 ? "completed" : "running", text: source.slice(0, sizes[i]),
    trace: ["commandExecution: make"], approval: null, reasoningSummary: "", generatedImages: [], imagePending: false,
    usage: { input_tokens: 10, output_tokens: 10 }, sessionId: "", rateLimits: null, error: "",
  });

const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true });
  let poll = 0;
  // The runtime of this run is the harness: one start, then the growing polls;
  // "/api/bench/<i>" serves the same replies to the comparison.
  await page.route(`${host.origin}/api/runtime/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.endsWith("/start")) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, id: "bench" }) });
    if (path.endsWith("/poll")) return route.fulfill({ contentType: "application/json", body: reply(Math.min(poll++, sizes.length - 1)) });
    return route.fulfill({ contentType: "application/json", body: '{"ok":true}' });
  });
  await page.route(`${host.origin}/api/bench/**`, (route) => {
    const i = Number(new URL(route.request().url()).pathname.split("/").pop());
    return route.fulfill({ contentType: "application/json", body: reply(i) });
  });
  await page.evaluate((messages) => {
    const chat = { id: "bench-chat", title: "Bench", createdAt: 1, messages, keyId: "", model: "m" };
    state.chats.unshift(chat);
    activateChat(chat.id);
  }, chatMessages(0));

  const agent = sizes.map(() => []);
  const plain = sizes.map(() => []);
  for (let pass = 0; pass < PASSES; pass++) {
    poll = 0;
    const times = await page.evaluate(async (count) => {
      performance.clearResourceTimings();
      performance.setResourceTimingBufferSize(1000);
      const chat = getActiveChat();
      // The chat runs a request, as the send path has it while the agent works.
      const controller = new AbortController();
      activeRequests.set(chat.id, { lane: "main", controller, jobId: "bench" });
      const placeholder = { role: "assistant", content: "", model: "m · OS agent" };
      chat.messages.push(placeholder);
      renderMessages();
      const list = document.getElementById("messagesList");
      const drawn = [];
      const key = { id: "bench-key", provider: "openai-subscription", subscription: "openai", label: "Bench" };
      // The page's own redraw, then a layout: what the user sees of the poll.
      const onUpdate = () => {
        renderMessages();
        void list.offsetHeight;
        // The clock is read before the harness looks up the reply's timing, as
        // the comparison below does: the look-up is no part of the page's work.
        const done = performance.now();
        const polls = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/runtime/poll"));
        drawn.push(done - polls.at(-1).responseEnd);
      };
      await kelvarisWorkbench.runAgent(key, "m", chat, controller.signal, placeholder, "Agent", onUpdate, "", "");
      activeRequests.delete(chat.id);
      chat.messages.pop();
      renderMessages();
      // The same replies, fetched and parsed, the text rendered apart.
      const apart = [];
      for (let i = 0; i < count; i++) {
        await new Promise((r) => setTimeout(r, 30));
        const url = location.origin + "/api/bench/" + i;
        const res = await fetch(url);
        const data = await res.json();
        const box = document.createElement("div");
        const rendered = renderMarkdown(data.text);
        box.innerHTML = rendered && typeof rendered.html === "string" ? rendered.html : String(rendered);
        const done = performance.now();
        const entry = performance.getEntriesByName(url).at(-1);
        apart.push(done - entry.responseEnd);
      }
      return { drawn, apart };
    }, sizes.length);
    if (times.drawn.length !== sizes.length) throw new Error(`expected ${sizes.length} drawn polls, saw ${times.drawn.length}`);
    times.drawn.forEach((t, i) => agent[i].push(t));
    times.apart.forEach((t, i) => plain[i].push(t));
  }
  let worst = 0;
  const rows = [];
  sizes.forEach((size, i) => {
    const a = median(agent[i]);
    const p = median(plain[i]);
    const ratio = a / Math.max(p, 0.05);
    worst = Math.max(worst, ratio);
    if ((i + 1) % 8 === 0 || i === 0) rows.push(`${String(size / 1024).padStart(4)} KiB: ${a.toFixed(2)} ms vs ${p.toFixed(2)} ms = ${ratio.toFixed(2)}x`);
  });
  console.log(`agent answer streamed in a chat of 100 messages, medians of ${PASSES} passes (target <= 1.5x at every size):`);
  for (const row of rows) console.log("  " + row);
  const total = (list) => list.reduce((s, l) => s + median(l), 0);
  console.log(`all ${sizes.length} polls: ${total(agent).toFixed(1)} ms vs ${total(plain).toFixed(1)} ms = ${(total(agent) / total(plain)).toFixed(2)}x; worst size ${worst.toFixed(2)}x`);
  await page.close();
} finally {
  await browser.close();
  await host.stop();
  home.remove();
}
