// Vault notes in a real browser against the host and a temporary vault: the
// sidebar entry opens the workbench's notes tab; the folder comes from the
// host's dialog seam; a new note named "plan" is saved as plan.md while typing
// goes on during the save; a wikilink shows its label and opens its note; an
// attached note is deleted into ".trash" and its references leave the chats;
// a hostile note's preview runs and loads nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, existsSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";

let browser;
let home;
let work;
let vault;
let recorder;
const recorded = [];

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kv-notes-e2e-"));
  process.env.KELVARIS_FAKE_DIALOG = join(work, "dialog.json");
  vault = join(work, "Vault");
  mkdirSync(join(vault, "sub"), { recursive: true });
  // Whatever the preview would load or frame lands here.
  recorder = createServer((req, res) => {
    recorded.push(req.url);
    res.end("");
  });
  await new Promise((resolve) => recorder.listen(0, "127.0.0.1", resolve));
  const remote = `http://127.0.0.1:${recorder.address().port}`;
  writeFileSync(join(vault, "Ideas.md"), "Start at [[Target|the label]] and read on.\n");
  writeFileSync(join(vault, "sub", "Target.md"), "# Target\nThe goal.\n");
  writeFileSync(
    join(vault, "Hostile.md"),
    [
      "<script>window.__hostile = 'script'</script>",
      `<img src="${remote}/raw.png" onerror="window.__hostile = 'img'">`,
      `<iframe src="${remote}/frame"></iframe>`,
      `![remote](${remote}/md.png)`,
      "plain words",
    ].join("\n")
  );
  browser = await launchBrowser();
  home = tempHome();
});
after(async () => {
  delete process.env.KELVARIS_FAKE_DIALOG;
  await browser.close();
  home.remove();
  await new Promise((resolve) => recorder.close(resolve));
  rmSync(work, { recursive: true, force: true });
});

test("notes: a vault opened, a note written, linked, attached, deleted, and a hostile note previewed inert", async () => {
  const host = await startHost(home.dir);
  try {
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });
    await page.evaluate(() => applyLanguage("en"));
    assert.equal(await page.textContent("#sidebarObsidianBtn"), "◈ Obsidian");
    // The sidebar entry: no desktop app here, so the workbench opens its notes tab.
    await page.click("#sidebarObsidianBtn");
    await page.waitForSelector(".ob-panel .ob-open");
    const panel = (sel) => `.ob-panel ${sel}`;
    const titleIs = (text) => page.waitForFunction((t) => (document.querySelector(".ob-panel .ob-title-line") || {}).textContent === t, text);
    const toast = (text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);

    // Open vault: the host's folder dialog answers with the temporary vault.
    writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: vault }));
    await page.click(panel(".ob-open"));
    await page.waitForFunction(() => document.querySelectorAll(".ob-panel .ob-hit").length === 3);
    assert.match(await page.textContent(panel(".ob-vault-line")), /^Vault · \//);
    assert.equal(await page.textContent(panel(".ob-info")), "Notes · 3");

    // A new note: a name already taken is refused; "plan" becomes plan.md.
    await page.click(panel(".ob-new"));
    await page.waitForSelector(panel(".ob-name"));
    await page.fill(panel(".ob-name"), "Ideas");
    await page.press(panel(".ob-name"), "Enter");
    await toast("A note with that name already exists. Choose another name.");
    await page.fill(panel(".ob-name"), "plan");
    await page.fill(panel(".ob-textarea"), "First line.");
    // Typing while the save is on its way stays in the editor, unsaved.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let writes = 0;
    await page.route(`${host.origin}/api/obsidian/write`, async (route) => {
      writes += 1;
      await held;
      await route.fallback();
    });
    await page.click(panel(".ob-save"));
    await page.waitForFunction(() => (document.querySelector(".ob-panel .ob-save") || {}).textContent === "Saving…");
    await page.click(panel(".ob-textarea"));
    await page.keyboard.press("End");
    await page.keyboard.type(" Second.");
    release();
    await toast("Note saved");
    await page.unroute(`${host.origin}/api/obsidian/write`);
    assert.equal(writes, 1);
    assert.equal(readFileSync(join(vault, "plan.md"), "utf8"), "First line.");
    assert.equal(await page.inputValue(panel(".ob-textarea")), "First line. Second.");
    assert.equal(await page.textContent(panel(".ob-title-line")), "plan · unsaved");
    assert.equal(await page.$(panel(".ob-name")), null, "a saved note has no name field");
    await page.keyboard.press("Control+s");
    await titleIs("plan");
    assert.equal(readFileSync(join(vault, "plan.md"), "utf8"), "First line. Second.");

    // A wikilink shows its label and opens its note, resolved from the current one.
    await page.click(`${panel(".ob-hit")}[data-path="Ideas.md"]`);
    await titleIs("Ideas");
    await page.click(panel(".ob-preview-btn"));
    const link = page.locator(panel(".ob-wikilink"));
    assert.equal(await link.textContent(), "the label");
    await link.click();
    await titleIs("Target");

    // Attached to the active chat, then deleted: into .trash, references gone.
    await page.click(panel(".ob-context-btn"));
    await page.click(panel(".ob-attach"));
    await toast("Note added to context");
    const attached = await page.evaluate(() => state.chats.flatMap((c) => (c.obsidianNotes || []).map((r) => r.path)));
    assert.deepEqual(attached, ["sub/Target.md"]);
    await page.click(panel(".ob-delete"));
    await page.waitForSelector(".ob-dialog-shell.is-visible");
    assert.equal(await page.textContent(".ob-dialog-shell.is-visible .ob-dialog-title"), "Delete note?");
    await page.waitForFunction(() => document.activeElement.textContent === "Cancel");
    await page.click(".ob-dialog-shell.is-visible .ob-dialog-confirm");
    await toast("Note moved to .trash");
    assert.equal(existsSync(join(vault, "sub", "Target.md")), false);
    assert.equal(readdirSync(join(vault, ".trash")).filter((n) => /^Target-[0-9a-f]{16}\.md$/.test(n)).length, 1);
    assert.deepEqual(await page.evaluate(() => state.chats.flatMap((c) => c.obsidianNotes || [])), []);
    await page.waitForFunction(() => document.querySelectorAll(".ob-panel .ob-hit").length === 3);

    // A hostile note previews as text: nothing runs, nothing is fetched.
    await page.click(`${panel(".ob-hit")}[data-path="Hostile.md"]`);
    await titleIs("Hostile");
    await page.click(panel(".ob-preview-btn"));
    await page.waitForSelector(panel(".ob-preview-body"));
    assert.match(await page.textContent(panel(".ob-preview-body")), /plain words/);
    assert.equal(await page.$$eval(panel(".ob-preview-body img, .ob-preview-body iframe, .ob-preview-body script"), (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__hostile), undefined);
    assert.deepEqual(recorded, []);
    assert.deepEqual(errors, []);
  } finally {
    await host.stop();
  }
});
