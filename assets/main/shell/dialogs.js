// The dialog stack: every modal of the page opens and closes through
// showModalShell and hideModalShell, which keep the z-order, make the rest of
// the page inert, trap the focus and handle Escape.

const modalStack = [];
const modalHideTimers = new Map();
let modalFrameTimer = null;

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

function focusablesIn(node) {
  return Array.from(node.querySelectorAll(FOCUSABLE)).filter(
    (n) => !n.closest(".hidden") && n.getAttribute("aria-hidden") !== "true"
  );
}
function topModal() {
  return modalStack.length ? modalStack[modalStack.length - 1] : null;
}

function showModalShell(node, displayClass) {
  if (!node) return;
  const display = displayClass || "flex";
  closeFloatingMenus();
  if (node.parentElement !== document.body) document.body.appendChild(node);
  const pending = modalHideTimers.get(node);
  if (pending) {
    clearTimeout(pending);
    modalHideTimers.delete(node);
  }
  const at = modalStack.findIndex((e) => e.element === node);
  let entry;
  if (at >= 0) {
    entry = modalStack.splice(at, 1)[0];
  } else {
    entry = { element: node, display, focus: document.activeElement, scroll: window.scrollY || 0 };
  }
  entry.display = display;
  modalStack.push(entry);
  modalStack.forEach((e, i) => {
    e.element.style.zIndex = String(1000 + 2 * i);
  });
  node.classList.remove("hidden");
  node.classList.add(display, "modal-shell");
  node.setAttribute("aria-modal", "true");
  node.setAttribute("role", "dialog");
  void node.offsetWidth;
  node.classList.add("is-visible");
  syncModalLock();
  setTimeout(() => {
    if (topModal() !== entry) return;
    const target = node.querySelector("[autofocus]") || focusablesIn(node)[0] || node;
    if (target === node && !node.hasAttribute("tabindex")) node.setAttribute("tabindex", "-1");
    target.focus({ preventScroll: true });
  }, 70);
}

function hideModalShell(node, displayClass) {
  if (!node) return;
  const at = modalStack.findIndex((e) => e.element === node);
  const entry = at >= 0 ? modalStack.splice(at, 1)[0] : null;
  const display = displayClass || (entry && entry.display) || "flex";
  node.querySelectorAll(".app-select-menu").forEach((m) => m.classList.add("hidden"));
  node.classList.remove("is-visible");
  node.removeAttribute("aria-modal");
  syncModalLock();
  const pending = modalHideTimers.get(node);
  if (pending) clearTimeout(pending);
  modalHideTimers.set(
    node,
    setTimeout(() => {
      modalHideTimers.delete(node);
      if (modalStack.some((e) => e.element === node)) return;
      node.classList.remove(display, "modal-shell");
      node.classList.add("hidden");
    }, 500)
  );
  const back = entry && entry.focus;
  if (back && back.isConnected && !back.closest(".modal-shell:not(.is-visible)") && !back.closest(".hidden")) {
    setTimeout(() => back.focus({ preventScroll: true }), 40);
  } else {
    setTimeout(() => {
      const top = topModal();
      if (top) (focusablesIn(top.element)[0] || top.element).focus({ preventScroll: true });
    }, 60);
  }
}

// While any dialog is open the rest of the page is inert and a full-window
// interface frame is hidden; it comes back 340 ms after the last one closes.
function syncModalLock() {
  const open = modalStack.length > 0;
  document.body.classList.toggle("modal-locked", open);
  if (open) document.body.setAttribute("data-modal-open", "1");
  else document.body.removeAttribute("data-modal-open");
  const inDialog = new Set(modalStack.map((e) => e.element));
  for (const child of Array.from(document.body.children)) {
    if (child.tagName === "SCRIPT") continue;
    if (open && !inDialog.has(child)) child.setAttribute("inert", "");
    else child.removeAttribute("inert");
  }
  const mode = state.interfaceMode;
  const shell = mode === "talix" ? el.talixShell : mode === "hexa" ? el.hexaShell : null;
  clearTimeout(modalFrameTimer);
  if (!shell) return;
  if (open) {
    shell.classList.add("frame-suspended");
  } else {
    modalFrameTimer = setTimeout(() => {
      if (state.interfaceMode === mode && !modalStack.length) shell.classList.remove("frame-suspended");
    }, 340);
  }
}

const ALLOWED_MODAL_CHORDS = new Set(["a", "c", "v", "x", "z", "y", "enter"]);

function onModalKeydown(event) {
  const top = topModal();
  if (!top) return;
  const dialog = top.element;
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    const openMenu = dialog.querySelector(".app-select-menu:not(.hidden)");
    if (openMenu) {
      closeFloatingMenus();
      return;
    }
    if (dialog.dataset.noskip === "true") return;
    if (dialog === el.settingsModal) closeSettingsModal();
    else if (dialog.id === "accountModal") closeAccountModal();
    else hideModalShell(dialog);
    return;
  }
  if (!dialog.contains(event.target)) {
    event.preventDefault();
    event.stopPropagation();
    return;
  }
  if (event.key === "Tab") {
    const items = focusablesIn(dialog);
    if (!items.length) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && (document.activeElement === first || !dialog.contains(document.activeElement))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
    return;
  }
  if ((event.ctrlKey || event.metaKey) && !ALLOWED_MODAL_CHORDS.has(String(event.key).toLowerCase())) {
    event.stopPropagation();
  }
}

function installModalGuards() {
  document.addEventListener("keydown", onModalKeydown, true);
  document.addEventListener(
    "focusin",
    (event) => {
      const top = topModal();
      if (top && !top.element.contains(event.target)) {
        (focusablesIn(top.element)[0] || top.element).focus({ preventScroll: true });
      }
    },
    true
  );
  const blockOutside = (event) => {
    const top = topModal();
    if (top && !top.element.contains(event.target)) event.preventDefault();
  };
  document.addEventListener("wheel", blockOutside, { capture: true, passive: false });
  document.addEventListener("touchmove", blockOutside, { capture: true, passive: false });
}
