// The boot: defaults and stored state, the desktop restore started early, the
// first drawing, the feature modules and the periodic jobs; then, once the
// restore is done, the follow-up that ends with the splash going away.

function buildFeatureModules() {
  const build = (factory, api) => {
    try {
      return typeof factory === "function" ? factory(api) : null;
    } catch {
      return null;
    }
  };
  window.kelvarisFeatures = build(window.KelvarisFeatures, {
    state, MODES, PROVIDERS, modelChoices, resolveSelectedModel, chatKeys, el, showModalShell, hideModalShell,
    showToast, copyText, uid, saveAll, renderChatList, renderMessages, renderKeysUI, openProjectWorkspace,
    closeProjectWorkspace, currentProject, activateChat, createNewChat, syncProjectNavigation, updateModeUI,
    updateEffortUI, setSubStatus, subConnectionState, SUB_PROVIDER_META, openCodeBase, startOpenCodeServer,
    refreshOpenCodeModels, renderProviderConnectionsSummary, updateOnboardingSetupUI,
  });
  const subMeta = { subtitle: "Kelvaris · прямое подключение", tone: "emerald", group: "Подписки" };
  PROVIDER_PICKER_META["openai-subscription"] = Object.assign({ title: "ChatGPT · подписка", icon: "chatgpt" }, subMeta);
  PROVIDER_PICKER_META["claude-subscription"] = Object.assign({ title: "Claude · подписка", icon: "claude" }, subMeta);
  window.kelvarisWorkbench = build(window.KelvarisWorkbench, {
    enqueueChatMessage, renderChatQueue, createRateLimitNotice, messageWithRateLimit, expectsImage, chatImageRef,
    requestBusy, stopChat, prepareOllamaModel, refreshOllamaModels, callLocalAgent, ensureLocalBridge,
    isLocalAgentProvider, renderChatMessages, modelEffortOptions, selectedModelEffort, EFFORT_LABELS,
    effortStateKey, updateEffortUI, extractZipToText, openKeysHub, state, uid, saveAll, callLLM, runToolAgent,
    assembleInstructions, modelChoices, pickProviderModel, resolveSelectedModel, subscriptionModelName, chatKeys,
    renderMarkdown, copyText, pickAgentWorkspace, projectContextText, showModalShell, hideModalShell, showToast,
    renderChatList, renderMessages, applyAgentsPanelState,
  });
  window.kelvarisObsidian = build(window.KelvarisObsidian, { state, saveAll, showToast, renderMarkdown, copyText, createNewChat });
}

function startPeriodicJobs() {
  const visible = () => document.visibilityState !== "hidden";
  const quiet = (fn) => () => {
    try {
      Promise.resolve(fn()).catch(() => {});
    } catch {
      /* a failed round waits for the next */
    }
  };
  setInterval(quiet(refreshBridgeStatuses), 5000);
  setInterval(quiet(() => visible() && refreshAllSubscriptions()), 30000);
  setInterval(quiet(refreshAfkStatus), 7000);
  setInterval(quiet(() => visible() && pollOpenCodeAgents()), 3000);
  setInterval(quiet(() => visible() && agentChatOpen() && refreshAgentChat()), 1400);
}

async function bootFollowUp() {
  const quiet = async (fn) => {
    try {
      return await fn();
    } catch {
      return null;
    }
  };
  quiet(refreshHexaCliAccounts);
  ensureLocalAgentKeys();
  // None of these reads needs another's answer: they go out together, and the
  // boot goes on when the last has come back.
  await Promise.all([
    quiet(() => loadProjectMemory(true)),
    quiet(refreshAfkStatus),
    quiet(refreshBridgeStatuses),
    quiet(refreshAllSubscriptions),
    quiet(refreshLiveFreeModels),
    quiet(() => {
      const key = getActiveKey();
      return key && key.provider === "ollama" ? refreshOllamaModels(false, key, true) : refreshOllamaModels(false);
    }),
    quiet(pollOpenCodeAgents),
    quiet(refreshAllBalances),
    quiet(refreshWorkspaceInfo),
  ]);
  renderAccountUI();
  restoreProjectRoute();
  setTimeout(() => maybeShowOnboarding(), 350);
  const mode = state.interfaceMode;
  applyInterfaceMode(mode === "talix" || mode === "hexa" ? mode : "kelvaris", false);
  startSeasonalEffect();
  if (window.performance && performance.mark) performance.mark("kelvaris-boot-done");
  // The console's page is not part of the boot; it is fetched behind the
  // splash so that the console opens at once.
  setTimeout(() => kelvarisLibrary("hexaforge").catch(() => {}), 0);
  setTimeout(() => {
    if (window.__kelvarisSplash) window.__kelvarisSplash.hide();
  }, 700);
}

function wirePage() {
  installModalGuards();
  installFloatingMenuGuards();
  installGlobalKeyRules();
  wireSettingsDialog();
  wirePanels();
  wireInterfaceModes();
  wireBridgeRows();
  wireSubscriptionRows();
  wireTalixBridge();
  on(el.quickActions, "click", (event) => {
    const b = event.target.closest("[data-prompt]");
    if (b) {
      el.promptInput.value = state.lang === "ru" ? b.dataset.prompt : translateUiText(b.dataset.prompt);
      el.promptInput.focus();
    }
  });
  on(el.messagesList, "click", (event) => {
    const b = event.target.closest("[data-approval-id]");
    const pending = state.agentApproval;
    if (!b || !pending || pending.id !== b.dataset.approvalId) return;
    state.agentApproval = null;
    if (typeof pending.resolve === "function") pending.resolve(b.dataset.approval === "allow");
  });
}

// The snow starts once the boot is done: until then the splash covers it, and
// its frames would only take the main thread from the start-up.
function startSeasonalEffect() {
  if (!window.KelvarisSnow) return;
  window.KelvarisSnow.mount(el.snowCanvasFull, false);
  window.KelvarisSnow.mount(el.snowCanvasBottom, true);
}

loadBrowserState();
const desktopHydration = hydrateFromDesktop();
wirePage();
for (const select of [el.retryCountSelect, el.fontFamilySelect, el.fontSizeSelect, el.themePresetSelect, el.tmScopeSelect]) {
  enhanceNativeSelect(select);
}
updateModeUI();
updateEffortUI();
renderKeysUI();
renderChatList();
renderMessages();
renderAccountUI();
renderSidebarProjects();
startLanguageObserver();
applyLanguage(state.lang || "en");
applySidebarVisibility();
applyVisualPrefs();
renderTokenTracker();
applyAgentsPanelState();
renderVoiceToggle();
document.body.classList.add("side-workspace-collapsed");
buildFeatureModules();
startPeriodicJobs();
desktopHydration.then(bootFollowUp, bootFollowUp);
