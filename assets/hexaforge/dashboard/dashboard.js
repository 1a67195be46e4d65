// The home view's usage dashboard (overview, models, quotas), the model's
// quota card and the context gauge beside the composer. Statistics come from
// the stored chats (logic/dashboard.js); quotas from the host, which asks the
// providers. Everything from a model, provider or chat is set as text.

const SVG_NS = "http://www.w3.org/2000/svg";

const dash = {
  filter: "all",
  showAllModels: false,
  dirty: true,
  lastTab: "overview",
  quotaSig: "",
  countdowns: [], // [element, resetAt] of the quota grid
  heatCells: [],
  heatRects: [],
  bins: [],
  modelStats: null,
  refreshing: false,
  filterSig: "",
};

function svgNode(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  if (attrs) for (const k of Object.keys(attrs)) node.setAttribute(k, String(attrs[k]));
  return node;
}

function fmtNumber(n) {
  return formatQuotaNumber(n, state.lang);
}

function fmtCompact(n) {
  return formatCompactCount(n, state.lang);
}

// --- sessions ------------------------------------------------------------------

function usageSessionsNow() {
  // The second chat of this page load (the workspace drawer's), when built.
  const second = typeof secondChat !== "undefined" && secondChat && typeof secondChat === "object" ? secondChat : null;
  return collectUsageSessions([
    hexaData.chats,
    hexaData.pinned,
    hexaData.agents,
    projectChatSessions(hexaData.projects),
    second ? [second] : [],
    hexaData.sessionUsage,
  ]);
}

// --- quotas from the host ------------------------------------------------------

function quotaRowsFor(model) {
  const read = hostMember("hexaQuotas");
  if (!read || !model) return [];
  try {
    const rows = read(model.keyId, model.id);
    return Array.isArray(rows) ? rows.filter((r) => r && typeof r === "object") : [];
  } catch {
    return [];
  }
}

let quotaRefreshInFlight = null;
// Asks the host for fresh quotas (at most once a minute unless forced), then
// redraws what shows them. Never fails to the caller.
function refreshQuotas(force) {
  const refresh = hostMember("hexaRefreshQuotas");
  if (!refresh) return Promise.resolve();
  if (quotaRefreshInFlight && !force) return quotaRefreshInFlight;
  const button = el("quotaRefreshBtn");
  if (force && button) button.classList.add("hx-spinning");
  const run = (async () => {
    try {
      await refresh(!!force);
    } catch {
      /* a failed refresh leaves the rows as they were */
    }
  })();
  quotaRefreshInFlight = run;
  return run.then(() => {
    if (quotaRefreshInFlight === run) quotaRefreshInFlight = null;
    if (force && button) button.classList.remove("hx-spinning");
    drawQuotaDisplays();
    updateContextGauge();
  });
}

function resetTimeText(resetAt) {
  return new Date(resetAt).toLocaleString(state.lang === "en" ? "en-US" : "ru-RU");
}

// A model's quota card: name and provider, one line per row.
function renderQuotaCard(box, model, now) {
  if (!box) return;
  box.replaceChildren();
  const head = make("div", "hx-quota-card-head");
  if (model) {
    head.append(make("strong", "", model.name));
    if (model.providerName) head.append(make("span", "hx-muted", model.providerName));
  } else {
    head.append(make("strong", "", L("Выберите модель", "Choose a model")));
  }
  box.append(head);
  const rows = model ? quotaRowsFor(model) : [];
  if (!rows.length) {
    box.append(make("div", "hx-muted", L("Провайдер ещё не сообщил квоты.", "No quota data reported by the provider.")));
    return;
  }
  for (const row of rows) {
    const line = make("div", "hx-quota-card-row");
    line.append(make("span", "", row.label == null ? "" : String(row.label)), make("span", "hx-muted", quotaRowText(row, now, state.lang)));
    if (typeof row.resetAt === "number" && row.resetAt > 0) line.title = resetTimeText(row.resetAt);
    box.append(line);
  }
}

// --- the dashboard -------------------------------------------------------------

// The home view is shown and so is the frame (a frame the main page hides
// has no real width).
function dashboardShown() {
  return state.activeView === "home" && !!el("usageDashboard") && pageShown();
}

// Redraws the dashboard's shown tab; a hidden frame has no real width, so a
// redraw while hidden waits until the dashboard is seen again.
function drawUsageDashboard() {
  if (!dashboardShown()) {
    dash.dirty = true;
    return;
  }
  dash.dirty = false;
  const now = Date.now();
  const sessions = usageSessionsNow();
  syncFilterOptions(sessions);
  syncDashControls();
  const tab = state.activeTab;
  // Opening the models or quotas tab (by a click or the "/vram" command)
  // asks for fresh quotas.
  if (tab !== dash.lastTab && tab !== "overview") refreshQuotas(false);
  dash.lastTab = tab;
  if (tab === "models") drawModelsTab(sessions, now);
  else if (tab === "quotas") drawQuotaGrid(now, false);
  else drawOverview(sessions, now);
}

function syncFilterOptions(sessions) {
  const select = el("dashProjectFilter");
  const { options, value } = projectFilterOptions(sessions, dash.filter, state.lang);
  dash.filter = value;
  if (!select) return;
  const sig = JSON.stringify(options);
  if (sig !== dash.filterSig) {
    dash.filterSig = sig;
    select.replaceChildren(...options.map((o) => {
      const opt = make("option", "", o.label);
      opt.value = o.value;
      return opt;
    }));
  }
  select.value = value;
}

function syncDashControls() {
  for (const b of document.querySelectorAll("[data-dash-tab]")) {
    const on = b.dataset.dashTab === state.activeTab;
    b.classList.toggle("hx-current", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  for (const b of document.querySelectorAll("[data-dash-period]")) b.classList.toggle("hx-current", b.dataset.dashPeriod === state.timeframe);
  for (const pane of document.querySelectorAll("[data-dash-pane]")) pane.classList.toggle("hidden", pane.dataset.dashPane !== state.activeTab);
}

function statsFor(sessions, now, perModel) {
  return usageStatistics(sessions, { period: state.timeframe, filter: dash.filter, now, lang: state.lang, perModel });
}

// --- overview ------------------------------------------------------------------

function overviewCard(label, value, sub, title, extraClass) {
  const card = make("div", `hx-dash-card hx-stat${extraClass ? ` ${extraClass}` : ""}`);
  card.append(make("div", "hx-dash-label", label));
  const v = make("div", "hx-stat-value", value);
  if (title) v.title = title;
  card.append(v);
  if (sub) card.append(make("div", "hx-stat-sub hx-muted", sub));
  return card;
}

function drawOverview(sessions, now) {
  const st = statsFor(sessions, now, false);
  const cards = el("dashCards");
  if (cards) {
    const fav = favouriteModel(st.models);
    const reported = st.reported > 0;
    cards.replaceChildren(
      overviewCard(L("Сессии", "Sessions"), fmtNumber(st.sessions), "Hexaforge"),
      overviewCard(L("Сообщения", "Messages"), fmtNumber(st.messages)),
      overviewCard(
        L("Токены", "Tokens"),
        reported ? fmtCompact(st.tokens) : "—",
        reported ? `${fmtCompact(st.input)}${L(" вх. · ", " in · ")}${fmtCompact(st.output)}${L(" вых.", " out")}` : "",
        reported ? fmtNumber(st.tokens) : "",
      ),
      overviewCard(L("Активные дни", "Active days"), fmtNumber(st.days.length)),
      overviewCard(
        L("Попадание в кэш", "Cache hit"),
        st.cacheInput > 0 ? `${fmtNumber((st.cached * 100) / st.cacheInput)}%` : "—",
        st.cacheInput > 0 ? `${fmtCompact(st.cached)} / ${fmtCompact(st.cacheInput)}` : L("Нет данных", "Not reported"),
      ),
      overviewCard(L("Любимая модель", "Favourite model"), fav ? modelDisplayName(fav) : "—", "", fav ? modelDisplayName(fav) : "", "hx-stat-name"),
    );
  }
  const foot = el("dashFootnote");
  if (foot) {
    const parts = [L("Чаты на устройстве", "Chats on this device")];
    if (st.replies > 0) parts.push(`${L("Расход известен для ", "Usage reported for ")}${st.reported} / ${st.replies}${L(" ответов", " replies")}`);
    if (st.dateFallback) parts.push(L("Для сообщений без даты взята дата чата", "Undated messages use the chat date"));
    foot.textContent = parts.join(" · ");
  }
  drawHeatMap(st, now);
}

function dayLabel(date) {
  return formatShortDate(date, state.lang);
}

function heatCellLabel(cell) {
  return `${dayLabel(cell.date)} · ${fmtNumber(cell.messages)}${L(" сообщ.", " messages")} · ${fmtCompact(cell.tokens)}${L(" токенов", " tokens")}`;
}

const HEAT_STEP = 15;
const HEAT_SIZE = 12;

// The 189 cells are made once and then only recoloured.
function ensureHeatRects(svg) {
  if (dash.heatRects.length === 27 * 7 && dash.heatRects[0].parentNode === svg) return;
  svg.replaceChildren();
  svg.setAttribute("viewBox", `0 0 ${27 * HEAT_STEP} ${7 * HEAT_STEP}`);
  dash.heatRects = [];
  for (let i = 0; i < 27 * 7; i++) {
    const rect = svgNode("rect", {
      x: Math.floor(i / 7) * HEAT_STEP,
      y: (i % 7) * HEAT_STEP,
      width: HEAT_SIZE,
      height: HEAT_SIZE,
      rx: 3,
      "data-i": i,
    });
    svg.append(rect);
    dash.heatRects.push(rect);
  }
}

function drawHeatMap(st, now) {
  const svg = el("dashHeatMap");
  if (!svg) return;
  ensureHeatRects(svg);
  const cells = heatMapCells(st.days, now);
  dash.heatCells = cells;
  for (let i = 0; i < cells.length; i++) {
    const c = cells[i];
    const rect = dash.heatRects[i];
    rect.setAttribute("class", c.hidden ? "hx-heat-cell hidden" : c.messages > 0 ? "hx-heat-cell hx-heat-on" : "hx-heat-cell");
    if (c.messages > 0) rect.setAttribute("fill-opacity", c.opacity.toFixed(3));
    else rect.removeAttribute("fill-opacity");
  }
  const peak = peakDay(st.days);
  const summary = el("dashHeatSummary");
  if (summary) {
    if (peak) {
      const [y, m, d] = peak.date.split("-").map(Number);
      summary.textContent = `${L("Пик активности · ", "Peak activity · ")}${dayLabel(new Date(y, m - 1, d))} · ${fmtNumber(peak.messages)}${L(" сообщ.", " messages")}`;
    } else {
      summary.textContent = L("За выбранный период нет сообщений.", "No messages in the selected period.");
    }
  }
  const hover = el("dashHeatHover");
  if (hover) hover.textContent = "";
}

function wireHeatMap() {
  const svg = el("dashHeatMap");
  on(svg, "mouseover", (event) => {
    const i = Number(event.target && event.target.getAttribute && event.target.getAttribute("data-i"));
    const cell = Number.isInteger(i) ? dash.heatCells[i] : null;
    const hover = el("dashHeatHover");
    if (hover && cell && !cell.hidden) hover.textContent = heatCellLabel(cell);
  });
  on(svg, "mouseleave", () => {
    const hover = el("dashHeatHover");
    if (hover) hover.textContent = "";
  });
}

// --- models --------------------------------------------------------------------

function drawModelsTab(sessions, now) {
  const st = statsFor(sessions, now, true);
  dash.modelStats = st;
  renderQuotaCard(el("dashQuotaCard"), currentModel(), now);
  drawLegend(st);
  drawChart(st);
}

function cacheHitText(m) {
  return m.cacheInput > 0 ? `${fmtNumber((m.cached * 100) / m.cacheInput)}%` : "—";
}

function drawLegend(st) {
  const box = el("dashLegend");
  const more = el("dashLegendMore");
  if (!box) return;
  const order = legendOrder(st.models);
  dash.colours = new Map(order.map((m, i) => [m.key, modelColour(i)]));
  box.replaceChildren();
  if (!order.length) {
    box.append(make("div", "hx-muted", L("Нет ответов за выбранный период.", "No replies in the selected period.")));
    if (more) more.classList.add("hidden");
    return;
  }
  const shown = dash.showAllModels ? order : order.slice(0, 6);
  for (const m of shown) {
    const line = make("div", "hx-legend-line");
    const dot = make("span", "hx-legend-dot");
    dot.style.background = dash.colours.get(m.key);
    const detail = m.tokens > 0
      ? `${fmtCompact(m.input)}${L(" вх. · ", " in · ")}${fmtCompact(m.output)}${L(" вых. · кэш ", " out · cache ")}${cacheHitText(m)}`
      : `${L("Ответов: ", "Replies: ")}${fmtNumber(m.replies)}`;
    const share = st.tokens > 0 ? `${fmtNumber((m.tokens * 100) / st.tokens)}%` : "—";
    line.append(dot, make("span", "hx-legend-name", modelDisplayName(m)), make("span", "hx-muted hx-legend-detail", detail), make("span", "hx-legend-share", share));
    box.append(line);
  }
  if (more) {
    const hidden = order.length - 6;
    more.classList.toggle("hidden", hidden <= 0);
    more.textContent = dash.showAllModels ? L("Свернуть", "Show less") : `${L("Показать ещё ", "Show ")}${hidden}${L("", " more")}`;
  }
}

const CHART = { height: 220, left: 46, right: 14, top: 18, bottom: 26 };

function drawChart(st) {
  const wrap = el("dashChartWrap");
  const svg = el("dashChart");
  if (!wrap || !svg) return;
  const bins = st.tokens > 0 ? chartBins(st.days, state.lang) : [];
  dash.bins = bins;
  wrap.classList.toggle("hidden", !bins.length);
  hideChartTip();
  svg.replaceChildren();
  const width = wrap.clientWidth;
  if (!bins.length || !(width > 0)) return;
  const h = CHART.height;
  svg.setAttribute("viewBox", `0 0 ${width} ${h}`);
  svg.setAttribute("width", String(width));
  svg.setAttribute("height", String(h));
  const plotW = Math.max(1, width - CHART.left - CHART.right);
  const plotH = h - CHART.top - CHART.bottom;
  let peak = bins[0];
  for (const b of bins) if (b.tokens > peak.tokens) peak = b;
  const max = chartScaleMax(peak.tokens);
  const y = (v) => CHART.top + plotH - (v / max) * plotH;
  const grid = svgNode("g", { class: "hx-chart-grid" });
  for (const v of chartGridValues(max)) {
    grid.append(svgNode("line", { x1: CHART.left, x2: width - CHART.right, y1: y(v), y2: y(v) }));
    const label = svgNode("text", { x: CHART.left - 6, y: y(v) + 4, "text-anchor": "end" });
    label.textContent = fmtCompact(v);
    grid.append(label);
  }
  grid.append(svgNode("line", { class: "hx-chart-base", x1: CHART.left, x2: width - CHART.right, y1: y(0), y2: y(0) }));
  svg.append(grid);
  const slot = plotW / bins.length;
  const barW = Math.max(2, Math.min(38, slot * 0.62));
  // One path per model holds all its bar pieces: a few dozen nodes where a
  // rectangle per piece would be a thousand.
  const order = legendOrder(st.models);
  const pieces = order.map(() => []);
  const tops = [];
  const r = (v) => Math.round(v * 10) / 10;
  bins.forEach((bin, i) => {
    const cx = CHART.left + slot * (i + 0.5);
    let acc = 0;
    order.forEach((m, k) => {
      const v = bin.models[m.index] || 0;
      if (!v) return;
      const y0 = y(acc);
      acc += v;
      const y1 = y(acc);
      pieces[k].push(`M${r(cx - barW / 2)},${r(y1)}h${r(barW)}v${r(Math.max(0.5, y0 - y1))}h${r(-barW)}z`);
    });
    tops.push({ x: cx, y: y(bin.tokens) });
  });
  const bars = svgNode("g", { class: "hx-chart-bars" });
  order.forEach((m, k) => {
    if (pieces[k].length) bars.append(svgNode("path", { d: pieces[k].join(""), fill: dash.colours.get(m.key) || modelColour(0) }));
  });
  svg.append(bars);
  if (tops.length > 1) svg.append(svgNode("path", { class: "hx-chart-line", d: monotonePath(tops) }));
  const pi = bins.indexOf(peak);
  const mark = svgNode("g", { class: "hx-chart-peak" });
  mark.append(svgNode("circle", { cx: tops[pi].x, cy: tops[pi].y, r: 4 }));
  const peakText = svgNode("text", { x: tops[pi].x, y: Math.max(10, tops[pi].y - 8), "text-anchor": "middle" });
  peakText.textContent = fmtCompact(peak.tokens);
  mark.append(peakText);
  svg.append(mark);
  const hits = svgNode("g", { class: "hx-chart-hits" });
  bins.forEach((bin, i) => {
    hits.append(svgNode("rect", { x: CHART.left + slot * i, y: CHART.top, width: slot, height: plotH, "data-bin": i, fill: "transparent" }));
  });
  svg.append(hits);
}

function hideChartTip() {
  const tip = el("dashChartTip");
  if (tip) tip.classList.add("hidden");
}

function showChartTip(i, event) {
  const tip = el("dashChartTip");
  const wrap = el("dashChartWrap");
  const bin = dash.bins[i];
  const st = dash.modelStats;
  if (!tip || !wrap || !bin || !st) return;
  tip.replaceChildren(make("div", "hx-chart-tip-head", bin.label), make("div", "", `${fmtNumber(bin.tokens)}${L(" токенов", " tokens")}`));
  for (const m of legendOrder(st.models)) {
    const v = bin.models[m.index];
    if (!v) continue;
    const line = make("div", "hx-chart-tip-line");
    const dot = make("span", "hx-legend-dot");
    dot.style.background = dash.colours.get(m.key);
    line.append(dot, make("span", "", `${modelDisplayName(m)}: ${fmtCompact(v)}`));
    tip.append(line);
  }
  tip.classList.remove("hidden");
  const box = wrap.getBoundingClientRect();
  const x = (event ? event.clientX : box.left) - box.left;
  tip.style.left = `${Math.max(4, Math.min(x + 12, box.width - tip.offsetWidth - 4))}px`;
  tip.style.top = "8px";
}

function wireChart() {
  const svg = el("dashChart");
  on(svg, "mousemove", (event) => {
    const i = Number(event.target && event.target.getAttribute && event.target.getAttribute("data-bin"));
    if (event.target.hasAttribute && event.target.hasAttribute("data-bin")) showChartTip(i, event);
    else hideChartTip();
  });
  on(svg, "mouseleave", hideChartTip);
  let pending = 0;
  window.addEventListener("resize", () => {
    if (pending) return;
    pending = requestAnimationFrame(() => {
      pending = 0;
      if (state.activeTab === "models" && dash.modelStats && dashboardShown()) drawChart(dash.modelStats);
    });
  });
}

// --- quotas tab ----------------------------------------------------------------

function quotaLeftText(row, now) {
  const f = quotaUsedFraction(row);
  if (f === null) return quotaRowText(row, now, state.lang);
  let text = `${fmtNumber((1 - f) * 100)}% ${L("осталось", "left")}`;
  if (typeof row.remaining === "number" && typeof row.limit === "number") text += ` · ${fmtCompact(row.remaining)} / ${fmtCompact(row.limit)}`;
  return text;
}

function drawQuotaGrid(now, force) {
  const grid = el("quotaGrid");
  if (!grid) return;
  const groups = quotaGroups(connectedModels(), quotaRowsFor);
  const sig = JSON.stringify([state.lang, groups.map((g) => [g.keyId, g.providerName, g.models.map((m) => m.name), g.rows])]);
  if (!force && sig === dash.quotaSig) {
    updateQuotaCountdowns(now);
    return;
  }
  dash.quotaSig = sig;
  dash.countdowns = [];
  grid.replaceChildren();
  if (!groups.length) {
    grid.append(make("div", "hx-muted hx-quota-empty", L("Подключите провайдера для просмотра квот", "Connect a provider to see quotas")));
    return;
  }
  for (const g of groups) {
    const card = make("div", "hx-dash-card hx-quota-group");
    const head = make("div", "hx-quota-group-head");
    const title = make("div", "hx-quota-group-title");
    if (g.models.length > 1) {
      title.append(make("strong", "", g.providerName || g.models[0].name));
      title.title = g.models.map((m) => m.name).join(", ");
    } else {
      title.append(make("strong", "", g.models[0].name));
      if (g.providerName) title.append(make("span", "hx-muted", g.providerName));
    }
    const status = quotaStatus(g.rows);
    head.append(title, make("span", `hx-quota-status hx-quota-${status}`, quotaStatusText(status, state.lang)));
    card.append(head);
    for (const row of g.rows) {
      const line = make("div", "hx-quota-row");
      const top = make("div", "hx-quota-row-top");
      top.append(make("span", "hx-quota-label", row.label == null ? "" : String(row.label)), make("span", "hx-quota-left", quotaLeftText(row, now)));
      line.append(top);
      if (typeof row.resetAt === "number" && row.resetAt > 0) {
        const cd = make("div", "hx-quota-countdown hx-muted", formatCountdown(row.resetAt, now, state.lang));
        cd.title = resetTimeText(row.resetAt);
        dash.countdowns.push([cd, row.resetAt]);
        line.append(cd);
      }
      const f = quotaUsedFraction(row);
      if (f !== null) {
        const bar = make("div", "hx-quota-bar");
        const fill = make("div", "hx-quota-bar-fill");
        fill.style.width = `${((1 - f) * 100).toFixed(1)}%`;
        bar.append(fill);
        line.append(bar);
      }
      card.append(line);
    }
    grid.append(card);
  }
}

function updateQuotaCountdowns(now) {
  for (const [node, resetAt] of dash.countdowns) {
    const text = formatCountdown(resetAt, now, state.lang);
    if (node.textContent !== text) node.textContent = text;
  }
}

// Every second on the home view, and after a quota refresh.
function drawQuotaDisplays() {
  if (!dashboardShown()) return;
  const now = Date.now();
  if (state.activeTab === "quotas") drawQuotaGrid(now, false);
  else if (state.activeTab === "models") renderQuotaCard(el("dashQuotaCard"), currentModel(), now);
}

// --- context gauge -------------------------------------------------------------

function contextGaugeData() {
  const model = currentModel();
  const rows = model ? quotaRowsFor(model) : [];
  const row = rows.find((r) => quotaUsedFraction(r) !== null) || null;
  let used = null;
  const conv = model ? openConversationRecord() : null;
  if (conv && Array.isArray(conv.messages)) {
    for (let i = conv.messages.length - 1; i >= 0; i--) {
      const m = conv.messages[i];
      if (!m || m.role !== "assistant" || m.keyId !== model.keyId || m.modelId !== model.id) continue;
      const p = m.usage && !m.usage.estimated ? m.usage.promptTokens : null;
      used = typeof p === "number" && Number.isFinite(p) ? p : null;
      break;
    }
  }
  return { model, row, fraction: row ? quotaUsedFraction(row) : null, used, size: model && model.context > 0 ? model.context : null };
}

function updateContextGauge() {
  const g = contextGaugeData();
  const now = Date.now();
  const arc = el("contextGaugeArc");
  const text = el("contextGaugeText");
  const button = el("contextGauge");
  if (arc) arc.setAttribute("stroke-dasharray", `${g.fraction === null ? 0 : (g.fraction * 100).toFixed(1)} 100`);
  if (text) text.textContent = g.fraction === null ? "—" : `${fmtNumber(g.fraction * 100)}%`;
  const rowText = g.row ? quotaRowText(g.row, now, state.lang) : "";
  const rowNode = el("contextGaugeRow");
  if (rowNode && rowNode.textContent !== rowText) rowNode.textContent = rowText;
  if (button) button.title = rowText || L("Квота модели", "Model quota");
  const pop = el("usagePopover");
  if (!pop || pop.classList.contains("hidden")) return;
  el("usagePopPercent").textContent = g.fraction === null ? "—" : `${fmtNumber(g.fraction * 100)}% ${L("использовано", "used")}`;
  el("usagePopRow").textContent = g.row && g.row.label != null ? String(g.row.label) : "—";
  el("usagePopContext").textContent = `${L("Контекст: ", "Context: ")}${g.used === null ? "—" : fmtNumber(g.used)} / ${g.size === null ? "—" : fmtNumber(g.size)} ${L("токенов", "tokens")}`;
  el("usagePopModel").textContent = g.model ? g.model.name : "—";
  const fill = el("usageVialFill");
  const height = g.fraction === null ? 0 : 52 * g.fraction;
  fill.setAttribute("y", String(58 - height));
  fill.setAttribute("height", String(height));
  el("usageVial").title = g.fraction === null ? L("Нет данных об остатке квоты", "Quota usage unavailable") : `${fmtNumber(g.fraction * 100)}% ${L("использовано", "used")}`;
  renderQuotaCard(el("usagePopCard"), g.model, now);
}

function closeUsagePopover() {
  const pop = el("usagePopover");
  if (pop) pop.classList.add("hidden");
}

function openUsagePopover() {
  const pop = el("usagePopover");
  const button = el("contextGauge");
  if (!pop || !button) return;
  pop.classList.remove("hidden");
  updateContextGauge();
  const r = button.getBoundingClientRect();
  placeInside(pop, r.right - pop.offsetWidth, r.top - pop.offsetHeight - 8);
  refreshQuotas(false);
}

function wireContextGauge() {
  on(el("contextGauge"), "click", (event) => {
    event.stopPropagation();
    const pop = el("usagePopover");
    if (pop && !pop.classList.contains("hidden")) closeUsagePopover();
    else openUsagePopover();
  });
  on(el("usageVial"), "click", () => {
    const vial = el("usageVial");
    vial.classList.remove("hx-splash");
    void vial.offsetWidth;
    vial.classList.add("hx-splash");
  });
  document.addEventListener("mousedown", (event) => {
    const pop = el("usagePopover");
    if (!pop || pop.classList.contains("hidden")) return;
    if (pop.contains(event.target) || el("contextGauge").contains(event.target)) return;
    closeUsagePopover();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeUsagePopover();
  });
}

// --- wiring --------------------------------------------------------------------

function setDashTab(tab) {
  if (!["overview", "models", "quotas"].includes(tab)) return;
  state.activeTab = tab;
  syncDashControls();
  drawUsageDashboard();
}

function wireDashboard() {
  for (const b of document.querySelectorAll("[data-dash-tab]")) on(b, "click", () => setDashTab(b.dataset.dashTab));
  for (const b of document.querySelectorAll("[data-dash-period]")) {
    on(b, "click", () => {
      state.timeframe = b.dataset.dashPeriod;
      drawUsageDashboard();
    });
  }
  on(el("dashProjectFilter"), "change", (event) => {
    dash.filter = event.target.value;
    drawUsageDashboard();
  });
  on(el("dashLegendMore"), "click", () => {
    dash.showAllModels = !dash.showAllModels;
    if (dash.modelStats) drawLegend(dash.modelStats);
  });
  on(el("quotaRefreshBtn"), "click", () => refreshQuotas(true));
  wireHeatMap();
  wireChart();
  wireContextGauge();
}

onHexa("start", () => {
  wireDashboard();
  updateContextGauge();
});
// The shell runs this hook on entering the home view and for the main page's
// drawUsageDashboard.
onHexa("dashboard", drawUsageDashboard);
onHexa("history", () => {
  drawUsageDashboard();
  updateContextGauge();
});
onHexa("lang", () => {
  dash.quotaSig = "";
  dash.filterSig = "";
  drawUsageDashboard();
  updateContextGauge();
});
onHexa("catalog", () => {
  updateContextGauge();
  if (state.activeTab !== "overview") drawQuotaDisplays();
});
onHexa("tick", () => {
  if (state.activeView === "home") {
    if (dash.dirty) drawUsageDashboard();
    else drawQuotaDisplays();
  }
  updateContextGauge();
});
onHexa("minute", () => {
  const pop = el("usagePopover");
  const popOpen = pop && !pop.classList.contains("hidden");
  if ((state.activeView === "home" && state.activeTab !== "overview") || popOpen) refreshQuotas(false);
});
