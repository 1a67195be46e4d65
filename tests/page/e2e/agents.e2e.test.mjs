// The multi-agent pipeline in a real browser against kelvaris-headless: its
// relay reaches the provider fake, which tells the planner, worker and
// synthesis calls apart by their bodies. The agents panel shows the cards
// live, "■ Стоп" stops the pipeline, and the project memory saved while its
// route is missing survives a restart.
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
let fake;

before(async () => {
  home = tempHome();
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  fake = JSON.parse(await providers.next());
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (providers) await providers.stop();
  if (home) home.remove();
});

async function startHost() {
  const headless = startChild(HEADLESS, {
    HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
    KELVARIS_CONNECT_TO: fake.connectTo, KELVARIS_CA_BUNDLE: fake.caFile,
    https_proxy: "", HTTPS_PROXY: "", http_proxy: "", HTTP_PROXY: "", all_proxy: "", ALL_PROXY: "",
  });
  const { port, token } = JSON.parse(await headless.next());
  return { port, token, origin: `http://127.0.0.1:${port}`, stop: headless.stop };
}

// A rule of the provider fake: requests whose body holds `needle` get `replies`.
const rule = (needle, ...replies) => providers.ask(JSON.stringify({ method: "POST", path: "", bodyContains: needle, replies }));
const chatRequests = async (needle) => {
  const all = await providers.ask("requests");
  return all.filter((r) => String(r.target || "").endsWith("/chat/completions") && String(r.body || "").includes(needle));
};

const PLAN = {
  delegations: [
    { title: "Разбор <b>кавычек</b>", role: "coder", prompt: "Напиши разбор полей в кавычках." },
    { title: "Тесты парсера", role: "tests", prompt: "Составь тесты." },
  ],
  answer: "",
  final_hint: "Проверь пустые строки",
};

test("the pipeline road: live cards, one merged answer, stop, and the project memory over a restart", async (t) => {
  await rule("Ты объединяешь", { text: "Итоговый парсер CSV", delayMs: 200 });
  await rule("Ты — оркестратор", { text: JSON.stringify(PLAN), delayMs: 300 });
  await rule("Общая задача: напиши парсер CSV", { text: "Часть решения", delayMs: 1200 });
  await rule("Общая задача: сделай лендинг", { text: "никогда", delayMs: 20000 });

  let host = await startHost();
  t.after(() => host.stop());
  let { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  await page.evaluate(() => {
    state.lang = "ru";
    applyLanguage("ru");
    state.keys = [{ id: "ds", provider: "deepseek", label: "DS", secret: "sk-ds-test", validation: { status: "connected" } }];
    state.activeKeyId = "ds";
    state.activeModel = "deepseek-chat";
    state.modeIdx = 0;
    state.agentTools = false;
    renderKeysUI();
    updateModeUI();
  });
  await page.click("#agentsToggleBtn");
  await page.waitForSelector("#agentsPanel", { state: "visible" });
  assert.equal(await page.textContent("#agentsList .agents-empty-title"), "Пока никто не работает");

  await page.fill("#promptInput", "/agent 5 напиши парсер CSV");
  await page.press("#promptInput", "Enter");
  // Planner and five workers, four of them asking at once: live cards.
  await page.waitForFunction(() => document.querySelectorAll("#agentsList .agent-run").length === 6, null, { timeout: 10000 });
  await page.waitForFunction(() => document.querySelectorAll('#agentsList .agent-run-stop').length >= 4, null, { timeout: 10000 });
  assert.equal(await page.textContent("#agentsRunningCount"), "5 работают");
  assert.equal(await page.textContent("#agentsToggleBadge"), "5");
  const labels = await page.locator("#agentsList .agent-run-label").allTextContents();
  assert.ok(labels.includes("Разбор <b>кавычек</b>"), "a planner title is shown as text");
  assert.equal(await page.locator("#agentsList b").count(), 0);

  await page.waitForFunction(() => !state.isGenerating, null, { timeout: 20000 });
  const answer = await page.evaluate(() => getActiveChat().messages.at(-1));
  assert.deepEqual([answer.role, answer.content, answer.model], ["assistant", "Итоговый парсер CSV", "Agent · DS + DS"]);
  assert.equal(answer.usage.totalTokens, 7 * 17);
  const assistants = await page.evaluate(() => getActiveChat().messages.filter((m) => m.role === "assistant").length);
  assert.equal(assistants, 1, "one merged answer");
  assert.equal((await chatRequests("Ты — оркестратор")).length, 1);
  assert.equal((await chatRequests("Общая задача: напиши парсер CSV")).length, 5);
  assert.equal((await chatRequests("Ты объединяешь")).length, 1);
  await page.waitForFunction(() => document.getElementById("agentsRunningCount").textContent === "0 работают");
  const statuses = await page.locator("#agentsList .agent-run-pill").allTextContents();
  assert.deepEqual(statuses, Array(7).fill("готово"));

  // "■ Стоп" on a card stops the whole pipeline and the chat's request.
  await page.click("#agentsClearDoneBtn");
  await page.fill("#promptInput", "/agent 3 сделай лендинг");
  await page.press("#promptInput", "Enter");
  await page.waitForFunction(() => document.querySelectorAll("#agentsList .agent-run-stop").length === 3, null, { timeout: 10000 });
  await page.locator("#agentsList .agent-run-stop").first().click();
  await page.waitForFunction(() => !state.isGenerating, null, { timeout: 5000 });
  assert.equal(await page.textContent("#toast"), "Пайплайн остановлен");
  assert.equal(await page.evaluate(() => getActiveChat().messages.at(-1).content), "*[Остановлено]*");
  const stopped = await page.evaluate(() => agentMonitor.runs.filter((r) => r.kind === "worker").map((r) => r.status));
  assert.deepEqual(stopped, ["stopped", "stopped", "stopped"]);

  // The project memory: its route answers 404, the page keeps it anyway.
  await page.click("#topSettingsBtn");
  await page.click('.settings-tab[data-tab="models"]');
  await page.fill("#projectMemoryInput", "Проект: парсер CSV\nКодировка UTF-8");
  const posted = page.waitForResponse((r) => r.url().endsWith("/api/memory") && r.request().method() === "POST");
  await page.click("#projectMemorySaveBtn");
  assert.equal((await posted).status(), 404);
  await page.waitForFunction(() => document.getElementById("toast").textContent === "Сохранено локально (файл недоступен)");
  assert.equal(await page.textContent("#projectMemoryStatus"), "локальная копия · 2 стр.");
  await page.evaluate(() => flushDesktopState());
  await page.waitForTimeout(300);
  assert.deepEqual(errors, []);
  await page.close();
  await host.stop();

  host = await startHost();
  t.after(() => host.stop());
  ({ page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false }));
  await page.waitForFunction(() => performance.getEntriesByName("kelvaris-boot-done").length > 0);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => state.projectMemory), "Проект: парсер CSV\nКодировка UTF-8");
  assert.match(await page.textContent("#projectMemoryStatus"), /^(локальная копия|local copy) · 2 (стр\.|lines)$/);
  assert.deepEqual(errors, []);
  await page.close();
  await host.stop();
});
