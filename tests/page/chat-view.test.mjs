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
  // Each drawn row is 400 px high; the view is 200 px.
  const height = () => wrap.children.length * 400;
  Object.defineProperty(wrap, "scrollHeight", { get: height, configurable: true });
  Object.defineProperty(wrap, "clientHeight", { get: () => 200, configurable: true });
  page.window.__chats = ["a", "b"].map((id) => ({ id, title: id, createdAt: 1, messages: [{ role: "user", content: id }, { role: "assistant", content: "x" }] }));
  ev("state.chats = window.__chats; state.activeChatId = 'a'; renderMessages();");
  assert.equal(wrap.scrollTop, 800, "a newly shown chat starts at its end");
  wrap.scrollTop = 300; // reading from the middle
  ev("getActiveChat().messages.push({role:'assistant', content:'new'}); renderMessages();");
  assert.equal(wrap.scrollTop, 300, "the reading place is kept");
  wrap.scrollTop = 1200 - 200 - 50; // within 70 px of the end
  ev("getActiveChat().messages.push({role:'assistant', content:'newer'}); renderMessages();");
  assert.equal(wrap.scrollTop, 1600, "at the end the view follows");
  wrap.scrollTop = 10;
  ev("state.activeChatId = 'b'; renderMessages();");
  assert.equal(wrap.scrollTop, 800, "another chat starts at its end");
  await clock.advance(10);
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
