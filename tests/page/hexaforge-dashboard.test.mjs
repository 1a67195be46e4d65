// The Hexaforge home dashboard in jsdom with a scripted host and the fake
// clock: the overview from a stored history, the models legend and chart, the
// quotas grid and its countdowns, and the context gauge.
process.env.TZ = "UTC";

import { test } from "node:test";
import assert from "node:assert/strict";
import { hexaFrame, fakeHost, catalogWith, deferred, MODEL_A, MODEL_B } from "./support/hexaforge.mjs";

const HOUR = 3600000;

// A history stored before the frame loads; times relative to the fake clock's
// start (the frame's Date.now).
function history(now) {
  const reply = (t, extra = {}) => Object.assign({ role: "assistant", text: "a", model: "GPT 6.3 Astra", modelId: MODEL_A.id, keyId: MODEL_A.keyId, completedAt: t }, extra);
  return {
    chats: [
      {
        id: "c1",
        title: "One",
        messages: [
          { role: "user", text: "q", createdAt: now - 2 * HOUR },
          reply(now - 2 * HOUR + 5000, { usage: { promptTokens: 1200, completionTokens: 300, cachedTokens: 600, cacheInputTokens: 1200 }, effort: "High" }),
          { role: "user", text: "q2", createdAt: now - HOUR },
          reply(now - HOUR + 5000, { usage: { promptTokens: 50, completionTokens: 50, estimated: true } }),
        ],
      },
    ],
    pinned: [],
    agents: [{ id: "agent_1", title: "t", role: "Code", messages: [reply(now - 26 * HOUR, { model: "Claude Opus 5.5", usage: { promptTokens: 10, completionTokens: 10 } })] }],
    projects: [{ id: "p1", name: "Site", chats: [{ id: "pc1", title: "P", messages: [{ role: "user", text: "x", createdAt: now - 3 * HOUR }] }] }],
    sessionUsage: [{ id: "secondary_1", messages: [{ role: "user", createdAt: now - 4 * HOUR }] }],
  };
}

async function frame(answers = {}, options = {}) {
  const start = 1_750_000_000_000; // the fake clock's start
  const fake = fakeHost(Object.assign({ hexaReadHistory: () => history(start) }, answers));
  const f = await hexaFrame(Object.assign({ host: fake.host }, options));
  // jsdom lays the frame out only once it has loaded: the first tick draws.
  await f.clock.advance(1000);
  const cards = () => [...f.doc.querySelectorAll("#dashCards .hx-stat")].map((c) => [...c.children].map((n) => n.textContent));
  return { f, fake, cards };
}

test("overview: six cards, footnote, heat map and filter from the stored chats", async () => {
  const { f, cards } = await frame();
  assert.deepEqual(cards(), [
    ["Сессии", "4", "Hexaforge"],
    ["Сообщения", "7"],
    ["Токены", "1,5K", "1,2K вх. · 310 вых."],
    ["Активные дни", "2"],
    ["Попадание в кэш", "50%", "600 / 1,2K"],
    ["Любимая модель", "GPT 6.3 Astra (High)"],
  ]);
  assert.equal(f.doc.querySelector("#dashCards .hx-stat:nth-child(3) .hx-stat-value").title, "1\u00a0520");
  assert.equal(f.$("dashFootnote").textContent, "Чаты на устройстве · Расход известен для 2 / 3 ответов");
  const rects = f.doc.querySelectorAll("#dashHeatMap rect");
  assert.equal(rects.length, 189);
  assert.equal(f.doc.querySelectorAll("#dashHeatMap rect.hx-heat-on").length, 2);
  assert.match(f.$("dashHeatSummary").textContent, /^Пик активности · .+ · 6 сообщ\.$/);
  const on = f.doc.querySelector("#dashHeatMap rect.hx-heat-on:last-of-type") || [...f.doc.querySelectorAll("#dashHeatMap rect.hx-heat-on")].pop();
  on.dispatchEvent(new f.win.MouseEvent("mouseover", { bubbles: true }));
  assert.match(f.$("dashHeatHover").textContent, / · 6 сообщ\. · 1,5K токенов$/);

  const filter = f.$("dashProjectFilter");
  assert.deepEqual([...filter.options].map((o) => [o.value, o.textContent]), [["all", "Все проекты"], ["none", "Без проекта"], ["project:Site", "Site"]]);
  filter.value = "project:Site";
  filter.dispatchEvent(new f.win.Event("change"));
  assert.deepEqual(cards()[0].slice(0, 2), ["Сессии", "1"]);
  assert.equal(f.$("dashFootnote").textContent, "Чаты на устройстве");
  f.click(f.doc.querySelector('[data-dash-period="7d"]'));
  assert.equal(f.evaluate("state.timeframe"), "7d");
  assert.deepEqual(f.errors, []);
});

test("a redraw while the frame is hidden waits until it is shown again", async () => {
  const { f, cards } = await frame();
  const frameEl = f.parent.document.getElementById("hexaFrame");
  frameEl.dataset.hidden = "1";
  f.evaluate(`hexaData.chats[0].messages.push({ role: "user", text: "late", createdAt: Date.now() - 1000 })`);
  f.win.refreshUsageDashboard();
  assert.equal(cards()[1][1], "7");
  await f.clock.advance(3000);
  assert.equal(cards()[1][1], "7", "nothing is drawn while hidden");
  delete frameEl.dataset.hidden;
  await f.clock.advance(1000);
  assert.equal(cards()[1][1], "8");
});

test("models tab: legend in token order, show more and less, stacked chart with hover", async () => {
  const names = ["M1", "M2", "M3", "M4", "M5", "M6", "M7", "<img src=x onerror=alert(1)>"];
  const start = 1_750_000_000_000;
  const chats = names.map((name, i) => ({
    id: `m${i}`,
    messages: [{ role: "assistant", model: name, completedAt: start - (i + 1) * 86400000, usage: { promptTokens: 100 * (i + 1), completionTokens: 10 } }],
  }));
  const { f } = await frame({ hexaReadHistory: () => ({ chats }) });
  const wrap = f.$("dashChartWrap");
  Object.defineProperty(wrap, "clientWidth", { value: 600, configurable: true });
  f.click(f.doc.querySelector('[data-dash-tab="models"]'));
  const legend = () => [...f.doc.querySelectorAll("#dashLegend .hx-legend-name")].map((n) => n.textContent);
  assert.deepEqual(legend(), [names[7], "M7", "M6", "M5", "M4", "M3"]);
  assert.equal(f.doc.querySelector("#dashLegend .hx-legend-dot").style.background, "rgb(39, 196, 213)");
  assert.equal(f.$("dashLegendMore").textContent, "Показать ещё 2");
  f.click(f.$("dashLegendMore"));
  assert.equal(legend().length, 8);
  assert.equal(f.$("dashLegendMore").textContent, "Свернуть");
  assert.equal(f.doc.querySelectorAll("#dashLegend img").length, 0, "a model name is text");

  const bars = [...f.doc.querySelectorAll("#dashChart .hx-chart-bars path")];
  assert.equal(bars.length, 8, "one path per model");
  assert.deepEqual(bars.map((b) => b.getAttribute("d").split("M").length - 1), [1, 1, 1, 1, 1, 1, 1, 1]);
  assert.equal(f.doc.querySelectorAll("#dashChart .hx-chart-grid line").length, 5);
  assert.ok(f.doc.querySelector("#dashChart .hx-chart-line").getAttribute("d").startsWith("M"));
  assert.equal(f.doc.querySelector("#dashChart .hx-chart-peak text").textContent, "810");
  const hit = f.doc.querySelectorAll("#dashChart .hx-chart-hits rect")[0];
  hit.dispatchEvent(new f.win.MouseEvent("mousemove", { bubbles: true, clientX: 60 }));
  const tip = f.$("dashChartTip");
  assert.equal(f.shown("dashChartTip"), true);
  assert.equal(tip.querySelectorAll("img").length, 0);
  assert.deepEqual([...tip.children].map((n) => n.textContent), [tip.firstChild.textContent, "810 токенов", `${names[7]}: 810`]);
  assert.equal(f.$("dashQuotaCard").textContent, "Выберите модельПровайдер ещё не сообщил квоты.");
  assert.deepEqual(f.errors, []);
});

test("quotas tab: groups, status, live countdowns, rebuilt only on change, forced refresh", async () => {
  let rowsA = [{ label: "5h", used: 40, resetAt: 1_750_000_000_000 + 90000 }];
  const pending = deferred();
  const { f, fake } = await frame({
    hexaCatalog: () => catalogWith([MODEL_A, MODEL_B]),
    hexaStatus: () => Promise.resolve(catalogWith([MODEL_A, MODEL_B])),
    hexaQuotas: (keyId) => (keyId === MODEL_A.keyId ? rowsA : []),
    hexaRefreshQuotas: (force) => (force ? pending.promise : undefined),
  });
  f.click(f.doc.querySelector('[data-dash-tab="quotas"]'));
  assert.deepEqual(fake.named("hexaRefreshQuotas"), [[false]]);
  const groups = () => [...f.doc.querySelectorAll("#quotaGrid .hx-quota-group")];
  assert.deepEqual(groups().map((g) => g.querySelector(".hx-quota-status").textContent), ["Доступно", "Нет данных"]);
  assert.equal(groups()[0].querySelector(".hx-quota-group-title").textContent, "GPT 6.3 AstraOpenAI");
  assert.equal(groups()[0].querySelector(".hx-quota-left").textContent, "60% осталось");
  assert.equal(parseFloat(groups()[0].querySelector(".hx-quota-bar-fill").style.width), 60);
  const countdown = groups()[0].querySelector(".hx-quota-countdown");
  assert.equal(countdown.textContent, "1м 29с");
  const first = groups()[0];
  await f.clock.advance(1000);
  assert.equal(groups()[0], first, "an unchanged grid is not rebuilt");
  assert.equal(countdown.textContent, "1м 28с");
  rowsA = [{ label: "5h", used: 100, resetAt: 1_750_000_000_000 + 90000 }];
  await f.clock.advance(1000);
  assert.notEqual(groups()[0], first);
  assert.equal(groups()[0].querySelector(".hx-quota-status").textContent, "Лимит");

  f.click(f.$("quotaRefreshBtn"));
  assert.deepEqual(fake.named("hexaRefreshQuotas").at(-1), [true]);
  assert.ok(f.$("quotaRefreshBtn").classList.contains("hx-spinning"));
  pending.resolve();
  await f.settle();
  assert.ok(!f.$("quotaRefreshBtn").classList.contains("hx-spinning"));
  assert.deepEqual(f.errors, []);
});

test("quotas tab without connected models asks to connect a provider", async () => {
  const { f } = await frame({}, { lang: "en" });
  f.click(f.doc.querySelector('[data-dash-tab="quotas"]'));
  assert.equal(f.$("quotaGrid").textContent, "Connect a provider to see quotas");
});

test("context gauge: quota fraction, context use of the open conversation, popover and vial", async () => {
  let rows = [];
  const { f, fake } = await frame({
    hexaCatalog: () => catalogWith([MODEL_A, MODEL_B]),
    hexaStatus: () => Promise.resolve(catalogWith([MODEL_A, MODEL_B])),
    hexaQuotas: () => rows,
  });
  assert.equal(f.$("contextGaugeText").textContent, "—");
  f.click(f.$("contextGauge"));
  assert.equal(f.shown("usagePopover"), true);
  assert.ok(fake.named("hexaRefreshQuotas").length >= 1, "opening the popover refreshes quotas");
  assert.equal(f.$("usagePopPercent").textContent, "—");
  assert.equal(f.$("usageVial").title, "Нет данных об остатке квоты");
  assert.equal(f.$("usagePopContext").textContent, "Контекст: — / 400\u00a0000 токенов");

  rows = [{ label: "weekly", remaining: 75, limit: 100, resetAt: 1_750_000_000_000 + 3 * HOUR }];
  f.evaluate(`state.activeConvId = "c1"`);
  await f.clock.advance(1000);
  assert.equal(f.$("contextGaugeText").textContent, "25%");
  assert.equal(f.$("contextGaugeRow").textContent, "75 / 100 осталось · сброс через 2ч 59м");
  assert.equal(f.$("contextGaugeArc").getAttribute("stroke-dasharray"), "25.0 100");
  assert.equal(f.$("usagePopPercent").textContent, "25% использовано");
  assert.equal(f.$("usagePopRow").textContent, "weekly");
  // The newest reply of the open chat on the same key and model has no usage.
  assert.equal(f.$("usagePopContext").textContent, "Контекст: — / 400\u00a0000 токенов");
  f.evaluate(`hexaData.chats[0].messages[3].usage = { promptTokens: 1234, completionTokens: 1 }`);
  await f.clock.advance(1000);
  assert.equal(f.$("usagePopContext").textContent, "Контекст: 1\u00a0234 / 400\u00a0000 токенов");
  assert.equal(f.$("usagePopModel").textContent, "GPT 6.3 Astra");
  assert.match(f.$("usagePopCard").textContent, /weekly75 \/ 100 осталось · сброс через 2ч 59м/);
  f.click(f.$("usageVial"));
  assert.ok(f.$("usageVial").classList.contains("hx-splash"));
  f.key(f.doc.body, "Escape");
  assert.equal(f.shown("usagePopover"), false);
  assert.deepEqual(f.errors, []);
});
