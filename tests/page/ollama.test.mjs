// Local model servers behind an "ollama" key: what the page asks the native
// discovery route, how its answers become the key's catalogue, status and
// messages, and how refreshes of one key share or supersede a request.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { chatPage, key } from "./support/chat.mjs";
import { json } from "./support/page.mjs";

const OLLAMA = { url: "http://127.0.0.1:11434", protocol: "ollama", version: "0.9.1", models: [{ name: "llama3:latest" }, { name: "qwen3:8b" }] };
const LLAMA = { url: "http://127.0.0.1:8080", protocol: "llamacpp", models: [{ name: "models/gemma.gguf" }] };

// One page for the whole file: each test sets what the native route and the
// relayed servers answer. route(body) gives a reply object or a promise of one.
let route = () => ({});
let servers = () => null;
const shared = await chatPage({
  providers: (payload) => servers(payload),
  extra: async (req) => {
    if (new URL(req.url, "http://127.0.0.1:4000/").pathname !== "/api/ollama/start") return undefined;
    shared.posted.push(req.body);
    return json(await route(JSON.parse(req.body)));
  },
});
shared.posted = [];
shared.ev(`PROVIDERS.ollama = { name: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", models: [] }`);
after(() => shared.page.window.close());

async function ollamaPage(answer, providers) {
  route = answer;
  servers = providers || (() => null);
  shared.posted.length = 0;
  shared.ev(`state.keys = state.keys.filter((k) => k.provider !== "ollama"); state.activeModel = ""; state.lang = "ru"`);
  return Object.assign({}, shared, { page: { window: { close() {} } } });
}

const addKey = (ev, extra) => {
  const k = key("ollama", Object.assign({ secret: "" }, extra));
  ev(`state.keys.push(${JSON.stringify(k)})`);
  return k.id;
};
const keyRef = (id) => `state.keys.find((k) => k.id === ${JSON.stringify(id)})`;

test("the route's body per kind of key, in its key order", async () => {
  const { ev, posted, page } = await ollamaPage(() => ({ ok: true, checked: 1, servers: [OLLAMA] }));
  const routes = [{ id: "llama3:latest", url: "http://127.0.0.1:11434", protocol: "ollama" }, { id: "g", url: "http://127.0.0.1:8080", protocol: "llamacpp" }, { id: "q", url: "http://127.0.0.1:11434", protocol: "ollama" }];
  const cases = [
    // [key fields, model, start, scanAll, body]
    [{ baseUrl: "" }, "", false, false, { root: "http://127.0.0.1:11434", start: false, scanAll: false, strict: false, requiredProtocol: "", lastUrl: "", knownUrls: [] }],
    [{ baseUrl: "http://127.0.0.1:11434/v1/" }, "", true, false, { root: "http://127.0.0.1:11434", start: true, scanAll: false, strict: false, requiredProtocol: "", lastUrl: "", knownUrls: [] }],
    [{ baseUrl: "http://127.0.0.1:11500", ollamaManualAddress: true }, "", true, false, { root: "http://127.0.0.1:11500", start: true, scanAll: false, strict: true, requiredProtocol: "", lastUrl: "", knownUrls: [] }],
    [{ baseUrl: "http://127.0.0.1:11434/v1", ollamaManualAddress: true }, "", false, false, { root: "http://127.0.0.1:11434", start: false, scanAll: false, strict: true, requiredProtocol: "", lastUrl: "", knownUrls: [] }],
    [{ baseUrl: "http://127.0.0.1:11500", ollamaManualAddress: true }, "", false, true, { root: "http://127.0.0.1:11500", start: false, scanAll: true, strict: false, requiredProtocol: "", lastUrl: "", knownUrls: [] }],
    [{ baseUrl: "", ollamaLastUrl: "http://127.0.0.1:9", ollamaModelRoutes: routes }, "llama3:latest", true, false, { root: "http://127.0.0.1:11434", start: true, scanAll: false, strict: false, requiredProtocol: "ollama", lastUrl: "http://127.0.0.1:11434", knownUrls: ["http://127.0.0.1:11434", "http://127.0.0.1:8080"] }],
    [{ baseUrl: "", ollamaLastUrl: "http://127.0.0.1:9", ollamaModelRoutes: routes }, "other", true, false, { root: "http://127.0.0.1:11434", start: true, scanAll: false, strict: false, requiredProtocol: "", lastUrl: "http://127.0.0.1:9", knownUrls: ["http://127.0.0.1:11434", "http://127.0.0.1:8080"] }],
    [{ baseUrl: "", ollamaModelRoutes: routes }, "g", false, false, { root: "http://127.0.0.1:11434", start: false, scanAll: false, strict: false, requiredProtocol: "", lastUrl: "http://127.0.0.1:8080", knownUrls: ["http://127.0.0.1:11434", "http://127.0.0.1:8080"] }],
  ];
  for (const [fields, model, start, scanAll, body] of cases) {
    posted.length = 0;
    const k = key("ollama", Object.assign({ secret: "" }, fields));
    await ev(`resolveOllama(${JSON.stringify(k)}, undefined, ${JSON.stringify(model)}, ${start}, ${scanAll})`).catch(() => {});
    assert.equal(posted.length, 1, JSON.stringify(fields));
    assert.equal(posted[0], JSON.stringify(body), JSON.stringify(fields));
  }
  page.window.close();
});

test("addresses the route cannot reach read the server's model list themselves", async () => {
  const seen = [];
  const { ev, posted, page } = await ollamaPage(() => ({ ok: false }), (payload) => {
    if (String(payload.url).endsWith("/api/tags")) seen.push(payload.url);
    return { status: 200, body: { models: [{ name: "m1" }, { model: "m2" }, { name: "m1" }] } };
  });
  for (const base of ["http://0.0.0.0:11434", "https://gpu.example/ollama/v1/"]) {
    const r = await ev(`resolveOllama(${JSON.stringify(key("ollama", { secret: "", baseUrl: base }))}).then((r) => JSON.stringify(r))`);
    assert.deepEqual(JSON.parse(r).ids, ["m1", "m2"]);
  }
  assert.deepEqual(seen, ["http://0.0.0.0:11434/api/tags", "https://gpu.example/ollama/api/tags"]);
  assert.equal(posted.length, 0);
  page.window.close();
});

test("reasons become messages in both languages", async () => {
  const { ev, page } = await ollamaPage(() => ({}));
  const root = "http://127.0.0.1:11434";
  const cases = [
    [{ reason: "not_installed" }, "Ollama не найдена в Linux. Установите Ollama или укажите адрес работающего сервера.", "Ollama was not found on Linux. Install Ollama or enter a running server address."],
    [{ reason: "not_running" }, "Ollama установлена. Нажмите «Обновить», чтобы запустить сервер.", "Ollama is installed. Click Refresh to start its server."],
    [{ reason: "invalid_address" }, "Проверьте адрес Ollama.", "Check the Ollama address."],
    [{ reason: "launch_failed", win32Error: 13, address: "http://127.0.0.1:5" }, "Linux не смогла запустить Ollama · http://127.0.0.1:5", "Linux could not launch Ollama · http://127.0.0.1:5"],
    [{ reason: "startup_not_ready", exitCode: 1 }, `Ollama не ответила после запуска · ${root}`, `Ollama did not respond after startup · ${root}`],
    [{ reason: "scan_running" }, "Поиск по всем портам уже выполняется.", "The full port scan is already running."],
    [{ error: "Invalid Ollama settings" }, "Invalid Ollama settings", "Invalid Ollama settings"],
    [{ reason: "other" }, "Сервер Ollama не найден", "Ollama server not found"],
    [null, "Сервер Ollama не найден", "Ollama server not found"],
  ];
  for (const [reply, ru, en] of cases) {
    ev(`state.lang = "ru"`);
    assert.equal(ev(`ollamaDiscoveryError(${JSON.stringify(reply)}, ${JSON.stringify(root)})`), ru);
    ev(`state.lang = "en"`);
    assert.equal(ev(`ollamaDiscoveryError(${JSON.stringify(reply)}, ${JSON.stringify(root)})`), en);
  }
  page.window.close();
});

test("a chat's model resolves to the server that lists it", async () => {
  const { ev, page } = await ollamaPage(() => ({ ok: true, checked: 3, servers: [OLLAMA, LLAMA, { url: "http://127.0.0.1:9", protocol: "ollama", models: [{ name: "Llama3:8B" }, { name: "llama3:8b " }] }] }));
  ev(`state.lang = "en"`);
  const resolve = async (fields, model) => {
    const k = key("ollama", Object.assign({ secret: "" }, fields));
    try {
      const r = JSON.parse(await ev(`resolveOllama(${JSON.stringify(k)}, undefined, ${JSON.stringify(model)}, true).then((r) => JSON.stringify(r))`));
      return [r.url, r.protocol, r.model];
    } catch (err) {
      return err.message;
    }
  };
  assert.deepEqual(await resolve({}, "Llama3"), ["http://127.0.0.1:11434", "ollama", "llama3:latest"]);
  assert.deepEqual(await resolve({}, "models/gemma.gguf"), ["http://127.0.0.1:8080", "llamacpp", "models/gemma.gguf"]);
  // Two ids with the same canonical form: nothing is guessed.
  assert.equal(await resolve({}, "llama3:8B"), "Ollama model not found. Select an installed model from the list. Servers: http://127.0.0.1:11434, http://127.0.0.1:8080, http://127.0.0.1:9");
  // A stored route binds the model to its server, unless the address was typed.
  const routes = [{ id: "qwen3:8b", url: "http://127.0.0.1:7", protocol: "ollama" }];
  assert.equal(await resolve({ ollamaModelRoutes: routes }, "qwen3:8b"), "Model unavailable on the selected local server. Refresh the list. http://127.0.0.1:7");
  assert.deepEqual(await resolve({ ollamaModelRoutes: routes, baseUrl: "http://127.0.0.1:11434", ollamaManualAddress: true }, "qwen3:8b"), ["http://127.0.0.1:11434", "ollama", "qwen3:8b"]);
  page.window.close();
});

test("a refresh stores the catalogue, and a failure the message", async () => {
  let reply = { ok: true, checked: 2, servers: [{ url: "http://127.0.0.1:5", protocol: "ollama", models: [] }, LLAMA, OLLAMA] };
  const { ev, page } = await ollamaPage(() => reply);
  ev(`state.lang = "en"; state.activeModel = ""`);
  const id = addKey(ev, { baseUrl: "" });
  ev(`state.activeKeyId = ${JSON.stringify(id)}`);
  const ids = JSON.parse(await ev(`refreshOllamaModels(false, ${keyRef(id)}, true).then((r) => JSON.stringify(r))`));
  assert.deepEqual(ids, ["models/gemma.gguf", "llama3:latest", "qwen3:8b"]);
  const k = JSON.parse(ev(`JSON.stringify(${keyRef(id)})`));
  assert.equal(k.ollamaLastUrl, "http://127.0.0.1:8080");
  assert.deepEqual(k.ollamaModelRoutes.map((r) => [r.id, r.protocol]), [["models/gemma.gguf", "llamacpp"], ["llama3:latest", "ollama"], ["qwen3:8b", "ollama"]]);
  assert.deepEqual(k.validation, { status: "connected", models: ids, message: "http://127.0.0.1:8080 · 3 models" });
  assert.equal(ev("state.activeModel"), "models/gemma.gguf");
  // The model menu names a llama.cpp model by its file, marked.
  ev("renderModelsUI()");
  assert.match(ev("el.modelMenu.textContent"), /gemma\.gguf · llama\.cpp/);
  // A model name carrying markup stays text.
  reply = { ok: true, checked: 1, servers: [{ url: "http://127.0.0.1:11434", protocol: "ollama", models: [{ name: "<img src=x onerror=alert(1)>" }] }] };
  ev(`state.activeModel = ""`);
  await ev(`refreshOllamaModels(false, ${keyRef(id)}, true)`);
  ev("renderModelsUI()");
  assert.equal(ev("el.modelMenu.querySelector('img')"), null);

  reply = { ok: false, checked: 0, servers: [], reason: "not_running" };
  assert.deepEqual(JSON.parse(await ev(`refreshOllamaModels(true, ${keyRef(id)}, false).then((r) => JSON.stringify(r))`)), []);
  assert.deepEqual(JSON.parse(ev(`JSON.stringify(${keyRef(id)}.validation)`)), { status: "error", models: [], message: "Ollama is installed. Click Refresh to start its server." });
  // A full scan that finds nothing says so, whatever the reason.
  reply = { ok: false, checked: 9, servers: [], portScan: { ipv4: 65535, ipv6: 65535 } };
  await ev(`refreshOllamaModels(false, ${keyRef(id)}, false, true)`);
  assert.equal(ev(`${keyRef(id)}.validation.message`), "No compatible servers found on localhost.");
  // prepareOllamaModel starts the server and answers its first model, or says it has none.
  reply = { ok: true, checked: 1, servers: [{ url: "http://127.0.0.1:11434", protocol: "ollama", models: [] }] };
  await assert.rejects(ev(`prepareOllamaModel(${keyRef(id)})`), { message: "Ollama is running. It has no installed models yet." });
  page.window.close();
});

test("refreshes of one key share a request or supersede it", async () => {
  const pending = [];
  const { ev, posted, clock, page } = await ollamaPage((body) => new Promise((resolve) => pending.push({ body, resolve })));
  ev(`state.lang = "en"`);
  const id = addKey(ev, { baseUrl: "" });
  const call = (start, scanAll) => ev(`refreshOllamaModels(false, ${keyRef(id)}, ${start}, ${scanAll}).then((r) => JSON.stringify(r))`);
  const flush = async () => {
    for (let i = 0; i < 5; i += 1) await clock.advance(1);
  };
  // A starting refresh covers a later plain one: one request, one answer.
  const first = call(true, false);
  const second = call(false, false);
  await flush();
  assert.equal(posted.length, 1);
  assert.equal(ev(`${keyRef(id)}.validation.message`), "Connecting to a local server…");
  pending[0].resolve({ ok: true, checked: 1, servers: [OLLAMA] });
  assert.equal(await first, await second);
  // A plain refresh does not cover a starting one: the earlier answer is dropped.
  const plain = call(false, false);
  await flush();
  const starting = call(true, false);
  await flush();
  assert.equal(posted.length, 3);
  assert.equal(ev(`ollamaScanRunning(${keyRef(id)})`), false);
  pending[2].resolve({ ok: true, checked: 1, servers: [LLAMA] });
  assert.deepEqual(JSON.parse(await starting), ["models/gemma.gguf"]);
  pending[1].resolve({ ok: true, checked: 1, servers: [OLLAMA] });
  assert.deepEqual(JSON.parse(await plain), []);
  assert.deepEqual(JSON.parse(ev(`JSON.stringify(${keyRef(id)}.validation.models)`)), ["models/gemma.gguf"]);
  // A full scan marks the key while it runs, and a success makes the address automatic.
  ev(`${keyRef(id)}.ollamaManualAddress = true; ${keyRef(id)}.baseUrl = "http://127.0.0.1:11500"`);
  const scan = call(false, true);
  await flush();
  assert.equal(ev(`ollamaScanRunning(${keyRef(id)})`), true);
  assert.equal(ev(`${keyRef(id)}.validation.message`), "Checking all localhost ports…");
  pending[3].resolve({ ok: true, checked: 40, servers: [OLLAMA], portScan: { ipv4: 65535, ipv6: 65535 } });
  await scan;
  assert.equal(ev(`ollamaScanRunning(${keyRef(id)})`), false);
  assert.equal(ev(`${keyRef(id)}.ollamaManualAddress`), false);
  // A refresh whose key is deleted meanwhile changes nothing.
  const gone = call(false, false);
  await flush();
  ev(`state.keys = state.keys.filter((k) => k.id !== ${JSON.stringify(id)})`);
  pending[4].resolve({ ok: true, checked: 1, servers: [LLAMA] });
  assert.deepEqual(JSON.parse(await gone), []);
  page.window.close();
});

test("a chat turn runs on the llama.cpp server that lists the model", async () => {
  const seen = [];
  const { ev, page } = await ollamaPage(() => ({ ok: true, checked: 2, servers: [OLLAMA, LLAMA] }), (payload) => {
    seen.push(payload);
    return { status: 200, body: { choices: [{ message: { content: "Готово." } }], usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 } } };
  });
  const k = key("ollama", { secret: "", baseUrl: "" });
  const r = JSON.parse(await ev(`callLLM(${JSON.stringify(k)}, "models/gemma.gguf", [{ role: "user", content: "hi" }], null, { rawSystem: "S", temperature: 0.5 }).then((r) => JSON.stringify(r))`));
  assert.equal(r.text, "Готово.");
  const turn = seen.filter((p) => p.method === "POST");
  assert.equal(turn.length, 1);
  assert.equal(turn[0].url, "http://127.0.0.1:8080/v1/chat/completions");
  assert.deepEqual(JSON.parse(turn[0].bodyText).messages, [{ role: "system", content: "S" }, { role: "user", content: "hi" }]);
  page.window.close();
});
