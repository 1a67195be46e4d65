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

function saveAll() {
  safeWrite(STORAGE_KEYS.keys, state.keys);
  safeWrite(STORAGE_KEYS.chats, state.chats);
  safeWrite(STORAGE_KEYS.prefs, collectPrefsObject());
  persistDesktopState();
  scheduleTalixSync();
}

function persistDesktopState() {
  if (!isCppDesktop || !desktopProfileVersion) return;
  if (desktopSaveTimer) clearTimeout(desktopSaveTimer);
  desktopSaveTimer = setTimeout(flushDesktopState, 120);
}

// A website account is the native side's: it never travels in the page's data.
function desktopStateBody() {
  const prefs = collectPrefsObject();
  if (prefs.account && prefs.account.website) delete prefs.account;
  const doc = { keys: state.keys, chats: state.chats, prefs };
  if (desktopMedia) doc.media = desktopMedia;
  return JSON.stringify(doc);
}

function flushDesktopState() {
  if (!desktopSaveTimer) return desktopSavePending;
  clearTimeout(desktopSaveTimer);
  desktopSaveTimer = null;
  if (!desktopProfileVersion) return desktopSavePending;
  const version = desktopProfileVersion;
  const body = desktopStateBody();
  desktopSavePending = desktopSavePending
    .then(() =>
      fetch("/api/state", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kelvaris-Profile": version },
        body,
      })
    )
    .then(
      () => undefined,
      () => undefined
    );
  return desktopSavePending;
}

function reloadDesktopProfile() {
  if (desktopSaveTimer) clearTimeout(desktopSaveTimer);
  desktopSaveTimer = null;
  desktopProfileVersion = "";
  try {
    window.sessionStorage.clear();
  } catch {
    /* no session storage */
  }
  window.location.replace("/");
}
