// Chat images: which pictures a message names, shrinking attachments for vision
// models, the encrypted store on the desktop, pictures returned by models, and
// the figures, preview, drawing and copying in the message view. Messages keep
// only small references; the bytes are fetched when a figure or a call needs them.

const chatImageLimit = 16 * 1024 * 1024;
const chatImageVisionLimit = 4 * 1024 * 1024;
const chatImageMaxEdge = 2048;
const chatImageMime = /^image\/(?:png|jpeg|webp|gif)$/i;
const chatImagePath = /\.(?:png|jpe?g|webp|gif)$/i;
const chatImageCache = new Map();
const CHAT_IMAGE_MAX = 6;
const CHAT_IMAGE_ID = /^[0-9a-f]{32}$/;
const CHAT_IMAGE_B64_MAX = Math.ceil((chatImageLimit * 4) / 3) + 8;

// --- Which images a message names --------------------------------------------

function expectsImage(text, hasReference = false) {
  const t = String(text || "").trim().slice(0, 2000).toLowerCase();
  const word = (list) => new RegExp(`\\b(?:${list})\\b`).test(t);
  if (/^(?:как|почему|how|why)\s/.test(t)) return false;
  const explicit = /нарису|сгенерир/.test(t) || word("generate|draw");
  if (!explicit && (/анализ|описан|распозна|распиши|прочитай/.test(t) || word("analysis|analyse|analyze|describe|explain|identify|ocr"))) return false;
  if (word("html|css|svg") || /(?:^|\s)код(?:\s|$)/.test(t)) return false;
  if (/нарисуй|нарисуйте/.test(t) || word("draw")) return true;
  const subject = /изображен|картинк|иллюстрац|обложк|постер|логотип|баннер/.test(t) ||
    word("png|jpg|jpeg|webp|gif|image|picture|illustration|cover|poster|banner|logo");
  const task = /сгенерир|(?:созда|сдела)(?:йте|ть|й)|нарису|отредакт|обработа|перерису|измени|передел/.test(t) ||
    word("generate|create|draw|design|make|render|edit|retouch|redraw");
  if (subject && task) return true;
  if (hasReference && (/^(?:отредактируй|обработай|перерисуй|измени|переделай|замени|убери|удали)/.test(t) ||
    /^(?:edit|retouch|redraw|restyle|change|replace|remove)\b/.test(t))) return true;
  return false;
}

function chatImageRef(value, label = "") {
  let v = String(value ?? "").trim();
  if (!v || v.length > 32768) return null;
  const name = String(label || "");
  if (/^file:\/\/\//i.test(v)) {
    // A local file URL: decoded to the path it names.
    try {
      v = decodeURIComponent(v.slice(7));
    } catch {
      return null;
    }
  }
  if (/^https:\/\//i.test(v)) {
    try {
      const url = new URL(v);
      if (url.username || url.password) return null;
      return { kind: "remote", url: url.href, name };
    } catch {
      return null;
    }
  }
  if (!chatImagePath.test(v) || /^[a-z][a-z0-9+.-]*:\/\//i.test(v) || /^[\\/]{2}/.test(v)) return null;
  return { kind: "file", path: v, name: name || v.split(/[\\/]/).pop() };
}

function chatImageMimeFor(name, type) {
  let t = String(type || "").toLowerCase();
  if (!t || t === "application/octet-stream") {
    const ext = (String(name || "").toLowerCase().match(/\.([a-z0-9]+)$/) || [])[1];
    t = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", webp: "image/webp", gif: "image/gif" }[ext] || "";
  }
  if (t === "image/jpg") t = "image/jpeg";
  return chatImageMime.test(t) ? t : "";
}

// The text without fenced code blocks: from a line opening with ``` to the next such line.
function chatImageWithoutFences(text) {
  const kept = [];
  let inside = false;
  for (const line of text.split("\n")) {
    if (line.startsWith("```")) inside = !inside;
    else if (!inside) kept.push(line);
  }
  return kept.join("\n");
}

function chatImageRefs(message, content) {
  const out = [];
  const seen = new Set();
  const add = (ref) => {
    if (!ref || out.length >= CHAT_IMAGE_MAX) return;
    const key = ref.path || ref.url || ref.id || `${ref.kind}:${ref.name}`;
    if (seen.has(key)) return;
    seen.add(key);
    out.push(ref);
  };
  const m = message || {};
  for (const img of Array.isArray(m.images) ? m.images : []) {
    if (!img || typeof img !== "object") continue;
    if (img.kind === "file") add(chatImageRef(img.path, img.name));
    else if (img.kind === "remote") {
      const ref = chatImageRef(img.url, img.name);
      if (ref && ref.kind === "remote") add(ref);
    } else if ((img.kind === "stored" && CHAT_IMAGE_ID.test(String(img.id))) || img.kind === "unavailable") add(img);
  }
  for (const a of Array.isArray(m.attachments) ? m.attachments : []) {
    if (!a) continue;
    if (a.kind === "stored" && CHAT_IMAGE_ID.test(String(a.id))) add({ kind: "stored", id: a.id, name: a.name || "image" });
    else if (typeof a.dataUrl === "string" && /^data:image\/(?:png|jpeg|webp|gif);base64,/i.test(a.dataUrl)) {
      add({ kind: "inline", url: a.dataUrl, name: a.name || "image" });
    }
  }
  const text = chatImageWithoutFences(String(content || ""));
  for (const x of text.matchAll(/!\[([^\]\n]*)\]\(\s*<?([^)\s>]+)>?\s*\)/g)) add(chatImageRef(x[2], x[1]));
  for (const x of text.matchAll(/`([^`\n]{1,2048})`/g)) add(chatImageRef(x[1]));
  // Bare absolute paths of this system's files.
  const bare = /(?:^|(?<=[\s("'<>]))(\/(?![\/\s])[^\r\n<>"'`|]{0,2047}?\.(?:png|jpe?g|webp|gif))(?=$|[\s)\].,;])/gi;
  for (const x of text.matchAll(bare)) add(chatImageRef(x[1]));
  return out;
}

// --- Shrinking and storing attachments ------------------------------------------

async function chatImageDecode(blob) {
  if (typeof createImageBitmap === "function") return createImageBitmap(blob);
  const url = URL.createObjectURL(blob);
  try {
    return await new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error("decode"));
      img.src = url;
    });
  } finally {
    URL.revokeObjectURL(url);
  }
}

function chatImageEncode(canvas, quality) {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((b) => resolve(b), "image/jpeg", quality);
    } catch {
      resolve(null);
    }
  });
}

async function prepareChatImage(file, mime) {
  if (!file || typeof file.arrayBuffer !== "function") return null;
  const name = String(file.name || "image");
  const type = chatImageMimeFor(name, mime || file.type) || String(mime || file.type || "");
  const original = new Uint8Array(await file.arrayBuffer());
  if (!original.length || original.length > chatImageLimit) return null;
  let picture;
  try {
    picture = await chatImageDecode(new Blob([original], { type }));
  } catch {
    return null;
  }
  const width = picture.naturalWidth || picture.width || 0;
  const height = picture.naturalHeight || picture.height || 0;
  if (!width || !height) return null;
  const edge = Math.max(width, height);
  const unchanged = { bytes: original, mime: type, name };
  if (original.length <= chatImageVisionLimit && edge <= chatImageMaxEdge) return unchanged;
  let scale = Math.min(1, chatImageMaxEdge / edge);
  let quality = 0.9;
  for (let pass = 0; pass < 3; pass++) {
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    const ctx = canvas.getContext("2d");
    if (!ctx) return unchanged;
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(picture, 0, 0, canvas.width, canvas.height);
    const out = await chatImageEncode(canvas, quality);
    if (!out) return unchanged;
    if (out.size > 0 && out.size <= chatImageVisionLimit) {
      return { bytes: new Uint8Array(await out.arrayBuffer()), mime: "image/jpeg", name };
    }
    scale = Math.max(0.25, scale * 0.8);
    quality = Math.max(0.6, quality - 0.1);
  }
  return unchanged;
}

function chatImageBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function storeChatImageAttachment(file, mime) {
  const ready = await prepareChatImage(file, mime);
  if (!ready) return null;
  try {
    const res = await fetch("/api/chat-images/store", {
      method: "POST",
      headers: { "Content-Type": ready.mime, "X-Kelvaris-Image": "1", "X-Kelvaris-Profile": desktopProfileVersion },
      body: ready.bytes,
    });
    if (res.ok) {
      const reply = await res.json();
      if (reply && CHAT_IMAGE_ID.test(String(reply.id))) {
        return { kind: "stored", id: reply.id, mime: reply.mime || ready.mime, name: ready.name };
      }
    }
  } catch (err) {
    if (isAbortError(err)) throw err;
  }
  // Without the store the picture still reaches the model, unencrypted in the page state.
  return { kind: "image", name: ready.name, mime: ready.mime, dataUrl: `data:${ready.mime};base64,${chatImageBase64(ready.bytes)}` };
}

// --- Images sent to models ------------------------------------------------------

async function chatImageRead(params, signal) {
  return fetch("/api/chat-images/read", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Kelvaris-Image": "1", "X-Kelvaris-Profile": desktopProfileVersion },
    body: JSON.stringify(params),
    signal,
  });
}

async function chatImageAttachmentData(attachment, signal) {
  const a = attachment || {};
  const name = a.name || "image";
  try {
    if (typeof a.dataUrl === "string" && a.dataUrl.startsWith("data:")) {
      const [head, base64 = ""] = a.dataUrl.split(",", 2);
      const mime = chatImageMimeFor(name, head.slice(5).split(";")[0]);
      if (!mime || !base64) return null;
      return { name, mime, base64, dataUrl: a.dataUrl };
    }
    if (a.kind === "stored" && CHAT_IMAGE_ID.test(String(a.id))) {
      const res = await chatImageRead({ id: a.id }, signal);
      if (!res.ok) return null;
      const blob = await res.blob();
      const ready = await prepareChatImage(
        { name, type: blob.type, arrayBuffer: () => blob.arrayBuffer() },
        chatImageMimeFor(name, blob.type || a.mime)
      );
      if (!ready || !ready.mime) return null;
      const base64 = chatImageBase64(ready.bytes);
      if (!base64) return null;
      return { name, mime: ready.mime, base64, dataUrl: `data:${ready.mime};base64,${base64}` };
    }
  } catch (err) {
    if (isAbortError(err)) throw err;
  }
  return null;
}

async function hydrateChatImages(messages, signal) {
  const list = Array.isArray(messages) ? messages : [];
  let lastUser = -1;
  list.forEach((m, i) => {
    if (m && m.role === "user") lastUser = i;
  });
  const latest = lastUser >= 0 && Array.isArray(list[lastUser].attachments) ? list[lastUser].attachments : [];
  if (latest.length > CHAT_IMAGE_MAX) throw new Error(L("Прикрепите не больше 6 изображений к сообщению.", "Attach up to 6 images per message."));
  const out = [];
  for (let i = 0; i < list.length; i++) {
    const m = list[i];
    const atts = m && Array.isArray(m.attachments) ? m.attachments : [];
    if (!atts.length) {
      out.push(m);
      continue;
    }
    const images = [];
    for (const a of atts.slice(0, CHAT_IMAGE_MAX)) {
      const data = await chatImageAttachmentData(a, signal);
      if (data) images.push(data);
      else if (i === lastUser) throw new Error(L("Не удалось прочитать изображение: ", "Could not read the image: ") + ((a && a.name) || "image"));
    }
    out.push(Object.assign({}, m, { images }));
  }
  return out;
}

// --- Images returned by models ---------------------------------------------------

function chatImageSources(data) {
  const sources = [];
  const fromImages = (list) => {
    for (const e of Array.isArray(list) ? list : []) {
      const url = (e && e.image_url && e.image_url.url) || (e && e.imageUrl && e.imageUrl.url) || (e && e.url) || (typeof e === "string" ? e : "");
      if (url) sources.push({ url });
    }
  };
  const fromParts = (parts) => {
    for (const p of Array.isArray(parts) ? parts : []) {
      if (!p || typeof p !== "object" || p.thought) continue;
      const inline = p.inlineData || p.inline_data;
      if (inline) sources.push({ base64: inline.data, mime: inline.mimeType || inline.mime_type });
      else if (p.type === "image_url" || p.type === "output_image") {
        sources.push({ url: (p.image_url && p.image_url.url) || p.url, base64: p.data, mime: p.mime_type });
      } else if (p.type === "image") sources.push({ base64: p.data, mime: p.mime_type, url: p.uri });
    }
  };
  const holders = [data, data && data.choices && data.choices[0] && data.choices[0].message,
    data && data.candidates && data.candidates[0] && data.candidates[0].content];
  for (const h of holders) {
    if (!h || typeof h !== "object") continue;
    fromImages(h.images);
    fromParts(h.content);
    fromParts(h.parts);
  }
  for (const s of Array.isArray(data && data.steps) ? data.steps : []) {
    if (s && s.type === "model_output") fromParts((Array.isArray(s.content) ? s.content : []).filter((p) => p && p.type === "image"));
  }
  for (const d of Array.isArray(data && data.data) ? data.data : []) {
    if (d && (d.b64_json || d.url)) sources.push({ base64: d.b64_json, mime: "image/png", url: d.url });
  }
  return sources;
}

function chatImageBytes(base64) {
  const raw = atob(base64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

async function persistResponseImages(data, signal) {
  const sig = signal && typeof signal === "object" && "aborted" in signal ? signal : undefined;
  const refs = [];
  for (const src of chatImageSources(data || {}).slice(0, CHAT_IMAGE_MAX)) {
    let base64 = typeof src.base64 === "string" ? src.base64 : "";
    let mime = String(src.mime || "");
    const dataUrl = typeof src.url === "string" && /^data:([^;,]+);base64,/i.exec(src.url);
    if (dataUrl) {
      mime = dataUrl[1];
      base64 = src.url.slice(dataUrl[0].length);
    }
    const n = refs.length + 1;
    if (base64) {
      try {
        mime = chatImageMimeFor("", mime);
        if (!mime || base64.length > CHAT_IMAGE_B64_MAX) throw new Error("image");
        const res = await fetch("/api/chat-images/store", {
          method: "POST",
          headers: { "Content-Type": mime, "X-Kelvaris-Image": "1", "X-Kelvaris-Profile": desktopProfileVersion },
          body: chatImageBytes(base64),
          signal: sig,
        });
        const reply = res.ok ? await res.json() : null;
        if (!reply || !CHAT_IMAGE_ID.test(String(reply.id))) throw new Error("store");
        const type = reply.mime || mime;
        const ext = { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/webp": "webp" }[type] || "png";
        refs.push({ kind: "stored", id: reply.id, name: `image-${n}.${ext}`, mime: type });
      } catch (err) {
        if (isAbortError(err)) throw err;
        refs.push({ kind: "unavailable", name: `image-${n}` });
      }
      continue;
    }
    const ref = typeof src.url === "string" ? chatImageRef(src.url) : null;
    if (ref && ref.kind === "remote") refs.push(ref);
  }
  return refs;
}

// --- Loading and showing ---------------------------------------------------------

function loadChatImage(params, approved = false) {
  const key = JSON.stringify(params || {});
  if (!approved && chatImageCache.has(key)) return chatImageCache.get(key);
  const pending = (async () => {
    try {
      const res = await chatImageRead(Object.assign({}, params, { approved: !!approved }));
      if (!res.ok) {
        let code = "missing";
        try {
          code = (await res.json()).error || code;
        } catch {
          /* a reply without JSON */
        }
        return { error: code };
      }
      const blob = await res.blob();
      return chatImageMime.test(String(blob.type || res.headers.get("content-type") || "")) ? { blob } : { error: "format" };
    } catch {
      return { error: "missing" };
    }
  })();
  // A replaced entry keeps the place of its first insertion.
  chatImageCache.set(key, pending);
  if (chatImageCache.size > 12) chatImageCache.delete(chatImageCache.keys().next().value);
  return pending;
}

const CHAT_IMAGE_STYLE_ID = "chatImageStyles";
// One style element per document: the embedded pages get a copy of the main page's.
const CHAT_IMAGE_CSS = `
.chat-images{display:flex;flex-wrap:wrap;gap:8px;margin-top:8px}
.chat-image{margin:0;display:flex;flex-direction:column;gap:4px;max-width:320px}
.chat-image-preview{padding:0;border:1px solid rgba(148,163,184,.3);border-radius:10px;overflow:hidden;background:none;cursor:zoom-in}
.chat-image-preview img{display:block;max-width:100%;max-height:320px;object-fit:contain}
.chat-image-caption,.chat-image-status,.chat-image-progress{font-size:12px;opacity:.75}
.chat-image-approve,.chat-image-download{align-self:flex-start;font-size:12px;padding:4px 10px;border-radius:8px;border:1px solid rgba(148,163,184,.35);background:rgba(148,163,184,.12);color:inherit;cursor:pointer}
.chat-image-modal{position:fixed;inset:0;z-index:1000;display:flex;align-items:center;justify-content:center;background:rgba(2,6,23,.72)}
.chat-image-dialog{position:relative;max-width:92vw;max-height:92vh;display:flex;flex-direction:column;gap:8px;padding:12px;border-radius:14px;background:#0f172a;color:#e2e8f0}
.chat-image-head{display:flex;align-items:center;gap:8px}
.chat-image-title{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.chat-image-head button,.chat-image-menu button,.chat-image-tools button{color:inherit;background:rgba(148,163,184,.14);border:1px solid rgba(148,163,184,.3);border-radius:8px;padding:4px 10px;cursor:pointer}
.chat-image-menu{position:absolute;right:12px;top:48px;z-index:2;display:flex;flex-direction:column;gap:4px;padding:6px;border-radius:10px;background:#1e293b}
.chat-image-menu.hidden,.chat-image-tools.hidden{display:none}
.chat-image-stage{position:relative;line-height:0}
.chat-image-stage img{max-width:88vw;max-height:72vh;object-fit:contain}
.chat-image-overlay{position:absolute;left:0;top:0;pointer-events:none;touch-action:none}
.chat-image-stage.drawing .chat-image-overlay{pointer-events:auto;cursor:crosshair}
.chat-image-tools{display:flex;align-items:center;gap:8px}
`;
function ensureChatImageStyles(doc) {
  const d = doc || document;
  if (!d || d.getElementById(CHAT_IMAGE_STYLE_ID)) return;
  const own = d === document ? null : document.getElementById(CHAT_IMAGE_STYLE_ID);
  const style = d.createElement("style");
  style.id = CHAT_IMAGE_STYLE_ID;
  style.textContent = own ? own.textContent : CHAT_IMAGE_CSS;
  (d.head || d.documentElement).appendChild(style);
}

function chatImageProgress(doc) {
  const d = doc || document;
  const line = d.createElement("div");
  line.className = "chat-image-progress";
  line.setAttribute("role", "status");
  line.textContent = L("Генерирую изображение…", "Generating image…");
  return line;
}

function chatImageWorkFolder(chat) {
  const bench = typeof window !== "undefined" ? window.kelvarisWorkbench : null;
  try {
    return bench && typeof bench.root === "function" ? String(bench.root(chat) || "") : "";
  } catch {
    return "";
  }
}

function showChatImages(card, chat, message, content, running) {
  const doc = card.ownerDocument || document;
  ensureChatImageStyles(document);
  ensureChatImageStyles(doc);
  const m = message || {};
  if (running) {
    if (m.imagePending) card.append(chatImageProgress(doc));
    return;
  }
  const refs = chatImageRefs(m, content);
  if (!refs.length) return;
  const mk = (tag, cls, text) => {
    const node = doc.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const box = mk("div", "chat-images");
  for (const ref of refs) {
    const name = ref.name || L("Изображение", "Image");
    const figure = mk("figure", "chat-image");
    const status = mk("div", "chat-image-status");
    status.setAttribute("role", "status");
    figure.append(status);
    const unavailable = () => {
      figure.replaceChildren(status);
      status.textContent = L("Изображение недоступно", "Image unavailable");
    };
    const show = (src, blob) => {
      status.textContent = "";
      const btn = mk("button", "chat-image-preview");
      btn.type = "button";
      btn.setAttribute("aria-label", L("Предпросмотр: ", "Preview: ") + name);
      const img = mk("img");
      img.alt = name;
      img.referrerPolicy = "no-referrer";
      img.onerror = unavailable;
      img.src = src;
      btn.append(img);
      btn.addEventListener("click", () => previewChatImage(doc, src, name, blob));
      figure.append(btn, mk("figcaption", "chat-image-caption", name));
      if (blob) {
        const dl = mk("button", "chat-image-download", L("Скачать", "Download"));
        dl.type = "button";
        dl.addEventListener("click", () => {
          const url = URL.createObjectURL(blob);
          const a = doc.createElement("a");
          a.href = url;
          a.download = name;
          a.click();
          setTimeout(() => URL.revokeObjectURL(url), 2000);
        });
        figure.append(dl);
      }
    };
    const load = (approved) => {
      status.textContent = L("Загружаю изображение…", "Loading image…");
      const turn = m.imageTurn || {};
      const params = ref.kind === "stored" ? { id: ref.id }
        : { path: ref.path, root: chatImageWorkFolder(chat), startedAt: Number(turn.startedAt) || 0, finishedAt: Number(turn.finishedAt) || 0 };
      loadChatImage(params, approved).then((r) => {
        figure.replaceChildren(status);
        if (r.blob) return show(URL.createObjectURL(r.blob), r.blob);
        if (r.error === "permission") {
          status.textContent = "";
          const ask = mk("button", "chat-image-approve", L("Показать изображение · ", "Show image · ") + name);
          ask.type = "button";
          ask.title = ref.path || "";
          ask.addEventListener("click", (e) => {
            if (e.isTrusted) load(true);
          });
          figure.append(ask);
        } else if (r.error === "size") status.textContent = L("Изображение слишком большое для предпросмотра", "Image is too large to preview");
        else status.textContent = L("Изображение недоступно", "Image unavailable");
      });
    };
    if (ref.kind === "unavailable") status.textContent = L("Изображение не удалось сохранить", "The image could not be saved");
    else if (ref.kind === "inline") show(ref.url, null);
    else if (ref.kind === "remote") {
      const ask = mk("button", "chat-image-approve", L("Показать изображение", "Show image"));
      ask.type = "button";
      ask.addEventListener("click", () => {
        ask.remove();
        show(ref.url, null);
      });
      figure.append(ask);
    } else load(false);
    box.append(figure);
  }
  card.append(box);
}

// --- Preview, drawing and copying ---------------------------------------------------

function previewChatImage(doc, src, name, blob) {
  const d = doc || document;
  const mk = (tag, cls, text) => {
    const node = d.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const ownUrl = blob ? URL.createObjectURL(blob) : "";
  const backdrop = mk("div", "chat-image-modal");
  const dialog = mk("div", "chat-image-dialog");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-label", name);
  const head = mk("div", "chat-image-head");
  const title = mk("span", "chat-image-title", name);
  const more = mk("button", "chat-image-more", "⋯");
  more.type = "button";
  more.setAttribute("aria-label", L("Действия с изображением", "Image actions"));
  more.setAttribute("aria-haspopup", "menu");
  const close = mk("button", "chat-image-close", L("Закрыть", "Close"));
  close.type = "button";
  head.append(title, more, close);
  const menu = mk("div", "chat-image-menu hidden");
  menu.setAttribute("role", "menu");
  const drawItem = mk("button", "", L("Рисовать на изображении", "Draw on image"));
  const copyItem = mk("button", "", L("Копировать изображение", "Copy image"));
  for (const item of [drawItem, copyItem]) {
    item.type = "button";
    item.setAttribute("role", "menuitem");
    menu.append(item);
  }
  const stage = mk("div", "chat-image-stage");
  const img = mk("img");
  img.alt = name;
  img.referrerPolicy = "no-referrer";
  const overlay = mk("canvas", "chat-image-overlay");
  stage.append(img, overlay);
  const tools = mk("div", "chat-image-tools hidden");
  const color = mk("input");
  color.type = "color";
  color.value = "#ff5268";
  color.setAttribute("aria-label", L("Цвет линии", "Pen color"));
  const undo = mk("button", "", L("Отменить штрих", "Undo stroke"));
  const copyBtn = mk("button", "", L("Копировать изображение", "Copy image"));
  const done = mk("button", "", L("Готово", "Done"));
  for (const b of [undo, copyBtn, done]) b.type = "button";
  undo.disabled = true;
  tools.append(color, undo, copyBtn, done);
  const status = mk("div", "chat-image-status");
  status.setAttribute("role", "status");
  dialog.append(head, menu, stage, tools, status);
  backdrop.append(dialog);
  (d.body || d.documentElement).append(backdrop);

  const strokes = [];
  let drawing = false;
  let current = null;
  const menuOpen = () => !menu.classList.contains("hidden");
  const setMenu = (open) => {
    menu.classList.toggle("hidden", !open);
    if (open) drawItem.focus();
  };
  const redraw = () => {
    const w = img.clientWidth || img.naturalWidth || 1;
    const h = img.clientHeight || img.naturalHeight || 1;
    const ratio = Math.min(2, (d.defaultView && d.defaultView.devicePixelRatio) || 1);
    overlay.width = Math.round(w * ratio);
    overlay.height = Math.round(h * ratio);
    overlay.style.width = `${w}px`;
    overlay.style.height = `${h}px`;
    const ctx = overlay.getContext("2d");
    if (ctx) paintStrokes(ctx, overlay.width, overlay.height);
  };
  const paintStrokes = (ctx, w, h) => {
    ctx.clearRect(0, 0, w, h);
    for (const s of strokes) {
      const width = s.width * Math.min(w, h);
      ctx.strokeStyle = s.color;
      ctx.fillStyle = s.color;
      ctx.lineWidth = width;
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      if (s.points.length === 1) {
        ctx.beginPath();
        ctx.arc(s.points[0][0] * w, s.points[0][1] * h, width / 2, 0, Math.PI * 2);
        ctx.fill();
        continue;
      }
      ctx.beginPath();
      s.points.forEach(([x, y], i) => (i ? ctx.lineTo(x * w, y * h) : ctx.moveTo(x * w, y * h)));
      ctx.stroke();
    }
  };
  const setDrawing = (on) => {
    drawing = on;
    tools.classList.toggle("hidden", !on);
    stage.classList.toggle("drawing", on);
    if (on) redraw();
  };
  const point = (e) => {
    const r = img.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - r.left) / (r.width || 1))), Math.min(1, Math.max(0, (e.clientY - r.top) / (r.height || 1)))];
  };
  overlay.addEventListener("pointerdown", (e) => {
    if (!drawing || menuOpen() || e.button !== 0 || current) return;
    const shorter = Math.min(img.clientWidth || 1, img.clientHeight || 1);
    current = { id: e.pointerId, color: color.value, width: 4 / shorter, points: [point(e)] };
    strokes.push(current);
    undo.disabled = false;
    if (overlay.setPointerCapture) overlay.setPointerCapture(e.pointerId);
    redraw();
  });
  overlay.addEventListener("pointermove", (e) => {
    if (!current || e.pointerId !== current.id) return;
    current.points.push(point(e));
    redraw();
  });
  const endStroke = (e) => {
    if (current && e.pointerId === current.id) current = null;
  };
  overlay.addEventListener("pointerup", endStroke);
  overlay.addEventListener("pointercancel", endStroke);
  undo.addEventListener("click", () => {
    strokes.pop();
    undo.disabled = !strokes.length;
    redraw();
  });
  const copy = async () => {
    try {
      let png = blob && blob.type === "image/png" && !strokes.length ? blob : null;
      if (!png) {
        const canvas = d.createElement("canvas");
        canvas.width = img.naturalWidth || 1;
        canvas.height = img.naturalHeight || 1;
        const ctx = canvas.getContext("2d");
        if (!ctx) throw new Error("canvas");
        ctx.drawImage(img, 0, 0);
        paintStrokes(ctx, canvas.width, canvas.height);
        png = await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("encode"))), "image/png"));
      }
      await navigator.clipboard.write([new ClipboardItem({ "image/png": png })]);
      status.textContent = L("Изображение скопировано", "Image copied");
    } catch {
      status.textContent = L("Не удалось скопировать изображение", "Could not copy image");
    }
  };
  const finish = () => {
    d.removeEventListener("keydown", onKey, true);
    d.removeEventListener("pointerdown", onOutside, true);
    if (ownUrl) URL.revokeObjectURL(ownUrl);
    backdrop.remove();
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      if (menuOpen()) setMenu(false);
      else if (drawing) setDrawing(false);
      else finish();
    } else if (menuOpen() && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      (d.activeElement === drawItem ? copyItem : drawItem).focus();
    } else if ((e.ctrlKey || e.metaKey) && String(e.key).toLowerCase() === "c") {
      const sel = d.getSelection && d.getSelection();
      if (!sel || !String(sel)) {
        e.preventDefault();
        copy();
      }
    }
  };
  const onOutside = (e) => {
    if (menuOpen() && !menu.contains(e.target) && e.target !== more) setMenu(false);
  };
  d.addEventListener("keydown", onKey, true);
  d.addEventListener("pointerdown", onOutside, true);
  more.addEventListener("click", () => setMenu(!menuOpen()));
  img.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    setMenu(true);
  });
  drawItem.addEventListener("click", () => {
    setMenu(false);
    setDrawing(true);
  });
  copyItem.addEventListener("click", () => {
    setMenu(false);
    copy();
  });
  copyBtn.addEventListener("click", copy);
  done.addEventListener("click", () => setDrawing(false));
  close.addEventListener("click", finish);
  backdrop.addEventListener("click", (e) => {
    if (e.target === backdrop) finish();
  });
  const target = ownUrl || src;
  if (/^https:/i.test(target)) {
    // Anonymous first, so the picture can be drawn on and copied; plain when the site refuses.
    img.crossOrigin = "anonymous";
    img.onerror = () => {
      img.onerror = null;
      img.removeAttribute("crossorigin");
      img.src = target;
    };
  }
  img.addEventListener("load", () => drawing && redraw());
  img.src = target;
  close.focus();
  return backdrop;
}
