// The workbench panel in a real browser against the host: "▥" opens it, the
// access menu sets the level and a working folder through the host's folder
// dialog (its file-backed fake), a Files tab lists, opens, edits and saves a
// file of that folder, the grip resizes the panel, and closing a file with an
// unsaved draft asks first.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";

let browser;
let home;
let host;
let work;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "kv-workbench-e2e-"));
  process.env.KELVARIS_FAKE_DIALOG = join(work, "dialog.json");
  browser = await launchBrowser();
  home = tempHome();
  host = await startHost(home.dir);
});
after(async () => {
  delete process.env.KELVARIS_FAKE_DIALOG;
  if (host) await host.stop();
  await browser.close();
  home.remove();
  rmSync(work, { recursive: true, force: true });
});

async function seed() {
  const res = await fetch(`${host.origin}/api/state`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify({
      chats: [{ id: "c-one", title: "One", createdAt: Date.now(), messages: [] }],
      prefs: { activeChatId: "c-one", lang: "en", showSnow: false, onboarded: true },
    }),
  });
  assert.equal(res.status, 200, await res.text());
}

test("panel, access menu, working folder, a file edited and saved, resize, and a draft that asks before closing", async () => {
  const folder = join(work, "project <one>");
  mkdirSync(join(folder, "src"), { recursive: true });
  writeFileSync(join(folder, "readme.txt"), "first line\n");
  writeFileSync(join(folder, "src", "main.js"), "let x = 1;\n");
  writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: folder }));
  await seed();
  const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });

  // "▥" opens the dock beside the chat and shows the home tab.
  await page.click("#workbenchToggleBtn");
  await page.waitForSelector("#workbenchDock .wb-rail", { state: "visible" });
  assert.equal(await page.getAttribute('#workbenchDock [role="tab"][aria-selected="true"]', "data-tab-id"), "overview");
  const side = await page.evaluate(() => {
    const dock = document.getElementById("workbenchDock").getBoundingClientRect();
    const canvas = document.getElementById("mainCanvas").getBoundingClientRect();
    return { dockLeft: dock.left, canvasRight: canvas.right, dockRight: dock.right, width: innerWidth };
  });
  assert.ok(side.dockLeft >= side.canvasRight, `the dock starts at ${side.dockLeft}, after the chat ending at ${side.canvasRight}`);
  assert.ok(side.dockRight <= side.width + 0.5);

  // The access menu: a level, then the folder from the host's dialog.
  await page.click("#computerAccessBtn");
  await page.waitForSelector("#computerAccessMenu", { state: "visible" });
  await page.click('#computerAccessMenu [data-access="auto"]');
  assert.equal(await page.textContent("#computerAccessBtn"), "◈ Auto in folder");
  await page.click("#computerAccessBtn");
  await page.click('#computerAccessMenu [data-access-action="folder"]');
  await page.waitForFunction((f) => state.chats.find((c) => c.id === "c-one").workspace === f, folder);
  await page.click("#computerAccessBtn");
  assert.equal(await page.textContent('#computerAccessMenu [data-access-action="folder"]'), `▱ Working folder: ${folder}`);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#computerAccessMenu", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "computerAccessBtn");

  // A Files tab lists the folder, walks in and opens a file.
  await page.click('#workbenchDock [data-wb-action="file"]');
  await page.waitForSelector('#workbenchDock [data-entry="readme.txt"]');
  const names = await page.$$eval("#workbenchDock [data-entry]", (list) => list.map((e) => e.textContent));
  assert.deepEqual(names.sort(), ["readme.txt", "▱ src"]);
  await page.click('#workbenchDock [data-entry="src"]');
  await page.click('#workbenchDock [data-entry="main.js"]');
  await page.waitForSelector("#workbenchDock textarea.wb-editor");
  assert.equal(await page.inputValue("#workbenchDock textarea.wb-editor"), "let x = 1;\n");
  await page.fill("#workbenchDock textarea.wb-editor", "let x = 2;\n");
  await page.click('#workbenchDock [data-wb-action="save-file"]');
  await page.waitForFunction(() => document.getElementById("toast").textContent.includes("File saved"));
  assert.equal(readFileSync(join(folder, "src", "main.js"), "utf8"), "let x = 2;\n");

  // A path outside the folder is refused by the host; the message shows under the view.
  await page.fill("#workbenchDock .wb-path", "../outside.txt");
  await page.click('#workbenchDock [data-wb-action="open-path"]');
  await page.waitForSelector("#workbenchDock .workbench-error");

  // The grip: dragging left widens the panel, and the width is kept.
  await page.fill("#workbenchDock .wb-path", "readme.txt");
  await page.click('#workbenchDock [data-wb-action="open-path"]');
  await page.waitForSelector("#workbenchDock textarea.wb-editor");
  const grip = await page.$eval("#workbenchDock .wb-grip", (g) => {
    const r = g.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  const { before, right } = await page.evaluate(() => {
    const r = document.getElementById("workbenchDock").getBoundingClientRect();
    return { before: r.width, right: r.right };
  });
  await page.mouse.move(grip.x, grip.y);
  await page.mouse.down();
  await page.mouse.move(grip.x - 60, grip.y, { steps: 4 });
  await page.mouse.up();
  // The width is the dock's right edge minus the pointer.
  const wanted = Math.round(right - (grip.x - 60));
  await page.waitForFunction((w) => Math.abs(document.getElementById("workbenchDock").getBoundingClientRect().width - w) <= 1, wanted);
  const stored = await page.evaluate(() => state.workbenchWidth);
  assert.ok(Math.abs(stored - wanted) <= 1, `stored ${stored}, wanted ${wanted}, from ${before}`);

  // An unsaved draft asks before its tab closes; declining keeps it.
  await page.fill("#workbenchDock textarea.wb-editor", "draft\n");
  const fileTab = await page.getAttribute('#workbenchDock [role="tab"][aria-selected="true"]', "data-tab-id");
  const asked = [];
  let accept = false;
  page.on("dialog", (d) => {
    asked.push(d.message());
    return accept ? d.accept() : d.dismiss();
  });
  await page.click(`#workbenchDock [data-tab-id="${fileTab}"] .wb-tab-close`);
  await page.waitForFunction(() => true);
  assert.deepEqual(asked, ["Close the file and discard unsaved changes?"]);
  assert.equal(await page.isVisible(`#workbenchDock [data-tab-id="${fileTab}"]`), true);
  accept = true;
  await page.click(`#workbenchDock [data-tab-id="${fileTab}"] .wb-tab-close`);
  await page.waitForSelector(`#workbenchDock [data-tab-id="${fileTab}"]`, { state: "detached" });
  assert.equal(readFileSync(join(folder, "readme.txt"), "utf8"), "first line\n");

  // The rail's "×" closes the panel; the dock hides when its motion ends.
  await page.click('#workbenchDock .wb-rail-btn[aria-label="Close panel"]');
  await page.waitForSelector("#workbenchDock", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.body.classList.contains("workbench-open")), false);
  assert.deepEqual(errors, []);
  await page.close();
});
