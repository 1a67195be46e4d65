// Hexaforge projects, vault plans and drawers in Chromium, framed by the main
// page that kelvaris-headless serves, on an OpenAI key whose chat completions
// reach the provider fake. The desktop vault is a temporary folder registered in the
// Obsidian app's list at Documents/Kelvaris: a new project binds its plan
// there, the first turn drafts Plan.md, a later turn reads what is on disk.
// The drawers: an agents command sends three role prompts, the terminal tab
// runs a command in the working folder, the notes tab lists the vault.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { mkdirSync, writeFileSync, readFileSync, existsSync, readdirSync } from "node:fs";
import { ROOT } from "../support/page.mjs";
import { tempHome, launchBrowser, startChild, openHexaforge, startFakedHost, stopAll } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");

let home;
let browser;
let providers;
let fake;
let host;
let vault;
let work;

const script = (line) => providers.ask(JSON.stringify(Object.assign({ method: "POST", path: "" }, line)));
// The key's models answer through the Responses API.
const answer = (text) => ({
  body: JSON.stringify({ output: [{ type: "message", content: [{ type: "output_text", text }] }], usage: { input_tokens: 12, output_tokens: 5, total_tokens: 17 } }),
});
const requests = async () => {
  const got = await providers.ask("requests");
  return typeof got === "string" ? JSON.parse(got) : got;
};

before(async () => {
  home = tempHome();
  vault = join(home.dir, "Documents", "Kelvaris");
  work = join(home.dir, "work");
  mkdirSync(join(vault, "Notes"), { recursive: true });
  mkdirSync(work, { recursive: true });
  writeFileSync(join(vault, "Notes", "Ideas.md"), "# Ideas\n");
  mkdirSync(join(home.dir, "config", "obsidian"), { recursive: true });
  writeFileSync(join(home.dir, "config", "obsidian", "obsidian.json"), JSON.stringify({ vaults: { a1b2c3: { path: vault, ts: 1 } } }));
  writeFileSync(join(home.dir, "dialog.json"), JSON.stringify({ answer: work }));
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  fake = JSON.parse(await providers.next());
  host = await startFakedHost(home, fake, { SHELL: "/bin/sh", KELVARIS_FAKE_DIALOG: join(home.dir, "dialog.json") });
  const now = Date.now();
  const res = await fetch(`${host.origin}/api/state`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify({
      keys: [{ id: "oa", provider: "openai", label: "OpenAI", secret: "sk-openai-test", baseUrl: "",
        validation: { status: "connected", message: "", models: ["gpt-6.2-sol"], checkedAt: now } }],
      chats: [],
      prefs: { activeKeyId: "oa", activeModel: "gpt-6.2-sol", lang: "ru", showSnow: false },
    }),
  });
  assert.equal((await res.json()).ok, true);
  browser = await launchBrowser();
});

after(async () => {
  await stopAll({ browser, host, providers, home });
});

const openHexa = () => openHexaforge(browser.context, host, "6.2");

test("the plan road: a new project binds Plan.md in the desktop vault, the first turn drafts it, the next reads it", async () => {
  await script({ bodyContains: "Draft or update the project plan", replies: [answer("# План\n- [ ] шаг один")] });
  await script({ bodyContains: "ЦЕЛЬ-ПЛАН", replies: [answer("Готово по плану")] });
  const { page, frame, errors, frameRequests } = await openHexa();

  await frame.click('[data-view-btn="projects"]');
  await frame.fill("#hxNewProjectName", "Сайт/Магазин: v2");
  await frame.click("#hxCreateProjectBtn");
  await frame.waitForSelector("#hxPlanCard");
  const planPath = await frame.inputValue("#hxPlanPath");
  assert.match(planPath, /^Projects\/Сайт-Магазин- v2-[0-9a-f-]{10}\/Plan\.md$/);
  await frame.waitForFunction(() => document.getElementById("hxPlanVault").textContent.endsWith("/Documents/Kelvaris"));

  await frame.fill("#hxProjectInput", "ЦЕЛЬ-ПЛАН: собрать витрину");
  await frame.press("#hxProjectInput", "Enter");
  await frame.waitForFunction(() => [...document.querySelectorAll("#messages .hx-msg-text")].some((n) => n.textContent === "Готово по плану"), null, { timeout: 15000 });
  const file = join(vault, planPath);
  assert.equal(readFileSync(file, "utf8"), "# План\n- [ ] шаг один");
  let sent = await requests();
  const turn = sent.filter((r) => r.body.includes("ЦЕЛЬ-ПЛАН") && !r.body.includes("Draft or update")).at(-1);
  assert.ok(turn.body.includes("[Project plan from Obsidian."), "the turn carries the plan");
  assert.ok(turn.body.includes("шаг один"));

  // The plan changed on disk: the next turn reads the new text.
  writeFileSync(file, "# План\n- [x] шаг один\n- [ ] ШАГ-ДВА");
  await frame.fill("#promptInput", "ЦЕЛЬ-ПЛАН дальше");
  await frame.press("#promptInput", "Enter");
  await frame.waitForFunction(() => document.querySelectorAll("#messages .hx-copy-btn").length === 2, null, { timeout: 15000 });
  sent = await requests();
  assert.ok(sent.at(-1).body.includes("ШАГ-ДВА"), "the later turn read the plan from disk");
  assert.equal(sent.filter((r) => r.body.includes("Draft or update the project plan")).length, 1, "one draft only");

  // The vault view lists the vault's notes and the project's plan link.
  await frame.evaluate(() => showView("notes"));
  await frame.waitForFunction(() => [...document.querySelectorAll("#hxVaultNotes .hx-vault-note-title")].some((n) => n.textContent === "Ideas"));
  assert.match(await frame.textContent("#hxVaultProjects"), /Сайт\/Магазин: v2.*Plan\.md/);
  assert.deepEqual(frameRequests.filter((u) => u.includes("/api/")), [], "the frame itself calls no route");
  assert.deepEqual(errors, []);
  await page.close();
});

test("the drawers: three role prompts reach the provider, a terminal runs in the folder, the notes tab lists the vault", async () => {
  await script({ bodyContains: "агент Kelvaris", replies: [answer("Агент ответил")] });
  const { page, frame, errors } = await openHexa();

  await frame.fill("#promptInput", "/agent 3 /roles code, review -- ДОБАВИТЬ-ПРОВЕРКУ ввода");
  await frame.press("#promptInput", "Enter");
  await frame.waitForFunction(() => document.getElementById("hxAgentsPill").textContent === "Нет активных", null, { timeout: 15000 });
  const replies = await frame.evaluate(() => hexaData.agents.map((a) => a.messages.at(-1).text));
  assert.deepEqual(replies, ["Агент ответил", "Агент ответил", "Агент ответил"]);
  const roles = (await requests())
    .filter((r) => r.body.includes("ДОБАВИТЬ-ПРОВЕРКУ"))
    .map((r) => /Твоя роль: (\w+)\./.exec(r.body)[1])
    .sort();
  assert.deepEqual(roles, ["Code", "Code", "Review"]);
  assert.deepEqual(await frame.evaluate(() => [...document.querySelectorAll("#hxAgentsChooser .hx-agent-handle")].map((n) => n.textContent)), ["+", "@code 1", "@review 2", "@code 3"]);

  // The working folder through the host's dialog, then a terminal in it.
  await frame.hover("#hxWorkspaceHandle");
  await frame.click('[data-ws-open="folder"]');
  await frame.click("#hxWsPickFolder");
  await frame.waitForFunction((w) => document.getElementById("hxWsFolder").textContent === w, work);
  await frame.click('[data-ws-type="overview"]');
  await frame.click('[data-ws-open="terminal"]');
  await frame.waitForSelector(".hx-ws-terminal .xterm-helper-textarea", { timeout: 15000 });
  await frame.click(".hx-ws-terminal .xterm");
  await page.keyboard.type("pwd > hexa-pwd.txt\n");
  const deadline = Date.now() + 10000;
  while (!existsSync(join(work, "hexa-pwd.txt")) && Date.now() < deadline) await page.waitForTimeout(100);
  assert.equal(readFileSync(join(work, "hexa-pwd.txt"), "utf8").trim(), work);

  await frame.click('[data-ws-type="overview"]');
  await frame.click('[data-ws-open="notes"]');
  await frame.waitForFunction(() => [...document.querySelectorAll("#hxWsContent .hx-vault-note-title")].some((n) => n.textContent === "Ideas"));
  assert.ok(readdirSync(vault).includes("Notes"));
  assert.deepEqual(errors, []);
  await page.close();
});
