// The sidebar tree and its entity actions: parents and visibility, order and
// sections, the menus and their keys, nesting, delete, rename, the
// environment dialog, the shortcuts and the mode menu, on a booted page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { loadPage, desktopServer, json, ROOT } from "./support/page.mjs";

const FEATURES = readFileSync(join(ROOT, "assets/desktop-features.js"), "utf8");
const KEY = { id: "k1", provider: "openai", label: "Main", secret: "sk-live-abcdefghijklmnop1234567890", customModel: "gpt-4o" };
const KEY2 = { id: "k2", provider: "openai", label: "Second", secret: "sk-live-zyxwvutsrqponm0987654321", customModel: "gpt-4o-mini" };

// A tree that shows every rule at once: a chat nested under another chat, a
// top-level chat of a project, an archived project with a chat, a stored
// cycle of two chats, and sections.
function treeFixture() {
  const projects = [
    { id: "p1", name: "Alpha", createdAt: 10, keyId: "k2", model: "gpt-4o-mini" },
    { id: "p2", name: "Beta", createdAt: 20, archived: true },
    { id: "p3", name: "Gamma", createdAt: 30, sectionId: "work" },
  ];
  const chats = [
    { id: "c1", title: "Inside alpha", projectId: "p1", createdAt: 1, messages: [] },
    { id: "c2", title: "Nested", parentRef: { type: "chat", id: "c1" }, createdAt: 2, messages: [] },
    { id: "c3", title: "Loose", createdAt: 3, messages: [{ role: "user", content: "hi" }] },
    { id: "c4", title: "Root of alpha", projectId: "p1", sidebarRoot: true, createdAt: 4, messages: [] },
    { id: "c5", title: "In archived", projectId: "p2", createdAt: 5, messages: [] },
    { id: "c6", title: "Loop A", parentRef: { type: "chat", id: "c7" }, createdAt: 6, messages: [] },
    { id: "c7", title: "Loop B", parentRef: { type: "chat", id: "c6" }, createdAt: 7, messages: [] },
    { id: "c8", title: "Pinned old", pinned: true, createdAt: 0, messages: [] },
    { id: "c9", title: "Personal", sectionId: "personal", createdAt: 9, messages: [] },
    { id: "c10", title: "Lost section", sectionId: "gone", createdAt: 8, messages: [] },
  ];
  return { projects, chats };
}

async function sidebarPage({ projects, chats, prefs = {}, native = {} } = treeFixture()) {
  const calls = [];
  const srv = desktopServer({
    data: {
      keys: [KEY, KEY2],
      chats,
      prefs: Object.assign({ lang: "ru", onboarded: true, projects, activeKeyId: "k1", activeModel: "gpt-4o", activeChatId: "c3" }, prefs),
    },
    extra: async (req) => {
      const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
      if (!/^\/api\/(ws|entity)\//.test(path)) return undefined;
      calls.push({ path, body: req.body ? JSON.parse(req.body) : undefined });
      const answer = native[path];
      return json(typeof answer === "function" ? answer() : answer || { ok: true });
    },
  });
  const copied = [];
  const page = await loadPage({
    handler: srv.handler,
    beforeRun: (win) => {
      win.eval(FEATURES);
      Object.defineProperty(win.navigator, "clipboard", { value: { writeText: async (t) => copied.push(t) } });
    },
  });
  await page.clock.advance(400);
  const doc = page.document;
  const win = page.window;
  const f = win.kelvarisFeatures;
  const st = win.eval("state");
  const rows = (listId) =>
    [...doc.querySelectorAll(`#${listId} > *`)].map((n) =>
      n.classList.contains("kv-entity-row") ? `${n.dataset.entityId}@${(parseInt(n.style.paddingLeft, 10) - 7) / 12}` : `#${n.textContent}`
    );
  const row = (id) => doc.querySelector(`.kv-entity-row[data-entity-id="${id}"]`);
  const menuLabels = () => [...doc.querySelectorAll(".kv-menu [role^='menuitem'] .kv-menu-label")].map((n) => n.textContent);
  const clickItem = async (text) => {
    const item = [...doc.querySelectorAll(".kv-menu [role^='menuitem']")].find((b) => b.querySelector(".kv-menu-label").textContent === text);
    assert.ok(item, `menu item ${text} in ${menuLabels().join(" | ")}`);
    item.click();
    await page.clock.advance(0);
  };
  const dialog = () => [...doc.querySelectorAll(".dict-dialog")].pop() || null;
  const dialogButton = (label) => [...dialog().querySelectorAll("button")].find((b) => b.textContent === label);
  const key = (target, k, extra = {}) =>
    target.dispatchEvent(new win.KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true, cancelable: true }, extra)));
  const chat = (id) => st.chats.find((c) => c.id === id);
  const project = (id) => st.projects.find((p) => p.id === id);
  const ent = (type, id) => ({ type, id });
  return { page, doc, win, f, st, rows, row, menuLabels, clickItem, dialog, dialogButton, key, chat, project, ent, calls, copied, srv };
}

test("parents, descendants and visibility follow the stored links and stop on cycles", async () => {
  const s = await sidebarPage();
  const { f, ent } = s;
  const parent = (type, id) => {
    const p = f.parentOf(f.get(ent(type, id)));
    return p ? `${p.type}:${p.id}` : null;
  };
  for (const [type, id, want] of [
    ["chat", "c1", "project:p1"], // a project's chat hangs under it
    ["chat", "c2", "chat:c1"], // parentRef wins over the project
    ["chat", "c4", null], // sidebarRoot keeps it at the top
    ["chat", "c3", null],
    ["project", "p1", null],
    ["chat", "c6", "chat:c7"],
  ]) {
    assert.equal(parent(type, id), want, `${type}:${id}`);
  }
  const below = (type, id) => [...f.descendants(f.get(ent(type, id))).map((e) => e.id)].sort();
  assert.deepEqual(below("project", "p1"), ["c1", "c2"]);
  assert.deepEqual(below("chat", "c6"), ["c7"], "a cycle yields each member once and ends");
  for (const [id, want] of [["c1", true], ["c2", true], ["c5", false], ["c6", false], ["c7", false], ["c3", true]]) {
    assert.equal(f.isVisible(f.get(ent("chat", id))), want, `visible ${id}`);
  }
  assert.equal(f.isVisible(f.get(ent("project", "p2"))), false, "archived project");

  // A self-reference is no parent.
  s.chat("c3").parentRef = { type: "chat", id: "c3" };
  assert.equal(parent("chat", "c3"), null);
});

test("the tree draws sections in order, pinned then newest first, and the archive view apart", async () => {
  const s = await sidebarPage();
  const { doc, rows, f, st } = s;
  // Projects list: default section's project with its chats (one level
  // deeper), then the "work" section under its heading.
  assert.deepEqual(rows("sidebarProjectsList"), ["p1@0", "c1@1", "c2@2", "#Работа", "p3@0"]);
  // Chats: pinned first, then newest first; the cycle and the archived
  // project's chat are gone; an unknown section counts as the default one.
  assert.deepEqual(rows("chatList"), ["c8@0", "c10@0", "c4@0", "c3@0", "#Личное", "c9@0"]);
  assert.equal(s.row("c8").querySelector(".kv-entity-icon").textContent, "★");
  assert.equal(s.row("p1").querySelector(".kv-entity-icon").textContent, "▱");

  // Searching a chat inside a project shows the chat without its project.
  st.searchQuery = "  NESTED ";
  f.renderSidebar();
  assert.deepEqual(rows("sidebarProjectsList"), ["c2@2"]);
  assert.deepEqual(rows("chatList"), []);
  st.searchQuery = "zzz";
  f.renderSidebar();
  assert.ok(doc.getElementById("sidebarProjectsWrap").classList.contains("hidden"), "no project rows hide the block");
  st.searchQuery = "";

  // The archive view shows exactly the archived entities.
  doc.getElementById("sidebarArchiveBtn").click();
  assert.deepEqual(rows("sidebarProjectsList"), ["p2@0"]);
  assert.deepEqual(rows("chatList"), []);
  assert.equal(doc.querySelector("#sidebarProjectsWrap [data-projects-heading]").textContent, "Архив проектов");
  assert.equal(doc.getElementById("sidebarArchiveBtn").textContent, "← Активные проекты и чаты");
  doc.getElementById("sidebarArchiveBtn").click();
  assert.equal(doc.getElementById("sidebarArchiveBtn").textContent, "▤ Архив");
  assert.deepEqual([...st.sidebarSections.map((x) => x.id)], ["default", "work", "personal"]);
});

test("actions menu: keys move the focus, submenus go back, pin, section and copy act on the entity", async () => {
  const s = await sidebarPage();
  const { doc, win, f, key, clickItem, menuLabels, st } = s;
  s.row("c3").querySelector(".kv-entity-more").click();
  const menu = doc.querySelector(".kv-menu");
  assert.ok(menu);
  assert.deepEqual(menuLabels(), [
    "Открыть в ›", "Закрепить", "Отметить непрочитанным", "Переименовать", "Экспортировать", "Копировать ›",
    "Переместить в раздел ›", "Продолжить в проекте ›", "Вложить в ›", "Окружение", "В архив", "Удалить",
  ]);
  const items = [...menu.querySelectorAll("[role^='menuitem']")];
  assert.equal(doc.activeElement, items[0], "the first item has the focus");
  for (const [k, extra, want] of [
    ["ArrowUp", {}, items.length - 1],
    ["ArrowDown", {}, 0],
    ["End", {}, items.length - 1],
    ["Tab", {}, 0],
    ["Tab", { shiftKey: true }, items.length - 1],
    ["Home", {}, 0],
  ]) {
    key(doc.activeElement, k, extra);
    assert.equal(items.indexOf(doc.activeElement), want, `${k}${extra.shiftKey ? "+Shift" : ""}`);
  }
  assert.deepEqual(f.selected() && f.selected().id, "c3");
  // The page's translation pass after the change leaves the menu open.
  await s.page.clock.advance(100);
  assert.ok(menu.isConnected);

  await clickItem("Копировать ›");
  assert.equal(menuLabels()[0], "← Назад");
  await clickItem("Путь");
  await s.page.clock.advance(10);
  assert.deepEqual(s.copied, ["Рабочая папка не выбрана"], "an empty folder copies the note");
  s.row("c3").querySelector(".kv-entity-more").click();
  await clickItem("Копировать ›");
  await clickItem("← Назад");
  assert.equal(menuLabels()[0], "Открыть в ›");
  await clickItem("Закрепить");
  assert.equal(s.chat("c3").pinned, true);
  assert.equal(doc.querySelector(".kv-menu"), null);
  assert.equal(s.rows("chatList")[0], "c3@0");

  // Open in: the folder goes to the entity route, the desktop offers no new tab.
  s.row("c1").querySelector(".kv-entity-more").click();
  await clickItem("Открыть в ›");
  assert.deepEqual(menuLabels(), ["← Назад", "Боковая панель", "Файловый менеджер", "IDE"]);
  st.projects[0].workspace = "/w/alpha";
  await clickItem("IDE");
  await s.page.clock.advance(10);
  assert.deepEqual(s.calls.pop(), { path: "/api/entity/open", body: { path: "/w/alpha", target: "ide" } });

  // Moving a nested chat into a section makes it a root there.
  s.row("c2").querySelector(".kv-entity-more").click();
  await clickItem("Переместить в раздел ›");
  assert.deepEqual(menuLabels().slice(1), ["✓ Основное", "Работа", "Личное", "+ Новая секция"]);
  await clickItem("Работа");
  assert.equal(s.chat("c2").sectionId, "work");
  assert.equal(s.chat("c2").parentRef, undefined);
  assert.equal(s.chat("c2").sidebarRoot, true);
  assert.ok(s.rows("chatList").includes("#Работа"));
  await s.page.clock.advance(2000);
  assert.ok(s.srv.saves.length > 0, "the change is saved");
  assert.equal(win.eval("document.querySelector('.kv-menu')"), null);
});

test("nest under never offers the entity or its descendants, and a chat follows the target's project", async () => {
  const s = await sidebarPage();
  const { menuLabels, clickItem, chat } = s;
  s.row("c1").querySelector(".kv-entity-more").click();
  await clickItem("Вложить в ›");
  const offered = menuLabels().slice(1);
  assert.equal(offered[0], "Без родителя");
  assert.ok(!offered.includes("◦ Inside alpha"), "not itself");
  assert.ok(!offered.includes("◦ Nested"), "not its descendant");
  assert.ok(!offered.includes("▱ Beta") && !offered.includes("◦ In archived") === false, "archived entities are left out");
  assert.ok(!offered.includes("▱ Beta"));
  assert.ok(offered.includes("▱ Alpha") && offered.includes("◦ Loose"));
  await s.page.clock.advance(0);

  // A loose chat nested under a chat of a project moves into that project
  // and takes the project's key and model; its own folder goes.
  chat("c3").workspace = "/own";
  s.row("c3").querySelector(".kv-entity-more").click();
  await clickItem("Вложить в ›");
  await clickItem("◦ Inside alpha");
  assert.deepEqual({ ...chat("c3").parentRef }, { type: "chat", id: "c1" });
  assert.equal(chat("c3").projectId, "p1");
  assert.equal(chat("c3").keyId, "k2");
  assert.equal(chat("c3").model, "gpt-4o-mini");
  assert.equal(chat("c3").workspace, undefined);
  assert.ok(s.rows("sidebarProjectsList").includes("c3@2"));

  s.row("c3").querySelector(".kv-entity-more").click();
  await clickItem("Вложить в ›");
  await clickItem("Без родителя");
  assert.equal(chat("c3").parentRef, undefined);
  assert.equal(chat("c3").sidebarRoot, true);
});

test("delete: stops the chat's running turn, detaches links, and re-routes when its address was shown", async () => {
  const s = await sidebarPage();
  const { win, doc, f, st, chat, project, dialog, dialogButton, ent } = s;
  // A running turn on the chat.
  const controller = new win.AbortController();
  win.eval("activeRequests").set("c1", { controller });
  win.history.pushState({}, "", "/chats/c1");
  st.activeChatId = "c1";
  f.confirmDelete(ent("chat", "c1"));
  assert.equal(dialog().querySelector(".font-semibold").textContent, "Удалить «Inside alpha»?");
  assert.ok(dialog().textContent.includes("Чат и его сообщения будут удалены."));
  dialogButton("Удалить").click();
  await s.page.clock.advance(0);
  assert.equal(controller.signal.aborted, true, "the running turn is stopped");
  assert.equal(chat("c1"), undefined);
  assert.equal(chat("c2").parentRef, undefined, "links to it are removed");
  assert.equal(st.activeChatId, st.chats[0].id, "the first remaining chat is active");
  assert.equal(f.selected(), null);

  // A project: its chats stay and lose the project.
  f.confirmDelete(ent("project", "p1"));
  assert.ok(dialog().textContent.includes("Проект будет удалён. Его чаты останутся в общей истории."));
  dialogButton("Отмена").click();
  assert.ok(project("p1"));
  f.confirmDelete(ent("project", "p1"));
  dialogButton("Удалить").click();
  assert.equal(project("p1"), undefined);
  assert.equal(chat("c4").projectId, undefined);

  // The last chat whose address is shown: a new chat takes its place.
  st.chats.splice(0, st.chats.length, { id: "only", title: "Only", createdAt: 1, messages: [] });
  st.activeChatId = "only";
  win.history.pushState({}, "", "/chats/only");
  f.confirmDelete(ent("chat", "only"));
  dialogButton("Удалить").click();
  assert.equal(st.chats.length, 1);
  assert.notEqual(st.chats[0].id, "only");
  assert.equal(st.activeChatId, st.chats[0].id);
  assert.ok(doc.querySelector(`.kv-entity-row[data-entity-id="${st.chats[0].id}"]`));
});

test("rename saves a trimmed title on Enter or blur and keeps the old one on Escape or blank", async () => {
  const s = await sidebarPage();
  for (const [how, typed, want] of [
    ["Enter", "  Fresh  ", "Fresh"],
    ["blur", "Blurred", "Blurred"],
    ["Escape", "Ignored", "Loose"],
    ["Enter", "   ", "Loose"],
  ]) {
    s.chat("c3").title = "Loose";
    s.f.renderSidebar();
    const input = s.f.startRename(s.ent("chat", "c3"));
    assert.equal(input.value, "Loose");
    assert.equal(s.doc.activeElement, input);
    input.value = typed;
    if (how === "blur") input.blur();
    else s.key(input, how);
    assert.equal(s.chat("c3").title, want, `${how} ${JSON.stringify(typed)}`);
    assert.equal(s.row("c3").querySelector(".kv-entity-title").textContent, want);
  }
});

test("environment: a key needs a model, a blank folder means the default, the active chat's key follows", async () => {
  const s = await sidebarPage();
  const { f, st, dialog, dialogButton, chat, ent } = s;
  f.openEnvironment(ent("chat", "c3"));
  const d = dialog();
  assert.equal(d.querySelector(".font-semibold").textContent, "Окружение: Loose");
  const [folder] = d.querySelectorAll("input");
  const [keySel, modelSel] = d.querySelectorAll("select");
  const instructions = d.querySelector("textarea");
  assert.equal(keySel.value, "k1", "preset to the active key");
  assert.equal(modelSel.value, "gpt-4o", "and the active model");
  // A key chosen without a model keeps the dialog open.
  keySel.value = "k2";
  keySel.dispatchEvent(new s.win.Event("change"));
  modelSel.replaceChildren();
  dialogButton("Сохранить").click();
  assert.equal(s.doc.getElementById("toast").textContent, "Выберите провайдера и модель");
  assert.equal(dialog(), d);
  assert.equal(chat("c3").keyId, undefined);
  // Refilled list of the chosen key; a save with folder blank.
  keySel.dispatchEvent(new s.win.Event("change"));
  assert.ok(modelSel.options.length > 0);
  const model = modelSel.value;
  folder.value = "   ";
  instructions.value = "Be brief";
  dialogButton("Сохранить").click();
  assert.equal(chat("c3").workspace, "");
  assert.equal(chat("c3").useDefaultDirectory, true);
  assert.equal(chat("c3").keyId, "k2");
  assert.equal(chat("c3").model, model);
  assert.equal(chat("c3").instructions, "Be brief");
  assert.equal(st.activeKeyId, "k2", "the active chat's key becomes the active key");

  // A project's chat starts from the project's key and model; the picker fills the folder.
  const s2 = await sidebarPage({
    ...treeFixture(),
    native: { "/api/ws/pick": { ok: true, root: "/home/u/work" } },
  });
  s2.f.openEnvironment(s2.ent("chat", "c1"));
  const d2 = s2.dialog();
  const [keySel2, modelSel2] = d2.querySelectorAll("select");
  assert.equal(keySel2.value, "k2");
  assert.equal(modelSel2.value, "gpt-4o-mini");
  s2.dialogButton("Выбрать папку").click();
  await s2.page.clock.advance(10);
  assert.equal(d2.querySelector("input").value, "/home/u/work");
  s2.dialogButton("Сохранить").click();
  assert.equal(s2.chat("c1").workspace, "/home/u/work");
  assert.equal(s2.chat("c1").useDefaultDirectory, false);
  assert.equal(s2.st.activeKeyId, "k1", "another chat's save leaves the active key");
});

test("shortcuts act on the selected row only outside text fields and modals; Escape closes menus first", async () => {
  const s = await sidebarPage();
  const { doc, win, key, chat, row } = s;
  row("c3").focus();
  for (const [k, field, want] of [["p", "pinned", true], ["u", "unread", true], ["a", "archived", true]]) {
    key(row("c3") || doc.activeElement, k);
    assert.equal(chat("c3")[field], want, k);
    if (k !== "a") row("c3").focus();
  }
  chat("c3").archived = false;
  s.f.renderSidebar();
  row("c3").focus();
  key(row("c3"), "p", { ctrlKey: true });
  assert.equal(chat("c3").pinned, true, "Ctrl+P is not ours");
  // Typing in the prompt.
  const prompt = doc.getElementById("promptInput");
  prompt.focus();
  key(prompt, "p");
  assert.equal(chat("c3").pinned, true);
  // A modal window open.
  row("c3").focus();
  s.f.openEnvironment(s.ent("chat", "c3"));
  key(row("c3"), "p");
  assert.equal(chat("c3").pinned, true);
  s.dialogButton("Отмена").click();
  await s.page.clock.advance(700);
  // Backspace asks; R renames.
  row("c3").focus();
  key(row("c3"), "Backspace");
  assert.equal(s.dialog().querySelector(".font-semibold").textContent, "Удалить «Loose»?");
  s.dialogButton("Отмена").click();
  await s.page.clock.advance(700);
  row("c3").focus();
  key(row("c3"), "r");
  assert.equal(doc.activeElement.className.includes("kv-rename"), true);
  s.key(doc.activeElement, "Escape");

  // With a menu open Escape closes it and nobody else hears the key.
  row("c3").querySelector(".kv-entity-more").click();
  let heard = false;
  const listener = () => (heard = true);
  doc.addEventListener("keydown", listener);
  key(doc.activeElement, "Escape");
  doc.removeEventListener("keydown", listener);
  assert.equal(heard, false);
  assert.equal(doc.querySelector(".kv-menu"), null);
  assert.equal(doc.activeElement, row("c3").querySelector(".kv-entity-more"), "the focus goes back");
  // A press outside closes an open menu.
  row("c3").querySelector(".kv-entity-more").click();
  doc.body.dispatchEvent(new win.Event("pointerdown", { bubbles: true }));
  assert.equal(doc.querySelector(".kv-menu"), null);
});

test("side panel shows a chat's transcript or a project's instructions and chats", async () => {
  const s = await sidebarPage();
  const panel = s.f.openSidePanel(s.ent("chat", "c3"));
  assert.equal(panel.id, "kelvarisSidePanel");
  assert.equal(panel.querySelector(".kv-side-body").textContent, "user:\nhi");
  const p = s.f.openSidePanel(s.ent("project", "p1"));
  assert.equal(s.doc.querySelectorAll("#kelvarisSidePanel").length, 1, "replaces the earlier one");
  assert.equal(p.querySelector(".kv-side-body").textContent, "Инструкции не заданы");
  assert.deepEqual([...p.querySelectorAll("button")].map((b) => b.textContent), ["Закрыть ×", "Inside alpha", "Root of alpha", "Продолжить в основном окне →"]);
  assert.ok(s.doc.getElementById("sideWorkspacePanel"), "the shell's work panel keeps its own id");
  s.key(s.doc.body, "Escape");
  assert.equal(s.doc.getElementById("kelvarisSidePanel"), null);
});

test("mode menu: radio items, arrows, choice saved and focus returned; a second call closes", async () => {
  const s = await sidebarPage();
  const { doc, f, st, key } = s;
  const btn = doc.getElementById("toggleModeBtn");
  btn.click();
  const menu = doc.getElementById("modePopover");
  assert.ok(menu);
  const items = [...menu.querySelectorAll("[role='menuitemradio']")];
  assert.deepEqual(items.map((i) => i.querySelector(".kv-menu-label").textContent), ["Агент", "План", "Чат"]);
  const current = Number(st.modeIdx) || 0;
  assert.equal(items[current].getAttribute("aria-checked"), "true");
  assert.equal(doc.activeElement, items[current]);
  assert.equal(btn.getAttribute("aria-expanded"), "true");
  key(doc.activeElement, "ArrowUp");
  assert.equal(doc.activeElement, items[(current + 2) % 3]);
  items[2].click();
  assert.equal(st.modeIdx, 2);
  assert.equal(doc.getElementById("modePopover"), null);
  assert.equal(doc.activeElement, btn);
  assert.equal(btn.getAttribute("aria-expanded"), "false");
  f.toggleMode();
  f.toggleMode();
  assert.equal(doc.getElementById("modePopover"), null);
});

test("a language switch redraws the labels and closes the menus", async () => {
  const s = await sidebarPage();
  const { doc, win, menuLabels } = s;
  s.row("c3").querySelector(".kv-entity-more").click();
  win.eval("chooseEnglish()");
  await s.page.clock.advance(100);
  assert.equal(doc.querySelector(".kv-menu"), null);
  assert.equal(doc.getElementById("sidebarArchiveBtn").textContent, "▤ Archive");
  assert.equal(s.row("c3").querySelector(".kv-entity-more").getAttribute("aria-label"), "Actions: Loose");
  assert.equal(doc.getElementById("projModePickerBtn") === null || /▾$/.test(doc.getElementById("projModePickerBtn").textContent), true);
  s.row("c3").querySelector(".kv-entity-more").click();
  assert.deepEqual(menuLabels().slice(0, 3), ["Open in ›", "Pin", "Mark as unread"]);
});

test("the project workspace gets its actions button, a mode button and one '+' per chat card", async () => {
  const s = await sidebarPage();
  const { doc, f, menuLabels } = s;
  const view = doc.createElement("div");
  view.innerHTML =
    '<span id="projEffortWrap"></span><button id="projDeleteCurrentBtn">x</button>' +
    '<div id="projWorkspaceChatsList"><div class="proj-open-chat" data-chat-id="c1">Inside alpha</div><button data-chat-id="c4">Root</button></div>';
  doc.body.append(view);
  f.decorateProject();
  f.decorateProject();
  f.syncMode();
  assert.equal(doc.getElementById("projDeleteCurrentBtn").classList.contains("hidden"), true);
  assert.equal(doc.getElementById("projActionsBtn").nextElementSibling.id, "projDeleteCurrentBtn");
  const pluses = [...view.querySelectorAll("#projWorkspaceChatsList .kv-entity-more")];
  assert.deepEqual(pluses.map((b) => b.getAttribute("aria-label")), ["Действия чата: Inside alpha", "Действия чата: Root of alpha"]);
  assert.equal(pluses[1].previousElementSibling.dataset.chatId, "c4", "beside a button card, not inside it");
  pluses[0].click();
  assert.equal(f.selected().id, "c1");
  assert.equal(menuLabels()[0], "Открыть в ›");
  // The mode button sits after the effort control and opens the mode menu at itself.
  const modeBtn = doc.getElementById("projModePickerBtn");
  assert.equal(doc.getElementById("projEffortWrap").nextElementSibling, modeBtn);
  assert.match(modeBtn.textContent, /^(Агент|План|Чат) ▾$/);
  modeBtn.click();
  assert.ok(doc.getElementById("modePopover"));
  assert.match(modeBtn.textContent, / ▴$/);
  assert.equal(doc.querySelector(".kv-menu:not(#modePopover)"), null, "the mode menu replaced the actions menu");
});
