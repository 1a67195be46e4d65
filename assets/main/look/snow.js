// The seasonal effect: snow flakes and stars drawn on two canvases. Particles
// live in the unit square, so a resize never recreates them.
window.KelvarisSnow = (() => {
  const surfaces = new Map();
  let frame = 0;
  let last = 0;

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
    frame = 0;
  }
  function refresh() {
    if (running() && surfaces.size && !frame && window.requestAnimationFrame) {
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
    ctx.clearRect(0, 0, w, h);
    const light = document.body.classList.contains("theme-light");
    const tint = light ? "120, 160, 210" : "255, 255, 255";
    const alphaScale = light ? 0.7 : 1;
    for (const p of surface.items) {
      if (p.star) {
        p.phase += 0.7 * dt;
        const a = (0.08 + 0.2 * (1 + Math.sin(p.phase))) * alphaScale;
        ctx.fillStyle = `rgba(${tint}, ${a})`;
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
      const a = p.alpha * alphaScale;
      if (p.crystal && !surface.bottom) {
        ctx.save();
        ctx.translate(x, y);
        ctx.rotate(p.rot);
        ctx.strokeStyle = `rgba(${tint}, ${a})`;
        ctx.lineWidth = 0.8;
        for (let k = 0; k < 3; k++) {
          ctx.rotate(Math.PI / 3);
          ctx.beginPath();
          ctx.moveTo(-r, 0);
          ctx.lineTo(r, 0);
          ctx.stroke();
        }
        ctx.restore();
      } else {
        const g = ctx.createRadialGradient(x, y, 0, x, y, r);
        g.addColorStop(0, `rgba(${tint}, ${a})`);
        g.addColorStop(1, `rgba(${tint}, 0)`);
        ctx.fillStyle = g;
        ctx.beginPath();
        ctx.arc(x, y, r, 0, Math.PI * 2);
        ctx.fill();
      }
    }
  }
  function tick(now) {
    frame = 0;
    if (!running()) return refresh();
    const dt = last ? Math.min(0.05, (now - last) / 1000) : 0;
    last = now;
    for (const [canvas, surface] of surfaces) draw(canvas, surface, dt);
    frame = requestAnimationFrame(tick);
  }
  document.addEventListener("visibilitychange", () => refresh());
  return { mount, unmount, refresh };
})();
