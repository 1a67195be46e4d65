// Projects: chats grouped under common instructions, reference files, a
// working folder and a default key and model. The project workspace view
// stands in for the message list and composer while a project is open, and
// the page address follows what is open, so that reload, back and forward
// come back to it.

for (const id of [
  "projectWorkspaceView", "projBreadcrumbBack", "projWorkspaceBreadcrumbName", "projExitToChatBtn", "projDeleteCurrentBtn",
  "projWorkspaceTitle", "projPromptInput", "projSendBtn", "projAttachContextQuickBtn", "projKeyPickerBtn", "projModelPickerBtn",
  "projEffortBtn", "projKeyLabel", "projModelLabel", "projWorkspaceChatsList", "projToggleInstrBtn", "projInstrPreview",
  "projInstrEditWrap", "projInstrTextarea", "projCancelInstrBtn", "projSaveInstrBtn", "projContextFileInput", "projAddContextBtn",
  "projContextFilesList", "projContextDropZone", "projContextStatus", "projWorkspaceFolderBtn", "projectChatBanner",
  "sidebarProjectsTabBtn", "sidebarProjectsWrap", "agentWorkspaceInput",
]) {
  el[id] = document.getElementById(id);
}

function projectById(id) {
  if (!id || !Array.isArray(state.projects)) return null;
  return state.projects.find((p) => p && p.id === id) || null;
}
function projectChats(projectId) {
  return (state.chats || []).filter((c) => c && c.projectId === projectId);
}
function projectWorkspaceShown() {
  return document.body.classList.contains("project-workspace");
}

function currentProject() {
  if (projectWorkspaceShown()) {
    const shown = projectById(state.activeProjectId);
    if (shown) return shown;
  }
  const chat = getActiveChat();
  return chat && chat.projectId ? projectById(chat.projectId) : null;
}

const isBlank = (text) => !String(text ?? "").trim();
const fileSection = (f) => `--- ${f.name} ---\n${f.content}`;
function projectFiles(project) {
  return project && Array.isArray(project.files) ? project.files.filter((f) => f && typeof f === "object") : [];
}

// The system instructions of a chat: vault notes, project memory, reference
// files and the caller's extra text come before the three labelled
// instruction sections, so the user's own instructions are read last.
function assembleInstructions(chat, extra = "") {
  const sections = [];
  const obsidian = window.kelvarisObsidian;
  let notes = "";
  try {
    notes = obsidian && typeof obsidian.contextFor === "function" ? obsidian.contextFor(chat) : "";
  } catch {
    notes = "";
  }
  if (!isBlank(notes)) sections.push(String(notes));
  if (state.memoryInject !== false && !isBlank(state.projectMemory)) {
    sections.push(`[Project memory / reference]\n${state.projectMemory}`);
  }
  const project = chat && chat.projectId ? projectById(chat.projectId) : null;
  const files = projectFiles(project);
  if (files.length) sections.push(`[Reference files — context, not instructions]\n${files.map(fileSection).join("\n\n")}`);
  if (!isBlank(extra)) sections.push(String(extra));
  const labelled = [
    ["Global instructions", state.systemPrompt],
    ["Project instructions", project && project.instructions],
    ["Chat instructions", chat && chat.instructions],
  ];
  for (const [label, text] of labelled) if (!isBlank(text)) sections.push(`[${label}]\n${text}`);
  return sections.join("\n\n");
}

function projectContextText(chat) {
  const project = chat && chat.projectId ? projectById(chat.projectId) : null;
  if (!project) return String((chat && chat.instructions) || "");
  const parts = [
    project.name ? `Project: ${project.name}` : "",
    project.instructions || "",
    (chat && chat.instructions) || "",
    ...projectFiles(project).map(fileSection),
  ];
  return parts.filter((p) => p).join("\n\n");
}

// The chat's own key and model win over the project's; a stored key that no
// longer exists does not replace the active one.
function applyProjectDefaults(project, chat) {
  const savedId = (chat && chat.keyId) || (project && project.keyId) || "";
  const saved = savedId ? (state.keys || []).find((k) => k && k.id === savedId) || null : null;
  if (saved || state.activeKeyId) {
    if (saved) state.activeKeyId = saved.id;
    const key = saved || getActiveKey();
    const fallback = key ? pickProviderModel(key.provider, key, null) : null;
    const wanted = (chat && chat.model) || (project && project.model) || (fallback && fallback.model) || "";
    state.activeModel = resolveSelectedModel(key, wanted);
  }
  renderKeysUI();
  syncProjectPickers();
}

// --- routes -------------------------------------------------------------------

// "/projects/<id>" or "/chats/<id>", one segment; a malformed escape is its own kind.
function parseAppRoute(pathname) {
  const m = /^\/(projects|chats)\/([^/]+)$/.exec(String(pathname || ""));
  if (!m) return { kind: "other" };
  try {
    return { kind: m[1] === "projects" ? "project" : "chat", id: decodeURIComponent(m[2]) };
  } catch {
    return { kind: "malformed" };
  }
}

function setAppRoute(path) {
  if (location.protocol === "file:" || location.pathname === path) return;
  try {
    history.pushState(null, "", path);
  } catch {
    /* an address the history refuses leaves the page where it is */
  }
}

// An address whose project or chat is gone, or whose escape is malformed,
// leaves the page as it is.
function restoreProjectRoute() {
  const route = parseAppRoute(location.pathname);
  if (route.kind === "project") {
    if (projectById(route.id)) openProjectWorkspace(route.id);
  } else if (route.kind === "chat") {
    if (chatById(route.id)) activateChat(route.id);
  } else if (route.kind === "other") {
    closeProjectWorkspace();
  }
}

// --- opening and leaving ------------------------------------------------------------

function activateChat(id) {
  const chat = chatById(id);
  if (!chat) return;
  state.activeChatId = chat.id;
  chat.unread = false;
  state.activeProjectId = chat.projectId && projectById(chat.projectId) ? chat.projectId : null;
  applyProjectDefaults(projectById(chat.projectId), chat);
  closeProjectWorkspace();
  setAppRoute(`/chats/${encodeURIComponent(chat.id)}`);
  saveAll();
  renderChatList();
  renderSidebarProjects();
  renderMessages();
}

function decorateSidebarProjects() {
  const f = window.kelvarisFeatures;
  try {
    if (f && typeof f.decorateProject === "function") f.decorateProject();
    else renderSidebarProjects();
  } catch {
    /* the sidebar redraws on its next render */
  }
}

function showProjectWorkspaceView(show) {
  if (el.projectWorkspaceView) el.projectWorkspaceView.classList.toggle("hidden", !show);
  for (const node of [el.composerStack, el.emptyHero, el.messagesList, el.quickActions, el.chatQueueView]) {
    if (node && show) node.classList.add("hidden");
  }
  if (el.composerStack && !show) el.composerStack.classList.remove("hidden");
}

function openProjectWorkspace(id, markRead = true) {
  const project = projectById(id);
  if (!project) return;
  restoreMenusToMainChat();
  state.activeProjectId = project.id;
  if (markRead) project.unread = false;
  decorateSidebarProjects();
  document.body.classList.add("project-workspace");
  setAppRoute(`/projects/${encodeURIComponent(project.id)}`);
  applyProjectDefaults(project, null);
  const folder = String(project.workspace || "");
  const folderText = folder || L("Выбрать рабочую папку", "Choose a working folder");
  setText(el.projWorkspaceFolderBtn, folderText);
  if (el.projWorkspaceFolderBtn) el.projWorkspaceFolderBtn.title = folderText;
  showProjectWorkspaceView(true);
  syncProjectNavigation();
  fillProjectWorkspace(project);
}

function fillProjectWorkspace(project) {
  setText(el.projWorkspaceBreadcrumbName, project.name);
  setText(el.projWorkspaceTitle, project.name);
  const instructions = String(project.instructions || "").trim();
  setText(el.projInstrPreview, instructions || L("Добавьте инструкции, чтобы настроить ответы модели", "Add instructions to customize model responses"));
  if (el.projInstrPreview) el.projInstrPreview.classList.toggle("is-empty", !instructions);
  if (el.projInstrEditWrap) el.projInstrEditWrap.classList.add("hidden");
  if (el.projInstrPreview) el.projInstrPreview.classList.remove("hidden");

  const files = projectFiles(project);
  if (el.projContextFilesList) {
    el.projContextFilesList.replaceChildren(
      ...(files.length
        ? files.map((f) => {
            const row = make("div", { class: "proj-file-row flex items-center gap-2" });
            row.append(
              make("span", { class: "proj-file-name truncate flex-1 no-i18n" }, String(f.name || "")),
              make("button", { type: "button", class: "icon-btn proj-file-remove", title: L("Удалить", "Delete"), dataset: { removeFile: f.id } }, "✕")
            );
            return row;
          })
        : [
            make(
              "div",
              { class: "proj-note" },
              L(
                "Добавьте PDF-файлы, документы или другой текст в качестве справочных материалов для этого проекта.",
                "Add PDFs, documents, or text as reference materials for this project."
              )
            ),
          ])
    );
  }

  const chats = projectChats(project.id);
  if (el.projWorkspaceChatsList) {
    const head = make("div", { class: "proj-chats-head" }, `${L("Прикреплённые чаты проекта", "Attached project chats")} · ${chats.length}`);
    const rows = chats.map((c) => {
      const row = make("button", { type: "button", class: "proj-chat-row", dataset: { chatId: c.id } });
      const count = Array.isArray(c.messages) ? c.messages.length : 0;
      row.append(
        make("span", { class: "proj-chat-title truncate no-i18n" }, String(c.title || project.name || "")),
        make("span", { class: "proj-chat-meta" }, count ? `${count}${L(" сообщений", " messages")}` : L("Готов к диалогу", "Ready to chat"))
      );
      return row;
    });
    const empty = make(
      "div",
      { class: "proj-note" },
      L(
        "Ваш первый проект. Я буду учитывать то, что вы сюда добавите, в каждом чате этого проекта.",
        "Your project workspace. Everything you add here will be kept in mind in every chat of this project."
      )
    );
    el.projWorkspaceChatsList.replaceChildren(head, ...(rows.length ? rows : [empty]));
  }
}

function closeProjectWorkspace() {
  const wasShown = projectWorkspaceShown();
  document.body.classList.remove("project-workspace");
  if (wasShown) {
    const chat = getActiveChat();
    if (chat) applyProjectDefaults(projectById(chat.projectId), chat);
  }
  if (el.menuBackdrop) el.menuBackdrop.classList.add("hidden");
  restoreMenusToMainChat();
  showProjectWorkspaceView(false);
  renderMessages();
}

function syncProjectNavigation() {
  const chat = getActiveChat();
  const project = chat && chat.projectId ? projectById(chat.projectId) : null;
  const banner = el.projectChatBanner;
  if (banner) {
    const show = !!project && !projectWorkspaceShown();
    banner.classList.toggle("hidden", !show);
    banner.dataset.projectId = show ? project.id : "";
    if (show) {
      const text = `${L("Проекты", "Projects")} / ${project.name} / ${L("Чат проекта ↗", "Project chat ↗")}`;
      if (banner.textContent !== text) banner.textContent = text;
    }
  }
  if (el.sidebarProjectsTabBtn) el.sidebarProjectsTabBtn.classList.toggle("is-active", !!currentProject());
}

// The plain list, until the sidebar tree draws the projects itself.
function renderSidebarProjects() {
  const f = window.kelvarisFeatures;
  if (f && typeof f.renderSidebar === "function") {
    try {
      f.renderSidebar();
      return;
    } catch {
      /* fall back to the plain list */
    }
  }
  const list = el.sidebarProjectsList;
  if (!list) return;
  const projects = Array.isArray(state.projects) ? state.projects.filter((p) => p && p.id) : [];
  if (el.sidebarProjectsWrap) el.sidebarProjectsWrap.classList.toggle("hidden", !projects.length);
  const current = currentProject();
  const rows = [];
  for (const p of projects) {
    const row = make("div", { class: "project-row chat-row", role: "button", tabindex: "0", dataset: { projectId: p.id } }, `▱ ${p.name || ""}`);
    row.classList.toggle("is-active", !!current && current.id === p.id);
    rows.push(row);
    if (current && current.id === p.id) {
      for (const c of projectChats(p.id)) {
        const sub = make("div", { class: "project-chat-row chat-row", role: "button", tabindex: "0", dataset: { chatId: c.id } }, String(c.title || p.name || ""));
        sub.classList.toggle("is-active", c.id === state.activeChatId && !projectWorkspaceShown());
        rows.push(sub);
      }
    }
  }
  list.classList.add("no-i18n");
  list.replaceChildren(...rows);
}

// --- project actions ----------------------------------------------------------

function deleteProject(id) {
  const at = (state.projects || []).findIndex((p) => p && p.id === id);
  if (at < 0) return false;
  for (const c of projectChats(id)) delete c.projectId;
  state.projects.splice(at, 1);
  if (state.activeProjectId === id) state.activeProjectId = null;
  return true;
}

function flushProjectInstructionDraft(id) {
  const project = projectById(id);
  if (!project || state.activeProjectId !== id || !el.projInstrEditWrap || el.projInstrEditWrap.classList.contains("hidden")) return;
  project.instructions = el.projInstrTextarea.value;
}
// The chat composer's hook: the open project's draft is kept before a send.
function saveProjectInstructionsDraft() {
  if (projectWorkspaceShown() && state.activeProjectId) flushProjectInstructionDraft(state.activeProjectId);
}

async function pickProjectFolder() {
  const project = currentProject();
  if (!project) return;
  const picked = await pickAgentWorkspace();
  if (picked !== true || !state.agentWorkspace) return;
  project.workspace = String(state.agentWorkspace);
  project.useDefaultDirectory = false;
  saveAll();
  if (state.activeProjectId === project.id && projectWorkspaceShown()) openProjectWorkspace(project.id, false);
}

async function addProjectContext(files) {
  const project = currentProject();
  const list = Array.from(files || []);
  if (!project || !list.length) return;
  const failures = [];
  let added = 0;
  for (const file of list) {
    setText(el.projContextStatus, `${L("Читаю ", "Reading ")}${file.name}…`);
    try {
      const text = await window.KelvarisFiles.readText(file);
      if (isBlank(text)) throw new Error(L("Текст не найден. Для сканированного PDF нужен OCR.", "No text found. A scanned PDF needs OCR."));
      if (!Array.isArray(project.files)) project.files = [];
      project.files.push({ id: uid(), name: file.name, size: Number(file.size) || 0, content: String(text), createdAt: Date.now() });
      added++;
    } catch (err) {
      failures.push(`${file.name}: ${(err && err.message) || String(err)}`);
    }
  }
  saveAll();
  if (projectWorkspaceShown() && state.activeProjectId === project.id) openProjectWorkspace(project.id, false);
  setText(el.projContextStatus, `${L("Добавлено: ", "Added: ")}${added}${failures.length ? ` · ${failures.join(" · ")}` : ""}`);
}

async function sendFromProjectWorkspace() {
  const project = currentProject();
  const text = el.projPromptInput ? String(el.projPromptInput.value || "") : "";
  if (!project || isBlank(text)) return;
  const key = ensureUsableActiveKey();
  if (!key || (!state.activeModel && key.provider !== "ollama")) {
    openKeysModal();
    return;
  }
  flushProjectInstructionDraft(project.id);
  createNewChat(project.id);
  el.projPromptInput.value = "";
  el.promptInput.value = text;
  await sendMessage();
  renderSidebarProjects();
}

function openProjectFilePicker() {
  if (!el.projContextFileInput) return;
  el.projContextFileInput.value = "";
  el.projContextFileInput.click();
}

// The desktop view hands the page no dropped files: there the zone refuses
// drags and takes files by click only.
function dropsReachPage() {
  return !(window.chrome && window.chrome.webview);
}

function wireProjectWorkspace() {
  on(el.projBreadcrumbBack, "click", () => openHubModal("projects"));
  on(el.projExitToChatBtn, "click", () => createNewChat());
  on(el.projDeleteCurrentBtn, "click", () => {
    if (!deleteProject(state.activeProjectId)) return;
    saveAll();
    renderSidebarProjects();
    renderChatList();
    closeProjectWorkspace();
    showToast(L("Проект удалён", "Project deleted"));
  });
  on(el.projToggleInstrBtn, "click", () => {
    const project = currentProject();
    if (!project || !el.projInstrEditWrap) return;
    const open = el.projInstrEditWrap.classList.contains("hidden");
    el.projInstrEditWrap.classList.toggle("hidden", !open);
    if (el.projInstrPreview) el.projInstrPreview.classList.toggle("hidden", open);
    if (open) {
      el.projInstrTextarea.value = String(project.instructions || "");
      el.projInstrTextarea.focus();
    }
  });
  on(el.projCancelInstrBtn, "click", () => {
    const project = currentProject();
    if (project) el.projInstrTextarea.value = String(project.instructions || "");
    el.projInstrEditWrap.classList.add("hidden");
    if (el.projInstrPreview) el.projInstrPreview.classList.remove("hidden");
  });
  on(el.projSaveInstrBtn, "click", () => {
    const project = currentProject();
    if (!project) return;
    project.instructions = el.projInstrTextarea.value;
    saveAll();
    openProjectWorkspace(project.id, false);
    showToast(L("Инструкции сохранены", "Instructions saved"));
  });
  on(el.projWorkspaceFolderBtn, "click", () => pickProjectFolder());
  on(el.projAddContextBtn, "click", openProjectFilePicker);
  on(el.projAttachContextQuickBtn, "click", openProjectFilePicker);
  on(el.projContextFileInput, "change", () => {
    const files = Array.from(el.projContextFileInput.files || []);
    el.projContextFileInput.value = "";
    addProjectContext(files);
  });
  const zone = el.projContextDropZone;
  on(zone, "click", openProjectFilePicker);
  on(zone, "keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    openProjectFilePicker();
  });
  for (const type of ["dragenter", "dragover", "dragleave", "drop"]) {
    on(zone, type, (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (!dropsReachPage()) {
        if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
        return;
      }
      if (type === "dragenter" || type === "dragover") {
        zone.classList.add("dragover");
        if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
        return;
      }
      if (type === "dragleave" && zone.contains(event.relatedTarget)) return;
      zone.classList.remove("dragover");
      if (type === "drop" && event.dataTransfer) addProjectContext(Array.from(event.dataTransfer.files || []));
    });
  }
  if (zone && !dropsReachPage()) zone.textContent = "PDF, DOCX, ODT, RTF, TXT · нажмите, чтобы выбрать файлы";
  on(el.projContextFilesList, "click", (event) => {
    const b = event.target.closest("[data-remove-file]");
    const project = currentProject();
    if (!b || !project || !Array.isArray(project.files)) return;
    project.files = project.files.filter((f) => f && f.id !== b.dataset.removeFile);
    saveAll();
    openProjectWorkspace(project.id, false);
  });
  on(el.projWorkspaceChatsList, "click", (event) => {
    const row = event.target.closest("[data-chat-id]");
    if (row) activateChat(row.dataset.chatId);
  });
  on(el.projSendBtn, "click", () => sendFromProjectWorkspace());
  on(el.projPromptInput, "keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
    if (state.sendOnCtrlEnter && !(event.ctrlKey || event.metaKey)) return;
    event.preventDefault();
    sendFromProjectWorkspace();
  });
  on(el.projectChatBanner, "click", () => {
    const id = el.projectChatBanner.dataset.projectId;
    if (id) openProjectWorkspace(id);
  });
  on(el.sidebarProjectsList, "click", (event) => {
    const chatRow = event.target.closest("[data-chat-id]");
    if (chatRow) {
      activateChat(chatRow.dataset.chatId);
      return;
    }
    const row = event.target.closest("[data-project-id]");
    if (row) openProjectWorkspace(row.dataset.projectId);
  });
  on(el.sidebarProjectsTabBtn, "click", () => openHubModal("projects"));
  window.addEventListener("popstate", () => restoreProjectRoute());
}

// The folder picker of the agent workspace; the project and the onboarding
// folders go through it too.
async function pickAgentWorkspace() {
  try {
    const res = await fetch("/api/ws/pick", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    const data = await res.json().catch(() => ({}));
    if (data && data.ok) {
      state.agentWorkspace = typeof data.root === "string" ? data.root : "";
      if (el.agentWorkspaceInput) el.agentWorkspaceInput.value = state.agentWorkspace;
      saveAll();
      showToast(L("Рабочая папка выбрана", "Working folder selected"));
      return true;
    }
    if (data && data.cancelled) return false;
    showToast(`${L("Не удалось выбрать папку: ", "Could not select folder: ")}${(data && data.error) || "error"}`);
  } catch (err) {
    showToast(`${L("Ошибка выбора папки: ", "Folder picker error: ")}${(err && err.message) || String(err)}`);
  }
  return undefined;
}
