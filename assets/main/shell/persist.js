// Saving the page's state: browser storage outside the desktop program, the
// profile's encrypted state through "/api/state" inside it.

let isCppDesktop = false;
let desktopProfileVersion = "";
let desktopRestoreError = "";
let desktopSaveTimer = null;
let desktopSavePending = Promise.resolve();
// Parts of the saved document besides keys, chats and prefs (the custom
// background), kept as they were loaded so that every save carries them on.
let desktopMedia = null;
// Whether the notice of a refused save is showing for the current run of failures.
let desktopSaveNoticeShown = false;

function saveAll() {
  if (!DESKTOP_PROFILE) {
    safeWrite(STORAGE_KEYS.keys, state.keys);
    safeWrite(STORAGE_KEYS.chats, state.chats);
    safeWrite(STORAGE_KEYS.prefs, collectPrefsObject());
  }
  persistDesktopState();
  scheduleTalixSync();
}

function persistDesktopState() {
  if (!isCppDesktop || !desktopProfileVersion) return;
  if (desktopSaveTimer) clearTimeout(desktopSaveTimer);
  desktopSaveTimer = setTimeout(flushDesktopState, 120);
}

// Stands for the console's history in the preferences while they are
// written; the history's own text (see hexaHistoryJson) then takes its place.
const DESKTOP_HISTORY_MARK = `kelvaris-history-${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`;

// A website account is the native side's: it never travels in the page's data.
// Written member by member, as JSON.stringify would write the whole document,
// so that the console's history (often the largest part) is not written out
// again when its text is at hand.
function desktopStateBody() {
  const history = typeof hexaHistoryJson === "function" ? hexaHistoryJson() : null;
  const prefs = collectPrefsObject(history === null ? undefined : DESKTOP_HISTORY_MARK);
  if (prefs.account && prefs.account.website) delete prefs.account;
  let prefsText = JSON.stringify(prefs);
  if (history !== null) {
    const mark = `"hexaHistory":${JSON.stringify(DESKTOP_HISTORY_MARK)}`;
    prefsText = prefsText.replace(mark, () => `"hexaHistory":${history}`);
  }
  const members = [["keys", state.keys], ["chats", state.chats]].map(([name, value]) => [name, JSON.stringify(value)]);
  members.push(["prefs", prefsText]);
  if (desktopMedia) members.push(["media", JSON.stringify(desktopMedia)]);
  const written = members.filter(([, text]) => text !== undefined).map(([name, text]) => `"${name}":${text}`);
  return wellFormedJson(`{${written.join(",")}}`);
}

// JSON.stringify writes a lone surrogate (half of a character cut off by a
// fixed-length title, or carried in by an imported text) as a \udXXX escape,
// which the host refuses as not being UTF-8, and then every later save with
// it. Each such escape becomes U+FFFD; an escape that follows an escaped
// backslash is the user's own text and stays.
function wellFormedJson(text) {
  return text.replace(/(?<!\\)((?:\\\\)*)\\ud[89a-f][0-9a-f]{2}/gi, "$1\\ufffd");
}

// A refused save shows the storage notice once; a save that succeeds again
// lets the next failure show it anew.
function noteDesktopSave(ok) {
  if (ok) {
    desktopSaveNoticeShown = false;
    return;
  }
  if (desktopSaveNoticeShown) return;
  desktopSaveNoticeShown = true;
  showToast(L("Изменения не сохраняются: хранилище профиля не принимает данные", "Changes are not being saved: the profile's storage refuses them"));
}

// Saves go out one at a time. One asked for while another is still on its
// way waits, and takes the state as it is when its turn comes: further asks
// meanwhile join it. A slow disk thus costs fewer saves, not a queue of
// whole-state copies each written out on the page's thread.
let desktopSaveInFlight = false;
let desktopSaveWaiting = null;

function sendDesktopState(version, body) {
  desktopSaveInFlight = true;
  return fetch("/api/state", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Kelvaris-Profile": version },
    body,
  })
    .then(
      (res) => noteDesktopSave(!!res && res.ok),
      () => noteDesktopSave(false)
    )
    .finally(() => {
      desktopSaveInFlight = false;
    });
}

function flushDesktopState() {
  if (!desktopSaveTimer) return desktopSavePending;
  clearTimeout(desktopSaveTimer);
  desktopSaveTimer = null;
  if (!desktopProfileVersion) return desktopSavePending;
  const version = desktopProfileVersion;
  if (!desktopSaveInFlight) {
    desktopSavePending = sendDesktopState(version, desktopStateBody());
    return desktopSavePending;
  }
  if (desktopSaveWaiting && desktopSaveWaiting.version === version) return desktopSaveWaiting.done;
  const waiting = { version, done: null };
  waiting.done = desktopSavePending.then(() => {
    if (desktopSaveWaiting === waiting) desktopSaveWaiting = null;
    // A profile left meanwhile takes its unsent save with it.
    if (desktopProfileVersion !== version) return undefined;
    return sendDesktopState(version, desktopStateBody());
  });
  desktopSaveWaiting = waiting;
  desktopSavePending = waiting.done;
  return desktopSavePending;
}

function reloadDesktopProfile() {
  if (desktopSaveTimer) clearTimeout(desktopSaveTimer);
  desktopSaveTimer = null;
  desktopSaveWaiting = null;
  desktopProfileVersion = "";
  try {
    window.sessionStorage.clear();
  } catch {
    /* no session storage */
  }
  window.location.replace("/");
}
