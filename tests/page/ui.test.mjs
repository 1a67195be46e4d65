// The settings dialog, the dialog stack, the window chrome, the interface
// modes and the splash, driven through the page's own controls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer } from "./support/page.mjs";

async function booted(options = {}, load = {}) {
  const srv = desktopServer(options);
  const page = await loadPage(Object.assign({ handler: srv.handler }, load));
  await page.clock.advance(200);
  const doc = page.document;
  const $ = (id) => doc.getElementById(id);
  const ev = (c) => page.window.eval(c);
  const click = (id) => $(id).click();
  return { srv, page, doc, $, ev, click, clock: page.clock };
}

test("saving the settings clamps and stores the values", async () => {
  const cases = [
    { retry: "9", base: "45", steps: "1", want: [5, 30, 3] },
    { retry: "0", base: "", steps: "100", want: [3, 2, 30] },
    { retry: "", base: "abc", steps: "x", want: [3, 2, 12] },
  ];
  for (const c of cases) {
    const { $, ev, click, clock, srv, page } = await booted();
    ev(`openSettingsModal("models")`);
    const sel = $("retryCountSelect");
    sel.appendChild(page.document.createElement("option")).value = c.retry; // a value the list does not offer
    sel.value = c.retry;
    $("retryBaseSecInput").value = c.base;
    $("agentMaxStepsInput").value = c.steps;
    $("proxyUrlInput").value = "  http://127.0.0.1:3128  ";
    click("settingsSaveBtn");
    await clock.advance(200);
    assert.deepEqual([ev(`state.retryCount`), ev(`state.retryBaseSec`), ev(`state.agentMaxSteps`)], c.want);
    assert.equal(ev(`state.proxyUrl`), "http://127.0.0.1:3128");
    assert.equal(srv.saves.at(-1).body.prefs.retryCount, c.want[0]);
    assert.equal($("toast").textContent, "Settings saved");
    await clock.advance(600);
    assert.equal($("settingsModal").classList.contains("hidden"), true, "the dialog closed");
    page.window.close();
  }
});

test("the five forced-off switches stay off and hidden whatever was stored", async () => {
  const prefs = { autoFailover: true, modelFallback: true, tokenMinify: true, tokenWindow: true, tokenTrimAi: true };
  const { $, ev, page } = await booted({ data: { prefs } });
  ev(`openSettingsModal()`);
  for (const [key, id] of [["autoFailover", "autoFailover"], ["modelFallback", "modelFallback"], ["tokenMinify", "tokenMinify"], ["tokenWindow", "tokenWindow"], ["tokenTrimAi", "tokenTrimAi"]]) {
    assert.equal(ev(`state.${key}`), false, key);
    assert.equal($(`${id}Toggle`).checked, false);
    assert.equal($(`${id}Toggle`).disabled, true);
    assert.equal($(`${id}Row`).classList.contains("hidden"), true);
  }
  page.window.close();
});

test("tabs and search", async () => {
  const { $, ev, doc, page } = await booted();
  ev(`openSettingsModal("subs")`);
  const visible = () => [...doc.querySelectorAll(".settings-section")].filter((s) => !s.classList.contains("hidden")).map((s) => s.dataset.section);
  assert.deepEqual(visible(), ["models"], "subs opens models");
  const search = $("settingsSearchInput");
  search.value = "PROXY";
  search.dispatchEvent(new page.window.Event("input"));
  assert.deepEqual(visible(), ["models"]);
  const shown = [...doc.querySelectorAll('[data-section="models"] .setting-item')].filter((i) => !i.classList.contains("search-hidden"));
  assert.equal(shown.length, 1);
  assert.match(shown[0].textContent, /HTTP proxy/);
  search.value = "";
  search.dispatchEvent(new page.window.Event("input"));
  assert.deepEqual(visible(), ["models"], "an empty search brings back the current tab");
  ev(`switchSettingsTab("appearance")`);
  ev(`closeSettingsModal()`);
  ev(`openSettingsModal()`);
  assert.deepEqual(visible(), ["appearance"], "reopens on the last tab");
  page.window.close();
});

test("colours: the text field accepts only six hex digits", async () => {
  const { $, ev, clock, page } = await booted();
  ev(`openSettingsModal("appearance")`);
  const text = $("accColorText");
  for (const [input, stored] of [["#12ab9f", "#12AB9F"], ["#12ab9", "#12AB9F"], ["blue", "#12AB9F"]]) {
    text.value = input;
    text.dispatchEvent(new page.window.Event("change"));
    assert.equal(ev(`state.accHex`), stored, input);
  }
  await clock.advance(10);
  assert.equal(page.document.documentElement.style.getPropertyValue("--accent"), "#12AB9F");
  page.window.close();
});

test("theme mode system follows a light system look with paper's colours", async () => {
  const { ev, doc, page } = await booted({}, {
    beforeRun: (win) => {
      win.matchMedia = (q) => ({ matches: q.includes("light"), addEventListener() {}, removeEventListener() {} });
    },
  });
  ev(`state.themeMode = "system"; state.accHex = ""; state.themePreset = "ocean"; applyVisualPrefs()`);
  assert.equal(doc.body.classList.contains("theme-light"), true);
  assert.equal(doc.documentElement.style.getPropertyValue("--settings-active-bg"), "rgba(6, 182, 212, 0.14)");
  assert.equal(doc.getElementById("mainCanvas").style.background, "");
  page.window.close();
});

test("the dialog stack: z-order, inert page, Escape, data-noskip and focus return", async () => {
  const { $, ev, doc, clock, page } = await booted();
  const opener = $("topSettingsBtn");
  opener.focus();
  ev(`openSettingsModal()`);
  ev(`showModalShell(document.getElementById("tokenModal"))`);
  await clock.advance(100);
  assert.equal($("settingsModal").style.zIndex, "1000");
  assert.equal($("tokenModal").style.zIndex, "1002");
  assert.equal(doc.body.classList.contains("modal-locked"), true);
  assert.equal(doc.body.getAttribute("data-modal-open"), "1");
  assert.equal($("appRoot").hasAttribute("inert"), true);
  assert.equal($("settingsModal").hasAttribute("inert"), false);
  assert.equal($("tokenModal").contains(doc.activeElement), true, "focus moved into the top dialog");
  const esc = () => doc.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  $("tokenModal").dataset.noskip = "true";
  esc();
  assert.equal(ev(`modalStack.length`), 2, "data-noskip ignores Escape");
  delete $("tokenModal").dataset.noskip;
  esc();
  assert.equal(ev(`modalStack.length`), 1);
  await clock.advance(600);
  assert.equal($("tokenModal").classList.contains("hidden"), true);
  esc();
  await clock.advance(600);
  assert.equal(ev(`modalStack.length`), 0);
  assert.equal(doc.body.classList.contains("modal-locked"), false);
  assert.equal($("appRoot").hasAttribute("inert"), false);
  assert.equal(doc.activeElement, opener, "focus went back to the opener");
  page.window.close();
});

test("Tab cycles inside the top dialog", async () => {
  const { ev, doc, clock, page } = await booted();
  ev(`showModalShell(document.getElementById("tokenModal"))`);
  await clock.advance(100);
  const items = ev(`focusablesIn(document.getElementById("tokenModal"))`);
  items[items.length - 1].focus();
  const ev2 = new page.window.KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
  items[items.length - 1].dispatchEvent(ev2);
  assert.equal(ev2.defaultPrevented, true);
  assert.equal(doc.activeElement, items[0]);
  page.window.close();
});

test("a dialog over the Talix interface hides its frame until 340 ms after the last one closes", async () => {
  const { $, ev, clock, page } = await booted();
  ev(`applyInterfaceMode("talix", false)`);
  ev(`openSettingsModal()`);
  assert.equal($("talixShell").classList.contains("frame-suspended"), true);
  ev(`closeSettingsModal()`);
  await clock.advance(339);
  assert.equal($("talixShell").classList.contains("frame-suspended"), true);
  await clock.advance(1);
  assert.equal($("talixShell").classList.contains("frame-suspended"), false);
  page.window.close();
});

test("the console's frame waits for its carried page, or takes its address when that cannot load", async () => {
  for (const loads of [true, false]) {
    const { $, ev, clock, page } = await booted();
    const carried = ev(`window.__hexaforgeB64`);
    // The carried page has not come yet: the switch asks for it and the frame stays empty until it answers.
    ev(`delete window.__hexaforgeB64; window.asked = []; kelvarisLibrary = (name) => new Promise((resolve, reject) => window.asked.push({ name, resolve, reject }))`);
    $("openHexaforgeBtn").click();
    assert.equal(ev(`window.asked.map((a) => a.name).join()`), "hexaforge");
    assert.equal($("hexaShell").classList.contains("hidden"), false);
    assert.deepEqual([$("hexaFrame").getAttribute("srcdoc"), $("hexaFrame").getAttribute("src")], [null, null]);
    if (loads) ev(`window.__hexaforgeB64 = ${JSON.stringify(carried)}; window.asked[0].resolve()`);
    else ev(`window.asked[0].reject(new Error("could not load"))`);
    await clock.advance(1);
    if (loads) assert.match($("hexaFrame").getAttribute("srcdoc"), /<title>Hexaforge<\/title>/);
    else assert.deepEqual([$("hexaFrame").getAttribute("srcdoc"), $("hexaFrame").getAttribute("src")], [null, "/assets/hexaforge.html"]);
    // Back and in again: the frame keeps the document it got.
    $("hexaBackBtn").click();
    $("openHexaforgeBtn").click();
    assert.equal(ev(`window.asked.length`), 1);
    page.window.close();
  }
});

test("interface modes switch shells, body classes and the saved mode", async () => {
  const { $, ev, doc, clock, srv, page } = await booted();
  const windowCalls = () => srv.calls.filter((r) => r.url.endsWith("/api/window")).map((r) => JSON.parse(r.body).action);
  ev(`applyInterfaceMode("talix")`);
  assert.equal($("talixShell").classList.contains("hidden"), false);
  assert.equal($("talixFrame").getAttribute("src"), "/assets/obsidian-talix.html");
  assert.equal($("talixWinControls").classList.contains("hidden"), false, "window buttons in the desktop program");
  assert.equal(doc.body.classList.contains("talix-active"), true);
  $("openHexaforgeBtn").click();
  assert.equal($("talixShell").classList.contains("hidden"), true);
  assert.equal($("hexaShell").classList.contains("hidden"), false);
  assert.match($("hexaFrame").getAttribute("srcdoc"), /<title>Hexaforge<\/title>/);
  assert.deepEqual([doc.body.classList.contains("hexa-active"), doc.body.classList.contains("talix-active")], [true, false]);
  await clock.advance(200);
  assert.equal(srv.saves.at(-1).body.prefs.interfaceMode, "hexa");
  $("hexaBackBtn").click();
  assert.deepEqual([doc.body.classList.contains("hexa-active"), $("hexaShell").classList.contains("hidden")], [false, true]);
  ev(`applyInterfaceMode("bogus", false)`);
  assert.equal(ev(`state.interfaceMode`), "kelvaris");
  await clock.advance(200);
  assert.deepEqual(windowCalls(), ["notopmost", "notopmost"]);
  assert.equal(srv.saves.at(-1).body.prefs.interfaceMode, "kelvaris");
  page.window.close();
});

test("the saved mode is applied at start without saving", async () => {
  const { doc, srv, page } = await booted({ data: { prefs: { interfaceMode: "hexa" } } });
  assert.equal(doc.body.classList.contains("hexa-active"), true);
  assert.equal(srv.saves.length, 0);
  page.window.close();
});

test("window buttons post their action; the state is read 90 ms later except after close", async () => {
  const { $, clock, srv, page } = await booted();
  const reads = () => srv.calls.filter((r) => r.url.endsWith("/api/window/state")).length;
  const before = reads();
  $("winMaxBtn").click();
  await clock.advance(89);
  assert.equal(reads(), before);
  await clock.advance(1);
  assert.equal(reads(), before + 1);
  $("winCloseBtn").click();
  await clock.advance(500);
  assert.equal(reads(), before + 1, "close is not followed by a read");
  const posted = srv.calls.filter((r) => r.url.endsWith("/api/window")).map((r) => [r.headers["content-type"], r.body]);
  assert.deepEqual(posted, [["application/json", '{"action":"maximize"}'], ["application/json", '{"action":"close"}']]);
  page.window.close();
});

test("the maximise icon follows the window 140 ms after the last resize", async () => {
  let maximized = false;
  const { $, clock, srv, page } = await booted({
    extra: (req) => (req.url.endsWith("/api/window/state") ? new Response(JSON.stringify({ ok: true, maximized })) : undefined),
  });
  const reads = () => srv.calls.filter((r) => r.url.endsWith("/api/window/state")).length;
  const before = reads();
  maximized = true;
  for (let i = 0; i < 5; i++) {
    page.window.dispatchEvent(new page.window.Event("resize"));
    await clock.advance(50);
  }
  await clock.advance(89);
  assert.equal(reads(), before);
  await clock.advance(1);
  assert.equal(reads(), before + 1);
  assert.equal($("winMaxIcon").classList.contains("hidden"), true);
  assert.equal($("winRestoreIcon").classList.contains("hidden"), false);
  assert.equal($("winMaxBtn").title, "Восстановить");
  page.window.close();
});

test("splash: at least 3,100 ms after the start, forced away at 15,000 ms", async () => {
  const gone = (page) => !page.document.getElementById("appSplash");
  // Boot finished quickly: still shown until 3,100 ms, faded, removed 500 ms later.
  const quick = await loadPage({ handler: desktopServer().handler });
  await quick.clock.advance(3099);
  assert.equal(quick.document.getElementById("appSplash").style.opacity, "");
  await quick.clock.advance(1);
  assert.equal(quick.document.getElementById("appSplash").style.opacity, "0");
  assert.equal(quick.document.getElementById("appSplash").style.pointerEvents, "none");
  await quick.clock.advance(499);
  assert.equal(gone(quick), false);
  await quick.clock.advance(1);
  assert.equal(gone(quick), true);
  quick.window.close();
  // The restore never answers: the splash goes at 15,000 ms anyway.
  const stuck = await loadPage({ handler: () => new Promise(() => {}) });
  await stuck.clock.advance(14999);
  assert.equal(stuck.document.getElementById("appSplash").style.opacity, "");
  await stuck.clock.advance(1);
  assert.equal(stuck.document.getElementById("appSplash").style.opacity, "0");
  stuck.window.close();
});

test("the settings' Hexaforge button closes the settings and switches mode", async () => {
  const { $, ev, doc, clock, page } = await booted();
  ev(`openSettingsModal("integrations")`);
  $("settingsHexaforgeBtn").click();
  await clock.advance(600);
  assert.equal(ev(`modalStack.length`), 0);
  assert.equal($("settingsModal").classList.contains("hidden"), true);
  assert.equal(doc.body.classList.contains("hexa-active"), true);
  page.window.close();
});

test("without IndexedDB a custom background leaves the plain layer, silently", async () => {
  const page = await loadPage({ desktop: false, storage: { ai_chat_studio_prefs_v1: { bgPreset: "custom" } } });
  await page.clock.advance(200);
  await page.window.eval(`applyBackgroundLayer()`);
  assert.equal(page.document.getElementById("bgImage").classList.contains("hidden"), true);
  assert.equal(page.document.getElementById("bgVideo").classList.contains("hidden"), true);
  assert.deepEqual(page.errors, []);
  page.window.close();
});

test("a notice shows for 2,600 ms, leaves the layout 280 ms later, and a new one restarts both", async () => {
  const { $, ev, clock, page } = await booted();
  const toast = $("toast");
  const shown = () => [toast.classList.contains("is-visible"), toast.classList.contains("hidden")];
  ev(`showToast("one")`);
  await clock.advance(2000);
  ev(`showToast("two")`);
  await clock.advance(2599);
  assert.deepEqual(shown(), [true, false]);
  assert.equal(toast.textContent, "two");
  await clock.advance(1);
  assert.deepEqual(shown(), [false, false]);
  await clock.advance(280);
  assert.deepEqual(shown(), [false, true]);
  page.window.close();
});

test("custom drop-downs: fixed widths, enabled options, cycling keys, change events", async () => {
  const { $, ev, doc, page } = await booted();
  const widths = ["retryCountSelect", "fontFamilySelect", "fontSizeSelect", "themePresetSelect", "tmScopeSelect"].map(
    (id) => $(id).nextElementSibling.style.width
  );
  assert.deepEqual(widths, ["120px", "220px", "88px", "170px", "280px"]);
  ev(`openSettingsModal("models")`);
  const select = $("retryCountSelect");
  select.options[1].disabled = true;
  const button = select.nextElementSibling;
  const menu = button.nextElementSibling;
  let changes = 0;
  select.addEventListener("change", () => changes++);
  button.click();
  assert.equal(menu.classList.contains("hidden"), false);
  const items = () => [...menu.querySelectorAll(".app-select-option")];
  assert.deepEqual(items().map((i) => i.lastElementChild.textContent), ["1", "3", "4", "5"], "disabled options are left out");
  assert.equal(doc.activeElement.getAttribute("aria-selected"), "true");
  const first = items()[0];
  ev(`syncAppSelect(el.retryCountSelect); applyVisualPrefs()`);
  select.options[0].setAttribute("data-touched", "1");
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(items()[0], first, "a re-sync with nothing changed keeps the items under the pointer");
  select.options[0].textContent = "one";
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(items()[0].lastElementChild.textContent, "one", "a changed option shows at once");
  assert.equal(doc.activeElement.getAttribute("aria-selected"), "true", "the rebuilt menu keeps its focused item");
  const key = (k) => doc.activeElement.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: k, bubbles: true }));
  key("End");
  key("ArrowDown");
  assert.equal(doc.activeElement, items()[0], "ArrowDown from the last wraps to the first");
  key("ArrowUp");
  assert.equal(doc.activeElement, items()[3]);
  doc.activeElement.click();
  assert.equal(select.value, "5");
  assert.equal(changes, 1);
  assert.equal(menu.classList.contains("hidden"), true);
  assert.equal(button.textContent.startsWith("5"), true);
  page.window.close();
});

test("View menu, sidebar and agent roles", async () => {
  const { $, ev, doc, clock, srv, page } = await booted();
  $("menuViewBtn").click();
  assert.equal($("viewMenu").classList.contains("hidden"), false);
  assert.equal($("viewShowChatsBtn").getAttribute("aria-checked"), "true");
  $("viewShowChatsBtn").click();
  assert.equal(doc.body.classList.contains("sidebar-desktop-hidden"), true, "wide window: the saved flag hides the sidebar");
  $("viewShowAgentsBtn").click();
  assert.equal(doc.body.classList.contains("agents-panel-collapsed"), false);
  ev(`state.chatPanelPct = 70`);
  $("viewRestoreLayoutBtn").click();
  assert.deepEqual([ev(`state.sidebarVisible`), ev(`state.agentsPanelOpen`), ev(`state.chatPanelPct`)], [true, false, 50]);
  assert.equal($("viewMenu").classList.contains("hidden"), true);
  doc.querySelector('#agentRoleChips [data-role-id="tester"]').click();
  assert.equal($("toast").textContent, "Role added: Tester · writes tests and checks scenarios");
  doc.querySelector('#agentRoleChips [data-role-id="tester"]').click();
  assert.equal($("toast").textContent, "Role removed: Tester");
  $("agentRolesClear").click();
  assert.equal($("toast").textContent, "Roles reset — the planner will assign them itself");
  ev(`state.agentCount = 4`);
  $("agentCountInc").click();
  assert.equal($("agentCountVal").textContent, "5");
  assert.equal($("toast").textContent, "Agents per task: 5 · or /agent N");
  await clock.advance(200);
  assert.equal(srv.saves.at(-1).body.prefs.agentCount, 5);
  page.window.innerWidth = 600;
  $("openSidebarBtn").click();
  assert.equal($("sidebar").classList.contains("sidebar-mobile-open"), true, "narrow window: an overlay");
  assert.equal(ev(`state.sidebarVisible`), true, "the saved flag is left alone");
  page.window.close();
});

// The snow on fake canvases of the window's size, with a fake desktop bridge:
// frames of the full canvas are counted with where each flake was drawn.
async function snowPage() {
  const listeners = new Set();
  const frames = [];
  const page = await loadPage({
    handler: desktopServer().handler,
    beforeRun(win) {
      win.requestAnimationFrame = (callback) => win.setTimeout(() => callback(win.performance.now()), 16);
      for (const [name, size] of [["clientWidth", 1280], ["clientHeight", 820]]) {
        Object.defineProperty(win.HTMLCanvasElement.prototype, name, { get: () => size, configurable: true });
      }
      win.HTMLCanvasElement.prototype.getContext = function getContext() {
        const canvas = this;
        let current = null;
        const noop = () => {};
        return new Proxy(
          {},
          {
            get(_, key) {
              if (key === "canvas") return canvas;
              if (key === "createRadialGradient") return () => ({ addColorStop: noop });
              if (key === "clearRect") {
                return () => {
                  if (canvas.id !== "snowCanvasFull") return;
                  current = [];
                  frames.push(current);
                };
              }
              if (key === "drawImage") return (image, x, y) => current && current.push([Math.round(x), Math.round(y)]);
              return noop;
            },
            set: () => true,
          },
        );
      };
      win.kelvarisBrowserNative = Object.freeze({
        call: () => Promise.resolve({ ok: true }),
        subscribe(listener) {
          listeners.add(listener);
          return () => listeners.delete(listener);
        },
      });
    },
  });
  const state = (id, loading) => {
    for (const listener of listeners) listener({ kind: "kelvaris.browser", event: "state", id, url: "", title: "", loading, canGoBack: false, canGoForward: false, error: "" });
  };
  const asked = (id) => page.document.dispatchEvent(new page.window.CustomEvent("kelvaris-browser-load", { detail: id }));
  // Frames drawn while `ms` pass.
  const during = async (ms) => {
    const before = frames.length;
    await page.clock.advance(ms);
    return frames.slice(before);
  };
  await page.clock.advance(500);
  return { page, frames, state, asked, during };
}

test("the snow holds still while a browser tab loads, and goes on from where it stood", async () => {
  const { frames, state, asked, during } = await snowPage();
  const steady = await during(1000);
  assert.ok(steady.length >= 15 && steady.length <= 21, `${steady.length} frames a second`);

  // Asked by the page: held through the state sent with the reply (before the
  // load) and the load itself; the frame after it moves nothing.
  const lastBefore = frames[frames.length - 1];
  asked("t1");
  state("t1", false);
  assert.deepEqual(await during(200), []);
  state("t1", true);
  assert.deepEqual(await during(100), []);
  state("t1", false);
  const resumed = await during(20);
  assert.equal(resumed.length, 1, "the next frame comes at once");
  assert.deepEqual(resumed[0], lastBefore);
  assert.ok((await during(500)).length >= 8);

  // A load the tab starts by itself (a link in it) holds too.
  state("t2", true);
  assert.deepEqual(await during(200), []);
  state("t2", false);
  assert.equal((await during(20)).length, 1);

  // A load that never reports its end, or a refused one, holds 400 ms at most.
  asked("t3");
  assert.deepEqual(await during(390), []);
  assert.ok((await during(100)).length >= 1);
  state("t4", true);
  await during(200);
  asked("t5");
  assert.deepEqual(await during(390), [], "the longest hold decides");
  assert.ok((await during(100)).length >= 1);
});
