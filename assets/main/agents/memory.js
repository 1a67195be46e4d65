// The project memory and the AFK controls of the settings. Their routes are
// not served by this program, so every reply fails to parse: the memory is kept
// in the page's own preferences, and the AFK mode never counts as running.

for (const id of ["projectMemoryStatus", "projectMemoryLoadBtn", "projectMemorySaveBtn", "afkStatusText", "afkToggleBtn"]) {
  el[id] = document.getElementById(id);
}

// The JSON of an "/api/" reply; a reply that is not JSON (the host answers
// unknown routes with a plain "Not Found") is a failure with its status.
async function memoryApiJson(path, init) {
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!data || typeof data !== "object") throw new Error(`HTTP ${res.status}`);
  return data;
}

function renderProjectMemoryStatus() {
  const text = String(state.projectMemory || "");
  let line = L("пусто", "empty");
  if (text.trim()) {
    const source = state.projectMemorySource === "agents" ? "AGENTS.md" : L("локальная копия", "local copy");
    line = `${source} · ${text.split("\n").length} ${L("стр.", "lines")}`;
  }
  setText(el.projectMemoryStatus, line);
  if (el.projectMemoryInput && document.activeElement !== el.projectMemoryInput) el.projectMemoryInput.value = text;
}

// Loads the memory from the host ("agents" asks for the folder's AGENTS.md);
// a load that brings no text keeps the memory the page holds.
async function loadProjectMemory(silent, source) {
  const agents = source === "agents";
  let content = "";
  try {
    const data = await memoryApiJson(agents ? "/api/memory?source=agents" : "/api/memory");
    if (typeof data.content === "string") content = data.content;
  } catch {
    content = "";
  }
  if (content.trim()) {
    state.projectMemory = content;
    state.projectMemorySource = agents ? "agents" : "local";
    saveAll();
  } else if (!silent) {
    showToast(L("Память не найдена", "No memory found"));
  }
  renderProjectMemoryStatus();
  return !!content.trim();
}

async function saveProjectMemory() {
  state.projectMemory = String((el.projectMemoryInput && el.projectMemoryInput.value) || "");
  state.projectMemorySource = "local";
  let stored = false;
  try {
    const data = await memoryApiJson("/api/memory", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ content: state.projectMemory }),
    });
    stored = data.ok === true;
  } catch {
    stored = false;
  }
  saveAll();
  renderProjectMemoryStatus();
  showToast(stored ? L("Память проекта сохранена", "Project memory saved") : L("Сохранено локально (файл недоступен)", "Saved locally (file unavailable)"));
}

async function refreshAfkStatus() {
  try {
    const data = await memoryApiJson("/api/afk");
    if (typeof data.running === "boolean") state.afkRunning = data.running;
  } catch {
    /* no AFK service answers: the controls keep their texts */
  }
}

async function startAfk() {
  try {
    const data = await memoryApiJson("/api/afk", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ action: "start" }),
    });
    if (data.ok === false) throw new Error(String(data.error || L("Ошибка AFK", "AFK error")));
    await refreshAfkStatus();
  } catch (err) {
    showToast(`${L("Не удалось переключить AFK", "Could not switch AFK")}: ${(err && err.message) || L("Ошибка AFK", "AFK error")}`);
  }
}

// A chat turn's report to the AFK service; only sent while that service says
// it runs, and its reply is never read.
function reportAfkState(status) {
  if (!state.afkRunning) return;
  fetch("/api/afk/state", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ status: String(status || "") }),
  }).catch(() => {});
}

on(el.projectMemoryLoadBtn, "click", () => loadProjectMemory(false, "agents"));
on(el.projectMemorySaveBtn, "click", () => saveProjectMemory());
on(el.afkToggleBtn, "click", () => startAfk());
