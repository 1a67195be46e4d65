// Projects: the system instructions a project's chat gets, the project
// context text, the key and model a project or chat brings, the page
// address (encoded, deleted, malformed, two segments, back and forward),
// reference files, the project composer and the hub's projects tab.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage, key } from "./support/chat.mjs";

const K1 = key("openai", { id: "k1", label: "one" });
const K2 = key("openai", { id: "k2", label: "two" });
const FILE = { id: "f1", name: "spec.pdf", size: 10, content: "PDF TEXT", createdAt: 1 };
const PROJECT = { id: "proj 1/x", name: "Alpha", desc: "d", instructions: "Be brief.", createdAt: 1, keyId: "k2", model: "gpt-6.1-sol", files: [FILE] };

function seed(extra = {}) {
  return {
    keys: [K1, K2],
    chats: [
      { id: "c/1", title: "In project", createdAt: 2, messages: [{ role: "user", content: "hi" }], projectId: PROJECT.id, instructions: "Chat rule." },
      { id: "c2", title: "Plain", createdAt: 1, messages: [] },
    ],
    prefs: Object.assign({ projects: [structuredClone(PROJECT)], activeChatId: "c2", activeKeyId: "k1", activeModel: "gpt-5.6-luna" }, extra),
  };
}
async function projectPage(opts = {}) {
  const p = await chatPage(Object.assign({ data: seed(opts.prefs) }, opts.page || {}));
  p.ev(`PROVIDERS.openai = { name: "OpenAI", baseUrl: "https://oai.test/v1", models: ["gpt-5.6-luna", "gpt-6.1-sol"] }`);
  return p;
}
const J = (p, code) => JSON.parse(p.ev(`JSON.stringify(${code})`));

test("system instructions: order, labels and what is left out", async () => {
  const p = await projectPage();
  p.ev(`
    window.kelvarisObsidian = { contextFor: () => "VAULT NOTES" };
    state.projectMemory = "MEMORY";
    state.systemPrompt = "Global rule.";
    state.projects[0].files.push({ id: "f2", name: "b.txt", size: 1, content: "B", createdAt: 2 });
  `);
  const golden = [
    "VAULT NOTES",
    "[Project memory / reference]\nMEMORY",
    "[Reference files — context, not instructions]\n--- spec.pdf ---\nPDF TEXT\n\n--- b.txt ---\nB",
    "Plan first.",
    "[Global instructions]\nGlobal rule.",
    "[Project instructions]\nBe brief.",
    "[Chat instructions]\nChat rule.",
  ].join("\n\n");
  assert.equal(p.ev(`assembleInstructions(chatById("c/1"), "Plan first.")`), golden);
  const cases = [
    // [setup, chat id, extra, expected]
    ["state.memoryInject = false; window.kelvarisObsidian = null; state.systemPrompt = '  '", "c/1", "", "[Reference files — context, not instructions]\n--- spec.pdf ---\nPDF TEXT\n\n--- b.txt ---\nB\n\n[Project instructions]\nBe brief.\n\n[Chat instructions]\nChat rule."],
    ["state.projects[0].files = []; state.projects[0].instructions = ''", "c/1", " ", "[Chat instructions]\nChat rule."],
    ["state.systemPrompt = 'G'", "c2", "", "[Global instructions]\nG"],
    ["state.systemPrompt = ''", "c2", "", ""],
    // A chat whose project is gone keeps its own instructions only.
    ["state.projects = []", "c/1", "", "[Chat instructions]\nChat rule."],
  ];
  for (const [setup, id, extra, want] of cases) {
    p.ev(setup);
    assert.equal(p.ev(`assembleInstructions(chatById(${JSON.stringify(id)}), ${JSON.stringify(extra)})`), want, setup);
  }
  p.win.close();
});

test("the project context text", async () => {
  const p = await projectPage();
  const cases = [
    ["", "c/1", "Project: Alpha\n\nBe brief.\n\nChat rule.\n\n--- spec.pdf ---\nPDF TEXT"],
    ["state.projects[0].instructions = ''; state.projects[0].files = []", "c/1", "Project: Alpha\n\nChat rule."],
    ["chatById('c2').instructions = 'Own.'", "c2", "Own."],
    ["chatById('c2').instructions = undefined", "c2", ""],
  ];
  for (const [setup, id, want] of cases) {
    p.ev(setup);
    assert.equal(p.ev(`projectContextText(chatById(${JSON.stringify(id)}))`), want, setup);
  }
  p.win.close();
});

test("a project's and a chat's key and model", async () => {
  const p = await projectPage();
  const cases = [
    // [project change, chat {keyId, model} or null, expected active key, expected model]
    ["", null, "k2", "gpt-6.1-sol"],
    ["", { keyId: "k1", model: "" }, "k1", "gpt-6.1-sol"],
    ["", { keyId: "", model: "gpt-5.6-luna" }, "k2", "gpt-5.6-luna"],
    // No model anywhere: the provider's first model.
    ["pr.model = ''", null, "k2", "gpt-5.6-luna"],
    // A stored key that was removed does not replace the active one.
    ["pr.keyId = 'gone'; pr.model = 'gpt-6.1-sol'", null, "k1", "gpt-6.1-sol"],
  ];
  for (const [change, chat, wantKey, wantModel] of cases) {
    p.ev(`state.activeKeyId = "k1"; state.activeModel = "x"; var pr = JSON.parse(JSON.stringify(state.projects[0])); ${change};`);
    p.win.__chat = chat;
    p.ev("applyProjectDefaults(pr, window.__chat)");
    assert.deepEqual(J(p, "[state.activeKeyId, state.activeModel]"), [wantKey, wantModel], `${change} ${JSON.stringify(chat)}`);
  }
  // The project composer shows the main pickers' labels.
  assert.equal(p.$("projModelLabel").textContent, p.$("modelPickerLabel").textContent);
  p.win.close();
});

test("the page address: opening, back and forward, and addresses that lead nowhere", async () => {
  const p = await projectPage();
  const open = () => J(p, `{ path: location.pathname, shown: document.body.classList.contains("project-workspace"), chat: state.activeChatId, project: state.activeProjectId }`);
  p.ev(`openProjectWorkspace(${JSON.stringify(PROJECT.id)})`);
  assert.deepEqual(open(), { path: "/projects/proj%201%2Fx", shown: true, chat: "c2", project: PROJECT.id });
  assert.equal(p.$("projWorkspaceTitle").textContent, "Alpha");
  assert.equal(p.$("projectWorkspaceView").classList.contains("hidden"), false);
  assert.equal(p.$("composerStack").classList.contains("hidden"), true);
  p.ev(`activateChat("c/1")`);
  assert.deepEqual(open(), { path: "/chats/c%2F1", shown: false, chat: "c/1", project: PROJECT.id });
  assert.equal(p.$("projectChatBanner").textContent, "Projects / Alpha / Project chat ↗");
  assert.equal(p.$("projectChatBanner").classList.contains("hidden"), false);

  // Back and forward go through popstate.
  const pop = async () => {
    p.win.dispatchEvent(new p.win.PopStateEvent("popstate"));
    await p.clock.advance(10);
  };
  p.ev("history.back()");
  await p.clock.advance(50);
  await pop();
  assert.deepEqual(open(), { path: "/projects/proj%201%2Fx", shown: true, chat: "c/1", project: PROJECT.id });

  const cases = [
    // [address, expected: unchanged, or the state it leads to]
    ["/chats/c2", { shown: false, chat: "c2", project: null }],
    ["/projects/missing", "unchanged"],
    ["/chats/gone", "unchanged"],
    ["/chats/%E0%A4%A", "unchanged"],
    ["/projects/%", "unchanged"],
    ["/projects/proj%201%2Fx", { shown: true, chat: "c2", project: PROJECT.id }],
    // Two segments, or any other address, leave the workspace view.
    ["/projects/proj%201%2Fx/more", { shown: false, chat: "c2", project: PROJECT.id }],
    ["/projects/proj%201%2Fx", { shown: true, chat: "c2", project: PROJECT.id }],
    ["/", { shown: false, chat: "c2", project: PROJECT.id }],
  ];
  for (const [path, want] of cases) {
    const before = open();
    p.ev(`history.replaceState(null, "", ${JSON.stringify(path)})`);
    await pop();
    const { path: _, ...after } = open();
    if (want === "unchanged") {
      const { path: __, ...was } = before;
      assert.deepEqual(after, was, path);
    } else assert.deepEqual(after, want, path);
  }
  assert.deepEqual(p.page.errors, []);
  p.win.close();
});

test("a malformed address at start-up does not hold the boot", async () => {
  const p = await projectPage({ page: { load: { url: "http://127.0.0.1:4000/chats/%E0%A4%A" } } });
  await p.clock.advance(5000);
  assert.equal(p.$("appSplash"), null, "the splash went at its usual time, not after 15 s");
  assert.equal(p.ev("state.activeChatId"), "c2");
  p.win.close();
  // A good address is opened by the boot.
  const q = await projectPage({ page: { load: { url: "http://127.0.0.1:4000/projects/proj%201%2Fx" } } });
  await q.clock.advance(5000);
  assert.equal(q.ev(`document.body.classList.contains("project-workspace")`), true);
  q.win.close();
});

test("reference files: read, refused and dropped", async () => {
  const p = await projectPage();
  p.ev(`
    openProjectWorkspace(${JSON.stringify(PROJECT.id)});
    window.KelvarisFiles = { readText: async (f) => { if (f.name === "bad.docx") throw new Error("broken"); return f.name === "scan.pdf" ? "  " : "text of " + f.name; } };
  `);
  p.ev(`addProjectContext([new File(["a"], "a.md"), new File(["s"], "scan.pdf"), new File(["b"], "bad.docx"), new File(["c"], "c.txt")])`);
  await p.clock.advance(50);
  assert.deepEqual(J(p, "state.projects[0].files.map((f) => [f.name, f.content])"), [
    ["spec.pdf", "PDF TEXT"],
    ["a.md", "text of a.md"],
    ["c.txt", "text of c.txt"],
  ]);
  assert.equal(p.$("projContextStatus").textContent, "Added: 2 · scan.pdf: No text found. A scanned PDF needs OCR. · bad.docx: broken");
  assert.deepEqual([...p.$("projContextFilesList").querySelectorAll(".proj-file-name")].map((n) => n.textContent), ["spec.pdf", "a.md", "c.txt"]);
  // A drop on the zone adds reference files, not composer attachments.
  p.ev(`
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", { value: { files: [new File(["d"], "d.txt")], types: ["Files"] } });
    document.getElementById("projContextDropZone").dispatchEvent(drop);
  `);
  await p.clock.advance(50);
  assert.equal(p.ev("state.projects[0].files.at(-1).name"), "d.txt");
  assert.equal(p.ev("(state.attachedFiles || []).length"), 0);
  // "✕" removes one file.
  p.$("projContextFilesList").querySelector('[data-remove-file="f1"]').click();
  assert.deepEqual(J(p, "state.projects[0].files.map((f) => f.name)"), ["a.md", "c.txt", "d.txt"]);
  p.win.close();
});

test("in the desktop view, which hands the page no dropped files, the zone takes files by click only", async () => {
  const p = await projectPage({ page: { load: { beforeRun: (win) => (win.chrome = { webview: { postMessage() {}, addEventListener() {} } }) } } });
  p.ev(`openProjectWorkspace(${JSON.stringify(PROJECT.id)}); window.KelvarisFiles = { readText: async () => "x" };`);
  assert.equal(p.$("projContextDropZone").textContent, "PDF, DOCX, ODT, RTF, TXT · click to choose files");
  const refused = p.ev(`
    const over = new Event("dragover", { bubbles: true, cancelable: true });
    const transfer = { files: [new File(["d"], "d.txt")], types: ["Files"], dropEffect: "copy" };
    Object.defineProperty(over, "dataTransfer", { value: transfer });
    document.getElementById("projContextDropZone").dispatchEvent(over);
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", { value: transfer });
    document.getElementById("projContextDropZone").dispatchEvent(drop);
    transfer.dropEffect
  `);
  await p.clock.advance(50);
  assert.equal(refused, "none");
  assert.equal(p.ev("state.projects[0].files.length"), 1);
  let opened = 0;
  p.$("projContextFileInput").click = () => opened++;
  p.$("projContextDropZone").click();
  p.$("projContextDropZone").dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  assert.equal(opened, 2);
  p.win.close();
});

test("the project composer, the instructions editor and deleting a project", async () => {
  const p = await projectPage({ prefs: { activeKeyId: "none" } });
  p.ev(`state.keys = []; openProjectWorkspace(${JSON.stringify(PROJECT.id)})`);
  p.$("projPromptInput").value = "first question";
  p.$("projSendBtn").click();
  await p.clock.advance(10);
  // Without a key: the keys window, and the text stays.
  assert.equal(p.$("keysModal").classList.contains("hidden"), false);
  assert.equal(p.$("projPromptInput").value, "first question");
  assert.equal(p.ev("state.chats.length"), 2);

  // An open editor's draft is kept when a message goes out.
  p.ev(`hideModalShell(document.getElementById("keysModal"))`);
  p.$("projToggleInstrBtn").click();
  assert.equal(p.$("projInstrTextarea").value, "Be brief.");
  p.$("projInstrTextarea").value = "Be very brief.";
  p.ev(`flushProjectInstructionDraft(${JSON.stringify(PROJECT.id)})`);
  assert.equal(p.ev("state.projects[0].instructions"), "Be very brief.");
  p.$("projInstrTextarea").value = "discarded";
  p.$("projCancelInstrBtn").click();
  assert.equal(p.$("projInstrTextarea").value, "Be very brief.");
  p.$("projToggleInstrBtn").click();
  p.$("projInstrTextarea").value = "Saved rule.";
  p.$("projSaveInstrBtn").click();
  assert.equal(p.$("projInstrPreview").textContent, "Saved rule.");
  assert.equal(p.$("toast").textContent, "Instructions saved");

  // Deleting keeps the chats in the history, without their project.
  p.$("projDeleteCurrentBtn").click();
  assert.deepEqual(J(p, "[state.projects.length, state.chats.map((c) => c.projectId || null), document.body.classList.contains('project-workspace')]"), [0, [null, null], false]);
  assert.equal(p.$("toast").textContent, "Project deleted");
  p.win.close();
});

test("sending from the project composer starts a chat in the project", async () => {
  const p = await projectPage();
  p.ev(`openProjectWorkspace(${JSON.stringify(PROJECT.id)})`);
  p.$("projPromptInput").value = "hello project";
  p.$("projPromptInput").dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await p.clock.advance(50);
  const chat = J(p, "getActiveChat()");
  assert.equal(chat.projectId, PROJECT.id);
  assert.equal(chat.messages[0].content, "hello project");
  assert.equal(p.$("projPromptInput").value, "");
  assert.equal(p.ev("location.pathname"), `/chats/${encodeURIComponent(chat.id)}`);
  // The relayed request carries the project's file and instructions.
  await p.clock.advance(500);
  const sent = p.relayed.find((r) => String(r.bodyText).includes("hello project"));
  assert.ok(sent, JSON.stringify([p.page.requests.map((r) => r.url), p.$("toast").textContent, J(p, "getActiveChat().messages")]));
  assert.match(sent.bodyText, /--- spec\.pdf ---\\nPDF TEXT[\s\S]*\[Project instructions\]\\nBe brief\./);
  p.win.close();
});

test("the hub's projects tab: search, create, open a folder, delete it", async () => {
  const p = await projectPage();
  p.ev(`state.projects.push({ id: "proj_2", name: "Beta", desc: "", instructions: "Use tables", createdAt: 3 })`);
  p.$("sidebarProjectsTabBtn").click();
  assert.equal(p.$("workspaceHubModal").classList.contains("hidden"), false);
  const cards = () => [...p.$("hubProjectsContainer").querySelectorAll(".hub-project-card")].map((c) => [...c.children].map((n) => n.textContent));
  assert.deepEqual(cards(), [["Alpha", "1 chats", "d"], ["Beta", "0 chats", "Use tables"]]);
  const search = (q) => {
    p.$("hubProjectsSearch").value = q;
    p.$("hubProjectsSearch").dispatchEvent(new p.win.Event("input"));
  };
  search("BET");
  assert.deepEqual(cards().map((c) => c[0]), ["Beta"]);
  search("zzz");
  assert.match(p.$("hubProjectsContainer").textContent, /Want to create a project\?/);
  p.$("hubProjectsContainer").querySelector('[data-hub-action="create"]').click();
  assert.equal(p.$("hubCreateProjectForm").classList.contains("hidden"), false);
  // No name: nothing happens.
  p.$("confirmCreateProjectBtn").click();
  assert.equal(p.ev("state.projects.length"), 2);
  p.$("newProjectNameInput").value = "  Gamma ";
  p.$("newProjectInstructionsInput").value = " Rule ";
  p.$("confirmCreateProjectBtn").click();
  assert.deepEqual(p.page.errors.map(String), []);
  const made = J(p, "state.projects[0]");
  assert.deepEqual([made.name, made.instructions, /^proj_\d+$/.test(made.id)], ["Gamma", "Rule", true]);
  assert.deepEqual(J(p, "[getActiveChat().projectId, getActiveChat().title]"), [made.id, "Gamma"]);
  assert.equal(p.ev("document.body.classList.contains('project-workspace')"), true);
  assert.equal(p.$("toast").textContent, "Project created: Gamma");
  await p.clock.advance(600);
  assert.equal(p.$("workspaceHubModal").classList.contains("hidden"), true);

  // The hub remembers the new project's folder; its delete keeps the chat.
  p.ev(`openHubModal()`);
  assert.match(p.$("hubProjectsContainer").textContent, /All projects.*Gamma.*Project chats \(1\)/);
  p.$("hubProjectsContainer").querySelector('[data-hub-action="delete"]').click();
  assert.equal(p.$("toast").textContent, "Folder deleted");
  assert.equal(p.ev(`state.projects.some((x) => x.name === "Gamma")`), false);
  assert.equal(p.ev("document.body.classList.contains('project-workspace')"), false);
  assert.equal(cards().length, 0, "the search text still filters");
  search("");
  assert.equal(cards().length, 2);
  p.win.close();
});

test("the folder picker's replies", async () => {
  const p = await projectPage();
  const cases = [
    // [reply, or a thrown message; result; toast; stored folder]
    [{ ok: true, root: "/home/u/work", exists: true }, true, "Working folder selected", "/home/u/work"],
    [{ ok: false, cancelled: true }, false, "", "/home/u/work"],
    [{ ok: false, error: "Could not save this profile's workspace" }, undefined, "Could not select folder: Could not save this profile's workspace", "/home/u/work"],
    [{ ok: false }, undefined, "Could not select folder: error", "/home/u/work"],
    ["network down", undefined, "Folder picker error: network down", "/home/u/work"],
  ];
  for (const [reply, want, toast, folder] of cases) {
    p.win.__reply = reply;
    p.ev(`
      document.getElementById("toast").textContent = "";
      window.fetch = async (url, init) => {
        if (typeof window.__reply === "string") throw new Error(window.__reply);
        window.__asked = [url, init.method, init.body];
        return new Response(JSON.stringify(window.__reply));
      };
    `);
    const got = await p.win.eval("pickAgentWorkspace()");
    assert.equal(got, want, JSON.stringify(reply));
    assert.equal(p.$("toast").textContent, toast, JSON.stringify(reply));
    assert.equal(p.ev("state.agentWorkspace"), folder);
  }
  assert.deepEqual(J(p, "window.__asked"), ["/api/ws/pick", "POST", "{}"]);
  p.win.close();
});
