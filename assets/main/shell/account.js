// The account as far as the boot needs it: restoring the website account on
// start and the messages of its error codes.

const WEBSITE_AUTH_ERRORS = {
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
let authFlowSeq = 0;

function websiteAuthError(code) {
  const pair = WEBSITE_AUTH_ERRORS[code] || [
    "Не удалось завершить вход через сайт. Попробуйте снова.",
    "Could not finish website sign-in. Try again.",
  ];
  return L(pair[0], pair[1]);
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
  setText(el.accountInitials, accountInitials());
  setText(el.accountNameLabel, accountDisplayName());
  setText(el.intgAvatar, accountInitials());
  setText(el.intgName, accountDisplayName());
  setText(el.intgEmail, a.email || "");
  el.intgSignOutBtn.classList.toggle("hidden", !a.signedIn);
}
function showWebsiteProfile(account, scope, announce) {
  if (!account || typeof account !== "object") return;
  state.account = Object.assign(signedOutAccount(), account, { signedIn: true, website: true });
  renderAccountUI();
  saveAll();
  if (announce) showToast(L("Вход через сайт выполнен", "Signed in through the website"));
}
