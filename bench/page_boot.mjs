// Boot time of the page in headless Chromium, from navigation to the end of
// the boot follow-up, with an empty profile and with 500 chats of 100
// messages each. Usage: node bench/page_boot.mjs   (after a build; runs each case 5 times)
// The harness adds the desktop header by intercepting "/api/" requests, which
// the program's view does in-process; the time the three sequential start-up
// calls (info, restore, state) spent on the wire is printed beside the boot.
import { startHost, launchBrowser, openApp, waitForBoot, tempHome } from "../tests/page/support/browser.mjs";

const RUNS = 5;

function bigState() {
  const chats = [];
  for (let c = 0; c < 500; c++) {
    const messages = [];
    for (let m = 0; m < 100; m++) {
      messages.push({ id: `m${c}-${m}`, role: m % 2 ? "assistant" : "user", content: `Message ${m} of chat ${c}. `.repeat(8), ts: 1750000000000 + m });
    }
    chats.push({ id: `c${c}`, title: `Chat ${c}`, messages, createdAt: 1750000000000 + c });
  }
  return { keys: [], chats, prefs: { activeChatId: "c0" } };
}

async function measure(label, seed) {
  const home = tempHome();
  const host = await startHost(home.dir);
  const browser = await launchBrowser();
  try {
    if (seed) {
      const res = await fetch(`${host.origin}/api/state`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1" },
        body: JSON.stringify(seed),
      });
      if (!res.ok) throw new Error(`seeding failed: ${res.status}`);
    }
    const times = [];
    const wire = [];
    for (let i = 0; i < RUNS; i++) {
      const page = await openApp(browser.context, host);
      await page.goto(`${host.origin}/`);
      times.push(await waitForBoot(page, 60000));
      wire.push(
        await page.evaluate(() =>
          ["/api/info", "/api/auth/site/restore", "/api/state"]
            .map((p) => performance.getEntriesByName(location.origin + p)[0])
            .reduce((sum, e) => sum + (e ? e.responseEnd - e.startTime : 0), 0)
        )
      );
      await page.close();
    }
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const sorted = [...times].sort((a, b) => a - b);
    console.log(
      `${label}: median ${median(times).toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}) over ${RUNS} boots;` +
        ` of which start-up calls on the wire ${median(wire).toFixed(0)} ms`
    );
  } finally {
    await browser.close();
    await host.stop();
    home.remove();
  }
}

await measure("boot, empty state (target <= 400 ms)", null);
await measure("boot, 500 chats x 100 messages (target <= 1,200 ms)", bigState());
