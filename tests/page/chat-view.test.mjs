// The message view: the Markdown subset, hostile model output, the scroll
// rule and the copy buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chatPage } from "./support/chat.mjs";

const MD_CASES = [
  ["plain", "hello", "<p>hello</p>"],
  ["bold and italic", "**b** and *i*", "<p><strong>b</strong> and <em>i</em></p>"],
  ["inline code keeps stars", "`a*b*c`", '<p><code class="inline-code">a*b*c</code></p>'],
  ["raw HTML is text", "<b>x</b> & \"q\"", "<p>&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;</p>"],
  ["https link", "[site](https://ex.am/p?a=1&b=2)", '<p><a href="https://ex.am/p?a=1&amp;b=2" target="_blank" rel="noopener noreferrer">site</a></p>'],
  ["javascript link stays text", "[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
  ["data link stays text", "[x](data:text/html,hi)", "<p>[x](data:text/html,hi)</p>"],
  ["quote in a URL cannot leave the attribute", '[x](https://a.b/"onmouseover="alert(1))', '<p><a href="https://a.b/&quot;onmouseover=&quot;alert(1" target="_blank" rel="noopener noreferrer">x</a>)</p>'],
  ["bullets", "- one\n- two", "<ul><li>one</li><li>two</li></ul>"],
  ["starred bullet with emphasis keeps its bullet", "* an *important* item", "<ul><li>an <em>important</em> item</li></ul>"],
  ["numbered after bullets closes the list", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"],
  ["blank line closes a list", "- a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>"],
  ["headings stay paragraphs", "# Title", "<p># Title</p>"],
  ["stopped note", "partial\n\n*[Остановлено]*", "<p>partial</p><p><em>[Остановлено]</em></p>"],
];

test("Markdown subset renders as written", async () => {
  const { ev, page } = await chatPage();
  for (const [name, text, html] of MD_CASES) {
    page.window.__md = text;
    assert.equal(ev("renderMarkdown(window.__md).html"), html, name);
  }
  page.window.close();
});

test("fenced code blocks become numbered boxes with their code", async () => {
  const { ev, page } = await chatPage();
  page.window.__md = "intro\n```js\nconst a = '<x>';\n```\n```\nplain\n\n```\nafter";
  const r = ev("renderMarkdown(window.__md)");
  assert.deepEqual(JSON.parse(JSON.stringify(r.blocks)), [
    { lang: "js", code: "const a = '<x>';" },
    { lang: "code", code: "plain\n" },
  ]);
  assert.match(r.html, /<span class="code-lang">js<\/span><button type="button" class="code-copy" data-code-index="0">Copy<\/button>/);
  assert.match(r.html, /<code>const a = '&lt;x&gt;';<\/code>/);
  assert.match(r.html, /data-code-index="1"/);
  assert.ok(r.html.startsWith("<p>intro</p>") && r.html.endsWith("<p>after</p>"));
  // A fake placeholder written by a model cannot pull in a code box.
  page.window.__md = "\uE0000\uE001";
  assert.equal(ev("renderMarkdown(window.__md).html"), "<p>0</p>");
  page.window.close();
});

const HOSTILE = [
  '<img src=x onerror="window.__pwned=1">',
  "<script>window.__pwned=1</script>",
  '<svg onload="window.__pwned=1"></svg>',
  "[click](javascript:window.__pwned=1)",
  '<a href="javascript:window.__pwned=1">x</a>',
  '<iframe src="javascript:window.__pwned=1"></iframe>',
].join("\n");

test("hostile model output leaves the transcript inert", async () => {
  const { ev, $, doc, clock, page } = await chatPage();
  page.window.__chat = {
    id: "c1",
    title: '<img src=x onerror="window.__pwned=1">',
    createdAt: 1,
    messages: [
      { role: "user", content: HOSTILE, displayContent: HOSTILE },
      {
        role: "assistant",
        content: HOSTILE,
        model: '<img src=x onerror="window.__pwned=1">',
        reasoningSummary: '<svg onload="window.__pwned=1">',
        actions: [{ name: '<img src=x onerror="window.__pwned=1">', status: '"><img src=x onerror=1>' }],
        approval: { id: '"><img src=x onerror=1>', tool: "<script>window.__pwned=1</script>", args: { cmd: '<img src=x onerror="window.__pwned=1">' } },
        progress: "<script>window.__pwned=1</script>",
      },
    ],
  };
  ev("state.chats = [window.__chat]; state.activeChatId = 'c1'; renderChatList(); renderMessages();");
  await clock.advance(50);
  const roots = [$("messagesList"), $("chatList"), $("chatTitle")];
  for (const root of roots) {
    assert.equal(root.querySelectorAll("img, script, svg, iframe").length, 0, root.id);
    for (const node of root.querySelectorAll("*")) {
      for (const attr of node.attributes) {
        assert.ok(!/^on/i.test(attr.name), `${root.id}: ${node.tagName} has ${attr.name}`);
        if (attr.name === "href") assert.match(attr.value, /^https?:/);
      }
    }
  }
  assert.equal(page.window.__pwned, undefined);
  const text = $("messagesList").textContent;
  assert.ok(text.includes('<img src=x onerror="window.__pwned=1">'), "the model label shows as text");
  assert.ok(text.includes("<script>window.__pwned=1</script>"), "the approval tool shows as text");
  // Model text sits where the localisation leaves it alone.
  assert.equal(doc.querySelectorAll("#messagesList .msg-prose").length, 1);
  assert.equal(doc.querySelectorAll("#messagesList .msg-user-bubble").length, 1);
  assert.ok($("messagesList").querySelector(".msg-model").classList.contains("no-i18n"));
  assert.ok($("chatList").querySelector(".chat-row-title").classList.contains("no-i18n"));
  page.window.close();
});

test("an assistant card: usage, progress, response label, limit and approval", async () => {
  const { ev, $, clock, page } = await chatPage();
  page.window.__chat = {
    id: "c1", title: "t", createdAt: 1,
    messages: [
      { role: "user", content: "q" },
      { role: "assistant", content: "answer", model: "m (k)", usage: { promptTokens: 12, completionTokens: 34, totalTokens: 46, estimated: true },
        actions: [{ name: "read_file", status: "completed" }, { name: "Bash", status: "error" }, { name: "zzz", status: "odd" }],
        approval: { id: "ap1", tool: "run_command", args: { cmd: "ls" } } },
    ],
  };
  ev("state.chats = [window.__chat]; state.activeChatId = 'c1'; renderMessages();");
  await clock.advance(10);
  const card = $("messagesList").querySelector(".msg-card");
  assert.equal(card.querySelector(".msg-usage").textContent, "~↑12 · ↓34 tok");
  const steps = [...card.querySelectorAll(".action-list li")].map((li) => li.textContent);
  assert.deepEqual(steps, ["Read fileDone", "CommandFailed", "Tool call"]);
  assert.equal(card.querySelector(".msg-response-label").textContent, "Response");
  assert.equal(card.querySelector(".approval-args").textContent, JSON.stringify({ cmd: "ls" }, null, 2));
  const buttons = [...card.querySelectorAll("[data-approval-id]")].map((b) => [b.dataset.approvalId, b.dataset.approval]);
  assert.deepEqual(buttons, [["ap1", "allow"], ["ap1", "deny"]]);
  assert.equal($("regenBtn").classList.contains("hidden"), false);
  page.window.close();
});

test("the view follows the end unless the reader scrolled up", async () => {
  const { ev, $, clock, page } = await chatPage();
  const wrap = $("messagesList");
  // Each drawn row is 400 px high; the view is 200 px. Reading the height is
  // what lays the view out, so the reads are counted.
  let reads = 0;
  const height = () => {
    reads++;
    return wrap.children.length * 400;
  };
  Object.defineProperty(wrap, "scrollHeight", { get: height, configurable: true });
  Object.defineProperty(wrap, "clientHeight", { get: () => 200, configurable: true });
  const frame = () => clock.advance(16);
  page.window.__chats = ["a", "b"].map((id) => ({ id, title: id, createdAt: 1, messages: [{ role: "user", content: id }, { role: "assistant", content: "x" }] }));
  ev("state.chats = window.__chats; state.activeChatId = 'a'; renderMessages();");
  assert.equal(wrap.scrollTop, 800, "a newly shown chat starts at its end");
  wrap.scrollTop = 300; // reading from the middle
  ev("getActiveChat().messages.push({role:'assistant', content:'new'}); renderMessages();");
  await frame();
  assert.equal(wrap.scrollTop, 300, "the reading place is kept");
  wrap.scrollTop = 1200 - 200 - 50; // within 70 px of the end
  ev("getActiveChat().messages.push({role:'assistant', content:'newer'}); renderMessages();");
  await frame();
  assert.equal(wrap.scrollTop, 1600, "at the end the view follows");

  // Three draws within one frame: the sizes are read once before the first
  // and once in the frame, and the view still ends at the end.
  reads = 0;
  for (const word of ["one", "two", "three"]) {
    page.window.__word = word;
    ev("getActiveChat().messages.push({role:'assistant', content: window.__word}); renderMessages();");
  }
  assert.equal(reads, 1, "no layout read between draws of one frame");
  await frame();
  assert.equal(reads, 2);
  assert.equal(wrap.scrollTop, 2800, "the view follows across the frame");

  // A scroll still waiting for its frame does not move another chat shown meanwhile.
  ev("getActiveChat().messages.push({role:'assistant', content:'last'}); renderMessages();");
  wrap.scrollTop = 10;
  ev("state.activeChatId = 'b'; renderMessages();");
  assert.equal(wrap.scrollTop, 800, "another chat starts at its end");
  await frame();
  assert.equal(wrap.scrollTop, 800, "the first chat's waiting scroll is dropped");
  page.window.close();
});

test("copy buttons copy the message or exactly one code block", async () => {
  const copied = [];
  const { ev, $, clock, page } = await chatPage({
    load: {
      beforeRun(win) {
        Object.defineProperty(win.navigator, "clipboard", { value: { writeText: async (t) => copied.push(t) }, configurable: true });
      },
    },
  });
  page.window.__chat = { id: "c1", title: "t", createdAt: 1, messages: [
    { role: "user", content: "q" },
    { role: "assistant", content: "see\n```js\nconsole.log(1)\n```\n```py\nprint(2)\n```" },
  ] };
  ev("state.chats = [window.__chat]; state.activeChatId = 'c1'; renderMessages();");
  const boxes = $("messagesList").querySelectorAll(".code-copy");
  boxes[1].click();
  await clock.advance(10);
  assert.deepEqual(copied, ["print(2)"]);
  assert.equal($("toast").textContent, "Code copied");
  $("messagesList").querySelector(".msg-copy").click();
  await clock.advance(10);
  assert.equal(copied[1], page.window.__chat.messages[1].content);
  page.window.close();
});

// A text that touches every rule a cut could break: lists after paragraphs
// and code, fences with and without a language, a fence never closed, three
// backticks that open nothing, CRLF lines and a planted private mark.
const STREAMED = [
  "Intro line\n- first\n- second **bold**\n1. one\n2. two `code`\nafter list\n\n",
  "```js\nconst a = '<x>';\n\nlet b = 1;\n```\n- right after a box\n- and more\n",
  "text ``` not a fence\n```\nplain\n```after close\n\n* star *em* item\r\n\r\nline\uE0000\uE001\n",
  "```py\nnever closed\n\n- not a list\n",
].join("");

test("a growing answer streamed in parts renders as the whole text does at every step", async () => {
  const { ev, doc, page } = await chatPage();
  for (const step of [1, 5, 37, 300]) {
    const box = doc.createElement("div");
    page.window.__box = box;
    for (let end = step; ; end = Math.min(end + step, STREAMED.length)) {
      page.window.__text = STREAMED.slice(0, end);
      const blocks = ev("streamMarkdownInto(window.__box, window.__text)");
      const whole = ev("renderMarkdown(window.__text)");
      assert.equal(box.innerHTML, whole.html, `step ${step}, ${end} characters`);
      assert.deepEqual(JSON.parse(JSON.stringify(blocks)), JSON.parse(JSON.stringify(whole.blocks)), `blocks at ${end}`);
      if (end === STREAMED.length) break;
    }
  }
  // A text that does not continue the drawn one is drawn afresh.
  const box = doc.createElement("div");
  page.window.__box = box;
  ev("streamMarkdownInto(window.__box, 'first\\n\\nsecond\\n\\n')");
  ev("streamMarkdownInto(window.__box, 'other\\n\\nthing')");
  assert.equal(box.innerHTML, "<p>other</p><p>thing</p>");
  page.window.close();
});

test("a streaming answer's row is updated in place and ends as a full render", async () => {
  const { ev, $, doc, clock, page } = await chatPage();
  page.window.__chat = { id: "c1", title: "t", createdAt: 1, messages: [{ role: "user", content: "q" }] };
  ev(`state.chats = [window.__chat]; state.activeChatId = 'c1';
      activeRequests.set('c1', { lane: 'main', controller: new AbortController() });
      window.__answer = { role: 'assistant', content: '', model: 'm', actions: [{ name: 'Bash' }] };
      window.__chat.messages.push(window.__answer);
      renderMessages();`);
  const grow = (text) => {
    page.window.__grown = text;
    ev("window.__answer.content = window.__grown; renderMessages();");
  };
  grow("First paragraph.\n\n- item");
  const list = $("messagesList");
  const row = list.querySelector(".msg-row-ai");
  const progress = row.querySelector(".response-progress");
  const prose = row.querySelector(".msg-prose");
  const first = prose.firstChild;
  const shownTexts = [$("chatTitle").firstChild, $("sendBtn").firstChild];
  row.querySelector("details[data-disclosure='actions']").open = true;
  grow("First paragraph.\n\n- item\n- item two\n\n```sh\nmake\n```\nDone.");
  assert.equal(list.querySelector(".msg-row-ai"), row, "the row is kept");
  assert.ok(row.classList.contains("msg-row-streaming"));
  assert.equal(row.querySelector(".response-progress"), progress, "an unchanged part is kept");
  assert.equal(row.querySelector(".msg-prose"), prose, "the text is drawn into the drawn prose");
  assert.equal(prose.firstChild, first, "the settled text is not drawn again");
  assert.equal(prose.querySelectorAll(".code-copy").length, 1);
  assert.deepEqual([$("chatTitle").firstChild, $("sendBtn").firstChild], shownTexts, "unchanged texts around it are not written again");
  // Only the text changed: what the row shows is what a fresh draw of the
  // running answer shows.
  // A fresh draw of the chat's answer card, its actions opened as the row's are.
  const freshCard = (streaming) => {
    page.window.__fresh = doc.createElement("div");
    ev(`renderChatMessages(window.__fresh, window.__chat, ${streaming})`);
    const card = page.window.__fresh.querySelector(".msg-row-ai .msg-card");
    card.querySelector("details[data-disclosure='actions']").open = true;
    return card;
  };
  assert.equal(row.firstElementChild.outerHTML, freshCard(true).outerHTML);
  ev("window.__answer.progress = 'Waiting'; renderMessages();");
  assert.notEqual(row.querySelector(".response-progress"), progress, "a changed part is swapped");
  assert.equal(row.querySelector("details[data-disclosure='actions']").open, true, "an opened disclosure stays open");

  // The answer ends: the same row, now exactly as a full render draws it.
  ev("activeRequests.delete('c1'); window.__answer.progress = ''; window.__answer.usage = { promptTokens: 1, completionTokens: 2 }; renderMessages();");
  assert.equal(list.querySelector(".msg-row-ai"), row);
  assert.ok(!row.classList.contains("msg-row-streaming"));
  assert.equal(row.firstElementChild.outerHTML, freshCard(false).outerHTML);
  // The code copy button copies the streamed block.
  const copied = [];
  Object.defineProperty(page.window.navigator, "clipboard", { value: { writeText: async (t) => copied.push(t) }, configurable: true });
  row.querySelector(".code-copy").click();
  await clock.advance(10);
  assert.deepEqual(copied, ["make"]);
  page.window.close();
});
