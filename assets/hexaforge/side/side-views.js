// The side views' behaviour: the sample switches of automations and plug-ins,
// and the API-keys view. Its list lives in memory only; a key of one of the
// four account families is checked and stored by the main page (the host's
// key road), and the texts say what really happened.

const KEY_PROVIDERS = ["ChatGPT", "Claude", "Gemini", "Grok", "OpenCode Zen", "OpenRouter", "Cerebras", "Ollama", "DeepSeek"];
// The providers whose keys the host can check and keep, by family.
const KEY_PROVIDER_FAMILY = { ChatGPT: "chatgpt", Claude: "claude", Gemini: "gemini", Grok: "grok" };

const keysView = {
  provider: "OpenCode Zen",
  entries: [
    { id: "sample_llama", name: "llama.cpp", provider: "llama.cpp", value: "http://127.0.0.1:8080" },
    { id: "sample_ollama", name: "Ollama", provider: "Ollama", value: "http://127.0.0.1:11434" },
    { id: "sample_openrouter", name: "OpenRouter", provider: "OpenRouter", value: maskKey("sk-or-v1-7d41c0a29e5b83f6") },
    { id: "sample_deepseek", name: "DeepSeek", provider: "DeepSeek", value: maskKey("sk-9c2e51b7f04a6d38e1") },
  ],
  status: null, // function of the language, or null
  busy: false,
};

// First 6 characters, bullets, last 3; a key too short to show that much is
// all bullets.
function maskKey(secret) {
  const s = String(secret || "");
  if (s.length < 12) return "•".repeat(Math.max(6, s.length));
  return `${s.slice(0, 6)}••••••${s.slice(-3)}`;
}

function renderProviderCards() {
  const box = el("providerCards");
  if (!box) return;
  box.replaceChildren();
  for (const name of KEY_PROVIDERS) {
    const card = make("button", "hx-provider-card", name);
    card.type = "button";
    card.setAttribute("role", "radio");
    card.setAttribute("aria-checked", name === keysView.provider ? "true" : "false");
    card.classList.toggle("hx-current", name === keysView.provider);
    on(card, "click", () => {
      keysView.provider = name;
      renderProviderCards();
    });
    box.append(card);
  }
}

function renderKeyEntries() {
  const list = el("keyProfileList");
  if (list) {
    list.replaceChildren();
    for (const entry of keysView.entries) {
      const row = make("div", "hx-side-item");
      const text = make("div", "");
      text.append(make("strong", "", entry.name), make("small", "hx-muted", entry.value === null ? L("Не настроен", "Not configured") : entry.value));
      const remove = make("button", "hx-icon-btn", "✕");
      remove.type = "button";
      remove.title = L("Удалить", "Remove");
      on(remove, "click", () => {
        keysView.entries = keysView.entries.filter((e) => e !== entry);
        renderKeyEntries();
      });
      row.append(text, remove);
      list.append(row);
    }
  }
  ensureKeysBadge();
}

// The sidebar's API-keys button carries the number of entries. The button's
// own text is redrawn on a language switch, which drops the badge, so every
// redraw puts it back.
function ensureKeysBadge() {
  const button = document.querySelector('[data-view-btn="apikeys"]');
  if (!button) return;
  let badge = button.querySelector(".hx-keys-badge");
  if (!badge) {
    // Keep the button's own Russian text apart from the count.
    if (!("ru" in button.dataset)) button.dataset.ru = button.textContent;
    badge = make("span", "hx-badge hx-keys-badge");
    button.append(badge);
  }
  badge.textContent = String(keysView.entries.length);
}

function drawKeyStatus() {
  const node = el("keyProfileStatus");
  if (node) node.textContent = keysView.status ? keysView.status() : "";
}

function setKeyStatus(fn) {
  keysView.status = fn;
  drawKeyStatus();
}

async function addKeyProfile() {
  if (keysView.busy) return;
  const provider = keysView.provider;
  const nameInput = el("keyProfileName");
  const secretInput = el("keyProfileSecret");
  const name = nameInput.value.trim() || provider;
  const secret = secretInput.value.trim();
  if (!secret) {
    keysView.entries.unshift({ id: newId("key_"), name, provider, value: null });
    nameInput.value = "";
    setKeyStatus(null);
    renderKeyEntries();
    return;
  }
  const family = KEY_PROVIDER_FAMILY[provider];
  if (!family) {
    setKeyStatus(() => L("Ключ этого провайдера добавляется в окне ключей Kelvaris", "Add this provider's key in the Kelvaris keys window"));
    return;
  }
  const save = hostMember("hexaSaveApiKey");
  if (!save) {
    setKeyStatus(() => L("Сохранение ключей доступно только внутри Kelvaris", "Keys can be saved only inside Kelvaris"));
    return;
  }
  keysView.busy = true;
  el("keyProfileAddBtn").disabled = true;
  setKeyStatus(() => L("Проверяю ключ через провайдера…", "Checking the key with the provider…"));
  try {
    await save(family, secret);
    keysView.entries.unshift({ id: newId("key_"), name, provider, value: maskKey(secret) });
    nameInput.value = "";
    secretInput.value = "";
    setKeyStatus(() => L("Проверен ✓", "Verified ✓"));
    showToast(L(`Ключ «${name}» проверен и сохранён`, `Key “${name}” verified and saved`));
    renderKeyEntries();
    refreshHexaCatalog(true);
  } catch (e) {
    const message = errorText(e);
    setKeyStatus(() => message);
  } finally {
    keysView.busy = false;
    el("keyProfileAddBtn").disabled = false;
  }
}

function wireSideViews() {
  on(el("keyProfileAddBtn"), "click", addKeyProfile);
  on(el("keyProfileSecret"), "keydown", (event) => {
    if (event.key === "Enter") addKeyProfile();
  });
  renderProviderCards();
  renderKeyEntries();
}

onHexa("start", wireSideViews);
onHexa("view", ensureKeysBadge);
onHexa("lang", () => {
  renderKeyEntries();
  drawKeyStatus();
});
