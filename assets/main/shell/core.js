// Pure logic of the page: tables, limits, colour formulas and the relay's
// reply handling. Nothing here touches the document, so Node can load this
// file on its own.

const APP_VERSION = "0.1";
// The system the program runs on, as texts that send the user to its settings name it.
const PLATFORM_NAME = "Linux";
// The built-in default system prompt of earlier releases: a stored prompt that
// still equals it is treated as "no prompt".
const OLD_DEFAULT_SYSTEM_PROMPT =
  "Ты опытный senior-разработчик. Отвечай чётко, пиши рабочий код и объясняй по делу.";
// Provider hosts whose browser replies cannot be read across origins; the
// providers' table owns the LLMTR address, this is the host it names.
const LLMTR_API_HOST = "api.llmtr.com";
const CLOUDFLARE_API_HOST = "api.cloudflare.com";

function uid() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 7).padEnd(5, "0");
}

function savedSystemPrompt(text) {
  return text === OLD_DEFAULT_SYSTEM_PROMPT ? "" : text;
}

// An integer from a control's text: no number (or 0, which no control
// offers) gives the fallback, anything else is held inside min..max.
function clampInt(value, min, max, fallback) {
  const n = parseInt(String(value ?? "").trim(), 10);
  if (!n) return fallback;
  return Math.min(max, Math.max(min, n));
}
const clampRetryCount = (value) => clampInt(value, 1, 5, 3);
const clampRetryBaseSec = (value) => clampInt(value, 1, 30, 2);
const clampAgentMaxSteps = (value) => clampInt(value, 3, 30, 12);

// "#" and six hex digits, returned in upper case; anything else is refused (null).
function normalizeHexColor(text) {
  const t = String(text ?? "").trim();
  return /^#[0-9a-fA-F]{6}$/.test(t) ? t.toUpperCase() : null;
}

// Key: background, shell, foreground, accent, mode, background layer.
const THEME_PRESETS = {
  default: { bg: "#040405", shell: "#111113", fg: "#E4E4E7", acc: "#2F71E3", mode: "dark" },
  oled: { bg: "#000000", shell: "#050506", fg: "#FFFFFF", acc: "#38BDF8", mode: "dark" },
  midnight: { bg: "#080D1A", shell: "#0E1526", fg: "#E2E8F0", acc: "#6366F1", mode: "dark" },
  graphite: { bg: "#18181B", shell: "#202024", fg: "#F4F4F5", acc: "#10B981", mode: "dark" },
  ocean: { bg: "#031016", shell: "#051a24", fg: "#E0F2FE", acc: "#06B6D4", mode: "dark", layer: "aurora" },
  cyber: { bg: "#0b0414", shell: "#140824", fg: "#FAE8FF", acc: "#E879F9", mode: "dark", layer: "cyber" },
  matrix: { bg: "#030d07", shell: "#061a0e", fg: "#DCFCE7", acc: "#10B981", mode: "dark", layer: "aurora" },
  crimson: { bg: "#120607", shell: "#1c090c", fg: "#FFE4E6", acc: "#F43F5E", mode: "dark", layer: "sunset" },
  gold: { bg: "#0f0d08", shell: "#1a150b", fg: "#FEF3C7", acc: "#F59E0B", mode: "dark", layer: "sunset" },
  nordic: { bg: "#0c121e", shell: "#131d31", fg: "#E2E8F0", acc: "#60A5FA", mode: "dark", layer: "nebula" },
  paper: { bg: "#ffffff", shell: "#f1f5f9", fg: "#18181b", acc: "#2563EB", mode: "light", layer: "none" },
};
const THEME_CARD_TITLES = {
  default: "Obsidian Frost", ocean: "Liquid Ocean", cyber: "Cyber Neon", matrix: "Emerald Matrix",
  crimson: "Crimson Ember", gold: "Solarized Gold", nordic: "Nordic Ice", paper: "Paper Light",
};
const BG_PRESETS = ["none", "aurora", "nebula", "cyber", "liquid", "sunset"];
const FONT_FAMILIES = [
  "'Inter', sans-serif", "'Manrope', sans-serif", "'Space Grotesk', sans-serif", "'Outfit', sans-serif",
  "'Plus Jakarta Sans', sans-serif", "'Montserrat', sans-serif", "'Rubik', sans-serif",
  "'Unbounded', sans-serif", "'Playfair Display', serif", "'Roboto', sans-serif",
  "'JetBrains Mono', monospace", "'Fira Code', monospace", "'IBM Plex Mono', monospace",
  "system-ui, -apple-system, sans-serif",
];
const FONT_SIZES = ["13px", "14px", "15px", "16px"];

function hexToRgb(hex, fallback) {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(String(hex ?? "").trim());
  if (!m) return fallback;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}
function mixRgb(a, b, t) {
  return a.map((v, i) => Math.round(v + (b[i] - v) * t));
}
function rgba(c, alpha) {
  return `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${alpha})`;
}
function rgbHex(c) {
  return "#" + c.map((v) => v.toString(16).padStart(2, "0")).join("").toUpperCase();
}
function presetFor(key, light) {
  return THEME_PRESETS[key] || THEME_PRESETS[light ? "paper" : "default"];
}

// The settings surfaces' colours for the current look. Returns the CSS
// variables and the colours the main view, top bar, sidebar and dialog take.
function computeSettingsPalette(prefs, light) {
  const glass = !!prefs.liquidGlass;
  const strong = !!prefs.contrastStrong;
  const white = [255, 255, 255];
  if (light) {
    const preset = presetFor(prefs.themePreset, true);
    const acc = hexToRgb(prefs.accHex, null) || hexToRgb(preset.acc, null) || [37, 99, 235];
    return {
      light: true,
      vars: {
        "--settings-modal-glass-bg": "rgba(248, 249, 251, 0.82)",
        "--settings-panel-bg": glass ? "rgba(255, 255, 255, 0.78)" : "#ffffff",
        "--settings-panel-border": `rgba(0, 0, 0, ${strong ? 0.18 : 0.09})`,
        "--settings-control-bg": glass ? "rgba(241, 245, 249, 0.85)" : "#f1f5f9",
        "--settings-active-bg": rgba(acc, 0.14),
        "--settings-active-border": rgba(acc, 0.35),
        "--settings-divider": "rgba(0, 0, 0, 0.07)",
      },
    };
  }
  const preset = presetFor(prefs.themePreset || "default", false);
  const shell = hexToRgb(preset.shell, [17, 17, 19]);
  const bg = hexToRgb(prefs.bgHex || preset.bg, [4, 4, 5]);
  const fg = hexToRgb(prefs.fgHex || preset.fg, [228, 228, 231]);
  const acc = hexToRgb(prefs.accHex || preset.acc, [47, 113, 227]);
  const panelBase = mixRgb(mixRgb(shell, white, 0.045), acc, 0.08);
  const controlBase = mixRgb(bg, shell, 0.45);
  return {
    light: false,
    shell: rgbHex(shell),
    bg: rgbHex(bg),
    fg: rgbHex(fg),
    accent: rgbHex(acc),
    mainBorder: `rgba(255, 255, 255, ${strong ? 0.24 : 0.07})`,
    vars: {
      "--accent": rgbHex(acc),
      "--settings-modal-glass-bg": rgba(mixRgb(shell, acc, 0.04), 0.72),
      "--settings-panel-bg": rgba(panelBase, glass ? 0.62 : 0.96),
      "--settings-panel-border": strong ? rgba(acc, 0.36) : rgba(mixRgb(white, acc, 0.35), 0.13),
      "--settings-control-bg": rgba(controlBase, glass ? 0.68 : 0.95),
      "--settings-active-bg": rgba(acc, 0.24),
      "--settings-active-border": rgba(acc, 0.48),
      "--settings-divider": rgba(mixRgb(white, acc, 0.25), 0.08),
    },
  };
}

// --- relay client helpers ---------------------------------------------------

function relayHeaderText(headers) {
  return Object.entries(headers || {})
    .map(([name, value]) => `${name}: ${value}`)
    .join("\r\n");
}
// Loopback targets never go through the user's proxy.
function isRelayLoopbackUrl(url) {
  return /^https?:\/\/(127\.0\.0\.1|localhost)(:|\/)/i.test(String(url));
}
// Loopback targets that the desktop program always relays.
function isLoopbackUrl(url) {
  return /^https?:\/\/(localhost|127\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[::1\])(:|\/)/i.test(String(url));
}
function isRelayOnlyHost(url) {
  const u = String(url);
  return u.startsWith(`https://${LLMTR_API_HOST}/`) || u.startsWith(`https://${CLOUDFLARE_API_HOST}/`);
}
function parseJsonBody(text) {
  const body = String(text ?? "");
  if (!body) return {};
  try {
    return JSON.parse(body);
  } catch {
    return { error: { message: body.slice(0, 220) } };
  }
}
function lowerCaseHeaders(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers || {})) out[String(k).toLowerCase()] = v;
  return out;
}
// The relay's reply (the native HTTP client's result) as {ok, status, data, headers}.
function relayResultToResponse(reply) {
  if (!reply || !reply.status) throw new Error((reply && reply.error) || "Ошибка сети");
  const headers = lowerCaseHeaders(reply.headers);
  const extra = {
    "retry-after": reply.retryAfter,
    "x-ratelimit-reset": reply.rateLimitReset,
    "x-ratelimit-reset-after": reply.rateLimitResetAfter,
    "x-ratelimit-remaining": reply.rateLimitRemaining,
  };
  for (const [name, value] of Object.entries(extra)) {
    if (value !== undefined && value !== null) headers[name] = String(value);
  }
  const status = Number(reply.status);
  return { ok: status >= 200 && status <= 299, status, data: parseJsonBody(reply.body), headers };
}
function isAbortError(err) {
  return !!err && (err.name === "AbortError" || err.code === 20);
}

// --- floating menus -----------------------------------------------------------

// Where a floating menu goes next to its anchor: below when the space below
// holds the content (or 160 px of it) or is at least the space above.
function computeFloatingPlacement(anchor, contentHeight, viewport, opts) {
  const margin = 10;
  const gap = 6;
  const wanted = (opts && opts.width) || anchor.width;
  const width = Math.max(160, Math.min(wanted, viewport.width - margin * 2));
  const maxHeight = (opts && opts.maxHeight) || 352;
  const below = viewport.height - anchor.bottom - gap - margin;
  const above = anchor.top - gap - margin;
  const need = Math.min(contentHeight, maxHeight);
  const down = below >= need || below >= 160 || below >= above;
  const height = Math.max(0, Math.min(maxHeight, down ? below : above));
  const top = down ? anchor.bottom + gap : Math.max(margin, anchor.top - gap - Math.min(need, height));
  const left = Math.max(margin, Math.min(anchor.left, viewport.width - margin - width));
  return { top, left, width, maxHeight: height, placement: down ? "below" : "above" };
}
