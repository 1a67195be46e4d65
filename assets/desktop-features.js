// The sidebar tree, entity actions, the mode menu and the direct subscriptions.
// The page calls the factory once with the functions and state it shares.
window.KelvarisFeatures = function KelvarisFeatures(api) {
  const { state, PROVIDERS } = api;

  // --- the native client -------------------------------------------------------

  const NATIVE_SILENT = "Нативная часть не ответила. Перезапустите обновлённый Kelvaris.";

  // Subscription actions go under "/api/subscriptions/"; the workspace and
  // entity routes keep their own prefixes. A body makes it a POST.
  async function native(path, body, signal) {
    const p = String(path || "");
    const url = /^(ws|entity)\//.test(p) ? `/api/${p}` : `/api/subscriptions/${p}`;
    const init = { method: body === undefined ? "GET" : "POST" };
    if (signal) init.signal = signal;
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    let data;
    try {
      data = JSON.parse(await res.text());
    } catch {
      throw new Error(NATIVE_SILENT);
    }
    if (data === null || typeof data !== "object") throw new Error(NATIVE_SILENT);
    if (!res.ok || data.ok === false) {
      throw new Error(typeof data.error === "string" && data.error ? data.error : `HTTP ${res.status}`);
    }
    return data;
  }

  const errorText = (err) => String((err && err.message) || err || "");
  const has = (obj, name) => !!obj && typeof obj === "object" && Object.prototype.hasOwnProperty.call(obj, name);

  // --- direct subscriptions ----------------------------------------------------

  const directIds = { openai: "openai-subscription", anthropic: "claude-subscription" };
  const DIRECT_LABELS = { openai: "ChatGPT · подписка", anthropic: "Claude · подписка" };
  // The tokens stay on the native side; the key only carries this marker.
  const VAULT_MARKER = "@kelvaris-vault";
  // A sign-in start or a disconnect bumps it; a refresh that sees it change
  // drops what it was about to apply, so a stale status never brings a key back.
  let directEpoch = 0;
  let refreshPromise = null;

  const isDirect = (provider) => provider === directIds.openai || provider === directIds.anthropic;

  function ensureDirectKey(provider, models) {
    const id = directIds[provider];
    const label = DIRECT_LABELS[provider];
    const list = models.slice();
    PROVIDERS[id] = Object.assign(PROVIDERS[id] || {}, { name: label, models: list, baseUrl: "" });
    if (!Array.isArray(state.keys)) state.keys = [];
    let key = state.keys.find((k) => k && k.id === id);
    if (!key) {
      key = { id, provider: id, label, secret: VAULT_MARKER, baseUrl: "" };
      state.keys.push(key);
    }
    Object.assign(key, { provider: id, label, secret: VAULT_MARKER, subscription: provider });
    key.validation = { status: "connected", message: "", models: list, checkedAt: Date.now() };
    if (!key.customModel) key.customModel = list[0] || "";
    return key;
  }

  // Catalogue members are read as own members with values of the expected
  // type: a model id such as "constructor" must find nothing inherited.
  function ownStrings(source) {
    const out = Object.create(null);
    if (!source || typeof source !== "object" || Array.isArray(source)) return out;
    for (const [k, v] of Object.entries(source)) if (typeof v === "string") out[k] = v;
    return out;
  }
  function ownLevels(source) {
    const out = Object.create(null);
    if (!source || typeof source !== "object" || Array.isArray(source)) return out;
    for (const [k, v] of Object.entries(source)) {
      if (Array.isArray(v)) out[k] = v.filter((x) => typeof x === "string");
    }
    return out;
  }
  function pageMap(name) {
    const current = state[name];
    if (current && typeof current === "object") return current;
    state[name] = Object.create(null);
    return state[name];
  }

  // Renamed models: every chat, project, key default and the active model that
  // run on this subscription's key follow the catalogue's new id.
  function applyAliases(provider, aliases) {
    const keyIds = new Set((state.keys || []).filter((k) => k && k.subscription === provider).map((k) => k.id));
    if (!keyIds.size) return;
    const renamed = (m) => (typeof m === "string" && has(aliases, m) ? aliases[m] : m);
    for (const chat of state.chats || []) if (chat && keyIds.has(chat.keyId)) chat.model = renamed(chat.model);
    for (const project of state.projects || []) {
      if (project && keyIds.has(project.keyId)) project.model = renamed(project.model);
    }
    for (const key of state.keys) if (key && keyIds.has(key.id) && key.customModel) key.customModel = renamed(key.customModel);
    if (keyIds.has(state.activeKeyId)) state.activeModel = renamed(state.activeModel);
  }

  function setConnected(provider, connected) {
    api.subConnectionState[provider] = connected;
    if (provider === "anthropic") api.subConnectionState.claude = connected;
  }

  async function refreshDirect(loadModels = true) {
    if (refreshPromise) {
      await refreshPromise.catch(() => {});
      if (!loadModels) return undefined;
      return refreshDirect(true);
    }
    const epoch = directEpoch;
    const run = (async () => {
      const status = await native("status");
      if (epoch !== directEpoch) return status;
      const providers = status.providers && typeof status.providers === "object" ? status.providers : {};
      state.directSubscriptions = providers;
      for (const provider of ["openai", "anthropic"]) {
        const entry = has(providers, provider) && providers[provider] ? providers[provider] : {};
        const connected = !!entry.connected;
        setConnected(provider, connected);
        if (connected) api.setSubStatus(provider, `Подключено · ${entry.label || provider}`, "online");
        else if (entry.status === "expired") api.setSubStatus(provider, `Ошибка: ${entry.error || "вход истёк"}`, "error");
        else api.setSubStatus(provider, "Не подключено", "off");
      }
      for (const provider of ["openai", "anthropic"]) {
        const entry = has(providers, provider) ? providers[provider] : null;
        if (!entry || !entry.connected) continue;
        const pageId = directIds[provider];
        try {
          let models = (PROVIDERS[pageId] && Array.isArray(PROVIDERS[pageId].models) && PROVIDERS[pageId].models) || [];
          if (loadModels || !models.length) {
            const catalogue = await native(`models?provider=${encodeURIComponent(provider)}`);
            if (epoch !== directEpoch) return status;
            models = Array.isArray(catalogue.models) ? catalogue.models.filter((m) => typeof m === "string" && m) : [];
            pageMap("subscriptionEfforts")[pageId] = ownLevels(catalogue.efforts);
            const names = pageMap("subscriptionModelNames");
            names[provider] = Object.assign(Object.create(null), names[provider], ownStrings(catalogue.names));
            const aliases = ownStrings(catalogue.aliases);
            pageMap("subscriptionModelAliases")[provider] = aliases;
            applyAliases(provider, aliases);
          }
          if (models.length) ensureDirectKey(provider, models);
        } catch (err) {
          if (epoch !== directEpoch) return status;
          api.setSubStatus(provider, `Подключено · ${errorText(err)}`, "error");
        }
      }
      api.renderKeysUI();
      api.updateOnboardingSetupUI();
      api.saveAll();
      return status;
    })();
    refreshPromise = run;
    try {
      return await run;
    } finally {
      if (refreshPromise === run) refreshPromise = null;
    }
  }

  // The desktop shows pages opened with window.open in its sign-in window.
  // Only a host that offers its own messaging and is not this desktop page is
  // asked to open the address itself.
  function openSubscriptionBrowser(url) {
    const webview = window.chrome && window.chrome.webview;
    if (window.__kelvarisDesktopProfile !== true && webview && typeof webview.postMessage === "function") {
      return native("browser", { url }).catch((err) => api.showToast(errorText(err)));
    }
    window.open(url, "_blank", "noopener");
    return undefined;
  }

  async function disconnectDirect(provider) {
    directEpoch++;
    await native("disconnect", { provider });
    // A refresh that started while the disconnect was on its way read the
    // old status: it must not apply it either.
    directEpoch++;
    state.directSubscriptions = Object.assign({}, state.directSubscriptions, { [provider]: { connected: false } });
    state.keys = (state.keys || []).filter((k) => !(k && k.subscription === provider));
    setConnected(provider, false);
    api.renderKeysUI();
    if (refreshPromise) await refreshPromise.catch(() => {});
    await refreshDirect(false);
    api.saveAll();
  }

  // --- dialogs -----------------------------------------------------------------

  function node(tag, className, text) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  // A modal card on the page's dialog stack; closing removes it.
  function dialog(title) {
    const root = node("div", "modal-root hidden");
    root.setAttribute("aria-label", title);
    const card = node("div", "modal-card dict-dialog p-4 flex flex-col gap-3");
    const head = node("div", "font-semibold text-lg", title);
    const body = node("div", "flex flex-col gap-3");
    const buttons = node("div", "flex justify-end gap-2");
    card.append(head, body, buttons);
    root.append(card);
    document.body.append(root);
    api.showModalShell(root);
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      api.hideModalShell(root);
      setTimeout(() => root.remove(), 600);
    };
    // Escape closes through the dialog stack without telling us.
    const isOpen = () => !closed && root.isConnected && root.classList.contains("is-visible");
    return { root, body, buttons, close, isOpen };
  }

  const isWebUrl = (url) => /^https?:\/\//i.test(String(url || ""));

  function connectDirect(provider, onStatus, openImmediately = false) {
    const claude = provider === "anthropic";
    const report = (text, tone) => {
      if (typeof onStatus === "function") {
        try {
          onStatus(text, tone);
        } catch {
          /* the caller's redraw is its own */
        }
      }
    };
    api.setSubStatus(provider, "Запуск прямого входа…", "wait");
    const d = dialog(claude ? "Вход в Claude Pro/Max" : "Вход в ChatGPT");
    const status = node(
      "p",
      "text-sm",
      claude
        ? "Claude Code выполнит официальный вход напрямую. После входа Kelvaris сохранит защищённую копию авторизации."
        : "Kelvaris откроет официальный сайт OpenAI. Callback принимает Kelvaris на localhost:1455."
    );
    status.setAttribute("role", "status");
    const link = node("a", "text-sm underline hidden", "Открыть страницу входа");
    link.href = "#";
    link.rel = "noopener";
    let linkUrl = "";
    link.addEventListener("click", (event) => {
      event.preventDefault();
      if (linkUrl) openSubscriptionBrowser(linkUrl);
    });
    // An address that is not a web page (it may come from a tool's output) is
    // only shown, never opened.
    const urlText = node("p", "text-sm no-i18n break-all hidden");
    const showUrl = (url) => {
      const text = String(url || "");
      if (!text) return;
      const web = isWebUrl(text);
      linkUrl = web ? text : "";
      link.href = web ? text : "#";
      link.classList.toggle("hidden", !web);
      urlText.textContent = web ? "" : text;
      urlText.classList.toggle("hidden", web);
    };
    d.body.append(status, link, urlText);

    const log = node("pre", "text-xs no-i18n overflow-auto whitespace-pre-wrap hidden");
    log.style.maxHeight = "160px";
    const start = node("button", "btn btn-primary", claude ? "Войти через Claude Code" : "Войти через OpenAI");
    start.type = "button";
    const cancel = node("button", "btn", "Отмена");
    cancel.type = "button";

    const fail = (err) => {
      const text = errorText(err);
      status.textContent = text;
      status.classList.add("error");
      api.setSubStatus(provider, `Ошибка: ${text}`, "error");
      start.disabled = false;
      stopPolling();
    };

    let pollTimer = null;
    let polling = false;
    function stopPolling() {
      polling = false;
      if (pollTimer) clearTimeout(pollTimer);
      pollTimer = null;
    }
    async function finish() {
      stopPolling();
      await refreshDirect(true);
      d.close();
      report("Подключено", "ok");
    }
    async function poll() {
      pollTimer = null;
      if (!polling) return;
      if (!d.isOpen()) {
        stopPolling();
        return;
      }
      try {
        const reply = await native("status");
        if (!polling || !d.isOpen()) return;
        const login = (claude ? reply.claudeLogin : reply.login) || {};
        if (typeof login.message === "string" && login.message) status.textContent = login.message;
        if (typeof login.log === "string" && login.log) {
          log.textContent = login.log;
          log.classList.remove("hidden");
          log.scrollTop = log.scrollHeight;
        }
        status.setAttribute("aria-busy", String(login.status === "installing" || login.status === "waiting"));
        if (typeof login.url === "string") showUrl(login.url);
        if (login.status === "connected") {
          await finish();
          return;
        }
        if (login.status === "error" || login.status === "cancelled") throw new Error(login.error || "Вход отменён");
      } catch (err) {
        fail(err);
        return;
      }
      if (polling) pollTimer = setTimeout(poll, 1000);
    }

    async function begin() {
      start.disabled = true;
      status.classList.remove("error");
      directEpoch++;
      try {
        const reply = await native("start", { provider });
        if (typeof reply.url === "string" && reply.url) {
          showUrl(reply.url);
          if (isWebUrl(reply.url)) openSubscriptionBrowser(reply.url);
        }
        api.setSubStatus(provider, "Ожидаю подтверждение на официальном сайте…", "wait");
        stopPolling();
        polling = true;
        await poll();
      } catch (err) {
        fail(err);
      }
    }
    start.addEventListener("click", () => {
      if (!start.disabled) begin();
    });
    cancel.addEventListener("click", () => {
      stopPolling();
      native("cancel", { provider }).catch(() => {});
      d.close();
    });

    if (claude) {
      const code = node("input", "w-full");
      code.type = "text";
      code.placeholder = "Код из браузера, если Claude попросил его";
      code.setAttribute("aria-label", "Код входа Claude");
      const send = node("button", "btn", "Передать код Claude Code");
      send.type = "button";
      send.addEventListener("click", async () => {
        const value = code.value.trim();
        code.value = "";
        try {
          await native("claude-code", { code: value });
        } catch (err) {
          status.textContent = errorText(err);
          status.classList.add("error");
        }
      });
      const current = node("button", "btn", "Использовать текущий вход Claude Code");
      current.type = "button";
      current.addEventListener("click", async () => {
        try {
          const reply = await native("status");
          const entry = (reply.providers && reply.providers.anthropic) || {};
          // Without the tool there is no login to take over: the sign-in
          // installs it first.
          if (entry.cliInstalled !== true) {
            start.click();
            return;
          }
          await native("import-claude", {});
          await finish();
        } catch (err) {
          status.textContent = errorText(err);
          status.classList.add("error");
        }
      });
      d.body.append(code, send, current);
    }
    d.body.append(log);
    d.buttons.append(cancel, start);
    if (openImmediately && provider === "openai") start.click();
    return d.root;
  }

  // The local agent server's sign-in: that server never runs in this program,
  // so the dialog can only say so.
  function connectOpenCode(id, onStatus) {
    const meta = (api.SUB_PROVIDER_META && api.SUB_PROVIDER_META[id]) || {};
    const d = dialog(`${meta.name || id}`);
    const status = node("p", "text-sm error", "Ошибка: Агент не запустился. Проверьте opencode/logs.");
    status.setAttribute("role", "status");
    const close = node("button", "btn", "Закрыть");
    close.type = "button";
    close.addEventListener("click", () => d.close());
    d.body.append(status);
    d.buttons.append(close);
    api.setSubStatus(id, "Ошибка: Агент не запустился. Проверьте opencode/logs.", "error");
    if (typeof onStatus === "function") onStatus("Ошибка: Агент не запустился. Проверьте opencode/logs.", "error");
    return d.root;
  }

  return {
    api,
    toggleMode() {},
    native,
    directIds,
    isDirect,
    ensureDirectKey,
    refreshDirect,
    openSubscriptionBrowser,
    connectDirect,
    disconnectDirect,
    connectOpenCode,
    get directEpoch() {
      return directEpoch;
    },
    get refreshPromise() {
      return refreshPromise;
    },
  };
};
