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
  const blocks = [];
  const source = String(text ?? "").replace(MD_PRIVATE_MARKS, "");
  const withMarks = source.replace(/```([A-Za-z0-9_-]*)\n([\s\S]*?)```/g, (_, lang, code) => {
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
      out.push(codeBoxHtml(blocks[Number(code[1])], Number(code[1])));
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
