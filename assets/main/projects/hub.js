// The workspace hub window (its projects tab and the create-project form) and
// the project composer's pickers, which borrow the chat composer's menus.

for (const id of [
  "workspaceHubModal", "closeHubModalBtn", "hubProjectsTabBtn", "hubPluginsTabBtn", "hubProjectsPanel", "hubPluginsPanel",
  "hubProjectsSearch", "hubProjectsContainer", "hubCreateProjectBtn", "hubCreateProjectForm", "newProjectNameInput",
  "newProjectDescInput", "newProjectInstructionsInput", "cancelCreateProjectBtn", "confirmCreateProjectBtn",
  "keyPickerLabel", "effortWrap",
]) {
  el[id] = document.getElementById(id);
}

let activeHubTab = "projects";
// The project folder the hub's projects tab shows, else null for the list.
let hubOpenProjectId = null;

function switchHubTab(tab) {
  activeHubTab = tab === "plugins" ? "plugins" : "projects";
  const plugins = activeHubTab === "plugins";
  if (el.hubProjectsTabBtn) el.hubProjectsTabBtn.classList.toggle("is-active", !plugins);
  if (el.hubPluginsTabBtn) el.hubPluginsTabBtn.classList.toggle("is-active", plugins);
  if (el.hubProjectsPanel) el.hubProjectsPanel.classList.toggle("hidden", plugins);
  if (el.hubPluginsPanel) el.hubPluginsPanel.classList.toggle("hidden", !plugins);
  if (!plugins) renderHubProjects();
  else renderHubPlugins();
}
function openHubModal(tab = "projects") {
  switchHubTab(tab);
  showModalShell(el.workspaceHubModal);
}
function closeHubModal() {
  hideModalShell(el.workspaceHubModal);
}
window.closeHubModal = closeHubModal;

function hubButton(cls, text, data) {
  return make("button", { type: "button", class: cls, dataset: data || {} }, text);
}

function renderHubProjects() {
  const box = el.hubProjectsContainer;
  if (!box) return;
  const open = hubOpenProjectId ? projectById(hubOpenProjectId) : null;
  if (hubOpenProjectId && !open) hubOpenProjectId = null;
  box.replaceChildren(...(open ? hubFolderNodes(open) : hubListNodes()));
}

function hubFolderNodes(project) {
  const chats = projectChats(project.id);
  const bar = make("div", { class: "hub-folder-bar flex items-center gap-2" });
  bar.append(
    hubButton("btn hub-back", `← ${L("Все проекты", "All projects")}`, { hubAction: "back" }),
    make("div", { class: "flex-1" }),
    hubButton("btn hub-delete", L("Удалить папку", "Delete folder"), { hubAction: "delete" }),
    hubButton("btn btn-primary hub-new-chat", L("+ Чат в проекте", "+ New project chat"), { hubAction: "new-chat" })
  );
  const editor = make("textarea", { class: "hub-instructions w-full", rows: "5", "data-hub-instructions": "1" });
  editor.value = String(project.instructions || "");
  const list = chats.map((c) => {
    const row = hubButton("hub-chat-row", "", { hubChat: c.id });
    const count = Array.isArray(c.messages) ? c.messages.length : 0;
    row.append(make("span", { class: "truncate flex-1 no-i18n" }, String(c.title || "New Chat")), make("span", { class: "hub-chat-count" }, `${count} ${L("сообщ.", "msgs")}`));
    return row;
  });
  const empty = make(
    "div",
    { class: "hub-note" },
    L("В этой папке пока нет чатов. Нажмите «+ Чат в проекте», чтобы начать.", 'No chats in this folder yet. Click "+ New project chat" to start.')
  );
  return [
    bar,
    make("div", { class: "hub-folder-name font-semibold no-i18n" }, String(project.name || "")),
    make("div", { class: "hub-folder-desc no-i18n" }, String(project.desc || "")),
    editor,
    hubButton("btn hub-save-instructions", L("Сохранить инструкции", "Save instructions"), { hubAction: "save-instructions" }),
    make("div", { class: "hub-chats-head font-semibold" }, `${L("Чаты проекта", "Project chats")} (${chats.length})`),
    ...(list.length ? list : [empty]),
  ];
}

function hubListNodes() {
  const q = String((el.hubProjectsSearch && el.hubProjectsSearch.value) || "").trim().toLowerCase();
  const projects = (Array.isArray(state.projects) ? state.projects : []).filter(
    (p) => p && p.id && (!q || `${p.name || ""}\n${p.desc || ""}`.toLowerCase().includes(q))
  );
  if (!projects.length) {
    const empty = make("div", { class: "hub-empty flex flex-col items-center gap-2" });
    empty.append(
      make("div", { class: "font-semibold" }, L("Хотите создать проект?", "Want to create a project?")),
      make(
        "div",
        { class: "hub-note" },
        L(
          "Загружайте материалы, задавайте пользовательские инструкции и организуйте чаты в одном месте.",
          "Upload materials, set custom instructions, and organize chats in one place."
        )
      ),
      hubButton("btn btn-primary", L("Новый проект", "New project"), { hubAction: "create" })
    );
    return [empty];
  }
  const grid = make("div", { class: "hub-project-grid" });
  for (const p of projects) {
    const card = hubButton("hub-project-card", "", { hubProject: p.id });
    const about = String(p.desc || "").trim() || String(p.instructions || "").trim() || L("Папка проекта", "Project folder");
    card.append(
      make("span", { class: "hub-project-name font-semibold truncate no-i18n" }, String(p.name || "")),
      make("span", { class: "hub-project-count" }, `${projectChats(p.id).length} ${L("чат.", "chats")}`),
      make("span", { class: "hub-project-about truncate no-i18n" }, about)
    );
    grid.append(card);
  }
  return [grid];
}

// Shows, hides or (without `show`) toggles one of the hub's forms; a shown
// form's first field takes the focus.
function toggleHubForm(form, field, show) {
  if (!form) return;
  const visible = show === undefined ? form.classList.contains("hidden") : show;
  form.classList.toggle("hidden", !visible);
  if (visible && field) field.focus();
}
function toggleCreateProjectForm(show) {
  toggleHubForm(el.hubCreateProjectForm, el.newProjectNameInput, show);
}

function createProjectFromForm() {
  const name = String(el.newProjectNameInput.value || "").trim();
  if (!name) return;
  const now = Date.now();
  const project = {
    id: `proj_${now}`,
    name,
    desc: String(el.newProjectDescInput.value || "").trim(),
    instructions: String(el.newProjectInstructionsInput.value || "").trim(),
    createdAt: now,
  };
  if (!Array.isArray(state.projects)) state.projects = [];
  state.projects.unshift(project);
  const chat = createNewChat(project.id);
  chat.projectId = project.id;
  chat.title = project.name;
  hubOpenProjectId = project.id;
  for (const field of [el.newProjectNameInput, el.newProjectDescInput, el.newProjectInstructionsInput]) field.value = "";
  toggleCreateProjectForm(false);
  saveAll();
  renderChatList();
  renderSidebarProjects();
  closeHubModal();
  openProjectWorkspace(project.id);
  showToast(`${L("Проект создан: ", "Project created: ")}${project.name}`);
}

function hubAction(action) {
  const project = projectById(hubOpenProjectId);
  if (action === "create") {
    toggleCreateProjectForm(true);
    return;
  }
  if (action === "back") {
    hubOpenProjectId = null;
    renderHubProjects();
    return;
  }
  if (!project) return;
  if (action === "delete") {
    deleteProject(project.id);
    hubOpenProjectId = null;
    saveAll();
    if (projectWorkspaceShown() && !projectById(state.activeProjectId)) closeProjectWorkspace();
    renderChatList();
    renderSidebarProjects();
    renderHubProjects();
    showToast(L("Папка удалена", "Folder deleted"));
  } else if (action === "new-chat") {
    const chat = createNewChat(project.id);
    chat.title = project.name;
    saveAll();
    renderChatList();
    closeHubModal();
    showToast(`${L("Создан чат в проекте: ", "Created chat in project: ")}${project.name}`);
  } else if (action === "save-instructions") {
    const editor = el.hubProjectsContainer.querySelector("[data-hub-instructions]");
    project.instructions = editor ? editor.value : project.instructions;
    saveAll();
    showToast(L("Инструкции сохранены", "Instructions saved"));
  }
}

// --- the project composer's pickers ----------------------------------------------------

function syncProjectPickers() {
  const pairs = [
    [el.keyPickerLabel, el.projKeyLabel],
    [el.modelPickerLabel, el.projModelLabel],
    [el.effortToggleBtn, el.projEffortBtn],
  ];
  for (const [from, to] of pairs) {
    if (from && to && to.textContent !== from.textContent) to.textContent = from.textContent;
  }
  if (el.projEffortBtn && el.effortWrap) el.projEffortBtn.classList.toggle("hidden", el.effortWrap.classList.contains("hidden"));
}

const PROJECT_MENUS = [
  ["keyMenu", "projKeyPickerBtn", "keyPickerBtn"],
  ["modelMenu", "projModelPickerBtn", "modelPickerBtn"],
  ["effortMenu", "projEffortBtn", "effortWrap"],
];
function toggleProjectMenu(menuId, anchorId) {
  toggleComposerMenu(menuId, anchorId);
}
function restoreMenusToMainChat() {
  closeComposerMenus(false);
}

function wireHub() {
  on(el.closeHubModalBtn, "click", closeHubModal);
  on(el.workspaceHubModal, "click", (event) => {
    if (event.target === el.workspaceHubModal) closeHubModal();
  });
  on(el.hubProjectsTabBtn, "click", () => switchHubTab("projects"));
  on(el.hubPluginsTabBtn, "click", () => switchHubTab("plugins"));
  on(el.hubProjectsSearch, "input", renderHubProjects);
  on(el.hubCreateProjectBtn, "click", () => toggleCreateProjectForm());
  on(el.cancelCreateProjectBtn, "click", () => toggleCreateProjectForm(false));
  on(el.confirmCreateProjectBtn, "click", createProjectFromForm);
  on(el.hubProjectsContainer, "click", (event) => {
    const action = event.target.closest("[data-hub-action]");
    if (action) {
      hubAction(action.dataset.hubAction);
      return;
    }
    const card = event.target.closest("[data-hub-project]");
    if (card) {
      closeHubModal();
      openProjectWorkspace(card.dataset.hubProject);
      return;
    }
    const chat = event.target.closest("[data-hub-chat]");
    if (chat) {
      closeHubModal();
      activateChat(chat.dataset.hubChat);
    }
  });

  for (const [menuId, buttonId] of PROJECT_MENUS) {
    on(document.getElementById(buttonId), "click", (event) => {
      event.stopPropagation();
      toggleProjectMenu(menuId, buttonId);
    });
  }
  document.addEventListener("click", (event) => {
    for (const [menuId, projectId, mainId] of PROJECT_MENUS) {
      const menu = el[menuId];
      if (!menu || menu.classList.contains("hidden")) continue;
      const inside = [menu, document.getElementById(projectId), document.getElementById(mainId)].some((n) => n && n.contains(event.target));
      if (!inside) closeComposerMenus(false);
    }
  });
  const observer = new MutationObserver(syncProjectPickers);
  for (const node of [el.keyPickerLabel, el.modelPickerLabel, el.effortToggleBtn]) {
    if (node) observer.observe(node, { childList: true, characterData: true, subtree: true });
  }
  if (el.effortWrap) observer.observe(el.effortWrap, { attributes: true, attributeFilter: ["class"] });
  syncProjectPickers();
}

wireProjectWorkspace();
wireHub();
