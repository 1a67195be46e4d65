// The account: the website account the native side proved, or a local
// profile (name and e-mail) kept in the page's preferences; the account panel,
// the website sign-in as the page drives it, the restore at start and the
// periodic identity re-check, sign-out, and the local profile's input rules.
// Names, e-mails and ids come from the website: they only ever go in as text.

const WEBSITE_AUTH_ERRORS = {
  expired: ["Время входа истекло. Попробуйте снова.", "Sign-in expired. Try again."],
  blocked: ["Этот аккаунт заблокирован.", "This account is blocked."],
  browser_unavailable: ["Не удалось открыть браузер.", "Could not open the browser."],
  network_unavailable: ["Не удалось связаться с сервисом входа.", "Could not reach the sign-in service."],
  profile_unavailable: ["Сайт не подтвердил профиль. Попробуйте снова.", "The website could not confirm the profile. Try again."],
  storage_unavailable: [
    "Не удалось открыть хранилище профиля. Данные не перезаписаны.",
    "Could not open profile storage. Existing data was not overwritten.",
  ],
  appcheck_expired: ["Срок проверки приложения истёк. Войди через сайт ещё раз.", "App verification expired. Sign in through the website again."],
  appcheck_update_required: [
    "Страница входа устарела. Обнови её и начни вход заново.",
    "The sign-in page is out of date. Reload it and start sign-in again.",
  ],
  appcheck_unavailable: ["Не удалось подтвердить подлинность приложения. Обновите Kelvaris.", "Could not verify the app. Update Kelvaris."],
};
const ACCOUNT_PROVIDER_LABELS = { google: "Google", github: "GitHub", kelvaris: "Kelvaris", email: "Email" };
const BLOCKED_EMAIL_DOMAINS = new Set([
  "example.com", "example.org", "example.net",
  "test.com", "testmail.com", "fake.com", "fakemail.com", "asdf.com", "qwerty.com",
  "aaa.com", "invalid.com",
  "mailinator.com", "guerrillamail.com", "10minutemail.com", "tempmail.com", "yopmail.com", "trashmail.com",
]);
const WEAK_PASSWORDS = new Set([
  "password1", "password123", "passw0rd", "p@ssw0rd", "qwerty123", "admin123", "welcome1", "letmein1", "iloveyou1",
  "12345678", "123456789", "1234567890", "11111111", "00000000",
  "qwertyuiop", "asdfghjkl", "qazwsxedc", "kelvaris",
]);
const PREDICTABLE_RUNS = ["0123", "1234", "2345", "3456", "4567", "5678", "6789", "abcd", "bcde", "cdef", "qwer", "asdf", "zxcv"];
const PASSWORD_BAR_COLOURS = ["#f43f5e", "#f43f5e", "#f59e0b", "#0ea5e9", "#10b981"];

let accProviderDraft = "email";
let onbProviderDraft = "google";
let authFlowSeq = 0;
let websiteFlowState = "";

const accEl = (() => {
  const ids = [
    "accountModal", "accCloseBtn", "accAvatar", "accHeadline", "accSubline", "accAuthStatus", "accName", "accEmail",
    "accSignOutBtn", "accOpenSettingsBtn", "accSaveBtn",
  ];
  const map = {};
  for (const id of ids) map[id] = document.getElementById(id);
  // The first-run onboarding's fields are looked up when used: the
  // onboarding may not be on the page.
  for (const id of ["onbName", "onbEmail", "onbStep0Error", "onbAuthStatus", "onbPasswordBlock", "onbPassStrengthLabel", "onbPassRules"]) {
    Object.defineProperty(map, id, { get: () => document.getElementById(id) });
  }
  return map;
})();

function websiteAuthError(code) {
  const pair = WEBSITE_AUTH_ERRORS[code] || [
    "Не удалось завершить вход через сайт. Попробуйте снова.",
    "Could not finish website sign-in. Try again.",
  ];
  return L(pair[0], pair[1]);
}

function isWebsiteAccount(a) {
  return !!(a && a.website && a.signedIn);
}

function accountProviderLabel(provider) {
  const key = String(provider || "").toLowerCase();
  return Object.prototype.hasOwnProperty.call(ACCOUNT_PROVIDER_LABELS, key)
    ? ACCOUNT_PROVIDER_LABELS[key]
    : L("На устройстве", "On device");
}
function accountDisplayName() {
  const a = state.account || {};
  const name = String(a.name || "").trim();
  if (name) return name;
  return a.signedIn ? L("Пользователь Kelvaris", "Kelvaris user") : "Kelvaris";
}
function accountInitials() {
  const a = state.account || {};
  if (!String(a.name || "").trim() && !a.signedIn) return "K";
  const words = accountDisplayName().split(/\s+/).filter(Boolean);
  const text = words.length > 1 ? words[0][0] + words[words.length - 1][0] : (words[0] || "K").slice(0, 2);
  return text.toUpperCase();
}

function renderAccountUI() {
  const a = state.account || {};
  const initials = accountInitials();
  const name = accountDisplayName();
  let subline;
  if (a.email || (a.website && a.kelvarisId)) {
    subline = [a.email, a.website ? a.kelvarisId : ""].filter(Boolean).join(" · ");
  } else if (a.signedIn) {
    subline = accountProviderLabel(a.provider);
  } else {
    subline = L("Профиль Kelvaris", "Kelvaris profile");
  }
  setText(el.accountInitials, initials);
  setText(el.accountNameLabel, name);
  if (el.accountBtn) el.accountBtn.title = L("Аккаунт Kelvaris · ", "Kelvaris account · ") + name;
  setText(el.intgAvatar, initials);
  setText(el.intgName, name);
  setText(el.intgEmail, subline);
  setText(accEl.accAvatar, initials);
  setText(accEl.accHeadline, name);
  setText(accEl.accSubline, subline);
  for (const button of [el.intgSignOutBtn, accEl.accSignOutBtn]) {
    if (button) button.classList.toggle("hidden", !a.signedIn);
  }
  const locked = isWebsiteAccount(a) && a.provider === accProviderDraft;
  for (const input of [accEl.accName, accEl.accEmail]) {
    if (input) input.readOnly = locked;
  }
}

function syncProviderButtons(selector, activeProvider) {
  for (const button of document.querySelectorAll(selector)) {
    const provider = button.dataset.accProvider || button.dataset.onbProvider || "";
    const chosen = provider === activeProvider;
    // The e-mail link is a plain link: it gets a lighter marking.
    const isLink = provider === "email";
    button.classList.toggle("is-active", chosen && !isLink);
    button.classList.toggle("is-active-link", chosen && isLink);
    button.setAttribute("aria-pressed", chosen ? "true" : "false");
  }
}

function showAnimatedAuthNotice(node, text, isError) {
  if (!node) return;
  node.textContent = String(text || "");
  node.classList.toggle("is-error", !!isError);
  node.classList.remove("hidden");
  const cls = isError ? "onb-error-enter" : "onb-notify-enter";
  node.classList.remove("onb-error-enter", "onb-notify-enter");
  void node.offsetWidth; // restarts the entry animation
  node.classList.add(cls);
}
function authNoticeTargets(scope) {
  if (scope === "onb") return { notice: accEl.onbAuthStatus, error: accEl.onbStep0Error };
  return { notice: accEl.accAuthStatus, error: null };
}
function setAuthNotice(scope, text, isError) {
  const t = authNoticeTargets(scope);
  if (scope === "onb" && isError) {
    if (t.notice) t.notice.classList.add("hidden");
    showAnimatedAuthNotice(t.error, text, true);
    return;
  }
  if (t.error) t.error.classList.add("hidden");
  showAnimatedAuthNotice(t.notice, text, isError);
}
function hideAuthNotice(scope) {
  const t = authNoticeTargets(scope);
  for (const node of [t.notice, t.error]) if (node) node.classList.add("hidden");
}

function scopeInputs(scope) {
  return scope === "onb" ? [accEl.onbName, accEl.onbEmail] : [accEl.accName, accEl.accEmail];
}

function showWebsiteProfile(account, scope, announce = true) {
  if (!account || typeof account !== "object") return;
  if (announce) {
    Promise.resolve().then(() => refreshAllSubscriptions()).catch(() => {});
    Promise.resolve().then(() => refreshHexaCliAccounts()).catch(() => {});
  }
  const previous = state.account || {};
  state.account = {
    provider: String(account.provider || ""),
    sub: String(account.sub || ""),
    name: String(account.name || ""),
    email: String(account.email || ""),
    kelvarisId: String(account.kelvarisId || ""),
    signedIn: true,
    verified: true,
    website: true,
    createdAt: previous.sub && previous.sub === account.sub && previous.createdAt ? previous.createdAt : Date.now(),
  };
  if (scope === "onb") onbProviderDraft = state.account.provider;
  else accProviderDraft = state.account.provider;
  for (const [nameInput, emailInput] of [scopeInputs("onb"), scopeInputs("acc")]) {
    if (nameInput) nameInput.value = state.account.name;
    if (emailInput) emailInput.value = state.account.email;
  }
  updateOnboardingAuthFields();
  renderAccountUI();
  saveAll();
  if (announce) {
    setAuthNotice(scope, L("Вход выполнен · ", "Signed in · ") + (state.account.email || state.account.name), false);
    showToast(L("Вход через сайт выполнен", "Signed in through the website"));
  }
}

function postAuthSite(action, body) {
  return fetch("/api/auth/site/" + action, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

function cancelAuthFlow() {
  authFlowSeq += 1;
  if (websiteFlowState) {
    const flowState = websiteFlowState;
    websiteFlowState = "";
    postAuthSite("cancel", { state: flowState }).catch(() => {});
  }
}

function setProviderButtonsDisabled(disabled) {
  for (const button of document.querySelectorAll(".acc-provider-btn, .onb-provider-btn")) button.disabled = disabled;
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function startWebsiteAuth(provider, scope) {
  cancelAuthFlow();
  const flow = authFlowSeq;
  const current = () => flow === authFlowSeq;
  try {
    await flushDesktopState();
    if (!current()) return;
    setAuthNotice(scope, L("Открываю сайт Kelvaris…", "Opening the Kelvaris website…"), false);
    let reply;
    setProviderButtonsDisabled(true);
    try {
      const res = await postAuthSite("start", { provider, lang: state.lang });
      reply = await res.json();
    } finally {
      setProviderButtonsDisabled(false);
    }
    if (!current()) {
      if (reply && reply.state) postAuthSite("cancel", { state: reply.state }).catch(() => {});
      return;
    }
    if (!reply || reply.ok !== true) throw new Error((reply && reply.error) || "");
    websiteFlowState = String(reply.state || "");
    setAuthNotice(scope, L("Подтвердите вход в браузере. Kelvaris обновится автоматически.", "Confirm in your browser. Kelvaris will update automatically."), false);
    let failures = 0;
    while (current() && Date.now() < Number(reply.expiresAt)) {
      await delay(750);
      if (!current()) return;
      let data;
      try {
        const res = await fetch("/api/auth/site/status?state=" + encodeURIComponent(websiteFlowState), { cache: "no-store" });
        data = await res.json();
      } catch {
        failures += 1;
        if (failures >= 4) throw new Error("network_unavailable");
        continue;
      }
      failures = 0;
      if (!current()) return;
      if (!data || data.ok !== true) throw new Error((data && data.error) || "");
      if (data.account) {
        websiteFlowState = "";
        if (window.__kelvarisDesktopProfile) reloadDesktopProfile();
        else showWebsiteProfile(data.account, scope);
        return;
      }
    }
    if (current()) throw new Error("expired");
  } catch (error) {
    if (!current()) return;
    cancelAuthFlow();
    setAuthNotice(scope, websiteAuthError(error && error.message), true);
  }
}

function openDirectProviderAuth(provider, scope) {
  if (provider === "kelvaris" || provider === "email") {
    cancelAuthFlow();
    setAuthNotice(scope, L("Укажите имя и email профиля.", "Enter your profile name and email."), false);
    const [nameInput] = scopeInputs(scope);
    if (nameInput) nameInput.focus();
    return;
  }
  if (provider !== "google" && provider !== "github") return;
  if (!isCppDesktop) {
    setAuthNotice(scope, L("Откройте приложение Kelvaris для входа.", "Open the Kelvaris desktop application to sign in."), true);
    return;
  }
  startWebsiteAuth(provider, scope);
}

// `inView`: the caller knows the page is in the program's view before
// /api/info has said so (the boot sends both together).
async function restoreWebsiteAccount(inView = false) {
  if (!isCppDesktop && !inView) return null;
  const flow = authFlowSeq;
  try {
    const res = await fetch("/api/auth/site/restore", { method: "POST" });
    const data = await res.json();
    if (flow !== authFlowSeq) return null;
    if (data && /^[1-9][0-9]*$/.test(String(data.profileVersion || ""))) desktopProfileVersion = String(data.profileVersion);
    if (data && data.ok === true) return data.account || null;
    desktopRestoreError = (data && data.error) || "network_unavailable";
    return null;
  } catch {
    if (flow === authFlowSeq) desktopRestoreError = "network_unavailable";
    return null;
  }
}

const ACCOUNT_RECHECK_EVERY_MS = 30000;
const ACCOUNT_RECHECK_GAP_MS = 150000;

// Proves the restored account again now and then, which also keeps the
// account profile's session window open while the page runs.
function startAccountRecheck(account) {
  const version = desktopProfileVersion;
  const sub = account.sub;
  let lastGood = Date.now();
  let running = false;
  const check = async () => {
    if (running || desktopProfileVersion !== version || websiteFlowState) return;
    if (Date.now() - lastGood < ACCOUNT_RECHECK_GAP_MS) return;
    running = true;
    try {
      await flushDesktopState();
      const res = await fetch("/api/auth/site/restore", { method: "POST", cache: "no-store" });
      const data = await res.json();
      if (desktopProfileVersion !== version || websiteFlowState) return;
      if (!data || data.ok !== true || String(data.profileVersion) !== version || !data.account || data.account.sub !== sub) {
        reloadDesktopProfile();
        return;
      }
      lastGood = Date.now();
    } catch {
      if (desktopProfileVersion === version) reloadDesktopProfile();
    } finally {
      running = false;
    }
  };
  setInterval(check, ACCOUNT_RECHECK_EVERY_MS);
  window.addEventListener("focus", check);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") check();
  });
}

function launchDesktopChecks(account) {
  launchUpdateChecks();
  if (account && account.verified) startAccountRecheck(account);
}

async function signOutAccount() {
  cancelAuthFlow();
  const a = state.account || {};
  if (a.website && isCppDesktop) {
    let ok = false;
    try {
      await flushDesktopState();
      const res = await postAuthSite("signout");
      const data = await res.json();
      ok = !!data && data.ok === true;
    } catch {
      ok = false;
    }
    if (!ok) {
      showToast(L("Не удалось выйти из аккаунта. Повторите попытку.", "Could not sign out. Try again."));
      return;
    }
    if (window.__kelvarisDesktopProfile) {
      reloadDesktopProfile();
      return;
    }
  }
  state.account = signedOutAccount();
  for (const input of [...scopeInputs("acc"), ...scopeInputs("onb")]) if (input) input.value = "";
  renderAccountUI();
  saveAll();
  showToast(L("Вы вышли из аккаунта", "Signed out"));
}

function openAccountModal() {
  const a = state.account || {};
  accProviderDraft = a.provider || "email";
  if (accEl.accName) accEl.accName.value = a.name || "";
  if (accEl.accEmail) accEl.accEmail.value = a.email || "";
  syncProviderButtons(".acc-provider-btn", accProviderDraft);
  renderAccountUI();
  showModalShell(accEl.accountModal);
}
function closeAccountModal() {
  cancelAuthFlow();
  hideModalShell(accEl.accountModal);
}

function validateStrictEmail(text) {
  const email = String(text || "").trim();
  if (!email) return { ok: false, error: L("Укажите email.", "Please enter an email address.") };
  if (email.length > 254 || !/^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$/.test(email)) {
    return { ok: false, error: L("Введите корректный email (ivan@mail.ru).", "Enter a valid email address (john@gmail.com).") };
  }
  const lower = email.toLowerCase();
  const at = lower.lastIndexOf("@");
  const local = lower.slice(0, at);
  const domain = lower.slice(at + 1);
  const edgeDot = (part) => part.startsWith(".") || part.endsWith(".");
  if (!local || !domain || edgeDot(local) || edgeDot(domain) || lower.includes("..")) {
    return { ok: false, error: L("Некорректный формат email.", "Invalid email format.") };
  }
  const labels = domain.split(".");
  if (labels.some((label) => !label || label.startsWith("-") || label.endsWith("-")) || !/^[a-z]{2,12}$/.test(labels[labels.length - 1])) {
    return { ok: false, error: L("Укажите существующий домен почты.", "Enter a valid email domain.") };
  }
  if (
    BLOCKED_EMAIL_DOMAINS.has(domain) ||
    /^(?:test|fake|asdf|qwerty|12345|aaa|zzz)+$/i.test(local) ||
    /(.)\1{4,}/.test(local) ||
    /(.)\1{3,}/.test(labels[0])
  ) {
    return {
      ok: false,
      error: L("Похоже на тестовый или фейковый email — укажите реальный адрес.", "That looks like a dummy or disposable email — enter a real address."),
    };
  }
  return { ok: true, email };
}

function passwordRuleChecks(password) {
  const p = String(password || "");
  return {
    len: p.length >= 8 && !/\s/.test(p),
    case: /[A-Z]/.test(p) && /[a-z]/.test(p),
    num: /[0-9]/.test(p),
    sym: /[^A-Za-z0-9\s]/.test(p),
  };
}

function validateStrongPassword(password, email, name) {
  const p = String(password || "");
  const fail = (ru, en) => ({ ok: false, error: L(ru, en) });
  if (!p) return fail("Введите пароль.", "Password is required.");
  if (/\s/.test(p)) return fail("Пароль не должен содержать пробелы.", "Password cannot contain spaces.");
  if (p.length < 8) return fail("Пароль слишком короткий — минимум 8 символов.", "Password is too short — minimum 8 characters.");
  const rules = passwordRuleChecks(p);
  if (!rules.case) return fail("Добавьте заглавные и строчные латинские буквы (A-Z и a-z).", "Include both uppercase and lowercase letters (A-Z and a-z).");
  if (!rules.num) return fail("Добавьте хотя бы одну цифру (0-9).", "Include at least one number (0-9).");
  if (!rules.sym) return fail("Добавьте хотя бы один спецсимвол (!@#$% и т.д.).", "Include at least one special symbol (!@#$%, etc.).");
  const lower = p.toLowerCase();
  if (WEAK_PASSWORDS.has(lower) || /(.)\1{3,}/.test(p) || PREDICTABLE_RUNS.some((run) => lower.includes(run))) {
    return fail(
      "Пароль слишком предсказуемый — избегайте простых последовательностей и повторов.",
      "Password is too predictable — avoid simple sequences or repeated characters."
    );
  }
  const local = String(email || "").split("@")[0].toLowerCase();
  const who = String(name || "").trim().toLowerCase();
  if ((local.length >= 3 && lower.includes(local)) || (who.length >= 3 && lower.includes(who))) {
    return fail("Пароль не должен содержать ваше имя или часть email.", "Password cannot contain your name or email.");
  }
  return { ok: true };
}

function updatePasswordStrengthUI(password) {
  const p = String(password || "");
  const rules = passwordRuleChecks(p);
  const score = Object.values(rules).filter(Boolean).length;
  for (let i = 0; i < 4; i += 1) {
    const bar = document.getElementById("onbPassBar" + i);
    if (bar) bar.style.backgroundColor = p && i < score ? PASSWORD_BAR_COLOURS[score] : "";
  }
  let label;
  if (!p) label = L("Мин. 8 символов", "Min. 8 chars");
  else if (score <= 2) label = L("Слабый", "Weak");
  else if (score === 3) label = L("Средний", "Medium");
  else label = L("Надёжный", "Strong");
  setText(accEl.onbPassStrengthLabel, label);
  if (accEl.onbPassRules) {
    for (const chip of accEl.onbPassRules.querySelectorAll("[data-rule]")) {
      chip.classList.toggle("is-ok", !!rules[chip.dataset.rule]);
    }
  }
}

function updateOnboardingAuthFields() {
  const web = onbProviderDraft === "google" || onbProviderDraft === "github";
  if (accEl.onbPasswordBlock) accEl.onbPasswordBlock.classList.toggle("hidden", web);
  const a = state.account || {};
  const locked = isWebsiteAccount(a) && a.provider === onbProviderDraft;
  for (const input of scopeInputs("onb")) if (input) input.readOnly = locked;
}

function saveAccountProfile(nameId, emailId, provider, closeModal, passwordId) {
  const value = (id) => {
    const node = id ? document.getElementById(id) : null;
    return node ? String(node.value || "") : "";
  };
  const name = value(nameId).trim();
  const email = value(emailId).trim();
  const password = passwordId ? value(passwordId) : "";
  const a = state.account || {};
  if (provider === "google" || provider === "github") {
    if (!(isWebsiteAccount(a) && a.verified && a.provider === provider)) {
      showToast(L("Сначала подтвердите вход на сайте.", "Confirm your sign-in on the website first."));
      return false;
    }
    if (closeModal) closeAccountModal();
    return true;
  }
  if (a.website) {
    showToast(L("Сначала выйди из текущего аккаунта.", "Sign out of the current account first."));
    return false;
  }
  const checked = validateStrictEmail(email);
  if (!checked.ok) {
    showToast(checked.error);
    return false;
  }
  void password; // gates only the onboarding's own form
  state.account = Object.assign({}, a, {
    provider: provider || a.provider || "kelvaris",
    name: name || a.name || email.split("@")[0] || L("Пользователь Kelvaris", "Kelvaris user"),
    email: email || a.email || "",
    signedIn: true,
    verified: false,
    createdAt: a.createdAt || Date.now(),
  });
  renderAccountUI();
  saveAll();
  if (closeModal) closeAccountModal();
  showToast(L("Профиль сохранён", "Profile saved"));
  return true;
}

function onProviderButton(scope, provider) {
  const chosen = provider || "kelvaris";
  if (scope === "onb") onbProviderDraft = chosen;
  else accProviderDraft = chosen;
  cancelAuthFlow();
  syncProviderButtons(scope === "onb" ? ".onb-provider-btn" : ".acc-provider-btn", chosen);
  if (scope === "onb") updateOnboardingAuthFields();
  renderAccountUI();
  if (chosen === "email") {
    hideAuthNotice(scope);
    const [nameInput] = scopeInputs(scope);
    if (nameInput) nameInput.focus();
    return;
  }
  openDirectProviderAuth(chosen, scope);
}

function bindAccountUI() {
  for (const button of document.querySelectorAll(".acc-provider-btn")) {
    on(button, "click", () => onProviderButton("acc", button.dataset.accProvider));
  }
  for (const button of document.querySelectorAll(".onb-provider-btn")) {
    on(button, "click", () => onProviderButton("onb", button.dataset.onbProvider));
  }
  on(el.accountBtn, "click", openAccountModal);
  on(el.intgAccountBtn, "click", openAccountModal);
  on(accEl.accCloseBtn, "click", closeAccountModal);
  on(accEl.accSignOutBtn, "click", signOutAccount);
  on(el.intgSignOutBtn, "click", signOutAccount);
  on(accEl.accOpenSettingsBtn, "click", () => {
    closeAccountModal();
    openSettingsModal("integrations");
  });
  on(accEl.accSaveBtn, "click", () => saveAccountProfile("accName", "accEmail", accProviderDraft, true));
}
bindAccountUI();
