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

  // The key as it is saved, but for the time of its last check: a refresh
  // that only confirms the same key is no reason to write the profile again.
  const savedKeyForm = (key) =>
    key ? JSON.stringify(Object.assign({}, key, { validation: Object.assign({}, key.validation, { checkedAt: 0 }) })) : "";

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
  // run on this subscription's key follow the catalogue's new id. Answers
  // whether any was renamed.
  function applyAliases(provider, aliases) {
    const keyIds = new Set((state.keys || []).filter((k) => k && k.subscription === provider).map((k) => k.id));
    if (!keyIds.size) return false;
    let changed = false;
    const renamed = (m) => {
      if (typeof m !== "string" || !has(aliases, m) || aliases[m] === m) return m;
      changed = true;
      return aliases[m];
    };
    for (const chat of state.chats || []) if (chat && keyIds.has(chat.keyId)) chat.model = renamed(chat.model);
    for (const project of state.projects || []) {
      if (project && keyIds.has(project.keyId)) project.model = renamed(project.model);
    }
    for (const key of state.keys) if (key && keyIds.has(key.id) && key.customModel) key.customModel = renamed(key.customModel);
    if (keyIds.has(state.activeKeyId)) state.activeModel = renamed(state.activeModel);
    return changed;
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
      // The status itself is not saved; only a key or a renamed model is.
      let changed = false;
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
            if (applyAliases(provider, aliases)) changed = true;
          }
          if (models.length) {
            const before = savedKeyForm((state.keys || []).find((k) => k && k.id === pageId));
            if (savedKeyForm(ensureDirectKey(provider, models)) !== before) changed = true;
          }
        } catch (err) {
          if (epoch !== directEpoch) return status;
          api.setSubStatus(provider, `Подключено · ${errorText(err)}`, "error");
        }
      }
      api.renderKeysUI();
      api.updateOnboardingSetupUI();
      if (changed) api.saveAll();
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

  // --- the sidebar tree ------------------------------------------------------------

  const L = (ru, en) => (state.lang === "ru" ? ru : en);
  // Menu labels are written as keys; the table gives what each language shows.
  const MENU_LABELS = {
    "Open in ›": ["Открыть в ›", "Open in ›"],
    "Copy ›": ["Копировать ›", "Copy ›"],
    "Move to section ›": ["Переместить в раздел ›", "Move to section ›"],
    "Continue in project ›": ["Продолжить в проекте ›", "Continue in project ›"],
    "Nest under ›": ["Вложить в ›", "Nest under ›"],
    "Pin · Закрепить": ["Закрепить", "Pin"],
    "Unpin · Открепить": ["Открепить", "Unpin"],
    "Mark as read · Прочитано": ["Отметить прочитанным", "Mark as read"],
    "Mark as unread · Не прочитано": ["Отметить непрочитанным", "Mark as unread"],
    "Rename · Переименовать": ["Переименовать", "Rename"],
    "Share · Экспортировать файл": ["Экспортировать", "Export"],
    "Edit environment · Окружение": ["Окружение", "Environment"],
    "Unarchive · Восстановить": ["Восстановить", "Unarchive"],
    "Archive · В архив": ["В архив", "Archive"],
    "Delete · Удалить": ["Удалить", "Delete"],
    "Новая вкладка": ["Новая вкладка", "New tab"],
    "Боковая панель": ["Боковая панель", "Side panel"],
    // The folder opens in the system's file manager here.
    "Проводник": ["Файловый менеджер", "File manager"],
    "Ссылку": ["Ссылку", "Link"],
    "Название": ["Название", "Name"],
    "Путь": ["Путь", "Path"],
    "Без родителя": ["Без родителя", "No parent"],
    "← Назад": ["← Назад", "← Back"],
    "+ Новая секция": ["+ Новая секция", "+ New section"],
    "Создайте проект в разделе «Проекты»": ["Создайте проект в разделе «Проекты»", "Create a project first"],
  };
  const label = (key) => {
    const pair = Object.prototype.hasOwnProperty.call(MENU_LABELS, key) ? MENU_LABELS[key] : null;
    return pair ? L(pair[0], pair[1]) : key;
  };
  const DEFAULT_SECTIONS = [
    { id: "default", name: "Основное" },
    { id: "work", name: "Работа" },
    { id: "personal", name: "Личное" },
  ];
  function ensureSections() {
    if (!Array.isArray(state.sidebarSections)) state.sidebarSections = DEFAULT_SECTIONS.map((s) => Object.assign({}, s));
    return state.sidebarSections;
  }

  const ui = { selected: null, menu: null, menuBack: null, modeMenu: null, archiveView: false, sidePanel: null };
  const projects = () => (Array.isArray(state.projects) ? state.projects.filter((p) => p && p.id) : []);
  const chats = () => (Array.isArray(state.chats) ? state.chats.filter((c) => c && c.id) : []);
  const keyOf = (type, id) => `${type}\u0000${id}`;
  const refOf = (e) => ({ type: e.type, id: e.id });
  const same = (a, b) => !!a && !!b && a.type === b.type && a.id === b.id;

  function all() {
    return projects().map((p) => ({ type: "project", id: p.id, item: p })).concat(chats().map((c) => ({ type: "chat", id: c.id, item: c })));
  }
  function get(ref) {
    if (!ref || (ref.type !== "project" && ref.type !== "chat")) return null;
    const item = (ref.type === "project" ? projects() : chats()).find((x) => x.id === ref.id);
    return item ? { type: ref.type, id: item.id, item } : null;
  }
  const entityTitle = (e) =>
    e.type === "project" ? String(e.item.name || "") : String(e.item.title || "") || L("Новый чат", "New chat");
  const entityRoute = (e) => `/${e.type === "project" ? "projects" : "chats"}/${encodeURIComponent(e.id)}`;
  function entityFolder(e) {
    const own = String(e.item.workspace || "");
    if (own) return own;
    if (e.type === "chat" && e.item.projectId) {
      const p = projects().find((x) => x.id === e.item.projectId);
      if (p && p.workspace) return String(p.workspace);
    }
    return String(state.agentWorkspace || "");
  }

  // The tree's links, worked out once per drawing: every entity by key, its
  // parent and its children. A stored cycle of parents stays a cycle here;
  // the walks below stop on it.
  function treeIndex() {
    const list = all();
    const byKey = new Map();
    for (const e of list) byKey.set(keyOf(e.type, e.id), e);
    const parent = new Map();
    const children = new Map();
    for (const e of list) {
      let p = null;
      if (!(e.type === "chat" && e.item.sidebarRoot)) {
        const ref = e.item.parentRef;
        if (ref && typeof ref === "object" && !(ref.type === e.type && ref.id === e.id)) p = byKey.get(keyOf(ref.type, ref.id)) || null;
        if (!p && e.type === "chat" && e.item.projectId) p = byKey.get(keyOf("project", e.item.projectId)) || null;
      }
      const k = keyOf(e.type, e.id);
      parent.set(k, p);
      if (p) {
        const pk = keyOf(p.type, p.id);
        if (!children.has(pk)) children.set(pk, []);
        children.get(pk).push(e);
      }
    }
    return { list, byKey, parent, children };
  }
  const parentIn = (index, e) => index.parent.get(keyOf(e.type, e.id)) || null;
  function parentOf(e) {
    return parentIn(treeIndex(), e);
  }
  // Every entity below e, each once.
  function descendantsIn(index, e) {
    const out = [];
    const seen = new Set([keyOf(e.type, e.id)]);
    const stack = [e];
    while (stack.length) {
      const cur = stack.pop();
      for (const c of index.children.get(keyOf(cur.type, cur.id)) || []) {
        const k = keyOf(c.type, c.id);
        if (seen.has(k)) continue;
        seen.add(k);
        out.push(c);
        stack.push(c);
      }
    }
    return out;
  }
  function visibleIn(index, e, archiveView) {
    if (archiveView) return !!e.item.archived;
    if (e.item.archived) return false;
    const seen = new Set([keyOf(e.type, e.id)]);
    for (let p = parentIn(index, e); p; p = parentIn(index, p)) {
      const k = keyOf(p.type, p.id);
      if (seen.has(k)) return false;
      seen.add(k);
      if (p.item.archived) return false;
    }
    return true;
  }
  const sectionOf = (e, known) => {
    const id = e.item.sectionId;
    return typeof id === "string" && id && known.has(id) ? id : "default";
  };
  const bySiblingOrder = (a, b) =>
    (b.item.pinned ? 1 : 0) - (a.item.pinned ? 1 : 0) || (Number(b.item.createdAt) || 0) - (Number(a.item.createdAt) || 0);

  const workspaceShown = () => document.body.classList.contains("project-workspace");
  function isActive(e) {
    if (e.type === "project") return workspaceShown() && state.activeProjectId === e.id;
    return !workspaceShown() && state.activeChatId === e.id;
  }

  function rowFor(e, depth) {
    const row = document.createElement("div");
    row.className = "kv-entity-row chat-row";
    row.tabIndex = 0;
    row.style.paddingLeft = `${7 + 12 * depth}px`;
    row.dataset.entityType = e.type;
    row.dataset.entityId = e.id;
    if (e.type === "project") row.dataset.projectId = e.id;
    else if (e.item.projectId) row.dataset.projectChatId = e.id;
    else row.dataset.chatId = e.id;
    if (isActive(e)) row.classList.add("is-active");
    if (same(ui.selected, e)) row.classList.add("is-selected");
    if (e.item.unread) row.classList.add("is-unread");
    const icon = document.createElement("span");
    icon.className = "kv-entity-icon";
    icon.textContent = e.item.pinned ? "★" : e.type === "project" ? "▱" : e.item.unread ? "●" : "◦";
    const t = document.createElement("span");
    t.className = "kv-entity-title chat-row-title no-i18n";
    t.textContent = entityTitle(e);
    const more = document.createElement("button");
    more.type = "button";
    more.className = "kv-entity-more no-i18n"; // its label holds the title, drawn in the language here
    more.textContent = "+";
    more.setAttribute("aria-label", L("Действия: ", "Actions: ") + entityTitle(e));
    row.append(icon, t, more);
    return row;
  }

  function sectionHeading(name) {
    const h = document.createElement("div");
    h.className = "kv-section-heading";
    h.textContent = String(name || "");
    return h;
  }

  function renderSidebar() {
    const projectsList = api.el && api.el.sidebarProjectsList;
    const chatList = api.el && api.el.chatList;
    if (!projectsList || !chatList) return;
    const focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest(".kv-entity-row") : null;
    const focusRef = focused ? { type: focused.dataset.entityType, id: focused.dataset.entityId } : null;
    const q = String(state.searchQuery || "").trim().toLowerCase();
    const index = treeIndex();
    const sections = ensureSections();
    const known = new Set(sections.map((s) => s && s.id));
    const archiveView = ui.archiveView;
    const drawn = new Set();
    const projectRows = document.createDocumentFragment();
    const chatRows = document.createDocumentFragment();
    let projectRowCount = 0;
    let rowCount = 0;
    const walk = (e, depth, out, isProjects) => {
      const k = keyOf(e.type, e.id);
      if (drawn.has(k)) return;
      drawn.add(k);
      if (visibleIn(index, e, archiveView) && (!q || entityTitle(e).toLowerCase().includes(q))) {
        out.append(rowFor(e, depth));
        rowCount++;
        if (isProjects) projectRowCount++;
      }
      const kids = (index.children.get(k) || []).slice().sort(bySiblingOrder);
      for (const c of kids) walk(c, depth + 1, out, isProjects);
    };
    const roots = index.list.filter((e) => (archiveView ? !!e.item.archived : !parentIn(index, e))).sort(bySiblingOrder);
    for (const section of sections) {
      if (!section || !section.id) continue;
      for (const [type, out, isProjects] of [["project", projectRows, true], ["chat", chatRows, false]]) {
        const mine = roots.filter((e) => e.type === type && sectionOf(e, known) === section.id);
        if (!mine.length) continue;
        // A heading stands only over rows: a search may leave a section empty.
        const heading = section.id !== "default" ? sectionHeading(section.name) : null;
        if (heading) out.append(heading);
        const before = rowCount;
        for (const e of mine) walk(e, 0, out, isProjects);
        if (heading && rowCount === before) heading.remove();
      }
    }
    projectsList.replaceChildren(projectRows);
    chatList.replaceChildren(chatRows);
    const wrap = document.getElementById("sidebarProjectsWrap");
    if (wrap) {
      wrap.classList.toggle("hidden", projectRowCount === 0);
      const heading = wrap.querySelector("[data-projects-heading]");
      if (heading) heading.textContent = archiveView ? L("Архив проектов", "Project archive") : L("Проекты", "Projects");
    }
    ensureArchiveButton(chatList);
    syncLocale(true);
    if (typeof api.syncProjectNavigation === "function") api.syncProjectNavigation();
    const wb = window.kelvarisWorkbench;
    if (wb && typeof wb.refreshTitles === "function") {
      try {
        wb.refreshTitles();
      } catch {
        /* the workbench redraws its own titles later */
      }
    }
    if (focusRef) {
      const back = findRow(focusRef);
      if (back) back.focus({ preventScroll: true });
    }
  }

  function findRow(ref) {
    for (const list of [api.el.sidebarProjectsList, api.el.chatList]) {
      if (!list) continue;
      for (const row of list.querySelectorAll(".kv-entity-row")) {
        if (row.dataset.entityType === ref.type && row.dataset.entityId === ref.id) return row;
      }
    }
    return null;
  }

  function ensureArchiveButton(chatList) {
    let b = document.getElementById("sidebarArchiveBtn");
    if (!b) {
      b = document.createElement("button");
      b.id = "sidebarArchiveBtn";
      b.type = "button";
      b.className = "kv-archive-btn";
      b.addEventListener("click", () => {
        ui.archiveView = !ui.archiveView;
        renderSidebar();
      });
    }
    if (b.previousElementSibling !== chatList) chatList.after(b);
  }

  function renderAll() {
    api.saveAll();
    renderSidebar();
    if (typeof api.renderMessages === "function") api.renderMessages();
    if (workspaceShown() && state.activeProjectId && typeof api.openProjectWorkspace === "function") {
      api.openProjectWorkspace(state.activeProjectId, false);
    }
    decorateProject();
  }

  function select(e) {
    ui.selected = e ? refOf(e) : null;
    for (const list of [api.el.sidebarProjectsList, api.el.chatList]) {
      if (!list) continue;
      for (const row of list.querySelectorAll(".kv-entity-row")) {
        row.classList.toggle("is-selected", !!ui.selected && row.dataset.entityType === ui.selected.type && row.dataset.entityId === ui.selected.id);
      }
    }
  }

  function activate(e) {
    const cur = e && get(e);
    if (!cur) return;
    select(cur);
    cur.item.unread = false;
    if (cur.type === "project") {
      api.openProjectWorkspace(cur.id, true);
      api.saveAll();
      renderSidebar();
    } else {
      api.activateChat(cur.id);
    }
  }

  // --- menus ---------------------------------------------------------------------

  function closeMenu(giveFocusBack = true) {
    if (!ui.menu) return;
    const back = ui.menuBack;
    ui.menu.remove();
    ui.menu = null;
    ui.menuBack = null;
    if (giveFocusBack && back && back.isConnected) back.focus({ preventScroll: true });
  }

  function placeMenu(menu, anchor) {
    let x = 0;
    let y = 0;
    if (anchor && typeof anchor.getBoundingClientRect === "function") {
      const r = anchor.getBoundingClientRect();
      x = r.right;
      y = r.bottom + 5;
    } else if (anchor && typeof anchor.x === "number") {
      x = anchor.x;
      y = anchor.y;
    }
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
    const r = menu.getBoundingClientRect();
    const w = window.innerWidth || 0;
    const h = window.innerHeight || 0;
    if (w && r.width) menu.style.left = `${Math.max(8, Math.min(x, w - r.width - 8))}px`;
    if (h && r.height) menu.style.top = `${Math.max(8, Math.min(y, h - r.height - 8))}px`;
  }

  const menuItems = (menu) => [...menu.querySelectorAll("[role^='menuitem']")];
  function menuKeys(event) {
    const menu = event.currentTarget;
    const items = menuItems(menu);
    if (!items.length) return;
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (event.key === "ArrowDown" || (event.key === "Tab" && !event.shiftKey)) next = at < 0 ? 0 : (at + 1) % items.length;
    else if (event.key === "ArrowUp" || (event.key === "Tab" && event.shiftKey)) next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    if (next < 0) return;
    event.preventDefault();
    items[next].focus();
  }

  // items: {label, run, desc, shortcut, danger, role} or "sep".
  function showMenu(items, anchor, back) {
    const keepBack = ui.menu ? ui.menuBack : null;
    closeMenu(false);
    const menu = document.createElement("div");
    menu.className = "kv-menu";
    menu.setAttribute("role", "menu");
    for (const it of items) {
      if (it === "sep") {
        const s = document.createElement("div");
        s.className = "kv-menu-sep";
        s.setAttribute("role", "separator");
        menu.append(s);
        continue;
      }
      const b = document.createElement("button");
      b.type = "button";
      b.className = "kv-menu-item" + (it.danger ? " is-danger" : "");
      b.setAttribute("role", it.role || "menuitem");
      if (it.checked !== undefined) b.setAttribute("aria-checked", it.checked ? "true" : "false");
      const main = document.createElement("span");
      main.className = "kv-menu-label" + (it.plain ? " no-i18n" : "");
      main.textContent = it.label;
      b.append(main);
      if (it.shortcut) {
        const k = document.createElement("span");
        k.className = "kv-menu-key";
        k.textContent = it.shortcut;
        b.append(k);
      }
      if (it.desc) {
        const d = document.createElement("span");
        d.className = "kv-menu-desc";
        d.textContent = it.desc;
        b.append(d);
      }
      b.addEventListener("click", async (event) => {
        event.stopPropagation();
        try {
          await it.run();
        } catch (err) {
          api.showToast(errorText(err));
        }
      });
      menu.append(b);
    }
    menu.addEventListener("keydown", menuKeys);
    document.body.append(menu);
    placeMenu(menu, anchor);
    ui.menu = menu;
    ui.menuBack = back || keepBack || (document.activeElement !== document.body ? document.activeElement : null);
    const first = menuItems(menu)[0];
    if (first) first.focus({ preventScroll: true });
    return menu;
  }

  function submenu(e, anchor, items) {
    return showMenu([{ label: label("← Назад"), run: () => openActions(e, anchor) }, "sep", ...items], anchor);
  }

  function openWindow(url) {
    if (typeof window.open === "function") window.open(url, "_blank");
  }

  function openActions(entity, anchor) {
    const e = get(entity);
    if (!e) return null;
    select(e);
    const it = e.item;
    const origin = window.location.origin;
    const copy = (value) => {
      const text = String(value || "");
      return api.copyText(text || L("Рабочая папка не выбрана", "No working folder selected"), L("Скопировано", "Copied"));
    };
    const openTargets = [];
    // Pop-ups of the desktop program land in the sign-in window, which has no
    // token and closes on the page's own address: only a browser gets a tab.
    if (window.__kelvarisDesktopProfile !== true) openTargets.push({ label: label("Новая вкладка"), run: () => openWindow(origin + entityRoute(e)) });
    openTargets.push(
      { label: label("Боковая панель"), run: () => openSidePanel(e) },
      { label: label("Проводник"), run: () => native("entity/open", { path: entityFolder(e), target: "explorer" }) },
      { label: "IDE", run: () => native("entity/open", { path: entityFolder(e), target: "ide" }) }
    );
    const items = [
      { label: label("Open in ›"), run: () => submenu(e, anchor, openTargets) },
      "sep",
      { label: label(it.pinned ? "Unpin · Открепить" : "Pin · Закрепить"), shortcut: "P", run: () => toggleField(e, "pinned") },
      { label: label(it.unread ? "Mark as read · Прочитано" : "Mark as unread · Не прочитано"), shortcut: "U", run: () => toggleField(e, "unread") },
      { label: label("Rename · Переименовать"), shortcut: "R", run: () => startRename(e) },
      { label: label("Share · Экспортировать файл"), run: () => exportOne(e) },
      {
        label: label("Copy ›"),
        run: () =>
          submenu(e, anchor, [
            { label: label("Ссылку"), run: () => copy(origin + entityRoute(e)) },
            { label: "ID", run: () => copy(e.id) },
            { label: label("Название"), run: () => copy(entityTitle(e)) },
            { label: label("Путь"), run: () => copy(entityFolder(e)) },
          ]),
      },
      "sep",
      { label: label("Move to section ›"), run: () => submenu(e, anchor, sectionItems(e)) },
      { label: label("Continue in project ›"), run: () => submenu(e, anchor, projectItems(e)) },
      { label: label("Nest under ›"), run: () => submenu(e, anchor, nestItems(e)) },
      { label: label("Edit environment · Окружение"), run: () => openEnvironment(e) },
      "sep",
      { label: label(it.archived ? "Unarchive · Восстановить" : "Archive · В архив"), shortcut: "A", run: () => toggleField(e, "archived") },
      { label: label("Delete · Удалить"), shortcut: "⌫", danger: true, run: () => confirmDelete(e) },
    ];
    return showMenu(items, anchor, anchor && anchor.focus ? anchor : null);
  }

  function toggleField(e, field) {
    closeMenu();
    e.item[field] = !e.item[field];
    renderAll();
  }

  async function exportOne(e) {
    closeMenu();
    const fn = api.exportEntity || (typeof exportEntity === "function" ? exportEntity : null);
    if (fn) await fn(e.type, e.item);
  }

  // Moving into a section makes the entity a root of that section.
  function moveToSection(e, sectionId) {
    e.item.sectionId = sectionId;
    delete e.item.parentRef;
    if (e.type === "chat") e.item.sidebarRoot = true;
  }

  function sectionItems(e) {
    const cur = sectionOf(e, new Set(ensureSections().map((s) => s && s.id)));
    const items = ensureSections().map((s) => ({
      label: (s.id === cur ? "✓ " : "") + String(s.name || s.id),
      plain: true,
      run: () => {
        closeMenu();
        moveToSection(e, s.id);
        renderAll();
      },
    }));
    items.push({ label: label("+ Новая секция"), run: () => newSection(e) });
    return items;
  }

  function newSection(e) {
    closeMenu();
    const d = dialog(L("Новая секция", "New section"));
    const input = node("input", "input");
    input.type = "text";
    input.placeholder = L("Название секции", "Section name");
    const cancel = node("button", "btn", L("Отмена", "Cancel"));
    const create = node("button", "btn btn-primary", L("Создать", "Create"));
    cancel.type = create.type = "button";
    cancel.addEventListener("click", () => d.close());
    const submit = () => {
      const name = input.value.trim();
      if (!name) return;
      const section = { id: api.uid(), name };
      ensureSections().push(section);
      const cur = get(e);
      if (cur) moveToSection(cur, section.id);
      d.close();
      renderAll();
    };
    create.addEventListener("click", submit);
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") submit();
    });
    d.body.append(input);
    d.buttons.append(cancel, create);
    setTimeout(() => input.focus(), 80);
    return d;
  }

  // A chat joining a project takes its key and model and gives up its own folder.
  function joinProject(chat, project) {
    chat.projectId = project.id;
    if (project.keyId) chat.keyId = project.keyId;
    if (project.model) chat.model = project.model;
    delete chat.workspace;
  }

  function projectItems(e) {
    const open = projects().filter((p) => !p.archived);
    if (!open.length) return [{ label: label("Создайте проект в разделе «Проекты»"), run: () => closeMenu() }];
    return open.map((p) => ({
      label: String(p.name || ""),
      plain: true,
      run: () => {
        closeMenu();
        if (e.type === "chat") {
          joinProject(e.item, p);
          delete e.item.sidebarRoot;
          delete e.item.parentRef;
          delete e.item.archived;
          api.saveAll();
          api.activateChat(e.id);
          renderAll();
        } else {
          api.createNewChat(p.id);
          renderAll();
        }
      },
    }));
  }

  function nestItems(e) {
    const index = treeIndex();
    const below = new Set(descendantsIn(index, e).map((d) => keyOf(d.type, d.id)));
    const items = [
      {
        label: label("Без родителя"),
        run: () => {
          closeMenu();
          delete e.item.parentRef;
          if (e.type === "chat") e.item.sidebarRoot = true;
          renderAll();
        },
      },
    ];
    for (const t of index.list) {
      if (same(t, e) || t.item.archived || below.has(keyOf(t.type, t.id))) continue;
      items.push({ label: (t.type === "project" ? "▱ " : "◦ ") + entityTitle(t), plain: true, run: () => nestUnder(e, t) });
    }
    return items;
  }

  function nestUnder(e, target) {
    closeMenu();
    e.item.parentRef = refOf(target);
    delete e.item.sidebarRoot;
    if (target.item.sectionId) e.item.sectionId = target.item.sectionId;
    else delete e.item.sectionId;
    if (e.type === "chat") {
      const pid = target.type === "project" ? target.id : target.item.projectId;
      const project = pid ? projects().find((p) => p.id === pid) : null;
      if (project) joinProject(e.item, project);
    }
    renderAll();
  }

  // --- delete and rename -----------------------------------------------------------

  function confirmDelete(entity) {
    closeMenu();
    const e = get(entity);
    if (!e) return null;
    const d = dialog(L(`Удалить «${entityTitle(e)}»?`, `Delete “${entityTitle(e)}”?`));
    d.body.append(
      node(
        "p",
        "text-sm opacity-80",
        e.type === "project"
          ? L("Проект будет удалён. Его чаты останутся в общей истории.", "The project will be deleted. Its chats stay in the general history.")
          : L("Чат и его сообщения будут удалены.", "The chat and its messages will be deleted.")
      )
    );
    const cancel = node("button", "btn", L("Отмена", "Cancel"));
    const del = node("button", "btn btn-danger", L("Удалить", "Delete"));
    cancel.type = del.type = "button";
    cancel.addEventListener("click", () => d.close());
    del.addEventListener("click", () => {
      d.close();
      deleteEntity(e);
    });
    d.buttons.append(cancel, del);
    return d;
  }

  function deleteEntity(e) {
    const shownRoute = window.location.pathname === entityRoute(e);
    for (const x of all()) {
      const ref = x.item.parentRef;
      if (ref && ref.type === e.type && ref.id === e.id) delete x.item.parentRef;
    }
    if (e.type === "project") {
      state.projects = (state.projects || []).filter((p) => !(p && p.id === e.id));
      for (const c of chats()) if (c.projectId === e.id) delete c.projectId;
      if (state.activeProjectId === e.id) {
        state.activeProjectId = null;
        api.closeProjectWorkspace();
      }
    } else {
      // A turn still streaming would keep writing, at the user's cost, into
      // a chat that is gone.
      const stop = api.stopChat || (typeof stopChat === "function" ? stopChat : null);
      if (stop) stop(e.id);
      state.chats = state.chats.filter((c) => !(c && c.id === e.id));
      if (state.activeChatId === e.id) state.activeChatId = state.chats[0] ? state.chats[0].id : null;
    }
    ui.selected = null;
    if (shownRoute) {
      if (state.activeChatId && state.chats.some((c) => c && c.id === state.activeChatId)) api.activateChat(state.activeChatId);
      else api.createNewChat();
    }
    renderAll();
  }

  function startRename(entity) {
    closeMenu(false);
    const e = get(entity);
    if (!e) return null;
    const row = findRow(e);
    const targets = [];
    if (row) targets.push(row.querySelector(".kv-entity-title"));
    if (e.type === "project" && workspaceShown() && state.activeProjectId === e.id) {
      const t = document.getElementById("projWorkspaceTitle");
      if (t) targets.push(t);
    }
    const old = e.type === "project" ? String(e.item.name || "") : String(e.item.title || "");
    let done = false;
    const fields = [];
    const finish = (value) => {
      if (done) return;
      done = true;
      const v = value == null ? "" : String(value).trim();
      if (v) {
        if (e.type === "project") e.item.name = v;
        else e.item.title = v;
      }
      for (const f of fields) f.remove();
      renderAll();
    };
    for (const target of targets.filter(Boolean)) {
      const input = document.createElement("input");
      input.type = "text";
      input.className = "kv-rename no-i18n";
      input.value = old || entityTitle(e);
      input.setAttribute("aria-label", L("Новое название", "New name"));
      input.addEventListener("keydown", (ev) => {
        ev.stopPropagation();
        if (ev.key === "Enter") {
          ev.preventDefault();
          finish(input.value);
        } else if (ev.key === "Escape") {
          ev.preventDefault();
          finish(null);
        }
      });
      input.addEventListener("blur", () => finish(input.value));
      input.addEventListener("click", (ev) => ev.stopPropagation());
      target.textContent = "";
      target.append(input);
      fields.push(input);
    }
    if (fields[0]) {
      fields[0].focus();
      fields[0].select();
    }
    return fields[0] || null;
  }

  // --- environment ----------------------------------------------------------------

  function openEnvironment(entity) {
    closeMenu(false);
    const e = get(entity);
    if (!e) return null;
    const project = e.type === "chat" && e.item.projectId ? projects().find((p) => p.id === e.item.projectId) : null;
    const d = dialog(L("Окружение: ", "Environment: ") + entityTitle(e));
    const field = (text, control) => {
      const wrap = node("label", "flex flex-col gap-1 text-sm");
      wrap.append(node("span", "", text), control);
      return wrap;
    };
    const folder = node("input", "input");
    folder.type = "text";
    folder.className = "input no-i18n";
    folder.value = String(e.item.workspace || (project && project.workspace) || "");
    const pick = node("button", "btn", L("Выбрать папку", "Choose folder"));
    pick.type = "button";
    const keySelect = node("select", "input");
    const modelSelect = node("select", "input");
    const instructions = node("textarea", "input no-i18n");
    instructions.rows = 8;
    instructions.value = String(e.item.instructions || "");
    const keys = typeof api.chatKeys === "function" ? api.chatKeys() || [] : [];
    keySelect.append(node("option", "", "—"));
    keySelect.firstChild.value = "";
    for (const k of keys) {
      const o = node("option", "no-i18n", String(k.label || k.provider || k.id));
      o.value = k.id;
      keySelect.append(o);
    }
    const presetKey = e.item.keyId || (project && project.keyId) || state.activeKeyId || "";
    keySelect.value = keys.some((k) => k.id === presetKey) ? presetKey : "";
    const presetModel = e.item.model || (project && project.model) || (presetKey === state.activeKeyId ? state.activeModel : "") || "";
    const fillModels = (preset) => {
      modelSelect.replaceChildren();
      const key = keys.find((k) => k.id === keySelect.value);
      const ids = [];
      if (key && typeof api.modelChoices === "function") {
        for (const m of api.modelChoices(key) || []) {
          const id = typeof m === "string" ? m : m && (m.model || m.id);
          if (id && !ids.includes(id)) ids.push(id);
        }
      }
      if (preset && !ids.includes(preset)) ids.unshift(preset);
      for (const id of ids) {
        const o = node("option", "no-i18n", id);
        o.value = id;
        modelSelect.append(o);
      }
      if (preset) modelSelect.value = preset;
    };
    fillModels(presetModel);
    keySelect.addEventListener("change", () => fillModels(""));
    pick.addEventListener("click", async () => {
      try {
        const r = await native("ws/pick", {});
        if (r && r.root) folder.value = String(r.root);
      } catch (err) {
        api.showToast(errorText(err));
      }
    });
    const folderRow = node("div", "flex gap-2");
    folderRow.append(folder, pick);
    d.body.append(
      field(L("Рабочая папка", "Working folder"), folderRow),
      field(L("Провайдер", "Provider"), keySelect),
      field(L("Модель", "Model"), modelSelect),
      field(L("Инструкции", "Instructions"), instructions)
    );
    const cancel = node("button", "btn", L("Отмена", "Cancel"));
    const save = node("button", "btn btn-primary", L("Сохранить", "Save"));
    cancel.type = save.type = "button";
    cancel.addEventListener("click", () => d.close());
    save.addEventListener("click", () => {
      const keyId = keySelect.value;
      const model = modelSelect.value;
      if (keyId && !model) {
        api.showToast(L("Выберите провайдера и модель", "Choose a provider and model"));
        return;
      }
      const cur = get(e);
      if (!cur) return d.close();
      const path = folder.value.trim();
      cur.item.workspace = path;
      cur.item.useDefaultDirectory = !path;
      if (keyId) {
        cur.item.keyId = keyId;
        cur.item.model = model;
      }
      cur.item.instructions = instructions.value;
      if (keyId && ((cur.type === "chat" && state.activeChatId === cur.id) || (cur.type === "project" && state.activeProjectId === cur.id))) {
        state.activeKeyId = keyId;
        state.activeModel = model;
        if (typeof api.renderKeysUI === "function") api.renderKeysUI();
      }
      d.close();
      renderAll();
    });
    d.buttons.append(cancel, save);
    return d;
  }

  // --- side panel ------------------------------------------------------------------

  function closeSidePanel() {
    if (ui.sidePanel) ui.sidePanel.remove();
    ui.sidePanel = null;
  }

  function openSidePanel(entity) {
    closeMenu(false);
    const e = get(entity);
    if (!e) return null;
    const wb = window.kelvarisWorkbench;
    if (e.type === "chat" && wb && typeof wb.openChat === "function") {
      wb.openChat(e.id);
      return null;
    }
    closeSidePanel();
    const panel = node("aside", "kv-side-panel");
    panel.id = "kelvarisSidePanel";
    panel.setAttribute("aria-label", L("Боковая панель: ", "Side panel: ") + entityTitle(e));
    const close = node("button", "btn", L("Закрыть ×", "Close ×"));
    close.type = "button";
    close.addEventListener("click", closeSidePanel);
    const heading = node("div", "kv-side-title no-i18n", entityTitle(e));
    let text;
    if (e.type === "project") text = String(e.item.instructions || "").trim() || L("Инструкции не заданы", "No instructions set");
    else
      text = (Array.isArray(e.item.messages) ? e.item.messages : [])
        .map((m) => `${String((m && m.role) || "")}:\n${String((m && m.content) || "")}`)
        .join("\n\n");
    const body = node("pre", "kv-side-body", text);
    panel.append(close, heading, body);
    if (e.type === "project") {
      for (const c of chats().filter((c) => c.projectId === e.id)) {
        const b = node("button", "btn no-i18n", String(c.title || "") || L("Новый чат", "New chat"));
        b.type = "button";
        b.addEventListener("click", () => openSidePanel({ type: "chat", id: c.id }));
        panel.append(b);
      }
    }
    const go = node("button", "btn btn-primary", L("Продолжить в основном окне →", "Continue in the main window →"));
    go.type = "button";
    go.addEventListener("click", () => {
      closeSidePanel();
      activate(e);
    });
    panel.append(go);
    document.body.append(panel);
    ui.sidePanel = panel;
    return panel;
  }

  // --- shortcuts --------------------------------------------------------------------

  function modalOpen() {
    return !!document.querySelector(".modal-shell.is-visible");
  }
  function inTextField(t) {
    if (!t || t.nodeType !== 1) return false;
    const tag = t.localName;
    return tag === "input" || tag === "textarea" || tag === "select" || !!t.isContentEditable || t.closest("[contenteditable='true']") !== null;
  }
  function shortcutScope(t) {
    if (ui.menu) return true;
    if (!t || t.nodeType !== 1) return false;
    if (t.closest(".kv-entity-row")) return true;
    if (api.el.sidebarProjectsList && api.el.sidebarProjectsList.contains(t)) return true;
    if (api.el.chatList && api.el.chatList.contains(t)) return true;
    return t.id === "projActionsBtn";
  }

  function onKeydown(event) {
    if (ui.menu || ui.modeMenu) {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        closeMenu();
        closeModeMenu(true);
        return;
      }
    } else if (event.key === "Escape" && ui.sidePanel && !modalOpen()) {
      closeSidePanel();
      return;
    }
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const t = event.target;
    if (inTextField(t) || modalOpen() || !shortcutScope(t)) return;
    const e = ui.selected && get(ui.selected);
    if (!e) return;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    const act = { p: () => toggleField(e, "pinned"), u: () => toggleField(e, "unread"), a: () => toggleField(e, "archived"), r: () => startRename(e), Backspace: () => confirmDelete(e) }[key];
    if (!act) return;
    event.preventDefault();
    event.stopPropagation();
    act();
  }

  function onPointerDown(event) {
    const t = event.target;
    if (ui.menu && !ui.menu.contains(t) && !(t.closest && t.closest(".kv-entity-more, #projActionsBtn"))) closeMenu(false);
    if (ui.modeMenu && !ui.modeMenu.contains(t) && !(t.closest && t.closest("#toggleModeBtn, #projModePickerBtn"))) closeModeMenu(false);
  }

  // The lists are listened to in the capture phase, and a handled row event
  // goes no further: the page's plain-list handlers on the same lists would
  // otherwise activate the row under a "+" press and redraw it away.
  function listEvents(list) {
    if (!list || list.dataset.kvTree) return;
    list.dataset.kvTree = "1";
    const refFrom = (t) => {
      const row = t && t.closest ? t.closest(".kv-entity-row") : null;
      return row ? { row, ref: { type: row.dataset.entityType, id: row.dataset.entityId } } : null;
    };
    list.addEventListener(
      "click",
      (event) => {
        const hit = refFrom(event.target);
        if (!hit || event.target.closest(".kv-rename")) return;
        event.stopPropagation();
        const more = event.target.closest(".kv-entity-more");
        if (more) openActions(hit.ref, more);
        else activate(hit.ref);
      },
      true
    );
    list.addEventListener(
      "keydown",
      (event) => {
        if (event.key !== "Enter" || event.target.closest(".kv-entity-more, .kv-rename")) return;
        const hit = refFrom(event.target);
        if (!hit) return;
        event.preventDefault();
        event.stopPropagation();
        activate(hit.ref);
      },
      true
    );
    list.addEventListener("focusin", (event) => {
      const hit = refFrom(event.target);
      if (hit) select(hit.ref);
    });
    list.addEventListener("contextmenu", (event) => {
      const hit = refFrom(event.target);
      if (!hit) return;
      event.preventDefault();
      openActions(hit.ref, { x: event.clientX, y: event.clientY });
    });
  }

  // --- project workspace decorations --------------------------------------------------

  function decorateProject() {
    const del = document.getElementById("projDeleteCurrentBtn");
    if (del && !document.getElementById("projActionsBtn")) {
      const b = node("button", "icon-btn", "+");
      b.id = "projActionsBtn";
      b.type = "button";
      b.title = L("Действия проекта", "Project actions");
      b.setAttribute("aria-label", b.title);
      b.addEventListener("click", (event) => {
        event.stopPropagation();
        const p = typeof api.currentProject === "function" ? api.currentProject() : null;
        if (p) openActions({ type: "project", id: p.id }, b);
      });
      del.before(b);
    }
    if (del) del.classList.add("hidden");
    for (const card of document.querySelectorAll(".proj-open-chat, #projWorkspaceChatsList [data-chat-id]")) {
      if (card.dataset.kvDecorated) continue;
      const id = card.dataset.chatId || card.dataset.projectChatId || card.dataset.id;
      const chat = id && chats().find((c) => c.id === id);
      if (!chat) continue;
      card.dataset.kvDecorated = "1";
      const b = node("button", "kv-entity-more", "+");
      b.type = "button";
      b.setAttribute("aria-label", L("Действия чата: ", "Chat actions: ") + (String(chat.title || "") || L("Новый чат", "New chat")));
      b.addEventListener("click", (event) => {
        event.stopPropagation();
        openActions({ type: "chat", id }, b);
      });
      // A card that is a button itself gets the "+" beside it, not inside.
      if (card.localName === "button") card.after(b);
      else card.append(b);
      card.addEventListener("contextmenu", (event) => {
        event.preventDefault();
        openActions({ type: "chat", id }, { x: event.clientX, y: event.clientY });
      });
    }
  }

  // --- mode menu ----------------------------------------------------------------------

  const MODE_MENU = {
    agent: { icon: "◇", ru: "Агент", en: "Agent", descRu: "Работа над задачей с агентом и инструментами", descEn: "Work with tools and files" },
    plan: { icon: "☷", ru: "План", en: "Plan", descRu: "Анализ и пошаговый план", descEn: "Analyze and plan" },
    ask: { icon: "◉", ru: "Чат", en: "Ask", descRu: "Вопрос и ответ в чате", descEn: "Ask a question" },
  };
  const modeList = () => (Array.isArray(api.MODES) && api.MODES.length ? api.MODES : [{ id: "agent" }, { id: "plan" }, { id: "ask" }]);
  const modeIndex = () => {
    const n = modeList().length;
    return (((Number(state.modeIdx) || 0) % n) + n) % n;
  };
  const modeName = (m) => {
    const t = MODE_MENU[m.id];
    return t ? L(t.ru, t.en) : String(m.label || m.id);
  };

  function ensureModeButton() {
    let b = document.getElementById("projModePickerBtn");
    const wrap = document.getElementById("projEffortWrap");
    if (!b && wrap) {
      b = node("button", "picker-btn");
      b.id = "projModePickerBtn";
      b.type = "button";
      b.setAttribute("aria-haspopup", "menu");
      b.addEventListener("click", (event) => {
        event.stopPropagation();
        toggleMode(b);
      });
      wrap.after(b);
    }
    return b;
  }

  function closeModeMenu(giveFocusBack) {
    if (!ui.modeMenu) return;
    const back = ui.modeMenu._kvAnchor;
    ui.modeMenu.remove();
    ui.modeMenu = null;
    syncMode();
    if (giveFocusBack && back && back.isConnected) back.focus({ preventScroll: true });
  }

  function toggleMode(anchor) {
    const at = anchor && anchor.nodeType === 1 ? anchor : api.el && api.el.toggleModeBtn;
    if (ui.modeMenu) {
      closeModeMenu(true);
      return null;
    }
    closeMenu(false);
    const menu = node("div", "kv-menu kv-mode-menu");
    menu.id = "modePopover";
    menu.setAttribute("role", "menu");
    menu._kvAnchor = at;
    const cur = modeIndex();
    modeList().forEach((m, i) => {
      const t = MODE_MENU[m.id] || { icon: "", descRu: "", descEn: "" };
      const b = node("button", "kv-menu-item");
      b.type = "button";
      b.setAttribute("role", "menuitemradio");
      b.setAttribute("aria-checked", i === cur ? "true" : "false");
      b.dataset.mode = m.id;
      b.append(node("span", "kv-menu-icon", t.icon), node("span", "kv-menu-label", modeName(m)), node("span", "kv-menu-key", i === cur ? "✓" : ""));
      b.append(node("span", "kv-menu-desc", L(t.descRu, t.descEn)));
      b.addEventListener("click", () => {
        state.modeIdx = i;
        if (typeof api.updateModeUI === "function") api.updateModeUI();
        if (typeof api.updateEffortUI === "function") api.updateEffortUI();
        api.saveAll();
        closeModeMenu(true);
      });
      menu.append(b);
    });
    menu.addEventListener("keydown", (event) => {
      const items = menuItems(menu);
      const i = items.indexOf(document.activeElement);
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const d = event.key === "ArrowDown" ? 1 : -1;
        items[(Math.max(i, 0) + d + items.length) % items.length].focus();
      }
    });
    document.body.append(menu);
    placeMenu(menu, at);
    ui.modeMenu = menu;
    syncMode();
    const checked = menu.querySelector("[aria-checked='true']");
    if (checked) checked.focus({ preventScroll: true });
    return menu;
  }

  // An unchanged text is left alone: each write is a page change that the
  // translation pass answers by calling syncLocale again.
  function writeText(n, text) {
    if (n.textContent !== text) n.textContent = text;
  }

  function syncMode() {
    const open = !!ui.modeMenu;
    const pb = ensureModeButton();
    for (const b of [api.el && api.el.toggleModeBtn, pb]) {
      if (!b) continue;
      b.setAttribute("aria-expanded", open ? "true" : "false");
      b.classList.toggle("is-open", open);
    }
    if (pb) writeText(pb, modeName(modeList()[modeIndex()]) + (open ? " ▴" : " ▾"));
  }

  // The page calls this after each of its translation passes, which follow
  // every change of the page: the menus close only when the language changed.
  let localeShown = state.lang;
  function syncLocale(fromRender) {
    if (fromRender !== true && localeShown !== state.lang) {
      localeShown = state.lang;
      renderSidebar();
      closeMenu(false);
      closeModeMenu(false);
      if (typeof api.updateModeUI === "function") api.updateModeUI();
      const wb = window.kelvarisWorkbench;
      if (wb && typeof wb.syncLocale === "function") {
        try {
          wb.syncLocale();
        } catch {
          /* the workbench keeps its texts */
        }
      }
    }
    syncMode();
    const b = document.getElementById("sidebarArchiveBtn");
    if (b) writeText(b, ui.archiveView ? L("← Активные проекты и чаты", "← Active projects and chats") : L("▤ Архив", "▤ Archive"));
    const settings = document.getElementById("sidebarSettingsLabel");
    if (settings) writeText(settings, L("Настройки", "Settings"));
  }

  // The projects block: its heading and list; the page may already hold it.
  function ensureProjectsWrap() {
    const list = api.el && api.el.sidebarProjectsList;
    if (!list) return;
    let wrap = document.getElementById("sidebarProjectsWrap");
    if (!wrap) {
      wrap = node("div", "kv-projects-wrap hidden");
      wrap.id = "sidebarProjectsWrap";
      list.before(wrap);
      wrap.append(list);
    }
    if (wrap.querySelector("[data-projects-heading]")) return;
    const heading = node("div", "kv-section-heading", L("Проекты", "Projects"));
    heading.dataset.projectsHeading = "1";
    list.before(heading);
  }

  function startSidebar() {
    ensureSections();
    ensureProjectsWrap();
    listEvents(api.el && api.el.sidebarProjectsList);
    listEvents(api.el && api.el.chatList);
    document.addEventListener("keydown", onKeydown, true);
    document.addEventListener("pointerdown", onPointerDown, true);
    ensureModeButton();
    decorateProject();
    queueMicrotask(() => {
      renderSidebar();
      syncMode();
    });
  }

  // --- look ---------------------------------------------------------------------------

  function addStyle() {
    if (document.getElementById("kvFeaturesStyle")) return;
    const s = document.createElement("style");
    s.id = "kvFeaturesStyle";
    s.textContent = `
.kv-entity-row{display:flex;align-items:center;gap:6px;padding:4px 6px;border-radius:8px;cursor:pointer;min-height:28px;outline:none}
.kv-entity-row:hover,.kv-entity-row.is-selected{background:rgba(255,255,255,.06)}
.kv-entity-row:focus-visible{box-shadow:0 0 0 2px rgba(120,160,255,.6) inset}
.kv-entity-row.is-active{background:rgba(255,255,255,.12)}
.kv-entity-row.is-unread .kv-entity-title{font-weight:600}
.kv-entity-icon{width:1em;text-align:center;opacity:.75}
.kv-entity-title{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.kv-entity-more{opacity:0;border:0;background:none;color:inherit;cursor:pointer;padding:0 4px}
.kv-entity-row:hover .kv-entity-more,.kv-entity-row:focus-within .kv-entity-more,.proj-open-chat .kv-entity-more{opacity:.8}
.kv-section-heading{font-size:11px;text-transform:uppercase;letter-spacing:.04em;opacity:.55;padding:8px 7px 2px}
.kv-archive-btn{margin:4px 8px;border:0;background:none;color:inherit;opacity:.7;cursor:pointer;text-align:left}
.kv-menu{position:fixed;z-index:3000;min-width:220px;max-height:70vh;overflow-y:auto;padding:4px;border-radius:10px;background:#1d1f24;color:#e8e8ea;box-shadow:0 10px 30px rgba(0,0,0,.45)}
.kv-menu-item{display:grid;grid-template-columns:auto 1fr auto;gap:2px 8px;width:100%;text-align:left;border:0;background:none;color:inherit;padding:6px 8px;border-radius:6px;cursor:pointer}
.kv-menu-item:hover,.kv-menu-item:focus{background:rgba(255,255,255,.08);outline:none}
.kv-menu-item .kv-menu-label{grid-column:1/3}
.kv-mode-menu .kv-menu-item .kv-menu-label{grid-column:2}
.kv-menu-key{opacity:.55;font-size:12px}
.kv-menu-desc{grid-column:1/-1;opacity:.6;font-size:12px}
.kv-menu-item.is-danger{color:#ff7b7b}
.kv-menu-sep{height:1px;margin:4px 2px;background:rgba(255,255,255,.1)}
.kv-rename{width:100%;font:inherit;color:inherit;background:rgba(0,0,0,.25);border:1px solid rgba(255,255,255,.2);border-radius:4px;padding:0 4px}
.kv-side-panel{position:fixed;right:0;top:0;bottom:0;width:min(420px,90vw);z-index:2500;display:flex;flex-direction:column;gap:8px;padding:12px;background:#17181c;color:#e8e8ea;box-shadow:-8px 0 24px rgba(0,0,0,.4);overflow-y:auto}
.kv-side-title{font-weight:600}
.kv-side-body{white-space:pre-wrap;font:inherit;flex:1}
`;
    document.head.append(s);
  }

  addStyle();
  startSidebar();

  return {
    api,
    syncLocale,
    renderSidebar,
    decorateProject,
    toggleMode,
    syncMode,
    syncModeControl: syncMode,
    openActions,
    selected: () => (ui.selected ? get(ui.selected) : null),
    get,
    all,
    activate,
    renderAll,
    confirmDelete,
    startRename,
    openEnvironment,
    openSidePanel,
    parentOf,
    descendants: (e) => descendantsIn(treeIndex(), e),
    isVisible: (e) => visibleIn(treeIndex(), e, ui.archiveView),
    MENU_LABELS,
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
