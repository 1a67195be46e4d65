// The built-in tool agent's own cost: 30 steps of read_file on a 20 KB file
// through a scripted model step, access "auto", in the shown chat of 100
// messages with its placeholder redrawn as the send path does, against the
// same 30 POSTs to "/api/ws/tool" made bare from the same page.
// Usage: node bench/tool_agent.mjs   (after a build)
// Target: tool agent <= 1.5x the bare requests.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "../tests/page/support/page.mjs";
import { launchBrowser, tempHome, bootApp, startChild } from "../tests/page/support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const RUNS = 7;
const STEPS = 30;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const home = tempHome();
const work = mkdtempSync(join(tmpdir(), "kv-bench-tool-agent-"));
const line = "const value = readCsvField(row, index); // a line of about sixty-four bytes\n";
writeFileSync(join(work, "big.js"), line.repeat(Math.ceil(20480 / line.length)).slice(0, 20480));
const headless = startChild(join(BUILD_DIR, "kelvaris-headless"), {
  HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
});
const { port, token } = JSON.parse(await headless.next());
const browser = await launchBrowser();
try {
  const { page } = await bootApp(browser.context, { port, token, origin: `http://127.0.0.1:${port}` }, { blockOutsideHttps: true, waitForSplash: false });
  const figures = await page.evaluate(
    async ({ folder, runs, steps }) => {
      state.keys = [{ id: "ds", provider: "deepseek", label: "DS", secret: "sk-ds-test", validation: { status: "connected" } }];
      state.activeKeyId = "ds";
      state.agentAccess = "auto";
      state.agentMaxSteps = steps;
      state.agentWorkspace = folder;
      const chat = createNewChat();
      for (let i = 0; i < 100; i++) {
        chat.messages.push({ role: i % 2 ? "assistant" : "user", content: `Message ${i}: ` + "Some **markdown** text with `code` and a list:\n- one\n- two\n".repeat(3) });
      }
      renderMessages();
      const args = { path: "big.js" };
      const agent = [];
      const bare = [];
      for (let run = 0; run < runs; run++) {
        const placeholder = { role: "assistant", content: "", model: "deepseek-chat" };
        chat.messages.push(placeholder);
        let n = 0;
        const requestStep = async () => ({
          text: "",
          usage: { promptTokens: 10, completionTokens: 2, totalTokens: 12 },
          nativeCalls: [{ id: `c${n++}`, type: "function", function: { name: "read_file", arguments: JSON.stringify(args) } }],
        });
        const t0 = performance.now();
        await runToolAgent(state.keys[0], "deepseek-chat", chat, new AbortController().signal, placeholder, { mode: "Agent", requestStep });
        agent.push(performance.now() - t0);
        chat.messages.pop();
        renderMessages();

        const t1 = performance.now();
        for (let i = 0; i < steps; i++) {
          const res = await fetch("/api/ws/tool", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(Object.assign({}, args, { tool: "read_file", access: "auto", root: folder })),
          });
          await res.text();
        }
        bare.push(performance.now() - t1);
      }
      return { agent, bare };
    },
    { folder: work, runs: RUNS, steps: STEPS }
  );
  const a = median(figures.agent);
  const b = median(figures.bare);
  console.log(`tool agent, ${STEPS} read_file steps: agent ${a.toFixed(1)} ms, bare POSTs ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}x (target <= 1.5x)`);
} finally {
  await browser.close();
  await headless.stop();
  home.remove();
  rmSync(work, { recursive: true, force: true });
}
