// Projects' vault plans: the desktop vault the page works in, default plan
// bindings, the plan editors' state, and the planned turn that reads the plan
// before every turn of a project (and drafts it first when it is empty). All
// vault access goes through the host's project-notes interface.

const desktopVault = { installed: false, vault: null, vaults: [], revision: 0, first: null, status: "", error: false };
// Plan editors per project id (memory only).
const planEditors = new Map();
// First-plan drafts in flight, per binding, shared by the turns that wait for them.
const planDrafts = new Map();

function planNotes() {
  const h = host();
  if (!h || typeof h.hexaProjectNotes !== "function") return null;
  try {
    return h.hexaProjectNotes() || null;
  } catch (_) {
    return null;
  }
}

function requirePlanNotes() {
  const notes = planNotes();
  if (!notes) throw new Error(L("Интеграция Obsidian доступна в Kelvaris.", "Obsidian integration requires Kelvaris."));
  return notes;
}

const planBindingKey = (binding) => vaultIdOf(binding) + "\u0000" + String((binding && binding.path) || "");

function planEditorOf(project) {
  const id = String((project && project.id) || "");
  let editor = planEditors.get(id);
  if (!editor) {
    editor = { loaded: false, note: null, text: "", dirty: false, status: "", busy: false, pendingVault: null, pendingPath: "" };
    planEditors.set(id, editor);
  }
  return editor;
}

function bindDefaultPlan(project) {
  if (!wantsDefaultPlan(project, desktopVault.vault)) return false;
  project.obsidianPlan = { vault: desktopVault.vault, path: defaultPlanPath(project) };
  return true;
}

function bindDefaultPlans() {
  let changed = false;
  for (const project of hexaProjectList()) if (bindDefaultPlan(project)) changed = true;
  if (changed) saveHexaHistory();
  return changed;
}

// Redraws that other parts of the page hang on a vault refresh.
const vaultRedraws = [];
function onVaultRefresh(fn) {
  vaultRedraws.push(fn);
}

// Asks for the desktop vault (or selects one); an answer that is no longer the
// latest is dropped. Failures land in the status and as a toast.
async function refreshDesktopVault(selectId) {
  const revision = ++desktopVault.revision;
  const notes = planNotes();
  try {
    if (!notes) throw new Error(L("Интеграция Obsidian доступна в Kelvaris.", "Obsidian integration requires Kelvaris."));
    const reply = selectId === undefined ? await notes.desktop() : await notes.select(selectId);
    if (revision !== desktopVault.revision) return false;
    desktopVault.installed = !!(reply && reply.installed);
    desktopVault.vault = reply && reply.vault && typeof reply.vault === "object" && reply.vault.id ? reply.vault : null;
    desktopVault.vaults = reply && Array.isArray(reply.vaults) ? reply.vaults.filter((v) => v && typeof v === "object" && v.id) : [];
    desktopVault.error = false;
    desktopVault.status = "";
    bindDefaultPlans();
  } catch (error) {
    if (revision !== desktopVault.revision) return false;
    desktopVault.error = true;
    desktopVault.status = planErrorText(error);
    if (notes) showToast(desktopVault.status);
  }
  for (const fn of vaultRedraws) fn();
  return !desktopVault.error;
}

// The start-up refresh is remembered so that project turns can wait for it.
function firstVaultRefresh() {
  if (!desktopVault.first) desktopVault.first = refreshDesktopVault().catch(() => false);
  return desktopVault.first;
}

const planErrorText = (error) => String((error && error.message) || error || "");
const planAborted = (signal, error) => !!(signal && signal.aborted) || !!(error && error.name === "AbortError");
function throwIfPlanAborted(signal) {
  if (signal && signal.aborted) throw signal.reason && signal.reason.name ? signal.reason : Object.assign(new Error("Aborted"), { name: "AbortError" });
}
const noteText = (note) => (note && typeof note.content === "string" ? note.content : "");
const notePath = (note, binding) => (note && typeof note.path === "string" && note.path ? note.path : String(binding.path || ""));

function checkPlanBinding(project, binding) {
  if (!sameBinding(project && project.obsidianPlan, binding)) throw new Error(L("Привязка плана изменилась.", "The plan binding changed."));
}

// An editor that is open, clean and idle follows the plan as written to the vault.
function takeSavedPlan(project, note) {
  const editor = planEditorOf(project);
  if (editor.dirty || editor.busy) return;
  editor.loaded = true;
  editor.note = note || null;
  editor.text = noteText(note);
  editor.status = L("План записан в vault.", "The plan was written to the vault.");
  for (const fn of vaultRedraws) fn();
}

const turnOptionsFor = (options, extra) =>
  Object.assign(
    {
      access: options.access,
      workspace: options.workspace,
      signal: options.signal,
      onProgress: options.onProgress,
      temperature: 0.7,
    },
    extra
  );

// Drafts (or updates) the plan with the model and writes it to the vault.
async function generateHexaPlan(project, binding, note, model, history, system, effort, options) {
  const notes = requirePlanNotes();
  const h = host();
  const prompt = planGenerationPrompt(system, planReference(noteText(note), notePath(note, binding)));
  if (typeof options.onProgress === "function") options.onProgress(L("Составляю план Obsidian…", "Drafting the Obsidian plan…"), "", []);
  const request = turnOptionsFor(options, {
    keyId: model.keyId,
    provider: model.provider,
    model: model.id,
    messages: (history || []).map((m) => ({ role: m.role, text: typeof m.content === "string" ? m.content : String(m.text ?? "") })),
    system: prompt,
    bridgeChat: { title: String(project.name || "") + " · Plan" },
    mode: "Ask",
    imageRequested: false,
  });
  if (effort) request.effort = effort;
  const reply = await h.hexaChat(request);
  throwIfPlanAborted(options.signal);
  const text = String((reply && reply.text) || "").trim();
  if (!text) throw new Error(L("Модель не вернула план.", "The model returned no plan."));
  checkPlanBinding(project, binding);
  if (utf8Length(text) > PLAN_LIMIT_BYTES) throw new Error(L("Модель вернула план больше 128 КБ.", "The model returned a plan over 128 KB."));
  const saved = await notes.save(binding, text, note, options.signal);
  takeSavedPlan(project, saved);
  return { reply, note: saved };
}

// One turn of a project conversation with a plan binding.
async function runPlannedHexaTurn(project, binding, model, history, system, effort, bridgeChat, options = {}) {
  const notes = requirePlanNotes();
  const h = host();
  checkPlanBinding(project, binding);
  let note = await notes.read(binding, options.signal);
  if (options.mode === "Plan") {
    const drafted = await generateHexaPlan(project, binding, note, model, history, system, effort, options);
    return drafted.reply;
  }
  let draftUsage;
  const last = history && history.length ? history[history.length - 1] : null;
  const lastHasImages = !!(last && Array.isArray(last.images) && last.images.length);
  if (!noteText(note).trim() && options.imageRequested !== true && !(model && model.imageOnly) && !lastHasImages) {
    const key = planBindingKey(binding);
    const draft = () => {
      const started = generateHexaPlan(project, binding, note, model, history, system, effort, options);
      planDrafts.set(key, started);
      const forget = () => planDrafts.get(key) === started && planDrafts.delete(key);
      started.then(forget, forget);
      return started;
    };
    let mine = !planDrafts.has(key);
    let drafted;
    try {
      drafted = await (mine ? draft() : planDrafts.get(key));
    } catch (error) {
      // Another turn's draft was stopped with that turn: this one drafts anew.
      if (mine || !planAborted(null, error) || (options.signal && options.signal.aborted)) throw error;
      mine = !planDrafts.has(key);
      drafted = await (mine ? draft() : planDrafts.get(key));
    }
    note = drafted.note;
    // The draft's tokens are counted once, with the turn that asked for it.
    if (mine) draftUsage = drafted.reply && drafted.reply.usage;
  }
  throwIfPlanAborted(options.signal);
  checkPlanBinding(project, binding);
  const reference = planReference(noteText(note), notePath(note, binding));
  const request = turnOptionsFor(options, {
    keyId: model.keyId,
    provider: model.provider,
    model: model.id,
    messages: history,
    system: reference ? system + "\n\n" + reference : system,
    bridgeChat,
    mode: options.mode,
    imageRequested: options.imageRequested,
  });
  if (effort) request.effort = effort;
  const reply = await h.hexaChat(request);
  if (draftUsage && reply && typeof reply === "object") {
    const usage = plannedTurnUsage(reply.usage, draftUsage);
    if (usage) reply.usage = usage;
  }
  return reply;
}

// Every turn of a project conversation waits for the first vault refresh and
// binds the default plan first; a bound project's turns read their plan.
hexaActions.beforeProjectTurn = async (project) => {
  await firstVaultRefresh();
  if (bindDefaultPlan(project)) saveHexaHistory();
};
hexaActions.runPlannedTurn = runPlannedHexaTurn;
