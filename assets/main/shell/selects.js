// Custom drop-downs in place of the native selects, and the placement of
// every floating menu.

const SELECT_WIDTHS = {
  retryCountSelect: 120,
  fontFamilySelect: 220,
  fontSizeSelect: 88,
  themePresetSelect: 170,
  tmScopeSelect: 280,
};
const appSelects = new Map();

function placeFloatingMenu(menu, anchor, options) {
  if (!menu || !anchor) return;
  const rect = anchor.getBoundingClientRect();
  const place = computeFloatingPlacement(
    { top: rect.top, bottom: rect.bottom, left: rect.left, width: rect.width },
    menu.scrollHeight,
    { width: window.innerWidth, height: window.innerHeight },
    options
  );
  Object.assign(menu.style, {
    position: "fixed",
    top: `${place.top}px`,
    left: `${place.left}px`,
    width: `${place.width}px`,
    maxHeight: `${place.maxHeight}px`,
  });
  menu.dataset.placement = place.placement;
}

function closeFloatingMenus(except) {
  for (const entry of appSelects.values()) {
    if (entry.menu !== except && !entry.menu.classList.contains("hidden")) {
      entry.menu.classList.add("hidden");
      entry.button.setAttribute("aria-expanded", "false");
    }
  }
  if (el.viewMenu && el.viewMenu !== except) el.viewMenu.classList.add("hidden");
}

function syncAppSelect(select) {
  const entry = select && appSelects.get(select);
  if (!entry) return;
  const option = select.options[select.selectedIndex];
  entry.label.textContent = option ? option.textContent : "";
  if (!entry.menu.classList.contains("hidden")) fillAppSelectMenu(entry);
}

// Rebuilds the open menu only when what it shows changed: every mutation of the
// native select (a translation pass, a settings sync) would otherwise swap the
// items under the pointer while the user is about to click one.
function fillAppSelectMenu(entry) {
  const { select, menu } = entry;
  const shown = JSON.stringify([select.selectedIndex, Array.from(select.options, (o) => [o.textContent, o.disabled])]);
  if (entry.shown === shown && menu.childElementCount) return;
  entry.shown = shown;
  const focused = menu.contains(document.activeElement) ? document.activeElement.dataset.index : null;
  menu.replaceChildren();
  Array.from(select.options).forEach((option, index) => {
    if (option.disabled) return;
    const item = make("button", { type: "button", role: "option", class: "app-select-option" });
    item.dataset.index = String(index);
    const selected = index === select.selectedIndex;
    item.setAttribute("aria-selected", selected ? "true" : "false");
    item.append(make("span", { class: "app-select-check" }, selected ? "✓" : ""), make("span", null, option.textContent));
    item.addEventListener("click", () => chooseAppSelectOption(entry, index));
    menu.appendChild(item);
  });
  const refocus = focused !== null && menu.querySelector(`[data-index="${focused}"]`);
  if (refocus) refocus.focus({ preventScroll: true });
}

function chooseAppSelectOption(entry, index) {
  entry.select.selectedIndex = index;
  entry.select.dispatchEvent(new Event("change", { bubbles: true }));
  closeFloatingMenus();
  syncAppSelect(entry.select);
  entry.button.focus({ preventScroll: true });
}

function openAppSelect(entry) {
  closeFloatingMenus(entry.menu);
  fillAppSelectMenu(entry);
  entry.menu.classList.remove("hidden");
  entry.button.setAttribute("aria-expanded", "true");
  placeFloatingMenu(entry.menu, entry.button, { width: entry.width, maxHeight: 256 });
  const current = entry.menu.querySelector('[aria-selected="true"]') || entry.menu.firstElementChild;
  if (current) current.focus({ preventScroll: true });
}

function enhanceNativeSelect(select) {
  if (!select || appSelects.has(select)) return;
  const width = Math.min(SELECT_WIDTHS[select.id] || 160, window.innerWidth || 9999);
  const button = make("button", { type: "button", class: "app-select-btn", "aria-haspopup": "listbox", "aria-expanded": "false" });
  button.style.width = `${width}px`;
  const label = make("span", { class: "app-select-label" });
  button.append(label, make("span", { class: "app-select-caret", "aria-hidden": "true" }, "▾"));
  const menu = make("div", { class: "app-select-menu floating-menu hidden", role: "listbox" });
  select.classList.add("app-select-native");
  select.after(button, menu);
  const entry = { select, button, label, menu, width };
  appSelects.set(select, entry);
  button.addEventListener("click", () => {
    if (menu.classList.contains("hidden")) openAppSelect(entry);
    else closeFloatingMenus();
  });
  button.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      openAppSelect(entry);
    }
  });
  menu.addEventListener("keydown", (event) => {
    const items = Array.from(menu.querySelectorAll(".app-select-option"));
    if (!items.length) return;
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (event.key === "ArrowDown") next = (at + 1) % items.length;
    else if (event.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else if (event.key === "Escape" && !topModal()) {
      closeFloatingMenus();
      button.focus();
      return;
    }
    if (next >= 0) {
      event.preventDefault();
      items[next].focus();
    }
  });
  // Mirror later changes of the options while the menu is open.
  new MutationObserver(() => syncAppSelect(select)).observe(select, { childList: true, subtree: true, attributes: true });
  select.addEventListener("change", () => syncAppSelect(select));
  syncAppSelect(select);
}

function installFloatingMenuGuards() {
  document.addEventListener("mousedown", (event) => {
    for (const entry of appSelects.values()) {
      if (!entry.menu.classList.contains("hidden") && !entry.menu.contains(event.target) && !entry.button.contains(event.target)) {
        entry.menu.classList.add("hidden");
        entry.button.setAttribute("aria-expanded", "false");
      }
    }
  });
  window.addEventListener("resize", () => closeFloatingMenus());
  document.addEventListener(
    "scroll",
    (event) => {
      for (const entry of appSelects.values()) {
        if (!entry.menu.classList.contains("hidden") && !entry.menu.contains(event.target)) closeFloatingMenus();
      }
    },
    true
  );
}
