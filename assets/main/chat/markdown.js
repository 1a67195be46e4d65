// The small Markdown subset of assistant replies. Everything a model writes
// is escaped first; the only markup that comes out is the markup made here,
// with every attribute in double quotes and only http(s) links.

const MD_PLACEHOLDER_OPEN = "\uE000";
const MD_PLACEHOLDER_CLOSE = "\uE001";
const MD_INLINE_OPEN = "\uE002";
const MD_INLINE_CLOSE = "\uE003";
const MD_PRIVATE_MARKS = /[\uE000-\uE003]/g;

function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// Inline rules on one escaped line: code spans, links, bold, italic. Code
// spans and link targets are set aside first so that emphasis never reaches
// into them.
function renderMarkdownInline(escaped) {
  const saved = [];
  const keep = (html) => {
    saved.push(html);
    return MD_INLINE_OPEN + (saved.length - 1) + MD_INLINE_CLOSE;
  };
  let s = escaped.replace(/`([^`\n]+)`/g, (_, code) => keep(`<code class="inline-code">${code}</code>`));
  s = s.replace(/\[([^\]\n]+)\]\((https?:\/\/[^\s)\uE000-\uE003]+)\)/g, (_, label, url) => {
    const open = keep(`<a href="${url}" target="_blank" rel="noopener noreferrer">`);
    return open + label + keep("</a>");
  });
  s = s.replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>");
  s = s.replace(/\*([^*\n]+)\*/g, "<em>$1</em>");
  return s.replace(new RegExp(MD_INLINE_OPEN + "(\\d+)" + MD_INLINE_CLOSE, "g"), (_, n) => saved[Number(n)] ?? "");
}

function codeBoxHtml(block, index) {
  return (
    `<div class="code-box"><div class="code-head"><span class="code-lang">${escapeHtml(block.lang)}</span>` +
    `<button type="button" class="code-copy" data-code-index="${index}">${L("Копировать", "Copy")}</button></div>` +
    `<pre class="code-body"><code>${escapeHtml(block.code)}</code></pre></div>`
  );
}

// -> {html, blocks}; blocks are the fenced code blocks {lang, code} in order.
function renderMarkdown(text) {
  return renderMarkdownPart(String(text ?? "").replace(MD_PRIVATE_MARKS, ""), 0);
}

const MD_FENCE = /```([A-Za-z0-9_-]*)\n([\s\S]*?)```/g;
const MD_FENCE_OPEN = /```[A-Za-z0-9_-]*\n/g;
const MD_LIST_ITEM = /^(?:[-*]\s+|\d+\.\s+)/;

// Renders `source` (private marks already removed) whose code boxes are
// numbered from `firstBlock`: a part of a longer text cut where
// `markdownSettledEnd` allows renders exactly as it does within the whole.
function renderMarkdownPart(source, firstBlock) {
  const blocks = [];
  const withMarks = source.replace(MD_FENCE, (_, lang, code) => {
    blocks.push({ lang: lang || "code", code: code.replace(/\r?\n$/, "") });
    return "\n" + MD_PLACEHOLDER_OPEN + (blocks.length - 1) + MD_PLACEHOLDER_CLOSE + "\n";
  });
  const lines = escapeHtml(withMarks).split("\n");
  const placeholder = new RegExp("^" + MD_PLACEHOLDER_OPEN + "(\\d+)" + MD_PLACEHOLDER_CLOSE + "$");
  const out = [];
  let list = "";
  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = "";
  };
  const openList = (kind) => {
    if (list === kind) return;
    closeList();
    out.push(`<${kind}>`);
    list = kind;
  };
  for (const raw of lines) {
    const line = raw.trim();
    const code = placeholder.exec(line);
    if (code) {
      closeList();
      out.push(codeBoxHtml(blocks[Number(code[1])], firstBlock + Number(code[1])));
      continue;
    }
    // The list marker is read before the inline rules, so that a starred
    // bullet is never taken for the start of an emphasis.
    const bullet = /^[-*]\s+(.*)$/.exec(line);
    if (bullet) {
      openList("ul");
      out.push(`<li>${renderMarkdownInline(bullet[1])}</li>`);
      continue;
    }
    const numbered = /^\d+\.\s+(.*)$/.exec(line);
    if (numbered) {
      openList("ol");
      out.push(`<li>${renderMarkdownInline(numbered[1])}</li>`);
      continue;
    }
    closeList();
    if (line) out.push(`<p>${renderMarkdownInline(line)}</p>`);
  }
  closeList();
  return { html: out.join(""), blocks };
}

// The end of the part of a growing text that more text can no longer change:
// the last line break outside a code fence after which nothing could still
// open one, and not one that ends a list item (the next item would join its
// list). 0 when nothing is settled yet.
function markdownSettledEnd(source) {
  let end = 0;
  MD_FENCE.lastIndex = 0;
  for (let m; (m = MD_FENCE.exec(source)); ) end = MD_FENCE.lastIndex;
  MD_FENCE.lastIndex = 0;
  // An opening fence not closed yet may close later and take in what follows it.
  MD_FENCE_OPEN.lastIndex = end;
  const open = MD_FENCE_OPEN.exec(source);
  MD_FENCE_OPEN.lastIndex = 0;
  const limit = open ? open.index : source.length;
  // A closed fence's end is settled: its code box ends every list before it.
  let cut = end;
  for (let at = source.lastIndexOf("\n", limit - 1); at >= end; at = source.lastIndexOf("\n", at - 1)) {
    const line = source.slice(Math.max(end, source.lastIndexOf("\n", at - 1) + 1), at).trim();
    if (!MD_LIST_ITEM.test(line)) {
      cut = at + 1;
      break;
    }
  }
  return cut;
}

// Draws a growing answer into `box`: the settled part drawn before stays as
// it is and only what follows it is drawn again, so a long streamed answer
// costs its new text, not its whole length, on each update. A text that does
// not continue the last one is drawn afresh. -> the code blocks, as
// `renderMarkdown` gives them.
function streamMarkdownInto(box, text) {
  const source = String(text ?? "").replace(MD_PRIVATE_MARKS, "");
  let s = box._kvMarkdown;
  if (!s || !source.startsWith(s.settled) || box.childNodes.length < s.nodes) {
    s = box._kvMarkdown = { settled: "", blocks: [], nodes: 0 };
    box.replaceChildren();
  }
  while (box.childNodes.length > s.nodes) box.lastChild.remove();
  const rest = source.slice(s.settled.length);
  const cut = markdownSettledEnd(rest);
  if (cut > 0) {
    const part = renderMarkdownPart(rest.slice(0, cut), s.blocks.length);
    box.insertAdjacentHTML("beforeend", part.html);
    s.settled += rest.slice(0, cut);
    s.blocks = s.blocks.concat(part.blocks);
    s.nodes = box.childNodes.length;
  }
  const tail = renderMarkdownPart(rest.slice(cut), s.blocks.length);
  box.insertAdjacentHTML("beforeend", tail.html);
  return s.blocks.concat(tail.blocks);
}
