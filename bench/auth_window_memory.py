#!/usr/bin/env python3
"""Resident memory of the desktop program with its sign-in window.

Each run starts `kelvaris`, waits for its page, and then follows one
schedule: after SETTLE_S the main page opens a sign-in page as a pop-up (or,
in the runs without a sign-in window, does nothing), OPEN_S later the memory
of all the program's processes is read ("open"), the window is closed as by
its close button, and CLOSED_S after that the memory is read again
("closed"). Runs with and without the window alternate; the medians are
compared.

    python3 bench/auth_window_memory.py --build build

Without a display it re-runs itself under xvfb-run; a window manager
(openbox) is started when there is none.
"""
import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_start import (end_session, fresh_env, session_memory_kib,  # noqa: E402
                           start_until_page_up, start_window_manager)

AUTH_TITLE = "Kelvaris — вход в аккаунт"
SETTLE_S = 2.0
OPEN_S = 3.0
CLOSED_S = 5.0

PAGE_SCRIPT = """
const site = %s;
for (;;) {
  const command = await (await fetch(site + '/next', {cache: 'no-store'})).json();
  if (command.done) break;
  if (command.open) window.open(command.open);
}
return true;
"""

# A sign-in page of the usual weight: a styled form and a little script.
SIGN_IN_PAGE = ("<!doctype html><meta charset=utf-8><title>Sign in</title><style>"
                "body{font:16px sans-serif;display:grid;place-items:center;height:100vh;margin:0}"
                "form{display:grid;gap:12px;width:320px;padding:32px;border-radius:12px;"
                "box-shadow:0 4px 24px #0003}input,button{padding:10px;font:inherit}</style>"
                "<form><h1>Sign in</h1><input type=email placeholder=Email>"
                "<input type=password placeholder=Password><button>Continue</button></form>"
                "<script>document.querySelector('input').focus();fetch('/shown')</script>")


class Site:
    def __init__(self):
        self.commands = queue.Queue()
        self.shown = threading.Event()
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                headers = [("Cache-Control", "no-store")]
                if self.path == "/next":
                    try:
                        body = json.dumps(site.commands.get(timeout=10))
                    except queue.Empty:
                        body = "{}"
                    headers += [("Content-Type", "application/json"),
                                ("Access-Control-Allow-Origin", "*")]
                elif self.path == "/shown":
                    site.shown.set()
                    body = ""
                else:
                    body = SIGN_IN_PAGE
                    headers.append(("Content-Type", "text/html"))
                data = body.encode()
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        self.root = f"http://127.0.0.2:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def auth_windows():
    listing = subprocess.run(["wmctrl", "-l"], capture_output=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    return [line.split()[0] for line in listing.decode("utf-8", "replace").splitlines()
            if line.endswith(" " + AUTH_TITLE)]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.02)


def measure(kelvaris, site, with_window):
    """(RSS, PSS, processes) with the window open and CLOSED_S after it closed."""
    with tempfile.TemporaryDirectory(prefix="bench-auth-") as workdir:
        env = fresh_env(workdir)
        env["KELVARIS_REPORT_STARTUP"] = "1"
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT % json.dumps(site.root)
        process = start_until_page_up(kelvaris, env)
        try:
            threading.Thread(target=process.stderr.read, daemon=True).start()
            time.sleep(SETTLE_S)
            site.shown.clear()
            if with_window:
                site.commands.put({"open": site.root + "/signin"})
                if not site.shown.wait(30):
                    raise RuntimeError("the sign-in page did not show")
            time.sleep(OPEN_S)
            opened = session_memory_kib(process.pid)
            if with_window:
                for window in auth_windows():
                    subprocess.run(["wmctrl", "-i", "-c", window], check=True)
                wait_until(lambda: not auth_windows(), 10, "the sign-in window stayed")
            time.sleep(CLOSED_S)
            closed = session_memory_kib(process.pid)
            site.commands.put({"done": True})
        finally:
            end_session(process)
    return opened, closed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24",
                               sys.executable] + sys.argv)
    kelvaris = os.path.join(args.build, "kelvaris")

    window_manager = start_window_manager()

    site = Site()
    runs = {True: [], False: []}
    try:
        measure(kelvaris, site, True)  # warm the file cache
        for _ in range(args.runs):
            for with_window in (False, True):
                runs[with_window].append(measure(kelvaris, site, with_window))
    finally:
        if window_manager:
            window_manager.terminate()
            window_manager.wait()

    def median(with_window, moment, field):
        return statistics.median(r[moment][field] for r in runs[with_window])

    for moment, name in ((0, "open"), (1, "closed")):
        for with_window, label in ((False, "without"), (True, "with")):
            print(f"{name:6s} {label:7s} RSS {median(with_window, moment, 0) / 1024:7.1f} MiB   "
                  f"PSS {median(with_window, moment, 1) / 1024:7.1f} MiB   "
                  f"processes {median(with_window, moment, 2):.0f}")
    open_ratio = median(True, 0, 0) / median(False, 0, 0)
    closed_ratio = median(True, 1, 0) / median(False, 1, 0)
    print(f"ratio  RSS with the window open {open_ratio:.2f} (target <= 1.50)   "
          f"{CLOSED_S:.0f} s after it closed {closed_ratio:.2f} (target <= 1.05)   "
          f"(PSS {median(True, 0, 1) / median(False, 0, 1):.2f} / "
          f"{median(True, 1, 1) / median(False, 1, 1):.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
