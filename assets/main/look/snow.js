// The seasonal effect: snow flakes and stars drawn on two canvases. Particles
// live in the unit square, so a resize never recreates them.
//
// It runs all the time the page is up, so every frame must be cheap even where
// the page is drawn on the CPU: a soft dot is one copy of a sprite drawn once
// per tint (not a fresh radial gradient per flake per frame), alphas go through
// globalAlpha instead of new colour strings, and a frame comes every
// SNOW_FRAME_MS: the longest step a frame may take (0.05 s), so flakes keep
// their speed, at one to two pixels per frame.
const SNOW_FRAME_MS = 50;
const SNOW_SPRITE_PX = 64;
// A browser tab of the workspace reports its loads to the page through the
// desktop's bridge, message by message between the page's tasks. Where the
// page is drawn on the CPU a snow frame repaints the whole window (tens of ms
// of the page's thread, and as much again to show it), and the tab's events
// queue behind those frames: while a tab loads the snow holds still, for at
// most this long, and then goes on from where it stood.
const SNOW_TAB_HOLD_MS = 400;

window.KelvarisSnow = (() => {
  const surfaces = new Map();
  const sprites = new Map();
  let frame = 0;
  let timer = 0;
  let last = 0;
  let held = false;
  const loadingTabs = new Map(); // tab id -> {since, started} of its load

  function particles(count, stars) {
    const list = [];
    for (let i = 0; i < count; i++) {
      list.push({
        x: Math.random(), y: Math.random(), r: 1.4 + Math.random() * 3.6, speed: 13 + Math.random() * 22,
        phase: Math.random() * Math.PI * 2, rot: Math.random() * Math.PI * 2,
        crystal: Math.random() < 0.28, alpha: 0.2 + Math.random() * 0.4, star: false,
      });
    }
    for (let i = 0; i < stars; i++) {
      list.push({ x: Math.random(), y: Math.random(), r: 0.6 + Math.random(), phase: Math.random() * Math.PI * 2, star: true, alpha: 0.2 });
    }
    return list;
  }
  // A soft dot of the tint at full alpha fading to nothing at its rim; drawn
  // at a flake's size and alpha it is the flake's radial dot.
  function sprite(tint) {
    if (sprites.has(tint)) return sprites.get(tint);
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = SNOW_SPRITE_PX;
    const ctx = canvas.getContext && canvas.getContext("2d");
    if (ctx) {
      const half = SNOW_SPRITE_PX / 2;
      const g = ctx.createRadialGradient(half, half, 0, half, half, half);
      g.addColorStop(0, `rgba(${tint}, 1)`);
      g.addColorStop(1, `rgba(${tint}, 0)`);
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(half, half, half, 0, Math.PI * 2);
      ctx.fill();
    }
    const made = ctx ? canvas : null;
    sprites.set(tint, made);
    return made;
  }
  function mount(canvas, bottom) {
    if (!canvas || surfaces.has(canvas)) return;
    const ctx = canvas.getContext && canvas.getContext("2d");
    if (!ctx) return;
    surfaces.set(canvas, { ctx, bottom: !!bottom, items: bottom ? particles(40, 0) : particles(54, 32) });
    refresh();
  }
  function unmount(canvas) {
    surfaces.delete(canvas);
    if (!surfaces.size) stop();
  }
  function running() {
    return state.showSnow && !prefersReducedMotion() && document.visibilityState !== "hidden";
  }
  function stop() {
    if (frame) cancelAnimationFrame(frame);
    if (timer) clearTimeout(timer);
    frame = 0;
    timer = 0;
    held = false;
  }
  // How much longer the snow holds for a loading tab (0: not at all).
  function holdLeft() {
    const now = performance.now();
    let left = 0;
    for (const [id, load] of loadingTabs) {
      const rest = load.since + SNOW_TAB_HOLD_MS - now;
      if (rest > 0) left = Math.max(left, rest);
      else loadingTabs.delete(id); // a load that never reported its end holds no more
    }
    return left;
  }
  // A load counts from the page's call (the bridge says so at once) or from
  // the tab's first word of it, and ends when the tab, having said it loads,
  // says it stopped; the state sent with the call's reply precedes the load.
  function onLoadAsked(event) {
    const id = event && event.detail;
    if (typeof id === "string") loadingTabs.set(id, { since: performance.now(), started: false });
  }
  function onTabState(event) {
    if (!event || event.event !== "state" || typeof event.id !== "string") return;
    const load = loadingTabs.get(event.id);
    if (event.loading) {
      if (load) load.started = true;
      else loadingTabs.set(event.id, { since: performance.now(), started: true });
    } else if (load && load.started) {
      loadingTabs.delete(event.id);
    }
    if (held && !holdLeft()) {
      // The load is over: the next frame now rather than at the end of the hold.
      clearTimeout(timer);
      timer = 0;
      held = false;
      if (running()) frame = requestAnimationFrame(tick);
      else refresh();
    }
  }
  function hold(left) {
    held = true;
    // The first frame after the hold moves nothing: flakes go on from where they stood.
    last = 0;
    timer = setTimeout(() => {
      timer = 0;
      held = false;
      if (running()) frame = requestAnimationFrame(tick);
      else refresh();
    }, left);
  }
  function refresh() {
    if (running() && surfaces.size && !frame && !timer && window.requestAnimationFrame) {
      last = 0;
      frame = requestAnimationFrame(tick);
    } else if (!running()) {
      stop();
      for (const s of surfaces.keys()) {
        const ctx = surfaces.get(s).ctx;
        ctx.clearRect(0, 0, s.width, s.height);
      }
    }
  }
  function draw(canvas, surface, dt) {
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const ctx = surface.ctx;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.clearRect(0, 0, w, h);
    const light = document.body.classList.contains("theme-light");
    const tint = light ? "120, 160, 210" : "255, 255, 255";
    const alphaScale = light ? 0.7 : 1;
    const dot = sprite(tint);
    ctx.fillStyle = `rgb(${tint})`;
    ctx.strokeStyle = `rgb(${tint})`;
    ctx.lineWidth = 0.8;
    for (const p of surface.items) {
      if (p.star) {
        p.phase += 0.7 * dt;
        ctx.globalAlpha = (0.08 + 0.2 * (1 + Math.sin(p.phase))) * alphaScale;
        ctx.fillRect(p.x * w, p.y * h, p.r, p.r);
        continue;
      }
      p.phase += 0.6 * dt;
      p.rot += 0.12 * dt;
      p.y = (p.y + (dt * p.speed) / Math.max(1, h)) % 1;
      p.x = (((p.x + (dt * Math.sin(p.phase) * 8) / Math.max(1, w)) % 1) + 1) % 1;
      const x = p.x * w;
      const y = p.y * h;
      const r = surface.bottom ? p.r * 0.4 : p.r;
      ctx.globalAlpha = p.alpha * alphaScale;
      if (p.crystal && !surface.bottom) {
        // Three strokes crossing at the centre, 60 degrees apart.
        const c = Math.cos(p.rot);
        const s = Math.sin(p.rot);
        ctx.beginPath();
        for (let k = 1; k <= 3; k++) {
          const ck = Math.cos((k * Math.PI) / 3);
          const sk = Math.sin((k * Math.PI) / 3);
          const dx = r * (c * ck - s * sk);
          const dy = r * (s * ck + c * sk);
          ctx.moveTo(x - dx, y - dy);
          ctx.lineTo(x + dx, y + dy);
        }
        ctx.stroke();
      } else if (dot) {
        ctx.drawImage(dot, x - r, y - r, 2 * r, 2 * r);
      }
    }
    ctx.globalAlpha = 1;
  }
  function tick(now) {
    frame = 0;
    if (!running()) return refresh();
    const left = holdLeft();
    if (left) return hold(left);
    const dt = last ? Math.min(0.05, (now - last) / 1000) : 0;
    last = now;
    for (const [canvas, surface] of surfaces) draw(canvas, surface, dt);
    // The next frame is asked for once the pause is over (less about the wait
    // for the display's next frame), so the page is not woken for frames that
    // would be skipped.
    timer = setTimeout(() => {
      timer = 0;
      if (running()) frame = requestAnimationFrame(tick);
      else refresh();
    }, Math.max(0, SNOW_FRAME_MS - 12 - (performance.now() - now)));
  }
  document.addEventListener("visibilitychange", () => refresh());
  document.addEventListener("kelvaris-browser-load", onLoadAsked);
  try {
    if (window.kelvarisBrowserNative) window.kelvarisBrowserNative.subscribe(onTabState);
  } catch {
    /* without the desktop's bridge there are no native tabs to wait for */
  }
  try {
    const motion = window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)");
    if (motion && motion.addEventListener) motion.addEventListener("change", () => refresh());
  } catch {
    /* without media queries the setting alone decides */
  }
  return { mount, unmount, refresh };
})();
