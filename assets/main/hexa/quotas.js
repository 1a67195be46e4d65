// Quotas for the Hexaforge console: rows the page already observed on its own
// requests, the Codex windows of a ChatGPT subscription and the Antigravity
// buckets of the Google account, with a refresh that asks for the last two.

const HEXA_QUOTA_REFRESH_MS = 60000;
const HEXA_ROUTE_ROW_MS = 900000;
const HEXA_SHARED_ROW_MS = 300000;

let hexaAntigravityQuotas = [];
let hexaQuotaRefresh = null;
let hexaQuotaFingerprint = "";
let hexaQuotaRefreshedAt = 0;

function hexaKeyById(keyId) {
  if (typeof keyId !== "string" || !keyId) return null;
  return (state.keys || []).find((k) => k && typeof k === "object" && k.id === keyId) || null;
}

// Shared rows live while their reset lies ahead, else five minutes.
function hexaSharedRows(rows, now) {
  return (Array.isArray(rows) ? rows : [])
    .filter((r) => r && (r.resetAt ? r.resetAt > now : now - (Number(r.observedAt) || 0) <= HEXA_SHARED_ROW_MS))
    .map((r) => Object.assign({}, r, { label: codexQuotaLabel(r) }));
}

function hexaRouteRows(keyId, model, now) {
  const route = responseQuotaByModel.get(JSON.stringify([keyId, model]));
  if (!route) return [];
  const labels = quotaKinds();
  const rows = [];
  for (const kind of RATE_KINDS) {
    const w = route[kind];
    if (!w || typeof w !== "object") continue;
    if (w.resetAt ? w.resetAt <= now : now - (Number(w.updatedAt) || 0) > HEXA_ROUTE_ROW_MS) continue;
    const row = { label: labels[kind] };
    if (w.limit !== undefined) row.limit = w.limit;
    if (w.remaining !== undefined) row.remaining = w.remaining;
    row.resetAt = w.resetAt || 0;
    row.observedAt = Number(w.updatedAt) || now;
    rows.push(row);
  }
  if (route.retryAfterAt > now) rows.push({ label: L("Повтор запроса", "Next retry"), resetAt: route.retryAfterAt, retry: true });
  return rows;
}

function hexaQuotas(keyId, model) {
  const key = hexaKeyById(keyId);
  if (!key || !hexaKeyReady(key)) return [];
  const now = Date.now();
  const shared =
    key.subscription === "openai" ? codexQuotas[key.id] : key.provider === ANTIGRAVITY_PROVIDER ? hexaAntigravityQuotas : [];
  return hexaSharedRows(shared, now).concat(hexaRouteRows(key.id, String(model ?? ""), now));
}

// One row per Antigravity bucket that says anything.
function hexaAntigravityRows(reply, now) {
  const rows = [];
  const groups = reply && Array.isArray(reply.groups) ? reply.groups : [];
  for (const group of groups) {
    if (!group || typeof group !== "object") continue;
    for (const bucket of Array.isArray(group.buckets) ? group.buckets : []) {
      if (!bucket || typeof bucket !== "object") continue;
      const fraction = parseRateNumber(bucket.remaining_fraction);
      const known = fraction !== null && fraction >= 0 && fraction <= 1;
      const resetAt = bucket.reset_time !== undefined && bucket.reset_time !== null ? parseResetAt(bucket.reset_time, now) : 0;
      if (!known && !resetAt) continue;
      const name = [bucket.name, group.name].find((v) => typeof v === "string" && v) || "Antigravity";
      const label = typeof bucket.window === "string" && bucket.window ? `${name} · ${bucket.window}` : name;
      rows.push({ label, used: known ? (1 - fraction) * 100 : null, resetAt, observedAt: now });
    }
  }
  return rows;
}

function hexaQuotaSources() {
  const codexKey = hexaReadyKeys().find((k) => k.subscription === "openai") || null;
  const google = hexaCliConnected("gemini");
  const sub = state.directSubscriptions && state.directSubscriptions.openai;
  const label = sub && typeof sub.label === "string" ? sub.label : "";
  return { codexKey, google, fingerprint: JSON.stringify([codexKey ? codexKey.id : "", label, google]) };
}

function hexaDropSharedQuotas() {
  for (const id of Object.keys(codexQuotas)) delete codexQuotas[id];
  hexaAntigravityQuotas = [];
  hexaQuotaRefreshedAt = 0;
}

// Never fails: a source that does not answer keeps its old rows.
function hexaRefreshQuotas(force = false) {
  const sources = hexaQuotaSources();
  if (!isCppDesktop || (!sources.codexKey && !sources.google)) return undefined;
  if (sources.fingerprint !== hexaQuotaFingerprint) {
    hexaQuotaFingerprint = sources.fingerprint;
    hexaDropSharedQuotas();
  }
  if (hexaQuotaRefresh) return hexaQuotaRefresh;
  if (force !== true && hexaQuotaRefreshedAt && Date.now() - hexaQuotaRefreshedAt < HEXA_QUOTA_REFRESH_MS) return undefined;
  hexaQuotaRefreshedAt = Date.now();
  const fingerprint = sources.fingerprint;
  const codex = !sources.codexKey
    ? null
    : fetch("/api/runtime/quota", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
        .then((res) => res.json())
        .then((reply) => {
          if (reply && reply.ok && hexaQuotaFingerprint === fingerprint && reply.rateLimits) storeCodexQuota(sources.codexKey.id, reply.rateLimits);
        });
  const features = subscriptionFeatures();
  const google =
    !sources.google || !features || typeof features.native !== "function"
      ? null
      : Promise.resolve(features.native("antigravity-quota", {})).then((reply) => {
          const rows = hexaAntigravityRows(reply, Date.now());
          if (rows.length && hexaQuotaFingerprint === fingerprint) hexaAntigravityQuotas = rows;
        });
  hexaQuotaRefresh = Promise.allSettled([codex, google].filter(Boolean))
    .then(() => undefined)
    .finally(() => {
      hexaQuotaRefresh = null;
    });
  return hexaQuotaRefresh;
}
