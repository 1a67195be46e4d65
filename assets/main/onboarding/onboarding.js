// The first-run window: who the user is, then at least one ready way of
// working (the built-in agent on a key or subscription, or Claude Code).
// Also the built-in agent's toolbar button and the integration settings'
// folder and agent switches, which share its folder picker.

const onb = { step: 0, touched: false, agentStatus: null, pollTimer: 0 };
const onbEl = (id) => document.getElementById(id);

function syncAgentToolsButton() {
  const b = onbEl("agentToolsBtn");
  if (!b) return;
  const on = !!state.agentTools;
  b.classList.toggle("is-active", on);
  b.setAttribute("aria-pressed", on ? "true" : "false");
  b.title = on
    ? L("Встроенный агент включён (файлы + терминал)", "Built-in agent enabled (files + terminal)")
    : L("Включить встроенного агента: файлы и терминал", "Enable built-in agent: files and terminal");
}

async function fetchAgentStatus() {
  try {
    const res = await fetch("/api/agents/status", { cache: "no-store" });
    if (!res.ok) return null;
    const data = await res.json();
    return data && typeof data === "object" ? data : null;
  } catch {
    return null;
  }
}

// --- readiness ---------------------------------------------------------------------

function onbLookupUsableKeys() {
  return chatKeys().filter((k) => !keyProblem(k) && !isLocalAgentProvider(k.provider));
}
function onbDirectConnected() {
  const subs = state.directSubscriptions || {};
  return Object.values(subs).some((s) => s && s.connected === true);
}
function onbBuiltinReady() {
  const validated = onbLookupUsableKeys().some((k) => !k.subscription && k.validation && k.validation.status === "connected");
  return validated || onbDirectConnected();
}
function onbClaudeReady() {
  const a = (state.directSubscriptions || {}).anthropic;
  return !!(a && a.connected === true && a.cliInstalled === true);
}
function onbOpenCodeOffered() {
  if (isCppDesktop || window.__kelvarisDesktopProfile === true) return false;
  const s = onb.agentStatus && onb.agentStatus.opencode;
  return !(s && s.disabled);
}
function onbOpenCodeReady() {
  const s = onb.agentStatus && onb.agentStatus.opencode;
  return onbOpenCodeOffered() && !!(s && s.running);
}
const onbChecked = (id) => {
  const n = onbEl(id);
  return !!(n && n.checked && !n.disabled);
};
function onbCanFinish() {
  const options = [
    ["onbUseOpenCode", onbOpenCodeReady],
    ["onbUseClaude", onbClaudeReady],
    ["onbUseBuiltin", onbBuiltinReady],
  ].filter(([id]) => onbChecked(id));
  return options.length > 0 && options.every(([, ready]) => ready());
}

// --- the Claude card, shared with the settings window ---------------------------------

function updateClaudeSetup() {
  const a = (state.directSubscriptions || {}).anthropic || {};
  const connected = a.connected === true;
  const button = connected ? L("Проверить подключение", "Check connection") : L("Установить и войти", "Install and sign in");
  const status = connected
    ? L("Подключено", "Connected")
    : a.cliInstalled === true
      ? L("CLI установлен. Подключите подписку.", "CLI installed. Connect your subscription.")
      : L("CLI будет установлен автоматически при подключении.", "The CLI installs automatically when you connect.");
  for (const id of ["onbClaudeConnectBtn", "claudeSetupConnectBtn"]) setText(onbEl(id), button);
  for (const id of ["onbClaudeStatus", "claudeSetupStatus"]) setText(onbEl(id), status);
  setText(
    onbEl("onbClaudeDescription"),
    L(
      "Официальный Claude Code устанавливается отдельно от OpenCode. Кнопка ниже выполнит установку и откроет вход.",
      "Official Claude Code installs separately from OpenCode. The button below installs it and opens sign-in."
    )
  );
}

function connectClaudeFromSetup() {
  const f = window.kelvarisFeatures;
  if (!f || typeof f.connectDirect !== "function") return;
  f.connectDirect("anthropic", () => {
    updateClaudeSetup();
    if (onboardingOpen()) updateOnboardingSetupUI();
  });
}

// --- the window ------------------------------------------------------------------------

const onboardingOpen = () => {
  const m = onbEl("onboardingModal");
  return !!m && !m.classList.contains("hidden");
};

function showWorkspaceFolder() {
  const path = String(state.agentWorkspace || "");
  setText(onbEl("onbWorkspacePath"), path || L("Папка не выбрана", "No folder selected"));
  setText(onbEl("intgWorkspacePath"), path || L("Папка не выбрана", "No folder selected"));
}

function openOnboarding() {
  const a = state.account || {};
  onbProviderDraft = a.provider || "google";
  onb.touched = false;
  onb.agentStatus = null;
  if (onbEl("onbName")) onbEl("onbName").value = String(a.name || "");
  if (onbEl("onbEmail")) onbEl("onbEmail").value = String(a.email || "");
  for (const id of ["onbStep0Error", "onbAuthStatus", "onbSetupError"]) {
    const n = onbEl(id);
    if (n) n.classList.add("hidden");
  }
  syncProviderButtons(".onb-provider-btn", onbProviderDraft);
  updateOnboardingAuthFields();
  showWorkspaceFolder();
  setOnboardingStep(0);
  showModalShell(onbEl("onboardingModal"));
  refreshOnboardingAgents();
}

function maybeShowOnboarding() {
  if (state.onboarded) return;
  if (!onbEl("onboardingModal") || onboardingOpen()) return;
  openOnboarding();
}

function setOnboardingStep(step) {
  onb.step = Number(step) >= 1 ? 1 : 0;
  const one = onb.step === 1;
  const account = onbEl("onbStepAccount");
  const setup = onbEl("onbStepSetup");
  if (account) account.classList.toggle("hidden", one);
  if (setup) setup.classList.toggle("hidden", !one);
  for (const dot of document.querySelectorAll("#onbDots [data-onb-dot]")) {
    const i = Number(dot.dataset.onbDot);
    dot.classList.toggle("is-current", i === onb.step);
    dot.classList.toggle("is-done", i < onb.step);
  }
  const back = onbEl("onbBackBtn");
  if (back) back.classList.toggle("hidden", !one);
  setText(onbEl("onbNextBtn"), one ? L("Готово", "Done") : L("Продолжить", "Continue"));
  setText(
    onbEl("onbRequiredHint"),
    one ? L("Настройте хотя бы один вариант", "Configure at least one option") : L("Шаг обязателен для начала работы", "Required to get started")
  );
  if (one) {
    showWorkspaceFolder();
    updateOnboardingSetupUI();
    refreshOnboardingAgents();
  } else {
    const next = onbEl("onbNextBtn");
    if (next) next.disabled = false;
  }
}

function onbBuiltinDotColour(ready) {
  if (ready) return "green";
  const bridges = !!(state.claudeRunning || state.antigravityRunning);
  const something = !!state.agentWorkspace || onbLookupUsableKeys().length > 0 || onbDirectConnected() || bridges;
  return something ? "amber" : "grey";
}

function updateOnboardingSetupUI() {
  updateClaudeSetup();
  const ocCard = onbEl("onbOpenCodeCard");
  const oc = onbEl("onbUseOpenCode");
  const offered = onbOpenCodeOffered();
  if (oc) {
    oc.disabled = !offered;
    if (!offered) oc.checked = false;
  }
  if (ocCard) ocCard.classList.toggle("hidden", !offered);
  const builtinReady = onbBuiltinReady();
  const builtin = onbEl("onbUseBuiltin");
  if (!onb.touched && builtin) builtin.checked = !offered || (builtinReady && !onbOpenCodeReady());
  for (const [card, box, controls] of [
    ["onbClaudeCard", "onbUseClaude", null],
    ["onbBuiltinCard", "onbUseBuiltin", "onbBuiltinControls"],
    ["onbOpenCodeCard", "onbUseOpenCode", null],
  ]) {
    const on = onbChecked(box);
    const c = onbEl(card);
    if (c) c.classList.toggle("is-checked", on);
    const ctl = controls ? onbEl(controls) : c && c.querySelector(".onb-card-controls");
    if (ctl) ctl.classList.toggle("hidden", !on);
  }
  const dot = onbEl("onbBuiltinDot");
  if (dot) dot.dataset.colour = onbBuiltinDotColour(builtinReady);
  const usable = onbLookupUsableKeys();
  const subscription = onbDirectConnected();
  setText(
    onbEl("onbBuiltinStatus"),
    builtinReady
      ? L("Готов", "Ready")
      : !usable.length && !subscription
        ? L("Добавьте API-ключ", "Add an API key")
        : L("Проверьте настройки", "Check settings")
  );
  const plainKeys = usable.filter((k) => !k.subscription);
  setText(
    onbEl("onbBuiltinKeyStatus"),
    plainKeys.length
      ? L("API-ключей доступно: ", "Available API keys: ") + plainKeys.length
      : subscription
        ? L("Используется подключённая подписка.", "Using a connected subscription.")
        : L("API-ключ не добавлен.", "No API key added yet.")
  );
  const can = onbCanFinish();
  let hint;
  if (can) {
    const ready = [];
    if (onbChecked("onbUseOpenCode") && onbOpenCodeReady()) ready.push("OpenCode");
    if (onbChecked("onbUseClaude")) ready.push("Claude Code");
    if (onbChecked("onbUseBuiltin") && builtinReady) ready.push(L("встроенный агент", "built-in agent"));
    hint = L("Готово к продолжению: ", "Ready to continue: ") + ready.join(" + ") + ".";
  } else if (!onbChecked("onbUseOpenCode") && !onbChecked("onbUseClaude") && !onbChecked("onbUseBuiltin")) {
    hint = L("Отметьте OpenCode, встроенного агента или оба варианта.", "Select OpenCode, the built-in agent, or both.");
  } else {
    hint = L(
      "Для встроенного агента добавьте API-ключ или подключите подписку. Папка необязательна.",
      "For the built-in agent, add an API key or connect a subscription. A folder is optional."
    );
  }
  setText(onbEl("onbSetupHint"), hint);
  const next = onbEl("onbNextBtn");
  if (next && onb.step === 1) next.disabled = !can;
}

async function refreshOnboardingAgents() {
  const status = await fetchAgentStatus();
  if (!status) return;
  onb.agentStatus = status;
  const oc = status.opencode || {};
  setText(
    onbEl("onbOpenCodeStatus"),
    oc.disabled ? L("Отключено в этой сборке", "Disabled in this build") : oc.running ? L("Запущен", "Running") : L("Не запущен", "Not running")
  );
  if (onboardingOpen()) updateOnboardingSetupUI();
  clearTimeout(onb.pollTimer);
  onb.pollTimer = 0;
  if ((oc.installing || oc.starting) && onb.step === 1 && onboardingOpen()) {
    onb.pollTimer = setTimeout(refreshOnboardingAgents, 2500);
  }
}

function onbStepError(text, focus) {
  showAnimatedAuthNotice(onbEl("onbStep0Error"), text, true);
  if (focus) focus.focus();
}

function onbAccountNext() {
  const provider = onbProviderDraft;
  const a = state.account || {};
  if (provider === "google" || provider === "github") {
    if (!(isWebsiteAccount(a) && a.verified && a.provider === provider)) {
      const name = accountProviderLabel(provider);
      onbStepError(
        L(
          "Сначала войдите через " + name + ": нажмите кнопку выше и подтвердите аккаунт в браузере.",
          "Sign in with " + name + " first: press the button above and confirm the account in your browser."
        )
      );
      return;
    }
    saveAccountProfile("onbName", "onbEmail", provider, false);
    setOnboardingStep(1);
    return;
  }
  const nameInput = onbEl("onbName");
  const emailInput = onbEl("onbEmail");
  const name = String((nameInput && nameInput.value) || "").trim();
  const email = String((emailInput && emailInput.value) || "").trim();
  if (!name && !email) {
    onbStepError(
      L("Войдите через Google / GitHub или укажите имя и email, чтобы продолжить.", "Sign in with Google / GitHub or enter your name and email to continue."),
      emailInput
    );
    return;
  }
  const mail = validateStrictEmail(email);
  if (!mail.ok) return onbStepError(mail.error, emailInput);
  const passInput = onbEl("onbPassword");
  const pass = validateStrongPassword(String((passInput && passInput.value) || ""), email, name);
  if (!pass.ok) return onbStepError(pass.error, passInput);
  if (saveAccountProfile("onbName", "onbEmail", provider, false, "onbPassword")) setOnboardingStep(1);
}

function finishOnboarding() {
  if (!onbCanFinish()) {
    const err = onbEl("onbSetupError");
    showAnimatedAuthNotice(
      err,
      L(
        "Завершите настройку каждого выбранного агента или снимите его флажок. Папка необязательна.",
        "Finish setting up each selected agent or uncheck it. A folder is optional."
      ),
      true
    );
    return false;
  }
  const builtin = onbChecked("onbUseBuiltin") && onbBuiltinReady();
  state.onboarded = true;
  state.onboardingSetup = {
    claude: onbChecked("onbUseClaude"),
    opencode: onbChecked("onbUseOpenCode") && onbOpenCodeReady(),
    builtin,
  };
  state.agentTools = builtin;
  if (builtin) {
    const key = onbLookupUsableKeys().find((k) => k.validation && k.validation.status === "connected");
    if (key) {
      applyProviderSelection(key.provider, key, key.customModel || "");
    }
  }
  syncAgentToolsButton();
  const toggles = [el.toggleAgentToolsInput, el.intgAgentToolsToggle];
  for (const t of toggles) if (t) t.checked = !!state.agentTools;
  renderKeysUI();
  clearTimeout(onb.pollTimer);
  onb.pollTimer = 0;
  saveAll();
  hideModalShell(onbEl("onboardingModal"));
  showToast(L("Kelvaris готов к работе", "Kelvaris is ready"));
  return true;
}

async function pickWorkspaceFromSetup() {
  await pickAgentWorkspace();
  showWorkspaceFolder();
  if (onboardingOpen()) updateOnboardingSetupUI();
}

function wireOnboarding() {
  on(onbEl("onbNextBtn"), "click", () => (onb.step === 0 ? onbAccountNext() : finishOnboarding()));
  on(onbEl("onbBackBtn"), "click", () => setOnboardingStep(0));
  on(onbEl("onbPasswordToggle"), "click", () => {
    const p = onbEl("onbPassword");
    if (p) p.type = p.type === "password" ? "text" : "password";
  });
  on(onbEl("onbPassword"), "input", () => updatePasswordStrengthUI(onbEl("onbPassword").value));
  for (const id of ["onbUseOpenCode", "onbUseClaude", "onbUseBuiltin"]) {
    on(onbEl(id), "change", () => {
      onb.touched = true;
      const err = onbEl("onbSetupError");
      if (err) err.classList.add("hidden");
      updateOnboardingSetupUI();
    });
  }
  on(onbEl("onbAddKeyBtn"), "click", () => openKeysModal());
  // A window opened from here (the keys, a sign-in) hands the focus back when
  // it closes: what it changed shows at once.
  on(onbEl("onboardingModal"), "focusin", (event) => {
    if (onb.step === 1 && !event.target.closest("input[type='checkbox']")) updateOnboardingSetupUI();
  });
  on(onbEl("onbWorkspacePickBtn"), "click", pickWorkspaceFromSetup);
  for (const id of ["onbClaudeConnectBtn", "claudeSetupConnectBtn"]) on(onbEl(id), "click", connectClaudeFromSetup);
  on(onbEl("intgWorkspacePickBtn"), "click", pickWorkspaceFromSetup);
  on(el.intgAgentToolsToggle, "change", async () => {
    state.agentTools = el.intgAgentToolsToggle.checked;
    if (el.toggleAgentToolsInput) el.toggleAgentToolsInput.checked = state.agentTools;
    syncAgentToolsButton();
    saveAll();
    if (state.agentTools && !state.agentWorkspace) await pickWorkspaceFromSetup();
  });
  on(el.toggleAgentToolsInput, "change", syncAgentToolsButton);
  on(onbEl("agentToolsBtn"), "click", () => {
    state.agentTools = !state.agentTools;
    for (const t of [el.toggleAgentToolsInput, el.intgAgentToolsToggle]) if (t) t.checked = state.agentTools;
    syncAgentToolsButton();
    saveAll();
  });
  updateClaudeSetup();
  showWorkspaceFolder();
  syncAgentToolsButton();
}
wireOnboarding();
