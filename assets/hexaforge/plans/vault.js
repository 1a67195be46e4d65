// The vault view: the desktop vault's notes (search, editor, preview), the
// vault choice and each project's plan link. The library is one element that
// the workspace drawer's "notes" tab borrows while it is shown.

const vaultUi = {
  query: "",
  notes: [],
  hasMore: false,
  listRevision: 0,
  searchTimer: 0,
  note: null,
  path: "",
  text: "",
  isNew: false,
  dirty: false,
  saving: false,
  preview: false,
  status: "",
  linkChat: null,
};

const vaultBinding = (path) => ({ vault: desktopVault.vault, path });

function vaultLibrary() {
  let lib = el("hxVaultLibrary");
  if (!lib) {
    lib = make("div", "hx-vault");
    lib.id = "hxVaultLibrary";
    const home = el("hxVaultHome");
    if (home) home.append(lib);
  }
  return lib;
}

// Where the library is drawn: the notes tab borrows it while that tab is shown.
const vaultLibraryShown = () => state.activeView === "notes" || !!(el("hxVaultLibrary") && el("hxVaultLibrary").closest("[data-ws-tab='notes']"));

async function confirmVaultLeave() {
  if (vaultUi.saving) return false;
  return !vaultUi.dirty || (await askHexaPlan(L("Отменить несохранённые изменения?", "Discard unsaved changes?")));
}

function drawVaultLibrary() {
  const lib = vaultLibrary();
  if (!lib) return;
  lib.replaceChildren();
  const head = make("div", "hx-vault-head");
  const vault = desktopVault.vault;
  const name = make("h2", "hx-plan-title", vault ? String(vault.name || vault.id) : L("Выберите хранилище", "Choose a vault"));
  name.id = "hxVaultName";
  head.append(name);
  if (vault && vault.path) head.append(make("p", "hx-plan-muted", vault.path));
  const launch = planButton(vault ? L("Открыть в Obsidian ↗", "Open in Obsidian ↗") : L("Открыть Obsidian ↗", "Open Obsidian ↗"), () => launchVaultApp(vault ? vault.id : ""));
  launch.id = "hxVaultLaunch";
  launch.disabled = !desktopVault.installed;
  const refresh = planButton("↻", () => refreshDesktopVault());
  refresh.id = "hxVaultRefresh";
  refresh.title = L("Обновить", "Refresh");
  refresh.setAttribute("aria-label", refresh.title);
  const row = make("div", "hx-plan-actions");
  row.append(launch, refresh);
  head.append(row);
  let statusText = desktopVault.status;
  if (!desktopVault.error) {
    if (!desktopVault.installed) statusText = L("Запустите настольный Obsidian и откройте хранилище.", "Start the Obsidian desktop app and open a vault.");
    else if (vault) statusText = L("В начале задачи агент создаёт план. Перед каждым запросом модель читает файл плана с диска.", "The agent drafts a plan when a task starts. Before every request the model reads the plan file from disk.");
    else statusText = L("Откройте папку в Obsidian и обновите список.", "Open a folder in Obsidian and refresh the list.");
  }
  const status = make("p", desktopVault.error ? "hx-plan-error" : "hx-plan-muted", statusText);
  status.id = "hxVaultStatus";
  head.append(status);
  const vaults = make("div", "hx-plan-actions");
  vaults.id = "hxVaultChoices";
  for (const v of desktopVault.vaults) {
    const b = planButton(String(v.name || v.id), async () => {
      if (!(await confirmVaultLeave())) return;
      resetVaultEditor();
      await refreshDesktopVault(v.id);
    }, vault && v.id === vault.id ? "hx-plan-btn hx-current" : "hx-plan-btn");
    vaults.append(b);
  }
  vaults.append(planButton(L("Сменить хранилище ↗", "Manage vaults ↗"), () => launchVaultApp("")));
  head.append(vaults);
  lib.append(head);

  if (vault) {
    const body = make("div", "hx-vault-body");
    body.append(drawVaultList(), drawVaultEditor());
    lib.append(body);
  }
  lib.append(drawProjectLinks());
}

async function launchVaultApp(id) {
  try {
    await requirePlanNotes().launch(id);
  } catch (e) {
    showToast(errorText(e));
  }
}

function drawVaultList() {
  const side = make("div", "hx-vault-list");
  const search = make("input", "hx-plan-input");
  search.id = "hxVaultSearch";
  search.type = "search";
  search.placeholder = L("Поиск заметок", "Search notes");
  search.value = vaultUi.query;
  on(search, "input", () => {
    vaultUi.query = search.value;
    clearTimeout(vaultUi.searchTimer);
    vaultUi.searchTimer = setTimeout(() => loadVaultNotes(false), 220);
  });
  const newNote = planButton(L("+ Заметка", "+ Note"), async () => {
    if (!(await confirmVaultLeave())) return;
    resetVaultEditor();
    vaultUi.isNew = true;
    vaultUi.status = L("Укажите имя или путь к новому файлу.", "Enter a name or path for the new file.");
    drawVaultLibrary();
    const p = el("hxVaultPath");
    if (p) p.focus();
  });
  newNote.id = "hxVaultNew";
  const list = make("div", "hx-vault-notes");
  list.id = "hxVaultNotes";
  if (!vaultUi.notes.length) list.append(make("p", "hx-plan-muted", L("Заметок не найдено", "No notes found")));
  for (const n of vaultUi.notes) {
    const item = planButton("", () => openVaultNote(n.path), "hx-vault-note");
    item.append(make("span", "hx-vault-note-title", n.title || n.path), make("span", "hx-plan-muted", n.path));
    list.append(item);
  }
  side.append(search, newNote, list);
  if (vaultUi.hasMore) {
    const more = planButton(L("Ещё", "More"), () => loadVaultNotes(true));
    more.id = "hxVaultMore";
    side.append(more);
  }
  return side;
}

async function loadVaultNotes(append) {
  const vault = desktopVault.vault;
  const revision = ++vaultUi.listRevision;
  if (!vault) return;
  try {
    const reply = await requirePlanNotes().search(vault, vaultUi.query, append ? vaultUi.notes.length : 0);
    if (revision !== vaultUi.listRevision) return;
    const found = reply && Array.isArray(reply.notes) ? reply.notes.filter((n) => n && typeof n.path === "string") : [];
    vaultUi.notes = append ? vaultUi.notes.concat(found) : found;
    vaultUi.hasMore = !!(reply && reply.hasMore);
  } catch (e) {
    if (revision !== vaultUi.listRevision) return;
    vaultUi.status = errorText(e);
  }
  if (vaultLibraryShown()) drawVaultLibrary();
}

function resetVaultEditor() {
  Object.assign(vaultUi, { note: null, path: "", text: "", isNew: false, dirty: false, preview: false, status: "" });
}

async function openVaultNote(path, { relative = false, keepDirty = false } = {}) {
  if (!keepDirty && !(await confirmVaultLeave())) return;
  const notes = requirePlanNotes();
  try {
    const note = relative && vaultUi.note ? await notes.resolve(vaultBinding(vaultUi.note.path), path) : await notes.read(vaultBinding(path));
    if (!note) {
      vaultUi.status = L("Файл недоступен. Обновите список.", "The file is unavailable. Refresh the list.");
    } else {
      Object.assign(vaultUi, { note, path: note.path, text: noteText(note), isNew: false, dirty: false, status: "" });
    }
  } catch (e) {
    vaultUi.status = errorText(e);
  }
  drawVaultLibrary();
}

function drawVaultEditor() {
  const box = make("div", "hx-vault-editor");
  if (!vaultUi.note && !vaultUi.isNew) {
    box.append(make("p", "hx-plan-muted", vaultUi.status || L("Выберите заметку", "Choose a note")));
    return box;
  }
  const path = make("input", "hx-plan-input");
  path.id = "hxVaultPath";
  path.value = vaultUi.path;
  path.readOnly = !vaultUi.isNew;
  path.setAttribute("aria-label", L("Путь к заметке", "Note path"));
  on(path, "input", () => {
    vaultUi.path = path.value;
    syncVaultButtons();
  });
  const bar = make("div", "hx-plan-actions");
  const save = planButton(L("Сохранить", "Save"), () => saveVaultNote());
  save.id = "hxVaultSave";
  const reload = planButton(L("Перечитать с диска", "Reload from disk"), async () => {
    if (!(await confirmVaultLeave())) return;
    await loadVaultNotes(false);
    if (vaultUi.note) await openVaultNote(vaultUi.note.path, { keepDirty: true });
  });
  reload.id = "hxVaultReload";
  const open = planButton(L("Открыть в Obsidian ↗", "Open in Obsidian ↗"), async () => {
    try {
      await requirePlanNotes().open(vaultBinding(vaultUi.note.path));
    } catch (e) {
      showToast(errorText(e));
    }
  });
  open.id = "hxVaultOpen";
  const toggle = planButton(vaultUi.preview ? L("Редактор", "Editor") : L("Просмотр", "Preview"), () => {
    vaultUi.preview = !vaultUi.preview;
    drawVaultLibrary();
  });
  toggle.id = "hxVaultPreviewToggle";
  bar.append(save, reload, open, toggle);
  box.append(path, bar);
  if (vaultUi.preview) box.append(drawVaultPreview(vaultUi.text));
  else {
    const area = make("textarea", "hx-plan-input hx-plan-area hx-plan-editor");
    area.id = "hxVaultText";
    area.value = vaultUi.text;
    area.disabled = vaultUi.saving;
    on(area, "input", () => {
      vaultUi.text = area.value;
      if (!vaultUi.dirty) {
        vaultUi.dirty = true;
        vaultUi.status = L("Есть изменения", "Unsaved changes");
        const s = el("hxVaultNoteStatus");
        if (s) s.textContent = vaultUi.status;
      }
      syncVaultButtons();
    });
    on(area, "keydown", (e) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "s" || e.key === "S")) {
        e.preventDefault();
        saveVaultNote();
      }
    });
    box.append(area);
  }
  const status = make("p", "hx-plan-status", vaultUi.status);
  status.id = "hxVaultNoteStatus";
  status.setAttribute("role", "status");
  box.append(status);
  queueMicrotask(syncVaultButtons);
  return box;
}

function syncVaultButtons() {
  const save = el("hxVaultSave");
  if (save) save.disabled = !vaultUi.dirty || vaultUi.saving || !String(vaultUi.path).trim();
  const open = el("hxVaultOpen");
  if (open) open.disabled = !desktopVault.installed || !vaultUi.note || vaultUi.dirty || vaultUi.saving;
  const reload = el("hxVaultReload");
  if (reload) reload.disabled = vaultUi.saving;
}

function drawVaultPreview(text) {
  const box = make("div", "hx-vault-preview");
  box.id = "hxVaultPreview";
  for (const line of planPreviewLines(text)) {
    const row = make(line.kind === "heading" ? "strong" : "div", "hx-vault-line");
    for (const part of line.segments) {
      if (part.link === undefined) row.append(document.createTextNode(part.text));
      else row.append(planButton(part.label, () => openVaultNote(part.link, { relative: true }), "hx-vault-link"));
    }
    box.append(row, document.createElement("br"));
  }
  return box;
}

async function saveVaultNote() {
  const path = String(vaultUi.path || "").trim();
  if (!vaultUi.dirty || vaultUi.saving || !path || !desktopVault.vault) return;
  vaultUi.saving = true;
  syncVaultButtons();
  try {
    const note = await requirePlanNotes().save(vaultBinding(planPathWithExtension(path)), vaultUi.text, vaultUi.note);
    Object.assign(vaultUi, { note, path: note.path, text: noteText(note), isNew: false, dirty: false });
    vaultUi.status = L("Сохранено в Obsidian", "Saved to Obsidian");
    loadVaultNotes(false);
  } catch (e) {
    vaultUi.status = errorText(e);
  } finally {
    vaultUi.saving = false;
  }
  drawVaultLibrary();
}

function drawProjectLinks() {
  const box = make("section", "hx-plan-section hx-vault-projects");
  box.id = "hxVaultProjects";
  box.append(make("h3", "hx-plan-subtitle", L("Планы проектов", "Project plans")));
  const projects = hexaProjectList();
  if (!projects.length) {
    box.append(make("p", "hx-plan-muted", L("Создайте проект, чтобы сохранять его план в Obsidian.", "Create a project to keep its plan in Obsidian.")));
    return box;
  }
  for (const project of projects) {
    const row = make("div", "hx-vault-project");
    row.dataset.project = project.name;
    const plan = project.obsidianPlan;
    row.append(make("span", "hx-vault-project-name", project.name));
    row.append(make("span", "hx-plan-muted", plan ? String((plan.vault && plan.vault.name) || "") + " · " + plan.path : L("Без плана", "No plan linked")));
    if (vaultUi.linkChat && !vaultUi.linkChat.project) {
      row.append(planButton(L("Связать чат", "Link chat"), () => {
        const chat = vaultUi.linkChat;
        vaultUi.linkChat = null;
        chat.project = project.name;
        saveHexaHistory();
        renderSidebar();
        openConversation(chat.id);
      }));
    }
    if (!plan && desktopVault.vault) {
      row.append(planButton(L("Подключить", "Connect"), () => {
        delete project.obsidianDisabled;
        if (bindDefaultPlan(project)) saveHexaHistory();
        drawVaultLibrary();
      }));
    }
    row.append(planButton(L("План", "Plan"), () => openHexaProject(project.name)));
    if (plan) {
      row.append(planButton("Obsidian ↗", async () => {
        try {
          const notes = requirePlanNotes();
          if (!(await notes.read(plan))) await notes.save(plan, "", null);
          await notes.open(plan);
        } catch (e) {
          showToast(errorText(e));
        }
      }));
    }
    box.append(row);
  }
  return box;
}

// The notes panel: the drawer's notes tab when a desktop vault is known and the
// vault view is not shown, else the vault view; `chat` is the conversation the
// panel was opened from (for "Link chat").
function openHexaNotes(chat) {
  vaultUi.linkChat = chat && typeof chat === "object" ? chat : null;
  if (desktopVault.vault && state.activeView !== "notes" && typeof openWorkspaceTab === "function") {
    openWorkspaceTab("notes");
    return;
  }
  showView("notes");
}

onHexa("start", () => {
  firstVaultRefresh();
});
onHexa("view", (name) => {
  if (name === "notes") {
    const home = el("hxVaultHome");
    const lib = vaultLibrary();
    if (home && lib.parentNode !== home) home.append(lib);
    drawVaultLibrary();
    refreshDesktopVault().then(() => loadVaultNotes(false));
  }
});
onHexa("lang", () => {
  if (vaultLibraryShown()) drawVaultLibrary();
});
onVaultRefresh(() => {
  if (vaultLibraryShown()) drawVaultLibrary();
});
window.addEventListener("focus", () => {
  if (!vaultLibraryShown()) return;
  refreshDesktopVault();
  // A clean open note is replaced only when its version changed.
  const note = vaultUi.note;
  if (!note || vaultUi.dirty || vaultUi.saving) return;
  const notes = planNotes();
  if (!notes) return;
  notes.read(vaultBinding(note.path)).then(
    (fresh) => {
      if (fresh && vaultUi.note === note && !vaultUi.dirty && fresh.version !== note.version) {
        Object.assign(vaultUi, { note: fresh, text: noteText(fresh) });
        drawVaultLibrary();
      }
    },
    () => {}
  );
});
hexaActions.openNotesPanel = () => openHexaNotes(openConversationRecord());
