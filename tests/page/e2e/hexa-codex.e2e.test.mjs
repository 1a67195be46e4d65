// The Hexaforge console on a ChatGPT subscription in Chromium, against
// kelvaris-headless with the fake `codex` (tests/fakes/main_fake_cli.cpp)
// first on its PATH and the Codex CLI's own login in the home folder: the
// quotas tab shows the limits the Codex app-server probe reads, a forced
// refresh asks again and the rows follow the language; "Агент" in a folder chosen through the dialog fake runs
// Codex there, its file change is approved in the main page's dialog, the
// reply shows in the console and the next message resumes the thread. The
// subscription's catalogue comes from the provider fake. Nothing leaves
// 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, openHexaforge, startChild, startFakedHost, tempHome, stopAll } from "../support/browser.mjs";
import { expect, jwt, linesRead, note, send } from "../support/fake-cli.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE_CLI = process.env.KELVARIS_FAKE_CLI_PATH || join(BUILD_DIR, "tests/fake_cli");
const WAIT = { timeout: 30000 };
const MODEL = "gpt-6.3-astra-codex";

let folder;
let work;
let recordPath;
let scenarioPath;
let home;
let providers;
let browser;
let host;

const VERSION_RULE = { program: "codex", args: ["--version"], actions: [{ print: "codex-cli 0.180.0\n" }] };

// The quota probe runs in the profile folder, where no script lies: it
// follows the scenario's default, which reads these limits.
function probeAnswers(limits) {
  writeFileSync(scenarioPath, JSON.stringify({
    record: recordPath, rules: [VERSION_RULE],
    default: [
      expect("initialize"), send({ id: 1, result: {} }), expect("initialized"), expect("account/login/start"),
      send({ id: 2, result: {} }), expect("account/rateLimits/read"), send({ id: 6, result: limits }), { hang: true },
    ],
  }));
}

// A turn's job runs in the chosen folder and reads its script there.
function turnScript(threadMethod, turn) {
  writeFileSync(join(work, "fake-cli.json"), JSON.stringify({
    record: recordPath, rules: [VERSION_RULE],
    default: [
      expect("initialize"), send({ id: 1, result: {} }), expect("initialized"), expect("account/login/start"),
      send({ id: 2, result: {} }), expect(threadMethod), send({ id: 3, result: { thread: { id: "th-hexa" } } }),
      expect("turn/start"), send({ id: 4, result: { turn: { id: "tu-1" } } }),
      ...turn,
      note("thread/tokenUsage/updated", { tokenUsage: { total: { inputTokens: 90, outputTokens: 12 } } }),
      note("turn/completed", { turn: { status: "completed" } }),
      { hang: true },
    ],
  }));
}

// The messages the fakes were sent with `method`, in order.
const sent = (method) => linesRead(recordPath).filter((l) => l.includes(`"method":"${method}"`)).map((l) => JSON.parse(l));

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-hexa-codex-"));
  const bin = join(folder, "bin");
  mkdirSync(bin);
  symlinkSync(FAKE_CLI, join(bin, "codex"));
  work = join(folder, "work");
  mkdirSync(work);
  recordPath = join(folder, "record.jsonl");
  scenarioPath = join(folder, "scenario.json");
  writeFileSync(join(folder, "dialog.json"), JSON.stringify({ answer: work }));
  probeAnswers({ rateLimits: { primary: { usedPercent: 25, windowDurationMins: 300, resetsAt: Math.floor(Date.now() / 1000) + 7200 } } });

  // The Codex CLI's own login, which the guest profile reads as the ChatGPT subscription.
  home = tempHome();
  mkdirSync(join(home.dir, ".codex"));
  const exp = Math.floor(Date.now() / 1000) + 3600;
  writeFileSync(join(home.dir, ".codex/auth.json"), JSON.stringify({ auth_mode: "chatgpt", tokens: { access_token: jwt({ exp }), account_id: "acct-hexa" } }));

  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  const fake = JSON.parse(await providers.next());
  providers.send(JSON.stringify({ method: "GET", path: "/backend-api/codex/models", replies: [
    { status: 200, body: JSON.stringify({ models: [{ slug: MODEL, supported_reasoning_levels: [{ effort: "low" }, { effort: "medium" }, { effort: "high" }] }] }) },
  ] }));
  assert.deepEqual(JSON.parse(await providers.next()), { ok: true });
  host = await startFakedHost(home, fake, {
    PATH: `${bin}:/usr/bin:/bin`, CODEX_HOME: "", KELVARIS_FAKE_CLI_SCENARIO: scenarioPath,
    KELVARIS_FAKE_DIALOG: join(folder, "dialog.json"), KELVARIS_CHATGPT_BACKEND_URL: fake.localUrl,
  });
  browser = await launchBrowser();
});
after(async () => {
  await stopAll({ browser, host, providers, home });
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const openHexa = async () => {
  const opened = await openHexaforge(browser.context, host, MODEL);
  await opened.page.evaluate(() => applyLanguage("ru"));
  await opened.frame.waitForFunction(() => state.lang === "ru");
  return opened;
};

// The quota group of the subscription's model: status and each row's label, text and countdown.
const quotaGroup = (frame) =>
  frame.evaluate((model) => {
    const g = [...document.querySelectorAll("#quotaGrid .hx-quota-group")].find((x) => x.querySelector(".hx-quota-group-title").textContent.includes(model));
    if (!g) return null;
    return {
      status: g.querySelector(".hx-quota-status").textContent,
      rows: [...g.querySelectorAll(".hx-quota-row")].map((r) => [
        r.querySelector(".hx-quota-label").textContent, r.querySelector(".hx-quota-left").textContent, !!r.querySelector(".hx-quota-countdown"),
      ]),
    };
  }, MODEL);

test("quotas: the rows the Codex probe reads, and a forced refresh asks again", async () => {
  const { page, frame, errors, frameRequests } = await openHexa();
  const probes = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/runtime/quota")) probes.push(r.frame() === page.mainFrame());
  });
  await frame.click('[data-dash-tab="quotas"]');
  await frame.waitForFunction(() => document.querySelector("#quotaGrid .hx-quota-row"), null, WAIT);
  assert.deepEqual(await quotaGroup(frame), { status: "Доступно", rows: [["5 часов", "75% осталось", true]] });

  // The window ran out: the refresh button asks the probe again at once.
  probeAnswers({ rateLimits: {
    primary: { usedPercent: 100, windowDurationMins: 300, resetsAt: Math.floor(Date.now() / 1000) + 600 },
    secondary: { usedPercent: 40, windowDurationMins: 10080, resetsAt: Math.floor(Date.now() / 1000) + 86400 },
  } });
  const asked = probes.length;
  await frame.click("#quotaRefreshBtn");
  await frame.waitForFunction(() => document.querySelectorAll("#quotaGrid .hx-quota-row").length === 2, null, WAIT);
  assert.equal(probes.length, asked + 1);
  assert.ok(probes.every((fromMain) => fromMain), "the main page asks, never the frame");
  assert.deepEqual(await quotaGroup(frame), { status: "Лимит", rows: [["5 часов", "0% осталось", true], ["7 дней", "60% осталось", true]] });
  assert.equal(sent("account/rateLimits/read").length, probes.length);

  // The rows follow the language without asking again.
  await page.evaluate(() => applyLanguage("en"));
  await frame.waitForFunction(() => document.querySelector("#quotaGrid .hx-quota-label").textContent === "5 hours", null, WAIT);
  assert.deepEqual(await quotaGroup(frame), { status: "Limited", rows: [["5 hours", "0% left", true], ["7 days", "60% left", true]] });
  assert.equal(probes.length, asked + 1);
  await page.evaluate(() => applyLanguage("ru"));
  assert.deepEqual(frameRequests.filter((u) => u.includes("/api/")), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test("Агент in a chosen folder runs Codex there: a file change approved, the reply shown, the thread resumed", async () => {
  const { page, frame, errors, frameRequests } = await openHexa();
  await frame.click("#newChatBtn");

  // The access menu: the folder through the dialog, then "ask first", which turns on "Агент".
  await frame.click("#accessBtn");
  await frame.click("#accessMenu .hx-access-folder");
  await frame.waitForFunction((dir) => document.querySelector("#accessMenu .hx-access-path").textContent === dir, work, WAIT);
  await frame.click('#accessMenu [data-access="ask"]');
  assert.equal(await frame.textContent("#modeBtn"), "Агент");

  const file = join(work, "hello.txt");
  const changes = [{ path: file, kind: { type: "add" }, diff: "Привет\n" }];
  turnScript("thread/start", [
    note("item/started", { item: { type: "fileChange", id: "f1", changes } }),
    send({ id: 0, method: "item/fileChange/requestApproval", params: { itemId: "f1", threadId: "th-hexa", turnId: "tu-1" } }),
    expect({ id: 0 }),
    { write_file: { path: file, content: "Привет\n" } },
    note("item/completed", { item: { type: "fileChange", id: "f1", changes, status: "completed" } }),
    note("item/agentMessage/delta", { delta: "Создал hello.txt." }),
  ]);
  await frame.fill("#promptInput", "Создай файл hello.txt");
  await frame.press("#promptInput", "Enter");

  // The main page asks; while its dialog is open the console is set aside.
  const dialog = page.getByRole("dialog", { name: "Разрешить действие агента?" });
  await dialog.waitFor({ state: "visible", ...WAIT });
  assert.equal(await page.evaluate(() => document.getElementById("hexaShell").classList.contains("frame-suspended")), true);
  assert.match(await dialog.locator(".wb-permission-details pre").textContent(), /hello\.txt/);
  await frame.waitForFunction(() => (document.querySelector("#messages .hx-msg-progress") || {}).textContent === "Ожидает подтверждения", null, WAIT);
  await dialog.getByRole("button", { name: "Разрешить один раз" }).click();
  await frame.waitForFunction(() => document.querySelectorAll("#messages .hx-msg-assistant .hx-copy-btn").length === 1, null, WAIT);
  assert.equal(await frame.textContent("#messages .hx-msg-assistant .hx-msg-text"), "Создал hello.txt.");
  await page.waitForFunction(() => !document.getElementById("hexaShell").classList.contains("frame-suspended"), null, WAIT);
  assert.equal(readFileSync(file, "utf8"), "Привет\n");

  const thread = sent("thread/start").at(-1).params;
  assert.equal(thread.cwd, work);
  assert.deepEqual([thread.model, thread.approvalPolicy, thread.sandbox], [MODEL, "untrusted", "workspace-write"]);
  assert.ok(linesRead(recordPath).includes('{"id":0,"result":{"decision":"accept"}}'), linesRead(recordPath).join("\n"));

  // The next message goes to the same thread, with only the new message.
  turnScript("thread/resume", [note("item/agentMessage/delta", { delta: "Продолжаю." })]);
  await frame.fill("#promptInput", "Теперь проверь его");
  await frame.press("#promptInput", "Enter");
  await frame.waitForFunction(() => document.querySelectorAll("#messages .hx-msg-assistant .hx-copy-btn").length === 2, null, WAIT);
  assert.equal(await frame.textContent("#messages .hx-msg-assistant >> nth=1 >> .hx-msg-text"), "Продолжаю.");
  assert.equal(sent("thread/resume").at(-1).params.threadId, "th-hexa");
  assert.equal(sent("turn/start").at(-1).params.input[0].text, "Теперь проверь его");

  assert.deepEqual(frameRequests.filter((u) => u.includes("/api/")), [], "the frame itself calls no route");
  assert.deepEqual(errors, []);
  await page.close();
});
