// The character-matrix ripple behind the home view's head: a faint grid of
// glyphs that brightens in rings around the pointer. It draws only while a
// ripple runs, the switch is on, motion is not off and the home view shows.

const MATRIX_CELL = 16;
const MATRIX_GLYPHS = "01<>/{}[]=+*#:;";
const MATRIX_RIPPLE_MS = 1400;

const matrix = { ripples: [], frame: 0, lastDraw: 0, glyphs: null, cols: 0, rows: 0, width: 0 };

function matrixActive() {
  return state.matrixRipple && state.motion !== "off" && state.activeView === "home";
}

function matrixCanvas() {
  const canvas = el("matrixRipple");
  if (!canvas) return null;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (!(width > 0 && height > 0)) return null;
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const cols = Math.ceil(width / MATRIX_CELL);
  const rows = Math.ceil(height / MATRIX_CELL);
  if (cols !== matrix.cols || rows !== matrix.rows) {
    matrix.cols = cols;
    matrix.rows = rows;
    matrix.glyphs = [];
    for (let i = 0; i < cols * rows; i++) matrix.glyphs.push(MATRIX_GLYPHS[(i * 7 + (i >> 3)) % MATRIX_GLYPHS.length]);
  }
  return { canvas, ctx: canvas.getContext("2d"), width, height, ratio };
}

function drawMatrix(now) {
  matrix.frame = 0;
  const c = matrixActive() ? matrixCanvas() : null;
  if (!c || !c.ctx) return;
  const { ctx, width, height, ratio } = c;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  matrix.ripples = matrix.ripples.filter((r) => now - r.at < MATRIX_RIPPLE_MS);
  const accent = getComputedStyle(document.documentElement).getPropertyValue("--hx-accent-rgb").trim() || "96, 165, 250";
  ctx.font = `${MATRIX_CELL - 4}px ui-monospace, monospace`;
  ctx.textBaseline = "top";
  for (let row = 0; row < matrix.rows; row++) {
    for (let col = 0; col < matrix.cols; col++) {
      const x = col * MATRIX_CELL;
      const y = row * MATRIX_CELL;
      let light = 0;
      for (const r of matrix.ripples) {
        const age = (now - r.at) / MATRIX_RIPPLE_MS;
        const radius = age * 260;
        const d = Math.hypot(x - r.x, y - r.y);
        const ring = Math.max(0, 1 - Math.abs(d - radius) / 28);
        light = Math.max(light, ring * (1 - age));
      }
      const fade = 1 - y / height;
      const alpha = (0.05 + 0.55 * light) * fade;
      if (alpha < 0.01) continue;
      ctx.fillStyle = `rgba(${accent}, ${alpha.toFixed(3)})`;
      ctx.fillText(matrix.glyphs[row * matrix.cols + col], x, y);
    }
  }
  if (matrix.ripples.length) matrix.frame = requestAnimationFrame(drawMatrix);
}

function scheduleMatrix() {
  if (!matrix.frame) matrix.frame = requestAnimationFrame(drawMatrix);
}

function wireMatrix() {
  const home = el("viewHome");
  on(home, "pointermove", (event) => {
    if (!matrixActive()) return;
    const canvas = el("matrixRipple");
    const box = canvas.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    if (y < 0 || y > box.height) return;
    const now = performance.now();
    const last = matrix.ripples[matrix.ripples.length - 1];
    if (last && now - last.at < 220) return;
    matrix.ripples.push({ x, y, at: now });
    if (matrix.ripples.length > 6) matrix.ripples.shift();
    scheduleMatrix();
  });
}

onHexa("start", () => {
  wireMatrix();
  scheduleMatrix();
});
onHexa("view", (name) => name === "home" && scheduleMatrix());
onHexa("look", scheduleMatrix);
