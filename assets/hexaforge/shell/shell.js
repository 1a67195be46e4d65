// The shell's own start: sidebar chrome and lists, composer, catalogue; and
// what the page publishes on its window for the main page.

function wireSidebarChrome() {
  const app = el("hxApp");
  const narrow = () => !!(window.matchMedia && window.matchMedia("(max-width: 760px)").matches);
  const setOpen = (open) => {
    if (narrow()) {
      app.classList.toggle("hx-side-open", open);
      el("sidebarBackdrop").classList.toggle("hidden", !open);
    } else {
      app.classList.toggle("hx-side-collapsed", !open);
    }
    el("sidebarOpenBtn").classList.toggle("hidden", open && !narrow());
  };
  on(el("sidebarCollapseBtn"), "click", () => setOpen(false));
  on(el("sidebarOpenBtn"), "click", () => setOpen(true));
  on(el("sidebarBackdrop"), "click", () => setOpen(false));
  if (narrow()) el("sidebarOpenBtn").classList.remove("hidden");
}

function hexaStartShell() {
  wireSidebarChrome();
  wireSidebar();
  wireComposer();
  onHexa("catalog", renderComposerState);
  onHexa("lang", () => {
    renderSidebar();
    renderComposerState();
    if (state.activeView === "chat") {
      renderChatHeader();
      renderConversation();
    }
    if (!el("accessMenu").classList.contains("hidden")) renderAccessMenu();
  });
  onHexa("view", (name) => {
    renderComposerState();
    if (name === "home") runHexaHooks("dashboard");
    if (name !== "chat") renderSidebar();
  });
  rereadCatalog();
  renderSidebar();
  renderAttachments();
  renderComposerState();
}

function hexaAfterStart() {
  refreshHexaCatalog(true);
}

window.refreshUsageDashboard = () => runHexaHooks("dashboard");
window.kelvarisHexaAttach = kelvarisHexaAttach;
