// Usage statistics, chart geometry and quota texts of the home dashboard.
// Pure functions over plain data (no DOM, no host): node units load this file
// on its own. Texts come in both languages; `lang` is "ru" or "en".
//
// Days are local calendar days. A history holds some 10^5 messages, and a
// Date object per message costs 25-40 times the rest of the pass, so message
// times are mapped to days through a table of local midnights built by
// stepping the calendar (never by adding 86,400,000 ms, which summer time
// breaks).

const HX_DAY_MS = 86400000;

function hxPick(lang, ru, en) {
  return lang === "en" ? en : ru;
}

// The local midnights around a reference day, grown on demand in both
// directions. Day numbers count from the reference day (0).
function hxDayTable(now) {
  const base = new Date(now);
  base.setHours(0, 0, 0, 0);
  const y = base.getFullYear();
  const m = base.getMonth();
  const d = base.getDate();
  const ahead = [base.getTime()]; // ahead[i]: start of day i
  const behind = []; // behind[i]: start of day -(i + 1)
  const startOf = (k) => {
    if (k >= 0) {
      while (ahead.length <= k) ahead.push(new Date(y, m, d + ahead.length).getTime());
      return ahead[k];
    }
    const i = -k - 1;
    while (behind.length <= i) behind.push(new Date(y, m, d - behind.length - 1).getTime());
    return behind[i];
  };
  return {
    base: base.getTime(),
    startOf,
    // Day number of a time: the estimate by whole days is at most an hour or
    // two off a midnight, so one step either way corrects it.
    dayOf(t) {
      let k = Math.floor((t - ahead[0]) / HX_DAY_MS);
      while (t < startOf(k)) k--;
      while (t >= startOf(k + 1)) k++;
      return k;
    },
    dateOf(k) {
      return new Date(y, m, d + k);
    },
  };
}

// One table per reference day: a redraw within the same day reuses it.
let hxDayTableCache = null;
function hxDays(now) {
  const t = hxDayTableCache;
  if (t && now >= t.base && now < t.startOf(1)) return t;
  hxDayTableCache = hxDayTable(now);
  return hxDayTableCache;
}

function hxDayKey(date) {
  const mm = String(date.getMonth() + 1).padStart(2, "0");
  const dd = String(date.getDate()).padStart(2, "0");
  return `${date.getFullYear()}-${mm}-${dd}`;
}

// The sessions the dashboard counts: every conversation list in the order
// given, each id once (first occurrence wins), only those with messages.
// `lists` is an array of arrays of conversation-like records; a project's
// chats take the project's name when they carry none.
function collectUsageSessions(lists) {
  const seen = new Set();
  const out = [];
  for (const list of lists) {
    if (!Array.isArray(list)) continue;
    for (const s of list) {
      if (!s || !Array.isArray(s.messages) || !s.messages.length) continue;
      const id = s.id == null ? null : String(s.id);
      if (id !== null) {
        if (seen.has(id)) continue;
        seen.add(id);
      }
      out.push(s);
    }
  }
  return out;
}

// The sessions of the project filter's lists plus the project chats of the
// history's projects (named after their project).
function projectChatSessions(projects) {
  const out = [];
  for (const p of Array.isArray(projects) ? projects : []) {
    if (!p || !Array.isArray(p.chats)) continue;
    for (const c of p.chats) {
      if (!c) continue;
      out.push(c.project || !p.name ? c : Object.assign({}, c, { project: p.name }));
    }
  }
  return out;
}

function hxProjectOf(session) {
  return typeof session.project === "string" ? session.project : "";
}

// Filter choices: all, none and every project name of the sessions, sorted.
// The previous choice stays while it is still offered.
function projectFilterOptions(sessions, previous, lang) {
  const names = new Set();
  for (const s of sessions) {
    const p = hxProjectOf(s);
    if (p) names.add(p);
  }
  const options = [
    { value: "all", label: hxPick(lang, "Все проекты", "All projects") },
    { value: "none", label: hxPick(lang, "Без проекта", "No project") },
  ];
  for (const name of [...names].sort((a, b) => a.localeCompare(b))) {
    options.push({ value: `project:${name}`, label: name });
  }
  const value = options.some((o) => o.value === previous) ? previous : "all";
  return { options, value };
}

function hxInFilter(session, filter) {
  if (!filter || filter === "all") return true;
  const p = hxProjectOf(session);
  if (filter === "none") return !p;
  return filter.startsWith("project:") && p === filter.slice(8);
}

// Start of the period: local midnight 6 ("7d") or 29 ("30d") days ago; null
// for an unbounded period.
function periodStart(period, now) {
  const back = period === "7d" ? 6 : period === "30d" ? 29 : -1;
  if (back < 0) return null;
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - back);
  return d.getTime();
}

function hxTime(v) {
  return typeof v === "number" && v > 0 && Number.isFinite(v) ? v : 0;
}

// Dashboard statistics of the sessions for a period and project filter.
// opts: {period, filter, now, lang, perModel (also keep each day's tokens per
// model, indexed by the model's `index`, for the models chart)}.
// Each session's share is computed once and kept while the session cannot
// have changed: finished messages are never edited, so a session changes by
// new messages or by its first pending message finishing. The loop runs once
// per stored message of a changed session, so its checks are written out in
// place: no call, object or Date per message.
let hxSessionParts = new WeakMap();

// Drops every kept share (the benchmark's cold draws start from nothing).
function forgetUsageShares() {
  hxSessionParts = new WeakMap();
}

function usageSessionPart(session, ctx) {
  const { now, perModel, from, bounded, table, unknown } = ctx;
  const p = {
    counted: false, messages: 0, tokens: 0, input: 0, output: 0, cacheInput: 0, cached: 0,
    replies: 0, reported: 0, dateFallback: false, days: new Map(), models: [],
    future: false, pendingIdx: -1, pendingMsg: null,
  };
  const days = p.days;
  const byName = new Map();
  const models = p.models;
  let dayLo = 1;
  let dayHi = 0;
  let dayRec = null;
  let lastName = null;
  let lastEffort = null;
  let model = null;
  const msgs = session.messages;
  const chatTime = hxTime(session.createdAt) || hxTime(session.updatedAt);
  let counted = false;
  const n = msgs.length;
  for (let i = 0; i < n; i++) {
    const m = msgs[i];
    if (!m) continue;
    if (m.pending) {
      if (p.pendingIdx < 0) {
        p.pendingIdx = i;
        p.pendingMsg = m;
      }
      continue;
    }
    if (m.error) continue;
    const role = m.role;
    const assistant = role === "assistant";
    if (!assistant && role !== "user") continue;
    let t = m.completedAt;
    if (!(typeof t === "number" && t > 0 && t < Infinity)) {
      if (assistant && !m.model && !m.usage) continue;
      t = m.createdAt;
      if (!(typeof t === "number" && t > 0 && t < Infinity)) {
        t = 0;
        if (!assistant && i + 1 < n && msgs[i + 1]) t = hxTime(msgs[i + 1].completedAt);
        if (!t && chatTime) {
          t = chatTime;
          p.dateFallback = true;
        }
      }
    }
    if (bounded && (t === 0 || t < from)) continue;
    // A time still ahead moves to its day later: such a share is not kept.
    if (t > now) p.future = true;
    counted = true;
    p.messages++;
    let rec = null;
    if (t !== 0 && t <= now) {
      if (t < dayLo || t >= dayHi) {
        const k = table.dayOf(t);
        dayLo = table.startOf(k);
        dayHi = table.startOf(k + 1);
        dayRec = days.get(k);
        if (!dayRec) {
          dayRec = { day: k, messages: 0, tokens: 0, models: perModel ? [] : null };
          days.set(k, dayRec);
        }
      }
      rec = dayRec;
      rec.messages++;
    }
    if (!assistant) continue;
    const name = m.model || m.modelId || unknown;
    const effort = m.effort ? String(m.effort) : "";
    if (name !== lastName || effort !== lastEffort) {
      let efforts = byName.get(name);
      if (!efforts) byName.set(name, (efforts = new Map()));
      model = efforts.get(effort);
      if (!model) {
        model = { key: `${name}\u0001${effort}`, index: models.length, name: String(name), effort, replies: 0, tokens: 0, input: 0, output: 0, cached: 0, cacheInput: 0 };
        efforts.set(effort, model);
        models.push(model);
      }
      lastName = name;
      lastEffort = effort;
    }
    model.replies++;
    p.replies++;
    // Usage counts when reported (not estimated) with sane, positive totals.
    const u = m.usage;
    if (!u || typeof u !== "object" || u.estimated) continue;
    const input = u.promptTokens;
    const output = u.completionTokens;
    if (!(typeof input === "number" && input >= 0 && input < Infinity)) continue;
    if (!(typeof output === "number" && output >= 0 && output < Infinity)) continue;
    let total = u.totalTokens;
    if (total == null) total = input + output;
    else if (!(typeof total === "number" && total < Infinity)) continue;
    if (!(total > 0)) continue;
    p.reported++;
    p.tokens += total;
    p.input += input;
    p.output += output;
    model.tokens += total;
    model.input += input;
    model.output += output;
    // Cached tokens count only when 0 <= cached <= cache input <= input.
    const cached = u.cachedTokens;
    if (typeof cached === "number" && cached >= 0) {
      let cacheInput = u.cacheInputTokens;
      if (cacheInput == null) cacheInput = input;
      if (typeof cacheInput === "number" && cached <= cacheInput && cacheInput <= input) {
        p.cached += cached;
        p.cacheInput += cacheInput;
        model.cached += cached;
        model.cacheInput += cacheInput;
      }
    }
    if (rec !== null) {
      rec.tokens += total;
      if (perModel) rec.models[model.index] = (rec.models[model.index] || 0) + total;
    }
  }
  p.counted = counted;
  return p;
}

function usageSessionShare(session, ctx) {
  const msgs = session.messages;
  const chatTime = hxTime(session.createdAt) || hxTime(session.updatedAt);
  const kept = hxSessionParts.get(session);
  if (
    kept && kept.key === ctx.key && kept.msgs === msgs && kept.length === msgs.length && kept.chatTime === chatTime &&
    !kept.part.future && (kept.part.pendingIdx < 0 || (msgs[kept.part.pendingIdx] === kept.part.pendingMsg && kept.part.pendingMsg.pending))
  ) {
    return kept.part;
  }
  const part = usageSessionPart(session, ctx);
  hxSessionParts.set(session, { key: ctx.key, msgs, length: msgs.length, chatTime, part });
  return part;
}

function usageStatistics(sessions, opts) {
  const now = opts.now;
  const perModel = !!opts.perModel;
  const from = periodStart(opts.period, now);
  const table = hxDays(now);
  const lang = opts.lang === "en" ? "en" : "ru";
  const ctx = {
    now, perModel, from, bounded: from !== null, table,
    unknown: hxPick(lang, "Модель неизвестна", "Unknown model"),
    key: `${opts.period}|${table.base}|${lang}|${perModel}`,
  };
  const filter = opts.filter;
  const st = {
    sessions: 0, messages: 0, tokens: 0, input: 0, output: 0, cacheInput: 0, cached: 0,
    replies: 0, reported: 0, dateFallback: false, days: [], models: [],
  };
  const days = new Map();
  const byKey = new Map();
  for (const session of sessions) {
    if (filter !== "all" && !hxInFilter(session, filter)) continue;
    const p = usageSessionShare(session, ctx);
    if (p.dateFallback) st.dateFallback = true;
    if (!p.counted) continue;
    st.sessions++;
    st.messages += p.messages;
    st.tokens += p.tokens;
    st.input += p.input;
    st.output += p.output;
    st.cacheInput += p.cacheInput;
    st.cached += p.cached;
    st.replies += p.replies;
    st.reported += p.reported;
    const local = [];
    for (const m of p.models) {
      let g = byKey.get(m.key);
      if (!g) {
        g = { key: m.key, index: st.models.length, name: m.name, effort: m.effort, replies: 0, tokens: 0, input: 0, output: 0, cached: 0, cacheInput: 0 };
        byKey.set(m.key, g);
        st.models.push(g);
      }
      g.replies += m.replies;
      g.tokens += m.tokens;
      g.input += m.input;
      g.output += m.output;
      g.cached += m.cached;
      g.cacheInput += m.cacheInput;
      local.push(g.index);
    }
    for (const d of p.days.values()) {
      let rec = days.get(d.day);
      if (!rec) {
        rec = { day: d.day, date: "", messages: 0, tokens: 0, models: perModel ? [] : null };
        days.set(d.day, rec);
      }
      rec.messages += d.messages;
      rec.tokens += d.tokens;
      if (perModel) d.models.forEach((v, i) => (rec.models[local[i]] = (rec.models[local[i]] || 0) + v));
    }
  }
  st.days = [...days.values()].sort((a, b) => a.day - b.day);
  for (const d of st.days) d.date = hxDayKey(table.dateOf(d.day));
  return st;
}

// Favourite model: most replies, then most tokens; null without replies.
function favouriteModel(models) {
  let best = null;
  for (const m of models) {
    if (!best || m.replies > best.replies || (m.replies === best.replies && m.tokens > best.tokens)) best = m;
  }
  return best;
}

function modelDisplayName(model) {
  return model.effort ? `${model.name} (${model.effort})` : model.name;
}

// Legend order: tokens, then replies, both descending.
function legendOrder(models) {
  return models.slice().sort((a, b) => b.tokens - a.tokens || b.replies - a.replies);
}

const HX_MODEL_COLOURS = ["#27c4d5", "#52dbb1", "#60a5fa", "#a4bcff", "#ac93ff", "#747bfc", "#ed98ce", "#f7bd78"];

function modelColour(index) {
  return HX_MODEL_COLOURS[index % HX_MODEL_COLOURS.length];
}

// Most active day of the statistics, or null.
function peakDay(days) {
  let best = null;
  for (const d of days) if (d.messages > 0 && (!best || d.messages > best.messages)) best = d;
  return best;
}

// The activity heat map: 27 weeks of 7 days from the Monday 26 weeks before
// this week's Monday, column by column (Monday first). Future days are
// hidden; a day with messages gets an opacity by its share of the peak.
function heatMapCells(days, now) {
  const byKey = new Map();
  let peak = 1;
  for (const d of days) {
    byKey.set(d.date, d);
    if (d.messages > peak) peak = d.messages;
  }
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const weekday = (today.getDay() + 6) % 7;
  const y = today.getFullYear();
  const mo = today.getMonth();
  const first = today.getDate() - weekday - 26 * 7;
  const todayKey = hxDayKey(today);
  const cells = [];
  let future = false;
  for (let i = 0; i < 27 * 7; i++) {
    const date = new Date(y, mo, first + i);
    const key = hxDayKey(date);
    const d = byKey.get(key);
    const messages = d ? d.messages : 0;
    cells.push({
      date,
      key,
      week: Math.floor(i / 7),
      weekday: i % 7,
      hidden: future,
      messages,
      tokens: d ? d.tokens : 0,
      opacity: messages > 0 ? 0.24 + 0.76 * Math.sqrt(messages / peak) : 0,
    });
    if (key === todayKey) future = true;
  }
  return cells;
}

// The models chart's bins: the days with tokens, in date order, grouped into
// at most 30 bins of ceil(days / 30) consecutive active days.
function chartBins(days, lang) {
  const active = days.filter((d) => d.tokens > 0);
  if (!active.length) return [];
  const size = Math.ceil(active.length / 30);
  const bins = [];
  for (let i = 0; i < active.length; i += size) {
    const group = active.slice(i, i + size);
    const models = [];
    let tokens = 0;
    for (const d of group) {
      tokens += d.tokens;
      if (d.models) d.models.forEach((v, i) => (models[i] = (models[i] || 0) + v));
    }
    const firstLabel = formatDayLabel(group[0].date, lang);
    const label = group.length > 1 ? `${firstLabel} – ${formatDayLabel(group[group.length - 1].date, lang)}` : firstLabel;
    bins.push({ label, first: group[0].date, last: group[group.length - 1].date, days: group.length, tokens, models });
  }
  return bins;
}

// A short date in the page's language. The formatters are made once: making
// one per label costs more than the rest of a chart.
const hxDateFormats = new Map();
function formatShortDate(date, lang) {
  const locale = lang === "en" ? "en-US" : "ru-RU";
  let f = hxDateFormats.get(locale);
  if (!f) hxDateFormats.set(locale, (f = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric" })));
  return f.format(date);
}

// "2026-03-29" as a short date in the page's language.
function formatDayLabel(key, lang) {
  const [y, m, d] = key.split("-").map(Number);
  return formatShortDate(new Date(y, m - 1, d), lang);
}

// Scale maximum: the peak rounded up to a half step of its power of ten.
function chartScaleMax(peak) {
  if (!(peak > 0) || !Number.isFinite(peak)) return 1;
  let power = Math.pow(10, Math.floor(Math.log10(peak)));
  // log10 may land a hair below a whole power; put it right.
  if (power * 10 <= peak) power *= 10;
  else if (power > peak) power /= 10;
  const step = power / 2;
  return Math.ceil(peak / step) * step;
}

// Four grid lines from a quarter of the scale to its top.
function chartGridValues(max) {
  return [1, 2, 3, 4].map((i) => (max * i) / 4);
}

// A smooth line through the points that never overshoots between them
// (monotone cubic, Fritsch-Carlson), as an SVG path.
function monotonePath(points) {
  const n = points.length;
  if (!n) return "";
  const r = (v) => Math.round(v * 100) / 100;
  if (n === 1) return `M${r(points[0].x)},${r(points[0].y)}`;
  const dx = [];
  const slope = [];
  for (let i = 0; i < n - 1; i++) {
    dx.push(points[i + 1].x - points[i].x);
    slope.push(dx[i] === 0 ? 0 : (points[i + 1].y - points[i].y) / dx[i]);
  }
  const tangent = new Array(n);
  tangent[0] = slope[0];
  tangent[n - 1] = slope[n - 2];
  for (let i = 1; i < n - 1; i++) {
    tangent[i] = slope[i - 1] * slope[i] <= 0 ? 0 : (slope[i - 1] + slope[i]) / 2;
  }
  for (let i = 0; i < n - 1; i++) {
    if (slope[i] === 0) {
      tangent[i] = 0;
      tangent[i + 1] = 0;
      continue;
    }
    const a = tangent[i] / slope[i];
    const b = tangent[i + 1] / slope[i];
    const h = a * a + b * b;
    if (h > 9) {
      const k = 3 / Math.sqrt(h);
      tangent[i] = k * a * slope[i];
      tangent[i + 1] = k * b * slope[i];
    }
  }
  let path = `M${r(points[0].x)},${r(points[0].y)}`;
  for (let i = 0; i < n - 1; i++) {
    const p = points[i];
    const q = points[i + 1];
    const h = dx[i] / 3;
    path += `C${r(p.x + h)},${r(p.y + tangent[i] * h)} ${r(q.x - h)},${r(q.y - tangent[i + 1] * h)} ${r(q.x)},${r(q.y)}`;
  }
  return path;
}

// Numbers: at most one fractional digit in the page's language.
const hxNumberFormats = new Map();
function formatQuotaNumber(n, lang) {
  const locale = lang === "en" ? "en-US" : "ru-RU";
  let f = hxNumberFormats.get(locale);
  if (!f) hxNumberFormats.set(locale, (f = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 })));
  return f.format(n);
}

// Counts with B, M and K for 10^9, 10^6 and 10^3.
function formatCompactCount(n, lang) {
  const a = Math.abs(n);
  if (a >= 1e9) return `${formatQuotaNumber(n / 1e9, lang)}B`;
  if (a >= 1e6) return `${formatQuotaNumber(n / 1e6, lang)}M`;
  if (a >= 1e3) return `${formatQuotaNumber(n / 1e3, lang)}K`;
  return formatQuotaNumber(n, lang);
}

// Time left until a reset: "Awaiting an update" once due, else the two
// largest units.
function formatCountdown(resetAt, now, lang) {
  const ms = resetAt - now;
  if (!(ms > 0)) return hxPick(lang, "Ожидаем обновления", "Awaiting an update");
  const total = Math.ceil(ms / 1000);
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const u = lang === "en" ? ["d", "h", "m", "s"] : ["д", "ч", "м", "с"];
  if (d > 0) return `${d}${u[0]} ${h}${u[1]}`;
  if (h > 0) return `${h}${u[1]} ${m}${u[2]}`;
  return `${m}${u[2]} ${s}${u[3]}`;
}

function hxNum(v) {
  return typeof v === "number" && Number.isFinite(v);
}

// One quota row as a line of text.
function quotaRowText(row, now, lang) {
  if (!row) return "—";
  if (row.retry) return formatCountdown(hxNum(row.resetAt) ? row.resetAt : 0, now, lang);
  const parts = [];
  if (hxNum(row.used)) parts.push(`${formatQuotaNumber(row.used, lang)}% ${hxPick(lang, "использовано", "used")}`);
  if (hxNum(row.remaining)) {
    const limit = hxNum(row.limit) ? ` / ${formatCompactCount(row.limit, lang)}` : "";
    parts.push(`${formatCompactCount(row.remaining, lang)}${limit} ${hxPick(lang, "осталось", "left")}`);
  } else if (hxNum(row.limit)) {
    parts.push(`${hxPick(lang, "лимит ", "limit ")}${formatCompactCount(row.limit, lang)}`);
  }
  if (hxNum(row.resetAt) && row.resetAt > 0) {
    parts.push(row.resetAt > now
      ? `${hxPick(lang, "сброс через ", "resets in ")}${formatCountdown(row.resetAt, now, lang)}`
      : formatCountdown(row.resetAt, now, lang));
  }
  return parts.length ? parts.join(" · ") : "—";
}

// Used share of a row in 0..1, or null when the row cannot tell.
function quotaUsedFraction(row) {
  if (!row) return null;
  let f = null;
  if (hxNum(row.used)) f = row.used / 100;
  else if (hxNum(row.limit) && row.limit > 0 && hxNum(row.remaining)) f = 1 - row.remaining / row.limit;
  if (f === null) return null;
  return Math.min(1, Math.max(0, f));
}

// Status of a quota group: "limited", "available" or "unavailable".
function quotaStatus(rows) {
  let available = false;
  for (const row of rows || []) {
    const f = quotaUsedFraction(row);
    if (row.retry || (hxNum(row.remaining) && row.remaining <= 0) || f === 1) return "limited";
    if (f !== null || (hxNum(row.remaining) && row.remaining > 0)) available = true;
  }
  return available ? "available" : "unavailable";
}

function quotaStatusText(status, lang) {
  if (status === "limited") return hxPick(lang, "Лимит", "Limited");
  if (status === "available") return hxPick(lang, "Доступно", "Available");
  return hxPick(lang, "Нет данных", "Unavailable");
}

// The connected models grouped by key and identical rows; groups with rows
// first. Each group: {keyId, providerName, models, rows}.
function quotaGroups(models, rowsFor) {
  const groups = [];
  const byKey = new Map();
  for (const m of models) {
    const rows = rowsFor(m) || [];
    const sig = `${m.keyId}\u0001${JSON.stringify(rows)}`;
    let g = byKey.get(sig);
    if (!g) {
      g = { keyId: m.keyId, providerName: m.providerName || "", models: [], rows };
      byKey.set(sig, g);
      groups.push(g);
    }
    g.models.push(m);
  }
  return groups.filter((g) => g.rows.length).concat(groups.filter((g) => !g.rows.length));
}
