// The frameless window's own title bar: window buttons through "/api/window"
// and the maximise icon kept in step with the window.

let windowChromeReady = false;
let windowResizeTimer = null;

function initWindowChrome() {
  if (windowChromeReady) return;
  windowChromeReady = true;
  document.body.classList.add("desktop-app");
  on(el.winMinBtn, "click", () => windowControl("minimize"));
  on(el.winMaxBtn, "click", () => windowControl("maximize"));
  on(el.winCloseBtn, "click", () => windowControl("close"));
  window.addEventListener("resize", () => {
    clearTimeout(windowResizeTimer);
    windowResizeTimer = setTimeout(syncWindowState, 140);
  });
  syncWindowState();
}

function windowControl(action) {
  if (!isCppDesktop) return;
  fetch("/api/window", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ action }),
  }).catch(() => {});
  if (action !== "close") setTimeout(syncWindowState, 90);
}

async function syncWindowState() {
  try {
    const res = await fetch("/api/window/state", { cache: "no-store" });
    const data = await res.json();
    setWindowMaximizedUI(!!(data && data.maximized));
  } catch {
    /* corrected by the next read */
  }
}

function setWindowMaximizedUI(maximized) {
  el.winRestoreIcon.classList.toggle("hidden", !maximized);
  el.winMaxIcon.classList.toggle("hidden", !!maximized);
  const label = maximized ? "Восстановить" : "Развернуть";
  el.winMaxBtn.title = label;
  el.winMaxBtn.setAttribute("aria-label", label);
}
