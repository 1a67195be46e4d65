// The agent and integration rows of the settings: OpenCode (status, the hidden
// installation, the OpenCode Zen key) and a background core with its MCP
// servers and an OpenAI-compatible gateway. This program runs no core and
// serves none of its routes, so those rows report what the refused or missing
// routes answer.

// The integrations tab's OpenCode row, in the form the agent status writer takes.
const INTG_OPENCODE_IDS = { text: "intgOpenCodeStatus", dot: "intgOpenCodeDot", button: "intgInstallOpenCodeBtn" };
const INTG_GATEWAY_DEFAULT_PORT = 11434;
const INTG_CORE_ROUNDS = 30;
const INTG_CORE_ROUND_MS = 500;
const INTG_INSTALL_RECHECK_MS = 2000;

function intgSetText(id, text) {
  setText(document.getElementById(id), text);
}

function intgField(id) {
  const node = document.getElementById(id);
  return node ? node : { value: "", checked: false };
}

function intgShowAgentStatus(status) {
  if (status && typeof applyAgentStatusTo === "function") applyAgentStatusTo(INTG_OPENCODE_IDS, status);
}

async function installOpenCodeHidden() {
  try {
    // The native side refuses the installation; its answer says nothing new.
    await fetch("/api/agents/install-opencode", { method: "POST" });
    showToast(L("Устанавливаю OpenCode скрыто...", "Installing OpenCode in the background..."));
    setTimeout(async () => {
      if (typeof refreshOnboardingAgents === "function") await refreshOnboardingAgents();
      await refreshIntegrationsPanel({ fillConfig: false });
    }, INTG_INSTALL_RECHECK_MS);
  } catch (err) {
    showToast(`${L("Ошибка установки OpenCode: ", "OpenCode install error: ")}${err && err.message ? err.message : err}`);
  }
}

function openOpenCodeZenSetup() {
  const source = KEY_SOURCES.opencode;
  if (source && source.url) window.open(source.url, "_blank", "noopener,noreferrer");
  openKeysModal("opencode");
  if (el.keySecretHint) {
    setText(el.keySecretHint, L("Создайте API-ключ в OpenCode Console и вставьте его сюда.", "Create an API key in OpenCode Console and paste it here."));
    el.keySecretHint.classList.remove("hidden");
  }
}

function intgCoreNotRunning() {
  intgSetText("intgCoreNode", L("Node: проверка...", "Node: checking..."));
  intgSetText("intgMcpStatus", L("Ядро не запущено", "Core is not running"));
  intgSetText("intgMcpServers", L("Ядро не запущено. Нажмите «Запустить» выше.", 'Core is not running. Press "Start" above.'));
}

// Its option fillConfig asks for the MCP editor and the gateway fields to be
// filled from the core; with no core they keep what they hold.
async function refreshIntegrationsPanel() {
  renderAccountUI();
  intgSetText("intgWorkspacePath", state.agentWorkspace || L("Папка не выбрана", "No folder selected"));
  if (el.intgAgentToolsToggle) el.intgAgentToolsToggle.checked = !!state.agentTools;
  intgShowAgentStatus(await fetchAgentStatus());
  try {
    const res = await fetch("/api/core/status", { cache: "no-store" });
    await res.json();
  } catch {
    /* the plain-text not-found answer: no core */
  }
  // No core runs in this program, whatever the route said.
  intgCoreNotRunning();
}

const intgSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startCoreFromUi(restart = false) {
  showToast(restart ? L("Перезапускаю ядро...", "Restarting core...") : L("Запускаю ядро...", "Starting core..."));
  try {
    await fetch(restart ? "/api/core/restart" : "/api/core/start", { method: "POST" });
    for (let round = 0; round < INTG_CORE_ROUNDS; round++) {
      await intgSleep(INTG_CORE_ROUND_MS);
      const res = await fetch("/api/core/status", { cache: "no-store" });
      const data = await res.json();
      if (data && data.running === true) {
        await refreshIntegrationsPanel({ fillConfig: false });
        return;
      }
    }
  } catch (err) {
    showToast(`Core: ${err && err.message ? err.message : err}`);
  }
}

async function intgPutConfig(path, config) {
  const res = await fetch(path, { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ config }) });
  let data = {};
  try {
    const parsed = await res.json();
    if (parsed && typeof parsed === "object") data = parsed;
  } catch {
    data = {};
  }
  if (!res.ok || data.ok === false) throw new Error(data.error ? String(data.error) : `HTTP ${res.status}`);
  return data;
}

async function saveMcpConfigFromUi() {
  const text = String(intgField("intgMcpConfig").value || "").trim() || "{}";
  let config;
  try {
    config = JSON.parse(text);
  } catch (err) {
    showToast(`MCP: ${err.message}`);
    return;
  }
  try {
    await intgPutConfig("/api/core/mcp/config", config);
  } catch (err) {
    showToast(`MCP: ${err.message}`);
  }
}

async function saveGatewayConfigFromUi() {
  const portText = String(intgField("intgGatewayPort").value || "").trim();
  const config = {
    port: portText ? Number(portText) : INTG_GATEWAY_DEFAULT_PORT,
    defaultModel: String(intgField("intgGatewayModel").value || "").trim(),
    requireKey: !!intgField("intgGatewayRequireKey").checked,
  };
  const key = String(intgField("intgGatewayKey").value || "").trim();
  if (key) config.key = key;
  try {
    await intgPutConfig("/api/core/gateway/config", config);
  } catch (err) {
    showToast(`Gateway: ${err.message}`);
  }
}

function wireIntegrationsPanel() {
  const click = (id, fn) => on(document.getElementById(id), "click", fn);
  click("intgInstallOpenCodeBtn", () => installOpenCodeHidden());
  click("intgOpenCodeZenBtn", openOpenCodeZenSetup);
  click("intgOpenCodeStartBtn", async () => {
    await startOpenCodeServer();
    await refreshIntegrationsPanel({ fillConfig: false });
  });
  click("intgOpenCodeStopBtn", async () => {
    await stopOpenCodeServer();
    await refreshIntegrationsPanel({ fillConfig: false });
  });
  // Refused by the native side; nothing to report beyond the request.
  click("intgOpenCodeFolderBtn", () => fetch("/api/opencode/open-folder", { method: "POST" }).catch(() => {}));
  click("intgCoreStartBtn", () => startCoreFromUi(false));
  click("intgCoreRestartBtn", () => startCoreFromUi(true));
  click("intgMcpSaveBtn", saveMcpConfigFromUi);
  click("intgGatewaySaveBtn", saveGatewayConfigFromUi);
}

wireIntegrationsPanel();
