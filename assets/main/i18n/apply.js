// The page language: a walk over the document that rewrites every visible
// text and three attributes, and an observer that, at most once per animation
// frame, walks again whatever the page changed.
//
// Each text node the walk has written remembers its source text and the text
// last written into it, each element the same per attribute. The source is
// what gets translated, so switching back and forth never drifts; a node the
// page rewrote since gets its new text as the source. A node already showing
// the translation of its source in the current language is passed over
// without translating anything.

const I18N_ATTRIBUTES = ["placeholder", "title", "aria-label"];
// Subtrees that hold the user's own words, rendered Markdown or code: chat
// titles, project names, file names and message bodies stay as written.
const I18N_SKIP_SELECTOR =
  ".msg-user-bubble, .msg-prose, script, style, .no-i18n, code, pre, #projWorkspaceTitle, #projWorkspaceBreadcrumbName, #projContextFilesList";
const I18N_SKIP_TAGS = new Set(["script", "style", "code", "pre"]);
const I18N_SKIP_CLASS = /(?:^|\s)(?:msg-user-bubble|msg-prose|no-i18n)(?:\s|$)/;
const I18N_SKIP_IDS = new Set(["projWorkspaceTitle", "projWorkspaceBreadcrumbName", "projContextFilesList"]);
// Attribute changes are watched too: a later walk covers only what changed,
// so a new tooltip would otherwise wait for the next language switch.
const I18N_OBSERVE_OPTIONS = {
  childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: I18N_ATTRIBUTES,
};

const i18nTextMemory = new WeakMap();
const i18nAttrMemory = new WeakMap();
let i18nObserver = null;
let i18nLocked = false;
let i18nFrame = 0;
// The language of the last whole-page walk, and what changed since.
let i18nWalkedLang = "";
const i18nChanged = new Set();

// The same test as I18N_SKIP_SELECTOR, without running a selector engine on
// every element of every walk.
function i18nSkipsElement(node) {
  if (I18N_SKIP_TAGS.has(node.localName)) return true;
  const id = node.id;
  if (id && I18N_SKIP_IDS.has(id)) return true;
  const classes = node.getAttribute("class");
  return !!classes && I18N_SKIP_CLASS.test(classes);
}

// Whether a changed node needs a walk of its own: not when it lies in an
// excluded subtree (or is the text of a text area), nor when a changed
// ancestor's walk covers it.
function i18nNeedsOwnWalk(node) {
  for (let up = node.parentNode; up && up.nodeType === 1; up = up.parentNode) {
    if (i18nChanged.has(up) || i18nSkipsElement(up)) return false;
    if (up.localName === "textarea" && node.nodeType === 3) return false;
  }
  return true;
}

// Shared by texts and attributes: `mem` holds {src, last, lang}; returns the
// value to show, or null when nothing is to be written.
function i18nNextValue(mem, now, lang, translate) {
  if (now !== mem.last) {
    mem.src = now;
  } else if (mem.lang === lang) {
    return null;
  }
  const out = mem.src.trim() ? translate(mem.src) : mem.src;
  mem.last = out;
  mem.lang = lang;
  return out === now ? null : out;
}

// A node the walk never wrote still shows the page's own text, which is its
// source; memory is kept only for nodes the walk has written.
function i18nTranslateText(node, lang, translate) {
  const now = node.nodeValue;
  const mem = i18nTextMemory.get(node);
  if (mem) {
    const out = i18nNextValue(mem, now, lang, translate);
    if (out !== null) node.nodeValue = out;
    return;
  }
  const out = translate(now);
  if (out === now) return;
  node.nodeValue = out;
  i18nTextMemory.set(node, { src: now, last: out, lang });
}

function i18nTranslateAttributes(node, lang, translate) {
  if (!node.hasAttributes()) return;
  let memory = i18nAttrMemory.get(node);
  for (const name of I18N_ATTRIBUTES) {
    const now = node.getAttribute(name);
    if (now === null) continue;
    const mem = memory && memory[name];
    if (mem) {
      const out = i18nNextValue(mem, now, lang, translate);
      if (out !== null) node.setAttribute(name, out);
      continue;
    }
    const out = translate(now);
    if (out === now) continue;
    node.setAttribute(name, out);
    if (!memory) i18nAttrMemory.set(node, (memory = {}));
    memory[name] = { src: now, last: out, lang };
  }
}

// Depth first over the subtree of `root`, skipping the excluded subtrees; a
// text area keeps its text (the user's input) but its attributes are translated.
function i18nWalk(root, lang) {
  const translate = lang === "ru" ? translateUiTextToRu : translateUiText;
  if (i18nSkipsElement(root)) return;
  i18nTranslateAttributes(root, lang, translate);
  let node = root.firstChild;
  while (node) {
    let enter = false;
    if (node.nodeType === 1) {
      if (!i18nSkipsElement(node)) {
        i18nTranslateAttributes(node, lang, translate);
        enter = node.localName !== "textarea";
      }
    } else if (node.nodeType === 3) {
      i18nTranslateText(node, lang, translate);
    }
    if (enter && node.firstChild) {
      node = node.firstChild;
      continue;
    }
    while (node !== root && !node.nextSibling) node = node.parentNode;
    if (node === root) break;
    node = node.nextSibling;
  }
}

// What follows a walk: the parts of the page that draw language-dependent
// texts themselves.
function i18nSyncDependents() {
  // The custom drop-downs show a copy of their option's text, which the walk may have changed.
  if (typeof appSelects !== "undefined" && typeof syncAppSelect === "function") {
    for (const select of appSelects.keys()) syncAppSelect(select);
  }
  const features = window.kelvarisFeatures;
  if (features && typeof features.syncLocale === "function") features.syncLocale();
  const bench = window.kelvarisWorkbench;
  if (bench && typeof bench.syncLocale === "function") bench.syncLocale();
  if (typeof renderSideWorkspaceFolder === "function") renderSideWorkspaceFolder();
  if (typeof updateClaudeSetup === "function") updateClaudeSetup();
  if (typeof refreshChatAges === "function") refreshChatAges();
  // Texts these draw are chosen by language when drawn.
  if (typeof renderTokenTracker === "function") renderTokenTracker();
  if (typeof renderProviderConnectionsSummary === "function") renderProviderConnectionsSummary();
  const ru = state.lang === "ru";
  for (const [id, active] of [["langRuBtn", ru], ["langEnBtn", !ru]]) {
    const button = document.getElementById(id);
    if (button) button.classList.toggle("is-active", active);
  }
  const footerLabel = document.getElementById("sidebarSettingsLabel");
  if (footerLabel) footerLabel.textContent = ru ? "Настройки" : "Settings";
}

// The dependents redraw while the observer is off; what they write is
// watched for that moment and walked at once, so it shows in the language
// now and does not wait for the page's next change.
function i18nSyncDependentsWalked(lang) {
  if (!i18nObserver || !document.body) {
    i18nSyncDependents();
    return;
  }
  i18nObserver.observe(document.body, I18N_OBSERVE_OPTIONS);
  try {
    i18nSyncDependents();
  } finally {
    i18nNoteChanges(i18nObserver.takeRecords());
    i18nObserver.disconnect();
  }
  i18nWalkChanged(lang);
  i18nChanged.clear();
}

function i18nNoteChanges(records) {
  for (const record of records) {
    if (record.type === "childList") for (const node of record.addedNodes) i18nChanged.add(node);
    else i18nChanged.add(record.target);
  }
}

// Only the nodes the observer reported: added subtrees, changed texts and
// changed attributes.
function i18nWalkChanged(lang) {
  const translate = lang === "ru" ? translateUiTextToRu : translateUiText;
  for (const node of i18nChanged) {
    if (!node.isConnected || !i18nNeedsOwnWalk(node)) continue;
    if (node.nodeType === 1) i18nWalk(node, lang);
    else if (node.nodeType === 3) i18nTranslateText(node, lang, translate);
  }
}

function i18nApplyToPage(lang) {
  state.lang = lang === "ru" ? "ru" : "en";
  // Setting the attribute, even to the value it has, makes the browser
  // restyle every element of the page; this runs after every burst of changes.
  if (document.documentElement.getAttribute("lang") !== state.lang) document.documentElement.setAttribute("lang", state.lang);
  if (i18nFrame) {
    cancelAnimationFrame(i18nFrame);
    i18nFrame = 0;
  }
  i18nLocked = true;
  if (i18nObserver) {
    i18nNoteChanges(i18nObserver.takeRecords());
    i18nObserver.disconnect();
  }
  try {
    // While the observer has watched every change since a whole walk in this
    // language, the changed nodes are all that can need work; otherwise the
    // whole page is walked.
    if (i18nObserver && i18nWalkedLang === state.lang) {
      i18nWalkChanged(state.lang);
    } else if (document.body) {
      i18nWalk(document.body, state.lang);
      i18nWalkedLang = state.lang;
    }
    i18nChanged.clear();
    i18nSyncDependentsWalked(state.lang);
  } finally {
    i18nLocked = false;
    if (i18nObserver && document.body) i18nObserver.observe(document.body, I18N_OBSERVE_OPTIONS);
  }
}

// The Hexaforge page follows the main page's language. Its inline document
// shares the app's origin: "*" would also hand the message to any page the
// frame were ever navigated to.
function i18nTellHexaforge() {
  try {
    const frame = document.getElementById("hexaFrame");
    const target = frame && frame.contentWindow;
    if (target) target.postMessage({ type: "kelvaris-lang", lang: state.lang === "ru" ? "ru" : "en" }, self.origin);
  } catch {
    /* a frame that cannot take the message keeps its language */
  }
}

// "ru" gives Russian, anything else English.
function applyLanguage(lang) {
  i18nApplyToPage(lang);
  i18nTellHexaforge();
}

function i18nOnPageChange(records) {
  if (i18nLocked) return;
  i18nNoteChanges(records);
  if (i18nFrame) cancelAnimationFrame(i18nFrame);
  i18nFrame = requestAnimationFrame(() => {
    i18nFrame = 0;
    applyLanguage(state.lang || "en");
  });
}

// Starts watching the body; the first applyLanguage follows right after.
function startLanguageObserver() {
  if (i18nObserver || typeof MutationObserver !== "function") return;
  i18nObserver = new MutationObserver(i18nOnPageChange);
  i18nWalkedLang = "";
  if (document.body) i18nObserver.observe(document.body, I18N_OBSERVE_OPTIONS);
}

// Handlers of the two language buttons in the settings.
function chooseEnglish() {
  applyLanguage("en");
  saveAll();
  showToast("Language: English");
}
function chooseRussian() {
  applyLanguage("ru");
  saveAll();
  showToast("Язык: Русский");
}
