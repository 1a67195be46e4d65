// The consent dialog of the page's agents: one at a time in the order asked,
// each answered once; an aborted request never shows; titles by request kind;
// what the agent sent stays text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { workbenchPage } from "./support/workbench.mjs";

const dialogs = (doc) => [...doc.querySelectorAll("[data-wb-permission]")];
const visible = (doc) => dialogs(doc).filter((d) => d.classList.contains("is-visible"));
const click = (w, node) => node.dispatchEvent(new w.MouseEvent("click", { bubbles: true }));

test("dialogs open one after another, each only once the one before was answered", async () => {
  const b = await workbenchPage();
  const answers = [];
  const first = b.wb.permission("run_command", { command: "make" }).then((a) => answers.push(["first", a]));
  const second = b.wb.permission("file_change", { path: "a.txt" }).then((a) => answers.push(["second", a]));
  await b.page.clock.advance(100);
  assert.equal(visible(b.doc).length, 1);
  assert.equal(visible(b.doc)[0].querySelector(".wb-permission-preview").textContent, "make");
  click(b.w, visible(b.doc)[0].querySelector("[data-answer=allow]"));
  await first;
  await b.page.clock.advance(100);
  assert.equal(visible(b.doc).length, 1);
  assert.equal(visible(b.doc)[0].querySelector(".wb-permission-preview").textContent, "a.txt");
  click(b.w, visible(b.doc)[0].querySelector("[data-answer=decline]"));
  await second;
  assert.deepEqual(answers, [["first", true], ["second", false]]);
  // The answered dialogs leave the document 550 ms after they were hidden.
  await b.page.clock.advance(500);
  assert.equal(dialogs(b.doc).length, 1);
  await b.page.clock.advance(100);
  assert.equal(dialogs(b.doc).length, 0);
});

test("an aborted request answers false without a dialog; abort and Escape answer a shown one false", async () => {
  const b = await workbenchPage();
  const done = new b.w.AbortController();
  done.abort();
  assert.equal(await b.wb.permission("run_command", { command: "ls" }, done.signal), false);

  const shown = new b.w.AbortController();
  const queued = new b.w.AbortController();
  const a = b.wb.permission("run_command", { command: "one" }, shown.signal);
  const q = b.wb.permission("run_command", { command: "two" }, queued.signal);
  const c = b.wb.permission("run_command", { command: "three" });
  await b.page.clock.advance(100);
  // Aborted while it waits its turn: answered at once, and never shown.
  queued.abort();
  assert.equal(await q, false);
  shown.abort();
  assert.equal(await a, false);
  await b.page.clock.advance(100);
  assert.deepEqual(visible(b.doc).map((d) => d.querySelector(".wb-permission-preview").textContent), ["three"]);
  b.doc.activeElement.dispatchEvent(new b.w.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(await c, false);
  await b.page.clock.advance(1000);
  assert.equal(dialogs(b.doc).length, 0);
  // The chain goes on after all that.
  const d = b.wb.permission("x", {});
  await b.page.clock.advance(100);
  click(b.w, visible(b.doc)[0].querySelector("[data-answer=allow]"));
  assert.equal(await d, true);
});

test("the title says command or change by the request, in both languages", async () => {
  const cases = [
    // tool, input, command prompt
    ["run_command", { command: "ls" }, true],
    ["exec", { cmd: "dir" }, true],
    ["Bash", {}, true],
    ["PowerShell", { path: "x" }, true],
    ["file_change", { path: "src/a.js" }, false],
    ["obsidian_write", { path: "plan.md", content: "x" }, false],
  ];
  for (const lang of ["en", "ru"]) {
    const b = await workbenchPage({ lang });
    for (const [tool, input, command] of cases) {
      const answer = b.wb.permission(tool, input);
      await b.page.clock.advance(100);
      const dialog = visible(b.doc)[0];
      const title = dialog.querySelector(".wb-permission-title").textContent;
      const expected = command
        ? lang === "ru" ? "Разрешить выполнение команды?" : "Allow this command?"
        : lang === "ru" ? "Разрешить действие агента?" : "Allow this agent action?";
      assert.equal(title, expected, `${lang} ${tool}`);
      click(b.w, dialog.querySelector("[data-answer=decline]"));
      await answer;
      await b.page.clock.advance(700);
    }
  }
});

test("what the agent sent is shown as text: folder, preview and details", async () => {
  const b = await workbenchPage();
  const hostile = "<img src=x onerror=\"window.__hit=1\">";
  const answer = b.wb.permission("run_command", { command: hostile, cwd: "/w/<b>x</b>" });
  await b.page.clock.advance(100);
  const dialog = visible(b.doc)[0];
  assert.equal(dialog.querySelector(".wb-permission-preview").textContent, hostile);
  assert.equal(dialog.querySelector(".wb-permission-folder").textContent, "Folder: /w/<b>x</b>");
  assert.equal(JSON.parse(dialog.querySelector(".wb-permission-details pre").textContent).command, hostile);
  assert.equal(dialog.querySelectorAll("img, b").length, 0);
  assert.equal(b.w.__hit, undefined);
  assert.equal(dialog.getAttribute("role"), "dialog");
  click(b.w, dialog.querySelector("[data-answer=allow]"));
  assert.equal(await answer, true);
  // A file change without a command previews its path, else the tool's name.
  const p = b.wb.permission("file_change", { file_path: "/w/a.txt" });
  await b.page.clock.advance(100);
  assert.equal(visible(b.doc)[0].querySelector(".wb-permission-preview").textContent, "/w/a.txt");
  click(b.w, visible(b.doc)[0].querySelector("[data-answer=decline]"));
  await p;
  const t = b.wb.permission("mcp_tool", { query: 1 });
  await b.page.clock.advance(100);
  assert.equal(visible(b.doc)[0].querySelector(".wb-permission-preview").textContent, "mcp_tool");
  click(b.w, visible(b.doc)[0].querySelector("[data-answer=decline]"));
  await t;
});
