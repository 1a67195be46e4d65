// The two drawers on the right edge: each opens while the pointer is on its
// handle or inside it, closes 260 ms after the pointer leaves, stays while
// pinned, and its close button closes it even when pinned.

const DRAWER_CLOSE_DELAY = 260;
const hexaDrawers = {
  agents: { open: false, pinned: false, timer: 0, ru: "Панель Agents", en: "Agents panel" },
  workspace: { open: false, pinned: false, timer: 0, ru: "Панель Overview", en: "Overview panel" },
};

function drawerNodes(kind) {
  return { handle: el(kind === "agents" ? "hxAgentsHandle" : "hxWorkspaceHandle"), drawer: el(kind === "agents" ? "hxAgentsDrawer" : "hxWorkspaceDrawer") };
}

function setDrawerOpen(kind, open) {
  const d = hexaDrawers[kind];
  clearTimeout(d.timer);
  d.timer = 0;
  d.open = open;
  const { drawer, handle } = drawerNodes(kind);
  if (drawer) {
    drawer.classList.toggle("hx-drawer-open", open);
    drawer.setAttribute("aria-hidden", open ? "false" : "true");
    drawer.inert = !open;
  }
  if (handle) handle.setAttribute("aria-expanded", open ? "true" : "false");
  if (open) runDrawerDraw(kind);
}

function runDrawerDraw(kind) {
  if (kind === "agents" && typeof drawAgentsDrawer === "function") drawAgentsDrawer();
  if (kind === "workspace" && typeof drawWorkspaceDrawer === "function") drawWorkspaceDrawer();
}

function openDrawer(kind) {
  setDrawerOpen(kind, true);
}

function closeDrawer(kind) {
  hexaDrawers[kind].pinned = false;
  syncDrawerPin(kind);
  setDrawerOpen(kind, false);
}

function setDrawerPinned(kind, pinned) {
  const d = hexaDrawers[kind];
  d.pinned = pinned;
  syncDrawerPin(kind);
  if (pinned) setDrawerOpen(kind, true);
  showToast(pinned ? L(d.ru + " закреплена", d.en + " pinned") : L(d.ru + " откреплена", d.en + " unpinned"));
}

function syncDrawerPin(kind) {
  const pin = el(kind === "agents" ? "hxAgentsPin" : "hxWorkspacePin");
  if (pin) {
    pin.setAttribute("aria-pressed", hexaDrawers[kind].pinned ? "true" : "false");
    pin.classList.toggle("hx-current", hexaDrawers[kind].pinned);
  }
}

function scheduleDrawerClose(kind) {
  const d = hexaDrawers[kind];
  if (d.pinned || !d.open) return;
  clearTimeout(d.timer);
  d.timer = setTimeout(() => {
    d.timer = 0;
    if (!d.pinned) setDrawerOpen(kind, false);
  }, DRAWER_CLOSE_DELAY);
}

function wireDrawer(kind) {
  const { handle, drawer } = drawerNodes(kind);
  on(handle, "pointerenter", () => openDrawer(kind));
  on(handle, "pointerleave", () => scheduleDrawerClose(kind));
  on(handle, "click", () => setDrawerPinned(kind, !hexaDrawers[kind].pinned));
  on(drawer, "pointerenter", () => {
    clearTimeout(hexaDrawers[kind].timer);
    hexaDrawers[kind].timer = 0;
  });
  on(drawer, "pointerleave", () => scheduleDrawerClose(kind));
  on(el(kind === "agents" ? "hxAgentsPin" : "hxWorkspacePin"), "click", () => setDrawerPinned(kind, !hexaDrawers[kind].pinned));
  on(el(kind === "agents" ? "hxAgentsClose" : "hxWorkspaceClose"), "click", () => closeDrawer(kind));
  setDrawerOpen(kind, false);
}

onHexa("start", () => {
  wireDrawer("agents");
  wireDrawer("workspace");
  on(el("statusPill"), "click", () => openDrawer("agents"));
});
