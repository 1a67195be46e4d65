// One keystroke in the plug-in hub's search with a 2,000-item catalogue: the
// search input event filters the catalogue and redraws 400 cards (up to the
// next layout). Against it, a plain loop in the same page that builds the same
// 400 cards' elements and texts straight into a fragment and puts them in the
// same place. Usage: node bench/hub_search.mjs   (after a build)
// Target: the keystroke <= 1.5 x the plain loop.
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";

const ROUNDS = 40;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: true });
  const result = await page.evaluate(async (rounds) => {
    const cats = ["plugin", "theme", "agent"];
    const items = Array.from({ length: 2000 }, (_, i) => {
      const cat = cats[i % 3];
      return {
        id: `community:@org/tool-${i}`,
        name: `Tool ${i} for OpenCode`,
        desc: `A ${cat} that helps with task number ${i}: formatting, reviews, commits and other chores of a working day.`,
        cat,
        kind: cat,
        spec: `@org/tool-${i}`,
        url: `https://www.npmjs.com/package/@org/tool-${i}`,
        source: "Community registry",
        icon: "🧩",
        color: "#34d399",
      };
    });
    pluginRegistry = { items, fetchedAt: Date.now(), error: "" };
    pluginRegistryLoaded = true;
    openHubModal("plugins");
    const input = document.getElementById("hubPluginsSearch");
    const box = document.getElementById("hubPluginsContent");
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    // Two texts that each match every item, so every keystroke draws 400 cards.
    const queries = ["tool", "tool "];
    const shown = items.slice(0, 400);
    const keystroke = (i) => {
      input.value = queries[i % 2];
      input.dispatchEvent(new Event("input"));
    };
    const plainCards = () => {
      const out = document.createDocumentFragment();
      const grid = document.createElement("div");
      grid.className = "hub-plugin-grid";
      for (const item of shown) {
        const card = document.createElement("div");
        card.className = "hub-plugin-card";
        const head = document.createElement("div");
        head.className = "hub-plugin-head";
        const icon = document.createElement("span");
        icon.className = "hub-plugin-icon";
        icon.textContent = item.icon;
        const titles = document.createElement("div");
        titles.className = "hub-plugin-titles";
        const name = document.createElement("div");
        name.className = "hub-plugin-name";
        name.textContent = item.name;
        const meta = document.createElement("div");
        meta.className = "hub-plugin-meta";
        meta.textContent = `Plugin · ${item.source}`;
        titles.append(name, meta);
        head.append(icon, titles);
        const desc = document.createElement("div");
        desc.className = "hub-plugin-desc";
        desc.textContent = item.desc;
        const spec = document.createElement("code");
        spec.className = "hub-plugin-spec";
        spec.textContent = item.spec;
        const actions = document.createElement("div");
        actions.className = "hub-plugin-actions";
        const button = document.createElement("button");
        button.className = "hub-plugin-action";
        button.textContent = "Install";
        actions.append(button);
        card.append(head, desc, spec, actions);
        grid.append(card);
      }
      out.append(grid);
      box.replaceChildren(out);
    };
    // The two alternate round by round, so that a machine whose load changes
    // meanwhile weighs on both alike.
    const keystrokes = [];
    const loop = [];
    let drawn = 0;
    for (let i = 0; i < rounds; i++) {
      for (const [run, times] of [[() => keystroke(i), keystrokes], [plainCards, loop]]) {
        await frame();
        const t0 = performance.now();
        run();
        void box.offsetHeight;
        times.push(performance.now() - t0);
        if (times === keystrokes) drawn = box.querySelectorAll(".hub-plugin-card").length;
      }
    }
    return { keystrokes, loop, drawn };
  }, ROUNDS);
  const k = median(result.keystrokes);
  const l = median(result.loop);
  console.log(`cards drawn per keystroke: ${result.drawn}`);
  console.log(`keystroke (filter 2,000 + draw 400 cards): median ${k.toFixed(2)} ms`);
  console.log(`plain loop (400 cards into a fragment):    median ${l.toFixed(2)} ms`);
  console.log(`ratio: ${(k / l).toFixed(2)} x (target <= 1.5 x)`);
} finally {
  await browser.close();
  await host.stop();
  home.remove();
}
