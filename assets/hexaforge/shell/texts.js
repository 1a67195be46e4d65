// The page's language: the markup is written in Russian with data-en* beside
// it; dynamic texts pick theirs with L() when they are drawn. The main page
// tells the frame its language by a window message.

const HEXA_TEXT_ATTRS = [
  ["en", null],
  ["enTitle", "title"],
  ["enPlaceholder", "placeholder"],
  ["enAriaLabel", "aria-label"],
];

function applyStaticTexts(root) {
  const base = root || document;
  const nodes = base.querySelectorAll("[data-en],[data-en-title],[data-en-placeholder],[data-en-aria-label]");
  for (const node of nodes) {
    for (const [key, attr] of HEXA_TEXT_ATTRS) {
      if (!(key in node.dataset)) continue;
      const ruKey = "ru" + key.slice(2);
      if (!(ruKey in node.dataset)) node.dataset[ruKey] = attr ? node.getAttribute(attr) || "" : node.textContent;
      const text = state.lang === "en" ? node.dataset[key] : node.dataset[ruKey];
      if (attr) node.setAttribute(attr, text);
      else node.textContent = text;
    }
  }
}

function setLanguage(lang) {
  const next = lang === "en" ? "en" : "ru";
  const changed = next !== state.lang;
  state.lang = next;
  document.documentElement.setAttribute("lang", next);
  applyStaticTexts();
  if (changed) runHexaHooks("lang");
}

// Only the main page itself, on this page's own origin, may set the language
// (a frame's location is "about:srcdoc", so self.origin is the app's origin).
function wireLanguageMessages() {
  window.addEventListener("message", (event) => {
    if (window.parent === window || event.source !== window.parent) return;
    if (event.origin !== self.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.type !== "kelvaris-lang") return;
    if (data.lang !== "ru" && data.lang !== "en") return;
    setLanguage(data.lang);
  });
}

// The language the main page shows when the frame loads.
function parentLanguage() {
  try {
    if (!host()) return "";
    const lang = window.parent.document.documentElement.getAttribute("lang");
    return lang === "en" || lang === "ru" ? lang : "";
  } catch {
    return "";
  }
}
