// The projects view, a project's detail view and its plan card. Projects live
// in the history document; the plan card binds, edits, saves and drafts the
// project's plan note through the host's project-notes interface.

const projectsUi = { current: "", search: "", instructionsOpen: false };

const hexaProjectList = () => (Array.isArray(hexaData.projects) ? hexaData.projects : []);
const projectApiLabel = (api) => (api === "Ollama Local" ? "Ollama" : String(api || ""));
const projectModeName = (mode) => (mode === "Plan" ? L("План", "Plan") : mode === "Agent" ? L("Агент", "Agent") : L("Чат", "Chat"));

function planButton(label, onClick, className = "hx-plan-btn") {
  const b = make("button", className, label);
  b.type = "button";
  on(b, "click", onClick);
  return b;
}

// The page's own question dialog (the desktop view shows no script dialogs).
function askHexaPlan(text) {
  return new Promise((resolve) => {
    const shade = make("div", "hx-plan-ask");
    shade.setAttribute("role", "dialog");
    shade.setAttribute("aria-modal", "true");
    const box = make("div", "hx-plan-ask-box");
    box.append(make("p", "hx-plan-ask-text", text));
    const row = make("div", "hx-plan-ask-row");
    const done = (answer) => {
      shade.remove();
      resolve(answer);
    };
    const yes = planButton(L("Отменить изменения", "Discard changes"), () => done(true), "hx-plan-btn hx-plan-danger");
    const no = planButton(L("Остаться", "Keep editing"), () => done(false));
    row.append(no, yes);
    box.append(row);
    shade.append(box);
    on(shade, "keydown", (e) => {
      if (e.key === "Escape") done(false);
    });
    (el("hxDialogs") || document.body).append(shade);
    no.focus();
  });
}

// --- projects view ---------------------------------------------------------------

function createHexaProject(fields = {}) {
  const name = wellFormedText(newProjectName(fields.name, hexaProjectList().length));
  if (projectByName(name)) {
    showToast(L("Проект с таким названием уже существует", "A project with this name already exists"));
    return null;
  }
  const project = {
    id: newId("pr_"),
    name,
    desc: wellFormedText(String(fields.desc || "").trim()),
    instructions: wellFormedText(String(fields.instructions || "").trim()),
    api: "OpenCode",
    model: "",
    chats: [{ id: "pc_" + Date.now(), title: name, status: "Ready to chat", project: name, api: "OpenCode", model: "", messages: [] }],
    files: [],
  };
  bindDefaultPlan(project);
  hexaProjectList().unshift(project);
  saveHexaHistory();
  renderSidebar();
  showToast(L("Проект «" + name + "» создан", "Project “" + name + "” created"));
  openHexaProject(name);
  return project;
}

function drawProjectsView() {
  const root = el("hxProjectsRoot");
  if (!root) return;
  root.replaceChildren();
  root.append(make("h2", "hx-plan-title", L("Проекты", "Projects")));
  const search = make("input", "hx-plan-input");
  search.id = "hxProjectSearch";
  search.type = "search";
  search.placeholder = L("Поиск проектов", "Search projects");
  search.value = projectsUi.search;
  const grid = make("div", "hx-project-grid");
  grid.id = "hxProjectGrid";
  const fill = () => {
    const q = projectsUi.search.toLowerCase();
    grid.replaceChildren();
    for (const project of hexaProjectList()) {
      if (!project || (q && !String(project.name || "").toLowerCase().includes(q))) continue;
      const card = make("button", "hx-project-card");
      card.type = "button";
      card.dataset.project = project.name;
      card.append(make("span", "hx-project-card-name", project.name));
      if (project.desc) card.append(make("span", "hx-project-card-desc", project.desc));
      const count = Array.isArray(project.chats) ? project.chats.length : 0;
      card.append(make("span", "hx-project-card-meta", L("Чатов: ", "Chats: ") + count));
      on(card, "click", () => openHexaProject(project.name));
      grid.append(card);
    }
    if (!grid.childElementCount) grid.append(make("p", "hx-plan-muted", L("Проектов не найдено", "No projects found")));
  };
  on(search, "input", () => {
    projectsUi.search = search.value;
    fill();
  });
  fill();

  const form = make("form", "hx-project-form");
  form.id = "hxNewProjectForm";
  form.append(make("h3", "hx-plan-subtitle", L("Новый проект", "New project")));
  const name = make("input", "hx-plan-input");
  name.id = "hxNewProjectName";
  name.placeholder = L("Название", "Name");
  const desc = make("input", "hx-plan-input");
  desc.id = "hxNewProjectDesc";
  desc.placeholder = L("Описание", "Description");
  const instructions = make("textarea", "hx-plan-input hx-plan-area");
  instructions.id = "hxNewProjectInstructions";
  instructions.placeholder = L("Инструкции для модели", "Instructions for the model");
  const submit = make("button", "hx-plan-btn hx-plan-primary", L("Создать проект", "Create project"));
  submit.type = "submit";
  submit.id = "hxCreateProjectBtn";
  form.append(name, desc, instructions, submit);
  on(form, "submit", (e) => {
    e.preventDefault();
    if (createHexaProject({ name: name.value, desc: desc.value, instructions: instructions.value })) form.reset();
  });
  root.append(search, grid, form);
}

// --- project detail --------------------------------------------------------------

function openHexaProject(name) {
  let project = projectByName(name);
  if (!project) {
    project = { id: newId("pr_"), name: wellFormedText(String(name || "")), desc: "", instructions: "", api: "OpenCode", model: "", chats: [], files: [] };
    bindDefaultPlan(project);
    hexaProjectList().unshift(project);
    saveHexaHistory();
    renderSidebar();
  }
  projectsUi.current = project.name;
  state.detailProject = project.name;
  projectsUi.instructionsOpen = false;
  state.project = project.name;
  if (state.activeView === "projectDetail") drawProjectDetail();
  else showView("projectDetail");
}

const currentHexaProject = () => (projectsUi.current ? projectByName(projectsUi.current) : null);

function renameHexaProject(project, wanted) {
  const name = wellFormedText(collapseBlanks(wanted));
  if (!name || name === project.name) return false;
  if (projectByName(name)) {
    showToast(L("Проект с таким названием уже существует", "A project with this name already exists"));
    return false;
  }
  const old = project.name;
  project.name = name;
  const lists = [hexaData.chats, hexaData.pinned, hexaData.agents, project.chats];
  for (const list of lists) for (const item of Array.isArray(list) ? list : []) if (item && item.project === old) item.project = name;
  for (const other of hexaProjectList()) for (const chat of Array.isArray(other.chats) ? other.chats : []) if (chat && chat.project === old) chat.project = name;
  if (projectsUi.current === old) projectsUi.current = name;
  if (state.project === old) state.project = name;
  saveHexaHistory();
  renderSidebar();
  showToast(L("Проект переименован в «" + name + "»", "Project renamed to “" + name + "”"));
  return true;
}

function projectModelOf(project) {
  const models = connectedModels();
  if (project && project.model) {
    const byName = models.find((m) => m.name === project.model) || models.find((m) => m.id === project.model);
    if (byName) return byName;
  }
  return null;
}

function openMenuBelow(anchor, items) {
  closePlanMenus();
  const menu = make("div", "hx-plan-menu");
  menu.setAttribute("role", "menu");
  for (const [label, fn] of items) {
    const item = planButton(label, () => {
      closePlanMenus();
      fn();
    }, "hx-plan-menu-item");
    item.setAttribute("role", "menuitem");
    menu.append(item);
  }
  document.body.append(menu);
  const r = anchor.getBoundingClientRect();
  placeInside(menu, r.left, r.bottom + 4);
  const first = menu.querySelector("button");
  if (first) first.focus();
  on(menu, "keydown", (e) => {
    if (e.key === "Escape") closePlanMenus();
  });
  return menu;
}
function closePlanMenus() {
  for (const m of document.querySelectorAll(".hx-plan-menu")) m.remove();
}

function drawProjectDetail() {
  const root = el("hxProjectDetailRoot");
  if (!root) return;
  const project = currentHexaProject();
  root.replaceChildren();
  if (!project) return;

  const head = make("div", "hx-project-head");
  const name = make("input", "hx-project-name");
  name.id = "hxProjectName";
  name.value = project.name;
  name.setAttribute("aria-label", L("Название проекта", "Project name"));
  on(name, "keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (!renameHexaProject(project, name.value)) name.value = project.name;
      else drawProjectDetail();
    } else if (e.key === "Escape") {
      e.preventDefault();
      name.value = project.name;
      name.blur();
    }
  });
  on(name, "blur", () => {
    if (name.value !== project.name && name.isConnected) {
      if (!renameHexaProject(project, name.value)) name.value = project.name;
    }
  });
  head.append(name);
  if (project.desc) head.append(make("p", "hx-plan-muted", project.desc));
  root.append(head);

  // Provider, model, mode and folder.
  const facts = make("div", "hx-project-facts");
  const apiBtn = planButton(L("Провайдер: ", "Provider: ") + projectApiLabel(project.api), () => {
    const names = new Set(["OpenCode"]);
    for (const m of connectedModels()) if (m.providerName) names.add(m.providerName);
    if (project.api) names.add(project.api);
    openMenuBelow(apiBtn, [...names].map((api) => [projectApiLabel(api), () => {
      project.api = api;
      saveHexaHistory();
      drawProjectDetail();
    }]));
  });
  apiBtn.id = "hxProjectApiBtn";
  const model = projectModelOf(project);
  const modelBtn = planButton(L("Модель: ", "Model: ") + (model ? model.name : "—"), () => {
    const models = connectedModels();
    if (!models.length) {
      openMenuBelow(modelBtn, [[L("Подключите провайдера", "Connect a provider"), () => {}]]);
      return;
    }
    openMenuBelow(modelBtn, models.map((m) => [m.name, () => {
      project.model = m.name;
      project.api = m.providerName || project.api;
      saveHexaHistory();
      drawProjectDetail();
    }]));
  });
  modelBtn.id = "hxProjectModelBtn";
  const modeBtn = planButton(projectModeName(project.mode || hexaData.mode) + " ⌄", () => {
    openMenuBelow(modeBtn, HEXA_MODES.map((mode) => [projectModeName(mode), () => {
      project.mode = mode;
      saveHexaHistory();
      drawProjectDetail();
    }]));
  });
  modeBtn.id = "hxProjectModeBtn";
  const folderBtn = planButton(project.workspace || L("Выбрать рабочую папку", "Choose working folder"), () => pickProjectFolder(project));
  folderBtn.id = "hxProjectFolderBtn";
  const accessBtn = planButton(accessShortLabel(), () =>
    openAccessMenu(accessBtn, { project, setAgentMode: () => {
      project.mode = "Agent";
      saveHexaHistory();
      drawProjectDetail();
    } }));
  accessBtn.id = "hxProjectAccessBtn";
  on(accessBtn, "click", (e) => e.stopPropagation());
  facts.append(apiBtn, modelBtn, modeBtn, folderBtn, accessBtn);
  root.append(facts);

  // Instructions.
  const instr = make("section", "hx-plan-section");
  instr.append(make("h3", "hx-plan-subtitle", L("Инструкции", "Instructions")));
  if (projectsUi.instructionsOpen) {
    const area = make("textarea", "hx-plan-input hx-plan-area");
    area.id = "hxProjectInstructions";
    area.value = project.instructions || "";
    const save = planButton(L("Сохранить", "Save"), () => {
      project.instructions = wellFormedText(area.value.trim());
      projectsUi.instructionsOpen = false;
      saveHexaHistory();
      showToast(L("Инструкции проекта сохранены", "Project instructions saved"));
      drawProjectDetail();
    }, "hx-plan-btn hx-plan-primary");
    save.id = "hxProjectInstructionsSave";
    instr.append(area, save);
  } else {
    instr.append(make("p", project.instructions ? "hx-plan-text" : "hx-plan-muted", project.instructions || L("Добавьте инструкции, чтобы настроить ответы модели", "Add instructions to customize model responses")));
    const edit = planButton(L("Изменить", "Edit"), () => {
      projectsUi.instructionsOpen = true;
      drawProjectDetail();
    });
    edit.id = "hxProjectInstructionsEdit";
    instr.append(edit);
  }
  root.append(instr);

  // Context files: only their names are kept.
  const files = make("section", "hx-plan-section");
  files.append(make("h3", "hx-plan-subtitle", L("Материалы", "Context files")));
  const list = make("ul", "hx-plan-files");
  for (const f of Array.isArray(project.files) ? project.files : []) list.append(make("li", "", f));
  const picker = make("input");
  picker.type = "file";
  picker.multiple = true;
  picker.hidden = true;
  picker.id = "hxProjectFilesInput";
  on(picker, "change", () => {
    const names = [...(picker.files || [])].map((f) => wellFormedText(f.name));
    if (!names.length) return;
    project.files = (Array.isArray(project.files) ? project.files : []).concat(names);
    saveHexaHistory();
    showToast(L("Материалы добавлены в контекст проекта", "Files added to the project context"));
    drawProjectDetail();
  });
  files.append(list, picker, planButton(L("Добавить файлы", "Add files"), () => picker.click()));
  root.append(files);

  // The project's chats.
  const chats = make("section", "hx-plan-section");
  const chatList = Array.isArray(project.chats) ? project.chats : [];
  chats.append(make("h3", "hx-plan-subtitle", L("Чаты проекта (", "Attached project chats (") + chatList.length + ")"));
  const rows = make("div", "hx-project-chats");
  rows.id = "hxProjectChats";
  for (const chat of chatList) {
    if (!chat) continue;
    const row = planButton("", () => openHexaProjectChat(project, chat), "hx-project-chat");
    row.append(make("span", "hx-project-chat-title", chat.title || L("Новый чат", "New chat")), make("span", "hx-plan-muted", chat.status || ""));
    rows.append(row);
  }
  const add = planButton(L("+ Чат", "+ Chat"), () => {
    chatList.push({ id: "pc_" + Date.now(), title: project.name + " #" + (chatList.length + 1), status: "Ready to chat", project: project.name, api: project.api || "", model: project.model || "", messages: [] });
    project.chats = chatList;
    saveHexaHistory();
    renderSidebar();
    drawProjectDetail();
  });
  add.id = "hxProjectAddChat";
  chats.append(rows, add);
  root.append(chats);

  // The project composer.
  const composer = make("div", "hx-project-composer");
  const input = make("textarea", "hx-plan-input hx-plan-area");
  input.id = "hxProjectInput";
  input.placeholder = L("Сообщение для проекта", "Message to the project");
  on(input, "keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendProjectPrompt(project);
    }
  });
  const send = planButton(L("Отправить", "Send"), () => sendProjectPrompt(project), "hx-plan-btn hx-plan-primary");
  send.id = "hxProjectSendBtn";
  composer.append(input, send);
  root.append(composer);

  root.append(drawPlanCard(project));
}

// The composer's folder choice for a project, then the detail view again.
async function pickProjectFolder(project) {
  await pickAccessFolder(project);
  if (currentHexaProject() === project) drawProjectDetail();
}

function openHexaProjectChat(project, chat) {
  openConversation(chat.id);
}

// The project composer starts a new project chat and queues the turn.
function sendProjectPrompt(project, mode) {
  const input = el("hxProjectInput");
  const text = input ? input.value.trim() : "";
  if (!text) {
    if (input) input.focus();
    return false;
  }
  const model = projectModelOf(project) || currentModel();
  if (!model) {
    showToast(L("Сначала подключите аккаунт и выберите модель", "Connect an account and choose a model first"));
    return false;
  }
  const chat = {
    id: newId("pc_"),
    title: wellFormedText(projectChatTitle(text)),
    status: "Active • " + model.name,
    project: project.name,
    api: model.providerName || project.api || "Kelvaris",
    model: model.name,
    messages: [],
  };
  if (!Array.isArray(project.chats)) project.chats = [];
  project.chats.unshift(chat);
  input.value = "";
  let system = hexaSystemPrompt(project.name);
  if (project.instructions) system += "\n" + project.instructions;
  const files = Array.isArray(project.files) ? project.files : [];
  if (files.length) system += "\nФайлы проекта: " + files.join(", ");
  saveHexaHistory();
  renderSidebar();
  openHexaProjectChat(project, chat);
  const message = { role: "user", text: wellFormedText(text), displayText: wellFormedText(text), copyText: wellFormedText(text), images: [] };
  queueHexaTurn(chat, message, model, system, model.effort, redrawConversation(chat), mode || project.mode || hexaData.mode);
  return true;
}

// --- the plan card ---------------------------------------------------------------

function planStatus(project, text) {
  planEditorOf(project).status = text;
  if (currentHexaProject() === project) drawPlanCardInPlace(project);
}

// Redraws the card alone, keeping the focus on the field that had it.
function drawPlanCardInPlace(project) {
  const old = el("hxPlanCard");
  if (!old) return;
  const focused = document.activeElement && old.contains(document.activeElement) ? document.activeElement.id : "";
  old.replaceWith(drawPlanCard(project));
  const again = focused && el(focused);
  if (again && !again.disabled) again.focus();
}

async function loadPlanEditor(project, status) {
  const binding = project.obsidianPlan;
  const editor = planEditorOf(project);
  if (!binding) return;
  const notes = planNotes();
  if (!notes) {
    editor.status = L("Интеграция Obsidian доступна в Kelvaris.", "Obsidian integration requires Kelvaris.");
    return;
  }
  editor.busy = true;
  try {
    const note = await notes.read(binding);
    if (!sameBinding(project.obsidianPlan, binding)) return;
    editor.note = note || null;
    editor.text = noteText(note);
    editor.loaded = true;
    editor.dirty = false;
    editor.status = status !== undefined ? status : editor.status;
  } catch (e) {
    editor.status = errorText(e);
  } finally {
    editor.busy = false;
    if (currentHexaProject() === project) drawPlanCardInPlace(project);
  }
}

async function planAction(project, work) {
  const editor = planEditorOf(project);
  if (editor.busy) return;
  editor.busy = true;
  drawPlanCardInPlace(project);
  try {
    await work(editor);
  } catch (e) {
    editor.status = errorText(e);
    showToast(editor.status);
  } finally {
    editor.busy = false;
    if (currentHexaProject() === project) drawPlanCardInPlace(project);
  }
}

async function confirmPlanDiscard(project) {
  const editor = planEditorOf(project);
  return !editor.dirty || (await askHexaPlan(L("Отменить несохранённые изменения плана?", "Discard unsaved plan changes?")));
}

async function bindProjectPlan(project, path) {
  if (!(await confirmPlanDiscard(project))) return;
  await planAction(project, async (editor) => {
    const vault = editor.pendingVault || (project.obsidianPlan && project.obsidianPlan.vault) || null;
    const typed = String(path || "").trim();
    if (!vault || !typed) {
      editor.status = L("Выберите vault и укажите путь к плану.", "Choose a vault and enter the plan path.");
      return;
    }
    const binding = { vault, path: planPathWithExtension(typed) };
    const note = await requirePlanNotes().read(binding);
    if (note && note.path) binding.path = note.path;
    project.obsidianPlan = binding;
    delete project.obsidianDisabled;
    Object.assign(editor, { loaded: true, note: note || null, text: noteText(note), dirty: false, pendingVault: null, pendingPath: "" });
    editor.status = note ? L("План привязан.", "Plan linked.") : L("Файл появится при сохранении или генерации плана.", "The file appears when the plan is saved or drafted.");
    saveHexaHistory();
  });
}

function drawPlanCard(project) {
  const editor = planEditorOf(project);
  const binding = project.obsidianPlan || null;
  const card = make("section", "hx-plan-card");
  card.id = "hxPlanCard";
  card.append(make("h3", "hx-plan-subtitle", L("План в Obsidian", "Obsidian plan")));
  const vault = editor.pendingVault || (binding && binding.vault) || null;
  const vaultLine = make("p", "hx-plan-muted", vault ? String(vault.path || vault.name || "") : L("Выберите папку хранилища проекта", "Choose a vault folder for this project"));
  vaultLine.id = "hxPlanVault";
  const path = make("input", "hx-plan-input");
  path.id = "hxPlanPath";
  path.setAttribute("aria-label", L("Путь к плану", "Plan path"));
  path.value = editor.pendingPath || (binding && binding.path) || defaultPlanPath(project);
  on(path, "input", () => {
    editor.pendingPath = path.value;
  });
  card.append(vaultLine, path);

  const busy = editor.busy;
  const actions = make("div", "hx-plan-actions");
  const act = (id, label, fn, enabled) => {
    const b = planButton(label, fn);
    b.id = id;
    b.disabled = busy || !enabled;
    actions.append(b);
    return b;
  };
  act("hxPlanChooseVault", L("Выбрать папку", "Choose folder"), () => choosePlanVault(project, "chooseVault", path.value), true);
  act("hxPlanConnectedVault", L("Подключённое хранилище", "Connected vault"), () => choosePlanVault(project, "useConnectedVault", path.value), true);
  act("hxPlanBind", L("Привязать", "Link"), () => bindProjectPlan(project, path.value), true);
  act("hxPlanReload", L("Перечитать", "Reload"), () => reloadProjectPlan(project), !!binding);
  act("hxPlanSave", L("Сохранить", "Save"), () => saveProjectPlan(project), !!binding && editor.loaded && editor.dirty);
  act("hxPlanOpen", L("Открыть в Obsidian ↗", "Open in Obsidian ↗"), () => openProjectPlan(project), !!binding && !editor.dirty);
  act("hxPlanUnlink", L("Отвязать", "Unlink"), () => unlinkProjectPlan(project), !!binding);
  act("hxPlanGenerate", L("Составить план", "Draft plan"), () => generateProjectPlan(project), !!binding && editor.loaded);
  card.append(actions);

  if (binding) {
    const area = make("textarea", "hx-plan-input hx-plan-area hx-plan-editor");
    area.id = "hxPlanText";
    area.value = editor.text;
    area.disabled = busy;
    area.setAttribute("aria-label", L("Текст плана", "Plan text"));
    on(area, "input", () => {
      editor.text = area.value;
      if (!editor.dirty) {
        editor.dirty = true;
        editor.status = L("Есть изменения", "Unsaved changes");
        const s = el("hxPlanStatus");
        if (s) s.textContent = editor.status;
        for (const id of ["hxPlanSave", "hxPlanOpen"]) {
          const b = el(id);
          if (b) b.disabled = id === "hxPlanOpen" || !editor.loaded;
        }
      }
    });
    on(area, "keydown", (e) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "s" || e.key === "S")) {
        e.preventDefault();
        if (editor.loaded && editor.dirty && !editor.busy) saveProjectPlan(project);
      }
    });
    card.append(area);
  }
  const status = make("p", "hx-plan-status", editor.status);
  status.id = "hxPlanStatus";
  status.setAttribute("role", "status");
  card.append(status);
  return card;
}

async function choosePlanVault(project, how, typedPath) {
  await planAction(project, async (editor) => {
    const vault = await requirePlanNotes()[how]();
    if (!vault) return;
    editor.pendingVault = vault;
    editor.pendingPath = String(typedPath || "").trim() || (project.obsidianPlan && project.obsidianPlan.path) || defaultPlanPath(project);
  });
}

async function reloadProjectPlan(project) {
  if (!(await confirmPlanDiscard(project))) return;
  planEditorOf(project).dirty = false;
  await loadPlanEditor(project, "");
}

async function saveProjectPlan(project) {
  await planAction(project, async (editor) => {
    const binding = project.obsidianPlan;
    const note = await requirePlanNotes().save(binding, editor.text, editor.note);
    Object.assign(editor, { note, text: noteText(note), dirty: false, loaded: true });
    editor.status = L("План записан в vault.", "The plan was written to the vault.");
  });
}

async function openProjectPlan(project) {
  await planAction(project, async (editor) => {
    const binding = project.obsidianPlan;
    const notes = requirePlanNotes();
    if (!(await notes.read(binding))) {
      editor.note = await notes.save(binding, "", null);
      editor.text = "";
      editor.loaded = true;
    }
    await notes.open(binding);
  });
}

async function unlinkProjectPlan(project) {
  if (!(await confirmPlanDiscard(project))) return;
  delete project.obsidianPlan;
  project.obsidianDisabled = true;
  planEditors.delete(String(project.id || ""));
  saveHexaHistory();
  if (currentHexaProject() === project) drawPlanCardInPlace(project);
}

function generateProjectPlan(project) {
  const editor = planEditorOf(project);
  if (editor.dirty) return planStatus(project, L("Сначала сохраните изменения плана.", "Save the plan changes first."));
  const input = el("hxProjectInput");
  if (!input || !input.value.trim()) return planStatus(project, L("Введите цель в поле сообщения проекта.", "Enter the goal in the project message box."));
  sendProjectPrompt(project, "Plan");
}

// A shown project whose editor is clean and idle follows the plan on disk.
function refreshShownPlan() {
  const project = state.activeView === "projectDetail" ? currentHexaProject() : null;
  if (!project || !project.obsidianPlan) return;
  const editor = planEditorOf(project);
  if (!editor.dirty && !editor.busy) loadPlanEditor(project);
}

onHexa("view", (name) => {
  closePlanMenus();
  if (name === "projects") drawProjectsView();
  if (name === "projectDetail") {
    drawProjectDetail();
    refreshShownPlan();
  }
});
onHexa("lang", () => {
  if (state.activeView === "projects") drawProjectsView();
  if (state.activeView === "projectDetail") drawProjectDetail();
});
onVaultRefresh(() => {
  const project = state.activeView === "projectDetail" ? currentHexaProject() : null;
  if (project) drawPlanCardInPlace(project);
});
window.addEventListener("focus", refreshShownPlan);
window.addEventListener("resize", closePlanMenus);
hexaActions.openProject = (project) => openHexaProject(project && project.name);
hexaActions.openProjectPlan = (project) => openHexaProject(project && project.name);
