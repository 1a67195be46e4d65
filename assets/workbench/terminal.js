// Terminal tabs and embedded terminals, wired to terminal runtime jobs: the
// view shows the job's output stream by offsets, and keystrokes go back as raw
// bytes in ordered pieces.

// The native side takes at most 65,536 bytes a write; smaller pieces keep one
// large paste from holding the input queue for long.
const TERMINAL_PIECE_BYTES = 8192;
const TERMINAL_POLL_SHOWN_MS = 65;
const TERMINAL_POLL_HIDDEN_MS = 500;
const TERMINAL_REFIT_MS = 60;
const TERMINAL_FINAL = ["completed", "stopped", "error"];

// Keystrokes as bytes: text is UTF-8; binary input (mouse reports and the
// like) carries one byte per character code.
function terminalInputBytes(data, binary) {
  const text = String(data);
  if (!binary) return new TextEncoder().encode(text);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

function terminalPieces(bytes, size = TERMINAL_PIECE_BYTES) {
  const pieces = [];
  for (let at = 0; at < bytes.length; at += size) pieces.push(bytes.subarray(at, at + size));
  return pieces;
}

function terminalBase64(bytes) {
  let text = "";
  for (let at = 0; at < bytes.length; at += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
  }
  return btoa(text);
}

function terminalBytesOf(base64) {
  if (!base64) return new Uint8Array(0);
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

const TERMINAL_STYLE = `
.wb-term { display: flex; flex-direction: column; gap: 8px; min-height: 0; height: 100%; }
.wb-term-head { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; }
.wb-term-folder { flex: 1 1 auto; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; opacity: .75; font-size: 12px; }
.wb-term-host { flex: 1 1 auto; min-height: 180px; background: #080b0e; border-radius: 8px; padding: 6px; overflow: hidden; }
.wb-term-host .xterm { height: 100%; }
`;

function workbenchTerminals(wb) {
  const embedded = new Set();

  function addStyle() {
    if (document.getElementById("workbenchTerminalStyle")) return;
    const sheet = document.createElement("style");
    sheet.id = "workbenchTerminalStyle";
    sheet.textContent = TERMINAL_STYLE;
    document.head.appendChild(sheet);
  }

  function libraryReady() {
    return typeof window.Terminal === "function" && !!window.FitAddon && typeof window.FitAddon.FitAddon === "function";
  }

  async function loadLibrary() {
    if (!libraryReady() && typeof window.kelvarisLibrary === "function") {
      try {
        await window.kelvarisLibrary("terminal");
      } catch {
        /* reported below as the missing module */
      }
    }
    return libraryReady();
  }

  function shellLabel() {
    const name = wb.shellName();
    return wb.L("Интерактивный " + name, "Interactive " + name);
  }

  function writeLine(session, text) {
    if (session.term) session.term.write("\r\n" + text);
  }

  function button(text, onClick) {
    const node = document.createElement("button");
    node.type = "button";
    node.className = "wb-btn";
    node.textContent = text;
    node.addEventListener("click", onClick);
    return node;
  }

  // The view's pieces that outlive a redraw: the xterm host, the view and its
  // fit add-on, made once per session.
  function ensureView(session) {
    if (session.term) return;
    const host = document.createElement("div");
    host.className = "wb-term-host";
    host.setAttribute("role", "group");
    // Keys typed into the terminal are the shell's; only Ctrl+Alt chords go on
    // to the page's own shortcuts.
    host.addEventListener("keydown", (event) => {
      if (!(event.ctrlKey && event.altKey)) event.stopPropagation();
    });
    const term = new window.Terminal({
      cursorBlink: true,
      convertEol: false,
      scrollback: 10000,
      fontSize: 13,
      fontFamily: "Consolas, monospace",
      allowTransparency: true,
      theme: { background: "#080b0e", foreground: "#e4e4e7" },
    });
    const fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    session.host = host;
    session.term = term;
    session.fit = fit;
    // Ctrl+Alt chords are the page's shortcuts, not input for the shell.
    term.attachCustomKeyEventHandler((event) => !(event.ctrlKey && event.altKey));
    term.onData((data) => send(session, data, false));
    term.onBinary((data) => send(session, data, true));
    if (typeof ResizeObserver === "function") {
      session.observer = new ResizeObserver(() => {
        clearTimeout(session.fitTimer);
        session.fitTimer = setTimeout(() => refit(session), TERMINAL_REFIT_MS);
      });
      session.observer.observe(host);
    }
  }

  function attached(session) {
    const host = session.host;
    return !!host && host.isConnected && host.clientWidth > 0 && host.clientHeight > 0;
  }

  function refit(session) {
    session.fitTimer = null;
    if (session.closed || !session.term || !attached(session)) return;
    try {
      session.fit.fit();
    } catch {
      return;
    }
    if (!session.runtimeId || session.ended) return;
    const size = session.term.cols + "x" + session.term.rows;
    if (size === session.lastSize) return;
    session.lastSize = size;
    wb.request("resize", { id: session.runtimeId, cols: session.term.cols, rows: session.term.rows }).catch(() => {});
  }

  function send(session, data, binary) {
    if (session.closed || session.ended) return;
    if (!session.runtimeId) {
      session.earlyInput.push({ data, binary });
      return;
    }
    session.queued.push(...terminalPieces(terminalInputBytes(data, binary)));
    if (!session.writing) session.inputChain = pump(session);
  }

  function sendEarly(session) {
    for (const input of session.earlyInput.splice(0)) {
      session.queued.push(...terminalPieces(terminalInputBytes(input.data, input.binary)));
    }
    if (session.queued.length && !session.writing) session.inputChain = pump(session);
  }

  // One write at a time, so the bytes reach the shell in order. Keys typed
  // while a write is out go together in the next one, never past a piece's
  // size: a burst of keys costs one round trip, not one per key.
  async function pump(session) {
    session.writing = true;
    while (session.queued.length && !session.closed && !session.ended) {
      let piece = session.queued.shift();
      if (session.queued.length && piece.length + session.queued[0].length <= TERMINAL_PIECE_BYTES) {
        const parts = [piece];
        let size = piece.length;
        while (session.queued.length && size + session.queued[0].length <= TERMINAL_PIECE_BYTES) {
          size += session.queued[0].length;
          parts.push(session.queued.shift());
        }
        piece = new Uint8Array(size);
        let at = 0;
        for (const part of parts) {
          piece.set(part, at);
          at += part.length;
        }
      }
      try {
        await wb.request("write", { id: session.runtimeId, raw: true, bytesBase64: terminalBase64(piece) });
      } catch (error) {
        if (!session.closed) wb.toast(wb.translate(error.message));
      }
    }
    session.queued.length = 0;
    session.writing = false;
  }

  async function start(session) {
    if (session.starting || session.runtimeId || session.ended || session.closed) return;
    session.starting = true;
    if (attached(session)) {
      try {
        session.fit.fit();
      } catch {
        /* the view keeps its size */
      }
    }
    const cols = session.term.cols;
    const rows = session.term.rows;
    let reply;
    try {
      reply = await wb.request("start", { kind: "terminal", root: session.workspace || "", cols, rows });
    } catch (error) {
      session.starting = false;
      if (session.closed) return;
      session.ended = true;
      writeLine(session, wb.translate(error.message));
      return;
    }
    session.starting = false;
    const id = reply && reply.id;
    if (session.closed) {
      // The tab went away while the job was being made: end that job too.
      if (id) wb.request("stop", { id }).catch(() => {});
      return;
    }
    session.runtimeId = id;
    session.offset = 0;
    session.lastSize = cols + "x" + rows;
    sendEarly(session);
    refit(session);
    poll(session);
    session.term.focus();
  }

  function schedulePoll(session) {
    const delay = attached(session) ? TERMINAL_POLL_SHOWN_MS : TERMINAL_POLL_HIDDEN_MS;
    session.timer = setTimeout(() => poll(session), delay);
  }

  async function poll(session) {
    session.timer = null;
    if (session.closed || session.ended) return;
    let reply;
    try {
      reply = await wb.request(
        "poll?id=" + encodeURIComponent(session.runtimeId) + "&offset=" + encodeURIComponent(String(session.offset))
      );
    } catch (error) {
      if (session.closed) return;
      session.ended = true;
      writeLine(session, wb.translate(error.message));
      return;
    }
    if (session.closed) return;
    // The kept output moved past what this view showed: start over from it.
    if (reply.reset && session.offset !== 0) session.term.reset();
    const bytes = terminalBytesOf(reply.dataBase64);
    if (bytes.length) session.term.write(bytes);
    if (typeof reply.offset === "number") session.offset = reply.offset;
    if (!TERMINAL_FINAL.includes(reply.status) || reply.finished === false) {
      schedulePoll(session);
      return;
    }
    session.ended = true;
    writeLine(session, reply.error ? wb.translate(reply.error) : wb.L("Сессия завершена", "Session ended"));
  }

  function endSession(session) {
    if (!session.runtimeId || session.ended || session.closed) return;
    wb.request("stop", { id: session.runtimeId }).catch((error) => writeLine(session, wb.translate(error.message)));
  }

  function dispose(session) {
    session.closed = true;
    clearTimeout(session.timer);
    clearTimeout(session.fitTimer);
    session.timer = null;
    session.fitTimer = null;
    if (session.observer) session.observer.disconnect();
    session.observer = null;
    if (session.term) session.term.dispose();
    session.term = null;
    session.fit = null;
    if (session.runtimeId && !session.ended) wb.request("stop", { id: session.runtimeId }).catch(() => {});
  }

  function resetFields(session) {
    Object.assign(session, {
      runtimeId: null,
      starting: false,
      ended: false,
      closed: false,
      offset: 0,
      lastSize: "",
      earlyInput: [],
      queued: [],
      writing: false,
      inputChain: Promise.resolve(),
      timer: null,
      fitTimer: null,
      term: null,
      fit: null,
      host: null,
      observer: null,
    });
    return session;
  }

  function unavailable(view) {
    const note = document.createElement("div");
    note.className = "workbench-error";
    note.setAttribute("role", "alert");
    note.textContent = wb.L("Модуль терминала недоступен.", "The terminal module is unavailable.");
    view.replaceChildren(note);
  }

  // Fills `view` with the session's header, its terminal and its buttons.
  function show(session, view, onNew) {
    addStyle();
    const box = document.createElement("div");
    box.className = "wb-term no-i18n";
    const head = document.createElement("div");
    head.className = "wb-term-head";
    const folder = document.createElement("span");
    folder.className = "wb-term-folder";
    folder.textContent = session.workspace || wb.L("Профиль пользователя", "User profile");
    folder.title = folder.textContent;
    head.append(
      folder,
      button(wb.L("Прервать · Ctrl+C", "Interrupt · Ctrl+C"), () => send(session, "\x03", false)),
      button(wb.L("Завершить сессию", "End session"), () => endSession(session)),
      button(wb.L("Новый терминал", "New terminal"), onNew)
    );
    session.host.setAttribute("aria-label", shellLabel());
    box.append(head, session.host);
    view.replaceChildren(box);
    if (!session.term.element) session.term.open(session.host);
    else if (typeof session.term.refresh === "function") session.term.refresh(0, session.term.rows - 1);
    refit(session);
    start(session);
  }

  async function draw(tab, view) {
    if (tab.runtimeId === undefined) resetFields(tab);
    if (!(await loadLibrary())) {
      if (!tab.closed) unavailable(view);
      return;
    }
    if (tab.closed) return;
    ensureView(tab);
    show(tab, view, () => wb.add("terminal"));
  }

  function mount(container, folder = "") {
    const holder = { session: null, disposed: false };
    const begin = async () => {
      const session = resetFields({ workspace: folder || "", restart });
      holder.session = session;
      embedded.add(session);
      container.replaceChildren();
      if (!(await loadLibrary())) {
        if (holder.session === session && !holder.disposed) unavailable(container);
        return;
      }
      if (holder.session !== session || session.closed) return;
      ensureView(session);
      show(session, container, restart);
    };
    function restart() {
      if (holder.disposed) return;
      drop();
      begin();
    }
    function drop() {
      const session = holder.session;
      if (!session) return;
      embedded.delete(session);
      dispose(session);
    }
    begin();
    return () => {
      holder.disposed = true;
      drop();
    };
  }

  // Page unload: ask every job to stop with a request that outlives the page.
  function unload() {
    const sessions = wb
      .tabs()
      .filter((tab) => tab.kind === "terminal")
      .concat([...embedded]);
    for (const session of sessions) {
      if (!session.runtimeId || session.ended) continue;
      session.closed = true;
      try {
        fetch("/api/runtime/stop", {
          method: "POST",
          keepalive: true,
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ id: session.runtimeId }),
        }).catch(() => {});
      } catch {
        /* the page is going away */
      }
    }
  }

  return {
    draw,
    dispose(tab) {
      if (tab.runtimeId === undefined) resetFields(tab);
      dispose(tab);
    },
    mount,
    unload,
  };
}
