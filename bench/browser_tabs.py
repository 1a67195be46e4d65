#!/usr/bin/env python3
"""Browser tabs of the desktop program against a bare WebKitGTK program.

Two figures, each the median over several runs:
- "navigate": from the page's call to the state event with loading false
  that follows one with loading true, for a small page on a loopback server,
  against the bare program's load_uri to FINISHED; the later loads once as
  the page is (its seasonal effect drawing), once with the page idle, and
  once with the tab shown;
- the first "create": from the page's call to its ok reply (web context,
  data manager and view), against the bare program making the same three.

The page's figures start once its start-up splash is gone: until then the
splash covers the window (no tab can be asked for) and draws its own
full-window frames, which the tab's events would queue behind. Each group
of later loads is set against the bare program's loads at the same places in
its run (2-10, 11-20, 21-30): a load's time depends on how many came before
it in the same view, whatever the page does. The tab is hidden in the first
two groups; the third is made with it shown over the page, as the bare
program's view always is.

    python3 bench/browser_tabs.py --build build

Without a display it re-runs itself under xvfb-run.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RUNS = 5
LOADS = 10

PAGE_SCRIPT = """
const url = %s, loads = %d;
// The splash takes itself away after its minimum time (about 3 s), and the
// page is ready before that.
while (document.getElementById('appSplash')) await new Promise((r) => setTimeout(r, 50));
const t0 = performance.now();
await kelvarisBrowserNative.call('create', {id: 'bench'});
const createMs = performance.now() - t0;
// A load counts once the tab has said it is loading and then that it has
// stopped at the target: the state posted with the command's reply already
// carries the new address (the view takes it at once), before any load.
async function navigateAll(tag) {
  const figures = [];
  for (let i = 0; i < loads; ++i) {
    const target = url + '?' + tag + '=' + i;
    const started = performance.now();
    let loading = false;
    const loaded = new Promise((done) => {
      const stop = kelvarisBrowserNative.subscribe((e) => {
        if (e.id !== 'bench') return;
        if (e.loading) loading = true;
        else if (loading && e.url === target) { stop(); done(); }
      });
    });
    await kelvarisBrowserNative.call('navigate', {id: 'bench', url: target});
    await loaded;
    figures.push(performance.now() - started);
  }
  return figures;
}
const navigateMs = await navigateAll('n');
// Again with the page idle: the seasonal effect draws frames all the time the
// page is up, and the tab's events reach the page between those frames.
const showSnow = state.showSnow;
state.showSnow = false;
applyVisualPrefs();
await new Promise((r) => setTimeout(r, 300));
const idleNavigateMs = await navigateAll('idle');
// And with the tab shown over the page (the effect back on), as the bare
// program's view is shown: a hidden view paints nothing.
state.showSnow = showSnow;
applyVisualPrefs();
await kelvarisBrowserNative.call('layout', {id: 'bench', visible: true,
                                            bounds: {x: 0, y: 0, width: 1280, height: 820}});
const shownNavigateMs = await navigateAll('shown');
return {createMs, navigateMs, idleNavigateMs, shownNavigateMs};
"""

PAGE = (b"<!doctype html><html><head><meta charset=utf-8><title>Small</title></head>"
        b"<body style='background:#3366cc'><p>A small page.</p></body></html>")


class Site(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body go out in two writes: with Nagle's algorithm the
    # body waits for the ack of the headers, which the client delays by 40 ms
    # on a kept-alive connection, and that wait would be most of every load.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def run_kelvaris(kelvaris, url):
    with tempfile.TemporaryDirectory(prefix="kelvaris-bench-tabs-") as home:
        env = dict(os.environ)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(home, name.lower())
            os.makedirs(env[name])
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT % (json.dumps(url), LOADS)
        process = subprocess.Popen([kelvaris], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   env=env, text=True, start_new_session=True)
        prefix = "kelvaris: page script result: "
        result = None
        for line in process.stderr:
            if line.startswith(prefix):
                result = json.loads(line[len(prefix):])
                break
        os.killpg(process.pid, 15)
        process.wait()
        return result


def run_bare(bare, url):
    with tempfile.TemporaryDirectory(prefix="kelvaris-bench-bare-") as data:
        out = subprocess.run([bare, data, url, str(3 * LOADS)], capture_output=True, text=True,
                             timeout=120).stdout
        return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable,
                               *sys.argv])
    kelvaris = os.path.join(args.build, "kelvaris")
    bare = os.path.join(args.build, "bench", "bench_bare_webview")
    server = ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/small"

    ours_create, ours_nav, bare_create, bare_nav = [], [], [], []
    ours_first, bare_first = [], []
    ours_idle, bare_idle = [], []
    ours_shown, bare_shown = [], []
    for _ in range(RUNS):
        ours = run_kelvaris(kelvaris, url)
        if not ours:
            sys.exit("the desktop program gave no figures")
        ours_create.append(ours["createMs"])
        # The first load also starts the tab's page process.
        ours_first.append(ours["navigateMs"][0])
        ours_nav.extend(ours["navigateMs"][1:])
        ours_idle.extend(ours["idleNavigateMs"])
        reference = run_bare(bare, url)
        bare_create.append(reference["createMs"])
        bare_first.append(reference["navigateMs"][0])
        bare_nav.extend(reference["navigateMs"][1:LOADS])
        bare_idle.extend(reference["navigateMs"][LOADS:2 * LOADS])
        ours_shown.extend(ours["shownNavigateMs"])
        bare_shown.extend(reference["navigateMs"][2 * LOADS:])

    def line(name, ours, reference, target):
        a, b = statistics.median(ours), statistics.median(reference)
        print(f"{name}: tabs {a:.2f} ms, bare WebKitGTK {b:.2f} ms, ratio {a / b:.2f}x "
              f"(target <= {target}x)")

    line("first navigate to loaded", ours_first, bare_first, 1.2)
    line("navigate to loaded (later loads)", ours_nav, bare_nav, 1.2)
    line("navigate to loaded (later loads, seasonal effect off)", ours_idle, bare_idle, 1.2)
    line("navigate to loaded (later loads, tab shown)", ours_shown, bare_shown, 1.2)
    line("first create to ok", ours_create, bare_create, 1.3)
    if shutil.which("uptime"):
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
