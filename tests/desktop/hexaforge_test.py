#!/usr/bin/env python3
"""The Hexaforge console in the real desktop program, under a virtual display
with a window manager.

The main page's test script (KELVARIS_TEST_PAGE_SCRIPT) switches to the
console; the console's frame must find its host, and a terminal the host
mounts into the frame must show the shell's prompt. A screenshot must show
the console's sidebar where the frame says it is.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import (private_environment, Program, fail, served_page,  # noqa: E402
                          wait_for_window_manager, window_geometry, pixel, screenshot)

TITLE = "Kelvaris 0.1"
SIDEBAR = (11, 13, 19)  # the console's sidebar panel, #0b0d13

PAGE_SCRIPT = """
const site = %s;
const post = (value) => fetch(site + '/result', {method: 'POST', body: JSON.stringify(value)});
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (check, what) => {
  const end = Date.now() + 30000;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await pause(50);
  }
};
try {
  await until(() => performance.getEntriesByName('kelvaris-boot-done').length, 'boot');
  state.onboarded = true;
  await until(() => {
    const welcome = document.getElementById('onboardingModal');
    if (welcome && welcome.classList.contains('is-visible')) hideModalShell(welcome);
    return !document.body.classList.contains('modal-locked');
  }, 'no dialog');
  setInterfaceMode('hexa');
  const frame = document.getElementById('hexaFrame');
  const inner = await until(() => {
    const w = frame.contentWindow;
    return w && w.document.getElementById('viewHome') && typeof w.bridgeReady === 'function' && w.bridgeReady() && w;
  }, 'the console and its host');
  const box = inner.document.createElement('div');
  box.style.cssText = 'position:fixed;right:0;bottom:0;width:600px;height:300px';
  inner.document.body.append(box);
  const dispose = inner.host().hexaMountTerminal(box);
  const prompt = await until(() => /[$#>] ?$/m.test(box.textContent) && box.textContent, 'the prompt');
  await pause(300);
  const side = inner.document.getElementById('sidebar').getBoundingClientRect();
  const outer = frame.getBoundingClientRect();
  const k = window.devicePixelRatio || 1;
  await post({point: [Math.round((outer.left + side.left + 4) * k), Math.round((outer.top + side.top + 30) * k)],
              prompt: prompt.trim().slice(-40), view: inner.state.activeView});
  dispose();
} catch (error) {
  await post({error: String(error && error.message)});
}
return 'done';
"""


class QuietServer(ThreadingHTTPServer):
    """Connections the program drops when it is killed are not errors here."""

    def handle_error(self, request, client_address):
        pass


def make_site(results):
    class Site(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/result":
                results.put(json.loads(body or b"null"))
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Site


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()

    results = queue.Queue()
    server = QuietServer(("127.0.0.1", 0), make_site(results))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    site = f"http://127.0.0.1:{server.server_address[1]}"

    with tempfile.TemporaryDirectory(prefix="kelvaris-hexaforge-") as workdir:
        env = private_environment(workdir, SHELL="/bin/sh")
        if served_page(args.headless, env) is None:
            print("SKIP: this build's loopback server does not start")
            return 77
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT % json.dumps(site)
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        program = None
        try:
            wait_for_window_manager()
            program = Program(args.kelvaris, env)
            try:
                value = results.get(timeout=90)
            except queue.Empty:
                fail("the page did not report")
            if "error" in value:
                fail(f"the page script: {value['error']}")
            print(f"the console found its host; the terminal shows {value['prompt']!r}")
            if value["view"] != "home":
                fail(f"the console opened on {value['view']}")
            geometry = window_geometry(TITLE)
            if not geometry:
                fail("no main window")
            x, y = geometry[0] + value["point"][0], geometry[1] + value["point"][1]
            deadline = time.monotonic() + 10
            while True:
                seen = pixel(screenshot(), x, y)
                if seen == SIDEBAR:
                    break
                if time.monotonic() > deadline:
                    fail(f"the console's sidebar is not on screen at {(x, y)}: {seen}")
                time.sleep(0.2)
            print("the console shows on screen")
        finally:
            if program:
                program.kill()
            window_manager.terminate()
            window_manager.wait()
            server.shutdown()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
