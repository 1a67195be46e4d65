// Browser tabs: a native browser view laid over a rectangle of the panel and
// driven through the host's bridge; without the bridge, an inline frame.

const BROWSER_FRAME_SANDBOX = "allow-scripts allow-forms allow-same-origin allow-popups allow-downloads";

// The address the user typed, as the URL the tab may open. Bare host names get
// a scheme: http for this machine's own names, https for the rest. Returns
// {url} or {error} with "empty", "invalid" or "outside".
function browserAddress(text, pageOrigin) {
  let value = String(text || "").trim();
  if (!value) return { error: "empty" };
  const hasScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(value);
  // "host:8080" is a host and a port, "mailto:x" a scheme of its own.
  const hasPrefix = /^[a-z][\w+.-]*:/i.test(value.replace(/:\d+/g, ""));
  if (!hasScheme && !hasPrefix) {
    const local = /^(localhost|127\.0\.0\.1|\[::1\])(:|\/|$)/i.test(value);
    value = (local ? "http://" : "https://") + value;
  }
  let url;
  try {
    url = new URL(value);
  } catch {
    return { error: "invalid" };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { error: "outside" };
  if (url.username || url.password) return { error: "outside" };
  if (url.origin === pageOrigin) return { error: "outside" };
  return { url: url.href };
}

const BROWSER_STYLE = `
.wb-browser { display: flex; flex-direction: column; gap: 6px; min-height: 0; height: 100%; }
.wb-browser-bar { display: flex; align-items: center; gap: 4px; }
.wb-browser-bar input { flex: 1 1 auto; min-width: 0; }
.wb-browser-status { font-size: 12px; opacity: .75; min-height: 1.2em; }
.wb-browser-surface { flex: 1 1 auto; min-height: 200px; position: relative; border-radius: 8px; overflow: hidden; background: rgba(127,127,127,.08); }
.wb-browser-surface iframe { position: absolute; inset: 0; width: 100%; height: 100%; border: 0; background: #fff; }
`;

function workbenchBrowsers(wb) {
  // The last layout sent: the tab id with its bounds, or "hidden". Nothing is
  // shown when the page starts.
  let lastLayout = "hidden";
  let frameRequest = 0;
  let subscribed = false;
  let watching = false;
  let observer = null;
  let observedSurface = null;

  const bridge = () => window.kelvarisBrowserNative || null;
  const refusals = {
    empty: () => wb.L("Введите адрес сайта", "Enter a website address"),
    invalid: () => wb.L("Некорректный адрес сайта", "Invalid website address"),
    outside: () => wb.L("Укажите HTTP/HTTPS-адрес сайта вне Kelvaris", "Use an HTTP/HTTPS website address outside Kelvaris"),
  };

  function call(action, args) {
    const native = bridge();
    if (!native) {
      return Promise.reject(
        new Error(wb.L("Встроенный браузер доступен в десктоп-приложении", "The embedded browser is available in the desktop app"))
      );
    }
    return native.call(action, args);
  }

  function addStyle() {
    if (document.getElementById("workbenchBrowserStyle")) return;
    const sheet = document.createElement("style");
    sheet.id = "workbenchBrowserStyle";
    sheet.textContent = BROWSER_STYLE;
    document.head.appendChild(sheet);
  }

  function fields(tab) {
    if (tab.urlDraft !== undefined) return;
    Object.assign(tab, {
      url: tab.url || "",
      urlDraft: tab.url || "",
      addressDirty: false,
      browserReady: false,
      browserStarting: false,
      browserNavigated: false,
      browserState: null,
      browserTitle: "",
      browserError: "",
      previewFrame: null,
    });
  }

  // The status line, by priority: an error, loading, a navigation that showed
  // nothing, an address, the prompt.
  function statusText(tab) {
    const state = tab.browserState;
    const error = tab.browserError || (state && state.error) || "";
    if (error) return wb.translate(error);
    if (state && state.loading) return wb.L("Загрузка…", "Loading…");
    if (!bridge() && tab.url) {
      return wb.L(
        "Предпросмотр: для сайтов с запретом встраивания используйте десктоп-браузер или внешнее окно.",
        "Preview: sites that block embedding need the desktop browser or an external window."
      );
    }
    if (tab.browserNavigated && state && (!state.url || state.url === "about:blank")) {
      return wb.L("Не удалось открыть страницу. Проверьте адрес и соединение.", "Could not open the page. Check its address and connection.");
    }
    if (tab.url) return wb.L("Готово", "Ready");
    return wb.L("Введите адрес сайта и нажмите Enter", "Enter a website address and press Enter");
  }

  // Brings a drawn tab's toolbar in line with its record.
  function sync(tab) {
    const parts = tab.browserParts;
    if (!parts || !parts.box.isConnected) return;
    const state = tab.browserState || {};
    parts.back.disabled = !state.canGoBack;
    parts.forward.disabled = !state.canGoForward;
    parts.reload.textContent = state.loading ? "×" : "↻";
    if (!tab.addressDirty && parts.address.value !== tab.urlDraft) parts.address.value = tab.urlDraft;
    parts.status.textContent = statusText(tab);
  }

  function fail(tab, error) {
    tab.browserError = error && error.message ? error.message : String(error);
    sync(tab);
  }

  function ensureNative(tab) {
    if (tab.browserReady || tab.browserStarting || tab.closed || !bridge()) return;
    tab.browserStarting = true;
    call("create", { id: tab.id }).then(
      () => {
        tab.browserStarting = false;
        if (tab.closed) {
          call("close", { id: tab.id }).catch(() => {});
          return;
        }
        tab.browserReady = true;
        if (tab.url && !tab.browserNavigated) navigateNative(tab);
        place();
      },
      (error) => {
        tab.browserStarting = false;
        if (!tab.closed) fail(tab, error);
      }
    );
  }

  function navigateNative(tab) {
    tab.browserNavigated = true;
    tab.browserError = "";
    sync(tab);
    call("navigate", { id: tab.id, url: tab.url }).catch((error) => {
      if (!tab.closed) fail(tab, error);
    });
  }

  function showFrame(tab) {
    const parts = tab.browserParts;
    if (!parts || !tab.url) return;
    let frame = tab.previewFrame;
    if (!frame) {
      frame = document.createElement("iframe");
      frame.setAttribute("sandbox", BROWSER_FRAME_SANDBOX);
      frame.setAttribute("referrerpolicy", "no-referrer");
      frame.title = wb.L("Браузер", "Browser");
      tab.previewFrame = frame;
    }
    if (frame.getAttribute("src") !== tab.url) frame.setAttribute("src", tab.url);
    if (frame.parentNode !== parts.surface) parts.surface.replaceChildren(frame);
  }

  function go(tab, text) {
    const result = browserAddress(text, location.origin);
    if (result.error) {
      fail(tab, new Error(refusals[result.error]()));
      return;
    }
    tab.url = result.url;
    tab.urlDraft = result.url;
    tab.addressDirty = false;
    tab.browserError = "";
    if (!bridge()) {
      tab.browserNavigated = true;
      showFrame(tab);
      sync(tab);
      return;
    }
    if (tab.browserReady) navigateNative(tab);
    else {
      tab.browserNavigated = false;
      ensureNative(tab);
      sync(tab);
    }
  }

  function command(tab, action) {
    tab.browserError = "";
    call(action, { id: tab.id }).catch((error) => {
      if (!tab.closed) fail(tab, error);
    });
    sync(tab);
  }

  function toolButton(text, label, onClick) {
    const node = document.createElement("button");
    node.type = "button";
    node.className = "wb-btn";
    node.textContent = text;
    node.title = label;
    node.setAttribute("aria-label", label);
    node.addEventListener("click", onClick);
    return node;
  }

  function draw(tab, view) {
    fields(tab);
    addStyle();
    subscribe();
    watch();
    const box = document.createElement("div");
    box.className = "wb-browser no-i18n";
    const bar = document.createElement("div");
    bar.className = "wb-browser-bar";
    const back = toolButton("←", wb.L("Назад", "Back"), () => command(tab, "back"));
    const forward = toolButton("→", wb.L("Вперёд", "Forward"), () => command(tab, "forward"));
    const reload = toolButton("↻", wb.L("Обновить / остановить", "Reload / stop"), () =>
      command(tab, tab.browserState && tab.browserState.loading ? "stop" : "reload")
    );
    const address = document.createElement("input");
    address.type = "text";
    address.className = "wb-input";
    address.placeholder = "https://example.com · localhost:3000";
    address.setAttribute("aria-label", wb.L("Адрес сайта", "Website address"));
    address.value = tab.urlDraft;
    address.addEventListener("input", () => {
      tab.urlDraft = address.value;
      tab.addressDirty = true;
    });
    address.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        go(tab, address.value);
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        tab.urlDraft = tab.url;
        tab.addressDirty = false;
        address.value = tab.url;
      }
    });
    address.addEventListener("blur", () => {
      if (address.value === tab.url) tab.addressDirty = false;
    });
    const goButton = toolButton(wb.L("Перейти", "Go"), wb.L("Перейти", "Go"), () => go(tab, address.value));
    const external = toolButton("↗", wb.L("Открыть во внешнем браузере", "Open in external browser"), () => {
      const result = browserAddress(address.value, location.origin);
      if (result.error) fail(tab, new Error(refusals[result.error]()));
      else window.open(result.url, "_blank", "noopener,noreferrer");
    });
    bar.append(back, forward, reload, address, goButton, external);
    const status = document.createElement("div");
    status.className = "wb-browser-status";
    status.setAttribute("role", "status");
    const surface = document.createElement("div");
    surface.className = "wb-browser-surface";
    box.append(bar, status, surface);
    view.replaceChildren(box);
    tab.browserParts = { box, back, forward, reload, address, status, surface };
    observeSurface(surface);
    if (bridge()) {
      ensureNative(tab);
      if (tab.browserReady && tab.url && !tab.browserNavigated) navigateNative(tab);
    } else {
      showFrame(tab);
    }
    sync(tab);
    place();
  }

  function subscribe() {
    const native = bridge();
    if (subscribed || !native) return;
    subscribed = true;
    native.subscribe((event) => {
      if (!event || event.event !== "state") return;
      const tab = wb.tabs().find((t) => t.kind === "browser" && t.id === event.id && !t.closed);
      if (!tab) return;
      fields(tab);
      tab.browserState = event;
      if (event.url && event.url !== "about:blank") {
        tab.url = event.url;
        if (!tab.addressDirty) tab.urlDraft = event.url;
      }
      const title = String(event.title || "");
      const retitle = title !== tab.browserTitle;
      tab.browserTitle = title;
      sync(tab);
      if (retitle && typeof wb.refreshTitles === "function") wb.refreshTitles();
    });
  }

  function modalShown() {
    return document.body.classList.contains("modal-locked") || !!document.querySelector(".modal-shell.is-visible, dialog[open]");
  }

  function animating(node) {
    if (!node || typeof node.getAnimations !== "function") return false;
    return node.getAnimations().some((animation) => animation.playState === "running");
  }

  function hideNative() {
    if (lastLayout === "hidden") return;
    lastLayout = "hidden";
    call("hide", {}).catch(() => {});
  }

  function placeNow() {
    if (!bridge()) return;
    const tab = wb.activeTab();
    const parts = tab && tab.kind === "browser" ? tab.browserParts : null;
    const visible =
      wb.isOpen() &&
      !!parts &&
      tab.browserReady &&
      !tab.closed &&
      parts.surface.isConnected &&
      !modalShown() &&
      !wb.isMoving() &&
      !animating(wb.dock) &&
      !animating(wb.content) &&
      document.visibilityState !== "hidden";
    if (!visible) {
      hideNative();
      return;
    }
    const rect = parts.surface.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const bounds = {
      x: Math.round(rect.left * ratio),
      y: Math.round(rect.top * ratio),
      width: Math.round(rect.width * ratio),
      height: Math.round(rect.height * ratio),
    };
    const key = tab.id + "|" + bounds.x + "," + bounds.y + "," + bounds.width + "," + bounds.height;
    if (key === lastLayout) return;
    lastLayout = key;
    call("layout", { id: tab.id, visible: true, bounds }).catch((error) => {
      lastLayout = "";
      if (!tab.closed) fail(tab, error);
    });
  }

  // At most one evaluation per animation frame, however many causes came.
  function place() {
    if (frameRequest) return;
    frameRequest = requestAnimationFrame(() => {
      frameRequest = 0;
      placeNow();
    });
  }

  function observeSurface(surface) {
    if (!observer || observedSurface === surface) return;
    if (observedSurface) observer.unobserve(observedSurface);
    observedSurface = surface;
    observer.observe(surface);
  }

  // The view follows the page: sizes, classes (dialogs, panel state),
  // visibility, resizes and scrolling anywhere.
  function watch() {
    if (watching) return;
    watching = true;
    if (typeof ResizeObserver === "function") {
      observer = new ResizeObserver(place);
      if (wb.dock) observer.observe(wb.dock);
    }
    if (typeof MutationObserver === "function") {
      new MutationObserver(place).observe(document.body, { attributes: true, attributeFilter: ["class"] });
    }
    document.addEventListener("visibilitychange", place);
    window.addEventListener("resize", place);
    document.addEventListener("scroll", place, true);
    for (const node of [wb.dock, wb.content]) {
      if (!node) continue;
      for (const name of ["animationstart", "animationend", "animationcancel", "transitionstart", "transitionend", "transitioncancel"]) {
        node.addEventListener(name, place);
      }
    }
  }

  function close(tab) {
    fields(tab);
    if (tab.browserReady) {
      tab.browserReady = false;
      if (lastLayout.startsWith(tab.id + "|")) lastLayout = "hidden";
      call("close", { id: tab.id }).catch(() => {});
    }
    tab.browserParts = null;
    tab.previewFrame = null;
    place();
  }

  return {
    draw,
    close,
    hide() {
      if (bridge()) hideNative();
    },
    place,
  };
}
