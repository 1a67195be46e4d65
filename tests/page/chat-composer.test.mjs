// The composer: slash menu matching and keys, the send key setting, the
// mode label and the attachment tiles.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage } from "./support/chat.mjs";

const SLASH_CASES = [
  ["/", ["/plan ", "/code ", "/fix ", "/agent ", "/roles ", "keys", "tokens"]],
  ["/a", ["/agent "]],
  ["/AG", ["/agent "]],
  ["/ключ", ["keys"]],
  ["/fix", ["/fix "]],
  ["/баг", ["/fix "]],
  ["/тест", ["/roles "]],
  ["/лимит", ["tokens"]],
  ["/план", ["/plan "]],
  ["/k", ["keys"]],
  ["/zzz", []],
  ["/plan x", null],
  ["/plan ", null],
  ["plan", null],
  ["", null],
];

test("slash menu matching", async () => {
  const { ev, win } = await chatPage();
  for (const [text, want] of SLASH_CASES) {
    const got = JSON.parse(ev(`JSON.stringify((slashMatches(${JSON.stringify(text)}) || null) && slashMatches(${JSON.stringify(text)}).map((i) => i.cmd || i.action))`));
    assert.deepEqual(got, want, JSON.stringify(text));
  }
  win.close();
});

function type(p, text) {
  const input = p.$("promptInput");
  input.value = text;
  input.dispatchEvent(new p.win.Event("input", { bubbles: true }));
}
function key(p, k, mods = {}) {
  const e = new p.win.KeyboardEvent("keydown", Object.assign({ key: k, bubbles: true, cancelable: true }, mods));
  p.$("promptInput").dispatchEvent(e);
  return e;
}
const visibleItems = (p) => [...p.$("slashMenu").querySelectorAll(".slash-item:not(.hidden)")].map((n) => n.dataset.cmd || n.dataset.action);

test("the slash menu in the composer", async () => {
  const p = await chatPage();
  type(p, "/a");
  assert.equal(p.$("slashMenu").classList.contains("hidden"), false);
  assert.deepEqual(visibleItems(p), ["/agent "]);
  assert.equal(p.$("agentCmdHint").classList.contains("hidden"), false);
  key(p, "Enter");
  assert.equal(p.$("promptInput").value, "/agent ");
  assert.equal(p.$("slashMenu").classList.contains("hidden"), true);
  assert.equal(p.$("toast").textContent, "Give a number and a task: /agent 5 build a landing page");
  // Arrows wrap around; Tab applies the highlighted item.
  type(p, "/");
  key(p, "ArrowUp");
  assert.equal(p.$("slashMenu").querySelector(".is-active").dataset.action, "tokens");
  key(p, "ArrowDown");
  assert.equal(p.$("slashMenu").querySelector(".is-active").dataset.cmd, "/plan ");
  key(p, "Tab");
  assert.equal(p.$("promptInput").value, "/plan ");
  // Nothing matches: the note shows, Escape hides the menu.
  type(p, "/zzz");
  assert.deepEqual(visibleItems(p), []);
  assert.equal(p.$("slashEmpty").classList.contains("hidden"), false);
  key(p, "Escape");
  assert.equal(p.$("slashMenu").classList.contains("hidden"), true);
  // The keys action clears the field and opens the keys dialog.
  type(p, "/ключи");
  key(p, "Enter");
  assert.equal(p.$("promptInput").value, "");
  assert.equal(p.$("keysModal").classList.contains("hidden"), false);
  p.win.close();
});

test("/roles fills in the selected roles", async () => {
  const p = await chatPage();
  p.ev("state.agentRoles = ['coder', 'tester']");
  type(p, "/roles");
  key(p, "Enter");
  assert.equal(p.$("promptInput").value, "/roles код, тесты ");
  p.win.close();
});

test("the send key setting", async () => {
  const cases = [
    { ctrl: false, event: {}, sends: true },
    { ctrl: false, event: { shiftKey: true }, sends: false },
    { ctrl: false, event: { ctrlKey: true }, sends: true },
    { ctrl: true, event: {}, sends: false },
    { ctrl: true, event: { ctrlKey: true }, sends: true },
    { ctrl: true, event: { metaKey: true }, sends: true },
  ];
  for (const c of cases) {
    const p = await chatPage();
    let sent = 0;
    p.win.__count = () => sent++;
    p.ev(`state.sendOnCtrlEnter = ${c.ctrl}`);
    p.ev("state.activeKeyId = null"); // sending then stops at the missing key, with a notice
    type(p, "hello");
    const e = key(p, "Enter", c.event);
    await p.clock.advance(10);
    const tried = p.$("toast").textContent === "Connect a provider in “API Keys”";
    assert.equal(tried, c.sends, JSON.stringify(c));
    assert.equal(e.defaultPrevented, c.sends, JSON.stringify(c));
    p.win.close();
  }
});

test("Shift+Tab cycles the mode and the labels follow the language", async () => {
  const p = await chatPage();
  const seen = [];
  for (let i = 0; i < 3; i++) {
    seen.push([p.$("modeLabel").textContent, p.$("topModeBadge").textContent, p.$("composerModeBtn").title]);
    key(p, "Tab", { shiftKey: true });
  }
  assert.deepEqual(seen, [
    ["Agent", "Agent", "Agent: works with tools in the working folder"],
    ["Plan", "Plan", "Plan: analyze without changing files"],
    ["Ask", "Ask", "Ask: chat without tools"],
  ]);
  assert.equal(p.ev("state.modeIdx"), 0);
  p.ev("state.lang = 'ru'; state.modeIdx = 2; updateModeUI();");
  assert.equal(p.$("modeLabel").textContent, "Чат");
  p.win.close();
});

test("the field grows up to 160 px", async () => {
  const p = await chatPage();
  const input = p.$("promptInput");
  for (const [content, want] of [[40, "40px"], [500, "160px"]]) {
    Object.defineProperty(input, "scrollHeight", { get: () => content, configurable: true });
    type(p, "x");
    assert.equal(input.style.height, want);
  }
  p.win.close();
});

test("attachment tiles: names as text, remove, released previews", async () => {
  const revoked = [];
  const p = await chatPage({ load: { beforeRun: (win) => (win.URL.revokeObjectURL = (u) => revoked.push(u)) } });
  p.win.__files = [
    { kind: "text", name: '<img src=x onerror="window.__pwned=1">.txt', content: "a" },
    { kind: "image", name: "p.png", mime: "image/png", dataUrl: "data:image/png;base64,AAAA" },
    { kind: "text", name: "clip.mp4", content: "", videoFile: new p.win.Blob(["v"], { type: "video/mp4" }) },
  ];
  p.ev("state.attachedFiles = window.__files; renderAttachedFiles();");
  const row = p.$("attachChipWrap");
  assert.equal(row.classList.contains("hidden"), false);
  assert.equal(row.querySelectorAll(".attach-tile").length, 3);
  assert.equal(row.querySelector(".attach-name").textContent, '<img src=x onerror="window.__pwned=1">.txt');
  assert.equal(row.querySelectorAll("img").length, 1, "only the image attachment has an image");
  assert.equal(row.querySelector("video").getAttribute("src"), "blob:test/1");
  assert.equal(row.querySelectorAll(".attach-remove")[1].getAttribute("aria-label"), "Remove attachment: p.png");
  row.querySelectorAll(".attach-remove")[2].click();
  assert.deepEqual(p.ev("state.attachedFiles.map((f) => f.name)").length, 2);
  assert.deepEqual(revoked, ["blob:test/1"], "the removed video's preview is released at the redraw");
  assert.equal(p.win.__pwned, undefined);
  p.win.close();
});

test("an empty chat shows the greeting and the quick actions", async () => {
  const p = await chatPage();
  p.ev("state.showTips = true; createNewChat();");
  assert.equal(p.$("emptyHero").classList.contains("hidden"), false);
  assert.equal(p.$("messagesList").classList.contains("hidden"), true);
  assert.equal(p.$("quickActions").classList.contains("hidden"), false);
  assert.equal(p.$("regenBtn").classList.contains("hidden"), true);
  assert.equal(p.ev("getActiveChat().title"), "New chat");
  const [build, connect, review] = p.$("quickActions").querySelectorAll(".quick-starter");
  build.click();
  assert.equal(p.$("promptInput").value, "Build a modern web app: ");
  review.click();
  assert.equal(p.$("promptInput").value, "Review and improve this code: ");
  p.ev(`applyLanguage("ru")`);
  build.click();
  assert.equal(p.$("promptInput").value, "Создай современное веб-приложение: ");
  connect.click();
  assert.equal(p.$("keysModal").classList.contains("hidden"), false);
  p.win.close();
});
