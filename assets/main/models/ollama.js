// Local model servers (Ollama and llama.cpp) behind an "ollama" key: where to
// look, the native discovery route on the desktop (or the server itself
// elsewhere), the catalogue of model ids with the server of each, and the
// key's status line. Refreshes of one key share one request.

const ollamaDefaultRoots = ["http://127.0.0.1:11434", "http://localhost:11434", "http://[::1]:11434"];
// key object -> { signature, start, scanAll, task }
const ollamaRefreshes = new Map();

function ollamaRoot(baseUrl) {
  let root = String(baseUrl || "") || catalogueBase("ollama") || "http://127.0.0.1:11434/v1";
  root = root.replace(/\/+$/, "");
  return root.replace(/\/v1$/i, "");
}

function ollamaManualAddress(key) {
  if (key && typeof key.ollamaManualAddress === "boolean") return key.ollamaManualAddress;
  return !ollamaDefaultRoots.includes(ollamaRoot(key && key.baseUrl));
}

function ollamaDiscoveryError(reply, root) {
  const data = reply && typeof reply === "object" ? reply : {};
  const where = () => ` · ${data.address || root}`;
  switch (data.reason) {
    case "not_installed":
      return L(`Ollama не найдена в ${PLATFORM_NAME}. Установите Ollama или укажите адрес работающего сервера.`,
        `Ollama was not found on ${PLATFORM_NAME}. Install Ollama or enter a running server address.`);
    case "not_running":
      return L("Ollama установлена. Нажмите «Обновить», чтобы запустить сервер.", "Ollama is installed. Click Refresh to start its server.");
    case "invalid_address":
      return L("Проверьте адрес Ollama.", "Check the Ollama address.");
    case "launch_failed":
      return L(`${PLATFORM_NAME} не смогла запустить Ollama`, `${PLATFORM_NAME} could not launch Ollama`) + where();
    case "startup_not_ready":
      return L("Ollama не ответила после запуска", "Ollama did not respond after startup") + where();
    case "scan_running":
      return L("Поиск по всем портам уже выполняется.", "The full port scan is already running.");
    default:
      return typeof data.error === "string" && data.error ? data.error : L("Сервер Ollama не найден", "Ollama server not found");
  }
}

function ollamaServerIds(server) {
  const ids = [];
  for (const m of Array.isArray(server.models) ? server.models : []) {
    if (!m || typeof m !== "object") continue;
    const id = typeof m.name === "string" && m.name ? m.name : typeof m.model === "string" ? m.model : "";
    if (id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function ollamaRouteFor(key, model) {
  const routes = Array.isArray(key.ollamaModelRoutes) ? key.ollamaModelRoutes : [];
  return (model && routes.find((r) => r && r.id === model)) || null;
}

const ollamaCanonical = (id) => String(id).toLowerCase().replace(/\s+/g, "").replace(/:latest$/, "");

async function resolveOllama(key, signal, model = "", start = false, scanAll = false) {
  const rootText = ollamaRoot(key.baseUrl);
  const root = new URL(rootText);
  const manual = ollamaManualAddress(key);
  const route = ollamaRouteFor(key, model);
  let servers;
  const loopback = /^(localhost|127(\.[0-9]{1,3}){3}|\[::1\])$/i.test(root.hostname);
  if (isCppDesktop && root.protocol === "http:" && loopback) {
    const routes = Array.isArray(key.ollamaModelRoutes) ? key.ollamaModelRoutes : [];
    const knownUrls = [];
    for (const r of routes) if (r && typeof r.url === "string" && !knownUrls.includes(r.url)) knownUrls.push(r.url);
    const body = {
      root: rootText,
      start: !!start,
      scanAll: !!scanAll,
      strict: !scanAll && manual,
      requiredProtocol: !manual && route && route.protocol === "ollama" ? "ollama" : "",
      lastUrl: (route && route.url) || key.ollamaLastUrl || "",
      knownUrls,
    };
    const res = await fetch("/api/ollama/start", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal,
    });
    let reply = null;
    try {
      reply = await res.json();
    } catch {
      reply = null;
    }
    if (!res.ok || !reply || reply.ok !== true) {
      if (scanAll && reply && reply.portScan) throw new Error(L("Совместимых серверов на localhost не найдено.", "No compatible servers found on localhost."));
      throw new Error(ollamaDiscoveryError(reply, rootText));
    }
    servers = Array.isArray(reply.servers) ? reply.servers : [];
  } else {
    const res = await smartFetchJson(`${rootText}/api/tags`, { signal, redirect: "error" }).catch((err) => {
      if (isAbortError(err)) throw err;
      return null;
    });
    if (!res || !res.ok || !res.data || !Array.isArray(res.data.models)) {
      throw new Error(L("Ollama не отвечает на ", "Ollama is unavailable at ") + rootText);
    }
    servers = [{ url: rootText, models: res.data.models }];
  }
  servers = servers.filter((s) => s && typeof s === "object").map((s) => Object.assign({}, s, { ids: ollamaServerIds(s) }));
  const primary = servers.find((s) => s.ids.length) || servers[0] || { url: rootText, models: [], ids: [] };
  const allIds = [];
  for (const s of servers) for (const id of s.ids) if (!allIds.includes(id)) allIds.push(id);
  if (!model) {
    const routes = allIds.map((id) => {
      const s = servers.find((x) => x.ids.includes(id));
      return { id, url: s.url, protocol: s.protocol || "ollama" };
    });
    return Object.assign({}, primary, { ids: allIds, routes });
  }
  const known = manual ? null : route;
  const exact = servers.find((s) => s.ids.includes(model) && (!known || (s.url === known.url && (s.protocol || "ollama") === known.protocol)));
  if (exact) return Object.assign({}, exact, { model });
  if (known) {
    throw new Error(L("Модель недоступна на выбранном локальном сервере. Обновите список. ", "Model unavailable on the selected local server. Refresh the list. ") + known.url);
  }
  const wanted = ollamaCanonical(model);
  const matches = allIds.filter((id) => ollamaCanonical(id) === wanted);
  if (matches.length === 1) {
    const s = servers.find((x) => x.ids.includes(matches[0]));
    return Object.assign({}, s, { model: matches[0] });
  }
  throw new Error(L("Модель Ollama не найдена. Выберите установленную модель из списка. Серверы: ",
    "Ollama model not found. Select an installed model from the list. Servers: ") + servers.map((s) => s.url).join(", "));
}

function saveOllamaCatalog(key, result) {
  const ids = Array.isArray(result.ids) ? result.ids : [];
  key.ollamaLastUrl = result.url;
  key.ollamaModelRoutes = Array.isArray(result.routes) ? result.routes : [];
  key.validation = {
    status: "connected",
    models: ids,
    message: `${result.url} · ${ids.length ? ids.length + L(" моделей", " models") : L("нет установленных моделей", "no installed models")}`,
  };
  if (state.activeKeyId === key.id && !state.activeModel && ids.length) {
    state.activeModel = ids[0];
    persistComposerSelection();
  }
  saveAll();
  renderKeysUI();
}

async function prepareOllamaModel(key, signal) {
  const result = await resolveOllama(key, signal, "", true);
  if (signal && signal.aborted) return "";
  saveOllamaCatalog(key, result);
  if (!result.ids.length) throw new Error(L("Ollama запущена. На сервере пока нет установленных моделей.", "Ollama is running. It has no installed models yet."));
  return result.ids[0];
}

async function refreshOllamaModels(showToastMsg = false, selectedKey = null, start = showToastMsg, scanAll = false) {
  const key =
    selectedKey ||
    state.keys.find((k) => k && k.provider === "ollama" && k.id === state.activeKeyId) ||
    state.keys.find((k) => k && k.provider === "ollama");
  if (!key) return [];
  const signature = JSON.stringify([key.baseUrl, ollamaManualAddress(key)]);
  const running = ollamaRefreshes.get(key);
  if (running && running.signature === signature && (running.scanAll || (!scanAll && (running.start || !start)))) return running.task;
  const refresh = { signature, start: !!start, scanAll: !!scanAll, task: null };
  ollamaRefreshes.set(key, refresh);
  key.validation = {
    status: "checking",
    models: (key.validation && key.validation.models) || [],
    message: scanAll
      ? L("Проверяю все порты localhost…", "Checking all localhost ports…")
      : start
        ? L("Подключаю локальный сервер…", "Connecting to a local server…")
        : L("Проверяю локальный сервер…", "Checking local servers…"),
  };
  renderKeysUI();
  const current = () => ollamaRefreshes.get(key) === refresh && state.keys.includes(key);
  refresh.task = (async () => {
    try {
      const result = await resolveOllama(key, undefined, "", start, scanAll);
      if (!current()) return [];
      if (scanAll) key.ollamaManualAddress = false;
      saveOllamaCatalog(key, result);
      if (showToastMsg) showToast(key.validation.message);
      return result.ids;
    } catch (err) {
      if (!current()) return [];
      key.validation = { status: "error", models: [], message: String((err && err.message) || err) };
      saveAll();
      renderKeysUI();
      if (showToastMsg) showToast(key.validation.message);
      return [];
    } finally {
      if (ollamaRefreshes.get(key) === refresh) ollamaRefreshes.delete(key);
    }
  })();
  return refresh.task;
}

// The model menu's port-scan entry: off while a full scan of this key runs.
function ollamaScanRunning(key) {
  const running = key && ollamaRefreshes.get(key);
  return !!(running && running.scanAll);
}
