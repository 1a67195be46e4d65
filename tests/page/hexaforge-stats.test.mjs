// The Hexaforge dashboard's pure parts in node: usage statistics, the heat
// map, chart bins and scale, the monotone line and the quota texts. Local
// days are checked in a zone with summer time.
process.env.TZ = "Europe/Berlin";

import { test } from "node:test";
import assert from "node:assert/strict";
import { hexaLogic } from "./support/hexaforge.mjs";

const hx = hexaLogic().ctx;
const plain = (v) => JSON.parse(JSON.stringify(v));

// Local wall-clock time in Berlin as epoch ms.
const at = (y, mo, d, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const NOW = at(2026, 4, 1, 12); // Wednesday, three days after the spring change
const usage = (p, c, extra = {}) => Object.assign({ promptTokens: p, completionTokens: c }, extra);
const reply = (t, extra = {}) => Object.assign({ role: "assistant", model: "GPT", text: "a", completedAt: t }, extra);
const ask = (t, extra = {}) => Object.assign({ role: "user", text: "q", createdAt: t }, extra);
const stats = (sessions, opts = {}) =>
  hx.usageStatistics(sessions, Object.assign({ period: "all", filter: "all", now: NOW, lang: "ru" }, opts));

test("statistics: what counts, when, and for which model", () => {
  const sessions = [
    {
      id: "a",
      messages: [
        ask(at(2026, 3, 30, 9)),
        reply(at(2026, 3, 30, 9, 1), { usage: usage(100, 20, { cachedTokens: 40, cacheInputTokens: 80 }), effort: "High" }),
        ask(0, { pending: "queued" }),
        reply(at(2026, 3, 30, 10), { error: true, usage: usage(5, 5) }),
        { role: "system", text: "s", createdAt: at(2026, 3, 30) },
        { role: "assistant", text: "placeholder" },
      ],
    },
    // A user message without its own time takes the next reply's.
    { id: "b", project: "Site", messages: [{ role: "user", text: "q" }, reply(at(2026, 3, 31, 8), { usage: usage(10, 5), model: "Claude" })] },
    // Estimated usage: a reply without tokens. Cached above the prompt: no cache hit.
    {
      id: "c",
      project: "Site",
      messages: [reply(at(2026, 3, 31, 9), { usage: usage(50, 50, { estimated: true }) }), reply(at(2026, 3, 31, 10), { usage: usage(10, 10, { cachedTokens: 30 }) })],
    },
    { id: "a", messages: [reply(at(2026, 3, 31, 11), { usage: usage(1, 1) })] }, // a repeated id is counted once
  ];
  const all = hx.collectUsageSessions([sessions]);
  const st = stats(all);
  assert.equal(st.sessions, 3);
  assert.equal(st.messages, 6);
  assert.equal(st.replies, 4);
  assert.equal(st.reported, 3);
  assert.deepEqual([st.tokens, st.input, st.output], [120 + 15 + 20, 120, 35]);
  assert.deepEqual([st.cached, st.cacheInput], [40, 80]);
  assert.equal(st.dateFallback, false);
  assert.deepEqual(plain(st.days.map((d) => [d.date, d.messages, d.tokens])), [["2026-03-30", 2, 120], ["2026-03-31", 4, 35]]);
  assert.deepEqual(plain(st.models.map((m) => [m.name, m.effort, m.replies, m.tokens])), [["GPT", "High", 1, 120], ["Claude", "", 1, 15], ["GPT", "", 2, 20]]);

  const site = stats(all, { filter: "project:Site" });
  assert.deepEqual([site.sessions, site.messages, site.replies, site.reported], [2, 4, 3, 2]);
  assert.equal(stats(all, { filter: "none" }).sessions, 1);
  assert.deepEqual(plain(hx.projectFilterOptions(sessions, "project:Gone", "en")), {
    options: [{ value: "all", label: "All projects" }, { value: "none", label: "No project" }, { value: "project:Site", label: "Site" }],
    value: "all",
  });
  assert.equal(hx.projectFilterOptions(sessions, "project:Site", "ru").value, "project:Site");
});

test("statistics: an estimated reply alone is known for 0 of 1 replies", () => {
  const st = stats([{ id: "x", messages: [reply(at(2026, 3, 31), { usage: usage(9, 9, { estimated: true }) })] }]);
  assert.deepEqual([st.reported, st.replies, st.tokens], [0, 1, 0]);
  for (const bad of [usage(-1, 5), usage(5, Infinity), usage(0, 0), usage(3, 4, { totalTokens: -2 }), null]) {
    assert.equal(stats([{ id: "y", messages: [reply(at(2026, 3, 31), { usage: bad })] }]).reported, 0, JSON.stringify(bad));
  }
});

test("statistics: undated messages take the chat's date, or count only in the unbounded period", () => {
  const dated = { id: "d", createdAt: at(2026, 3, 31, 7), messages: [{ role: "user", text: "q" }, { role: "assistant", model: "M", text: "a" }] };
  const st = stats([dated]);
  assert.equal(st.dateFallback, true);
  assert.deepEqual(plain(st.days.map((d) => [d.date, d.messages])), [["2026-03-31", 2]]);
  const undated = { id: "u", messages: [{ role: "user", text: "q" }] };
  assert.deepEqual([stats([undated]).messages, stats([undated]).days.length, stats([undated]).dateFallback], [1, 0, false]);
  assert.equal(stats([undated], { period: "7d" }).messages, 0);
  // A message in the future counts but has no day yet.
  const ahead = stats([{ id: "f", messages: [reply(NOW + 3600000)] }]);
  assert.deepEqual([ahead.messages, ahead.days.length], [1, 0]);
});

test("periods start at local midnight across the summer-time change", () => {
  const times = [
    at(2026, 3, 11, 23, 30), // before 30d
    at(2026, 3, 12, 0, 30), // first hour of 30d
    at(2026, 3, 25, 23, 30), // before 7d
    at(2026, 3, 26, 0, 30), // first hour of 7d
    at(2026, 3, 29, 0, 30), // the 23-hour day, before the change
    at(2026, 3, 29, 23, 30), // the same day, after it
    at(2026, 3, 30, 0, 30),
  ];
  const sessions = [{ id: "t", messages: times.map((t) => reply(t, { usage: usage(1, 1) })) }];
  assert.equal(hx.periodStart("7d", NOW), at(2026, 3, 26, 0));
  assert.equal(hx.periodStart("30d", at(2026, 4, 10, 12)), at(2026, 3, 12, 0));
  assert.equal(hx.periodStart("all", NOW), null);
  assert.equal(stats(sessions, { period: "7d" }).messages, 4);
  assert.equal(stats(sessions, { period: "30d", now: at(2026, 4, 10, 12) }).messages, 6);
  assert.deepEqual(plain(stats(sessions).days.map((d) => [d.date, d.messages])), [
    ["2026-03-11", 1], ["2026-03-12", 1], ["2026-03-25", 1], ["2026-03-26", 1], ["2026-03-29", 2], ["2026-03-30", 1],
  ]);
  // The autumn change: a 25-hour day is still one day.
  const autumn = stats([{ id: "t", messages: [reply(at(2026, 10, 25, 0, 30)), reply(at(2026, 10, 25, 23, 30)), reply(at(2026, 10, 26, 0, 10))] }], { now: at(2026, 11, 2) });
  assert.deepEqual(plain(autumn.days.map((d) => [d.date, d.messages])), [["2026-10-25", 2], ["2026-10-26", 1]]);
});

test("favourite model: most replies, then most tokens", () => {
  const m = (name, replies, tokens) => ({ name, effort: "", replies, tokens });
  assert.equal(hx.favouriteModel([m("a", 2, 10), m("b", 3, 1), m("c", 3, 5)]).name, "c");
  assert.equal(hx.favouriteModel([m("a", 2, 10), m("b", 2, 10)]).name, "a");
  assert.equal(hx.favouriteModel([]), null);
  assert.equal(hx.modelDisplayName({ name: "GPT", effort: "High" }), "GPT (High)");
  assert.deepEqual(plain(hx.legendOrder([m("a", 9, 1), m("b", 1, 5), m("c", 2, 5)]).map((x) => x.name)), ["c", "b", "a"]);
});

test("heat map: 27 weeks from a Monday, future days hidden, opacity by the peak", () => {
  const days = [{ date: "2026-03-30", messages: 8, tokens: 80 }, { date: "2026-03-31", messages: 2, tokens: 0 }];
  const cells = hx.heatMapCells(days, NOW);
  assert.equal(cells.length, 189);
  assert.equal(cells[0].key, "2025-09-29");
  assert.equal(cells[0].date.getDay(), 1);
  const today = cells.findIndex((c) => c.key === "2026-04-01");
  assert.equal(today, 26 * 7 + 2);
  assert.deepEqual(plain(cells.map((c, i) => [i, c.hidden]).filter(([, h]) => h).map(([i]) => i)), [185, 186, 187, 188]);
  assert.equal(cells[today - 2].opacity, 1);
  assert.equal(cells[today - 1].opacity, 0.24 + 0.76 * 0.5);
  assert.equal(cells[today].opacity, 0);
  // A Monday's map ends with six hidden days; no overlap with the change.
  const monday = hx.heatMapCells([], at(2026, 3, 30, 1));
  assert.equal(monday.filter((c) => c.hidden).length, 6);
  assert.equal(new Set(monday.map((c) => c.key)).size, 189);
});

test("chart bins: at most 30 of consecutive active days", () => {
  const run = (n) => {
    const days = [];
    for (let i = 0; i < n; i++) {
      const d = new Date(2026, 0, 1 + i);
      days.push({ date: `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`, tokens: 10, messages: 1, models: [0, 10] });
    }
    days.splice(3, 0, { date: "2026-01-03", tokens: 0, messages: 4, models: [] }); // no tokens: not a chart day
    return hx.chartBins(days, "en");
  };
  const cases = [[60, 30, [2]], [31, 16, [2, 1]], [30, 30, [1]], [1, 1, [1]]];
  for (const [n, count, sizes] of cases) {
    const bins = run(n);
    assert.equal(bins.length, count, `${n} days`);
    assert.deepEqual(plain([...new Set(bins.map((b) => b.days))]), sizes, `${n} days`);
    assert.equal(bins.reduce((s, b) => s + b.tokens, 0), n * 10);
  }
  const two = run(60)[0];
  assert.equal(two.label, "Jan 1, 2026 – Jan 2, 2026");
  assert.equal(two.models[1], 20);
  assert.equal(run(30)[0].label, "Jan 1, 2026");
  assert.equal(hx.chartBins([], "ru").length, 0);
});

test("chart scale: the peak rounded up to a half step of its power of ten", () => {
  const cases = [[1234, 1500], [97, 100], [1000, 1000], [1001, 1500], [5001, 5500], [999999, 1000000], [7, 7], [1, 1], [0, 1]];
  for (const [peak, max] of cases) assert.equal(hx.chartScaleMax(peak), max, String(peak));
  assert.deepEqual(plain(hx.chartGridValues(1500)), [375, 750, 1125, 1500]);
});

test("the smooth line passes every point and never leaves a segment's range", () => {
  const ys = [50, 10, 10, 80, 79, 0, 40];
  const pts = ys.map((y, i) => ({ x: i * 20, y }));
  const path = hx.monotonePath(pts);
  const nums = path.slice(1).split(/[C ,]/).filter(Boolean).map(Number);
  assert.deepEqual(nums.slice(0, 2), [0, 50]);
  for (let i = 0; i < pts.length - 1; i++) {
    const [c1x, c1y, c2x, c2y, x, y] = nums.slice(2 + i * 6, 8 + i * 6);
    assert.deepEqual([x, y], [pts[i + 1].x, pts[i + 1].y]);
    const lo = Math.min(pts[i].y, pts[i + 1].y);
    const hi = Math.max(pts[i].y, pts[i + 1].y);
    for (const cy of [c1y, c2y]) assert.ok(cy >= lo - 1e-9 && cy <= hi + 1e-9, `segment ${i}: ${cy} outside ${lo}..${hi}`);
    assert.ok(c1x > pts[i].x && c2x < x);
  }
  assert.equal(hx.monotonePath([{ x: 3, y: 4 }]), "M3,4");
  assert.equal(hx.monotonePath([]), "");
});

test("quota texts: numbers, units, countdowns, rows and used fractions", () => {
  const nb = "\u00a0";
  const numbers = [
    [[999, "en"], "999"], [[1234, "en"], "1.2K"], [[1234, "ru"], "1,2K"], [[2500000, "en"], "2.5M"], [[3e9, "ru"], "3B"], [[12345678, "ru"], "12,3M"],
  ];
  for (const [[n, lang], want] of numbers) assert.equal(hx.formatCompactCount(n, lang), want);
  assert.equal(hx.formatQuotaNumber(12345.67, "ru"), `12${nb}345,7`);
  const now = 1_800_000_000_000;
  const countdowns = [
    [0, "ru", "Ожидаем обновления"], [-5, "en", "Awaiting an update"], [59_500, "ru", "1м 0с"], [59_000, "en", "0m 59s"],
    [3_900_000, "en", "1h 5m"], [2 * 86400000 + 3 * 3600000, "ru", "2д 3ч"],
  ];
  for (const [ms, lang, want] of countdowns) assert.equal(hx.formatCountdown(now + ms, now, lang), want, `${ms} ${lang}`);
  const rows = [
    [{ label: "5h", used: 42, resetAt: now + 3600000 }, "ru", "42% использовано · сброс через 1ч 0м"],
    [{ label: "req", remaining: 1200, limit: 5000 }, "en", "1.2K / 5K left"],
    [{ label: "req", limit: 5000 }, "en", "limit 5K"],
    [{ label: "tok", remaining: 30 }, "ru", "30 осталось"],
    [{ label: "w", resetAt: now - 1000 }, "ru", "Ожидаем обновления"],
    [{ label: "retry", retry: true, resetAt: now + 61000 }, "en", "1m 1s"],
    [{ label: "empty" }, "en", "—"],
  ];
  for (const [row, lang, want] of rows) assert.equal(hx.quotaRowText(row, now, lang), want, row.label);
  const fractions = [
    [{ used: 42 }, 0.42], [{ used: 150 }, 1], [{ used: -3 }, 0], [{ remaining: 25, limit: 100 }, 0.75],
    [{ remaining: 150, limit: 100 }, 0], [{ remaining: 5, limit: 0 }, null], [{ limit: 100 }, null], [{ used: 20, remaining: 0, limit: 10 }, 0.2],
  ];
  for (const [row, want] of fractions) assert.equal(hx.quotaUsedFraction(row), want, JSON.stringify(row));
});

test("quota status and groups", () => {
  const cases = [
    [[{ retry: true, resetAt: 1 }], "limited"], [[{ remaining: 0, limit: 10 }], "limited"], [[{ used: 100 }], "limited"],
    [[{ used: 30 }, { remaining: 0 }], "limited"], [[{ used: 30 }], "available"], [[{ remaining: 3 }], "available"],
    [[{ label: "x", resetAt: 5 }], "unavailable"], [[], "unavailable"],
  ];
  for (const [rows, want] of cases) assert.equal(hx.quotaStatus(rows), want, JSON.stringify(rows));
  assert.deepEqual([hx.quotaStatusText("limited", "en"), hx.quotaStatusText("available", "ru"), hx.quotaStatusText("unavailable", "ru")], ["Limited", "Доступно", "Нет данных"]);
  const rows = { a: [{ label: "5h", used: 1 }], b: [{ label: "5h", used: 1 }], c: [{ label: "5h", used: 9 }] };
  const models = [
    { id: "n", keyId: "k2", providerName: "X" }, { id: "a", keyId: "k1", providerName: "OpenAI" }, { id: "b", keyId: "k1", providerName: "OpenAI" }, { id: "c", keyId: "k1", providerName: "OpenAI" },
  ];
  const groups = hx.quotaGroups(models, (m) => rows[m.id]);
  assert.deepEqual(plain(groups.map((g) => g.models.map((m) => m.id))), [["a", "b"], ["c"], ["n"]]);
});

test("statistics follow a session that changes between redraws", () => {
  const running = reply(0, { pending: "running", model: "GPT" });
  const queued = reply(0, { pending: "queued", model: "GPT" });
  const session = { id: "live", messages: [ask(at(2026, 3, 31, 9)), running, ask(at(2026, 3, 31, 9, 5)), queued] };
  const sessions = [session];
  assert.deepEqual([stats(sessions).messages, stats(sessions).replies], [2, 0]);
  // The first turn finishes in place while the second still waits.
  delete running.pending;
  Object.assign(running, { completedAt: at(2026, 3, 31, 9, 1), usage: usage(10, 5) });
  assert.deepEqual([stats(sessions).messages, stats(sessions).replies, stats(sessions).tokens], [3, 1, 15]);
  delete queued.pending;
  Object.assign(queued, { completedAt: at(2026, 3, 31, 9, 6), usage: usage(1, 1) });
  assert.deepEqual([stats(sessions).replies, stats(sessions).tokens], [2, 17]);
  session.messages.push(ask(at(2026, 3, 31, 10)));
  assert.equal(stats(sessions).messages, 5);
  // A reply stamped ahead of the clock reaches its day once that time has come.
  session.messages.push(reply(NOW + 3600000));
  assert.equal(stats(sessions).days.at(-1).date, "2026-03-31");
  assert.equal(stats(sessions, { now: NOW + 2 * 3600000 }).days.at(-1).date, "2026-04-01");
  // Another period, language or model split is computed afresh.
  assert.equal(stats(sessions, { period: "7d" }).messages, 6);
  assert.equal(stats([{ id: "u", messages: [{ role: "assistant", usage: usage(1, 1), completedAt: at(2026, 3, 31) }] }], { lang: "en" }).models[0].name, "Unknown model");
});
