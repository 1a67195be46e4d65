// The sidebar tree under a large state: 2,000 chats in 50 projects, 10
// sections, 10 % pinned, 5 % archived, chats nested three deep. Prints the
// time of one renderSidebar (up to the next layout), with and without a
// search text, against a plain loop in the same page that builds as many
// rows (a div, two spans and a button with their texts) into the same lists.
// Usage: node bench/sidebar_render.mjs   (after a build)
// Target: renderSidebar <= 3 x the plain loop, with and without a search.
import { startHost, launchBrowser, tempHome, bootApp } from "../tests/page/support/browser.mjs";

const ROUNDS = 30;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const home = tempHome();
process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true, waitForSplash: false });
  const result = await page.evaluate(async (rounds) => {
    const sections = Array.from({ length: 10 }, (_, i) => ({ id: i ? `s${i}` : "default", name: `Раздел ${i}` }));
    const projects = Array.from({ length: 50 }, (_, i) => ({
      id: `p${i}`, name: `Проект ${i}`, createdAt: 1e6 + i, sectionId: sections[i % 10].id, pinned: i % 10 === 0, archived: i % 20 === 7,
    }));
    const chats = Array.from({ length: 2000 }, (_, i) => {
      const c = { id: `c${i}`, title: `Чат номер ${i}`, createdAt: i, messages: [], projectId: `p${i % 50}`, pinned: i % 10 === 3, archived: i % 20 === 11 };
      // Chains of four: a project's chat, then three levels below it.
      if (i % 4) c.parentRef = { type: "chat", id: `c${i - 1}` };
      if (i % 40 === 0) {
        c.sidebarRoot = true;
        c.sectionId = sections[(i / 40) % 10].id;
      }
      return c;
    });
    state.sidebarSections = sections;
    state.projects = projects;
    state.chats = chats;
    const f = window.kelvarisFeatures;
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const lists = [document.getElementById("sidebarProjectsList"), document.getElementById("chatList")];
    const timeTree = async (query) => {
      state.searchQuery = query;
      const times = [];
      for (let i = 0; i < rounds; i++) {
        await frame();
        const t0 = performance.now();
        f.renderSidebar();
        void lists[1].offsetHeight;
        times.push(performance.now() - t0);
      }
      return { times, rows: lists.map((l) => l.querySelectorAll(".kv-entity-row").length) };
    };
    const timeLoop = async (counts) => {
      const times = [];
      for (let i = 0; i < rounds; i++) {
        await frame();
        const t0 = performance.now();
        counts.forEach((n, li) => {
          const out = document.createDocumentFragment();
          for (let k = 0; k < n; k++) {
            const row = document.createElement("div");
            const icon = document.createElement("span");
            icon.textContent = "◦";
            const title = document.createElement("span");
            title.textContent = `Чат номер ${k}`;
            const more = document.createElement("button");
            more.textContent = "+";
            row.append(icon, title, more);
            out.append(row);
          }
          lists[li].replaceChildren(out);
        });
        void lists[1].offsetHeight;
        times.push(performance.now() - t0);
      }
      return times;
    };
    const out = {};
    for (const [name, query] of [["no search", ""], ["search", "номер 1"]]) {
      const tree = await timeTree(query);
      const loop = await timeLoop(tree.rows);
      out[name] = { tree: tree.times, loop, rows: tree.rows };
    }
    state.searchQuery = "";
    return out;
  }, ROUNDS);
  for (const [name, r] of Object.entries(result)) {
    const tree = median(r.tree);
    const loop = median(r.loop);
    console.log(
      `renderSidebar, ${name} (${r.rows[0]} project-list rows + ${r.rows[1]} chat rows): median ${tree.toFixed(1)} ms;` +
        ` plain loop ${loop.toFixed(1)} ms; ratio ${(tree / loop).toFixed(2)}x (target <= 3x) over ${ROUNDS} rounds`
    );
  }
  await page.close();
} finally {
  await browser.close();
  await host.stop();
  home.remove();
}
