// The message view: user bubbles and assistant cards of a chat, drawn from
// the chat's records into a fragment and swapped in at once. Whatever a
// model, a provider or a stored chat holds goes in as text, or escaped into
// the Markdown renderer's output; message bodies carry the classes that keep
// the localisation away from them.

// The transcript is the shell's message list.
for (const id of ["emptyHero", "regenBtn", "chatQueueView"]) el[id] = document.getElementById(id);
el.messagesWrap = el.messagesList;
el.emptyQuickActions = el.quickActions;

const TOOL_ACTION_NAMES = [
  [["bash", "run_command", "commandExecution"], "Команда", "Command"],
  [["read", "read_file"], "Чтение файла", "Read file"],
  [["write", "write_file"], "Запись файла", "Write file"],
  [["edit", "edit_file"], "Изменение файла", "Edit file"],
  [["multiedit", "apply_patch", "fileChange"], "Изменение файлов", "Edit files"],
  [["glob"], "Поиск файлов", "Find files"],
  [["grep", "search_files"], "Поиск по файлам", "Search files"],
  [["list_dir"], "Список файлов", "List files"],
  [["webSearch", "websearch"], "Поиск в интернете", "Web search"],
  [["webfetch"], "Запрос страницы", "Fetch page"],
  [["mcpToolCall"], "Вызов инструмента", "Tool call"],
  [["task"], "Подзадача", "Subtask"],
  [["todowrite", "TodoWrite"], "Обновление плана", "Update plan"],
];
const toolActionNames = (() => {
  const map = new Map();
  for (const [names, ru, en] of TOOL_ACTION_NAMES) for (const n of names) map.set(n, { ru, en });
  return map;
})();

function toolActionText(name) {
  const text = String(name ?? "");
  const hit = toolActionNames.get(text) || toolActionNames.get(text.toLowerCase());
  return hit ? L(hit.ru, hit.en) : L("Вызов инструмента", "Tool call");
}

// The last 30 tool parts of a bridge reply as {name, status}.
function localAgentActions(parts) {
  if (!Array.isArray(parts)) return [];
  return parts
    .filter((p) => p && typeof p === "object" && (p.type === "tool" || p.tool))
    .slice(-30)
    .map((p) => ({
      name: String(p.tool || p.name || "").slice(0, 100),
      status: String((p.state && p.state.status) || p.status || ""),
    }));
}

const ACTION_STATUS_TEXT = {
  error: ["Ошибка", "Failed"],
  running: ["Выполняется", "Running"],
  pending: ["Ожидает", "Pending"],
  completed: ["Готово", "Done"],
};

// -> HTML text; every value from the message is escaped.
function renderResponseProgress(message, running) {
  const m = message || {};
  const actions = Array.isArray(m.actions) ? m.actions.slice(-30) : [];
  const summary = typeof m.reasoningSummary === "string" ? m.reasoningSummary : "";
  if (!actions.length && !summary.trim() && !running) return "";
  let html = '<div class="response-progress">';
  if (running) {
    const line = m.progress ? String(m.progress) : L("Модель готовит ответ", "Model is preparing a response");
    html += `<div class="progress-line" role="status"><span class="progress-dot"></span><span class="no-i18n">${escapeHtml(line)}</span></div>`;
  }
  if (summary.trim()) {
    html +=
      `<details class="progress-disclosure" data-disclosure="reasoning"><summary>${escapeHtml(L("Краткое рассуждение", "Reasoning summary"))}</summary>` +
      `<div class="reasoning-text no-i18n">${escapeHtml(summary)}</div></details>`;
  }
  if (actions.length) {
    html += `<details class="progress-disclosure" data-disclosure="actions"><summary>${escapeHtml(L("Действия", "Actions"))} · ${actions.length}</summary><ul class="action-list">`;
    for (const a of actions) {
      const st = ACTION_STATUS_TEXT[a && a.status];
      html +=
        `<li><span class="action-name">${escapeHtml(toolActionText(a && a.name))}</span>` +
        (st ? `<span class="action-status action-${escapeHtml(a.status)}">${escapeHtml(L(st[0], st[1]))}</span>` : "") +
        "</li>";
    }
    html += "</ul></details>";
  }
  return html + "</div>";
}

function compactTokens(n) {
  if (typeof fmtTokCompact === "function") return fmtTokCompact(n);
  const v = Math.max(0, Math.round(Number(n) || 0));
  if (v >= 1e6) return (v / 1e6).toFixed(2).replace(/\.00$/, "") + "M";
  if (v >= 1e3) return (v / 1e3).toFixed(1).replace(/\.0$/, "") + "K";
  return String(v);
}
function usageText(usage) {
  if (!usage || typeof usage !== "object") return "";
  return `${usage.estimated ? "~" : ""}↑${compactTokens(usage.promptTokens)} · ↓${compactTokens(usage.completionTokens)} tok`;
}

// The visible text and limit notice of an assistant message.
function visibleResponse(message) {
  if (typeof chatResponseContent === "function") {
    const r = chatResponseContent(message) || {};
    return { content: String(r.content ?? ""), limit: r.limit || null };
  }
  return { content: typeof message.content === "string" ? message.content : "", limit: null };
}

// Markdown image links to chat images are drawn by the image view, not as links.
function withoutChatImageLinks(text) {
  return text.replace(/!\[([^\]\n]*)\]\(\s*<?([^)\s>]+)>?\s*\)/g, (whole, label, url) =>
    chatImageRef(url, label) ? "" : whole
  );
}

function limitCard(notice) {
  if (typeof renderLimitNotice === "function") {
    const box = make("div");
    box.innerHTML = renderLimitNotice(notice);
    return box.firstElementChild || box;
  }
  return make("div", { class: "limit-notice", role: "note" }, L("Лимит запросов", "Request limit reached"));
}

function approvalBlock(approval) {
  const box = make("div", { class: "approval-block" });
  const stateText = approval.resolved
    ? approval.resolved === "deny" || approval.resolved === "denied" || approval.allowed === false
      ? L("⛔ Отклонено", "⛔ Denied")
      : L("✅ Разрешено", "✅ Allowed")
    : L("⚠️ Требуется подтверждение", "⚠️ Approval required");
  const head = make("div", { class: "approval-state" });
  head.append(make("span", {}, stateText), make("span", {}, " · "), make("span", { class: "no-i18n" }, String(approval.tool ?? "")));
  let args;
  try {
    args = JSON.stringify(approval.args ?? {}, null, 2);
  } catch {
    args = String(approval.args);
  }
  box.append(head, make("pre", { class: "approval-args no-i18n" }, args ?? ""));
  if (!approval.resolved) {
    const row = make("div", { class: "approval-actions" });
    row.append(
      make("button", { type: "button", class: "btn btn-primary", dataset: { approvalId: String(approval.id ?? ""), approval: "allow" } }, L("Разрешить", "Allow")),
      make("button", { type: "button", class: "btn btn-danger", dataset: { approvalId: String(approval.id ?? ""), approval: "deny" } }, L("Отклонить", "Deny"))
    );
    box.append(row);
  }
  return box;
}

function deliverablesBar(found) {
  const bar = make("div", { class: "deliverables-bar" });
  const name = String(found.zipName || "files.zip");
  const label = found.rawBase64 ? `📦 ${name} (архив)` : `📦 ${name} (${found.files.length} файл.)`;
  const btn = make("button", { type: "button", class: "btn" }, "Скачать .zip");
  btn.addEventListener("click", () => {
    if (typeof saveGeneratedZip === "function") saveGeneratedZip(found.zipName, found.files, found.rawBase64);
  });
  bar.append(make("span", { class: "no-i18n" }, label), btn);
  return bar;
}

function copyLabel(mainView) {
  return !mainView && state.lang === "ru" ? "Копировать" : "Copy";
}

// `prose`, when given, is the drawn text of this card: the text is streamed
// into it and the new card holds an empty stand-in where it goes.
function assistantCard(target, chat, message, index, running, mainView, prose) {
  const card = make("div", { class: "msg-card" });
  const head = make("div", { class: "msg-card-head" });
  head.append(make("span", { class: "msg-spark" }, "✦"), make("span", { class: "msg-model no-i18n" }, String(message.model || "AI")));
  const usage = usageText(message.usage);
  if (usage) head.append(make("span", { class: "msg-usage" }, usage));
  head.append(make("span", { class: "flex-1" }));
  head.append(make("button", { type: "button", class: "msg-copy", dataset: { copyMessage: String(index) } }, copyLabel(mainView)));
  card.append(head);

  const shown = visibleResponse(message);
  let text = shown.content;
  let found = null;
  // The files of an answer are offered once it is complete: a streaming
  // answer may hold half a file, and the scan would run again on every poll.
  if (!running && typeof extractAiDeliverableFiles === "function") {
    found = extractAiDeliverableFiles(text);
    if (found && Array.isArray(found.files) && (found.files.length || found.rawBase64)) text = String(found.cleanText ?? "");
    else found = null;
  }
  text = withoutChatImageLinks(text);
  const progress = renderResponseProgress(message, running);
  if (progress) {
    const p = make("div");
    p.innerHTML = progress;
    card.append(p.firstElementChild);
  }
  if (message.approval && typeof message.approval === "object") card.append(approvalBlock(message.approval));
  if (text.trim()) {
    if (progress && !message.transportError) card.append(make("div", { class: "msg-response-label" }, L("Ответ", "Response")));
    const box = prose || make("div", { class: "msg-prose", dataset: { msgIndex: String(index) } });
    if (prose || running) {
      // A streaming answer keeps what it drew before: see streamMarkdownInto.
      target._kvBlocks[index] = streamMarkdownInto(box, text);
    } else {
      const md = renderMarkdown(text);
      box.innerHTML = md.html;
      target._kvBlocks[index] = md.blocks;
    }
    card.append(prose ? make("div", { class: "msg-prose-stand-in" }) : box);
  }
  if (typeof showChatImages === "function") {
    try {
      showChatImages(card, chat, message, text, running);
    } catch {
      /* the text stays readable without its images */
    }
  }
  if (shown.limit) card.append(limitCard(shown.limit));
  if (found) card.append(deliverablesBar(found));
  return card;
}

function userBubble(chat, message) {
  const bubble = make("div", { class: "msg-user-bubble" });
  const shown = typeof message.displayContent === "string" && message.displayContent ? message.displayContent : message.content;
  bubble.textContent = typeof shown === "string" ? shown : "";
  if (typeof showChatImages === "function") {
    try {
      showChatImages(bubble, chat, message, "", false);
    } catch {
      /* the text stays readable without its images */
    }
  }
  return bubble;
}

// What a row's drawing depends on, as a list of values; a row whose values
// are all unchanged is kept. The values are compared one by one rather than
// joined into one text: joining copies every message's content on every
// redraw, and a streamed answer redraws the transcript on every poll.
function rowSignature(message, running, mainView) {
  const m = message;
  return [
    state.lang, mainView, running, m.role, m.content, m.displayContent, m.model, rowJson(m.usage), m.reasoningSummary,
    rowJson(m.actions), m.progress, rowJson(m.approval), rowJson(m.rateLimit), !!m.transportError, rowJson(m.images),
    !!m.imagePending, Array.isArray(m.attachments) ? m.attachments.length : 0,
  ];
}
const rowJson = (v) => (v === undefined ? "" : JSON.stringify(v));
// The signature values that shape a card apart from its text (role, content
// and displayContent left out).
const ROW_TEXT_FIELDS = new Set([3, 4, 5]);

function sameSignature(a, b, skip) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!(skip && skip.has(i)) && a[i] !== b[i]) return false;
  return true;
}

function buildRow(target, chat, message, index, running, mainView) {
  const user = message.role === "user";
  // A streaming answer is drawn again on every poll: its blocks off screen
  // skip layout until seen.
  const streaming = running && !user ? " msg-row-streaming" : "";
  const row = make("div", { class: `msg-row ${user ? "msg-row-user" : "msg-row-ai"}${streaming}`, dataset: { rowIndex: String(index) } });
  row.append(user ? userBubble(chat, message) : assistantCard(target, chat, message, index, running, mainView));
  return row;
}

// Puts `wanted` as the children of `parent` in order, moving or removing only
// the nodes that are not already in place.
function placeChildren(parent, wanted) {
  const keep = new Set(wanted);
  let cursor = parent.firstChild;
  for (const node of wanted) {
    if (cursor === node) {
      cursor = cursor.nextSibling;
      continue;
    }
    if (cursor && !keep.has(cursor)) {
      const next = cursor.nextSibling;
      parent.replaceChild(node, cursor);
      cursor = next;
    } else {
      parent.insertBefore(node, cursor);
    }
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

// Brings the drawn row of a streaming answer up to date in place: the new
// text goes into the drawn prose (only its unsettled end is drawn again) and
// of the card's other parts only those that changed are swapped. Rebuilding
// the row would lay out the whole answer again on every poll.
function updateStreamingRow(target, chat, message, index, running, mainView, row, sig, oldSig) {
  const card = row.firstElementChild;
  const prose = card.querySelector(":scope > .msg-prose");
  // While the answer runs and nothing but its text changed, the card's other
  // parts stay as drawn: only the text goes into the drawn prose. (A running
  // card shows no deliverables and no images but the pending one, and its
  // limit notice depends on fields that are part of the signature.)
  if (prose && running && sameSignature(sig, oldSig, ROW_TEXT_FIELDS) && !message.transportError && !message.rateLimit) {
    const text = withoutChatImageLinks(visibleResponse(message).content);
    if (text.trim()) {
      target._kvBlocks[index] = streamMarkdownInto(prose, text);
      return;
    }
  }
  const fresh = assistantCard(target, chat, message, index, running, mainView, prose);
  keepDisclosures(card, fresh);
  const old = Array.from(card.childNodes).filter((node) => node !== prose);
  const wanted = Array.from(fresh.childNodes, (node) => {
    if (prose && node.classList && node.classList.contains("msg-prose-stand-in")) return prose;
    const same = old.findIndex((o) => o.isEqualNode(node));
    return same >= 0 ? old.splice(same, 1)[0] : node;
  });
  placeChildren(card, wanted);
  row.classList.toggle("msg-row-streaming", running);
}

function loadingRow() {
  const row = make("div", { class: "msg-row msg-row-ai msg-loading" });
  const card = make("div", { class: "msg-card" });
  card.innerHTML = renderResponseProgress({}, true);
  row.append(card);
  return row;
}

// Carries the open state of a row's disclosures over to its redrawn row.
function keepDisclosures(from, to) {
  if (!from || !to) return;
  from.querySelectorAll("details[data-disclosure]").forEach((d) => {
    const twin = to.querySelector(`details[data-disclosure="${d.dataset.disclosure}"]`);
    if (twin) twin.open = d.open;
  });
}

const LIVE_ROWS = 16;

// Draws `chat` into `target`. The view follows the end when it shows another
// chat than before or was within 70 px of the bottom; else it keeps its place.
// Within the same chat only the rows whose message changed are drawn again.
function renderChatMessages(target, chat, generating) {
  if (!target) return;
  if (!target._kvCopyWired) {
    target._kvCopyWired = true;
    wireTranscriptCopy(target);
  }
  const mainView = target === el.messagesWrap;
  const sameChat = !!chat && target.displayedChatId === chat.id;
  // A draw whose scroll still waits for the frame keeps that scroll's rule:
  // reading the view's sizes now would lay out what was drawn since.
  const pending = sameChat ? target._kvScroll : null;
  const nearEnd = pending ? pending.follow : target.scrollHeight - target.scrollTop - target.clientHeight < 70;
  const follow = !sameChat || nearEnd;
  const previousTop = pending ? pending.top : target.scrollTop;
  const previous = sameChat && Array.isArray(target._kvRows) ? target._kvRows : [];
  const messages = chat && Array.isArray(chat.messages) ? chat.messages : [];
  const blocks = [];
  const rows = [];
  const built = [];
  target._kvChat = chat || null;
  target._kvBlocks = blocks;
  messages.forEach((message, index) => {
    if (!message || typeof message !== "object") return;
    const running = generating && index === messages.length - 1 && !message.transportError;
    const sig = rowSignature(message, running, mainView);
    const old = previous[index];
    if (old && old.message === message && sameSignature(old.sig, sig) && old.node.parentNode === target) {
      blocks[index] = old.blocks;
      rows[index] = old;
      return;
    }
    // The row of the answer that streams (or just ended) is kept and updated.
    if (old && old.message === message && old.running && message.role === "assistant" && old.node.parentNode === target) {
      updateStreamingRow(target, chat, message, index, running, mainView, old.node, sig, old.sig);
      built.push(old.node);
      rows[index] = { message, sig, node: old.node, blocks: blocks[index], running };
      return;
    }
    const node = buildRow(target, chat, message, index, running, mainView);
    built.push(node);
    if (old) keepDisclosures(old.node, node);
    rows[index] = { message, sig, node, blocks: blocks[index], running };
  });
  const lastMessage = messages[messages.length - 1];
  const wanted = rows.filter(Boolean).map((r) => r.node);
  if (generating && (!lastMessage || lastMessage.role !== "assistant")) {
    const loading = loadingRow();
    built.push(loading);
    wanted.push(loading);
  }
  if (!sameChat) {
    const frag = document.createDocumentFragment();
    frag.append(...wanted);
    target.replaceChildren(frag);
  } else {
    placeChildren(target, wanted);
  }
  // Rows off screen skip layout until seen; the last rows of a newly shown
  // chat and every row drawn since are always laid out, so that the end of
  // the transcript is where the view lands.
  if (!sameChat) wanted.forEach((node, i) => i >= wanted.length - LIVE_ROWS && node.classList.add("msg-row-live"));
  else for (const node of built) node.classList.add("msg-row-live");
  target._kvRows = rows;
  target.displayedChatId = chat ? chat.id : null;
  if (!sameChat) {
    target._kvScroll = null;
    target.scrollTop = target.scrollHeight;
  } else {
    scrollInFrame(target, follow, previousTop);
  }
}

// The scroll of a redrawn transcript waits for the next frame, where the
// layout is done anyway: a streamed answer redrawn several times within a
// frame lays out once, not once per redraw.
function scrollInFrame(target, follow, top) {
  const first = !target._kvScroll;
  target._kvScroll = { follow, top };
  if (!first) return;
  requestAnimationFrame(() => {
    const wanted = target._kvScroll;
    target._kvScroll = null;
    if (wanted) target.scrollTop = wanted.follow ? target.scrollHeight : wanted.top;
  });
}

// Copy buttons of a transcript container: whole messages and code blocks.
function wireTranscriptCopy(target) {
  on(target, "click", (event) => {
    const code = event.target.closest(".code-copy");
    if (code) {
      const prose = code.closest("[data-msg-index]");
      const blocks = prose && target._kvBlocks && target._kvBlocks[Number(prose.dataset.msgIndex)];
      const block = blocks && blocks[Number(code.dataset.codeIndex)];
      if (block) copyText(block.code, "Код скопирован");
      return;
    }
    const whole = event.target.closest("[data-copy-message]");
    if (whole) {
      const chat = target._kvChat;
      const m = chat && chat.messages && chat.messages[Number(whole.dataset.copyMessage)];
      if (m) copyText(typeof m.content === "string" ? m.content : "", L("Скопировано", "Copied"));
    }
  });
}

function renderMessages() {
  syncProjectNavigation();
  if (projectWorkspaceOpen()) return;
  const chat = getActiveChat();
  setText(el.chatTitle, chat ? chat.title : "");
  renderChatQueue(el.chatQueueView, chat ? chat.id : null);
  refreshSendButton();
  if (window.kelvarisWorkbench && typeof window.kelvarisWorkbench.refreshChatMessages === "function") {
    try {
      window.kelvarisWorkbench.refreshChatMessages(chat ? chat.id : null);
    } catch {
      /* the workbench redraws on its own next time */
    }
  }
  const messages = chat && Array.isArray(chat.messages) ? chat.messages : [];
  const running = !!chat && chatRunning(chat.id);
  if (!messages.length && !running) {
    el.messagesWrap.replaceChildren();
    el.messagesWrap.displayedChatId = null;
    el.messagesWrap.classList.add("hidden");
    el.emptyHero.classList.remove("hidden");
    el.quickActions.classList.toggle("hidden", !state.showTips);
    el.regenBtn.classList.add("hidden");
    return;
  }
  el.emptyHero.classList.add("hidden");
  el.quickActions.classList.add("hidden");
  el.messagesWrap.classList.remove("hidden");
  el.regenBtn.classList.toggle("hidden", running || !messages.some((m) => m && m.role === "assistant"));
  renderChatMessages(el.messagesWrap, chat, running);
}
