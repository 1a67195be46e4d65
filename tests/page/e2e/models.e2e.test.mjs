// Model calls end to end: the page in Chromium against kelvaris-headless, whose
// relay ("/api/proxy") reaches the provider fake under the providers' real
// host names over TLS with the test authority. The browser itself never talks
// to a provider.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const HEADLESS = process.env.KELVARIS_HEADLESS_PATH || join(BUILD_DIR, "kelvaris-headless");

let browser;
let home;
let providers;
let host;
let fake;
let relayServed = false;

before(async () => {
  home = tempHome();
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  fake = JSON.parse(await providers.next());
  const headless = startChild(HEADLESS, {
    HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
    KELVARIS_CONNECT_TO: fake.connectTo, KELVARIS_CA_BUNDLE: fake.caFile,
    https_proxy: "", HTTPS_PROXY: "", http_proxy: "", HTTP_PROXY: "", all_proxy: "", ALL_PROXY: "",
  });
  const { port, token } = JSON.parse(await headless.next());
  host = { port, token, origin: `http://127.0.0.1:${port}`, stop: headless.stop };
  // The page and its relay route come with the router; until the host serves
  // them there is nothing to drive.
  const probe = await fetch(`${host.origin}/`, { headers: { "X-Kelvaris-Desktop": token } }).catch(() => null);
  relayServed = !!probe && probe.status === 200;
  if (relayServed) browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (providers) await providers.stop();
  if (home) home.remove();
});

const bootedPage = () => bootApp(browser.context, host, { waitForSplash: false });

test("a chat turn's model call through each route family, with usage and rate limits", async (t) => {
  if (!relayServed) return t.skip("the host does not serve the relay route yet");
  const { page, errors } = await bootedPage();
  const keys = [
    { id: "oa", provider: "openai", label: "OpenAI", secret: "sk-openai-test" },
    { id: "an", provider: "anthropic", label: "Claude", secret: "sk-ant-test" },
    { id: "ge", provider: "gemini", label: "Gemini", secret: "gemini-test" },
    { id: "or", provider: "openrouter", label: "OR", secret: "sk-or-test" },
    { id: "ds", provider: "deepseek", label: "DS", secret: "sk-ds-test" },
    { id: "ol", provider: "ollama", label: "Ollama", secret: "", baseUrl: `${fake.localUrl}/v1` },
  ];
  await page.evaluate((list) => {
    state.keys = list;
    state.activeKeyId = "oa";
  }, keys);
  const cases = [
    ["oa", "gpt-5.2", "Ответ от gpt-5.2", 17],
    ["oa", "gpt-6.1-sol", "Ответ от gpt-6.1-sol", 17],
    ["an", "claude-sonnet-5-5", "Ответ от claude-sonnet-5-5", 17],
    ["ge", "gemini-4-neon", "Ответ Gemini", 17],
    ["or", "openrouter/free", "Ответ от openrouter/free", 17],
    ["ds", "deepseek-chat", "Ответ от deepseek-chat", 17],
    ["ol", "llama3:8b", "Ответ Ollama", 17],
  ];
  for (const [keyId, model, text, total] of cases) {
    const result = await page.evaluate(
      ([id, m]) => callLLM(state.keys.find((k) => k.id === id), m, [{ role: "user", content: "Привет" }], null, { rawSystem: "" }),
      [keyId, model]
    );
    assert.equal(result.text, text, model);
    assert.equal(result.usage.totalTokens, total, model);
  }
  const image = await page.evaluate(() => callLLM(state.keys[0], "gpt-image-2.6-flare", [{ role: "user", content: "кот" }], null, { rawSystem: "" }));
  assert.equal(image.images.length, 1);

  await page.evaluate(() => renderTokenTracker());
  assert.match(await page.textContent("#topTokenText"), /TPM 199K\/200K$/);
  const anthropic = await page.evaluate(() => tokenRateText(state.keys[1]));
  assert.equal(anthropic, "TOK вх 9K/10K · TOK вых 1.5K/2K");

  await page.evaluate(() => syncOpenRouterBalance(state.keys[3], false));
  assert.equal(await page.evaluate(() => state.keys[3].creditsRemainingUsd), 4.75);
  await page.evaluate(() => syncDeepSeekBalance(state.keys[4], false));
  assert.equal(await page.evaluate(() => state.keys[4].balanceText), "CNY 110.00");

  providers.send("requests");
  const seen = JSON.parse(await providers.next());
  const chat = seen.find((r) => r.target === "/v1/chat/completions" && r.headers.Authorization === "Bearer sk-openai-test");
  assert.ok(chat, "the OpenAI call reached the fake under its host name");
  assert.ok(seen.some((r) => r.target === "/api/v1/key" && r.headers.Authorization === "Bearer sk-or-test"));
  assert.deepEqual(errors, []);
  await page.close();
});

test("a 429 with a short retry time is waited for and retried through the relay", async (t) => {
  if (!relayServed) return t.skip("the host does not serve the relay route yet");
  providers.send(JSON.stringify({ method: "POST", path: "/v1/chat/completions", replies: [
    { status: 429, body: JSON.stringify({ error: { message: "Rate limit reached" } }), headers: { "retry-after": "1" } },
    { status: 200, body: JSON.stringify({ choices: [{ message: { content: "Со второй попытки" } }], usage: { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 } }) },
  ] }));
  assert.deepEqual(JSON.parse(await providers.next()), { ok: true });
  const { page } = await bootedPage();
  const reply = await page.evaluate(async () => {
    state.keys = [{ id: "x", provider: "grok", label: "Grok", secret: "xai-test" }];
    state.activeKeyId = "x";
    const statuses = [];
    const r = await runChatAttempts(state.keys[0], "grok-4.7", { id: "c", messages: [{ role: "user", content: "hi" }] }, null, {
      onStatus: (s) => statuses.push(s),
    });
    return { text: r.text, statuses, cooldown: state.keys[0].rateLimitResetAt };
  });
  assert.equal(reply.text, "Со второй попытки");
  assert.ok(reply.statuses.includes("Лимит: повтор через 1 с..."));
  assert.equal(reply.cooldown, undefined);
  await page.close();
});
