// The settings dialog: tabs, search, the controls' sync and the save.

const SETTINGS_TABS = ["general", "models", "subs", "integrations", "appearance", "notifications", "import", "privacy"];
const FORCED_OFF_SWITCHES = [
  ["autoFailover", "autoFailoverToggle", "autoFailoverRow"],
  ["modelFallback", "modelFallbackToggle", "modelFallbackRow"],
  ["tokenMinify", "tokenMinifyToggle", "tokenMinifyRow"],
  ["tokenWindow", "tokenWindowToggle", "tokenWindowRow"],
  ["tokenTrimAi", "tokenTrimAiToggle", "tokenTrimAiRow"],
];
let settingsLastTab = "general";
const COLOUR_CONTROLS = [
  ["bgHex", "bgColorPicker", "bgColorText"],
  ["fgHex", "fgColorPicker", "fgColorText"],
  ["accHex", "accColorPicker", "accColorText"],
];

function settingsTabFor(tab) {
  if (tab === "subs") return "models";
  return SETTINGS_TABS.includes(tab) ? tab : settingsLastTab;
}

function openSettingsModal(tab) {
  syncSettingsControls();
  el.settingsSearchInput.value = "";
  clearSettingsSearch();
  switchSettingsTab(settingsTabFor(tab));
  showModalShell(el.settingsModal);
}
function closeSettingsModal() {
  hideModalShell(el.settingsModal);
}

function switchSettingsTab(tab) {
  const target = settingsTabFor(tab);
  settingsLastTab = target;
  if (el.settingsSearchInput.value) {
    el.settingsSearchInput.value = "";
    clearSettingsSearch();
  }
  for (const button of el.settingsTabs.querySelectorAll(".settings-tab")) {
    button.classList.toggle("is-active", button.dataset.tab === target);
  }
  for (const section of el.settingsContent.querySelectorAll(".settings-section")) {
    section.classList.toggle("hidden", section.dataset.section !== target);
  }
  if (target === "integrations") setTimeout(() => refreshIntegrationsPanel(), 30);
}

function clearSettingsSearch() {
  for (const item of el.settingsContent.querySelectorAll(".setting-item")) item.classList.remove("search-hidden");
}

// Matches the lower-cased query against each setting's text; a section with
// no items is matched as a whole. An empty query brings back the current tab.
function applySettingsSearch(query) {
  const q = String(query || "").trim().toLowerCase();
  if (!q) {
    clearSettingsSearch();
    switchSettingsTab(settingsLastTab);
    return;
  }
  for (const section of el.settingsContent.querySelectorAll(".settings-section")) {
    const items = Array.from(section.querySelectorAll(".setting-item"));
    let any = false;
    if (!items.length) {
      any = section.textContent.toLowerCase().includes(q);
    }
    for (const item of items) {
      const hit = item.textContent.toLowerCase().includes(q);
      item.classList.toggle("search-hidden", !hit);
      // A row hidden for good (the direct subscriptions live in the Talix
      // page) does not bring its section up.
      any = any || (hit && !item.classList.contains("hidden"));
    }
    section.classList.toggle("hidden", !any);
  }
  for (const button of el.settingsTabs.querySelectorAll(".settings-tab")) button.classList.remove("is-active");
}

function setSegActive(button, active) {
  if (button) button.classList.toggle("is-active", !!active);
}

function syncSettingsControls() {
  for (const [key, toggleId, rowId] of FORCED_OFF_SWITCHES) {
    state[key] = false;
    const toggle = el[toggleId];
    toggle.checked = false;
    toggle.disabled = true;
    el[rowId].classList.add("hidden");
  }
  state.retryCount = clampRetryCount(state.retryCount);
  state.retryBaseSec = clampRetryBaseSec(state.retryBaseSec);
  el.retryCountSelect.value = String(state.retryCount);
  syncAppSelect(el.retryCountSelect);
  el.retryBaseSecInput.value = String(state.retryBaseSec);
  el.smartRetryToggle.checked = !!state.smartRetry;
  el.respectRetryAfterToggle.checked = !!state.respectRetryAfter;
  el.showPaidModelsToggle.checked = !!state.showPaidModels;
  el.proxyUrlInput.value = state.proxyUrl || "";
  el.toggleAgentToolsInput.checked = !!state.agentTools;
  el.intgAgentToolsToggle.checked = !!state.agentTools;
  el.agentMaxStepsInput.value = String(clampAgentMaxSteps(state.agentMaxSteps));
  el.agentNativeToolsToggle.checked = state.agentNativeTools !== false;
  el.systemPromptInput.value = state.systemPrompt || "";
  el.projectMemoryInput.value = state.projectMemory || "";
  el.showTipsToggle.checked = !!state.showTips;
  el.snowToggle.checked = !!state.showSnow;
  el.playSoundToggle.checked = !!state.playSound;
  el.glassToggle.checked = !!state.liquidGlass;
  el.contrastToggle.checked = !!state.contrastStrong;
  el.bgDimmerRange.value = String(state.bgDimmer);
  setSegActive(el.langRuBtn, state.lang === "ru");
  setSegActive(el.langEnBtn, state.lang !== "ru");
  setSegActive(el.layoutWorkBtn, state.layoutMode === "work");
  setSegActive(el.layoutDevBtn, state.layoutMode !== "work");
  setSegActive(el.sendEnterBtn, !state.sendOnCtrlEnter);
  setSegActive(el.sendCtrlEnterBtn, !!state.sendOnCtrlEnter);
  setSegActive(el.verboseNormalBtn, !state.verboseSteps);
  setSegActive(el.verboseDetailedBtn, !!state.verboseSteps);
  for (const b of el.settingsContent.querySelectorAll("[data-theme-mode]")) {
    setSegActive(b, b.dataset.themeMode === state.themeMode);
  }
  el.fontFamilySelect.value = state.fontFamily;
  el.fontSizeSelect.value = state.fontSize;
  el.themePresetSelect.value = THEME_PRESETS[state.themePreset] ? state.themePreset : "default";
  for (const s of [el.fontFamilySelect, el.fontSizeSelect, el.themePresetSelect]) syncAppSelect(s);
  for (const [key, picker, text] of COLOUR_CONTROLS) {
    const value = normalizeHexColor(state[key]) || "#000000";
    el[picker].value = value.toLowerCase();
    el[text].value = value;
  }
  for (const card of el.themeCards.children) setSegActive(card, card.dataset.preset === state.themePreset);
  for (const b of el.bgCatalog.children) setSegActive(b, b.dataset.bg === state.bgPreset);
}

function saveSettingsFromDialog() {
  state.systemPrompt = el.systemPromptInput.value;
  state.smartRetry = el.smartRetryToggle.checked;
  state.retryCount = clampRetryCount(el.retryCountSelect.value);
  state.retryBaseSec = clampRetryBaseSec(el.retryBaseSecInput.value);
  state.respectRetryAfter = el.respectRetryAfterToggle.checked;
  state.showPaidModels = el.showPaidModelsToggle.checked;
  state.proxyUrl = el.proxyUrlInput.value.trim();
  state.showTips = el.showTipsToggle.checked;
  state.showSnow = el.snowToggle.checked;
  state.playSound = el.playSoundToggle.checked;
  state.agentTools = el.toggleAgentToolsInput.checked;
  state.agentMaxSteps = clampAgentMaxSteps(el.agentMaxStepsInput.value);
  state.agentNativeTools = el.agentNativeToolsToggle ? el.agentNativeToolsToggle.checked : true;
  renderKeysUI();
  saveAll();
  applyVisualPrefs();
  closeSettingsModal();
  showToast("Настройки сохранены");
}

function applyAndSave() {
  saveAll();
  applyVisualPrefs();
  syncSettingsControls();
}

function buildSettingsCatalogues() {
  for (const [key, title] of Object.entries(THEME_CARD_TITLES)) {
    const preset = THEME_PRESETS[key];
    const card = make("button", { type: "button", class: "theme-card" });
    card.dataset.preset = key;
    const swatch = make("span", { class: "theme-swatch" });
    swatch.style.background = `linear-gradient(135deg, ${preset.bg} 0 50%, ${preset.acc} 50% 100%)`;
    card.append(swatch, make("span", null, title));
    card.addEventListener("click", () => applyThemeCard(key));
    el.themeCards.appendChild(card);
  }
  const bgTitles = { none: "Нет", aurora: "Aurora", nebula: "Nebula", cyber: "Cyber", liquid: "Liquid", sunset: "Sunset" };
  for (const key of BG_PRESETS) {
    const b = make("button", { type: "button", class: "chip" }, bgTitles[key]);
    b.dataset.bg = key;
    b.addEventListener("click", () => {
      state.bgPreset = key;
      applyAndSave();
    });
    el.bgCatalog.appendChild(b);
  }
  for (const f of FONT_FAMILIES) el.fontFamilySelect.appendChild(make("option", { value: f }, f.split(",")[0].replace(/'/g, "")));
  for (const s of FONT_SIZES) el.fontSizeSelect.appendChild(make("option", { value: s }, s));
}

function applyThemeCard(key) {
  const preset = THEME_PRESETS[key];
  if (!preset) return;
  state.themePreset = key;
  state.bgHex = preset.bg.toUpperCase();
  state.fgHex = preset.fg.toUpperCase();
  state.accHex = preset.acc.toUpperCase();
  if (preset.mode) state.themeMode = preset.mode;
  if (preset.layer) state.bgPreset = preset.layer;
  applyAndSave();
  showToast("Тема применена");
}

function wireSettingsDialog() {
  buildSettingsCatalogues();
  for (const b of [el.topSettingsBtn, el.sidebarSettingsBtn, el.menuEditBtn]) on(b, "click", () => openSettingsModal());
  on(el.settingsCloseBtn, "click", closeSettingsModal);
  on(el.settingsSaveBtn, "click", saveSettingsFromDialog);
  on(el.settingsSearchInput, "input", () => applySettingsSearch(el.settingsSearchInput.value));
  on(el.settingsTabs, "click", (event) => {
    const button = event.target.closest(".settings-tab");
    if (button) switchSettingsTab(button.dataset.tab);
  });
  const toggleNow = (node, key) =>
    on(node, "change", () => {
      state[key] = node.checked;
      applyAndSave();
    });
  toggleNow(el.showPaidModelsToggle, "showPaidModels");
  toggleNow(el.contrastToggle, "contrastStrong");
  toggleNow(el.glassToggle, "liquidGlass");
  toggleNow(el.snowToggle, "showSnow");
  toggleNow(el.agentNativeToolsToggle, "agentNativeTools");
  for (const node of [el.toggleAgentToolsInput, el.intgAgentToolsToggle]) {
    on(node, "change", () => {
      state.agentTools = node.checked;
      applyAndSave();
    });
  }
  on(el.agentMaxStepsInput, "change", () => {
    state.agentMaxSteps = clampAgentMaxSteps(el.agentMaxStepsInput.value);
    el.agentMaxStepsInput.value = String(state.agentMaxSteps);
    saveAll();
  });
  on(el.langRuBtn, "click", () => {
    chooseRussian();
    applyAndSave();
  });
  on(el.langEnBtn, "click", () => {
    chooseEnglish();
    applyAndSave();
  });
  on(el.layoutWorkBtn, "click", () => {
    state.layoutMode = "work";
    el.showTipsToggle.checked = false;
    saveAll();
    setSegActive(el.layoutWorkBtn, true);
    setSegActive(el.layoutDevBtn, false);
    showToast("Выбран текстовый макет");
  });
  on(el.layoutDevBtn, "click", () => {
    state.layoutMode = "dev";
    el.showTipsToggle.checked = true;
    saveAll();
    setSegActive(el.layoutWorkBtn, false);
    setSegActive(el.layoutDevBtn, true);
    showToast("Выбран режим разработки");
  });
  // The send key changes at once but is saved by the next save of any kind.
  on(el.sendEnterBtn, "click", () => {
    state.sendOnCtrlEnter = false;
    syncSettingsControls();
  });
  on(el.sendCtrlEnterBtn, "click", () => {
    state.sendOnCtrlEnter = true;
    syncSettingsControls();
  });
  const setVerbose = (value) => {
    state.verboseSteps = value;
    renderMessages();
    applyAndSave();
    showToast(value ? L("Детализация шагов: Подробно", "Step detail: Detailed") : L("Детализация шагов: Обычная", "Step detail: Normal"));
  };
  on(el.verboseNormalBtn, "click", () => setVerbose(false));
  on(el.verboseDetailedBtn, "click", () => setVerbose(true));
  for (const b of el.settingsContent.querySelectorAll("[data-theme-mode]")) {
    on(b, "click", () => {
      state.themeMode = b.dataset.themeMode;
      applyAndSave();
    });
  }
  on(el.fontFamilySelect, "change", () => {
    if (FONT_FAMILIES.includes(el.fontFamilySelect.value)) state.fontFamily = el.fontFamilySelect.value;
    applyAndSave();
  });
  on(el.fontSizeSelect, "change", () => {
    if (FONT_SIZES.includes(el.fontSizeSelect.value)) state.fontSize = el.fontSizeSelect.value;
    applyAndSave();
  });
  on(el.themePresetSelect, "change", () => {
    const preset = THEME_PRESETS[el.themePresetSelect.value];
    if (!preset) return;
    state.themePreset = el.themePresetSelect.value;
    state.bgHex = preset.bg.toUpperCase();
    state.fgHex = preset.fg.toUpperCase();
    state.accHex = preset.acc.toUpperCase();
    applyAndSave();
  });
  for (const [key, picker, text] of COLOUR_CONTROLS) {
    on(el[picker], "input", () => {
      state[key] = String(el[picker].value).toUpperCase();
      el[text].value = state[key];
      saveAll();
      applyVisualPrefs();
    });
    on(el[text], "change", () => {
      const value = normalizeHexColor(el[text].value);
      if (!value) {
        el[text].value = normalizeHexColor(state[key]) || "";
        return;
      }
      state[key] = value;
      applyAndSave();
    });
  }
  on(el.bgDimmerRange, "input", () => {
    state.bgDimmer = clampInt(el.bgDimmerRange.value, 0, 90, 0);
    saveAll();
    applyBackgroundLayer();
  });
  on(el.bgUploadInput, "change", async () => {
    const file = el.bgUploadInput.files && el.bgUploadInput.files[0];
    el.bgUploadInput.value = "";
    if (!file) return;
    if (DESKTOP_PROFILE && file.size > CUSTOM_BG_MAX_BYTES) {
      showToast(L("Файл фона больше 16 МБ", "The background file is larger than 16 MB"));
      return;
    }
    try {
      await storeCustomBackground(file);
    } catch {
      return;
    }
    state.bgPreset = "custom";
    applyAndSave();
    showToast("Фон загружен: " + file.name);
  });
  on(el.bgResetBtn, "click", async () => {
    await deleteCustomBackground();
    state.bgPreset = "none";
    applyAndSave();
    showToast("Фон сброшен");
  });
  on(el.playSoundToggle, "change", () => {
    state.playSound = el.playSoundToggle.checked;
    saveAll();
  });
  on(el.clearChatsBtn, "click", () => {
    state.chats = [];
    createNewChat();
    showToast("Чаты очищены");
  });
  on(el.openKeysFromSettingsBtn, "click", () => {
    closeSettingsModal();
    openKeysModal();
  });
  on(el.openDataFolderBtn, "click", () => {
    if (isCppDesktop) fetch("/api/open-folder", { method: "POST" }).catch(() => {});
  });
  on(el.importPickFileBtn, "click", () => el.importFileInput.click());
}
