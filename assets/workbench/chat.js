// The second-chat tab: a second composer beside the main chat. It sends into
// the page's chat queue (its own lane) and routes each message to a local
// agent, an official agent turn, the page tool agent or a plain model call.

const WB_ATTACH_LIMIT = 5 * 1024 * 1024;
const WB_ATTACH_CHARS = 60000;
const WB_SEARCH_LOCAL = "__kelvaris_search_local__";
const WB_URL_ATTRS = ["fill", "stroke", "filter", "clip-path"];
// Controls of the copied composer that belong to the main chat only.
const WB_COPY_DROPPED = ["voiceDock", "attachMenu", "keyMenu", "modelMenu", "effortMenu", "slashMenu", "slashEmpty", "agentCmdHint", "regenBtn", "agentToolsBtn", "fileAttachInput"];

// Gives a copied subtree ids of its own: the tab id and "-" in front, the
// former id kept in data-chat-control, url(#id) references rewritten alike.
function wbPrefixIds(root, prefix) {
  const nodes = [root, ...root.querySelectorAll("*")];
  const renamed = new Set();
  for (const node of nodes) {
    const id = node.getAttribute("id");
    if (!id) continue;
    node.setAttribute("data-chat-control", id);
    node.setAttribute("id", prefix + "-" + id);
    renamed.add(id);
  }
  for (const node of nodes) {
    for (const name of WB_URL_ATTRS) {
      const value = node.getAttribute(name);
      if (!value) continue;
      const next = value.replace(/url\(\s*#([^)\s]+)\s*\)/g, (all, id) => (renamed.has(id) ? "url(#" + prefix + "-" + id + ")" : all));
      if (next !== value) node.setAttribute(name, next);
    }
  }
  return root;
}

// The message text with each attached file in an envelope after it.
function wbAttachedText(text, files) {
  let out = String(text || "");
  for (const file of Array.isArray(files) ? files : []) {
    out += "\n\n<attached_file name=" + JSON.stringify(String(file.name || "")) + ">\n" + String(file.content || "") + "\n</attached_file>";
  }
  return out;
}

// Where a queued message goes.
function wbChatRoute(key, mode, isLocalAgent) {
  if (isLocalAgent) return "local";
  if (mode === "Ask") return "ask";
  return key && key.subscription ? "agent" : "tool";
}

function workbenchChats(wb, agents) {
  const { api, state, L } = wb;
  const doc = document;
  if (!doc.getElementById("workbenchChatStyles")) {
    const sheet = doc.createElement("style");
    sheet.id = "workbenchChatStyles";
    sheet.textContent = WB_CHAT_STYLE;
    (doc.head || doc.documentElement).appendChild(sheet);
  }
  const tabsOf = () => wb.tabs().filter((t) => t.kind === "chat" && !t.closed);
  const chats = () => (Array.isArray(state.chats) ? state.chats : []);
  const chatOf = (id) => chats().find((c) => c && c.id === id) || null;
  const keys = () => (typeof api.chatKeys === "function" ? api.chatKeys() : []);
  const keyById = (id) => (state.keys || []).find((k) => k && k.id === id) || null;
  const keyLabel = (key) => (key ? key.label || key.provider || "" : "");
  const isLocal = (key) => !!key && typeof api.isLocalAgentProvider === "function" && api.isLocalAgentProvider(key.provider);
  const node = (tag, attrs, text) => {
    const n = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null && v !== false) n.setAttribute(k, v === true ? "" : String(v));
    if (text !== undefined) n.textContent = String(text);
    return n;
  };
  const busyChat = (chatId) => !!chatId && typeof api.requestBusy === "function" && api.requestBusy(chatId);

  // Defaults of a tab: its key and model, else the chat's, else the page's.
  function tabKey(tab) {
    const chat = chatOf(tab.chatId);
    const list = keys();
    const usable = (id) => (id && list.find((k) => k.id === id)) || null;
    return usable(tab.keyId) || usable(chat && chat.keyId) || usable(state.activeKeyId) || list[0] || null;
  }
  function tabModel(tab, key) {
    if (!key) return "";
    const chat = chatOf(tab.chatId);
    if (tab.model && tab.keyId === key.id) return tab.model;
    if (tab.modelsByKey && tab.modelsByKey[key.id]) return tab.modelsByKey[key.id];
    if (chat && chat.keyId === key.id && chat.model) return chat.model;
    if (key.id === state.activeKeyId && state.activeModel) return state.activeModel;
    const picked = typeof api.pickProviderModel === "function" ? api.pickProviderModel(key.provider, key) : null;
    return picked ? picked.model || "" : "";
  }
  function settle(tab) {
    const key = tabKey(tab);
    tab.keyId = key ? key.id : "";
    tab.model = tabModel(tab, key);
    return key;
  }

  // A new chat tab's own fields; chatId: the chat it shows, if any.
  function setup(tab, chatId) {
    const chat = chatOf(chatId);
    Object.assign(tab, {
      chatId: chat ? chat.id : null, keyId: "", model: "", mode: "Ask", files: [], modelsByKey: {},
      accessPolicy: chat && chat.accessPolicy ? chat.accessPolicy : "", busy: false, busyChatId: null, controller: null, draft: "",
    });
    settle(tab);
  }

  // Popups -----------------------------------------------------------------------
  let popup = null;
  function closePopup() {
    if (!popup) return;
    popup.remove();
    popup = null;
  }
  doc.addEventListener("pointerdown", (event) => {
    if (popup && !popup.contains(event.target)) closePopup();
  }, true);
  doc.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && popup) {
      event.stopPropagation();
      closePopup();
    }
  }, true);
  // items: [{label, desc, value, selected}]; extra: buttons under the search.
  function showPopup(anchor, title, items, onPick, extra) {
    closePopup();
    const box = node("div", { class: "wb-chat-popup floating-menu", role: "menu", "aria-label": title });
    const search = node("input", { type: "search", class: "wb-chat-search", placeholder: L("Поиск", "Search"), "aria-label": L("Поиск", "Search") });
    const list = node("div", { class: "wb-chat-popup-list" });
    const fill = () => {
      const q = search.value.trim().toLowerCase();
      list.replaceChildren();
      for (const item of items) {
        if (q && !(item.label + " " + (item.desc || "")).toLowerCase().includes(q)) continue;
        const b = node("button", { type: "button", class: "menu-item", role: "menuitemradio", "aria-checked": item.selected ? "true" : "false", "data-value": item.value });
        b.append(node("span", { class: item.own ? "" : "no-i18n" }, (item.selected ? "✓ " : "") + item.label));
        if (item.desc) b.append(node("span", { class: "wb-menu-desc" + (item.own ? "" : " no-i18n") }, item.desc));
        b.addEventListener("click", () => {
          closePopup();
          onPick(item.value);
        });
        list.append(b);
      }
    };
    search.addEventListener("input", fill);
    box.append(node("div", { class: "wb-menu-head" }, title), search);
    for (const b of extra || []) box.append(b);
    box.append(list);
    fill();
    doc.body.appendChild(box);
    const r = anchor.getBoundingClientRect();
    box.style.left = Math.max(8, Math.min(r.left, window.innerWidth - 328)) + "px";
    box.style.top = Math.max(40, r.top - (box.offsetHeight || 0) - 6) + "px";
    popup = box;
    search.focus();
    return box;
  }

  // Attachments ---------------------------------------------------------------------
  async function readAttachment(file) {
    if (file.size > WB_ATTACH_LIMIT) throw new Error(L("Файл слишком большой (максимум 5 МБ)", "File exceeds 5 MB"));
    if (/\.zip$/i.test(file.name) && typeof api.extractZipToText === "function") {
      return { name: file.name, content: String(await api.extractZipToText(file)) };
    }
    const text = await file.text();
    return { name: file.name, content: text.slice(0, WB_ATTACH_CHARS) };
  }
  async function attach(tab, fileList) {
    for (const file of Array.from(fileList || [])) {
      try {
        tab.files.push(await readAttachment(file));
      } catch (err) {
        wb.toast(err && err.message ? err.message : String(err));
      }
    }
    if (!tab.closed) wb.redraw();
  }

  // Voice ---------------------------------------------------------------------------
  function listen(tab, input) {
    const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
    if (!Recognition) {
      wb.toast(L("Голосовой ввод недоступен в этом браузере", "Voice input is unavailable in this browser"));
      return;
    }
    const rec = new Recognition();
    rec.lang = state.lang === "ru" ? "ru-RU" : "en-US";
    rec.onresult = (event) => {
      const heard = Array.from(event.results || []).map((r) => (r[0] ? r[0].transcript : "")).join("");
      if (!heard) return;
      input.value = input.value ? input.value + " " + heard : heard;
      tab.draft = input.value;
    };
    rec.onerror = (event) => wb.toast(L("Голосовой ввод: ", "Voice input: ") + (event && event.error ? event.error : ""));
    rec.start();
  }

  // Sending -------------------------------------------------------------------------
  function send(tab, input) {
    const text = input.value.trim();
    const files = tab.files.slice();
    if (!text && !files.length) return;
    const key = settle(tab);
    if (!key || (!tab.model && key.provider !== "ollama")) {
      wb.toast(L("Выберите провайдера и модель", "Choose a provider and model"));
      return;
    }
    let chat = chatOf(tab.chatId);
    if (!chat) {
      chat = {
        id: typeof api.uid === "function" ? api.uid() : String(Date.now()),
        title: text ? text.slice(0, 40) : files[0].name,
        createdAt: Date.now(),
        messages: [],
        keyId: key.id,
        model: tab.model,
      };
      if (tab.projectId) chat.projectId = tab.projectId;
      if (tab.workspace) chat.workspace = tab.workspace;
      if (tab.accessPolicy) chat.accessPolicy = tab.accessPolicy;
      state.chats.unshift(chat);
      tab.chatId = chat.id;
      if (typeof api.renderChatList === "function") api.renderChatList();
    }
    const job = { id: typeof api.uid === "function" ? api.uid() : String(Date.now()), chatId: chat.id, lane: tab.id, text, files, keyId: key.id, model: tab.model, mode: tab.mode, run: runQueued };
    tab.files = [];
    tab.draft = "";
    input.value = "";
    if (typeof api.enqueueChatMessage === "function") api.enqueueChatMessage(job);
    wb.redraw();
  }

  // A queued message of a second chat, run by the page's queue.
  async function runQueued(job, controller) {
    const chat = chatOf(job.chatId);
    if (!chat) return;
    const key = keyById(job.keyId);
    if (!key) {
      wb.toast(L("Провайдер сообщения в очереди удалён", "The queued message provider was removed"));
      return;
    }
    const signal = controller.signal;
    const tab = tabsOf().find((t) => t.id === job.lane) || null;
    if (tab) Object.assign(tab, { busy: true, busyChatId: chat.id, controller });
    const mode = job.mode || "Ask";
    const local = isLocal(key);
    const files = Array.isArray(job.files) ? job.files : [];
    const sent = wbAttachedText(job.text, files);
    chat.messages.push({ role: "user", content: sent, displayContent: job.text || L("Прикреплённые файлы", "Attached files") });
    const image = typeof api.expectsImage === "function" && api.expectsImage(job.text, false);
    const startedAt = Date.now();
    let model = job.model;
    const label = () => model + " (" + (keyLabel(key) || key.provider) + ")";
    let placeholder = null;
    const showPlaceholder = () => {
      if (placeholder) return;
      placeholder = { role: "assistant", content: "", model: label(), imagePending: !!image };
      chat.messages.push(placeholder);
    };
    if (local || mode !== "Ask" || image) showPlaceholder();
    const redraw = () => {
      refreshChatMessages(chat.id);
      if (typeof api.renderMessages === "function") api.renderMessages();
    };
    redraw();
    try {
      if (key.provider === "ollama" && !model && typeof api.prepareOllamaModel === "function") {
        const picked = await api.prepareOllamaModel(key, signal);
        if (picked) model = typeof picked === "string" ? picked : picked.model || model;
      }
      if (mode !== "Ask") await wb.ensureWorkspace(chat, signal);
      const route = wbChatRoute(key, mode, local);
      let result;
      if (route === "local") {
        const running = typeof api.ensureLocalBridge === "function" ? await api.ensureLocalBridge(key.provider, signal) : false;
        if (!running) throw new Error(L("Агент не запущен", "Agent is offline"));
        result = await api.callLocalAgent(key.provider, key, model, chat, signal, (update) => {
          if (update && typeof update.text === "string") placeholder.content = update.text;
          redraw();
        });
      } else if (route === "agent") {
        result = await agents.runAgent(key, model, chat, signal, placeholder, mode, redraw);
      } else if (route === "tool") {
        result = await api.runToolAgent(key, model, chat, signal, placeholder, { mode, secondary: true, onUpdate: redraw });
      } else {
        const history = wbAgentMessages(chat.messages, placeholder);
        result = await api.callLLM(key, model, history, signal, { chatId: chat.id });
      }
      const r = result && typeof result === "object" ? result : { text: String(result || "") };
      showPlaceholder();
      placeholder.model = label();
      placeholder.content = String(r.text || "");
      if (r.usage) placeholder.usage = r.usage;
      if (r.images) placeholder.images = r.images;
      if (r.actions) placeholder.actions = r.actions;
      if (r.reasoningSummary) placeholder.reasoningSummary = r.reasoningSummary;
      if (local || mode !== "Ask") placeholder.imageTurn = { startedAt, finishedAt: Date.now() };
      delete placeholder.imagePending;
      delete placeholder.progress;
    } catch (err) {
      showPlaceholder();
      recordFailure(placeholder, err, signal);
    } finally {
      if (tab && tab.controller === controller) Object.assign(tab, { busy: false, busyChatId: null, controller: null });
      if (typeof api.saveAll === "function") api.saveAll();
      if (typeof api.renderChatList === "function") api.renderChatList();
      redraw();
      refreshChatSend();
    }
  }
  function recordFailure(placeholder, err, signal) {
    placeholder.transportError = true;
    delete placeholder.imagePending;
    delete placeholder.progress;
    const had = String(placeholder.content || "").trim();
    if ((err && err.name === "AbortError") || (signal && signal.aborted)) {
      const note = L("Остановлено", "Stopped");
      placeholder.content = had ? placeholder.content + "\n\n" + note : note;
      return;
    }
    const notice = typeof api.createRateLimitNotice === "function" ? api.createRateLimitNotice(err) : null;
    if (notice && typeof api.messageWithRateLimit === "function") {
      Object.assign(placeholder, api.messageWithRateLimit(placeholder, notice));
      return;
    }
    const message = wb.translate(err && err.message ? err.message : String(err || ""));
    placeholder.content = had ? placeholder.content + "\n\n" + message : message;
  }

  // Drawing ---------------------------------------------------------------------------
  const MODES = [
    { id: "Agent", icon: "◈", name: () => L("Агент", "Agent"), desc: () => L("Работа над задачей с инструментами", "Work on tasks with tools") },
    { id: "Plan", icon: "☷", name: () => L("План", "Plan"), desc: () => L("Анализ и пошаговый план", "Analysis and step-by-step plan") },
    { id: "Ask", icon: "◎", name: () => L("Чат", "Ask"), desc: () => L("Вопросы и ответы в чате", "Questions and answers") },
  ];
  const SLASH = [
    { cmd: "/plan ", desc: () => L("Пошаговый план", "Step-by-step plan") },
    { cmd: "/code ", desc: () => L("Рабочий код", "Working code") },
    { cmd: "/fix ", desc: () => L("Найти и исправить баг", "Find and fix a bug") },
    { cmd: "/keys", desc: () => L("Открыть ключи API", "Open API keys") },
  ];
  const EFFORT_RU = { none: "Без рассуждений", minimal: "Минимальный", low: "Низкий", medium: "Средний", high: "Высокий", xhigh: "Очень высокий", max: "Максимальный", default: "По умолчанию" };
  const effortLabel = (level) => {
    if (state.lang === "ru" && EFFORT_RU[level]) return EFFORT_RU[level];
    const labels = api.EFFORT_LABELS || {};
    return labels[level] && labels[level].label ? labels[level].label : level;
  };
  const levelName = (level) =>
    level === "full" ? L("Полный доступ", "Full access") : level === "auto" ? L("Автоматически в папке", "Auto in folder") : L("Спрашивать", "Ask first");

  function draw(tab, view) {
    const key = settle(tab);
    const chat = chatOf(tab.chatId);
    const prefix = tab.id;
    const control = (root, id) => root.querySelector('[data-chat-control="' + id + '"]');

    // The chat picker.
    const head = node("div", { class: "wb-row wb-chat-head" });
    const picker = node("button", { type: "button", class: "wb-btn wb-chat-picker", "aria-haspopup": "menu", title: L("Чат правой панели", "Right panel chat") });
    picker.append(node("span", { class: "no-i18n" }, chat ? chat.title || L("Без названия", "Untitled") : L("Новый чат", "New chat")), document.createTextNode(" ▾"));
    picker.addEventListener("click", () => {
      const items = [{ value: "", label: L("Новый чат", "New chat"), selected: !chat, own: true }];
      for (const c of chats()) if (c && !c.archived) items.push({ value: c.id, label: c.title || L("Без названия", "Untitled"), selected: chat === c });
      showPopup(picker, L("Чат правой панели", "Right panel chat"), items, (id) => {
        tab.chatId = id || null;
        const picked = chatOf(tab.chatId);
        if (picked && picked.accessPolicy) tab.accessPolicy = picked.accessPolicy;
        wb.refreshTitles();
        wb.redraw();
      });
    });
    head.append(picker);

    const list = node("div", { class: "wb-chat-messages", role: "log" });
    const queue = node("div", { class: "chat-queue hidden", role: "region" });
    const heroSource = doc.getElementById("emptyHero");
    const quickSource = doc.getElementById("quickActions");
    const composerSource = doc.getElementById("composerStack");
    const hero = node("div", { class: "wb-chat-hero" });
    if (heroSource) hero.append(wbPrefixIds(heroSource.cloneNode(true), prefix));
    if (quickSource) {
      const quick = wbPrefixIds(quickSource.cloneNode(true), prefix);
      quick.classList.remove("hidden");
      hero.append(quick);
      const buttons = quick.querySelectorAll("button");
      const fills = [L("Создай современное веб-приложение: ", "Build a modern web app: "), null, L("Разбери и улучши этот код: ", "Review and improve this code: ")];
      buttons.forEach((b, i) => {
        b.addEventListener("click", () => {
          if (i === 1) {
            if (typeof api.openKeysHub === "function") api.openKeysHub();
            return;
          }
          if (!fills[i] || !input) return;
          input.value = fills[i];
          tab.draft = input.value;
          input.focus();
        });
      });
    }
    hero.hidden = !!(chat && chat.messages && chat.messages.length);
    list.hidden = !hero.hidden;

    const composer = composerSource ? wbPrefixIds(composerSource.cloneNode(true), prefix) : node("div");
    for (const id of WB_COPY_DROPPED) {
      const n = control(composer, id);
      if (n) n.remove();
    }
    const input = control(composer, "promptInput") || composer.appendChild(node("textarea"));
    input.value = tab.draft || "";
    input.addEventListener("input", () => {
      tab.draft = input.value;
      slash();
    });
    const keyBtn = control(composer, "keyPickerBtn");
    const modelBtn = control(composer, "modelPickerBtn");
    const modeBtn = control(composer, "composerModeBtn");
    const effortWrap = control(composer, "effortWrap");
    const effortBtn = control(composer, "effortToggleBtn");
    const attachBtn = control(composer, "attachBtn");
    const micBtn = control(composer, "micBtn");
    const sendBtn = control(composer, "sendBtn");
    const stopBtn = control(composer, "stopBtn");
    const status = control(composer, "statusLabel");
    const chips = control(composer, "attachChipWrap");

    const setLabel = (btn, text) => {
      if (!btn) return;
      btn.replaceChildren(node("span", { class: "no-i18n" }, text), document.createTextNode(" ▾"));
    };
    setLabel(keyBtn, key ? keyLabel(key) : L("Нет провайдера", "No provider"));
    setLabel(modelBtn, tab.model || L("Нет модели", "No model"));
    const mode = MODES.find((m) => m.id === tab.mode) || MODES[2];
    if (modeBtn) modeBtn.replaceChildren(node("span", {}, mode.icon + " " + mode.name()));

    if (keyBtn) keyBtn.addEventListener("click", () => {
      const items = keys().map((k) => ({ value: k.id, label: keyLabel(k), desc: k.provider, selected: key === k }));
      showPopup(keyBtn, L("Провайдер", "Provider"), items, (id) => {
        if (key && tab.model) tab.modelsByKey[key.id] = tab.model;
        tab.keyId = id;
        tab.model = "";
        const next = settle(tab);
        if (next && next.provider === "ollama" && typeof api.refreshOllamaModels === "function") {
          Promise.resolve(api.refreshOllamaModels(false, next)).then(() => !tab.closed && wb.redraw(), () => {});
        }
        wb.redraw();
      });
    });
    if (modelBtn) modelBtn.addEventListener("click", () => {
      if (!key) return;
      const choices = typeof api.modelChoices === "function" ? api.modelChoices(key) : [];
      const items = [];
      const extra = [];
      if (key.provider === "ollama") {
        items.push({ value: WB_SEARCH_LOCAL, label: L("Поиск по всем портам localhost", "Search all localhost ports"), own: true });
        const refresh = node("button", { type: "button", class: "menu-item" }, L("↻ Обновить", "↻ Refresh"));
        refresh.addEventListener("click", () => {
          closePopup();
          Promise.resolve(api.refreshOllamaModels(true, key)).then(() => !tab.closed && wb.redraw(), () => {});
        });
        extra.push(refresh);
      }
      for (const c of choices) {
        const id = c && typeof c === "object" ? c.model : String(c);
        if (id) items.push({ value: id, label: (c && c.label) || id, selected: id === tab.model });
      }
      showPopup(modelBtn, L("Модели · ", "Models · ") + keyLabel(key), items, (value) => {
        if (value === WB_SEARCH_LOCAL) {
          Promise.resolve(api.refreshOllamaModels(true, key, true, true)).then(() => !tab.closed && wb.redraw(), () => {});
          return;
        }
        tab.model = typeof api.resolveSelectedModel === "function" ? api.resolveSelectedModel(key, value) : value;
        tab.modelsByKey[key.id] = tab.model;
        wb.redraw();
      }, extra);
    });
    if (modeBtn) modeBtn.addEventListener("click", () => {
      const items = MODES.map((m) => ({ value: m.id, label: m.icon + " " + m.name(), desc: m.desc(), selected: m.id === tab.mode, own: true }));
      showPopup(modeBtn, L("Режим", "Mode"), items, (id) => {
        tab.mode = id;
        wb.redraw();
      });
    });
    const efforts = key && tab.model && typeof api.modelEffortOptions === "function" ? api.modelEffortOptions(key.provider, tab.model) : [];
    if (effortWrap) effortWrap.classList.toggle("hidden", !efforts.length);
    if (effortBtn && efforts.length) {
      const current = typeof api.selectedModelEffort === "function" ? api.selectedModelEffort(key.provider, tab.model) : efforts[0];
      effortBtn.replaceChildren(node("span", {}, effortLabel(current) + " ▾"));
      effortBtn.addEventListener("click", () => {
        const items = efforts.map((level) => ({ value: level, label: effortLabel(level), selected: level === current, own: true }));
        showPopup(effortBtn, L("Глубина рассуждения", "Reasoning effort"), items, (level) => {
          if (!state.modelEfforts || typeof state.modelEfforts !== "object") state.modelEfforts = {};
          state.modelEfforts[api.effortStateKey(key.provider, tab.model)] = level;
          if (typeof api.saveAll === "function") api.saveAll();
          if (typeof api.updateEffortUI === "function") api.updateEffortUI();
          wb.redraw();
        });
      });
    }
    // Computer access of this tab and its chat.
    const accessBtn = node("button", { type: "button", class: "chip wb-chat-access", "aria-haspopup": "menu" });
    const level = tab.accessPolicy || wb.accessFor(chat);
    accessBtn.textContent = (level === "full" ? "⚠ " : "◈ ") + levelName(level);
    accessBtn.addEventListener("click", () => {
      const items = ["ask", "auto", "full"].map((id) => ({ value: id, label: levelName(id), selected: id === level, own: true }));
      items.push({ value: "folder", label: L("▱ Выбрать рабочую папку", "▱ Choose working folder"), own: true });
      items.push({ value: "profile", label: L("Профиль пользователя · без выбранной папки", "User profile · no selected folder"), own: true });
      showPopup(accessBtn, L("Доступ к компьютеру", "Computer access"), items, async (value) => {
        const target = chatOf(tab.chatId);
        if (value === "folder") {
          const before = state.agentWorkspace;
          const chosen = typeof api.pickAgentWorkspace === "function" ? await api.pickAgentWorkspace() : false;
          if (chosen) {
            tab.workspace = String(state.agentWorkspace || "");
            if (target) Object.assign(target, { workspace: tab.workspace, useDefaultDirectory: false });
            state.agentWorkspace = before;
          }
        } else if (value === "profile") {
          tab.workspace = "";
          if (target) Object.assign(target, { workspace: "", useDefaultDirectory: true });
        } else {
          tab.accessPolicy = value;
          if (target) target.accessPolicy = value;
        }
        if (typeof api.saveAll === "function") api.saveAll();
        if (!tab.closed) wb.redraw();
      });
    });
    const row = composer.querySelector(".composer-row");
    if (row) row.prepend(accessBtn);

    // Attachments.
    const fileInput = node("input", { type: "file", class: "hidden", multiple: true });
    fileInput.addEventListener("change", () => {
      attach(tab, fileInput.files);
      fileInput.value = "";
    });
    composer.append(fileInput);
    if (attachBtn) attachBtn.addEventListener("click", () => fileInput.click());
    if (chips) {
      chips.classList.toggle("hidden", !tab.files.length);
      chips.replaceChildren(...tab.files.map((file, i) => {
        const chip = node("span", { class: "chip" });
        const remove = node("button", { type: "button", class: "wb-tab-close", "aria-label": L("Убрать файл", "Remove file") }, "×");
        remove.addEventListener("click", () => {
          tab.files.splice(i, 1);
          wb.redraw();
        });
        chip.append(node("span", { class: "no-i18n" }, file.name), remove);
        return chip;
      }));
    }
    if (micBtn) micBtn.addEventListener("click", () => listen(tab, input));

    // Slash entries.
    const slashBox = node("div", { class: "wb-chat-slash hidden", role: "listbox" });
    function slash() {
      const m = /^\/([a-z]*)$/i.exec(input.value);
      const found = m ? SLASH.filter((s) => s.cmd.startsWith("/" + m[1].toLowerCase())) : [];
      slashBox.classList.toggle("hidden", !found.length);
      slashBox.replaceChildren(...found.map((s) => {
        const b = node("button", { type: "button", class: "menu-item", role: "option", "data-command": s.cmd.trim() });
        b.append(node("span", { class: "no-i18n" }, s.cmd.trim()), node("span", { class: "wb-menu-desc" }, s.desc()));
        b.addEventListener("click", () => {
          slashBox.classList.add("hidden");
          if (s.cmd === "/keys") {
            input.value = "";
            tab.draft = "";
            if (typeof api.openKeysHub === "function") api.openKeysHub();
            return;
          }
          input.value = s.cmd;
          tab.draft = s.cmd;
          if (s.cmd === "/plan ") {
            tab.mode = "Plan";
            wb.redraw();
          }
        });
        return b;
      }));
    }
    composer.prepend(slashBox);

    input.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      const ctrl = event.ctrlKey || event.metaKey;
      if (state.sendOnCtrlEnter ? !ctrl : event.shiftKey) return;
      event.preventDefault();
      send(tab, input);
    });
    if (sendBtn) sendBtn.addEventListener("click", () => send(tab, input));
    if (stopBtn) stopBtn.addEventListener("click", () => {
      if (tab.chatId && typeof api.stopChat === "function") api.stopChat(tab.chatId);
    });

    view.append(head, hero, list, queue, composer);
    tab.view = { list, queue, sendBtn, stopBtn, status, chatId: tab.chatId };
    drawMessages(tab);
    drawSend(tab);
  }

  function drawMessages(tab) {
    const v = tab.view;
    if (!v || !v.list.isConnected) return;
    const chat = chatOf(tab.chatId);
    if (typeof api.renderChatMessages === "function") api.renderChatMessages(v.list, chat, busyChat(tab.chatId));
    if (typeof api.renderChatQueue === "function") api.renderChatQueue(v.queue, tab.chatId);
  }
  function drawSend(tab) {
    const v = tab.view;
    if (!v || !v.list.isConnected) return;
    const busy = busyChat(tab.chatId) || tab.busy;
    const queued = !!v.queue && !v.queue.classList.contains("hidden");
    const label = busy || queued ? L("В очередь", "Queue message") : L("Отправить", "Send");
    if (v.sendBtn && v.sendBtn.textContent !== label) v.sendBtn.textContent = label;
    if (v.stopBtn) v.stopBtn.classList.toggle("hidden", !busy);
    if (v.status) {
      const text = busy ? L("• Работаю", "• Working") : L("• Готово", "• Ready");
      if (v.status.textContent !== text) v.status.textContent = text;
    }
  }

  function isBusy(chatId) {
    return tabsOf().some((t) => t.busy && t.busyChatId === chatId);
  }
  function refreshChatSend() {
    for (const tab of tabsOf()) drawSend(tab);
  }
  function refreshChatMessages(chatId) {
    for (const tab of tabsOf()) {
      if (chatId && tab.chatId !== chatId) continue;
      const v = tab.view;
      const chat = chatOf(tab.chatId);
      if (v && v.list.isConnected && chat && chat.messages.length && v.list.hidden) {
        wb.redraw();
        continue;
      }
      drawMessages(tab);
      drawSend(tab);
    }
  }
  // A tab whose chat was deleted lets go of it.
  function forget() {
    for (const tab of tabsOf()) {
      if (tab.chatId && !chatOf(tab.chatId)) {
        if (tab.controller) tab.controller.abort();
        tab.chatId = null;
      }
    }
  }
  function title(tab) {
    const chat = chatOf(tab.chatId);
    return (chat && chat.title) || L("Второй чат", "Second chat");
  }

  return { draw, setup, isBusy, refreshChatSend, refreshChatMessages, forget, title, closePopup };
}

const WB_CHAT_STYLE = `
#workbenchDock .wb-view[data-kind="chat"]{gap:6px}
#workbenchDock .wb-chat-messages{flex:1 1 auto;min-height:80px;overflow:auto}
#workbenchDock .wb-chat-hero{flex:1 1 auto;display:flex;flex-direction:column;justify-content:center}
#workbenchDock .wb-chat-hero[hidden],#workbenchDock .wb-chat-messages[hidden]{display:none}
#workbenchDock .composer{padding-left:0;padding-right:0}
.wb-chat-popup{position:fixed;z-index:70;width:320px;max-height:60vh;overflow:auto;padding:6px;border-radius:10px;display:flex;flex-direction:column;gap:2px}
.wb-chat-popup .menu-item{display:flex;flex-direction:column;align-items:flex-start;text-align:left}
.wb-chat-popup .wb-menu-head{font-weight:600;padding:4px 8px;font-size:13px}
.wb-chat-popup .wb-menu-desc{font-size:11px;opacity:.7}
.wb-chat-search{margin:2px 4px 6px}
.wb-chat-slash{display:flex;flex-direction:column}
.wb-chat-slash.hidden{display:none}
`;
