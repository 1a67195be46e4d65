// Provider keys: the check against the provider and its status texts, the
// keys dialog, model lists and their caps, the pickers and the effort levels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage, key } from "./support/chat.mjs";

const CATALOGUE = `
  PROVIDERS.custom = { name: "Custom API", baseUrl: "", models: [] };
  PROVIDERS.openrouter = { name: "OpenRouter", baseUrl: "https://or.test/api/v1", models: ["openrouter/free", "google/gemini-4-neon", "nvidia/x:free", "z-ai/glm-5.4"] };
  PROVIDERS.gemini = { name: "Google Gemini", baseUrl: "https://gem.test/v1beta", models: ["gemini-3.5-flash-lite", "gemini-4-hydrogen"] };
  PROVIDERS.openai = { name: "OpenAI", baseUrl: "https://oai.test/v1", models: ["gpt-5.6-luna", "gpt-6.1-sol"] };
  PROVIDERS.anthropic = { name: "Anthropic Claude", baseUrl: "https://ant.test/v1", models: ["claude-sonnet-5-5"] };
  PROVIDERS.cloudflare = { name: "Cloudflare Workers AI", baseUrl: "https://cf.test/client/v4/accounts/{account}/ai/v1", models: [] };
  PROVIDERS.ollama = { name: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", models: [] };
  PROVIDERS.deepseek = { name: "DeepSeek", baseUrl: "https://ds.test/v1", models: ["deepseek-v4-flash"] };
`;

async function page(providers, data) {
  const p = await chatPage({ providers, data });
  p.ev(CATALOGUE);
  return p;
}

test("the check request per provider", async () => {
  const { ev, page: pg } = await page();
  const cases = [
    ["anthropic", "sk-ant", "", "https://ant.test/v1/models?limit=100", { "x-api-key": "sk-ant", "anthropic-version": "2023-06-01", "anthropic-dangerous-direct-browser-access": "true" }],
    ["gemini", "a b&c", "", "https://gem.test/v1beta/models?pageSize=100&key=a%20b%26c", {}],
    ["openrouter", "sk-or", "", "https://or.test/api/v1/key", { Authorization: "Bearer sk-or" }],
    ["cloudflare", "acc:tok", "", "https://cf.test/client/v4/user/tokens/verify", { Authorization: "Bearer tok" }],
    ["cloudflare", "tokonly", "", "https://cf.test/client/v4/user/tokens/verify", { Authorization: "Bearer tokonly" }],
    ["ollama", "", "http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/api/tags", {}],
    ["custom", "s", "http://127.0.0.1:9/v1//", "http://127.0.0.1:9/v1/models", { Authorization: "Bearer s" }],
    ["custom", "", "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/models", {}],
    ["custom", "s", "", "", {}],
  ];
  for (const [provider, secret, base, url, headers] of cases) {
    const r = JSON.parse(ev(`JSON.stringify(providerValidationRequest(${JSON.stringify(provider)}, ${JSON.stringify(secret)}, ${JSON.stringify(base)}))`));
    assert.equal(r.url, url, `${provider} ${secret}`);
    assert.deepEqual(r.headers, headers, `${provider} ${secret}`);
  }
  pg.window.close();
});

test("check results: status table", async () => {
  let reply = null;
  const { ev, clock, page: pg } = await page(async () => (typeof reply === "function" ? reply() : reply));
  // The table's texts as the page writes them, in Russian.
  ev(`state.lang = "ru"`);
  const cases = [
    [{ status: 200, body: { data: [{ id: "m1" }, { id: "m2" }, "m3"] } }, "connected", "Custom API · 3 моделей доступно"],
    [{ status: 200, body: { data: [] } }, "connected", "Custom API · ключ принят"],
    [{ status: 200, body: { success: false, error: { message: "key   disabled\n now" } } }, "error", "Custom API: ошибка сети при проверке — key disabled now"],
    [{ status: 200, body: { data: { status: "disabled" } } }, "error", "Custom API: ошибка сети при проверке — Провайдер отклонил ключ"],
    [{ status: 401, body: { error: { message: "bad key" } } }, "error", "Custom API: неверный или отозванный ключ (401). Создайте новый ключ в кабинете провайдера · bad key"],
    [{ status: 403, body: {} }, "error", "Custom API: доступ запрещён (403). У ключа нет прав на модели или аккаунт ограничен"],
    [{ status: 404, body: { detail: "nope" } }, "error", "Custom API: endpoint или модели не найдены (404). Проверьте Base URL и доступ к моделям · nope"],
    [{ status: 429, body: { message: "slow down" } }, "error", "Custom API: проверка отложена: провайдер ограничил запросы (429): slow down"],
    [{ status: 503, body: { errors: [{ message: "down" }] } }, "error", "Custom API: сервис провайдера недоступен (503). Повторите проверку позже · down"],
    [{ status: 418, body: {} }, "error", "Custom API: проверка не прошла (HTTP 418)"],
    [null, "error", "Custom API: ошибка сети при проверке — Couldn't connect to server"],
  ];
  const k = JSON.stringify(key("custom", { baseUrl: "http://127.0.0.1:9/v1" }));
  for (const [r, status, message] of cases) {
    reply = r;
    const pending = ev(`validateKeyRemote(${k})`);
    await clock.advance(10);
    const res = await pending;
    assert.equal(res.status, status, message);
    assert.equal(res.message, message);
  }
  // No answer within 15 s: the check gives up.
  reply = () => new Promise(() => {});
  const pending = ev(`validateKeyRemote(${k})`);
  await clock.advance(15000);
  const res = await pending;
  assert.deepEqual([res.status, res.message], ["error", "Custom API: проверка не ответила за 15 секунд — сеть или прокси недоступны"]);
  assert.deepEqual(JSON.parse(ev(`JSON.stringify(validateKeyRemote.length)`)), 1);
  const empty = await ev(`validateKeyRemote(${JSON.stringify(key("custom", { secret: "  ", baseUrl: "http://127.0.0.1:9" }))})`);
  assert.equal(empty.message, "Пустой ключ: вставьте секрет провайдера");
  const nobase = await ev(`validateKeyRemote(${JSON.stringify(key("custom"))})`);
  assert.equal(nobase.message, "Не указан Base URL — заполните адрес OpenAI-compatible API");
  pg.window.close();
});

test("model lists from a check: filtering and caps", async () => {
  const { ev, page: pg } = await page();
  const gemini = { models: [
    { name: "models/gemini-4-hydrogen", supportedGenerationMethods: ["generateContent"] },
    { name: "models/text-embedding-9", supportedGenerationMethods: ["embedContent"] },
    { name: "models/gemini-x" },
    { name: "models/gemini-embed-2", supportedGenerationMethods: ["generateContent"] },
  ] };
  pg.window.__p = gemini;
  assert.deepEqual([...ev(`providerModelsFromPayload("gemini", window.__p)`)], ["gemini-4-hydrogen", "gemini-x"]);
  pg.window.__p = { data: [" a ", "a", { name: "b" }, { model: "c" }, "whisper-1", "TTS-x", "dall-e-3", "x-image-1", "omni-moderation", "rerank-2", "ok"] };
  assert.deepEqual([...ev(`providerModelsFromPayload("custom", window.__p)`)], ["a", "b", "c", "x-image-1", "ok"].filter((x) => x !== "x-image-1"));
  pg.window.__p = { result: Array.from({ length: 700 }, (_, i) => `m${i}`) };
  assert.equal(ev(`providerModelsFromPayload("custom", window.__p).length`), 500);
  // The catalogue grows to 1,000 at most and never twice with one id.
  ev(`PROVIDERS.custom.models = []`);
  pg.window.__ids = Array.from({ length: 600 }, (_, i) => `x${i}`);
  assert.equal(ev(`mergeProviderModels("custom", window.__ids)`), 600);
  assert.equal(ev(`mergeProviderModels("custom", window.__ids)`), 0);
  pg.window.__ids = Array.from({ length: 600 }, (_, i) => `y${i}`);
  assert.equal(ev(`mergeProviderModels("custom", window.__ids)`), 400);
  assert.equal(ev(`PROVIDERS.custom.models.length`), 1000);
  pg.window.close();
});

// The keys the user added: the bridge keys stand in the list from the start.
const OWN_KEYS = "state.keys.filter((k) => !isLocalAgentProvider(k.provider))";

test("saving keys through the dialog", async () => {
  let status = 401;
  const { ev, $, clock, srv, page: pg } = await page(async (payload) => {
    if (payload.url.endsWith("/models")) return { status, body: status === 200 ? { data: [{ id: "found-1" }] } : { error: { message: "nope" } } };
    return null;
  });
  const fill = (provider, secret, base, label = "") => {
    ev(`openKeysModal(${JSON.stringify(provider)})`);
    $("keySecretInput").value = secret;
    $("keyBaseInput").value = base;
    $("keyLabelInput").value = label;
  };
  // A refused key stays out of the state and the dialog shows the error.
  fill("custom", "sk-live-1234567890", "http://127.0.0.1:9/v1");
  $("saveKeyBtn").click();
  await clock.advance(50);
  assert.equal(ev(`${OWN_KEYS}.length`), 0);
  assert.match($("keyFormStatus").textContent, /^Error · Custom API: invalid or revoked key \(401\)/);
  assert.ok($("keyFormStatus").classList.contains("tone-rose"));
  assert.equal($("saveKeyBtn").disabled, false);
  // A good key is stored, checked, selected with the model it found.
  status = 200;
  $("saveKeyBtn").click();
  await clock.advance(300);
  assert.equal(ev(`${OWN_KEYS}.length`), 1);
  const saved = ev(`${OWN_KEYS}[0]`);
  assert.equal(saved.validation.status, "connected");
  assert.equal(ev("state.activeKeyId"), saved.id);
  assert.equal(ev("state.activeModel"), "found-1");
  assert.equal($("toast").textContent, "Key checked and saved");
  assert.equal(srv.saves.at(-1).body.keys.find((k) => k.id === saved.id).secret, "sk-live-1234567890");
  // Without a check: "unchecked" and selected.
  fill("custom", '  Bearer "sk-other-abcdefghij"  ', "http://127.0.0.1:9/v1", "Second");
  $("skipKeyBtn").click();
  await clock.advance(300);
  const second = ev(`${OWN_KEYS}[1]`);
  assert.deepEqual([second.label, second.secret, second.validation.status, second.validation.message], ["Second", "sk-other-abcdefghij", "unchecked", "Сохранён без проверки"]);
  assert.equal(ev("state.activeKeyId"), second.id);
  // Deleting the active key makes the first one active with no model.
  ev("state.activeModel = 'x'");
  const rows = [...$("savedKeysList").querySelectorAll(".saved-key-row[data-key-id]")].filter((r) => !r.dataset.keyId.startsWith("def_"));
  assert.equal(rows.length, 2);
  [...rows[1].querySelectorAll("button")].find((b) => b.textContent === "Delete").click();
  await clock.advance(10);
  assert.deepEqual([ev(`${OWN_KEYS}.length`), ev("state.activeKeyId"), ev("state.activeModel")], [1, ev("state.keys[0].id"), ""]);
  assert.equal($("toast").textContent, "Key deleted");
  // A second Ollama key with the same label and an automatic address updates the first.
  for (let i = 0; i < 2; i++) {
    fill("ollama", "", "", "Local");
    $("saveKeyBtn").click();
    await clock.advance(50);
  }
  assert.equal(ev("state.keys.filter((k) => k.provider === 'ollama').length"), 1);
  pg.window.close();
});

test("the masked secret and the check badges", async () => {
  const { ev, page: pg } = await page();
  const cases = [["sk-abcdefghijklmnop", "sk-ab••••mnop"], ["short", "••••••"], ["123456789", "••••••"], ["1234567890", "12345••••7890"]];
  for (const [secret, masked] of cases) assert.equal(ev(`maskKey(${JSON.stringify(secret)})`), masked);
  for (const [status, label] of [["connected", "Connected"], ["checking", "Checking"], ["error", "Error"], ["unchecked", "Not checked"], [undefined, "Not checked"]]) {
    assert.equal(ev(`keyValidationLabel(${JSON.stringify(status)})`), label);
  }
  pg.window.close();
});

test("model buckets, paid models hidden, own models and the remembered choice", async () => {
  const { ev, page: pg } = await page();
  ev(`liveFreeOpenRouterModels = [{ id: "deepseek/deepseek-v9:free", name: "DeepSeek V9 (free)" }]`);
  const or = key("openrouter", { id: "kor", customModel: "my/own-model" });
  pg.window.__k = or;
  ev("state.showPaidModels = false");
  const items = JSON.parse(ev("JSON.stringify(modelChoices(window.__k).map((i) => [i.model, i.label, i.free ?? null, !!i.custom]))"));
  assert.deepEqual(items, [
    ["openrouter/free", "Auto Free (router)", true, false],
    ["deepseek/deepseek-v9:free", "DeepSeek V9", true, false],
    ["nvidia/x:free", "nvidia/x:free", true, false],
    ["my/own-model", "my/own-model · своя", null, true],
  ]);
  ev("state.showPaidModels = true");
  assert.ok(ev("modelChoices(window.__k).map((i) => i.model)").includes("z-ai/glm-5.4"));
  // Gemini labels, custom endpoints' unknown pricing.
  pg.window.__g = key("gemini", { id: "kg" });
  assert.deepEqual([...ev("modelChoices(window.__g).map((i) => i.label)")], ["Gemini 3.5 Flash Lite", "Gemini 4 Hydrogen"]);
  ev(`PROVIDERS.custom.models = ["m1"]`);
  pg.window.__c = key("custom", { id: "kc" });
  assert.equal(ev("modelChoices(window.__c)[0].free"), null);
  // Switching providers restores each provider's last model.
  pg.window.__o = key("openai", { id: "ko" });
  ev("state.keys = [window.__g, window.__o]");
  ev(`applyProviderSelection("gemini", window.__g, "gemini-4-hydrogen")`);
  ev(`applyProviderSelection("openai", window.__o)`);
  assert.equal(ev("state.activeModel"), "gpt-5.6-luna");
  ev(`applyProviderSelection("gemini", window.__g)`);
  assert.deepEqual([ev("state.activeKeyId"), ev("state.activeModel")], ["kg", "gemini-4-hydrogen"]);
  pg.window.close();
});

test("the provider menu: one entry per provider, key rows, model words", async () => {
  const { ev, $, page: pg } = await page();
  pg.window.__keys = [1, 2, 3].map((i) => key("gemini", { id: `g${i}`, label: `G${i}`, validation: { status: "connected", message: "ok", models: [] } }));
  ev("state.keys = window.__keys; state.activeKeyId = 'g2'; state.activeModel = 'gemini-4-hydrogen'; state.lang = 'en'; renderKeysUI();");
  const menu = $("keyMenu");
  assert.equal(menu.querySelectorAll(".provider-entry").length, 1);
  assert.deepEqual([...menu.querySelectorAll(".provider-key-row")].map((b) => b.textContent), ["G1", "✓ G2", "G3"]);
  assert.match(menu.querySelector(".provider-entry").textContent, /Connected · 2 models/);
  assert.equal($("keysCountBadge").textContent, "3");
  assert.equal($("keyPickerLabel").textContent, "Google Gemini");
  const words = [[1, "модель"], [2, "модели"], [5, "моделей"], [11, "моделей"], [12, "моделей"], [21, "модель"], [22, "модели"], [111, "моделей"]];
  ev("state.lang = 'ru'");
  for (const [n, w] of words) assert.equal(ev(`modelWord(${n})`), w, String(n));
  // A click on a key row selects that key.
  menu.querySelectorAll(".provider-key-row")[2].click();
  assert.equal(ev("state.activeKeyId"), "g3");
  pg.window.close();
});

const EFFORT_CASES = [
  ["deepseek", "deepseek-v4-pro", ["none", "low", "high", "max"], "high"],
  ["custom", "deepseek-v4-pro", [], ""],
  ["deepseek", "deepseek-chat", [], ""],
  ["claude-subscription", "claude-sonnet-5-5", ["low", "medium", "high", "xhigh", "max"], "medium"],
  ["openai-subscription", "gpt-6-luna", ["low", "medium", "high", "xhigh", "max"], "medium"],
  ["openai", "gpt-6-luna", ["none", "low", "medium", "high", "xhigh", "max"], "medium"],
  ["openai", "gpt-6-sol", ["none", "low", "medium", "high", "xhigh", "max"], "medium"],
  ["openai", "gpt-6.2-sol-codex", ["low", "medium", "high", "xhigh", "max"], "medium"],
  ["openai", "gpt-5.2-2026-01-01", ["none", "low", "medium", "high", "xhigh"], "medium"],
  ["openai", "gpt-5", ["low", "medium", "high"], "medium"],
  ["openai", "gpt-5.6-luna-high", ["none", "low", "medium", "high", "xhigh", "max"], "medium"],
  ["openai", "claude-sonnet-5-5", [], ""],
  ["gemini", "gemini-4-hydrogen-preview", ["low", "medium", "high", "xhigh"], "medium"],
  ["gemini", "gemini-3.5-flash-lite-latest", ["minimal", "low", "medium", "high"], "medium"],
  ["openrouter", "google/gemini-3.8-flash", ["low", "medium", "high"], "medium"],
  ["openrouter", "x-ai/grok-4.3", ["none", "low", "medium"], "medium"],
  ["openrouter", "x-ai/grok-4.5", ["low", "medium", "high"], "medium"],
  ["custom", "x", [], ""],
  ["grok", "grok-4.7-fast", ["low", "medium", "high", "xhigh"], "medium"],
  ["grok", "grok-imagine-image-2.0", [], ""],
  ["antigravity-local", "gemini-4-hydrogen-high", ["low", "medium", "high", "xhigh"], "medium"],
  ["grok-cli", "grok-4.7", [], ""],
  ["ollama", "glm-5.4", [], ""],
  ["anthropic", "claude-haiku-5-5", ["low", "medium", "high", "xhigh", "max"], "medium"],
  ["anthropic", "claude-haiku-4", [], ""],
];

test("effort options and the preselected level", async () => {
  const { ev, page: pg } = await page();
  ev(`state.subscriptionEfforts = { "claude-subscription": { "claude-sonnet-5-5": ["none", "minimal", "low", "medium", "high", "xhigh", "max"] } }`);
  for (const [provider, model, levels, chosen] of EFFORT_CASES) {
    const opts = [...ev(`modelEffortOptions(${JSON.stringify(provider)}, ${JSON.stringify(model)})`)];
    assert.deepEqual(opts, levels, `${provider} ${model}`);
    assert.equal(ev(`selectedModelEffort(${JSON.stringify(provider)}, ${JSON.stringify(model)})`), chosen, `${provider} ${model}`);
  }
  // OpenRouter's own catalogue wins for the exact id.
  pg.window.__models = [
    { id: "a/b", reasoning: { supported_efforts: ["high", "low", "bogus"], mandatory: false } },
    { id: "a/c", reasoning: { supported_efforts: null, mandatory: true } },
    { id: "a/gpt-5" },
  ];
  ev("readOpenRouterEfforts(window.__models)");
  assert.deepEqual([...ev(`modelEffortOptions("openrouter", "a/b")`)], ["low", "high"]);
  assert.deepEqual([...ev(`modelEffortOptions("openrouter", "a/c")`)], ["minimal", "low", "medium", "high", "xhigh", "max"]);
  assert.deepEqual([...ev(`modelEffortOptions("openrouter", "a/gpt-5")`)], []);
  assert.equal(ev(`selectedModelEffort("x", "y", ["a", "b", "c", "d"])`), "b");
  pg.window.close();
});

test("the effort button follows the active model and stores the choice", async () => {
  const { ev, $, clock, page: pg } = await page();
  pg.window.__k = key("deepseek", { id: "kd", validation: { status: "connected", message: "", models: [] } });
  ev("state.keys = [window.__k]; state.activeKeyId = 'kd'; state.activeModel = 'deepseek-v4-pro'; renderKeysUI();");
  assert.equal($("effortWrap").classList.contains("hidden"), false);
  assert.equal($("effortToggleBtn").textContent, "High ▾");
  $("effortToggleBtn").click();
  const items = [...$("effortMenu").querySelectorAll("[data-effort]")].map((b) => b.dataset.effort);
  assert.deepEqual(items, ["none", "low", "high", "max"]);
  $("effortMenu").querySelector('[data-effort="max"]').click();
  await clock.advance(200);
  assert.equal(ev(`state.modelEfforts["deepseek::deepseek-v4-pro"]`), "max");
  assert.equal($("effortToggleBtn").textContent, "Max ▾");
  ev("state.activeModel = 'deepseek-chat'; updateEffortUI();");
  assert.equal($("effortWrap").classList.contains("hidden"), true);
  // An old single index becomes the level of the active model once.
  ev("state.activeModel = 'deepseek-v4-pro'; state.modelEfforts = {}; state.effortIdx = 3; migrateEffortLevels();");
  assert.equal(ev(`state.modelEfforts["deepseek::deepseek-v4-pro"]`), "max");
  ev("state.modelEfforts = {}; state.effortIdx = 1; migrateEffortLevels();");
  assert.equal(ev(`state.modelEfforts["deepseek::deepseek-v4-pro"]`), "high", "medium is not offered: the preselected level");
  pg.window.close();
});

test("composer menu placement", async () => {
  const { ev, page: pg } = await page();
  const cases = [
    // anchor near the bottom: opens upward with the space above
    [{ top: 700, bottom: 730, left: 100 }, { width: 1200, height: 800 }, 380, false, { down: false, width: 380, maxHeight: 440, left: 100, top: 254 }],
    // anchor near the top: opens downward
    [{ top: 120, bottom: 150, left: 1100 }, { width: 1200, height: 800 }, 350, false, { down: true, width: 350, maxHeight: 440, left: 842, top: 156 }],
    // narrow window: width and left held inside
    [{ top: 500, bottom: 530, left: 5 }, { width: 300, height: 600 }, 380, false, { down: false, width: 284, maxHeight: 440, left: 8, top: 54 }],
    // project workspace prefers downward when the space below holds 220
    [{ top: 300, bottom: 330, left: 10 }, { width: 1200, height: 800 }, 210, true, { down: true, width: 210, maxHeight: 440, left: 10, top: 336 }],
    // a short menu opening upward ends 6 px above its anchor, not 440 px up
    [{ top: 700, bottom: 730, left: 100 }, { width: 1200, height: 800 }, 380, false, { down: false, width: 380, maxHeight: 440, left: 100, top: 494 }, 200],
    // a tall one is held to the space it may take
    [{ top: 700, bottom: 730, left: 100 }, { width: 1200, height: 800 }, 380, false, { down: false, width: 380, maxHeight: 440, left: 100, top: 254 }, 900],
  ];
  for (const [anchor, viewport, width, project, want, content] of cases) {
    pg.window.__a = [anchor, viewport, width, project, content];
    assert.deepEqual(JSON.parse(ev("JSON.stringify(composerMenuPlacement(...window.__a))")), want, JSON.stringify(anchor));
  }
  pg.window.close();
});

test("check all, and a key deleted during its check stays deleted", async () => {
  let hold = null;
  const { ev, $, clock, page: pg } = await page(async (payload) => {
    if (hold && payload.url.includes("slow")) await hold;
    return payload.url.includes("good") ? { status: 200, body: { data: ["a"] } } : { status: 401, body: {} };
  });
  pg.window.__keys = [
    key("custom", { id: "g", label: "Good", baseUrl: "http://127.0.0.1:9/good" }),
    key("custom", { id: "b", label: "Bad", baseUrl: "http://127.0.0.1:9/bad" }),
  ];
  ev("state.keys = window.__keys; renderKeysUI();");
  $("validateAllKeysBtn").click();
  await clock.advance(100);
  assert.equal($("toast").textContent, "Keys checked: 2 · Connected: 1 · Error: 1");
  assert.deepEqual([ev("state.keys[0].validation.status"), ev("state.keys[1].validation.status")], ["connected", "error"]);
  assert.ok(ev("PROVIDERS.custom.models").includes("a"));
  // While a check runs the key reads "checking"; removed meanwhile, its result is dropped.
  let release;
  hold = new Promise((r) => (release = r));
  pg.window.__slow = key("custom", { id: "s", label: "Slow", baseUrl: "http://127.0.0.1:9/slow" });
  ev("state.keys.push(window.__slow)");
  const pending = ev("validateAndStoreKey(window.__slow)");
  await clock.advance(10);
  assert.equal(ev("window.__slow.validation.status"), "checking");
  ev("state.keys = state.keys.filter((k) => k.id !== 's')");
  release();
  await clock.advance(10);
  await pending;
  assert.equal(ev("window.__slow.validation.status"), "checking");
  assert.equal(ev("state.keys.length"), 2);
  pg.window.close();
});

test("composer menus: one open at a time, keys, outside click, choosing a model", async () => {
  const { ev, $, doc, win, page: pg } = await page();
  pg.window.__k = key("gemini", { id: "kg", validation: { status: "connected", message: "", models: [] } });
  ev("state.keys = [window.__k]; state.activeKeyId = 'kg'; state.activeModel = 'gemini-3.5-flash-lite'; renderKeysUI();");
  const keydown = (k) => doc.dispatchEvent(new win.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  $("modelPickerBtn").click();
  assert.equal($("modelMenu").classList.contains("hidden"), false);
  assert.ok(doc.body.classList.contains("model-menu-open"), "the page behind is dimmed");
  $("keyPickerBtn").click();
  assert.equal($("modelMenu").classList.contains("hidden"), true, "opening one closes the other");
  assert.equal($("keyMenu").classList.contains("hidden"), false);
  $("keyPickerBtn").click();
  $("modelPickerBtn").click();
  // Arrow keys move among the menu's buttons, wrapping; Escape returns to the anchor.
  const buttons = () => [...$("modelMenu").querySelectorAll("button")];
  for (const b of buttons()) Object.defineProperty(b, "offsetParent", { get: () => doc.body });
  keydown("ArrowDown");
  assert.equal(doc.activeElement, buttons()[0]);
  keydown("ArrowUp");
  assert.equal(doc.activeElement, buttons().at(-1));
  keydown("Escape");
  assert.equal($("modelMenu").classList.contains("hidden"), true);
  assert.equal(doc.activeElement, $("modelPickerBtn"));
  // A click outside closes; a model click selects, remembers and tells.
  $("modelPickerBtn").click();
  doc.body.dispatchEvent(new win.Event("pointerdown", { bubbles: true }));
  assert.equal($("modelMenu").classList.contains("hidden"), true);
  $("modelPickerBtn").click();
  $("modelMenu").querySelector('[data-model="gemini-4-hydrogen"]').click();
  assert.equal(ev("state.activeModel"), "gemini-4-hydrogen");
  assert.equal(ev("state.lastModelByProvider.gemini"), "gemini-4-hydrogen");
  assert.equal($("modelPickerLabel").textContent, "gemini-4-hydrogen");
  assert.equal($("toast").textContent, "Google Gemini · gemini-4-hydrogen");
  assert.equal($("effortToggleBtn").textContent, "Medium ▾");
  pg.window.close();
});

test("a hand-entered Ollama address", async () => {
  const { ev, page: pg } = await page();
  const cases = [
    ["127.0.0.1:11500", "http://127.0.0.1:11500"],
    ["http://box.lan:11434/", "http://box.lan:11434"],
    ["https://gpu.example/ollama//", "https://gpu.example/ollama"],
    ["", ""],
    ["ftp://box:21", null],
    ["http://user:pw@box:11434", null],
    ["http://box:11434/?x=1", null],
    ["http://box:11434/#frag", null],
    ["javascript:alert(1)", null],
  ];
  for (const [input, want] of cases) assert.equal(ev(`normalizeOllamaAddress(${JSON.stringify(input)})`), want, input);
  pg.window.close();
});
