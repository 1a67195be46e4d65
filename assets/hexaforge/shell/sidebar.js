// The sidebar's lists: pinned, projects with their chats, conversations; the
// search, the right-click menu, rename and delete.

function conversationTitle(conv) {
  return String((conv && conv.title) || "") || L("Новый чат", "New chat");
}

function sidebarItem(conv, extraClass) {
  const button = make("button", `hx-side-item${extraClass ? " " + extraClass : ""}`);
  button.type = "button";
  button.dataset.convId = String(conv.id || "");
  button.append(make("span", "", conversationTitle(conv)));
  button.classList.toggle("hx-current", state.activeView === "chat" && state.activeConvId === conv.id);
  return button;
}

function renderSidebar() {
  const pinned = el("pinnedList");
  const projects = el("projectsList");
  const chats = el("chatsList");
  if (!pinned || !projects || !chats) return;
  pinned.textContent = "";
  for (const conv of hexaData.pinned) pinned.append(sidebarItem(conv));
  el("pinnedSection").classList.toggle("hidden", !hexaData.pinned.length);

  projects.textContent = "";
  for (const project of hexaData.projects) {
    const list = Array.isArray(project.chats) ? project.chats : [];
    const head = make("button", "hx-side-item hx-side-project");
    head.type = "button";
    head.dataset.projectName = String(project.name || "");
    head.append(make("span", "", String(project.name || "")), make("span", "hx-count", String(list.length)));
    projects.append(head);
    for (const conv of list) projects.append(sidebarItem(conv, "hx-side-sub"));
  }

  chats.textContent = "";
  for (const conv of hexaData.chats) chats.append(sidebarItem(conv));
  filterSidebar();
}

// Hides conversation entries whose text lacks the query (any case).
function filterSidebar() {
  const query = String(el("sidebarSearch").value || "").trim().toLocaleLowerCase();
  for (const item of document.querySelectorAll("#sidebarLists [data-conv-id]")) {
    const text = item.textContent.toLocaleLowerCase();
    item.classList.toggle("hidden", !!query && !text.includes(query));
  }
}

// --- context menu, rename, delete -------------------------------------------------

let menuConvId = "";

function openChatMenu(convId, x, y) {
  menuConvId = convId;
  const menu = el("chatContextMenu");
  menu.classList.remove("hidden");
  placeInside(menu, x, y);
}

function closeChatMenu() {
  el("chatContextMenu").classList.add("hidden");
}

let renameConvId = "";

function openRenameDialog(convId) {
  const found = findConversation(convId);
  if (!found) return;
  renameConvId = convId;
  el("renameInput").value = String(found.conv.title || "");
  el("renameDialog").classList.remove("hidden");
  el("renameInput").focus();
  el("renameInput").select();
}

function closeRenameDialog() {
  el("renameDialog").classList.add("hidden");
  renameConvId = "";
}

function applyRename() {
  const found = findConversation(renameConvId);
  const title = wellFormedText(el("renameInput").value).trim();
  if (!found || !title) return;
  found.conv.title = title;
  closeRenameDialog();
  renderSidebar();
  if (state.activeConvId === found.conv.id) renderChatHeader();
  saveHexaHistory();
  runHexaHooks("history");
  showToast(L("Чат переименован", "Chat renamed"));
}

function deleteConversation(convId) {
  const found = findConversation(convId);
  if (!found) return;
  const index = found.list.indexOf(found.conv);
  if (index >= 0) found.list.splice(index, 1);
  const wasOpen = state.activeView === "chat" && state.activeConvId === convId;
  if (wasOpen) {
    if (found.project) hexaActions.openProject(found.project);
    else showView("home");
  }
  renderSidebar();
  saveHexaHistory();
  runHexaHooks("history");
  showToast(L("Чат удалён", "Chat deleted"));
}

function wireSidebar() {
  on(el("sidebarSearch"), "input", filterSidebar);
  on(el("sidebarLists"), "click", (event) => {
    const item = event.target.closest("[data-conv-id],[data-project-name]");
    if (!item) return;
    if (item.dataset.convId) openConversation(item.dataset.convId);
    else {
      const project = projectByName(item.dataset.projectName);
      if (project) hexaActions.openProject(project);
    }
  });
  on(el("sidebarLists"), "contextmenu", (event) => {
    const item = event.target.closest("[data-conv-id]");
    if (!item) return;
    event.preventDefault();
    openChatMenu(item.dataset.convId, event.clientX, event.clientY);
  });
  on(el("ctxRenameBtn"), "click", () => {
    closeChatMenu();
    openRenameDialog(menuConvId);
  });
  on(el("ctxDeleteBtn"), "click", () => {
    closeChatMenu();
    deleteConversation(menuConvId);
  });
  on(document, "pointerdown", (event) => {
    if (!el("chatContextMenu").contains(event.target)) closeChatMenu();
  });
  on(el("renameSaveBtn"), "click", applyRename);
  on(el("renameCancelBtn"), "click", closeRenameDialog);
  on(el("renameInput"), "keydown", (event) => {
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      applyRename();
    } else if (event.key === "Escape") {
      event.preventDefault();
      closeRenameDialog();
    }
  });
  on(el("newChatBtn"), "click", () => {
    showView("home");
    el("promptInput").focus();
  });
}
