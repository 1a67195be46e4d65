// Local model servers end to end: the page in Chromium against
// kelvaris-headless, whose discovery route probes the Ollama and llama.cpp
// fakes (tests/model_servers_fake) and starts a fake `ollama` put where the
// host looks for an installed one. The chat turns go through the host's relay.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { mkdirSync, symlinkSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const HEADLESS = process.env.KELVARIS_HEADLESS_PATH || join(BUILD_DIR, "kelvaris-headless");

let browser;
let home;
let servers;
let fakes;
let host;
let page;
let errors;
let record;

// A loopback port nothing listens on (bound once, then released).
const freePort = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

before(async () => {
  home = tempHome();
  // The host finds an installed Ollama in ~/.local/bin first.
  mkdirSync(join(home.dir, ".local", "bin"), { recursive: true });
  symlinkSync(join(BUILD_DIR, "tests/fake_ollama"), join(home.dir, ".local", "bin", "ollama"));
  record = join(home.dir, "ollama-runs.jsonl");
  servers = startChild(join(BUILD_DIR, "tests/model_servers_fake"), {});
  fakes = JSON.parse(await servers.next());
  const headless = startChild(HEADLESS, {
    HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
    PATH: "/usr/bin:/bin", FAKE_OLLAMA_RECORD: record, FAKE_OLLAMA_MODELS: "mistral:7b",
    FAKE_OLLAMA_LIFETIME_S: "60",
    http_proxy: "", HTTP_PROXY: "", https_proxy: "", HTTPS_PROXY: "", all_proxy: "", ALL_PROXY: "",
  });
  const { port, token } = JSON.parse(await headless.next());
  host = { port, token, origin: `http://127.0.0.1:${port}`, stop: headless.stop };
  browser = await launchBrowser();
  ({ page, errors } = await bootApp(browser.context, host, { waitForSplash: false }));
});
after(async () => {
  // The started fake outlives the host by design: end it here.
  if (record && existsSync(record)) {
    for (const line of readFileSync(record, "utf8").split("\n").filter(Boolean)) {
      try {
        process.kill(JSON.parse(line).pid, "SIGTERM");
      } catch {}
    }
  }
  if (browser) await browser.close();
  if (host) await host.stop();
  if (servers) await servers.stop();
  if (home) home.remove();
});

// Puts `keys` in place of the page's keys; each is an "ollama" key without a secret.
const setKeys = (keys) =>
  page.evaluate((list) => {
    state.keys = list.map((k) => Object.assign({ provider: "ollama", label: k.id, secret: "" }, k));
    state.activeKeyId = list[0].id;
    state.activeModel = "";
  }, keys);
const refresh = (id, start) =>
  page.evaluate(async ([keyId, s]) => {
    const key = state.keys.find((k) => k.id === keyId);
    const ids = await refreshOllamaModels(false, key, s);
    return { ids, validation: key.validation, status: providerConnection("ollama").status };
  }, [id, start]);
const chat = (id, model) =>
  page.evaluate(async ([keyId, m]) => {
    const r = await callLLM(state.keys.find((k) => k.id === keyId), m, [{ role: "user", content: "Привет" }], null, { rawSystem: "" });
    return { text: r.text, total: r.usage && r.usage.totalTokens };
  }, [id, model]);

test("typed addresses of both fakes list their models, and a turn runs on the server that lists the model", async () => {
  await page.evaluate(() => (state.lang = "ru"));
  await setKeys([
    { id: "ol", baseUrl: fakes.ollama, ollamaManualAddress: true },
    { id: "lc", baseUrl: fakes.llamacpp, ollamaManualAddress: true },
  ]);
  const ollama = await refresh("ol", false);
  assert.deepEqual(ollama.ids, ["llama3:latest", "qwen3:8b"]);
  assert.deepEqual(ollama.validation, { status: "connected", models: ollama.ids, message: `${fakes.ollama} · 2 моделей` });
  assert.equal(ollama.status, `${fakes.ollama} · 2 моделей`);
  const llama = await refresh("lc", false);
  assert.deepEqual(llama.ids, ["models/qwen.gguf"]);
  const labels = await page.evaluate(() => JSON.stringify(providerModelBuckets(state.keys.find((k) => k.id === "lc"))));
  assert.ok(labels.includes("qwen.gguf · llama.cpp"), labels);

  // "Llama3" is the one id the server lists in that form.
  assert.deepEqual(await chat("ol", "Llama3"), { text: "Ollama: llama3:latest", total: 10 });
  assert.deepEqual(await chat("lc", "models/qwen.gguf"), { text: "llama.cpp: models/qwen.gguf", total: 13 });
  const seen = await servers.ask("requests");
  assert.ok(seen.ollama.some((r) => r.method === "POST" && r.target === "/api/chat" && JSON.parse(r.body).model === "llama3:latest"));
  assert.ok(seen.llamacpp.some((r) => r.method === "POST" && r.target === "/v1/chat/completions"));
  assert.deepEqual(errors, []);
});

test("an installed Ollama that is not running says so in both languages, and Refresh starts it", async () => {
  const port = await freePort();
  const address = `http://127.0.0.1:${port}`;
  await setKeys([{ id: "st", baseUrl: address, ollamaManualAddress: true }]);
  for (const [lang, message] of [
    ["ru", "Ollama установлена. Нажмите «Обновить», чтобы запустить сервер."],
    ["en", "Ollama is installed. Click Refresh to start its server."],
  ]) {
    await page.evaluate((l) => (state.lang = l), lang);
    const r = await refresh("st", false);
    assert.deepEqual(r.ids, []);
    assert.deepEqual(r.validation, { status: "error", models: [], message });
    assert.equal(r.status, message);
  }
  assert.equal(existsSync(record), false, "nothing was started without a refresh that starts");

  await page.evaluate(() => (state.lang = "en"));
  const started = await refresh("st", true);
  assert.deepEqual(started.ids, ["mistral:7b"]);
  assert.equal(started.validation.message, `${address} · 1 models`);
  const runs = readFileSync(record, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  assert.equal(runs.length, 1);
  assert.deepEqual(runs[0].argv.slice(1), ["serve"]);
  assert.equal(runs[0].ollamaHost, `127.0.0.1:${port}`);
  assert.deepEqual(await chat("st", "mistral:7b"), { text: "Ollama: mistral:7b", total: 10 });
  assert.deepEqual(errors, []);
});
