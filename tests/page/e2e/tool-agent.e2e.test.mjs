// The built-in tool agent in a real browser against kelvaris-headless, the
// provider fake and a temporary working folder: a model's native tool calls
// read, edit and write files there, run a command after the consent dialog,
// read and write a vault note; a declined command never runs; Plan mode
// refuses a change; a text block written with single quotes and trailing
// commas is repaired, its content saved as written.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild, startFakedHost } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");

let browser;
let home;
let providers;
let fake;
let work;

before(async () => {
  home = tempHome();
  work = mkdtempSync(join(tmpdir(), "kv-tool-agent-"));
  writeFileSync(join(work, "notes.txt"), "hello world\n");
  mkdirSync(join(work, "Vault"));
  writeFileSync(join(work, "Vault", "Idea.md"), "# Idea\nParse CSV.\n");
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  fake = JSON.parse(await providers.next());
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (providers) await providers.stop();
  if (home) home.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Every request whose body holds `needle` gets `replies` in turn (the last one repeats).
const rule = (needle, ...replies) => providers.ask(JSON.stringify({ method: "POST", path: "", bodyContains: needle, replies }));
const requests = async (needle) => {
  const all = await providers.ask("requests");
  return all.filter((r) => String(r.target || "").endsWith("/chat/completions") && String(r.body || "").includes(needle)).map((r) => JSON.parse(r.body));
};
const calls = (...list) => ({ toolCalls: list.map(([name, args]) => ({ name, arguments: args })) });
const file = (...parts) => readFileSync(join(work, ...parts), "utf8");

test("the tool-agent road: edits, a command allowed and one declined, Plan, a repaired block and note tools", async (t) => {
  await rule(
    "ROAD-1",
    calls(["read_file", { path: "notes.txt" }]),
    calls(["edit_file", { path: "notes.txt", old_string: "hello", new_string: "bye" }], ["write_file", { path: "sub/new.txt", content: "[1, 2,]" }]),
    calls(["run_command", { cmd: "echo ran > ran.txt" }]),
    calls(["obsidian_read", { path: "Idea.md" }], ["obsidian_write", { path: "Plan.md", content: "# Plan\n", create: true }]),
    { text: "Готово: ROAD-1" }
  );
  await rule("ROAD-2", calls(["run_command", { cmd: "touch declined.txt" }]), { text: "Не стал: ROAD-2" });
  await rule("ROAD-3", calls(["write_file", { path: "plan.txt", content: "x" }]), { text: "План: ROAD-3" });
  await rule(
    "ROAD-4",
    { text: "Пишу.\n<tool_call>{'name': 'write_file', 'arguments': {'path': 'repaired.txt', 'content': '[1, 2,]'},}</tool_call>" },
    { text: "Записал: ROAD-4" }
  );

  const host = await startFakedHost(home, fake);
  t.after(() => host.stop());
  const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  const connected = await page.evaluate(async (folder) => {
    state.lang = "ru";
    applyLanguage("ru");
    state.keys = [{ id: "ds", provider: "deepseek", label: "DS", secret: "sk-ds-test", validation: { status: "connected" } }];
    state.activeKeyId = "ds";
    state.activeModel = "deepseek-chat";
    state.modeIdx = 0;
    state.agentTools = true;
    state.agentAccess = "auto";
    state.agentWorkspace = folder;
    renderKeysUI();
    updateModeUI();
    const res = await fetch("/api/obsidian/connect", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: folder + "/Vault" }) });
    return (await res.json()).ok;
  }, work);
  assert.equal(connected, true);

  const send = async (text) => {
    // An answered dialog leaves the document a moment later.
    await page.waitForFunction(() => !document.querySelector(".wb-permission-shell"));
    await page.evaluate(() => createNewChat());
    await page.fill("#promptInput", text);
    await page.press("#promptInput", "Enter");
  };
  const answer = async () => {
    await page.waitForFunction(() => !state.isGenerating, null, { timeout: 20000 });
    return page.evaluate(() => {
      const m = getActiveChat().messages.at(-1);
      return { content: m.content, model: m.model, actions: (m.actions || []).map((a) => `${a.name}:${a.status}`) };
    });
  };
  const dialog = async (button) => {
    // An answered dialog stays in the document, hidden, for a moment: the visible one is asked.
    const shown = page.locator(".wb-permission-shell:visible");
    await shown.first().waitFor({ state: "visible", timeout: 10000 });
    const preview = await shown.first().locator(".wb-permission-preview").textContent();
    await shown.first().locator(button).click();
    return preview;
  };

  // Native calls in "auto": edits freely, the command after the dialog, the notes.
  await send("ROAD-1 поправь notes.txt");
  assert.equal(await dialog(".wb-permission-allow"), "echo ran > ran.txt");
  const first = await answer();
  assert.deepEqual(first, {
    content: "Готово: ROAD-1",
    model: "deepseek-chat · OS agent",
    actions: ["read_file:completed", "edit_file:completed", "write_file:completed", "run_command:completed", "obsidian_read:completed", "obsidian_write:completed"],
  });
  assert.equal(file("notes.txt"), "bye world\n");
  assert.equal(file("sub", "new.txt"), "[1, 2,]");
  assert.equal(file("ran.txt").trim(), "ran");
  assert.equal(file("Vault", "Plan.md"), "# Plan\n");
  const road1 = await requests("ROAD-1");
  assert.equal(road1.length, 5);
  assert.deepEqual(road1[0].tools.map((x) => x.function.name), [
    "list_dir", "read_file", "search_files", "write_file", "edit_file", "run_command", "obsidian_search", "obsidian_read", "obsidian_write",
  ]);
  assert.match(road1[0].messages[0].content, /running on the user's Linux machine/);
  const toolResult = road1[1].messages.at(-1);
  assert.equal(toolResult.role, "tool");
  assert.match(toolResult.content, /hello world/);
  assert.match(road1[4].messages.at(-2).content, /Idea/, "the note's text went back to the model");

  // Declined: the command never runs and the model hears why.
  await send("ROAD-2 создай файл командой");
  assert.equal(await dialog(".wb-permission-decline"), "touch declined.txt");
  assert.equal((await answer()).content, "Не стал: ROAD-2");
  assert.equal(existsSync(join(work, "declined.txt")), false);
  assert.equal((await requests("ROAD-2"))[1].messages.at(-1).content, '{"ok":false,"error":"user denied this action"}');

  // Plan: the change is refused without a dialog.
  await page.evaluate(() => {
    state.modeIdx = 1;
    updateModeUI();
  });
  await send("ROAD-3 запиши план");
  assert.equal((await answer()).content, "План: ROAD-3");
  assert.equal(existsSync(join(work, "plan.txt")), false);
  assert.equal((await requests("ROAD-3"))[1].messages.at(-1).content, '{"ok":false,"error":"Plan mode is read-only"}');
  assert.equal(await page.locator(".wb-permission-shell").count(), 0, "no dialog asked");

  // Text blocks: a repaired block writes its content as written.
  await page.evaluate(() => {
    state.modeIdx = 0;
    state.agentNativeTools = false;
    updateModeUI();
  });
  await send("ROAD-4 запиши repaired.txt");
  assert.equal((await answer()).content, "Записал: ROAD-4");
  assert.equal(file("repaired.txt"), "[1, 2,]");
  const road4 = await requests("ROAD-4");
  assert.equal(road4[0].tools, undefined, "no native tools");
  assert.match(road4[1].messages.at(-1).content, /^\[Tool result: write_file\]\n\{"ok":true/);
  assert.deepEqual(errors, []);
  await page.close();
});
