// The page's look: fields kept in the page state (memory only, reset at every
// load), the three scene presets, and applying them to the document through
// custom properties and a few data attributes the style sheets key on.

const LOOK_DEFAULTS = {
  palette: "dark",
  surface: "polar",
  accent: "cobalt",
  radius: "balanced",
  glow: 1,
  horizonScale: 1,
  motion: "hexa",
  matrixRipple: true,
  horizonGlow: true,
  showMascots: true,
  rainbowEdge: true,
  showThought: true,
  showSlider: true,
  speculative: false,
};

// Allowed values per choice field (default first); switches are booleans.
const LOOK_CHOICES = {
  palette: ["dark", "light"],
  surface: ["polar", "abyssal"],
  accent: ["cobalt", "iris", "amber", "emerald"],
  radius: ["balanced", "sharp", "soft"],
  glow: [1, 0, 0.35, 0.7],
  horizonScale: [1, 0.7, 1.3],
  motion: ["hexa", "off", "standard"],
  lang: ["ru", "en"],
};
const LOOK_SWITCHES = ["matrixRipple", "horizonGlow", "showMascots", "rainbowEdge", "showThought", "showSlider", "speculative"];

const LOOK_ACCENTS = {
  cobalt: { hex: "#60a5fa", rgb: "96, 165, 250" },
  iris: { hex: "#a78bfa", rgb: "167, 139, 250" },
  amber: { hex: "#fbbf24", rgb: "251, 191, 36" },
  emerald: { hex: "#34d399", rgb: "52, 211, 153" },
};
const LOOK_RADII = { balanced: [16, 10], sharp: [8, 5], soft: [24, 14] };
const LOOK_SURFACES = { polar: "#020204", abyssal: "#000000" };
const LOOK_PALETTES = {
  dark: { panel: "#0b0d13", card: "#11141c", line: "#23262f", text: "#e4e4e7", muted: "#8b8d98", scheme: "dark" },
  light: { bg: "#f6f1e9", panel: "#fbf8f2", card: "#ffffff", line: "#e2d9ca", text: "#25211b", muted: "#756c5f", scheme: "light" },
};

const LOOK_PRESETS = {
  full: { glow: 1, motion: "hexa", matrixRipple: true, horizonGlow: true, rainbowEdge: true },
  focus: { glow: 0.35, motion: "standard", matrixRipple: false, horizonGlow: true, rainbowEdge: false },
  eco: { glow: 0, motion: "off", matrixRipple: false, horizonGlow: false, rainbowEdge: false },
};

Object.assign(state, LOOK_DEFAULTS);
// Parts that draw with a look field (the thought and slider switches, the
// effects) redraw on this hook.
if (!hexaHooks.look) hexaHooks.look = [];

// Sets one look field when the value is one it takes; answers whether it did.
function setLookField(field, value) {
  if (LOOK_SWITCHES.includes(field)) {
    state[field] = value === true;
    return true;
  }
  const allowed = LOOK_CHOICES[field];
  if (!allowed) return false;
  const hit = allowed.find((v) => String(v) === String(value));
  if (hit === undefined) return false;
  state[field] = hit;
  return true;
}

function applyLookPreset(name) {
  const preset = LOOK_PRESETS[name];
  if (!preset) return;
  Object.assign(state, preset);
  applyLook();
}

// The look as the document shows it; every change re-applies it at once.
function applyLook() {
  const root = document.documentElement;
  const style = root.style;
  const palette = LOOK_PALETTES[state.palette] || LOOK_PALETTES.dark;
  const accent = LOOK_ACCENTS[state.accent] || LOOK_ACCENTS.cobalt;
  const [card, control] = LOOK_RADII[state.radius] || LOOK_RADII.balanced;
  style.setProperty("--hx-bg", palette.bg || LOOK_SURFACES[state.surface] || LOOK_SURFACES.polar);
  style.setProperty("--hx-panel", palette.panel);
  style.setProperty("--hx-card", palette.card);
  style.setProperty("--hx-line", palette.line);
  style.setProperty("--hx-text", palette.text);
  style.setProperty("--hx-muted", palette.muted);
  style.setProperty("color-scheme", palette.scheme);
  style.setProperty("--hx-accent", accent.hex);
  style.setProperty("--hx-accent-rgb", accent.rgb);
  style.setProperty("--hx-accent-soft", `rgba(${accent.rgb}, 0.16)`);
  style.setProperty("--hx-card-radius", `${card}px`);
  style.setProperty("--hx-control-radius", `${control}px`);
  style.setProperty("--hx-glow", String(state.horizonGlow ? state.glow : 0));
  style.setProperty("--hx-horizon-scale", String(state.horizonScale));
  root.dataset.hxPalette = state.palette;
  root.dataset.hxMotion = state.motion;
  root.dataset.hxEdge = state.rainbowEdge ? "on" : "off";
  root.dataset.hxMascots = state.showMascots ? "on" : "off";
  root.dataset.hxMatrix = state.matrixRipple ? "on" : "off";
  root.dataset.hxHorizon = state.horizonGlow ? "on" : "off";
  root.dataset.hxThought = state.showThought ? "on" : "off";
  syncLookControls();
  runHexaHooks("look");
}

// The settings controls show the current look.
function syncLookControls() {
  for (const group of document.querySelectorAll("[data-look]")) {
    const field = group.dataset.look;
    for (const b of group.querySelectorAll("[data-value]")) {
      const on = String(state[field]) === b.dataset.value;
      b.classList.toggle("hx-current", on);
      b.setAttribute("aria-pressed", on ? "true" : "false");
    }
  }
  for (const input of document.querySelectorAll("[data-look-switch]")) input.checked = state[input.dataset.lookSwitch] === true;
  for (const b of document.querySelectorAll("[data-look-preset]")) {
    const preset = LOOK_PRESETS[b.dataset.lookPreset];
    const on = !!preset && Object.keys(preset).every((k) => state[k] === preset[k]);
    b.classList.toggle("hx-current", on);
  }
}

function wireLookControls() {
  for (const group of document.querySelectorAll("[data-look]")) {
    const field = group.dataset.look;
    for (const b of group.querySelectorAll("[data-value]")) {
      on(b, "click", () => {
        if (field === "lang") {
          setLanguage(b.dataset.value);
          syncLookControls();
          return;
        }
        if (setLookField(field, b.dataset.value)) applyLook();
      });
    }
  }
  for (const input of document.querySelectorAll("[data-look-switch]")) {
    on(input, "change", () => {
      if (setLookField(input.dataset.lookSwitch, input.checked)) applyLook();
    });
  }
  for (const b of document.querySelectorAll("[data-look-preset]")) on(b, "click", () => applyLookPreset(b.dataset.lookPreset));
}

// The slider and the reasoning summaries follow their switches at once.
onHexa("look", () => {
  renderComposerState();
  if (state.activeView === "chat") renderConversation();
});
onHexa("start", () => {
  wireLookControls();
  applyLook();
});
onHexa("lang", syncLookControls);
