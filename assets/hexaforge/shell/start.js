// Start-up, run once the whole script has run (so every part has registered
// its hooks), and the page's two clocks.

// A part's markup for a shell container comes as <template data-hexa-into>.
function mountTemplates() {
  for (const tpl of [...document.querySelectorAll("template[data-hexa-into]")]) {
    const target = el(tpl.dataset.hexaInto);
    if (!target) {
      console.error(`hexaforge: no container ${tpl.dataset.hexaInto}`);
      continue;
    }
    target.append(tpl.content);
    tpl.remove();
  }
}

// The clocks run only while the page can be seen: a hidden document, or a frame
// the main page hides with display:none (which still counts as "visible").
function pageShown() {
  if (document.visibilityState === "hidden") return false;
  try {
    const frame = window.frameElement;
    if (frame && frame.getClientRects().length === 0) return false;
  } catch {
    /* no frame element: the page stands alone */
  }
  return true;
}


let hexaStarted = false;
function hexaBoot() {
  if (hexaStarted) return;
  hexaStarted = true;
  for (const key of ["hx_connected_accounts", "hx_api_keys"]) {
    try {
      localStorage.removeItem(key);
    } catch {
      /* storage may be unavailable in a frame */
    }
  }
  mountTemplates();
  wireLanguageMessages();
  state.lang = parentLanguage() || state.lang;
  loadHexaHistory();
  state.mode = hexaData.mode;
  wireViews();
  hexaStartShell();
  runHexaHooks("start");
  setLanguage(state.lang);
  showView("home", { historyMove: true });
  hexaAfterStart();
  setInterval(() => pageShown() && runHexaHooks("tick"), 1000);
  setInterval(() => pageShown() && runHexaHooks("minute"), 60000);
}

queueMicrotask(hexaBoot);
