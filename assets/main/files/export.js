// Saving files: a chat as Markdown, a chat or project as JSON, and the zip of
// files a model delivered. On the desktop the host shows the save dialog and
// writes the file; in a plain browser the page downloads it.

const EXPORT_NAME_CHARS = /[\\/:*?"<>|]/g;

function exportFileName(title, fallback, ext) {
  return (String(title || "").trim() || fallback).replace(EXPORT_NAME_CHARS, "_") + ext;
}

function chatMarkdown(chat) {
  return chat.messages
    .map((m) => `### ${m.role === "user" ? "Вы" : m.model || "AI"}\n\n${typeof m.content === "string" ? m.content : ""}`)
    .join("\n\n---\n\n");
}

function browserDownload(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function postSaveRoute(path, body) {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return res.json();
}

async function exportActiveChat() {
  const chat = getActiveChat();
  if (!chat || !Array.isArray(chat.messages) || !chat.messages.length) {
    showToast("Чат пустой");
    return;
  }
  const filename = exportFileName(chat.title, "chat", ".md");
  const content = wellFormedText(chatMarkdown(chat));
  if (isCppDesktop) {
    let reply = null;
    try {
      reply = await postSaveRoute("/api/export", { filename, content });
    } catch {
      reply = null;
    }
    if (reply && typeof reply === "object") {
      if (reply.ok) showToast("Экспортировано: " + reply.path);
      else if (!reply.cancelled) showToast("Ошибка экспорта");
      return;
    }
  }
  browserDownload(filename, new Blob([content], { type: "text/markdown;charset=utf-8" }));
}

// kind: "chat" or "project"; entity: the ChatRecord or ProjectRecord.
async function exportEntity(kind, entity) {
  const doc =
    kind === "project"
      ? { format: "kelvaris-project-v1", project: entity, chats: state.chats.filter((c) => c.projectId === entity.id) }
      : { format: "kelvaris-chat-v1", chats: [entity] };
  const filename = exportFileName(entity && (entity.title || entity.name), kind === "project" ? "project" : "chat", ".json");
  const reply = await postSaveRoute("/api/export", { filename, content: wellFormedText(JSON.stringify(doc, null, 2)) });
  if (reply && reply.ok) {
    showToast("Экспортировано: " + reply.path);
    return reply;
  }
  if (reply && reply.cancelled) return reply;
  throw new Error((reply && reply.error) || "Экспорт не выполнен");
}

async function saveGeneratedZip(zipName, files, rawBase64) {
  const name = String(zipName || "kelvaris_files.zip");
  let bytes;
  if (rawBase64) {
    try {
      bytes = decodeBase64Bytes(rawBase64);
    } catch {
      bytes = null;
    }
    if (!bytes || bytes.length < 22 || bytes[0] !== 0x50 || bytes[1] !== 0x4b) {
      showToast("Архив повреждён");
      return;
    }
  } else {
    if (!Array.isArray(files) || !files.length) {
      showToast("Нет файлов для архива");
      return;
    }
    bytes = buildZipUint8(files);
  }
  if (isCppDesktop) {
    let reply = null;
    try {
      reply = await postSaveRoute("/api/save-zip", { filename: name, base64: bytesToBase64Text(bytes) });
    } catch {
      reply = null;
    }
    if (reply && reply.ok) showToast("Архив сохранён: " + reply.path);
    else if (!reply || !reply.cancelled) showToast("Ошибка сохранения архива");
    return;
  }
  browserDownload(name, new Blob([bytes], { type: "application/zip" }));
}

function initExport() {
  if (el.exportChatBtn) el.exportChatBtn.addEventListener("click", () => exportActiveChat());
}
