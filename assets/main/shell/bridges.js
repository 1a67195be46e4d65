// The local agent bridge rows of the settings. The bridges themselves are
// switched off in this program: their routes answer as disabled, so a start
// ends without the "started" notice.

const BRIDGE_ROWS = [
  { start: "openCodeStartBtn", stop: "openCodeStopBtn", starting: "Запускаю OpenCode...", started: "OpenCode запущен", run: () => startOpenCodeServer(), halt: () => stopOpenCodeServer() },
  { start: "antigravityStartBtn", stop: "antigravityStopBtn", starting: "Запускаю Antigravity...", started: "Antigravity запущен", run: () => startAntigravityServer(), halt: () => stopAntigravityServer() },
  { start: "claudeStartBtn", stop: "claudeStopBtn", starting: "Запускаю Claude Code bridge...", started: "Claude запущен", stopped: "Мост Claude остановлен", run: () => startClaudeBridge(), halt: () => stopClaudeBridge() },
];

function wireBridgeRows() {
  for (const row of BRIDGE_ROWS) {
    on(el[row.start], "click", async () => {
      showToast(row.starting);
      let ok = false;
      try {
        ok = !!(await row.run());
      } catch {
        ok = false;
      }
      if (ok) showToast(row.started);
    });
    on(el[row.stop], "click", async () => {
      let ok = false;
      try {
        ok = !!(await row.halt());
      } catch {
        ok = false;
      }
      if (ok && row.stopped) showToast(row.stopped);
    });
  }
}
