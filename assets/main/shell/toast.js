// Short notices at the bottom of the window.
let toastHideTimer = null;
let toastGoneTimer = null;

function showToast(message) {
  const text = state.lang === "en" ? translateUiText(String(message)) : translateUiTextToRu(String(message));
  const node = el.toast;
  if (!node) return;
  node.textContent = text;
  node.classList.remove("hidden");
  void node.offsetWidth;
  node.classList.add("is-visible");
  clearTimeout(toastHideTimer);
  clearTimeout(toastGoneTimer);
  toastHideTimer = setTimeout(() => {
    node.classList.remove("is-visible");
    toastGoneTimer = setTimeout(() => node.classList.add("hidden"), 280);
  }, 2600);
}

// Copies to the clipboard (a hidden text field and the copy command when the
// clipboard interface is missing or refuses) and shows the notice on success.
async function copyText(text, notice) {
  const ok = await copyTextRaw(text);
  if (ok && notice) showToast(notice);
  return ok;
}
async function copyTextRaw(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    return true;
  } catch {
    const area = make("textarea", { class: "offscreen" });
    area.value = String(text);
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}
