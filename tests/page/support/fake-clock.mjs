// A clock the test moves by hand: timers, intervals and Date.now of a page.
// Between timers it lets real promise callbacks and Node's I/O turns run, so
// the page's async chains settle as time moves.
export class FakeClock {
  constructor(start = 1_750_000_000_000) {
    this.now = start;
    this.seq = 0;
    this.timers = new Map();
  }

  install(win) {
    const clock = this;
    win.setTimeout = (fn, ms = 0, ...args) => clock.add(fn, ms, args, false);
    win.setInterval = (fn, ms = 0, ...args) => clock.add(fn, ms, args, true);
    win.clearTimeout = win.clearInterval = (id) => clock.timers.delete(id);
    win.Date.now = () => clock.now;
    Object.defineProperty(win.performance, "now", { value: () => clock.now - clock.origin, configurable: true });
    this.origin = this.now;
  }

  add(fn, ms, args, repeat) {
    const id = ++this.seq;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, args, due: this.now + delay, delay, repeat, order: id });
    return id;
  }

  pending() {
    return this.timers.size;
  }

  async settle() {
    for (let i = 0; i < 30; i++) await new Promise((resolve) => setImmediate(resolve));
  }

  // Runs every timer due up to now + ms, in time order, settling after each.
  async advance(ms) {
    const target = this.now + ms;
    await this.settle();
    for (;;) {
      let next = null;
      for (const [id, t] of this.timers) {
        if (t.due <= target && (!next || t.due < next[1].due || (t.due === next[1].due && t.order < next[1].order))) {
          next = [id, t];
        }
      }
      if (!next) break;
      const [id, t] = next;
      this.now = Math.max(this.now, t.due);
      if (t.repeat) {
        t.due += Math.max(1, t.delay);
        t.order = ++this.seq;
      } else {
        this.timers.delete(id);
      }
      t.fn(...t.args);
      await this.settle();
    }
    this.now = target;
  }
}
