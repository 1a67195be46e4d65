// Projects and vault plans of the Hexaforge page in jsdom, with a scripted
// host and an in-memory vault behind its project-notes interface: default
// plan bindings, the planned turn (one shared first draft, the 128 KiB limit,
// usage sums, a binding that changes), the plan card, the projects and detail
// views, and the vault view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hexaFrame, fakeHost, deferred, catalogWith, MODEL_A } from "./support/hexaforge.mjs";

const plain = (v) => JSON.parse(JSON.stringify(v));
const VAULT = { id: "v-desk", name: "Desk", path: "/home/u/Documents/Kelvaris" };
const OTHER = { id: "v-other", name: "Other", path: "/srv/other" };

// The vault module's project-notes interface over a map of path → text.
function fakeNotes({ files = {}, desktop = { installed: true, vault: VAULT, vaults: [VAULT, OTHER] } } = {}) {
  const calls = [];
  let version = 0;
  const store = new Map();
  const put = (path, content) => {
    const note = { path, title: path.split("/").pop().replace(/\.md$/, ""), content, version: "v" + ++version };
    store.set(path, note);
    return Object.assign({}, note);
  };
  for (const [path, content] of Object.entries(files)) put(path, content);
  const notes = {
    desktop: async () => (calls.push(["desktop"]), Object.assign({ ok: true }, desktop)),
    select: async (id) => {
      calls.push(["select", id]);
      desktop.vault = desktop.vaults.find((v) => v.id === id) || null;
      return Object.assign({ ok: true }, desktop);
    },
    launch: async (id) => (calls.push(["launch", id]), { ok: true }),
    search: async (vault, query, offset) => {
      calls.push(["search", vault.id, query, offset]);
      const hits = [...store.values()].filter((n) => n.path.includes(query)).map((n) => ({ path: n.path, title: n.title, excerpt: "" }));
      return { ok: true, notes: hits.slice(offset, offset + 2), hasMore: offset + 2 < hits.length };
    },
    resolve: async (binding, link) => {
      calls.push(["resolve", binding.path, link]);
      const n = store.get(link) || store.get(link + ".md");
      return n ? Object.assign({}, n) : null;
    },
    chooseVault: async () => (calls.push(["chooseVault"]), OTHER),
    useConnectedVault: async () => (calls.push(["useConnectedVault"]), VAULT),
    read: async (binding) => {
      calls.push(["read", binding.vault.id, binding.path]);
      const n = store.get(binding.path);
      return n ? Object.assign({}, n) : null;
    },
    save: async (binding, content, note) => {
      calls.push(["save", binding.vault.id, binding.path, content, note ? note.version : null]);
      return put(binding.path, content);
    },
    open: async (binding) => (calls.push(["open", binding.path]), { ok: true }),
  };
  return { notes, store, calls, named: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)) };
}

async function planFrame({ history = {}, files, desktop, chat, answers = {} } = {}) {
  const vault = fakeNotes({ files, desktop });
  const turns = [];
  const fake = fakeHost({
    hexaCatalog: () => catalogWith([MODEL_A]),
    hexaStatus: () => Promise.resolve(catalogWith([MODEL_A])),
    hexaReadHistory: () => history,
    hexaProjectNotes: () => vault.notes,
    hexaChat:
      chat ||
      ((request) => {
        const d = deferred();
        turns.push(Object.assign(d, { request }));
        return d.promise;
      }),
    ...answers,
  });
  const f = await hexaFrame({ host: fake.host });
  const button = (label, root = f.doc) => [...root.querySelectorAll("button")].find((b) => b.textContent === label);
  return Object.assign(f, { fake, vault, turns, button, lastSaved: () => fake.saved().at(-1) });
}

const project = (extra = {}) =>
  Object.assign({ id: "pr_00000000-0000-0000-0000-00000000abcd", name: "Web/App: v2", desc: "", instructions: "", api: "OpenCode", model: "", chats: [], files: [] }, extra);

test("default plans: bound after the first vault refresh, never for an unlinked project until Connect", async () => {
  const f = await planFrame({
    history: { projects: [project(), project({ id: "pr_x-0123456789", name: "Off", obsidianDisabled: true })] },
  });
  const saved = f.lastSaved();
  assert.deepEqual(plain(saved.projects[0].obsidianPlan), { vault: VAULT, path: "Projects/Web-App- v2-000000abcd/Plan.md" });
  assert.equal(saved.projects[1].obsidianPlan, undefined);

  f.evaluate("showView('notes')");
  await f.settle();
  const row = f.doc.querySelector('#hxVaultProjects [data-project="Off"]');
  assert.ok(row.textContent.includes("Без плана"));
  f.click(f.button("Подключить", row));
  await f.settle();
  assert.deepEqual(plain(f.lastSaved().projects[1].obsidianPlan), { vault: VAULT, path: "Projects/Off-0123456789/Plan.md" });
  assert.equal(f.lastSaved().projects[1].obsidianDisabled, undefined);
});

test("planned turns: two turns on an empty plan share one draft; its usage counts once", async () => {
  const plans = [];
  const answers = [];
  const f = await planFrame({
    history: { projects: [project({ chats: [{ id: "pc_1", title: "a", project: "Web/App: v2", messages: [] }, { id: "pc_2", title: "b", project: "Web/App: v2", messages: [] }] })] },
    chat: (request) => {
      const d = deferred();
      (request.bridgeChat.title.endsWith(" · Plan") ? plans : answers).push(Object.assign(d, { request }));
      return d.promise;
    },
  });
  const run = (chatId, text) =>
    f.evaluate(`(() => {
      const found = findConversation(${JSON.stringify(chatId)});
      const model = connectedModels()[0];
      return queueHexaTurn(found.conv, { role: "user", text: ${JSON.stringify(text)} }, model, "SYS", "", () => {}, "Ask");
    })()`);
  const one = run("pc_1", "build the login page");
  const two = run("pc_2", "and the signup page");
  await f.settle();
  assert.equal(plans.length, 1, "one draft for both turns");
  assert.equal(answers.length, 0, "the turns wait for the draft");
  const draft = plans[0].request;
  assert.equal(draft.mode, "Ask");
  assert.equal(draft.imageRequested, false);
  assert.equal(draft.bridgeChat.title, "Web/App: v2 · Plan");
  assert.match(draft.system, /^SYS\n[^]*\n\nDraft or update the project plan/);
  assert.deepEqual(plain(draft.messages), [{ role: "user", text: "build the login page" }]);
  plans[0].resolve({ ok: true, text: "# Goal\n- [ ] login", usage: { promptTokens: 100, completionTokens: 50, totalTokens: 150 } });
  await f.settle();
  assert.equal(answers.length, 2);
  for (const a of answers) {
    const [system, reference] = a.request.system.split("\n\n[Project plan from Obsidian.");
    assert.ok(system.startsWith("SYS"), system);
    assert.deepEqual(JSON.parse(reference.slice(reference.indexOf("\n") + 1)), {
      source: "Projects/Web-App- v2-000000abcd/Plan.md",
      markdown: "# Goal\n- [ ] login",
    });
  }
  assert.deepEqual(f.vault.named("save").map((s) => s.slice(1, 4)), [["Projects/Web-App- v2-000000abcd/Plan.md", "# Goal\n- [ ] login", null]]);
  answers[0].resolve({ ok: true, text: "done 1", usage: { promptTokens: 10, completionTokens: 5, totalTokens: 15, cacheInputTokens: 4 } });
  answers[1].resolve({ ok: true, text: "done 2", usage: { promptTokens: 1, completionTokens: 1, totalTokens: 2 } });
  await Promise.all([one, two]);
  await f.settle();
  const chats = f.lastSaved().projects[0].chats;
  assert.deepEqual(plain(chats[0].messages[1].usage), { promptTokens: 110, completionTokens: 55, totalTokens: 165 });
  assert.deepEqual(plain(chats[1].messages[1].usage), { promptTokens: 1, completionTokens: 1, totalTokens: 2 });
});

test("planned turns: a turn stopped during the shared draft leaves the other to draft anew", async () => {
  const plans = [];
  const f = await planFrame({
    history: { projects: [project({ chats: [{ id: "pc_1", title: "a", project: "Web/App: v2", messages: [] }, { id: "pc_2", title: "b", project: "Web/App: v2", messages: [] }] })] },
    chat: (request) => {
      const d = deferred();
      if (request.bridgeChat.title.endsWith(" · Plan")) plans.push(Object.assign(d, { request }));
      else d.resolve({ ok: true, text: "answer" });
      return d.promise;
    },
  });
  const run = (chatId) =>
    f.evaluate(`queueHexaTurn(findConversation(${JSON.stringify(chatId)}).conv, { role: "user", text: "go" }, connectedModels()[0], "SYS", "", () => {}, "Ask")`);
  const one = run("pc_1");
  const two = run("pc_2");
  await f.settle();
  assert.equal(plans.length, 1);
  f.evaluate(`turnControllers.get(findConversation("pc_1").conv.messages[1]).abort()`);
  plans[0].reject(Object.assign(new Error("aborted"), { name: "AbortError" }));
  await one;
  await f.settle();
  assert.equal(plans.length, 2, "the second turn drafts the plan itself");
  plans[1].resolve({ ok: true, text: "# plan" });
  await two;
  const chats = f.lastSaved().projects[0].chats;
  assert.deepEqual([chats[0].messages[1].text, chats[1].messages[1].text], ["Остановлено", "answer"]);
});

test("planned turns: 131,072 bytes of plan pass, one more fails the turn; Plan mode only drafts", async () => {
  const path = "Projects/Web-App- v2-000000abcd/Plan.md";
  const exact = "я".repeat(65536);
  const f = await planFrame({
    history: { projects: [project({ chats: [{ id: "pc_1", title: "a", project: "Web/App: v2", messages: [] }] })] },
    files: { [path]: exact },
  });
  const run = (text, mode = "Ask") =>
    f.evaluate(`queueHexaTurn(findConversation("pc_1").conv, { role: "user", text: ${JSON.stringify(text)} }, connectedModels()[0], "SYS", "", () => {}, ${JSON.stringify(mode)})`);
  const first = run("go");
  await f.settle();
  assert.equal(f.turns.length, 1);
  assert.ok(f.turns[0].request.system.includes(JSON.stringify({ source: path, markdown: exact })));
  f.turns[0].resolve({ ok: true, text: "ok" });
  await first;

  f.vault.store.get(path).content = exact + "a";
  await run("again");
  await f.settle();
  assert.equal(f.turns.length, 1, "no request with an oversized plan");
  const last = f.lastSaved().projects[0].chats[0].messages.at(-1);
  assert.equal(last.error, true);
  assert.equal(last.text, "Ошибка: Для передачи модели план должен быть не больше 128 КБ.");

  f.vault.store.get(path).content = "";
  const plan = run("draft it", "Plan");
  await f.settle();
  assert.equal(f.turns.length, 2);
  assert.equal(f.turns[1].request.bridgeChat.title, "Web/App: v2 · Plan");
  f.turns[1].resolve({ ok: true, text: "  ## Plan  " });
  await plan;
  await f.settle();
  assert.equal(f.turns.length, 2, "Plan mode runs no second turn");
  assert.equal(f.vault.store.get(path).content, "## Plan");
  assert.equal(f.lastSaved().projects[0].chats[0].messages.at(-1).text, "## Plan");
});

test("planned turns: a binding changed during the draft and an empty draft fail", async () => {
  const f = await planFrame({ history: { projects: [project({ chats: [{ id: "pc_1", title: "a", project: "Web/App: v2", messages: [] }] })] } });
  const run = () => f.evaluate(`queueHexaTurn(findConversation("pc_1").conv, { role: "user", text: "go" }, connectedModels()[0], "SYS", "", () => {}, "Ask")`);
  let turn = run();
  await f.settle();
  f.evaluate(`hexaData.projects[0].obsidianPlan = { vault: ${JSON.stringify(OTHER)}, path: "x.md" }`);
  f.turns[0].resolve({ ok: true, text: "# plan" });
  await turn;
  assert.equal(f.lastSaved().projects[0].chats[0].messages.at(-1).text, "Ошибка: Привязка плана изменилась.");
  assert.equal(f.vault.named("save").length, 0, "nothing written for a stale binding");

  turn = run();
  await f.settle();
  f.turns[1].resolve({ ok: true, text: "  " });
  await turn;
  assert.equal(f.lastSaved().projects[0].chats[0].messages.at(-1).text, "Ошибка: Модель не вернула план.");
});

test("plan card: bind a chosen vault, edit and save with Ctrl+S, open creates the note, unlink", async () => {
  const f = await planFrame({ history: { projects: [project({ name: "Site", obsidianDisabled: true })] }, files: { "Plans/site.md": "old" } });
  f.evaluate(`hexaActions.openProject(projectByName("Site"))`);
  await f.settle();
  assert.equal(f.$("hxPlanVault").textContent, "Выберите папку хранилища проекта");
  assert.equal(f.$("hxPlanPath").value, "Projects/Site-000000abcd/Plan.md");
  f.click(f.$("hxPlanBind"));
  await f.settle();
  assert.equal(f.$("hxPlanStatus").textContent, "Выберите vault и укажите путь к плану.");

  f.click(f.$("hxPlanChooseVault"));
  await f.settle();
  assert.equal(f.$("hxPlanVault").textContent, OTHER.path);
  f.$("hxPlanPath").value = "Plans/site";
  f.$("hxPlanPath").dispatchEvent(new f.win.Event("input"));
  f.click(f.$("hxPlanBind"));
  await f.settle();
  assert.equal(f.$("hxPlanStatus").textContent, "План привязан.");
  assert.deepEqual(plain(f.lastSaved().projects[0].obsidianPlan), { vault: OTHER, path: "Plans/site.md" });
  assert.equal(f.lastSaved().projects[0].obsidianDisabled, undefined);
  assert.equal(f.$("hxPlanText").value, "old");
  assert.equal(f.$("hxPlanSave").disabled, true);

  f.$("hxPlanText").value = "new text";
  f.$("hxPlanText").dispatchEvent(new f.win.Event("input"));
  assert.equal(f.$("hxPlanStatus").textContent, "Есть изменения");
  assert.equal(f.$("hxPlanOpen").disabled, true, "open needs a clean editor");
  f.key(f.$("hxPlanText"), "s", { ctrlKey: true });
  await f.settle();
  assert.deepEqual(f.vault.named("save").at(-1), ["v-other", "Plans/site.md", "new text", "v1"]);
  assert.equal(f.$("hxPlanStatus").textContent, "План записан в vault.");

  f.$("hxPlanText").value = "draft";
  f.$("hxPlanText").dispatchEvent(new f.win.Event("input"));
  f.click(f.$("hxPlanGenerate"));
  assert.equal(f.$("hxPlanStatus").textContent, "Сначала сохраните изменения плана.");
  f.click(f.$("hxPlanUnlink"));
  await f.settle();
  const ask = f.doc.querySelector(".hx-plan-ask");
  assert.equal(ask.querySelector(".hx-plan-ask-text").textContent, "Отменить несохранённые изменения плана?");
  f.click(f.button("Отменить изменения", ask));
  await f.settle();
  assert.equal(f.lastSaved().projects[0].obsidianPlan, undefined);
  assert.equal(f.lastSaved().projects[0].obsidianDisabled, true);

  // Bound again to the default path, whose note does not exist yet: open writes it empty first.
  f.click(f.$("hxPlanConnectedVault"));
  await f.settle();
  f.click(f.$("hxPlanBind"));
  await f.settle();
  assert.equal(f.$("hxPlanStatus").textContent, "Файл появится при сохранении или генерации плана.");
  f.click(f.$("hxPlanOpen"));
  await f.settle();
  assert.deepEqual(f.vault.named("save").at(-1), ["v-desk", "Projects/Site-000000abcd/Plan.md", "", null]);
  assert.deepEqual(f.vault.named("open").at(-1), ["Projects/Site-000000abcd/Plan.md"]);
});

test("projects: create, duplicate refused, rename carries the chats, a clash restores the name", async () => {
  const f = await planFrame({
    history: {
      projects: [project({ name: "Alpha", chats: [{ id: "pc_a", title: "a", project: "Alpha", messages: [] }] })],
      chats: [{ id: "live_1", title: "x", project: "Alpha", messages: [] }],
      agents: [{ id: "agent_1", title: "t", role: "Code", project: "Alpha", messages: [] }],
    },
  });
  f.evaluate("showView('projects')");
  await f.settle();
  f.click(f.$("hxCreateProjectBtn"));
  await f.settle();
  assert.equal(f.toast(), "Проект «Project 2» создан");
  assert.equal(f.evaluate("state.activeView"), "projectDetail");
  const created = f.lastSaved().projects[0];
  assert.equal(created.name, "Project 2");
  assert.equal(created.api, "OpenCode");
  assert.match(created.id, /^pr_/);
  assert.deepEqual(plain(created.chats.map((c) => [c.title, c.status, c.messages.length])), [["Project 2", "Ready to chat", 0]]);
  assert.equal(created.obsidianPlan.path, `Projects/Project 2-${created.id.slice(-10)}/Plan.md`);

  f.evaluate("showView('projects')");
  await f.settle();
  f.$("hxNewProjectName").value = " Alpha ";
  f.click(f.$("hxCreateProjectBtn"));
  assert.equal(f.toast(), "Проект с таким названием уже существует");
  assert.equal(f.lastSaved().projects.length, 2);

  f.evaluate(`hexaActions.openProject(projectByName("Project 2"))`);
  await f.settle();
  f.$("hxProjectName").value = "Alpha";
  f.key(f.$("hxProjectName"), "Enter");
  assert.equal(f.toast(), "Проект с таким названием уже существует");
  assert.equal(f.$("hxProjectName").value, "Project 2");

  f.evaluate(`hexaActions.openProject(projectByName("Alpha"))`);
  await f.settle();
  f.$("hxProjectName").value = "  Beta   One ";
  f.key(f.$("hxProjectName"), "Enter");
  await f.settle();
  assert.equal(f.toast(), "Проект переименован в «Beta One»");
  const saved = f.lastSaved();
  assert.deepEqual([saved.projects[1].name, saved.projects[1].chats[0].project, saved.chats[0].project, saved.agents[0].project], ["Beta One", "Beta One", "Beta One", "Beta One"]);
});

test("project composer: a new project chat titled by 42 characters, the project's prompt, folder and mode", async () => {
  const f = await planFrame({
    history: { projects: [project({ name: "Site", instructions: "Use TypeScript.", files: ["a.pdf", "b.md"], mode: "Agent", useDefaultDirectory: true, obsidianDisabled: true })] },
    answers: { hexaPickWorkspace: async (forProject) => (forProject ? "/work/site" : "/wrong") },
  });
  f.evaluate(`hexaActions.openProject(projectByName("Site"))`);
  await f.settle();
  assert.equal(f.$("hxProjectFolderBtn").textContent, "Выбрать рабочую папку");
  f.click(f.$("hxProjectFolderBtn"));
  await f.settle();
  assert.equal(f.$("hxProjectFolderBtn").textContent, "/work/site");
  assert.deepEqual(plain([f.lastSaved().projects[0].workspace, f.lastSaved().projects[0].useDefaultDirectory]), ["/work/site", false]);
  f.key(f.$("hxProjectInput"), "Enter");
  assert.equal(f.turns.length, 0, "an empty input sends nothing");
  f.$("hxProjectInput").value = "x".repeat(41) + "😀 and more words";
  f.key(f.$("hxProjectInput"), "Enter");
  await f.settle();
  assert.equal(f.turns.length, 1);
  const { request } = f.turns[0];
  assert.equal(request.mode, "Agent");
  assert.equal(request.workspace, "/work/site");
  assert.ok(request.system.includes("Текущий проект: Site.\nUse TypeScript.\nФайлы проекта: a.pdf, b.md"), request.system);
  const chat = f.lastSaved().projects[0].chats[0];
  assert.equal(chat.title, "x".repeat(41) + "😀...");
  assert.equal(chat.status, "Active • GPT 6.3 Astra");
  assert.equal(chat.api, "OpenAI");
  assert.equal(f.evaluate("state.activeView"), "chat");
});

test("vault view: list pages, search after 220 ms, new note saved with .md, preview links open notes", async () => {
  const f = await planFrame({ files: { "a.md": "# Title\n- [ ] todo [[b|see b]]", "b.md": "bee", "c.md": "sea" } });
  f.evaluate("showView('notes')");
  await f.settle();
  assert.equal(f.$("hxVaultName").textContent, "Desk");
  assert.equal(f.$("hxVaultStatus").textContent, "В начале задачи агент создаёт план. Перед каждым запросом модель читает файл плана с диска.");
  assert.deepEqual(f.texts("#hxVaultNotes .hx-vault-note-title"), ["a", "b"]);
  f.click(f.$("hxVaultMore"));
  await f.settle();
  assert.deepEqual(f.texts("#hxVaultNotes .hx-vault-note-title"), ["a", "b", "c"]);
  assert.deepEqual(f.vault.named("search").at(-1), ["v-desk", "", 2]);

  f.$("hxVaultSearch").value = "b";
  f.$("hxVaultSearch").dispatchEvent(new f.win.Event("input"));
  await f.clock.advance(219);
  assert.equal(f.vault.named("search").at(-1)[1], "", "not yet");
  await f.clock.advance(1);
  await f.settle();
  assert.deepEqual(f.vault.named("search").at(-1), ["v-desk", "b", 0]);

  f.click(f.$("hxVaultNew"));
  await f.settle();
  assert.equal(f.$("hxVaultNoteStatus").textContent, "Укажите имя или путь к новому файлу.");
  f.$("hxVaultPath").value = "notes/new";
  f.$("hxVaultPath").dispatchEvent(new f.win.Event("input"));
  f.$("hxVaultText").value = "hello";
  f.$("hxVaultText").dispatchEvent(new f.win.Event("input"));
  f.key(f.$("hxVaultText"), "s", { metaKey: true });
  await f.settle();
  assert.deepEqual(f.vault.named("save").at(-1), ["v-desk", "notes/new.md", "hello", null]);
  assert.equal(f.$("hxVaultNoteStatus").textContent, "Сохранено в Obsidian");
  assert.equal(f.$("hxVaultPath").readOnly, true);

  f.evaluate("openVaultNote('a.md')");
  await f.settle();
  f.click(f.$("hxVaultPreviewToggle"));
  const preview = f.$("hxVaultPreview");
  assert.equal(preview.querySelector("strong").textContent, "Title");
  assert.ok(preview.textContent.includes("☐ todo see b"));
  f.click(f.button("see b", preview));
  await f.settle();
  assert.deepEqual(f.vault.named("resolve").at(-1), ["a.md", "b"]);
  f.click(f.$("hxVaultPreviewToggle"));
  assert.equal(f.$("hxVaultText").value, "bee");
});

test("vault view: no app, no vault, and a hostile note name stays text", async () => {
  const f = await planFrame({ desktop: { installed: false, vault: null, vaults: [] }, history: { projects: [] } });
  f.evaluate("showView('notes')");
  await f.settle();
  assert.equal(f.$("hxVaultName").textContent, "Выберите хранилище");
  assert.equal(f.$("hxVaultLaunch").textContent, "Открыть Obsidian ↗");
  assert.equal(f.$("hxVaultLaunch").disabled, true);
  assert.equal(f.$("hxVaultStatus").textContent, "Запустите настольный Obsidian и откройте хранилище.");
  assert.equal(f.$("hxVaultProjects").querySelector("p").textContent, "Создайте проект, чтобы сохранять его план в Obsidian.");

  const g = await planFrame({ files: { '<img src=x onerror="window.__pwned=1">.md': "[[<b>x</b>]]" } });
  g.evaluate("showView('notes')");
  await g.settle();
  g.evaluate(`openVaultNote('<img src=x onerror="window.__pwned=1">.md')`);
  await g.settle();
  g.click(g.$("hxVaultPreviewToggle"));
  assert.equal(g.doc.querySelectorAll("#hxVaultLibrary img, #hxVaultLibrary b").length, 0);
  assert.equal(g.evaluate("window.__pwned"), undefined);
});
