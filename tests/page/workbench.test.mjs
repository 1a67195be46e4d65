// The workbench panel on a booted page: the dock's width rule, the working
// folder and access policy of a chat, the native messages in both languages,
// closing tabs, the keys, the file tab and a folder check that waits for a
// pending folder selection.
import { test } from "node:test";
import assert from "node:assert/strict";
import { workbenchPage as benchPage } from "./support/workbench.mjs";

const dockWidth = (dock) => dock.style.getPropertyValue("--dock-width");

test("the dock's width keeps between 280 and 65 % of the window and of its parent, again on each window resize", async () => {
  const cases = [
    // stored width, window width, parent width (0: not laid out), shown width
    [100, 1280, 0, "280px"],
    [460, 300, 0, "195px"],
    [100, 300, 0, "195px"],
    [5000, 1280, 0, "832px"],
    [500, 1280, 0, "500px"],
    [700, 1280, 800, "520px"],
    [undefined, 1280, 0, "460px"],
  ];
  const b = await benchPage({ windowWidth: 1280 });
  b.wb.open();
  await b.settle();
  assert.equal(dockWidth(b.dock), "460px");
  for (const [stored, windowWidth, parentWidth, shown] of cases) {
    b.state.workbenchWidth = stored;
    b.w.innerWidth = windowWidth;
    b.dock.parentElement.getBoundingClientRect = () => ({ width: parentWidth, left: 0, right: parentWidth, top: 0, bottom: 0, height: 0 });
    b.w.dispatchEvent(new b.w.Event("resize"));
    assert.equal(dockWidth(b.dock), shown, `${stored} in a ${windowWidth}-px window`);
  }
  // The stored width is what the user chose; the window only bounds what is shown.
  assert.equal(b.state.workbenchWidth, undefined);
});

test("the grip's arrow keys widen and narrow the dock by 20 pixels and store the width", async () => {
  const b = await benchPage({ prefs: { workbenchWidth: 500 }, windowWidth: 1280 });
  b.wb.open();
  await b.settle();
  const grip = b.dock.querySelector("[role=separator]");
  grip.dispatchEvent(new b.w.KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));
  assert.equal(dockWidth(b.dock), "520px");
  grip.dispatchEvent(new b.w.KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
  grip.dispatchEvent(new b.w.KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
  assert.equal(dockWidth(b.dock), "480px");
  assert.equal(b.state.workbenchWidth, 480);
  await b.settle();
  assert.equal(b.saves.at(-1).body.prefs.workbenchWidth, 480);
});

test("the working folder and the access policy of a chat", async () => {
  const b = await benchPage();
  const s = b.state;
  const folderCases = [
    // chat, project fields, global folder, folder
    [{ workspace: "/c", useDefaultDirectory: true }, {}, "/g", ""],
    [{ workspace: "/c", projectId: "p1" }, { workspace: "/p", useDefaultDirectory: true }, "/g", ""],
    [{ workspace: "/c", projectId: "p1" }, { workspace: "/p" }, "/g", "/c"],
    [{ projectId: "p1" }, { workspace: "/p" }, "/g", "/p"],
    [{ projectId: "p1" }, {}, "/g", "/g"],
    [{}, {}, "", ""],
    [{ projectId: "gone" }, {}, "/g", "/g"],
  ];
  for (const [chat, project, global, folder] of folderCases) {
    s.projects = [Object.assign({ id: "p1", name: "Alpha" }, project)];
    s.agentWorkspace = global;
    assert.equal(b.wb.root(Object.assign({ id: "x" }, chat)), folder, JSON.stringify([chat, project, global]));
  }
  // With no chat given, the active chat's folder.
  s.projects = [{ id: "p1", name: "Alpha" }];
  s.agentWorkspace = "/g";
  s.chats.find((c) => c.id === "c1").workspace = "/active";
  assert.equal(b.wb.root(), "/active");

  const accessCases = [
    [{ accessPolicy: "full" }, "ask", "full"],
    [{}, "auto", "auto"],
    [{}, undefined, "ask"],
    [{ accessPolicy: "bogus" }, "full", "full"],
  ];
  for (const [chat, global, policy] of accessCases) {
    s.agentAccess = global;
    assert.equal(b.wb.accessFor(chat), policy, JSON.stringify([chat, global]));
  }
});

test("native messages are shown through the translation table in Russian and as they stand in English", async () => {
  const cases = [
    // native message, Russian text
    ["Path leaves the workspace", "Путь выходит за пределы рабочей папки"],
    ["File is not UTF-8. Open it in an external editor.", "Файл не в UTF-8. Откройте его во внешнем редакторе"],
    ["No such file or directory", "Файл или папка не найдены"],
    ["Choose a workspace folder first", "Сначала выберите рабочую папку"],
    ["Codex CLI installation failed. Check network access to registry.example.test and retry.",
      "Не удалось установить Codex CLI. Проверьте доступ к registry.example.test и повторите запуск"],
    ["Something new", "Something new"],
  ];
  for (const lang of ["ru", "en"]) {
    let message = "";
    const b = await benchPage({ lang, native: () => ({ ok: false, error: message }) });
    for (const [native, ru] of cases) {
      message = native;
      b.wb.add("file");
      await b.settle();
      const shown = b.dock.querySelector(".workbench-error");
      assert.ok(shown, native);
      assert.equal(shown.getAttribute("role"), "alert");
      assert.equal(shown.textContent, lang === "ru" ? ru : native);
    }
  }
});

test("closing tabs: the home tab closes the panel, unsaved drafts ask first, the last tab becomes active", async () => {
  const b = await benchPage({
    native: (path, body) => {
      if (body && body.tool === "list_dir") return { ok: false, error: "Not a directory" };
      if (body && body.tool === "read_file") return { ok: true, content: "hello" };
      return undefined;
    },
  });
  const tabs = () => Array.from(b.wb.tabs(), (t) => t.kind);
  const file = b.wb.add("file");
  const overview = b.wb.add("overview");
  b.wb.add("file");
  await b.settle();
  // The middle tab goes without a question; the last one stays active.
  const closeOf = (tab) => b.dock.querySelector(`[data-tab-id="${tab.id}"] .wb-tab-close`);
  b.dock.querySelector(`[data-tab-id="${file.id}"]`).click();
  await b.settle();
  const editor = b.dock.querySelector("textarea");
  assert.equal(editor.value, "hello");
  editor.value = "changed";
  editor.dispatchEvent(new b.w.Event("input", { bubbles: true }));

  closeOf(overview).click();
  assert.deepEqual(tabs(), ["overview", "file", "file"]);
  assert.equal(b.doc.querySelector('[aria-selected="true"]').dataset.tabId, b.wb.tabs()[2].id);

  const asked = [];
  let answer = false;
  b.w.confirm = (text) => {
    asked.push(text);
    return answer;
  };
  closeOf(file).click();
  assert.deepEqual(asked, ["Close the file and discard unsaved changes?"]);
  assert.deepEqual(tabs(), ["overview", "file", "file"], "declining keeps the tab");
  assert.equal(file.closed, false);
  answer = true;
  closeOf(file).click();
  assert.equal(file.closed, true);
  assert.deepEqual(tabs(), ["overview", "file"]);

  b.dock.querySelector('[data-tab-id="overview"]').click();
  assert.equal(b.dock.querySelector('[data-tab-id="overview"] .wb-tab-close'), null, "the home tab has no close button");
  b.doc.querySelector('.wb-rail-btn[aria-label="Close panel"]').click();
  await b.settle();
  assert.equal(b.dock.hidden, true);
  assert.equal(b.doc.body.classList.contains("workbench-open"), false);
  assert.equal(b.dock.getAttribute("aria-hidden"), "true");
  assert.equal(b.dock.inert, true);
});

test("Ctrl+Alt keys add tabs and open the closed panel; Escape closes it unless a dialog holds the page", async () => {
  const b = await benchPage();
  const press = (init) => b.doc.dispatchEvent(new b.w.KeyboardEvent("keydown", Object.assign({ bubbles: true, cancelable: true }, init)));
  for (const [code, kind] of [["KeyT", "terminal"], ["KeyB", "browser"], ["KeyP", "file"], ["KeyR", "overview"]]) {
    press({ key: code.slice(3).toLowerCase(), code, ctrlKey: true, altKey: true });
    await b.settle();
    assert.equal(b.wb.tabs().at(-1).kind, kind);
    assert.equal(b.doc.body.classList.contains("workbench-open"), true, kind);
    press({ key: "Escape", code: "Escape" });
    await b.settle();
    assert.equal(b.doc.body.classList.contains("workbench-open"), false, kind);
  }
  b.wb.open();
  b.doc.body.classList.add("modal-locked");
  press({ key: "Escape", code: "Escape" });
  await b.settle();
  assert.equal(b.doc.body.classList.contains("workbench-open"), true);
});

test("the file tab lists a folder, walks into and out of it, keeps drafts and saves", async () => {
  const tree = { ".": [{ name: "src", directory: true }, { name: "notes.txt", directory: false }], src: [{ name: "a.js" }] };
  const files = { "src/a.js": "let a;", "notes.txt": "note" };
  const b = await benchPage({
    prefs: { agentWorkspace: "/w" },
    native: (path, body) => {
      if (!body) return undefined;
      if (body.tool === "list_dir") return tree[body.path] ? { ok: true, entries: tree[body.path] } : { ok: false, error: "Not a directory" };
      if (body.tool === "read_file") return body.path in files ? { ok: true, content: files[body.path] } : { ok: false, error: "No such file or directory" };
      if (body.tool === "write_file") {
        files[body.path] = body.content;
        return { ok: true };
      }
      return undefined;
    },
  });
  b.wb.add("file");
  await b.settle();
  const entries = () => [...b.dock.querySelectorAll("[data-entry]")].map((e) => e.textContent);
  assert.deepEqual(entries(), ["▱ src", "notes.txt"]);
  b.dock.querySelector('[data-entry="src"]').click();
  await b.settle();
  assert.deepEqual(entries(), ["..", "a.js"]);
  b.dock.querySelector('[data-entry="a.js"]').click();
  await b.settle();
  const editor = () => b.dock.querySelector("textarea");
  assert.equal(editor().value, "let a;");
  editor().value = "let b;";
  editor().dispatchEvent(new b.w.Event("input", { bubbles: true }));
  // A redraw (another tab, then back) shows the draft, not the file.
  const tab = b.wb.tabs().at(-1);
  b.dock.querySelector('[data-tab-id="overview"]').click();
  b.dock.querySelector(`[data-tab-id="${tab.id}"]`).click();
  await b.settle();
  assert.equal(editor().value, "let b;");
  b.dock.querySelector('[data-wb-action="save-file"]').click();
  await b.settle();
  assert.equal(files["src/a.js"], "let b;");
  assert.deepEqual(Object.keys(tab.fileDrafts), []);
  const writes = b.calls.filter((c) => c.body && c.body.tool === "write_file");
  assert.deepEqual(writes.map((c) => c.body), [{ path: "src/a.js", content: "let b;", tool: "write_file", root: "/w" }]);
  assert.equal(b.doc.getElementById("toast").textContent, "File saved");
  // ".." goes to the parent, whichever separator the path was typed with.
  for (const [typed, parent] of [["src/a.js", "src"], ["src\\a.js", "src"], ["src", "."]]) {
    const input = b.dock.querySelector(".wb-path");
    input.value = typed;
    b.dock.querySelector('[data-wb-action="open-path"]').click();
    await b.settle();
    b.dock.querySelector('[data-entry=".."]').click();
    await b.settle();
    assert.equal(tab.path, parent, typed);
  }
});

test("a listing that comes back after the user moved on is dropped", async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const b = await benchPage({
    native: async (path, body) => {
      if (body && body.tool === "list_dir" && body.path === ".") {
        await held;
        return { ok: true, entries: [{ name: "late.txt" }] };
      }
      if (body && body.tool === "list_dir") return { ok: true, entries: [{ name: "now.txt" }] };
      return undefined;
    },
  });
  const tab = b.wb.add("file");
  await b.settle();
  const input = b.dock.querySelector(".wb-path");
  input.value = "sub";
  b.dock.querySelector('[data-wb-action="open-path"]').click();
  await b.settle();
  release();
  await b.settle();
  assert.equal(tab.path, "sub");
  assert.deepEqual([...b.dock.querySelectorAll("[data-entry]")].map((e) => e.dataset.entry), ["..", "now.txt"]);
});

test("ensureWorkspace waits for a folder selection in progress and checks the folder chosen there", async () => {
  let pick;
  let exists = true;
  const b = await benchPage({
    native: (path, body, url) => {
      if (path === "/api/ws/pick") return new Promise((resolve) => (pick = resolve));
      if (path === "/api/ws/info") return { ok: true, exists, root: url.searchParams.get("root") };
      return undefined;
    },
  });
  const chat = b.state.chats.find((c) => c.id === "c1");
  b.doc.getElementById("computerAccessBtn").click();
  b.doc.querySelector('#computerAccessMenu [data-access-action="folder"]').click();
  await b.settle();
  let done = null;
  const checked = b.wb.ensureWorkspace(chat).then((v) => (done = { v }), (e) => (done = { e: e.message }));
  await b.settle();
  assert.equal(done, null);
  // The boot's read of the saved folder asks without a folder; a check names one.
  const checks = () => b.calls.filter((c) => c.path === "/api/ws/info" && c.query);
  assert.equal(checks().length, 0, "no check before the selection ends");
  pick({ ok: true, root: "/picked dir" });
  await checked;
  assert.deepEqual(done, { v: "/picked dir" });
  assert.deepEqual(checks().map((c) => c.query), ["?root=%2Fpicked%20dir"]);
  assert.equal(chat.workspace, "/picked dir");
  assert.equal(chat.useDefaultDirectory, false);

  exists = false;
  await assert.rejects(b.wb.ensureWorkspace(chat), { message: "The selected folder is unavailable. Choose another folder in the access menu." });
  // A chat whose project keeps the user profile passes without a request.
  b.state.projects = [{ id: "p1", name: "Alpha", useDefaultDirectory: true }];
  const before = b.calls.length;
  assert.equal(await b.wb.ensureWorkspace({ id: "x", projectId: "p1", workspace: "/own" }), "");
  assert.equal(b.calls.length, before);
});

test("the access menu sets the level, and the user-profile choice clears the active chat's folder", async () => {
  const b = await benchPage({ lang: "ru" });
  const btn = b.doc.getElementById("computerAccessBtn");
  assert.equal(btn.textContent, "◈ Спрашивать");
  btn.click();
  const menu = b.doc.getElementById("computerAccessMenu");
  assert.equal(menu.hidden, false);
  menu.querySelector('[data-access="full"]').click();
  assert.equal(b.state.agentAccess, "full");
  assert.equal(b.state.agentTools, true);
  assert.equal(btn.textContent, "⚠ Полный доступ");
  assert.equal(menu.hidden, true);

  const chat = b.state.chats.find((c) => c.id === "c1");
  chat.workspace = "/c";
  btn.click();
  assert.match(menu.querySelector('[data-access-action="folder"]').textContent, /Рабочая папка: \/c$/);
  menu.querySelector('[data-access-action="profile"]').click();
  assert.equal(chat.workspace, "");
  assert.equal(chat.useDefaultDirectory, true);
  // Escape closes the menu before it would close anything else.
  btn.click();
  b.wb.open();
  b.doc.dispatchEvent(new b.w.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(menu.hidden, true);
  assert.equal(b.doc.body.classList.contains("workbench-open"), true);
});

test("the side workspace panel shows the active chat's folder and mounts its terminal there", async () => {
  const b = await benchPage({ prefs: { agentWorkspace: "/global" } });
  const chat = b.state.chats.find((c) => c.id === "c1");
  chat.workspace = "/chat folder";
  const mounts = [];
  let disposed = 0;
  b.wb.mountTerminal = (container, folder) => {
    mounts.push({ attached: b.doc.contains(container), folder });
    return () => disposed++;
  };
  b.doc.getElementById("sidePanelToggleBtn").click();
  assert.equal(b.doc.getElementById("swWorkingFolderPath").textContent, "/chat folder");
  b.doc.querySelector('#swViewOverview [data-sw-action="terminal"]').click();
  assert.deepEqual(mounts.map((m) => m.folder), ["/chat folder"]);
  assert.equal(mounts[0].attached, true);
  assert.equal(b.doc.getElementById("swViewTool").classList.contains("hidden"), false);
  // Back to the overview and again to the tool: the terminal is not mounted twice.
  b.doc.getElementById("swAddTabBtn").click();
  b.doc.querySelector('#swTabsRow [data-sw-tab^="terminal-"]').click();
  assert.equal(mounts.length, 1);
  b.doc.getElementById("swCloseTabBtn").click();
  assert.equal(disposed, 1);
  assert.equal(b.doc.querySelectorAll("#swTabsRow [data-sw-tab]").length, 1);
  // A chat on the user profile shows it so.
  chat.useDefaultDirectory = true;
  b.doc.getElementById("swClosePanelBtn").click();
  b.doc.getElementById("sidePanelToggleBtn").click();
  assert.equal(b.doc.getElementById("swWorkingFolderPath").textContent, "User profile");
});

test("arrow keys, Home and End move between the rail's tabs", async () => {
  const b = await benchPage();
  b.wb.add("overview");
  b.wb.add("overview");
  const ids = Array.from(b.wb.tabs(), (t) => t.id);
  const selected = () => b.dock.querySelector('[role="tab"][aria-selected="true"]');
  const cases = [
    ["Home", ids[0]],
    ["ArrowLeft", ids[0]],
    ["ArrowRight", ids[1]],
    ["End", ids[2]],
    ["ArrowRight", ids[2]],
    ["ArrowLeft", ids[1]],
  ];
  for (const [key, id] of cases) {
    selected().dispatchEvent(new b.w.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    assert.equal(selected().dataset.tabId, id, key);
    assert.equal(b.doc.activeElement, selected(), `${key} moves the focus along`);
  }
});

test("the page repaints the workbench's copies of a chat through the members the workbench names", async () => {
  const b = await benchPage();
  const seen = [];
  b.wb.refreshChatMessages = (id) => seen.push(["messages", id]);
  b.wb.refreshChatSend = () => seen.push(["send"]);
  b.w.eval("renderMessages(); refreshChatQueueViews();");
  assert.deepEqual(seen, [["messages", "c1"], ["send"]]);
});
