// The desktop update in the page: what each reply of the check and the install
// does to the badge, the settings status, the notices and the offered build,
// and the automatic schedule.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

// Every text in both languages: [Russian, English].
const T = {
  available: ["Доступна версия 1.3.0", "Available version 1.3.0"],
  upToDate: ["Установлена последняя версия", "You are up to date"],
  checking: ["Проверяем обновления…", "Checking for updates…"],
  downloading: ["Загрузка и проверка пакета…", "Downloading and verifying…"],
  cancelled: ["Установка отменена", "Installation cancelled"],
  unpublished: ["Канал обновлений пока не опубликован", "The update feed has not been published yet"],
  failed: ["Не удалось проверить подпись. Установка заблокирована.", "Verification failed. Installation blocked."],
  network: ["Не удалось проверить обновления. Повторите позже.", "Could not check for updates. Try again later."],
  update: ["Обновить", "Update"],
  check: ["Проверить обновления", "Check for updates"],
};
const en = (key) => T[key][1];

// replies: what "/api/update/..." answers, in turn (the last one repeats).
async function booted({ replies = [], desktop = true, gate } = {}) {
  const updates = [];
  let turn = 0;
  const srv = desktopServer({
    extra: async (req) => {
      const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
      if (!desktop && path === "/api/info") return json({ isDesktop: false });
      if (!path.startsWith("/api/update/")) return undefined;
      updates.push({ method: req.method, path, body: req.body, at: req.at, cache: req.cache });
      if (gate) await gate;
      const reply = replies[Math.min(turn++, replies.length - 1)];
      return json(reply);
    },
  });
  const page = await loadPage({ desktop, handler: srv.handler });
  await page.clock.advance(200);
  const ev = (code) => page.window.eval(code);
  const view = () => ({
    badge: !page.document.getElementById("updateBadge").classList.contains("hidden"),
    status: page.document.getElementById("desktopUpdateStatus").textContent,
    button: page.document.getElementById("updateDesktop").textContent,
    disabled: page.document.getElementById("updateDesktop").disabled,
    toast: page.document.getElementById("toast").classList.contains("hidden") ? "" : page.document.getElementById("toast").textContent,
    build: ev("updateBuild"),
    busy: ev("updateBusy"),
  });
  return { srv, page, ev, updates, view, clock: page.clock };
}

test("desktopUpdate: each reply's badge, status, notice and offered build, in both languages", async () => {
  const cases = [
    { name: "manual check finds a build", reply: { ok: true, available: true, version: "1.3.0", build: 3 },
      want: { badge: true, status: "available", toast: "", build: 3, button: "update" }, path: "/api/update/check" },
    { name: "manual check finds nothing", reply: { ok: true, available: false, version: "1.0", build: 2 },
      want: { badge: false, status: "upToDate", toast: "upToDate", build: 0, button: "check" } },
    { name: "automatic check finds nothing: no notice", manual: false, reply: { ok: true, available: false, version: "1.0", build: 2 },
      want: { badge: false, status: "upToDate", toast: "", build: 0 } },
    { name: "automatic check with a build offered only checks", manual: false, offered: 3,
      reply: { ok: true, available: true, version: "1.3.0", build: 4 },
      want: { badge: true, status: "available", build: 4 }, path: "/api/update/check" },
    { name: "unpublished feed", reply: { ok: false, error: "unpublished" },
      want: { badge: false, status: "unpublished", toast: "unpublished", build: 0 } },
    { name: "verification failed, automatic: no notice", offered: 3, manual: false, reply: { ok: false, error: "verification_failed" },
      want: { badge: false, status: "failed", toast: "", build: 0, button: "check" } },
    { name: "a failure without its error is a network one", reply: { ok: false },
      want: { status: "network", toast: "network" } },
    { name: "busy is reported like the network", reply: { ok: false, error: "busy" }, want: { status: "network" } },
    { name: "install answered No", offered: 3, reply: { ok: true, cancelled: true },
      want: { badge: true, status: "cancelled", build: 3, button: "update" },
      path: "/api/update/install", body: { build: 3 } },
    { name: "install started: the program is closing", offered: 3, reply: { ok: true, installing: true },
      want: { status: "downloading", build: 3, disabled: false }, path: "/api/update/install" },
    { name: "install failed", offered: 3, reply: { ok: false, error: "verification_failed" },
      want: { badge: false, status: "failed", build: 0 } },
  ];
  const texts = new Set(["status", "toast", "button"]);
  for (const [lang, index] of [["ru", 0], ["en", 1]]) {
    for (const c of cases) {
      const { ev, view, updates, clock, page } = await booted({ replies: [c.reply] });
      ev(`state.lang = "${lang}"`);
      if (c.offered) ev(`updateBuild = ${c.offered}; el.updateBadge.classList.remove("hidden")`);
      ev(`desktopUpdate(${c.manual === false ? "false" : ""})`);
      await clock.advance(10);
      const got = view();
      const label = `${lang} ${c.name}`;
      for (const [key, value] of Object.entries(c.want)) {
        const expected = texts.has(key) && value ? T[value][index] : value;
        assert.deepEqual(got[key], expected, `${label}: ${key}`);
      }
      assert.equal(got.busy, false, label);
      assert.equal(updates.length, 1, label);
      if (c.path) assert.equal(updates[0].path, c.path, label);
      if (c.body) assert.deepEqual(JSON.parse(updates[0].body), c.body, label);
      page.window.close();
    }
  }
});

test("an install saves the page state first; a run in progress blocks another", async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const { srv, ev, view, updates, clock, page } = await booted({ replies: [{ ok: true, cancelled: true }], gate });
  srv.calls.length = 0;
  srv.saves.length = 0;
  ev(`updateBuild = 7; state.agentCount = 3; saveAll()`);
  ev(`desktopUpdate()`);
  await clock.advance(10);
  assert.deepEqual(view().busy, true);
  assert.equal(view().disabled, true);
  assert.equal(view().status, en("downloading"));
  ev(`desktopUpdate(); window.checkKelvarisUpdate()`);
  await clock.advance(10);
  const order = srv.calls.filter((r) => r.method === "POST").map((r) => new URL(r.url, "http://x/").pathname);
  assert.deepEqual(order, ["/api/state", "/api/update/install"]);
  assert.equal(srv.saves[0].body.prefs.agentCount, 3);
  assert.equal(updates.length, 1);
  release();
  await clock.advance(10);
  assert.equal(view().status, en("cancelled"));
  assert.equal(view().disabled, false);
  page.window.close();
});

test("a check sends no-store and shows its progress", async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const { ev, view, clock, page } = await booted({ replies: [{ ok: true, available: false, version: "1", build: 1 }], gate });
  ev(`window.checkKelvarisUpdate()`);
  await clock.advance(10);
  assert.equal(view().status, en("checking"));
  assert.equal(view().disabled, true);
  release();
  await clock.advance(10);
  const sent = page.requests.filter((r) => r.url.includes("/api/update/check"));
  assert.equal(sent.length, 1);
  assert.equal(sent[0].method, "GET");
  assert.equal(sent[0].cache, "no-store");
  assert.equal(view().status, en("upToDate"));
  page.window.close();
});

test("automatic checks: 4.5 s after start, then every 6 hours, never installing", async () => {
  const { updates, clock, page } = await booted({ replies: [{ ok: true, available: true, version: "1.3.0", build: 3 }] });
  const sixHours = 6 * 60 * 60 * 1000;
  await clock.advance(4500 - 200 - 1);
  assert.equal(updates.length, 0);
  await clock.advance(1);
  assert.equal(updates.length, 1);
  const firstAt = updates[0].at;
  // Walking six hours through every timer of the page takes too long: the
  // next check's timer is found among the pending ones and run at its time.
  for (const round of [2, 3]) {
    const next = [...clock.timers.entries()].filter(([, t]) => t.delay === sixHours);
    assert.equal(next.length, 1, `one pending check before round ${round}`);
    const [id, timer] = next[0];
    assert.equal(timer.due, firstAt + (round - 1) * sixHours);
    clock.timers.delete(id);
    // The page's other intervals skip the stretch jumped over, as after a
    // sleep, instead of firing once per period of six hours.
    for (const t of clock.timers.values()) {
      const period = Math.max(1, t.delay);
      if (t.repeat && t.due < timer.due) t.due += Math.ceil((timer.due - t.due) / period) * period;
    }
    clock.now = timer.due;
    timer.fn(...timer.args);
    await clock.advance(10);
    assert.equal(updates.length, round);
  }
  assert.deepEqual(updates.map((u) => u.path), ["/api/update/check", "/api/update/check", "/api/update/check"]);
  page.window.close();
});

test("outside the desktop program nothing is checked", async () => {
  const { ev, updates, clock, page } = await booted({ desktop: false, replies: [{ ok: true }] });
  ev(`desktopUpdate()`);
  await clock.advance(5000);
  assert.equal(updates.length, 0);
  page.window.close();
});
