// The catalogue from the host, the chosen model and its reasoning level.

function normaliseCatalog(raw) {
  const src = raw && typeof raw === "object" ? raw : {};
  const acc = src.accounts && typeof src.accounts === "object" ? src.accounts : {};
  const accounts = {};
  for (const f of HEXA_FAMILIES) accounts[f.id] = acc[f.id] === true;
  const models = [];
  for (const m of Array.isArray(src.models) ? src.models : []) {
    if (!m || typeof m !== "object") continue;
    const id = typeof m.id === "string" ? m.id : "";
    const keyId = typeof m.keyId === "string" ? m.keyId : "";
    if (!id || !keyId) continue;
    const options = Array.isArray(m.effortOptions) ? [...new Set(m.effortOptions.filter((o) => typeof o === "string" && o))] : [];
    models.push({
      id,
      name: typeof m.name === "string" && m.name ? m.name : id,
      keyId,
      provider: String(m.provider || ""),
      providerName: String(m.providerName || ""),
      tag: String(m.tag || ""),
      providerId: String(m.providerId || ""),
      effortOptions: options,
      effort: typeof m.effort === "string" ? m.effort : "",
      imageOnly: m.imageOnly === true,
      ctx: typeof m.ctx === "string" && m.ctx ? m.ctx : "128K",
      context: Number.isFinite(Number(m.context)) ? Number(m.context) : 0,
      speed: m.speed,
      active: m.active === true,
    });
  }
  const details = src.details && typeof src.details === "object" ? Object.assign({}, src.details) : {};
  const g = src.geminiSession && typeof src.geminiSession === "object" ? src.geminiSession : {};
  const geminiSession = { connected: g.connected === true };
  if (typeof g.installed === "boolean") geminiSession.installed = g.installed;
  return { accounts, details, geminiSession, models };
}

function applyCatalog(raw) {
  Object.assign(catalog, normaliseCatalog(raw));
  chooseModel();
  runHexaHooks("catalog");
}

function connectedModels() {
  return catalog.models.filter((m) => catalog.accounts[m.provider]);
}

function clearCatalog() {
  Object.assign(catalog, normaliseCatalog({}));
}

// The chosen model: by key and id, else by name, else the first connected one.
function chooseModel() {
  const models = connectedModels();
  const pick =
    models.find((m) => m.keyId === state.activeKeyId && m.id === state.activeModelId) ||
    models.find((m) => state.activeModel && m.name === state.activeModel) ||
    models[0] ||
    null;
  state.activeModel = pick ? pick.name : "";
  state.activeModelId = pick ? pick.id : "";
  state.activeKeyId = pick ? pick.keyId : "";
  return pick;
}

function currentModel() {
  return connectedModels().find((m) => m.keyId === state.activeKeyId && m.id === state.activeModelId) || null;
}

// Asks the host for fresh accounts; answers whether it worked.
async function refreshHexaCatalog(silent) {
  const status = hostMember("hexaStatus");
  let ok = false;
  if (!status) {
    hostState.ready = false;
    hostState.error = L("Мост Kelvaris недоступен", "Kelvaris bridge unavailable");
    clearCatalog();
    chooseModel();
    if (!silent) showToast(L("Откройте Hexaforge внутри приложения Kelvaris", "Open Hexaforge inside the Kelvaris app"));
  } else {
    try {
      const answer = await status();
      Object.assign(catalog, normaliseCatalog(answer));
      chooseModel();
      hostState.ready = true;
      hostState.error = "";
      ok = true;
    } catch (e) {
      hostState.ready = false;
      hostState.error = errorText(e);
      if (!silent) showToast(L("Не удалось получить аккаунты: ", "Could not load accounts: ") + hostState.error);
    }
  }
  runHexaHooks("catalog");
  return ok;
}

// The host's current catalogue without a request.
function rereadCatalog() {
  const read = hostMember("hexaCatalog");
  if (!read) return false;
  try {
    const answer = read();
    if (!answer || typeof answer !== "object") return false;
    applyCatalog(answer);
    return true;
  } catch {
    return false;
  }
}
