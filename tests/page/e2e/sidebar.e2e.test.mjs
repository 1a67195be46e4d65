// The first run and the sidebar tree in a real browser against the host: a
// fresh profile gets the first-run window (a local profile, a key checked
// through the relay, "ready"), then the tree is arranged with the mouse and
// the keyboard (pin, nest, section, rename, archive, export through the
// dialog seam, delete), and after a restart the tree is as it was left and
// the first-run window stays away.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, tempHome, bootApp } from "../support/browser.mjs";
import { startProviderFake } from "../support/provider-fake.mjs";

const SECRET = "sk-e2e-sidebar-0123456789";
let browser;
let home;
let provider;
let work;

before(async () => {
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  work = mkdtempSync(join(tmpdir(), "kv-sidebar-e2e-"));
  process.env.KELVARIS_FAKE_DIALOG = join(work, "dialog.json");
  browser = await launchBrowser();
  home = tempHome();
  provider = await startProviderFake({ key: SECRET, answer: () => ({ text: "ok" }) });
});
after(async () => {
  delete process.env.KELVARIS_FAKE_DIALOG;
  await provider.stop();
  await browser.close();
  home.remove();
  rmSync(work, { recursive: true, force: true });
});

const row = (id) => `.kv-entity-row[data-entity-id="${id}"]`;
const rowIds = (page, list) =>
  page.$$eval(`#${list} .kv-entity-row`, (rows) => rows.map((r) => `${r.dataset.entityId}@${(parseInt(r.style.paddingLeft, 10) - 7) / 12}`));
const menuItem = (page, label) => page.locator(".kv-menu [role^='menuitem']", { has: page.locator(`.kv-menu-label:text-is("${label}")`) });

test("first run, then the tree arranged by mouse and keys, kept over a restart", async () => {
  let host = await startHost(home.dir);
  try {
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true, firstRun: true });
    // The first-run window comes by itself.
    await page.waitForSelector("#onboardingModal.is-visible", { timeout: 5000 });
    await page.evaluate(() => applyLanguage("ru"));
    await page.click('[data-onb-provider="email"]');
    await page.fill("#onbName", "Анна");
    await page.fill("#onbEmail", "anna@kelvaris-mail.ru");
    await page.fill("#onbPassword", "Tr1cky#Horse");
    await page.click("#onbNextBtn");
    await page.waitForSelector("#onbStepSetup:not(.hidden)");
    assert.equal(await page.isDisabled("#onbNextBtn"), true, "no key yet");
    assert.equal(await page.textContent("#onbBuiltinStatus"), "Добавьте API-ключ");
    // A key added from the window and checked through the host's relay.
    await page.click("#onbAddKeyBtn");
    await page.waitForSelector("#keysModal.is-visible");
    await page.click("#keyProviderBtn");
    await page.click('#keyProviderMenu [data-provider="custom"]');
    await page.fill("#keyBaseInput", provider.base);
    await page.fill("#keyLabelInput", "Fake provider");
    await page.fill("#keySecretInput", SECRET);
    await page.click("#saveKeyBtn");
    await page.waitForSelector("#keysModal", { state: "hidden" });
    await page.waitForFunction(() => !document.getElementById("onbNextBtn").disabled);
    assert.equal(await page.textContent("#onbBuiltinStatus"), "Готов");
    assert.equal(await page.textContent("#onbSetupHint"), "Готово к продолжению: встроенный агент.");
    await page.click("#onbNextBtn");
    await page.waitForFunction(() => document.getElementById("toast").textContent === "Kelvaris готов к работе");
    await page.waitForSelector("#onboardingModal", { state: "hidden" });
    assert.deepEqual(await page.evaluate(() => [state.onboarded, state.agentTools, state.activeKeyId === state.keys.find((k) => !isLocalAgentProvider(k.provider)).id]), [true, true, true]);

    // A small tree: a project with a chat, and two loose chats.
    await page.evaluate(() => {
      state.projects = [{ id: "p1", name: "Проект А", createdAt: 100, files: [] }];
      state.chats.push(
        { id: "ca", title: "Чат в проекте", projectId: "p1", createdAt: 10, messages: [] },
        { id: "cb", title: "Свободный", createdAt: 20, messages: [] },
        { id: "cc", title: "Лишний", createdAt: 30, messages: [] }
      );
      saveAll();
      renderChatList();
    });
    assert.deepEqual((await rowIds(page, "sidebarProjectsList")).slice(0, 2), ["p1@0", "ca@1"]);

    // Right click: the actions menu at the pointer; pin.
    await page.click(row("cb"), { button: "right" });
    await page.waitForSelector(".kv-menu");
    await menuItem(page, "Закрепить").click();
    assert.equal((await rowIds(page, "chatList"))[0], "cb@0");
    // "+": nest "cb" under the project's chat; it moves into the project list.
    await page.hover(row("cb"));
    await page.click(`${row("cb")} .kv-entity-more`);
    await menuItem(page, "Вложить в ›").click();
    await menuItem(page, "◦ Чат в проекте").click();
    assert.deepEqual((await rowIds(page, "sidebarProjectsList")).slice(0, 3), ["p1@0", "ca@1", "cb@2"]);
    // Keys on a focused row: R renames, A archives, Backspace asks to delete.
    await page.focus(row("cc"));
    await page.keyboard.press("r");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("Переименован");
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent(`${row("cc")} .kv-entity-title`), "Переименован");
    // Export through the dialog seam.
    const target = join(work, "export.json");
    writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: target }));
    await page.click(`${row("cc")} .kv-entity-more`);
    await menuItem(page, "Экспортировать").click();
    await page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("Экспортировано"));
    assert.equal(JSON.parse(readFileSync(target, "utf8")).chats[0].title, "Переименован");
    await page.focus(row("cc"));
    await page.keyboard.press("a");
    assert.equal(await page.$(row("cc")), null, "archived rows leave the normal view");
    await page.click("#sidebarArchiveBtn");
    assert.deepEqual(await rowIds(page, "chatList"), ["cc@0"]);
    await page.click("#sidebarArchiveBtn");
    // Delete the active chat whose address is shown: another one takes over.
    await page.evaluate(() => activateChat("ca"));
    await page.evaluate(() => history.pushState({}, "", "/chats/ca"));
    await page.focus(row("ca"));
    await page.keyboard.press("Backspace");
    await page.waitForSelector(".dict-dialog");
    assert.equal(await page.textContent(".dict-dialog .font-semibold"), "Удалить «Чат в проекте»?");
    await page.click('.dict-dialog button:text-is("Удалить")');
    await page.waitForFunction(() => !state.chats.some((c) => c.id === "ca") && state.activeChatId);
    assert.equal(await page.$(row("ca")), null);

    // The mode menu from the sidebar button.
    await page.click("#toggleModeBtn");
    await page.waitForSelector("#modePopover");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#modePopover", { state: "detached" });
    const mode = await page.evaluate(() => state.modeIdx);
    assert.deepEqual(errors, []);
    // The last change reaches the host before it stops.
    await page.evaluate(() => flushDesktopState());
    await page.close();
    await host.stop();

    host = await startHost(home.dir);
    const again = await bootApp(browser.context, host, { blockOutsideHttps: true, firstRun: true });
    await again.page.waitForSelector(row("p1"));
    assert.deepEqual((await rowIds(again.page, "sidebarProjectsList")).slice(0, 2), ["p1@0", "cb@1"], "cb keeps its nesting, its parent gone");
    assert.equal(await again.page.evaluate(() => state.modeIdx), mode);
    assert.equal(await again.page.evaluate(() => state.chats.find((c) => c.id === "cb").pinned), true);
    // Well past the first-run window's time (350 ms after the boot): it stays away.
    await again.page.waitForFunction((boot) => performance.now() > boot + 1000, again.bootMs);
    assert.equal(await again.page.isVisible("#onboardingModal"), false);
    assert.deepEqual(again.errors, []);
  } finally {
    await host.stop();
  }
});
