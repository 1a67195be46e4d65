// The settings modal: its tabs, the provider accounts (sign-in and sign-out
// through the host), the API-key form and the update check of the main page.

const SETTINGS_TABS = ["appearance", "workspace", "subscriptions", "thought", "modules", "beta", "about", "all"];

const SIGNIN_POLL_MS = 2000;
const SIGNIN_DEADLINE_MS = 5 * 60 * 1000;

// Sign-in state of the account cards (memory only): one sign-in at a time.
const accountState = {
  running: "", // family id of the sign-in in progress
  step: {}, // family -> text of the running step (Google)
  error: {}, // family -> last error text (Google)
  geminiMissing: false, // the Antigravity CLI asked to be installed
};

const API_KEY_FORMS = {
  chatgpt: { url: "https://platform.openai.com/api-keys", placeholder: "sk-proj-…" },
  claude: { url: "https://console.anthropic.com/settings/keys", placeholder: "sk-ant-api03-…" },
  grok: { url: "https://console.x.ai/", placeholder: "xai-…" },
  gemini: { url: "https://aistudio.google.com/app/apikey", placeholder: "AIza…" },
};

// --- modal and tabs ------------------------------------------------------------

function openSettings(tab) {
  const modal = el("settingsModal");
  if (!modal) return;
  if (tab) setSettingsTab(tab);
  else setSettingsTab(state.settingsTab);
  renderAccounts();
  syncLookControls();
  syncSidebarSwitch();
  modal.classList.remove("hidden");
}

function closeSettings() {
  const modal = el("settingsModal");
  if (modal) modal.classList.add("hidden");
}

function setSettingsTab(tab) {
  const next = SETTINGS_TABS.includes(tab) ? tab : "appearance";
  state.settingsTab = next;
  for (const b of document.querySelectorAll("[data-settings-tab]")) {
    const on = b.dataset.settingsTab === next;
    b.classList.toggle("hx-current", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  for (const s of document.querySelectorAll("[data-settings-group]")) {
    s.classList.toggle("hidden", next !== "all" && s.dataset.settingsGroup !== next);
  }
}

function syncSidebarSwitch() {
  const input = el("settingsSidebarSwitch");
  const app = el("hxApp");
  if (input && app) input.checked = !app.classList.contains("hx-side-collapsed");
}

// --- accounts ------------------------------------------------------------------

function familyOf(id) {
  return HEXA_FAMILIES.find((f) => f.id === id) || null;
}

function accountDetail(family) {
  const d = catalog.details && catalog.details[family];
  if (typeof d === "string") return d;
  if (d && typeof d === "object") {
    for (const k of ["label", "email", "account", "plan"]) if (typeof d[k] === "string" && d[k]) return d[k];
  }
  return "";
}

function geminiInstalled() {
  if (accountState.geminiMissing) return false;
  return catalog.geminiSession.installed !== false;
}

// The card's status: its text and its tone ("ok", "busy" or "").
function accountStatus(family) {
  if (family === "gemini") {
    if (catalog.geminiSession.connected) return { text: L("Подключено · Google OAuth", "Connected · Google OAuth"), tone: "ok" };
    if (accountState.step.gemini) return { text: accountState.step.gemini, tone: "busy" };
    if (accountState.error.gemini) return { text: accountState.error.gemini, tone: "" };
    if (!geminiInstalled()) return { text: L("Требуется Google Antigravity CLI", "Google Antigravity CLI required"), tone: "" };
    return { text: L("Вход через Antigravity CLI", "Sign in with Antigravity CLI"), tone: "" };
  }
  if (catalog.accounts[family]) {
    const detail = accountDetail(family);
    return { text: L("Подключено", "Connected") + (detail ? ` · ${detail}` : ""), tone: "ok" };
  }
  if (accountState.running === family) {
    return { text: L("Выполняется вход… подтвердите его в окне Kelvaris", "Signing in… confirm it in the Kelvaris window"), tone: "busy" };
  }
  if (host()) return { text: L("Не подключено — войдите через Kelvaris", "Not connected — sign in through Kelvaris"), tone: "" };
  return { text: L("Мост Kelvaris недоступен", "Kelvaris bridge unavailable"), tone: "" };
}

function accountConnected(family) {
  return family === "gemini" ? !!catalog.geminiSession.connected : !!catalog.accounts[family];
}

function renderAccounts() {
  const box = el("accountCards");
  if (!box) return;
  box.replaceChildren();
  for (const f of HEXA_FAMILIES) {
    const card = make("div", "hx-account-card");
    card.dataset.family = f.id;
    const head = make("div", "hx-account-head");
    const dot = make("span", "hx-account-dot");
    dot.style.background = f.color;
    const title = make("div", "hx-account-title");
    title.append(make("strong", "", f.title), make("span", "hx-muted", f.maker));
    const link = make("a", "hx-link", L("Сайт", "Website"));
    link.href = f.url;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    head.append(dot, title, link);
    const status = accountStatus(f.id);
    const line = make("div", "hx-account-status", status.text);
    if (status.tone === "ok") line.style.color = "#34d399";
    else if (status.tone === "busy") line.style.color = "#fbbf24";
    const actions = make("div", "hx-account-actions");
    if (accountConnected(f.id)) {
      const out = make("button", "hx-ghost-btn", L("Выйти", "Sign out"));
      out.type = "button";
      on(out, "click", () => signOutAccount(f.id));
      actions.append(out);
    } else {
      const text = f.id === "gemini"
        ? geminiInstalled() ? L("Войти через Google", "Sign in with Google") : L("Установить и войти", "Install and sign in")
        : L("Войти через Kelvaris", "Sign in through Kelvaris");
      const signIn = make("button", "hx-primary-btn", text);
      signIn.type = "button";
      on(signIn, "click", () => (f.id === "gemini" ? signInGoogle() : signInAccount(f.id)));
      actions.append(signIn);
    }
    card.append(head, line, actions);
    box.append(card);
  }
}

async function signInGoogle() {
  const connect = hostMember("connectSubscription");
  if (!connect) {
    showToast(L("Вход доступен только внутри приложения Kelvaris", "Sign-in works only inside the Kelvaris app"));
    return;
  }
  if (accountState.running) {
    showToast(L("Дождитесь завершения текущего входа", "Wait for the current sign-in to finish"));
    return;
  }
  const install = !geminiInstalled();
  accountState.running = "gemini";
  accountState.error.gemini = "";
  accountState.step.gemini = install ? L("Установка Antigravity CLI…", "Installing Antigravity CLI…") : L("Проверяю вход Google…", "Checking Google sign-in…");
  renderAccounts();
  try {
    const answer = await connect("gemini", { install });
    if (answer && typeof answer === "object" && answer.needsInstall) {
      accountState.geminiMissing = true;
    } else if (!(answer && typeof answer === "object" && answer.connected === true)) {
      if (!(answer && typeof answer === "object" && answer.cli)) throw new Error(L("Не удалось запустить вход Google.", "Could not start Google sign-in."));
      accountState.geminiMissing = false;
      accountState.step.gemini = L("Подтвердите вход в браузере", "Complete sign-in in your browser");
      renderAccounts();
      const wait = hostMember("waitForGemini");
      const done = wait ? await wait() : false;
      if (done !== true) throw new Error(L("Время входа истекло. Попробуйте ещё раз.", "Sign-in timed out. Try again."));
    }
    if (!accountState.geminiMissing) {
      accountState.step.gemini = "";
      await refreshHexaCatalog(true);
      if (catalog.geminiSession.connected || catalog.accounts.gemini) showToast(L("Gemini подключён", "Gemini connected"));
    }
  } catch (e) {
    accountState.error.gemini = errorText(e);
    showToast(accountState.error.gemini);
  } finally {
    accountState.step.gemini = "";
    accountState.running = "";
    renderAccounts();
  }
}

// ChatGPT, Claude and Grok: the host opens the official sign-in; the card
// then re-reads the catalogue every 2 s for at most 5 minutes.
async function signInAccount(family) {
  const f = familyOf(family);
  const connect = hostMember("connectSubscription");
  if (!f || !connect) {
    showToast(L("Вход доступен только внутри приложения Kelvaris", "Sign-in works only inside the Kelvaris app"));
    return;
  }
  if (accountState.running) {
    showToast(L("Дождитесь завершения текущего входа", "Wait for the current sign-in to finish"));
    return;
  }
  accountState.running = family;
  renderAccounts();
  try {
    showToast(family === "claude" ? L("Открываю вход Claude Code…", "Opening Claude Code sign-in…") : L("Открываю официальный вход…", "Opening the official sign-in…"));
    let answer;
    try {
      answer = await connect(f.providerId);
    } catch (e) {
      showToast(L("Вход не запустился: ", "Sign-in did not start: ") + errorText(e));
      return;
    }
    if (answer === false || answer == null || (typeof answer === "object" && !answer.cli)) return;
    const deadline = Date.now() + SIGNIN_DEADLINE_MS;
    for (;;) {
      await refreshHexaCatalog(true);
      if (catalog.accounts[family]) {
        showToast(f.title + L(" подключён", " connected"));
        return;
      }
      if (Date.now() + SIGNIN_POLL_MS > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, SIGNIN_POLL_MS));
    }
    showToast(L("Вход не завершён — попробуйте ещё раз", "Sign-in not completed — try again"));
  } finally {
    accountState.running = "";
    renderAccounts();
  }
}

async function signOutAccount(family) {
  const f = familyOf(family);
  const disconnect = hostMember("disconnectSubscription");
  if (!f || !disconnect) {
    showToast(L("Отключение доступно только внутри приложения Kelvaris", "Sign-out works only inside the Kelvaris app"));
    return;
  }
  try {
    const answer = await disconnect(f.providerId);
    await refreshHexaCatalog(true);
    if (answer !== false) showToast(f.title + L(" отключён", " disconnected"));
  } catch (e) {
    showToast(L("Не удалось отключить: ", "Could not disconnect: ") + errorText(e));
  }
  renderAccounts();
}

// --- API key form --------------------------------------------------------------

function syncApiKeyForm() {
  const family = el("apiKeyFamily") ? el("apiKeyFamily").value : "chatgpt";
  const form = API_KEY_FORMS[family] || API_KEY_FORMS.chatgpt;
  const link = el("apiKeyLink");
  const input = el("apiKeyInput");
  if (link) link.href = form.url;
  if (input) input.placeholder = form.placeholder;
}

// The note's text: a function of the language, so a switch redraws it; a
// message from the host stays as it came.
let apiKeyNoteText = null;
function setKeyNote(text) {
  apiKeyNoteText = typeof text === "function" ? text : () => text;
  drawKeyNote();
}

function drawKeyNote() {
  const note = el("apiKeyNote");
  if (!note || !apiKeyNoteText) return;
  note.textContent = apiKeyNoteText();
}

let apiKeySaving = false;
async function saveApiKey() {
  if (apiKeySaving) return;
  const save = hostMember("hexaSaveApiKey");
  const family = el("apiKeyFamily").value;
  const input = el("apiKeyInput");
  if (!save) {
    setKeyNote(() => L("Сохранение ключей доступно только внутри Kelvaris", "Keys can be saved only inside Kelvaris"));
    return;
  }
  const secret = input.value.trim();
  if (!secret) {
    setKeyNote(() => L("Введите API-ключ", "Enter an API key"));
    return;
  }
  apiKeySaving = true;
  el("apiKeySaveBtn").disabled = true;
  setKeyNote(() => L("Проверяю ключ через провайдера…", "Checking the key with the provider…"));
  try {
    await save(family, secret);
    input.value = "";
    await refreshHexaCatalog(true);
    setKeyNote(() => L("Ключ проверен, модели добавлены", "Key verified, models added"));
    showToast(`${L("API-ключ ", "API key ")}${family.toUpperCase()}${L(" сохранён", " saved")}`);
  } catch (e) {
    setKeyNote(errorText(e));
  } finally {
    apiKeySaving = false;
    el("apiKeySaveBtn").disabled = false;
    renderAccounts();
  }
}

// --- update --------------------------------------------------------------------

function parentUpdateCheck() {
  if (!host()) return null;
  try {
    return typeof window.parent.checkKelvarisUpdate === "function" ? window.parent.checkKelvarisUpdate : null;
  } catch {
    return null;
  }
}

function parentText(id) {
  try {
    const node = window.parent.document.getElementById(id);
    return node ? node.textContent.trim() : "";
  } catch {
    return "";
  }
}

async function checkUpdate() {
  const check = parentUpdateCheck();
  const button = el("updateCheckBtn");
  if (!check || !button) return;
  button.disabled = true;
  try {
    await check();
  } catch {
    /* the main page reports its own failures in its status text */
  } finally {
    button.disabled = false;
  }
  const label = parentText("updateDesktop");
  const status = parentText("desktopUpdateStatus");
  if (label) {
    delete button.dataset.en;
    delete button.dataset.ru;
    button.textContent = label;
  }
  button.title = status;
  el("updateNote").textContent = status;
}

// --- wiring --------------------------------------------------------------------

function wireSettings() {
  on(el("settingsBtn"), "click", () => openSettings());
  on(el("settingsCloseBtn"), "click", closeSettings);
  on(el("settingsModal"), "mousedown", (event) => {
    if (event.target === el("settingsModal")) closeSettings();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !el("settingsModal").classList.contains("hidden")) closeSettings();
  });
  for (const b of document.querySelectorAll("[data-settings-tab]")) on(b, "click", () => setSettingsTab(b.dataset.settingsTab));
  on(el("settingsSidebarSwitch"), "change", (event) => {
    const app = el("hxApp");
    const open = event.target.checked;
    if (!app) return;
    const button = open ? el("sidebarOpenBtn") : el("sidebarCollapseBtn");
    if (button) button.click();
    syncSidebarSwitch();
  });
  on(el("apiKeyFamily"), "change", syncApiKeyForm);
  on(el("apiKeySaveBtn"), "click", saveApiKey);
  on(el("apiKeyInput"), "keydown", (event) => {
    if (event.key === "Enter") saveApiKey();
  });
  on(el("updateCheckBtn"), "click", checkUpdate);
  syncApiKeyForm();
  setSettingsTab(state.settingsTab);
}

hexaActions.openSettings = (tab) => openSettings(tab);

onHexa("start", wireSettings);
onHexa("catalog", renderAccounts);
onHexa("lang", () => {
  renderAccounts();
  syncApiKeyForm();
  drawKeyNote();
});
