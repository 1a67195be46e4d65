// Text rules shared by the page's parts: cuts that never split a character,
// the reasoning-level names and the mode names. No document is touched here.

// A lone UTF-16 half cannot be stored (the state check refuses the whole save),
// so every text the page stores goes through this.
function wellFormedText(text) {
  const s = String(text == null ? "" : text);
  return typeof s.toWellFormed === "function" ? s.toWellFormed() : s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
}

// The first `count` characters (code points, not UTF-16 units).
function cutCodePoints(text, count) {
  const s = String(text == null ? "" : text);
  if (s.length <= count) return s;
  let out = "";
  let n = 0;
  for (const ch of s) {
    if (n >= count) break;
    out += ch;
    n++;
  }
  return out;
}

const HEXA_EFFORT_NAMES = {
  none: "None",
  minimal: "Minimal",
  low: "Low",
  medium: "Medium",
  high: "High",
  xhigh: "Extra High",
  max: "Max",
  thinking: "Think",
  default: "Default",
};
const HEXA_SLIDER_LEVELS = ["low", "medium", "high", "xhigh"];

function effortLabel(level) {
  const key = String(level == null ? "" : level);
  return Object.prototype.hasOwnProperty.call(HEXA_EFFORT_NAMES, key) ? HEXA_EFFORT_NAMES[key] : key;
}

// The level a model runs at: an old slider position (0..3) names a level; a
// requested level the model offers wins, then its current one, then "medium",
// then its first; none when it offers nothing.
function resolveEffort(model, requested) {
  const offered = model && Array.isArray(model.effortOptions) ? model.effortOptions : [];
  if (!offered.length) return "";
  let wanted = requested;
  if (typeof wanted === "number" && Number.isInteger(wanted) && wanted >= 0 && wanted <= 3) wanted = HEXA_SLIDER_LEVELS[wanted];
  if (typeof wanted === "string" && wanted && offered.includes(wanted)) return wanted;
  if (model.effort && offered.includes(model.effort)) return model.effort;
  if (offered.includes("medium")) return "medium";
  return offered[0];
}

const HEXA_MODES = ["Ask", "Plan", "Agent"];
// A stored default mode: "Agent" or "Plan" as they are, anything else "Ask".
function normaliseMode(mode) {
  return mode === "Agent" || mode === "Plan" ? mode : "Ask";
}
