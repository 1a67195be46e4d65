#!/usr/bin/env python3
"""A workbench browser tab in the real desktop program, under a virtual
display with a window manager.

The main page's test script (KELVARIS_TEST_PAGE_SCRIPT) opens a browser tab
in the workbench on a loopback page of one colour and reports the tab's
surface in device pixels; the test checks in screenshots that the colour
fills exactly that rectangle, that it is gone while the settings dialog is
open, and that it is back at the same bounds once the dialog is closed.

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
                          wait_for_window_manager, window_geometry, check_rectangle, colour_page, pixel,
                          screenshot)

TITLE = "Kelvaris 0.1"
COLOUR = (0, 192, 0)

PAGE_SCRIPT = """
const site = %s;
const post = (path, value) => fetch(site + path, {method: 'POST', body: JSON.stringify(value)});
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (check, what) => {
  const end = Date.now() + 30000;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await pause(50);
  }
};
try {
  await until(() => performance.getEntriesByName('kelvaris-boot-done').length && window.kelvarisWorkbench, 'boot');
  // A fresh profile shows the first-run window, possibly only once the
  // restore is in: it is closed as the user would have done it before.
  state.onboarded = true;
  const dismiss = () => {
    const welcome = document.getElementById('onboardingModal');
    if (welcome && welcome.classList.contains('is-visible')) hideModalShell(welcome);
    return !document.body.classList.contains('modal-locked');
  };
  await until(dismiss, 'no dialog');
  const tab = kelvarisWorkbench.add('browser');
  const field = () => document.querySelector('#workbenchDock .wb-browser-bar input');
  await until(field, 'the address field');
  field().value = site + '/colour/00c000';
  field().dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  await until(() => tab.browserState && !tab.browserState.loading && tab.browserState.title === 'Colour 00c000', 'the page');
  const rect = () => {
    const r = document.querySelector('#workbenchDock .wb-browser-surface').getBoundingClientRect();
    const k = window.devicePixelRatio || 1;
    return [r.left * k, r.top * k, r.width * k, r.height * k].map(Math.round);
  };
  await pause(800);
  await until(dismiss, 'no dialog');
  await pause(800);
  await post('/result', {rect: rect()});
  for (;;) {
    const command = await (await fetch(site + '/next', {cache: 'no-store'})).json();
    if (command.action === 'wait') continue;
    if (command.action === 'done') break;
    if (command.action === 'settings') openSettingsModal();
    if (command.action === 'close-settings') closeSettingsModal();
    await pause(600);
    await post('/result', {rect: rect()});
  }
} catch (error) {
  await post('/result', {error: String(error && error.message)});
}
return 'done';
"""


class QuietServer(ThreadingHTTPServer):
    """Connections the program drops when it is killed are not errors here."""

    def handle_error(self, request, client_address):
        pass


def make_site(commands, results):
    class Site(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/result":
                results.put(json.loads(body or b"null"))
            self.reply(204)

        def do_GET(self):
            if self.path == "/next":
                try:
                    command = commands.get(timeout=10)
                except queue.Empty:
                    command = {"action": "wait"}
                self.reply(200, json.dumps(command).encode(), [("Content-Type", "application/json"),
                                                               ("Cache-Control", "no-store")])
            elif self.path.startswith("/colour/"):
                colour = self.path.split("/")[2]
                self.reply(200, colour_page(colour, "Colour " + colour).encode(),
                           [("Content-Type", "text/html; charset=utf-8")])
            else:
                self.reply(204)

    return Site


def result(results, what):
    try:
        value = results.get(timeout=60)
    except queue.Empty:
        fail(f"the page did not report {what}")
    if "error" in value:
        fail(f"the page script: {value['error']}")
    return value["rect"]


def check_gone(origin, rect):
    deadline = time.monotonic() + 10
    x, y, w, h = rect
    points = [(x + 2, y + 2), (x + w - 3, y + h - 3), (x + w // 2, y + h // 2)]
    while True:
        shot = screenshot()
        left = [p for p in points if pixel(shot, origin[0] + p[0], origin[1] + p[1]) == COLOUR]
        if not left:
            return
        if time.monotonic() > deadline:
            fail(f"the tab's colour stayed at {left} under the dialog")
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()

    commands = queue.Queue()
    results = queue.Queue()
    server = QuietServer(("127.0.0.1", 0), make_site(commands, results))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    site = f"http://127.0.0.1:{server.server_address[1]}"

    with tempfile.TemporaryDirectory(prefix="kelvaris-workbench-") as workdir:
        env = private_environment(workdir)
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
            rect = result(results, "the tab's surface")
            geometry = window_geometry(TITLE)
            if not geometry:
                fail("no main window")
            origin = (geometry[0], geometry[1])
            x, y, w, h = rect
            if w < 50 or h < 50:
                fail(f"the surface is too small to see: {rect}")
            check_rectangle(origin, (x, y, w, h), COLOUR)
            print(f"the page's colour fills the surface at {rect}")

            commands.put({"action": "settings"})
            under = result(results, "the surface under the dialog")
            check_gone(origin, rect)
            print("the view is gone while the settings dialog is open")

            commands.put({"action": "close-settings"})
            again = result(results, "the surface after the dialog")
            if again != rect or under != rect:
                fail(f"the surface moved: {rect} -> {under} -> {again}")
            check_rectangle(origin, (x, y, w, h), COLOUR)
            print("back at the same bounds after the dialog")
            commands.put({"action": "done"})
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
