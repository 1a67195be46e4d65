// The workspace hub's plug-in tab: a catalogue of OpenCode plug-ins, themes and
// agents merged from two public registries, with search, filters, the install
// and remove buttons and their log. This program installs nothing: the native
// side refuses both actions, and the tab reports the refusal.
//
// Everything a registry sends is somebody else's text. Cards are built from
// text nodes, and registry values reach attributes only through setAttribute,
// so a name such as <img onerror=...> stays a name.

// Both registries live on GitHub's raw-content host. The community registry's
// organisation is a stand-in that a deployment replaces.
const PLUGIN_RAW_HOST = "https://raw.githubusercontent.com";
const PLUGIN_AWESOME_URL = `${PLUGIN_RAW_HOST}/awesome-opencode/awesome-opencode/main/README.md`;
const PLUGIN_COMMUNITY_ORG = "kelvaris-community"; // placeholder
const PLUGIN_COMMUNITY_URL = `${PLUGIN_RAW_HOST}/${PLUGIN_COMMUNITY_ORG}/plugins/main/registry.json`;
const PLUGIN_COMMUNITY_PREFIX = "community:";
const PLUGIN_COMMUNITY_LABEL = "Community registry";
const PLUGIN_COMMUNITY_SHORT = "Community";
const PLUGIN_AWESOME_LABEL = "Awesome OpenCode";
const PLUGIN_NPM_PAGE = "https://www.npmjs.com/package/";
const PLUGIN_FETCH_TIMEOUT_MS = 20000;
const PLUGIN_REGISTRY_CACHE_KEY = "kelvaris_plugin_registry_v2";
const PLUGIN_REGISTRY_TTL = 6 * 60 * 60 * 1000;
// More cards than this would make every keystroke of the search slow.
const PLUGIN_CARD_LIMIT = 400;
const PLUGIN_CAT_LABEL = { plugin: "Plugin", theme: "Theme", agent: "Agent", provider: "Provider" };
const PLUGIN_ICONS = { plugin: "🧩", theme: "🎨", agent: "🤖" };
const PLUGIN_README_COLORS = { plugin: "#34d399", theme: "#a78bfa", agent: "#38bdf8" };
const PLUGIN_README_SECTIONS = [
  ["plugins", "themes", "plugin"],
  ["themes", "agents", "theme"],
  ["agents", "projects", "agent"],
];

let pluginRegistry = { items: [], fetchedAt: 0, error: "" };
let pluginRegistryLoading = false;
let pluginRegistryLoaded = false;
let pluginEnabledSpecs = new Set();
const pluginInstallState = new Map();
let pluginStatusPath = "";
let pluginFilterMode = "all";

for (const id of [
  "sidebarPluginsTabBtn", "hubPluginsSearch", "hubPluginsFilters", "hubPluginsRefreshBtn", "hubPluginManualBtn",
  "hubPluginManualForm", "hubPluginManualInput", "hubPluginManualInstallBtn", "hubPluginManualCancelBtn",
  "hubPluginsMeta", "hubPluginsLog", "hubPluginsContent",
]) {
  el[id] = document.getElementById(id);
}

// --- spec helpers ------------------------------------------------------------------

function pluginSpecKey(spec) {
  return String(spec == null ? "" : spec)
    .trim()
    .toLowerCase()
    .replace(/^(?:https?:\/\/)?github\.com\//, "github:")
    .replace(/\.git$/, "")
    .replace(/\/+$/, "");
}

function pluginGithubSpec(url) {
  const m = /^https?:\/\/(?:www\.)?github\.com\/([^/]+)\/([^/#?]+)/i.exec(String(url || ""));
  if (!m) return "";
  const repo = m[2].replace(/\.git$/i, "");
  return repo ? `github:${m[1]}/${repo}` : "";
}

const PLUGIN_ENTITIES = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'" };
// Plain text for a text node: the decoded "<" and ">" are never parsed again.
function pluginStripHtml(html) {
  return String(html == null ? "" : html)
    .replace(/<br\s*\/?>/gi, " ")
    .replace(/<[^>]*>/g, " ")
    .replace(/&(?:amp|lt|gt|quot|#39);/g, (m) => PLUGIN_ENTITIES[m])
    .replace(/\s+/g, " ")
    .trim();
}

function pluginLooksLikeNpm(name, block) {
  const n = String(name || "");
  if (/^@[a-z0-9][\w.-]*\/[a-z0-9][\w.-]*$/i.test(n)) return true;
  return /^[a-z0-9][a-z0-9._-]*$/i.test(n) && /npm|npx|package/i.test(String(block || ""));
}

function pluginNpmPage(spec) {
  const encoded = encodeURIComponent(spec).replace("%40", "@").replace("%2F", "/");
  return PLUGIN_NPM_PAGE + encoded;
}

// --- the two registries --------------------------------------------------------------

const PLUGIN_DETAILS_RE =
  /<details\b[^>]*>\s*<summary\b[^>]*>\s*<(b|strong)\b[^>]*>([\s\S]*?)<\/\1\s*>[\s\S]*?<\/summary\s*>([\s\S]*?)<\/details\s*>/gi;
const PLUGIN_GITHUB_HREF_RE = /href\s*=\s*["'](https:\/\/(?:www\.)?github\.com\/[^"']*)["']/i;
const PLUGIN_BLOCKQUOTE_RE = /<blockquote\b[^>]*>([\s\S]*?)<\/blockquote\s*>/i;

function parseAwesomeReadme(markdown) {
  const text = String(markdown || "");
  const items = [];
  for (const [startId, endId, cat] of PLUGIN_README_SECTIONS) {
    const startMarker = `<div id="${startId}">`;
    const start = text.indexOf(startMarker);
    if (start < 0) continue;
    const from = start + startMarker.length;
    const end = text.indexOf(`<div id="${endId}">`, from);
    const section = text.slice(from, end < 0 ? text.length : end);
    for (const m of section.matchAll(PLUGIN_DETAILS_RE)) {
      const name = pluginStripHtml(m[2]);
      if (!name) continue;
      const body = m[3];
      const href = PLUGIN_GITHUB_HREF_RE.exec(body);
      const link = href ? href[1] : "";
      const quote = PLUGIN_BLOCKQUOTE_RE.exec(body);
      const desc = quote ? pluginStripHtml(quote[1]) : "";
      const spec = pluginLooksLikeNpm(name, body) ? name : pluginGithubSpec(link);
      if (!spec) continue;
      items.push({
        id: `awesome:${spec}`,
        name,
        desc: desc || link,
        cat,
        kind: cat,
        spec,
        url: link || (spec.startsWith("@") ? pluginNpmPage(spec) : ""),
        source: PLUGIN_AWESOME_LABEL,
        icon: PLUGIN_ICONS[cat],
        color: PLUGIN_README_COLORS[cat],
      });
    }
  }
  return items;
}

const pluginText = (value) => (typeof value === "string" ? value : "");

function parseCommunityRegistry(doc) {
  const list = doc && typeof doc === "object" && Array.isArray(doc.plugins) ? doc.plugins : [];
  const items = [];
  for (const entry of list) {
    if (!entry || typeof entry !== "object") continue;
    const spec = pluginText(entry.package).trim();
    if (!spec) continue;
    const hasProviders = Array.isArray(entry.providers) && entry.providers.length > 0;
    const kind = (pluginText(entry.kind) || (hasProviders ? "provider" : "plugin")).toLowerCase();
    const cat = kind === "agent" || kind === "theme" ? kind : "plugin";
    const summary = entry.summary;
    let desc = "";
    if (summary && typeof summary === "object") desc = pluginText(summary.en) || pluginText(summary.ru);
    if (!desc) desc = pluginText(summary) || pluginText(entry.description);
    items.push({
      id: PLUGIN_COMMUNITY_PREFIX + spec,
      name: pluginText(entry.name) || spec,
      desc,
      cat,
      kind,
      spec,
      url: pluginNpmPage(spec),
      source: PLUGIN_COMMUNITY_LABEL,
      icon: PLUGIN_ICONS[cat],
      color: entry.community === true ? "#34d399" : "#38bdf8",
    });
  }
  return items;
}

// The first registry wins when both list the same plug-in.
function mergePluginRegistry(primary, secondary) {
  const seen = new Set();
  const out = [];
  for (const item of [...(primary || []), ...(secondary || [])]) {
    if (!item || !item.spec) continue;
    const key = pluginSpecKey(item.spec);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(item);
  }
  return out.sort((a, b) => String(a.name).localeCompare(String(b.name), "en"));
}

async function fetchPluginText(url, timeoutMs = PLUGIN_FETCH_TIMEOUT_MS) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const res = await fetch(url, { cache: "no-store", signal: controller.signal });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    return await res.text();
  } finally {
    clearTimeout(timer);
  }
}

// --- what the server reports as enabled ----------------------------------------------

async function refreshPluginStatus() {
  if (!isCppDesktop) {
    const installed = Array.isArray(state.installedPlugins) ? state.installedPlugins : [];
    pluginEnabledSpecs = new Set(installed.map(pluginSpecKey));
    return;
  }
  try {
    const res = await fetch("/api/plugins/status", { cache: "no-store" });
    const data = await res.json();
    if (!data || data.ok !== true) return;
    pluginStatusPath = pluginText(data.configPath);
    const enabled = new Set();
    for (const p of Array.isArray(data.plugins) ? data.plugins : []) {
      const spec = p && pluginText(p.spec);
      if (!spec) continue;
      enabled.add(spec);
      enabled.add(pluginSpecKey(spec));
    }
    pluginEnabledSpecs = enabled;
  } catch {
    /* the enabled set stays as it was */
  }
}

// Keys by item, worked out once: the tab asks for them on every keystroke.
const pluginItemKeys = new WeakMap();
function pluginItemKey(item) {
  let key = pluginItemKeys.get(item);
  if (key === undefined) {
    key = pluginSpecKey(item.spec);
    pluginItemKeys.set(item, key);
  }
  return key;
}

function pluginIsEnabled(item) {
  return pluginEnabledSpecs.has(item.spec) || pluginEnabledSpecs.has(pluginItemKey(item));
}
function pluginIsInstalled(item) {
  return Array.isArray(state.installedPlugins) && state.installedPlugins.includes(item.id);
}

// --- loading the catalogue -------------------------------------------------------------

function readPluginCache() {
  const doc = safeRead(PLUGIN_REGISTRY_CACHE_KEY, null);
  if (!doc || !Array.isArray(doc.items)) return null;
  return { items: doc.items.filter((i) => i && typeof i === "object" && typeof i.spec === "string"), fetchedAt: Number(doc.fetchedAt) || 0 };
}

function updateHubPluginsMeta(error) {
  const box = el.hubPluginsMeta;
  if (!box) return;
  box.classList.toggle("is-error", !!error);
  if (error) {
    box.textContent = error;
    return;
  }
  const items = pluginRegistry.items;
  const community = items.filter((i) => String(i.id).startsWith(PLUGIN_COMMUNITY_PREFIX)).length;
  const when = pluginRegistry.fetchedAt ? new Date(pluginRegistry.fetchedAt).toLocaleString(state.lang === "en" ? "en-US" : "ru-RU") : "—";
  const enabled = new Set([...pluginEnabledSpecs].map(pluginSpecKey)).size;
  const counts = `${PLUGIN_COMMUNITY_SHORT}: ${community} · Awesome: ${items.length - community}`;
  box.replaceChildren(
    L(
      `Каталог: ${items.length} плагинов · ${counts} · обновлено: ${when} · включено: ${enabled}`,
      `Catalogue: ${items.length} plugins · ${counts} · updated: ${when} · enabled: ${enabled}`
    )
  );
  if (pluginStatusPath) box.append(" · ", make("span", { class: "hub-plugin-path no-i18n" }, pluginStatusPath));
}

// The summary's failure line for an empty catalogue, in the current language.
function pluginCatalogueError() {
  if (pluginRegistry.items.length) return "";
  return `${L("Не удалось загрузить каталог: ", "Could not load the catalogue: ")}${pluginRegistry.error || L("нет сети", "no network")}`;
}

async function loadPluginRegistry(force = false) {
  if (pluginRegistryLoading) return;
  if (!force && pluginRegistryLoaded) {
    renderHubPlugins();
    return;
  }
  const cached = readPluginCache();
  if (!force && cached && cached.items.length && Date.now() - cached.fetchedAt < PLUGIN_REGISTRY_TTL) {
    pluginRegistry = { items: cached.items, fetchedAt: cached.fetchedAt, error: "" };
    pluginRegistryLoaded = true;
    await refreshPluginStatus();
    updateHubPluginsMeta();
    renderHubPlugins();
    return;
  }
  pluginRegistryLoading = true;
  try {
    renderHubPlugins();
    // Notes keep the registries' order, whichever answers first.
    const notes = ["", ""];
    const fail = (slot, label) => (err) => {
      const message = err && err.message ? String(err.message) : L("нет ответа", "no answer");
      notes[slot] = `${label}: ${message}`;
      return [];
    };
    const [community, awesome] = await Promise.all([
      fetchPluginText(PLUGIN_COMMUNITY_URL).then((t) => parseCommunityRegistry(JSON.parse(t))).catch(fail(0, PLUGIN_COMMUNITY_SHORT)),
      fetchPluginText(PLUGIN_AWESOME_URL).then(parseAwesomeReadme).catch(fail(1, "Awesome")),
    ]);
    const items = mergePluginRegistry(community, awesome);
    if (items.length) {
      pluginRegistry = { items, fetchedAt: Date.now(), error: "" };
      safeWrite(PLUGIN_REGISTRY_CACHE_KEY, { items, fetchedAt: pluginRegistry.fetchedAt });
    } else if (cached && cached.items.length) {
      pluginRegistry = { items: cached.items, fetchedAt: cached.fetchedAt, error: "" };
    } else {
      const joined = notes.filter(Boolean).join(" · ");
      pluginRegistry = { items: [], fetchedAt: 0, error: joined || L("Каталог пуст", "Catalogue is empty") };
    }
    pluginRegistryLoaded = true;
    await refreshPluginStatus();
    updateHubPluginsMeta(pluginCatalogueError());
  } finally {
    pluginRegistryLoading = false;
  }
  renderHubPlugins();
}

// --- the tab -------------------------------------------------------------------------

function pluginStatusLabel(item) {
  const st = pluginInstallState.get(pluginItemKey(item));
  if (st === "checking") return { label: L("Устанавливается", "Installing"), tone: "amber", disabled: true };
  if (st === "error") return { label: L("Ошибка", "Error"), tone: "rose", disabled: false };
  if (pluginIsEnabled(item)) return { label: L("Включён", "Enabled"), tone: "emerald", disabled: false };
  if (pluginIsInstalled(item)) return { label: L("Установлен", "Installed"), tone: "sky", disabled: false };
  return { label: L("Установить", "Install"), tone: "neutral", disabled: false };
}

// Search texts, lower-cased once per item rather than on every keystroke.
const pluginHaystacks = new WeakMap();
function pluginHaystack(item) {
  let text = pluginHaystacks.get(item);
  if (text === undefined) {
    text = [item.name, item.desc, item.spec, item.source].map((v) => String(v == null ? "" : v).toLowerCase()).join("\n");
    pluginHaystacks.set(item, text);
  }
  return text;
}

const PLUGIN_COLOR_RE = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;
// Tile colours by the item's colour text; a cached item may carry any text.
const pluginTileColors = new Map();
function pluginTileColor(color) {
  const text = String(color || "");
  let tile = pluginTileColors.get(text);
  if (!tile) {
    const m = PLUGIN_COLOR_RE.exec(text) || PLUGIN_COLOR_RE.exec("#38bdf8");
    const rgb = [m[1], m[2], m[3]].map((h) => parseInt(h, 16)).join(", ");
    tile = { background: `rgba(${rgb}, 0.14)`, border: `rgba(${rgb}, 0.45)` };
    pluginTileColors.set(text, tile);
  }
  return tile;
}
function pluginTile(item) {
  const colors = pluginTileColor(item.color);
  const tile = make("span", { class: "hub-plugin-icon no-i18n" }, String(item.icon || "") || "⚙");
  tile.style.background = colors.background;
  tile.style.borderColor = colors.border;
  return tile;
}

// The action buttons' work, found by the one click handler of the tab.
const pluginButtonActions = new WeakMap();
function pluginActionButton(text, tone, disabled, run) {
  const button = make("button", { type: "button", class: `hub-plugin-action tone-${tone}` }, text);
  button.disabled = !!disabled;
  pluginButtonActions.set(button, run);
  return button;
}

function pluginCard(item, installed) {
  const card = make("div", { class: "hub-plugin-card" });
  const head = make("div", { class: "hub-plugin-head" });
  const titles = make("div", { class: "hub-plugin-titles" });
  const name = make("div", { class: "hub-plugin-name no-i18n" }, String(item.name || ""));
  name.setAttribute("title", String(item.name || ""));
  const meta = make("div", { class: "hub-plugin-meta" });
  meta.append(
    make("span", { class: "hub-plugin-cat" }, PLUGIN_CAT_LABEL[item.cat] || "Plugin"),
    " · ",
    make("span", { class: "no-i18n" }, String(item.source || ""))
  );
  titles.append(name, meta);
  head.append(pluginTile(item), titles);
  const desc = String(item.desc || "");
  const about = desc ? make("div", { class: "hub-plugin-desc no-i18n" }, desc) : make("div", { class: "hub-plugin-desc" }, L("Без описания", "No description"));
  const spec = make("code", { class: "hub-plugin-spec" }, String(item.spec || ""));
  const actions = make("div", { class: "hub-plugin-actions" });
  const status = pluginStatusLabel(item);
  if (installed) {
    actions.append(
      pluginActionButton(L("Удалить", "Remove"), "neutral", false, () => uninstallPluginSpec(item.spec)),
      make("span", { class: `hub-plugin-status tone-${status.tone}` }, status.label)
    );
  } else {
    actions.append(pluginActionButton(status.label, status.tone, status.disabled, () => installPluginSpec(item.spec)));
  }
  card.append(head, about, spec, actions);
  return card;
}

function pluginConfigOnlyEntries(catalogueKeys) {
  const out = [];
  const seen = new Set();
  for (const spec of pluginEnabledSpecs) {
    const key = pluginSpecKey(spec);
    if (!key || catalogueKeys.has(key) || seen.has(key)) continue;
    seen.add(key);
    out.push({
      id: `config:${spec}`,
      name: spec,
      desc: L("Установлен вручную · запись найдена в opencode.json", "Installed manually · entry found in opencode.json"),
      cat: "plugin",
      kind: "plugin",
      spec,
      url: "",
      source: "opencode.json",
      icon: "🔌",
      color: "#34d399",
    });
  }
  return out;
}

function renderHubPlugins() {
  const box = el.hubPluginsContent;
  if (!box) return;
  if (!pluginRegistryLoaded && !pluginRegistryLoading) loadPluginRegistry().catch(() => {});
  // The summary follows the page language when the tab is drawn again.
  else if (pluginRegistryLoaded && !pluginRegistryLoading) updateHubPluginsMeta(pluginCatalogueError());
  const query = String((el.hubPluginsSearch && el.hubPluginsSearch.value) || "").trim().toLowerCase();
  const items = pluginRegistry.items;
  const matches = (item) => (pluginFilterMode === "all" || item.cat === pluginFilterMode) && (!query || pluginHaystack(item).includes(query));
  const catalogueKeys = new Set();
  const installed = [];
  const matching = [];
  for (const item of items) {
    const key = pluginItemKey(item);
    catalogueKeys.add(key);
    if (!matches(item)) continue;
    if (pluginIsEnabled(item) || pluginIsInstalled(item)) installed.push(item);
    else matching.push([item, key]);
  }
  installed.push(...pluginConfigOnlyEntries(catalogueKeys));
  const installedKeys = new Set(installed.map(pluginItemKey));
  const available = matching.filter(([, key]) => !installedKeys.has(key)).map(([item]) => item);

  const out = document.createDocumentFragment();
  const installedHead = make("div", { class: "hub-plugins-head" });
  installedHead.append(make("span", { class: "font-semibold" }, `${L("Установленные", "Installed")} / Enabled (${installed.length})`));
  if (pluginRegistryLoading) installedHead.append(make("span", { class: "hub-note" }, L("Обновляю каталог...", "Refreshing the catalogue...")));
  out.append(installedHead);
  if (installed.length) {
    const grid = make("div", { class: "hub-plugin-grid" });
    for (const item of installed) grid.append(pluginCard(item, true));
    out.append(grid);
  } else {
    out.append(make("div", { class: "hub-note" }, L("Пока нет установленных плагинов", "No plugins installed yet")));
  }
  const catalogueHead = `${L("Каталог", "Catalogue")} · ${available.length}${query ? L(" по запросу", " matching") : ""}`;
  out.append(make("div", { class: "hub-plugins-head font-semibold" }, catalogueHead));
  if (available.length) {
    const grid = make("div", { class: "hub-plugin-grid" });
    const shown = available.length > PLUGIN_CARD_LIMIT ? available.slice(0, PLUGIN_CARD_LIMIT) : available;
    for (const item of shown) grid.append(pluginCard(item, false));
    out.append(grid);
    if (available.length > PLUGIN_CARD_LIMIT) {
      out.append(make("div", { class: "hub-note" }, L("Показаны первые 400 — уточните поиск.", "Showing the first 400 — refine the search.")));
    }
  } else {
    out.append(
      make("div", { class: "hub-note" }, pluginRegistryLoading ? L("Загружаю каталог с GitHub...", "Loading the catalogue from GitHub...") : L("Ничего не найдено", "Nothing found"))
    );
  }
  box.replaceChildren(out);
}

// --- install and remove ------------------------------------------------------------------

function pluginLog(text, append = false) {
  const box = el.hubPluginsLog;
  if (!box) return;
  box.classList.remove("hidden");
  const line = String(text == null ? "" : text);
  box.textContent = append && box.textContent ? `${box.textContent}\n${line}` : line;
  box.scrollTop = box.scrollHeight;
}

// A reply's JSON, or an empty object when it is none.
async function pluginReplyJson(res) {
  try {
    const data = await res.json();
    return data && typeof data === "object" ? data : {};
  } catch {
    return {};
  }
}

async function pluginPost(path, spec) {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ spec }) });
  const data = await pluginReplyJson(res);
  if (data.log) pluginLog(String(data.log), true);
  if (!res.ok || data.ok !== true) throw new Error(data.error ? String(data.error) : `HTTP ${res.status}`);
  return data;
}

async function installPluginSpec(spec) {
  const s = String(spec == null ? "" : spec).trim();
  if (!s) return;
  if (!isCppDesktop) {
    pluginLog(L("Установка доступна только в desktop-сборке Kelvaris.", "Installing is available only in the Kelvaris desktop build."));
    return;
  }
  const key = pluginSpecKey(s);
  if (pluginInstallState.get(key) === "checking") return;
  pluginInstallState.set(key, "checking");
  renderHubPlugins();
  pluginLog(`${L("Устанавливаю ", "Installing ")}${s}...`);
  pluginLog(`OpenCode CLI: plugin ${s} --force`, true);
  try {
    await pluginPost("/api/plugins/install", s);
    pluginInstallState.delete(key);
  } catch (err) {
    pluginInstallState.set(key, "error");
    pluginLog("", true);
    pluginLog(`${L("Ошибка: ", "Error: ")}${err && err.message ? err.message : err}`, true);
    showToast(L("Не удалось установить плагин", "Could not install the plugin"));
  }
  renderHubPlugins();
  await refreshPluginStatus();
  renderHubPlugins();
}

async function uninstallPluginSpec(spec) {
  const s = String(spec == null ? "" : spec).trim();
  if (!s || !isCppDesktop) return;
  pluginLog(`${L("Удаляю ", "Removing ")}${s}${L(" из opencode.json...", " from opencode.json...")}`);
  try {
    await pluginPost("/api/plugins/uninstall", s);
  } catch (err) {
    pluginLog(`${L("Ошибка удаления: ", "Remove error: ")}${err && err.message ? err.message : err}`, true);
    showToast(L("Не удалось удалить плагин", "Could not remove the plugin"));
  }
  renderHubPlugins();
  await refreshPluginStatus();
  renderHubPlugins();
}

// --- wiring ---------------------------------------------------------------------------

function togglePluginManualForm(show) {
  toggleHubForm(el.hubPluginManualForm, el.hubPluginManualInput, show);
}

function installFromManualForm() {
  const spec = String((el.hubPluginManualInput && el.hubPluginManualInput.value) || "").trim();
  if (!spec) return;
  el.hubPluginManualInput.value = "";
  togglePluginManualForm(false);
  installPluginSpec(spec);
}

function wirePluginHub() {
  on(el.sidebarPluginsTabBtn, "click", () => openHubModal("plugins"));
  on(el.hubPluginsSearch, "input", renderHubPlugins);
  on(el.hubPluginsContent, "click", (event) => {
    const button = event.target.closest(".hub-plugin-action");
    const run = button && pluginButtonActions.get(button);
    if (run) run();
  });
  on(el.hubPluginsFilters, "click", (event) => {
    const button = event.target.closest("[data-plugin-filter]");
    if (!button) return;
    pluginFilterMode = button.dataset.pluginFilter;
    for (const b of el.hubPluginsFilters.querySelectorAll("[data-plugin-filter]")) b.classList.toggle("is-active", b === button);
    renderHubPlugins();
  });
  on(el.hubPluginManualBtn, "click", () => togglePluginManualForm());
  on(el.hubPluginManualCancelBtn, "click", () => togglePluginManualForm(false));
  on(el.hubPluginManualInstallBtn, "click", installFromManualForm);
  on(el.hubPluginManualInput, "keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    installFromManualForm();
  });
  on(el.hubPluginsRefreshBtn, "click", () => {
    pluginRegistryLoaded = false;
    loadPluginRegistry(true).catch(() => {});
  });
}

wirePluginHub();
