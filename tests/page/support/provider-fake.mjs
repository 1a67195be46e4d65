// An OpenAI-compatible provider on 127.0.0.1 for the page's end-to-end
// suites: a model list and chat completions, with the bearer key checked.
// The page reaches it as a "custom" endpoint, through the host's relay.
import { createServer } from "node:http";

export const FAKE_MODELS = ["fake-chat", "fake-code"];

// answer(request) -> {text, delayMs} for each chat completion, in turn.
export function startProviderFake({ key, answer }) {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const send = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json", "x-ratelimit-remaining-requests": "99" });
        res.end(JSON.stringify(value));
      };
      if (req.headers.authorization !== `Bearer ${key}`) return send(401, { error: { message: "Invalid API key" } });
      if (req.method === "GET" && req.url === "/v1/models") {
        return send(200, { object: "list", data: FAKE_MODELS.map((id) => ({ id, object: "model" })) });
      }
      if (req.method === "POST" && req.url === "/v1/chat/completions") {
        const parsed = JSON.parse(body);
        requests.push(parsed);
        const a = answer(parsed, requests.length - 1);
        if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
        if (res.destroyed) return;
        return send(200, {
          id: `cmpl-${requests.length}`,
          object: "chat.completion",
          model: parsed.model,
          choices: [{ index: 0, message: { role: "assistant", content: a.text }, finish_reason: "stop" }],
          usage: { prompt_tokens: 21, completion_tokens: 13, total_tokens: 34 },
        });
      }
      return send(404, { error: { message: "not found" } });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const base = `http://127.0.0.1:${server.address().port}/v1`;
      const stop = () =>
        new Promise((done) => {
          server.close(() => done());
          server.closeAllConnections();
        });
      resolve({ base, requests, stop });
    });
  });
}
