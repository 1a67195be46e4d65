// Terminal tabs and embedded terminals against a fake terminal library and a
// fake runtime: input pieces and their order, early keys, polling with
// "reset", the end of a session, closing during a start, resizes and unload.
import { test } from "node:test";
import assert from "node:assert/strict";
import { workbenchParts } from "./support/workbench.mjs";

// The terminal library as far as the workbench uses it. `type` feeds input
// as the view would; `shown` is what was written, resets marked.
function fakeLibrary(win) {
  const made = [];
  class Terminal {
    constructor(options) {
      this.options = options;
      this.cols = 80;
      this.rows = 24;
      this.shown = [];
      this.data = [];
      this.binary = [];
      made.push(this);
    }
    loadAddon(addon) {
      addon.term = this;
    }
    onData(fn) {
      this.data.push(fn);
    }
    onBinary(fn) {
      this.binary.push(fn);
    }
    open(host) {
      this.element = host.ownerDocument.createElement("div");
      host.appendChild(this.element);
    }
    write(data) {
      this.shown.push(typeof data === "string" ? data : Buffer.from(data).toString("utf8"));
    }
    reset() {
      this.shown.push("<reset>");
    }
    focus() {}
    attachCustomKeyEventHandler(fn) {
      this.keyFilter = fn;
    }
    dispose() {
      this.disposed = true;
    }
    type(text, binary = false) {
      for (const fn of binary ? this.binary : this.data) fn(text);
    }
  }
  class FitAddon {
    fit() {
      if (this.term.next) Object.assign(this.term, this.term.next);
    }
  }
  win.Terminal = Terminal;
  win.FitAddon = { FitAddon };
  // Elements in the document have a size, as in a shown panel.
  for (const name of ["clientWidth", "clientHeight"]) {
    Object.defineProperty(win.HTMLElement.prototype, name, { get() { return this.isConnected ? 400 : 0; } });
  }
  return made;
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

// A runtime whose answers the test gives: `answer(action, body)` returns a
// value, a promise or throws; unanswered polls wait for `polls`.
function setup({ answer, library = true } = {}) {
  let made = [];
  const page = workbenchParts({ beforeRun: (win) => { if (library) made = fakeLibrary(win); } });
  const requests = [];
  const toasts = [];
  const tabs = [];
  const wb = {
    L: (ru, en) => en,
    translate: (message) => `[${message}]`,
    toast: (text) => toasts.push(text),
    shellName: () => "sh",
    tabs: () => tabs,
    add: (kind) => {
      const tab = { id: "t" + (tabs.length + 1), kind };
      tabs.push(tab);
      return tab;
    },
    request: async (action, body) => {
      requests.push({ action, body: body === undefined ? undefined : JSON.parse(JSON.stringify(body)) });
      return answer ? answer(action, body) : { ok: true };
    },
  };
  const terminals = page.parts.workbenchTerminals(wb);
  const view = page.document.createElement("div");
  page.document.body.appendChild(view);
  return { ...page, wb, terminals, view, requests, toasts, tabs, made: () => made };
}

const writes = (requests) =>
  requests.filter((r) => r.action === "write").map((r) => Buffer.from(r.body.bytesBase64, "base64"));

test("input travels as UTF-8 or byte-per-character pieces of at most 8,192 bytes", () => {
  const { parts } = workbenchParts();
  const cases = [
    ["20,000 ASCII", "x".repeat(20000), false, [8192, 8192, 3616], Buffer.from("x".repeat(20000))],
    ["Cyrillic as UTF-8", "ж".repeat(5000), false, [8192, 1808], Buffer.from("ж".repeat(5000), "utf8")],
    ["a character split over pieces", "a".repeat(8191) + "😀", false, [8192, 3], Buffer.from("a".repeat(8191) + "😀", "utf8")],
    ["binary: one byte per code", "\x1b[M\x80\xff", true, [5], Buffer.from([0x1b, 0x5b, 0x4d, 0x80, 0xff])],
    ["exactly one piece", "y".repeat(8192), false, [8192], Buffer.from("y".repeat(8192))],
    ["nothing", "", false, [], Buffer.alloc(0)],
  ];
  for (const [name, data, binary, sizes, bytes] of cases) {
    const pieces = parts.terminalPieces(parts.terminalInputBytes(data, binary));
    assert.deepEqual(Array.from(pieces, (p) => p.length), sizes, name);
    assert.deepEqual(Buffer.concat(Array.from(pieces, (p) => Buffer.from(p))), bytes, name);
  }
});

test("keys typed before the job exists go out first, in order, one write at a time", async () => {
  const start = deferred();
  const held = [];
  const rig = setup({
    answer: (action) => {
      if (action === "start") return start.promise;
      if (action === "write") {
        const gate = deferred();
        held.push(gate);
        return gate.promise;
      }
      return new Promise(() => {});
    },
  });
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  const term = rig.made()[0];
  assert.equal(rig.requests[0].action, "start");
  assert.deepEqual(rig.requests[0].body, { kind: "terminal", root: "", cols: 80, rows: 24 });
  term.type("ec");
  term.type("ho ");
  term.type("\x80", true);
  await rig.clock.settle();
  assert.equal(writes(rig.requests).length, 0, "nothing is written before the id is known");
  start.resolve({ ok: true, id: "job-1" });
  await rig.clock.settle();
  // The early keys go out together; what follows waits for that write.
  term.type("x".repeat(20000));
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await rig.clock.settle();
    const out = writes(rig.requests);
    assert.equal(out.length, i + 1, "one write is out at a time");
    seen.push(out[i]);
    held[i].resolve({ ok: true });
  }
  await rig.clock.settle();
  assert.deepEqual(seen.map((b) => b.length), [6, 8192, 8192, 3616]);
  assert.deepEqual(seen[0], Buffer.from([0x65, 0x63, 0x68, 0x6f, 0x20, 0x80]));
  assert.equal(Buffer.concat(seen.slice(1)).toString(), "x".repeat(20000));
  // Keys typed while a write is out are sent together after it.
  term.type("l");
  term.type("s");
  term.type("\r");
  await rig.clock.settle();
  held[4].resolve({ ok: true });
  await rig.clock.settle();
  held[5].resolve({ ok: true });
  await rig.clock.settle();
  assert.deepEqual(writes(rig.requests).slice(4).map((b) => b.toString()), ["l", "s\r"]);
  const all = rig.requests.filter((r) => r.action === "write");
  assert.ok(all.every((r) => r.body.id === "job-1" && r.body.raw === true));
});

test("polls page the output by offset; a reset clears the view; the end is written once", async () => {
  const replies = [
    { ok: true, status: "running", dataBase64: Buffer.from("$ ").toString("base64"), offset: 2, reset: true, finished: false },
    { ok: true, status: "running", dataBase64: "", offset: 2, reset: false, finished: false },
    { ok: true, status: "running", dataBase64: Buffer.from("tail").toString("base64"), offset: 3000000, reset: true, finished: false },
    { ok: true, status: "completed", dataBase64: Buffer.from("bye").toString("base64"), offset: 3000003, reset: false, finished: false },
    { ok: true, status: "completed", dataBase64: "", offset: 3000003, reset: false, finished: true },
  ];
  const rig = setup({
    answer: (action) => {
      if (action === "start") return { ok: true, id: "a b" };
      if (action.startsWith("poll")) return replies.shift();
      return { ok: true };
    },
  });
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  await rig.clock.advance(1000);
  const polls = rig.requests.filter((r) => r.action.startsWith("poll"));
  assert.deepEqual(
    polls.map((r) => r.action),
    ["poll?id=a%20b&offset=0", "poll?id=a%20b&offset=2", "poll?id=a%20b&offset=2", "poll?id=a%20b&offset=3000000", "poll?id=a%20b&offset=3000003"]
  );
  assert.deepEqual(polls.map((r) => r.body), [undefined, undefined, undefined, undefined, undefined], "polls are GETs");
  assert.deepEqual(rig.made()[0].shown, ["$ ", "<reset>", "tail", "bye", "\r\nSession ended"]);
  // Writes stop once the session ended.
  rig.made()[0].type("ls\r");
  await rig.clock.advance(1000);
  assert.equal(writes(rig.requests).length, 0);
});

test("polls come every 65 ms while the view is shown, every 500 ms otherwise", async () => {
  const at = [];
  const rig = setup({
    answer: (action) => {
      if (action === "start") return { ok: true, id: "j" };
      if (action.startsWith("poll")) {
        at.push(rig.clock.now);
        return { ok: true, status: "running", dataBase64: "", offset: 0, reset: false, finished: false };
      }
      return { ok: true };
    },
  });
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  await rig.clock.advance(200);
  const shown = at.slice(1).map((t, i) => t - at[i]);
  assert.ok(shown.length >= 2 && shown.every((d) => d === 65), `shown: ${shown}`);
  rig.view.remove();
  at.length = 0;
  await rig.clock.advance(1600);
  const hidden = at.slice(1).map((t, i) => t - at[i]);
  assert.ok(hidden.length >= 2 && hidden.every((d) => d === 500), `hidden: ${hidden}`);
});

test("ends of a session: errors in the view, a failed write as a toast", async (t) => {
  const cases = [
    ["a refused start", { start: () => { throw new Error("Choose a working folder first"); } }, "\r\n[Choose a working folder first]"],
    ["a failed poll", { poll: () => { throw new Error("Session not found"); } }, "\r\n[Session not found]"],
    ["a job that failed", { poll: () => ({ ok: true, status: "error", error: "Could not launch interactive shell", dataBase64: "", offset: 0, finished: true }) }, "\r\n[Could not launch interactive shell]"],
    ["a stopped job", { poll: () => ({ ok: true, status: "stopped", dataBase64: "", offset: 0, finished: true }) }, "\r\nSession ended"],
  ];
  for (const [name, answers, last] of cases) {
    await t.test(name, async () => {
      const rig = setup({
        answer: (action) => {
          if (action === "start") return answers.start ? answers.start() : { ok: true, id: "j" };
          if (action.startsWith("poll")) return answers.poll();
          return { ok: true };
        },
      });
      const tab = rig.wb.add("terminal");
      await rig.terminals.draw(tab, rig.view);
      await rig.clock.advance(500);
      const shown = rig.made()[0].shown;
      assert.equal(shown[shown.length - 1], last);
      assert.equal(shown.filter((s) => s.startsWith("\r\n")).length, 1, "written once");
      assert.equal(rig.requests.filter((r) => r.action.startsWith("poll")).length, answers.start ? 0 : 1);
    });
  }
  await t.test("a failed write", async () => {
    const rig = setup({
      answer: (action) => {
        if (action === "start") return { ok: true, id: "j" };
        if (action === "write") throw new Error("Terminal is not ready");
        return new Promise(() => {});
      },
    });
    const tab = rig.wb.add("terminal");
    await rig.terminals.draw(tab, rig.view);
    await rig.clock.settle();
    rig.made()[0].type("a");
    rig.made()[0].type("b");
    await rig.clock.settle();
    assert.deepEqual(rig.toasts, ["[Terminal is not ready]", "[Terminal is not ready]"]);
    assert.equal(writes(rig.requests).length, 2, "the next input still goes out");
  });
});

test("buttons: Interrupt sends byte 3, End session stops, New terminal adds a tab", async () => {
  const rig = setup({
    answer: (action) => (action === "start" ? { ok: true, id: "j" } : action.startsWith("poll") ? new Promise(() => {}) : { ok: true }),
  });
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  await rig.clock.settle();
  const buttons = [...rig.view.querySelectorAll("button")];
  assert.deepEqual(buttons.map((b) => b.textContent), ["Interrupt · Ctrl+C", "End session", "New terminal"]);
  buttons[0].click();
  buttons[1].click();
  buttons[2].click();
  await rig.clock.settle();
  assert.deepEqual(writes(rig.requests), [Buffer.from([3])]);
  assert.deepEqual(rig.requests.find((r) => r.action === "stop").body, { id: "j" });
  assert.deepEqual(rig.tabs.map((t) => t.kind), ["terminal", "terminal"]);
  assert.equal(rig.view.querySelector(".wb-term-folder").textContent, "User profile");
  assert.equal(rig.view.querySelector(".wb-term-host").getAttribute("aria-label"), "Interactive sh");
});

test("a tab closed while its start is pending stops the job the start makes", async () => {
  const start = deferred();
  const rig = setup({ answer: (action) => (action === "start" ? start.promise : { ok: true }) });
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  rig.made()[0].type("early");
  tab.closed = true;
  rig.terminals.dispose(tab);
  start.resolve({ ok: true, id: "late" });
  await rig.clock.advance(1000);
  assert.deepEqual(
    rig.requests.map((r) => [r.action, r.body && r.body.id]),
    [["start", undefined], ["stop", "late"]]
  );
  assert.ok(rig.made()[0].disposed);
});

test("a redraw re-attaches the same view; resizes go out only when the size changes", async () => {
  const rig = setup({
    answer: (action) => (action === "start" ? { ok: true, id: "j" } : action.startsWith("poll") ? new Promise(() => {}) : { ok: true }),
  });
  const tab = rig.wb.add("terminal");
  tab.workspace = "/home/u/work";
  await rig.terminals.draw(tab, rig.view);
  await rig.clock.settle();
  const other = rig.document.createElement("div");
  rig.document.body.appendChild(other);
  rig.made()[0].next = { cols: 80, rows: 24 };
  await rig.terminals.draw(tab, other);
  rig.made()[0].next = { cols: 120, rows: 30 };
  await rig.terminals.draw(tab, rig.view);
  assert.equal(rig.made().length, 1, "one view per tab");
  assert.equal(rig.view.querySelector(".wb-term-host"), tab.host);
  assert.equal(rig.view.querySelector(".wb-term-folder").textContent, "/home/u/work");
  assert.deepEqual(rig.requests[0].body.root, "/home/u/work");
  assert.deepEqual(
    rig.requests.filter((r) => r.action === "resize").map((r) => r.body),
    [{ id: "j", cols: 120, rows: 30 }]
  );
  assert.equal(rig.requests.filter((r) => r.action === "start").length, 1, "started once");
});

test("mountTerminal: a session in the container, restart replaces it, the disposer stops it", async () => {
  let serial = 0;
  const rig = setup({
    answer: (action) => (action === "start" ? { ok: true, id: "e" + ++serial } : action.startsWith("poll") ? new Promise(() => {}) : { ok: true }),
  });
  const box = rig.document.createElement("section");
  box.textContent = "old content";
  rig.document.body.appendChild(box);
  const dispose = rig.terminals.mount(box, "/srv/p");
  await rig.clock.settle();
  assert.equal(box.querySelector(".wb-term-folder").textContent, "/srv/p");
  assert.ok(!box.textContent.includes("old content"));
  [...box.querySelectorAll("button")].find((b) => b.textContent === "New terminal").click();
  await rig.clock.settle();
  assert.equal(rig.made().length, 2);
  assert.ok(rig.made()[0].disposed);
  dispose();
  await rig.clock.settle();
  assert.deepEqual(
    rig.requests.filter((r) => r.action === "start" || r.action === "stop").map((r) => [r.action, r.body.id || r.body.root]),
    [["start", "/srv/p"], ["stop", "e1"], ["start", "/srv/p"], ["stop", "e2"]]
  );
});

test("unload stops every running tab and embedded job with keep-alive", async () => {
  let serial = 0;
  const rig = setup({
    answer: (action) => (action === "start" ? { ok: true, id: "u" + ++serial } : action.startsWith("poll") ? new Promise(() => {}) : { ok: true }),
  });
  const sent = [];
  rig.window.fetch = async (url, init) => {
    sent.push({ url, keepalive: init.keepalive, method: init.method, body: JSON.parse(init.body) });
    return null;
  };
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  const box = rig.document.createElement("div");
  rig.document.body.appendChild(box);
  rig.terminals.mount(box);
  rig.wb.add("browser");
  await rig.clock.settle();
  rig.terminals.unload();
  assert.deepEqual(sent, [
    { url: "/api/runtime/stop", keepalive: true, method: "POST", body: { id: "u1" } },
    { url: "/api/runtime/stop", keepalive: true, method: "POST", body: { id: "u2" } },
  ]);
});

test("without the terminal library the view says so", async () => {
  const rig = setup({ library: false });
  const tab = rig.wb.add("terminal");
  await rig.terminals.draw(tab, rig.view);
  assert.equal(rig.view.textContent, "The terminal module is unavailable.");
  assert.equal(rig.requests.length, 0);
});
