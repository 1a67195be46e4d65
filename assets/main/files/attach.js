// Files for the composer: drops, pastes and the "+" menu in the page, and the
// files the desktop's own importer hands in (kelvarisAttachNative). Imports
// run one after another, so attachments land in the order the user acted.

const ATTACH_TEXT_CHARS = 60000;
// Enough bytes for 60,000 characters of UTF-8 text; a bigger file is never read whole.
const ATTACH_TEXT_BYTES = 180000;
const ATTACH_IMAGE_MAX_BYTES = 16 * 1024 * 1024;
const ATTACH_VIDEO_TYPES = new Set(["video/mp4", "video/webm", "video/quicktime", "video/ogg"]);
const draftVideos = new Map();

function isVideoFile(name, type) {
  return /\.(mp4|m4v|webm|mov|ogv)$/i.test(name) || ATTACH_VIDEO_TYPES.has(String(type || "").toLowerCase());
}

async function readTextHead(file) {
  const bytes = await file.slice(0, ATTACH_TEXT_BYTES).arrayBuffer();
  return cutText(wellFormedText(new TextDecoder("utf-8").decode(bytes)), ATTACH_TEXT_CHARS);
}

async function prepareChatAttachments(files) {
  const out = [];
  for (const file of Array.from(files || [])) {
    if (!file) continue;
    const name = String(file.name || "file");
    const mime = typeof chatImageMimeFor === "function" ? chatImageMimeFor(name, file.type) : "";
    try {
      if (mime) {
        if (file.size > ATTACH_IMAGE_MAX_BYTES) {
          showToast("Изображение больше 16 МБ: " + name);
          continue;
        }
        const stored = typeof storeChatImageAttachment === "function" ? await storeChatImageAttachment(file, mime) : null;
        if (stored) out.push(stored);
        else showToast("Не удалось прикрепить изображение: " + name);
      } else if (isVideoFile(name, file.type)) {
        const attachment = { kind: "text", name, content: L("Видео доступно в локальном предпросмотре. Модели передано только имя файла.", "The video can be previewed locally. Only the filename is sent to the model.") };
        // The file itself stays in the page for the preview, never in the saved state.
        Object.defineProperty(attachment, "videoFile", { value: file, enumerable: false });
        draftVideos.set(attachment, file);
        out.push(attachment);
      } else if (/\.zip$/i.test(name)) {
        out.push({ kind: "text", name, content: await extractZipToText(file) });
      } else {
        out.push({ kind: "text", name, content: await readTextHead(file) });
      }
    } catch (err) {
      if (isAbortError(err)) throw err;
      showToast("Не удалось прочитать " + name);
    }
  }
  return out;
}

async function prepareComposerFiles(files) {
  const made = await prepareChatAttachments(files);
  if (!Array.isArray(state.attachedFiles)) state.attachedFiles = [];
  state.attachedFiles.push(...made);
  renderAttachedFiles();
  renderTokenTracker();
  if (made.length) showToast(L("Прикреплено: ", "Attached: ") + made.map((a) => a.name).join(", "));
  return made;
}

let attachmentChain = null;

function attachmentsPreparing() {
  return attachmentChain !== null;
}

function waitForAttachments() {
  return attachmentChain || Promise.resolve();
}

function handleAttachFilesList(files) {
  const list = Array.from(files || []);
  if (!list.length) return Promise.resolve();
  const run = (attachmentChain || Promise.resolve()).then(() => prepareComposerFiles(list)).catch(() => {});
  attachmentChain = run;
  run.then(() => {
    if (attachmentChain === run) attachmentChain = null;
  });
  return run;
}

function hideDropOverlay() {
  dragDepth = 0;
  if (el.dropOverlay) el.dropOverlay.classList.add("hidden");
}

function kelvarisAttachNative(filename, content, image) {
  hideDropOverlay();
  const name = String(filename || "");
  let attachment;
  if (image && typeof image === "object") {
    if (!/^[0-9a-f]{32}$/.test(String(image.id || ""))) {
      showToast(L("Не удалось прикрепить изображение: ", "Could not attach the image: ") + name);
      return;
    }
    attachment = { kind: "stored", id: image.id, mime: String(image.mime || ""), name };
  } else {
    attachment = { kind: "text", name, content: wellFormedText(typeof content === "string" ? content : "") };
  }
  if (state.interfaceMode === "hexa") {
    const frame = document.getElementById("hexaFrame");
    const target = frame && frame.contentWindow;
    try {
      if (target && typeof target.kelvarisHexaAttach === "function") {
        target.kelvarisHexaAttach(attachment);
        return;
      }
    } catch {
      /* a frame of another origin: attach here */
    }
  }
  if (!Array.isArray(state.attachedFiles)) state.attachedFiles = [];
  state.attachedFiles.push(attachment);
  renderAttachedFiles();
  renderTokenTracker();
  showToast("Прикреплено: " + name);
  if (el.promptInput) el.promptInput.focus();
}
window.kelvarisAttachNative = kelvarisAttachNative;

// --- wiring ---------------------------------------------------------------------

let dragDepth = 0;
for (const id of ["dropOverlay", "attachWrap", "attachBtn", "attachMenu", "attachUploadFilesBtn", "fileAttachInput"]) {
  el[id] = document.getElementById(id);
}

function carriesFiles(event) {
  const types = event.dataTransfer && event.dataTransfer.types;
  return !!types && Array.from(types).includes("Files");
}

// Zones that take files themselves (the chat import, a project's reference
// files) keep their drops.
function inOwnDropZone(event) {
  const t = event.target;
  return !!(t && t.closest && t.closest("#importDropZone, #projContextDropZone"));
}

function initAttachments() {
  document.addEventListener(
    "dragenter",
    (e) => {
      if (!carriesFiles(e) || inOwnDropZone(e)) return;
      e.preventDefault();
      e.stopPropagation();
      dragDepth++;
      if (el.dropOverlay) el.dropOverlay.classList.remove("hidden");
      e.dataTransfer.dropEffect = "copy";
    },
    true
  );
  document.addEventListener(
    "dragleave",
    (e) => {
      if (!carriesFiles(e) || inOwnDropZone(e)) return;
      e.preventDefault();
      e.stopPropagation();
      dragDepth = Math.max(0, dragDepth - 1);
      if (!dragDepth && el.dropOverlay) el.dropOverlay.classList.add("hidden");
    },
    true
  );
  document.addEventListener(
    "dragover",
    (e) => {
      if (!carriesFiles(e) || inOwnDropZone(e)) return;
      e.preventDefault();
      e.stopPropagation();
      e.dataTransfer.dropEffect = "copy";
    },
    true
  );
  document.addEventListener(
    "drop",
    (e) => {
      if (!carriesFiles(e) || inOwnDropZone(e)) return;
      e.preventDefault();
      e.stopPropagation();
      hideDropOverlay();
      handleAttachFilesList(e.dataTransfer.files);
    },
    true
  );
  document.addEventListener("paste", (e) => {
    const files = e.clipboardData && e.clipboardData.files;
    if (!files || !files.length) return;
    e.preventDefault();
    handleAttachFilesList(files);
  });
  const closeMenu = () => el.attachMenu && el.attachMenu.classList.add("hidden");
  if (el.attachBtn)
    el.attachBtn.addEventListener("click", (e) => {
      e.stopPropagation();
      el.attachMenu.classList.toggle("hidden");
    });
  if (el.attachUploadFilesBtn)
    el.attachUploadFilesBtn.addEventListener("click", () => {
      closeMenu();
      el.fileAttachInput.click();
    });
  if (el.fileAttachInput)
    el.fileAttachInput.addEventListener("change", () => {
      const files = Array.from(el.fileAttachInput.files || []);
      el.fileAttachInput.value = "";
      handleAttachFilesList(files);
    });
  document.addEventListener("click", (e) => {
    if (el.attachWrap && !el.attachWrap.contains(e.target)) closeMenu();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeMenu();
  });
}
