// The page's look: theme mode and presets, colours, fonts, glass, the
// background layer with its dimmer, and the end-of-reply sound.

// In the desktop program the page's origin carries a new port at every start,
// and browser storage is keyed by origin, so a background kept there would be
// lost at the next start. There it travels in the profile's encrypted state
// (the document's "media" part); elsewhere it lives in IndexedDB.
const CUSTOM_BG_MAX_BYTES = 16 * 1024 * 1024;
const MEDIA_DB = { name: "KelvarisMediaDB", version: 1, store: "media", key: "customBg" };
let bgObjectUrl = "";

function prefersLightTheme() {
  try {
    return !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: light)").matches);
  } catch {
    return false;
  }
}
function prefersReducedMotion() {
  try {
    return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  } catch {
    return false;
  }
}
function isLightTheme() {
  return state.themeMode === "light" || (state.themeMode === "system" && prefersLightTheme());
}

function applyVisualPrefs() {
  const body = document.body;
  for (const node of document.querySelectorAll("[data-seasonal]")) node.classList.toggle("hidden", !state.showSnow);
  if (window.KelvarisSnow) window.KelvarisSnow.refresh();
  body.style.fontFamily = state.fontFamily;
  const root = document.documentElement.style;
  root.setProperty("--app-font", state.fontFamily);
  root.setProperty("--chat-font-size", state.fontSize);
  const light = isLightTheme();
  body.classList.toggle("theme-light", light);
  body.classList.toggle("liquid-glass", !!state.liquidGlass);
  applyBackgroundLayer();
  const palette = computeSettingsPalette(state, light);
  for (const [name, value] of Object.entries(palette.vars)) root.setProperty(name, value);
  const shellTargets = [el.topBar, el.sidebar, el.settingsModal && el.settingsModal.firstElementChild];
  if (light) {
    for (const node of [el.mainCanvas, ...shellTargets]) {
      if (!node) continue;
      node.style.background = "";
      node.style.color = "";
      node.style.borderColor = "";
    }
  } else {
    if (el.mainCanvas) {
      el.mainCanvas.style.background = palette.bg;
      el.mainCanvas.style.color = palette.fg;
      el.mainCanvas.style.borderColor = palette.mainBorder;
    }
    for (const node of shellTargets) if (node) node.style.background = palette.shell;
  }
  renderQuickActions();
  for (const select of [el.retryCountSelect, el.fontFamilySelect, el.fontSizeSelect, el.themePresetSelect]) {
    syncAppSelect(select);
  }
}

function renderQuickActions() {
  if (!el.quickActions) return;
  const chat = state.chats.find((c) => c.id === state.activeChatId);
  const empty = !chat || !Array.isArray(chat.messages) || chat.messages.length === 0;
  el.quickActions.classList.toggle("hidden", !(empty && state.showTips));
}

function openMediaDb() {
  return new Promise((resolve, reject) => {
    if (!window.indexedDB) return reject(new Error("no IndexedDB"));
    const req = window.indexedDB.open(MEDIA_DB.name, MEDIA_DB.version);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(MEDIA_DB.store)) req.result.createObjectStore(MEDIA_DB.store);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}
async function mediaDbRequest(mode, run) {
  const db = await openMediaDb();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(MEDIA_DB.store, mode);
      const req = run(tx.objectStore(MEDIA_DB.store));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

function base64FromBytes(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
function bytesFromBase64(b64) {
  const text = atob(b64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

async function loadCustomBackground() {
  if (DESKTOP_PROFILE) {
    const stored = desktopMedia && desktopMedia.customBg;
    if (!stored || typeof stored.data !== "string") return null;
    const mime = String(stored.mime || "");
    return { blob: new Blob([bytesFromBase64(stored.data)], { type: mime }), mime };
  }
  try {
    const value = await mediaDbRequest("readonly", (store) => store.get(MEDIA_DB.key));
    return value && value.blob ? value : null;
  } catch {
    return null;
  }
}
async function storeCustomBackground(file) {
  const mime = file.type || "";
  if (DESKTOP_PROFILE) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    desktopMedia = Object.assign({}, desktopMedia, { customBg: { mime, data: base64FromBytes(bytes) } });
    return;
  }
  await mediaDbRequest("readwrite", (store) => store.put({ blob: file, mime }, MEDIA_DB.key));
}
async function deleteCustomBackground() {
  if (DESKTOP_PROFILE) {
    if (desktopMedia) {
      const rest = Object.assign({}, desktopMedia);
      delete rest.customBg;
      desktopMedia = Object.keys(rest).length ? rest : null;
    }
    return;
  }
  try {
    await mediaDbRequest("readwrite", (store) => store.delete(MEDIA_DB.key));
  } catch {
    /* nothing stored */
  }
}

async function applyBackgroundLayer() {
  if (el.bgDimmer) {
    const d = Number.isFinite(Number(state.bgDimmer)) ? Number(state.bgDimmer) : 45;
    el.bgDimmer.style.background = `rgba(4, 5, 8, ${d / 100})`;
  }
  const layer = el.bgLayer;
  if (!layer) return;
  layer.className = "bg-layer";
  el.bgVideo.classList.add("hidden");
  el.bgImage.classList.add("hidden");
  if (state.bgPreset === "custom") {
    const stored = await loadCustomBackground();
    if (!stored || state.bgPreset !== "custom") return;
    if (bgObjectUrl) URL.revokeObjectURL(bgObjectUrl);
    bgObjectUrl = URL.createObjectURL(stored.blob);
    if (String(stored.mime).startsWith("video/")) {
      el.bgVideo.src = bgObjectUrl;
      el.bgVideo.muted = true;
      el.bgVideo.loop = true;
      el.bgVideo.classList.remove("hidden");
      const playing = el.bgVideo.play && el.bgVideo.play();
      if (playing && playing.catch) playing.catch(() => {});
    } else {
      el.bgImage.src = bgObjectUrl;
      el.bgImage.classList.remove("hidden");
    }
    return;
  }
  if (state.bgPreset && state.bgPreset !== "none") layer.classList.add(`wp-${state.bgPreset}`);
}

function playDoneBeep() {
  if (!state.playSound) return;
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = 660;
    gain.gain.setValueAtTime(0.06, ctx.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + 0.18);
    osc.connect(gain).connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.19);
    osc.onended = () => ctx.close().catch(() => {});
  } catch {
    /* no audio */
  }
}
