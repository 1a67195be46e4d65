// The Claude subscription road in Chromium against kelvaris-headless: the
// page's sign-in dialog starts Claude Code's login, shows the sign-in address
// the tool prints, hands it the code the user pastes, and reports the
// subscription connected once the tool has left its login behind; the key
// comes with the tool's model catalogue, and a chat turn on it is answered by
// the tool run with the stored login. "claude" is the fake command-line tool
// (tests/fakes/main_fake_cli.cpp), first on the host's PATH and following the
// scenario written here. Nothing leaves 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { bootApp, launchBrowser, startHost, tempHome } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const FAKE_CLI = process.env.KELVARIS_FAKE_CLI_PATH || join(BUILD_DIR, "tests/fake_cli");
const KEY_ID = "claude-subscription";
const MARKER = "@kelvaris-vault";
const SIGN_IN_URL = "https://claude.ai/oauth/authorize?code=true&state=e2e-state";
const CODE = "pasted-code-7d41#e2e-state";
// The login the fake leaves behind carries the pasted code in its token.
const TOKEN_PREFIX = "sk-ant-oat01-";
const MODEL = "claude-opus-4-5-20251101";
const ANSWER = "Ответ Claude";
// Generous: the machine may be a loaded 2-core runner.
const WAIT = { timeout: 60000 };

// What the fake does for each way the host runs "claude".
function scenario(record) {
  const catalogue = {
    type: "control_response",
    response: {
      subtype: "success",
      request_id: "kelvaris-catalog",
      response: {
        commands: [],
        models: [
          { value: "default", description: "Default (recommended) · Opus" },
          {
            value: "opus",
            resolvedModel: MODEL,
            description: "Opus 4.5 · Most capable for complex work",
            supportedEffortLevels: ["low", "medium", "high"],
          },
        ],
      },
    },
  };
  const credentials = JSON.stringify({
    claudeAiOauth: {
      accessToken: `${TOKEN_PREFIX}\${line}`,
      refreshToken: "sk-ant-ort01-e2e",
      expiresAt: 4102444800000,
      subscriptionType: "max",
    },
  });
  return {
    record,
    rules: [
      { program: "claude", args: ["--version"], actions: [{ print: "2.1.0 (Claude Code)\n" }] },
      {
        program: "claude",
        args: ["auth", "login"],
        actions: [
          { print: "Opening the browser…\n" },
          // The address inside the terminal's escapes, as the tool prints it.
          { print: `\u001b[1m${SIGN_IN_URL}\u001b[0m\n` },
          { print: "Paste code here if prompted > " },
          { read_line: true },
          { write_file: { path: "${CLAUDE_CONFIG_DIR}/.credentials.json", content: credentials } },
          { print: "Login successful.\n" },
        ],
      },
      {
        // The catalogue: reads the initialize request, answers, and stays open.
        program: "claude",
        args_prefix: ["--print", "--input-format", "stream-json"],
        actions: [{ read_line: true }, { print: JSON.stringify(catalogue) + "\n" }, { hang: true }],
      },
      {
        // A chat turn: the prompt on standard input, one result document out.
        program: "claude",
        args_prefix: ["--print", "--output-format", "json"],
        actions: [
          { read_stdin: true },
          {
            print:
              JSON.stringify({
                type: "result",
                is_error: false,
                result: ANSWER,
                usage: { input_tokens: 21, output_tokens: 4, cache_read_input_tokens: 3 },
              }) + "\n",
          },
        ],
      },
    ],
  };
}

// The fake's record: each run's start line followed by what it saw.
function recordedRuns(path) {
  if (!existsSync(path)) return [];
  const runs = [];
  for (const line of readFileSync(path, "utf8").split("\n")) {
    if (!line) continue;
    const entry = JSON.parse(line);
    if (entry.program !== undefined) runs.push(Object.assign(entry, { events: [] }));
    else if (runs.length) runs[runs.length - 1].events.push(entry);
  }
  return runs;
}
const argsStart = (run, ...first) => first.every((arg, i) => run.args[i] === arg);

let folder;
let recordPath;
let home;
let browser;
const savedEnv = {};

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "kv-claude-e2e-"));
  const bin = join(folder, "bin");
  mkdirSync(bin);
  symlinkSync(FAKE_CLI, join(bin, "claude"));
  recordPath = join(folder, "record.jsonl");
  const scenarioPath = join(folder, "scenario.json");
  writeFileSync(scenarioPath, JSON.stringify(scenario(recordPath)));
  // The host reads these when it starts.
  for (const name of ["PATH", "KELVARIS_FAKE_CLI_SCENARIO", "KELVARIS_CONNECT_TO"]) savedEnv[name] = process.env[name];
  process.env.PATH = `${bin}:${process.env.PATH || "/usr/bin:/bin"}`;
  process.env.KELVARIS_FAKE_CLI_SCENARIO = scenarioPath;
  // Nothing leaves the machine: the free model list and the registry
  // look-ups meet a closed port.
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9,registry.npmjs.org:443:127.0.0.1:9";
  for (const name of ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]) delete process.env[name];
  home = tempHome();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (home) home.remove();
  if (folder) rmSync(folder, { recursive: true, force: true });
  for (const [name, value] of Object.entries(savedEnv)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
});

test("Claude subscription: Claude Code's login with a pasted code, key, chat turn", async () => {
  const host = await startHost(home.dir);
  try {
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
    await page.evaluate(() => {
      state.lang = "ru";
      applyLanguage("ru");
    });

    await page.evaluate(() => {
      window.__subReports = [];
      connectSubscription("anthropic", (text, tone) => window.__subReports.push([text, tone]));
    });
    const dialog = page.locator('.modal-root[aria-label="Вход в Claude Pro/Max"]');
    await dialog.waitFor({ state: "visible", ...WAIT });
    await dialog.getByRole("button", { name: "Войти через Claude Code" }).click();

    // The address the tool printed becomes the dialog's link, without its escapes.
    const link = dialog.getByRole("link", { name: "Открыть страницу входа" });
    await link.waitFor({ state: "visible", ...WAIT });
    assert.equal(await link.getAttribute("href"), SIGN_IN_URL);
    assert.equal(await page.evaluate(() => window.__subReports.length), 0);

    // The pasted code reaches the waiting tool; the dialog closes connected.
    await dialog.getByRole("textbox", { name: "Код входа Claude" }).fill(`  ${CODE} `);
    await dialog.getByRole("button", { name: "Передать код Claude Code" }).click();
    await page.waitForFunction(() => window.__subReports.some(([text]) => text === "Подключено"), null, WAIT);
    await dialog.waitFor({ state: "detached", ...WAIT });
    const connected = await page.evaluate(() => ({
      entry: state.directSubscriptions.anthropic,
      page: subConnectionState.anthropic,
      reports: window.__subReports,
    }));
    assert.equal(connected.entry.connected, true);
    assert.equal(connected.page, true);
    assert.deepEqual(connected.reports, [["Подключено", "ok"]]);

    const login = recordedRuns(recordPath).filter((r) => r.args.join(" ") === "auth login");
    assert.equal(login.length, 1);
    assert.deepEqual(
      login[0].events.filter((e) => "stdin" in e),
      [{ stdin: CODE }]
    );
    const token = TOKEN_PREFIX + CODE;

    // The key carries the tool's catalogue: the versioned model, its name,
    // alias and efforts.
    const key = await page.evaluate((id) => state.keys.find((k) => k && k.id === id), KEY_ID);
    assert.ok(key, "the catalogue makes the subscription key");
    assert.equal(key.label, "Claude · подписка");
    assert.equal(key.subscription, "anthropic");
    assert.equal(key.secret, MARKER);
    assert.deepEqual(key.validation.models, [MODEL]);
    const catalogue = await page.evaluate((id) => ({
      name: state.subscriptionModelNames.anthropic[id],
      alias: state.subscriptionModelAliases.anthropic.opus,
      efforts: state.subscriptionEfforts["claude-subscription"][id],
    }), MODEL);
    assert.deepEqual(catalogue, { name: "Opus 4.5", alias: MODEL, efforts: ["low", "medium", "high"] });
    const catalogueRuns = recordedRuns(recordPath).filter((r) => argsStart(r, "--print", "--input-format", "stream-json"));
    assert.ok(catalogueRuns.length >= 1);
    for (const run of catalogueRuns) assert.equal(run.env.CLAUDE_CODE_OAUTH_TOKEN, token);

    // A chat turn in "ask" mode is answered by the tool run with the stored login.
    await page.evaluate(
      ({ id, model }) => {
        state.activeKeyId = id;
        state.activeModel = model;
        state.modeIdx = MODES.findIndex((m) => m.id === "ask");
      },
      { id: KEY_ID, model: MODEL }
    );
    await page.fill("#promptInput", "Привет, Claude");
    await page.press("#promptInput", "Enter");
    await page.waitForFunction(() => !state.isGenerating && getActiveChat() && getActiveChat().messages.length === 2, null, WAIT);
    const answer = await page.evaluate(() => getActiveChat().messages[1]);
    assert.equal(answer.content, ANSWER);
    assert.deepEqual([answer.usage.promptTokens, answer.usage.completionTokens], [24, 4]);
    assert.equal(await page.locator("#messagesList .msg-row-ai").last().locator(".msg-prose").textContent(), ANSWER);

    const turns = recordedRuns(recordPath).filter((r) => argsStart(r, "--print", "--output-format", "json"));
    assert.equal(turns.length, 1);
    assert.equal(turns[0].args[turns[0].args.indexOf("--model") + 1], MODEL);
    assert.equal(turns[0].env.CLAUDE_CODE_OAUTH_TOKEN, token);
    const prompt = turns[0].events.find((e) => "stdin" in e);
    assert.ok(prompt && prompt.stdin.includes("Привет, Claude"), JSON.stringify(turns[0].events));

    // The saved state holds the marker, never the token.
    await page.evaluate(() => flushDesktopState());
    const saved = await page.evaluate(() => fetch("/api/state", { cache: "no-store" }).then((r) => r.text()));
    assert.equal(JSON.parse(saved).data.keys.find((k) => k.id === KEY_ID).secret, MARKER);
    assert.equal(saved.includes(token), false);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }
});
