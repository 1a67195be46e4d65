// The three interface modes: the standard chat, and the Talix and Hexaforge
// pages shown in full-window frames over it.

function decodeBase64Utf8(b64) {
  return new TextDecoder("utf-8").decode(bytesFromBase64(b64));
}

// Gives the console's frame its document once: the carried page when it
// could be read, else the page's own address.
function fillHexaFrame(frame) {
  if (frame.getAttribute("srcdoc") || frame.getAttribute("src")) return;
  let doc = "";
  try {
    if (window.__hexaforgeB64) doc = decodeBase64Utf8(window.__hexaforgeB64);
  } catch {
    doc = "";
  }
  if (doc) frame.setAttribute("srcdoc", doc);
  else frame.setAttribute("src", frame.dataset.src || "/assets/hexaforge.html");
}

function applyInterfaceMode(mode, persist) {
  let next = mode === "talix" || mode === "hexa" ? mode : "kelvaris";
  if (next === "hexa" && !el.hexaShell) next = "kelvaris";
  const body = document.body;
  if (next === "talix") {
    if (el.hexaShell) el.hexaShell.classList.add("hidden");
    if (!el.talixFrame.getAttribute("src")) el.talixFrame.setAttribute("src", el.talixFrame.dataset.src || "/assets/obsidian-talix.html");
    el.talixShell.classList.remove("hidden");
    body.classList.add("talix-active");
    body.classList.remove("hexa-active");
    el.talixWinControls.classList.toggle("hidden", !isCppDesktop);
    setTimeout(() => {
      try {
        const talix = el.talixFrame.contentWindow && el.talixFrame.contentWindow.KelvarisTalix;
        if (talix && typeof talix.showConnections === "function") talix.showConnections();
      } catch {
        /* frame not ready */
      }
    }, 60);
    Promise.resolve(refreshAllSubscriptions())
      .catch(() => {})
      .then(() => setTimeout(() => sendTalixData(), 20));
    windowControl("notopmost");
  } else if (next === "hexa") {
    el.talixShell.classList.add("hidden");
    const frame = el.hexaFrame;
    if (!frame.getAttribute("srcdoc") && !frame.getAttribute("src")) {
      if (window.__hexaforgeB64) fillHexaFrame(frame);
      else kelvarisLibrary("hexaforge").then(() => fillHexaFrame(frame), () => fillHexaFrame(frame));
    }
    el.hexaShell.classList.remove("hidden");
    try {
      const w = frame.contentWindow;
      if (w && typeof w.refreshUsageDashboard === "function") w.refreshUsageDashboard();
    } catch {
      /* frame not ready */
    }
    body.classList.add("hexa-active");
    body.classList.remove("talix-active");
    windowControl("notopmost");
  } else {
    el.talixShell.classList.add("hidden");
    if (el.hexaShell) el.hexaShell.classList.add("hidden");
    body.classList.remove("talix-active", "hexa-active");
  }
  state.interfaceMode = next;
  if (persist !== false) saveAll();
}

function setInterfaceMode(mode) {
  applyInterfaceMode(mode, true);
}

function wireInterfaceModes() {
  for (const button of [el.openHexaforgeBtn, el.settingsHexaforgeBtn]) {
    on(button, "click", () => {
      if (modalStack.some((e) => e.element === el.settingsModal)) closeSettingsModal();
      setInterfaceMode("hexa");
    });
  }
  on(el.talixBackBtn, "click", () => setInterfaceMode("kelvaris"));
  on(el.hexaBackBtn, "click", () => setInterfaceMode("kelvaris"));
  on(el.talixMinBtn, "click", () => el.winMinBtn.click());
  on(el.talixMaxBtn, "click", () => el.winMaxBtn.click());
  on(el.talixCloseBtn, "click", () => el.winCloseBtn.click());
}
