// Terminal output: from Enter on `cat` of a 1 MiB text file in a workbench
// terminal tab (the host's real terminal job, /bin/sh) to the file's last line
// in the view, against xterm.js in the same page writing the same bytes
// directly into a view of the same size. Each case runs 5 times, alternating;
// the medians and their ratio are printed (target: at most 2.5).
// Usage: node bench/terminal_output.mjs   (after a build)
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, bootApp, tempHome } from "../tests/page/support/browser.mjs";

const RUNS = 5;
const SIZE = 1024 * 1024;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// 1 MiB of 64-byte lines whose last line names the run.
function fileText(run) {
  const last = `LAST-LINE-OF-RUN-${run}`.padEnd(63, ".") + "\n";
  const line = (i) => `line ${String(i).padStart(8, "0")} `.padEnd(63, "abcdefghij") + "\n";
  const lines = [];
  for (let i = 0; i < SIZE / 64 - 1; i++) lines.push(line(i));
  lines.push(last);
  return lines.join("");
}

process.env.SHELL = "/bin/sh";
const work = mkdtempSync(join(tmpdir(), "kv-bench-term-"));
const home = tempHome();
const host = await startHost(home.dir);
const browser = await launchBrowser();
try {
  const texts = [];
  for (let run = 0; run < RUNS; run++) {
    texts.push(fileText(run));
    writeFileSync(join(work, `big${run}.txt`), texts[run]);
  }
  const { page } = await bootApp(browser.context, host, { blockOutsideHttps: true });
  await page.evaluate((folder) => {
    state.agentWorkspace = folder;
    kelvarisWorkbench.add("terminal");
  }, work);
  await page.waitForFunction(() => {
    const tab = kelvarisWorkbench.tabs().find((t) => t.kind === "terminal");
    return tab && tab.runtimeId && tab.offset > 0;
  }, null, { timeout: 20000 });
  // Waits, frame by frame, until `marker` shows in the buffer of `term`.
  await page.evaluate(() => {
    window.__benchSeen = (term, marker) =>
      new Promise((resolve) => {
        const look = () => {
          const buffer = term.buffer.active;
          for (let i = buffer.length - 1; i >= Math.max(0, buffer.length - 200); i--) {
            if (buffer.getLine(i).translateToString(true).startsWith(marker)) return resolve(performance.now());
          }
          requestAnimationFrame(look);
        };
        look();
      });
    window.addEventListener("keydown", (event) => {
      if (event.key === "Enter") window.__benchEnter = performance.now();
    }, true);
  });

  const ours = [];
  const direct = [];
  for (let run = 0; run < RUNS; run++) {
    const marker = `LAST-LINE-OF-RUN-${run}`;
    // Through the workbench: the keys, the job, the polls, the view.
    await page.click("#workbenchDock .wb-term-host");
    await page.keyboard.type(`cat big${run}.txt`);
    const seen = page.evaluate((m) => {
      const tab = kelvarisWorkbench.tabs().find((t) => t.kind === "terminal");
      return window.__benchSeen(tab.term, m);
    }, marker);
    await page.keyboard.press("Enter");
    const end = await seen;
    ours.push(end - (await page.evaluate(() => window.__benchEnter)));
    await page.waitForTimeout(300);

    // xterm.js alone, the same bytes as the terminal sends them, same size.
    direct.push(
      await page.evaluate(
        async ([text, m]) => {
          const tab = kelvarisWorkbench.tabs().find((t) => t.kind === "terminal");
          const box = document.createElement("div");
          const size = tab.host.getBoundingClientRect();
          box.style.cssText = `position:fixed;left:0;top:0;width:${size.width}px;height:${size.height}px;z-index:99999`;
          document.body.appendChild(box);
          const term = new Terminal({ scrollback: 10000, fontSize: 13, fontFamily: "Consolas, monospace", convertEol: false });
          const fit = new FitAddon.FitAddon();
          term.loadAddon(fit);
          term.open(box);
          fit.fit();
          const bytes = new TextEncoder().encode(text.replace(/\n/g, "\r\n"));
          await new Promise((resolve) => requestAnimationFrame(resolve));
          const start = performance.now();
          const done = window.__benchSeen(term, m);
          term.write(bytes);
          const at = await done;
          term.dispose();
          box.remove();
          return at - start;
        },
        [texts[run], marker]
      )
    );
  }
  const a = median(ours);
  const b = median(direct);
  console.log(`terminal output, 1 MiB cat, ${RUNS} runs`);
  console.log(`  workbench terminal (Enter to last line): median ${a.toFixed(0)} ms  [${ours.map((v) => v.toFixed(0)).join(", ")}]`);
  console.log(`  xterm.js writing the same bytes:        median ${b.toFixed(0)} ms  [${direct.map((v) => v.toFixed(0)).join(", ")}]`);
  console.log(`  ratio: ${(a / b).toFixed(2)} (target <= 2.5)`);
} finally {
  await browser.close();
  await host.stop();
  home.remove();
  rmSync(work, { recursive: true, force: true });
}
