#!/usr/bin/env python3
"""The sign-in window of the real desktop program, under a virtual display
with a window manager.

The main page (KELVARIS_TEST_PAGE_SCRIPT) opens the pop-ups that this test
asks for, one at a time, through a long poll on a fake sign-in site. The site
runs on 127.0.0.2 over plain http, outside both loopback callback prefixes,
and its "/login" redirects to "http://localhost:<port>/auth/callback", which
this test serves too. Checked:

- a pop-up opens one window with the sign-in title and size, centred on the
  main window, transient for it and off the task bar;
- a second pop-up loads its address in that same window;
- the loopback redirect closes the window 1.6 s after its navigation starts
  (at most 3 s after the loopback request);
- the page's own window.close() closes it;
- a new window starts without the cookies of the last one, and no request
  carries the desktop token's header;
- "javascript:" and "file:" pop-ups open nothing;
- closing the main window with the sign-in window open exits 0 and leaves no
  process behind.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped: this
build's server does not start.
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import argparse
import socket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import (private_environment, Program, fail, served_page, session_processes,  # noqa: E402
                          wait_for_window_manager)

MAIN_TITLE = "Kelvaris 0.1"
AUTH_TITLE = "Kelvaris — вход в аккаунт"
SITE_HOST = "127.0.0.2"

PAGE_SCRIPT = """
const site = %s;
const opened = [];
for (;;) {
  const command = await (await fetch(site + '/next', {cache: 'no-store'})).json();
  if (command.done) break;
  if (command.open) opened.push(window.open(command.open));
}
return {opened: opened.length, nulls: opened.every((w) => w === null)};
"""


class Recorder:
    """Requests seen by the fake servers, with the time each arrived."""

    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []  # (monotonic time, server, path, headers)
        self.commands = queue.Queue()

    def add(self, server, path, headers):
        with self.lock:
            self.requests.append((time.monotonic(), server, path, dict(headers)))
            self.lock.notify_all()

    def wait_for(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for request in self.requests:
                    if request[2] == path:
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"no request for {path} within {timeout} s")
                self.lock.wait(left)

    def seen(self, path):
        with self.lock:
            return [r for r in self.requests if r[2] == path]


def page(name, body=""):
    # The beacon tells the test that the document ran in the window.
    return (f"<!doctype html><title>{name}</title><p>{name}</p>"
            f"<script>fetch('/shown/{name}');{body}</script>").encode()


def make_site(recorder, callback_port):
    class Site(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            recorder.add("site", self.path, self.headers)
            if self.path == "/next":
                try:
                    command = recorder.commands.get(timeout=10)
                except queue.Empty:
                    command = {}
                self.reply(200, json.dumps(command).encode(),
                           [("Content-Type", "application/json"),
                            ("Access-Control-Allow-Origin", "*"), ("Cache-Control", "no-store")])
            elif self.path.startswith("/page/"):
                name = self.path[len("/page/"):]
                self.reply(200, page(name), [("Content-Type", "text/html"),
                                             ("Set-Cookie", f"signin={name}; Path=/")])
            elif self.path == "/login":
                self.reply(302, b"", [("Location",
                                       f"http://localhost:{callback_port}/auth/callback?code=x")])
            elif self.path == "/bye":
                self.reply(200, page("bye", "setTimeout(() => window.close(), 300);"),
                           [("Content-Type", "text/html")])
            else:
                self.reply(204)

    return Site


def make_callback(recorder):
    class Callback(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            recorder.add("callback", self.path.split("?")[0], self.headers)
            body = b"<!doctype html><title>done</title><p>Signed in. You may close this window."
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Callback


class V6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def x_windows(title):
    """Ids (as ints) of the managed windows titled exactly `title`."""
    listing = subprocess.run(["wmctrl", "-l"], capture_output=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    found = []
    for line in listing.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[3] == title:
            found.append(int(parts[0], 16))
    return found


def wait_windows(title, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = x_windows(title)
        if len(windows) == count:
            return windows
        time.sleep(0.02)
    fail(f"expected {count} window(s) titled {title!r}, found {x_windows(title)}")


def xprop(window, name):
    return subprocess.run(["xprop", "-id", str(window), name], capture_output=True,
                          text=True).stdout.strip()


def client_geometry(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


def frame_origin(window):
    """The top-left corner of the window with the window manager's frame."""
    x, y, _, _ = client_geometry(window)
    extents = xprop(window, "_NET_FRAME_EXTENTS").split("=")[-1].split(",")
    left, _, top, _ = (int(v) for v in extents) if len(extents) == 4 else (0, 0, 0, 0)
    return x - left, y - top


def check_window_properties(auth, main):
    x, y, width, height = client_geometry(auth)
    if (width, height) != (540, 780):
        fail(f"sign-in window is {width}x{height}, expected 540x780")
    if "_NET_WM_STATE_SKIP_TASKBAR" not in xprop(auth, "_NET_WM_STATE"):
        fail("the sign-in window is on the task bar")
    transient = xprop(auth, "WM_TRANSIENT_FOR")
    if "window id" not in transient or int(transient.split()[-1], 16) != main:
        fail(f"the sign-in window is not transient for the main window: {transient}")
    mx, my, mw, mh = client_geometry(main)  # frameless
    expected = (mx + (mw - 540) // 2, my + (mh - 780) // 2)
    if frame_origin(auth) != expected:
        fail(f"sign-in window at {frame_origin(auth)}, expected {expected}")
    print(f"sign-in window: 540x780 at {expected}, transient, off the task bar")


def run(kelvaris, env, recorder, site_root):
    program = Program(kelvaris, env)
    sid = program.process.pid
    open_ = lambda url: recorder.commands.put({"open": url})  # noqa: E731
    try:
        recorder.wait_for("/next", 60)
        main = wait_windows(MAIN_TITLE, 1, 10)[0]

        # One window; the second pop-up goes to the same one.
        open_(site_root + "/page/one")
        recorder.wait_for("/shown/one")
        auth = wait_windows(AUTH_TITLE, 1, 10)[0]
        check_window_properties(auth, main)
        open_(site_root + "/page/two")
        recorder.wait_for("/shown/two")
        if wait_windows(AUTH_TITLE, 1, 1) != [auth]:
            fail("the second pop-up did not reuse the window")
        if "signin=one" not in recorder.seen("/page/two")[0][3].get("Cookie", ""):
            fail("the window's own cookie did not reach its second page")
        print("second pop-up loaded in the same window")

        # The site hands the sign-in back to a loopback address.
        open_(site_root + "/login")
        redirected = recorder.wait_for("/login")[0]
        called = recorder.wait_for("/auth/callback")[0]
        wait_windows(AUTH_TITLE, 0, 6)
        closed = time.monotonic()
        print(f"closed {closed - redirected:.2f} s after the redirect, "
              f"{closed - called:.2f} s after the loopback request")
        if closed - redirected < 1.6 or closed - called > 3.0:
            fail("the window did not close 1.6-3 s after the loopback redirect")

        # A new window knows nothing of the last one; its page may close it.
        open_(site_root + "/page/three")
        recorder.wait_for("/shown/three")
        if "Cookie" in recorder.seen("/page/three")[0][3]:
            fail("a cookie carried over into the next sign-in window")
        subprocess.run(["wmctrl", "-i", "-c", str(wait_windows(AUTH_TITLE, 1, 5)[0])], check=True)
        wait_windows(AUTH_TITLE, 0, 5)
        # WebKit lets a script close only a window with one page in its history.
        open_(site_root + "/bye")
        recorder.wait_for("/shown/bye")
        wait_windows(AUTH_TITLE, 0, 5)
        print("a new window starts without cookies; its close button and its page's "
              "window.close() close it")

        # Addresses other than http(s) open nothing.
        open_(f"javascript:fetch('{site_root}/shown/script')")
        open_("file:///etc/hostname")
        open_(site_root + "/page/marker")  # through after both
        recorder.wait_for("/shown/marker")
        if recorder.seen("/shown/script"):
            fail("a javascript: pop-up ran")
        wait_windows(AUTH_TITLE, 1, 5)
        print("javascript: and file: pop-ups opened nothing")

        leaked = [r[2] for r in recorder.requests if "X-Kelvaris-Desktop" in r[3]]
        if leaked:
            fail(f"requests carried the desktop token: {leaked}")

        # Ends with the sign-in window still open.
        recorder.commands.put({"done": True})
        answer = json.loads(program.wait_line("kelvaris: page script result: ", 20))
        if answer != {"opened": 8, "nulls": True}:
            fail(f"window.open answered {answer} in the main page")
        subprocess.run(["wmctrl", "-c", MAIN_TITLE], check=True)
        try:
            code = program.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            fail("the program did not end after its window was closed")
        if code != 0:
            fail(f"exit code {code}")
        left = session_processes(sid)
        if left:
            fail(f"processes left behind: {left}")
        print("main window closed with the sign-in window open: exit code 0, nothing left")
    finally:
        program.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()

    recorder = Recorder()
    callback = serve(ThreadingHTTPServer(("127.0.0.1", 0), make_callback(recorder)))
    callback_port = callback.server_address[1]
    try:  # "localhost" may be tried on ::1 first
        serve(V6Server(("::1", callback_port), make_callback(recorder)))
    except OSError:
        pass
    site = serve(ThreadingHTTPServer((SITE_HOST, 0), make_site(recorder, callback_port)))
    site_root = f"http://{SITE_HOST}:{site.server_address[1]}"

    with tempfile.TemporaryDirectory(prefix="kelvaris-auth-") as workdir:
        env = private_environment(workdir)
        if served_page(args.headless, env) is None:
            print("SKIP: this build's loopback server does not start")
            return 77
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT % json.dumps(site_root)
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        try:
            wait_for_window_manager()
            run(args.kelvaris, env, recorder, site_root)
        finally:
            window_manager.terminate()
            window_manager.wait()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
