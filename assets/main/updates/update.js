// The desktop update: the feed check, the install the native side confirms
// and starts, the top-bar badge and the settings button with its status.

let updateBusy = false;
let updateBuild = 0;
const UPDATE_FIRST_CHECK_MS = 4500;
const UPDATE_CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

function updateFailureText(error) {
  if (error === "verification_failed") {
    return L("Не удалось проверить подпись. Установка заблокирована.", "Verification failed. Installation blocked.");
  }
  if (error === "unpublished") {
    return L("Канал обновлений пока не опубликован", "The update feed has not been published yet");
  }
  return L("Не удалось проверить обновления. Повторите позже.", "Could not check for updates. Try again later.");
}

function setUpdateStatus(text) {
  if (el.desktopUpdateStatus) el.desktopUpdateStatus.textContent = text;
}

// manual: a press of a button; only a manual run installs an offered build
// and shows its outcome as a notice.
async function desktopUpdate(manual = true) {
  if (!isCppDesktop || !desktopProfileVersion || updateBusy) return;
  const install = manual && updateBuild > 0;
  updateBusy = true;
  if (el.updateDesktop) el.updateDesktop.disabled = true;
  setUpdateStatus(install ? L("Загрузка и проверка пакета…", "Downloading and verifying…") : L("Проверяем обновления…", "Checking for updates…"));
  try {
    let res;
    if (install) {
      await flushDesktopState();
      res = await fetch("/api/update/install", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ build: updateBuild }),
      });
    } else {
      res = await fetch("/api/update/check", { cache: "no-store" });
    }
    const reply = await res.json();
    if (!reply || reply.ok !== true) throw new Error((reply && reply.error) || "network");
    if (reply.installing) return;
    if (reply.cancelled) {
      setUpdateStatus(L("Установка отменена", "Installation cancelled"));
    } else {
      updateBuild = reply.available ? Number(reply.build) || 0 : 0;
      const text = updateBuild
        ? L("Доступна версия ", "Available version ") + String(reply.version || "")
        : L("Установлена последняя версия", "You are up to date");
      setUpdateStatus(text);
      if (el.updateBadge) el.updateBadge.classList.toggle("hidden", !updateBuild);
      if (manual && !updateBuild) showToast(text);
    }
  } catch (err) {
    updateBuild = 0;
    if (el.updateBadge) el.updateBadge.classList.add("hidden");
    const text = updateFailureText(err && err.message);
    setUpdateStatus(text);
    if (manual) showToast(text);
  } finally {
    if (el.updateDesktop) {
      el.updateDesktop.disabled = false;
      el.updateDesktop.textContent = updateBuild ? L("Обновить", "Update") : L("Проверить обновления", "Check for updates");
    }
    updateBusy = false;
  }
}

// The automatic checks: once soon after start, then every six hours. They
// only look; installing always takes a press.
function launchUpdateChecks() {
  if (!desktopProfileVersion) return;
  setTimeout(function automaticUpdateCheck() {
    desktopUpdate(false);
    setTimeout(automaticUpdateCheck, UPDATE_CHECK_EVERY_MS);
  }, UPDATE_FIRST_CHECK_MS);
}

window.checkKelvarisUpdate = () => desktopUpdate();
on(el.updateBadge, "click", () => desktopUpdate());
on(el.updateDesktop, "click", () => desktopUpdate());
