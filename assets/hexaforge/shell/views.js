// The nine views, exactly one shown, with a back/forward history of its own.

const HEXA_VIEWS = ["home", "automations", "apikeys", "plugins", "projects", "projectDetail", "notes", "archive", "chat"];
const viewHistory = { list: ["home"], index: 0 };

function viewElement(name) {
  return document.querySelector(`.hx-view[data-view="${name}"]`);
}

function showView(name, options = {}) {
  if (!HEXA_VIEWS.includes(name)) return;
  const previous = state.activeView;
  if (!options.historyMove && viewHistory.list[viewHistory.index] !== name) {
    viewHistory.list = viewHistory.list.slice(0, viewHistory.index + 1);
    viewHistory.list.push(name);
    viewHistory.index = viewHistory.list.length - 1;
  }
  state.activeView = name;
  for (const view of HEXA_VIEWS) {
    const node = viewElement(view);
    if (node) node.classList.toggle("hidden", view !== name);
  }
  for (const button of document.querySelectorAll("[data-view-btn]")) {
    button.classList.toggle("hx-current", button.dataset.viewBtn === name);
  }
  if (previous === "chat" && name !== "chat") state.activeConvId = null;
  if (name === "home") state.mode = hexaData.mode;
  updateNavButtons();
  runHexaHooks("view", name, previous);
}

function updateNavButtons() {
  const back = el("navBackBtn");
  const forward = el("navForwardBtn");
  if (back) back.disabled = viewHistory.index <= 0;
  if (forward) forward.disabled = viewHistory.index >= viewHistory.list.length - 1;
}

function viewBack() {
  if (viewHistory.index <= 0) return;
  viewHistory.index--;
  showView(viewHistory.list[viewHistory.index], { historyMove: true });
}

function viewForward() {
  if (viewHistory.index >= viewHistory.list.length - 1) return;
  viewHistory.index++;
  showView(viewHistory.list[viewHistory.index], { historyMove: true });
}

function wireViews() {
  for (const button of document.querySelectorAll("[data-view-btn]")) {
    on(button, "click", () => showView(button.dataset.viewBtn));
  }
  on(el("navBackBtn"), "click", viewBack);
  on(el("navForwardBtn"), "click", viewForward);
}
