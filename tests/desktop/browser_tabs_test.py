#!/usr/bin/env python3
"""Workspace browser tabs in the real desktop program, under a virtual
display with a window manager.

The main page (KELVARIS_TEST_PAGE_SCRIPT) runs the commands this test hands
it, one at a time, through kelvarisBrowserNative (the page's own bridge), and
sends back each reply and every state event. A loopback fake serves pages of
one colour with titles and links. Checked:

- create answers ok; layout shows the tab's colour exactly in its rectangle
  (cut at the window's edge) with the app page around it; another tab's
  layout hides the first;
- navigate brings loading true then false, the address, the title, and
  canGoBack after a link; a target="_blank" link loads in the same tab;
- refused addresses, a redirect to the API port, a refused connection, stop
  during a load; a title with markup and invalid UTF-8 arrives as text;
- no request of a tab carries the desktop token, and the tab's pages get
  neither chrome.webview nor the bridge;
- closing the window with tabs open exits 0 and leaves no process; a cookie
  set in a tab is sent again after a restart.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped.
"""
import argparse
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import (private_environment, Program, fail, served_page, session_processes,  # noqa: E402
                          wait_for_window_manager, window_geometry, check_rectangle, colour_page, pixel,
                          screenshot)

TITLE = "Kelvaris 0.1"
REFUSED = "Use an HTTP/HTTPS address outside Kelvaris"
REFUSED_NAVIGATION = "Only HTTP/HTTPS websites outside the Kelvaris app origin are allowed"

PAGE_SCRIPT = """
const site = %s;
const post = (path, value) => fetch(site + path, {method: 'POST', body: JSON.stringify(value)});
kelvarisBrowserNative.subscribe((event) => { post('/event', event); });
for (;;) {
  const command = await (await fetch(site + '/next', {cache: 'no-store'})).json();
  if (command.done) break;
  if (command.action === 'wait') continue;
  if (command.action === 'port') { await post('/result', {port: location.port}); continue; }
  try {
    await post('/result', await kelvarisBrowserNative.call(command.action, command.args || {}));
  } catch (error) {
    await post('/result', {ok: false, error: String(error.message)});
  }
}
return 'done';
"""


class Fake:
    """The loopback site and the channel to the main page's script."""

    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []  # (path, headers)
        self.events = []
        self.commands = queue.Queue()
        self.results = queue.Queue()
        self.run = 0  # a program's run; a poll of an earlier run hands its command back

    def record(self, path, headers):
        with self.lock:
            self.requests.append((path, dict(headers)))
            self.lock.notify_all()

    def add_event(self, event):
        with self.lock:
            self.events.append(event)
            self.lock.notify_all()

    def call(self, action, **args):
        self.commands.put({"action": action, "args": args})
        try:
            return self.results.get(timeout=40)
        except queue.Empty:
            fail(f"no answer to {action} {args}")

    def wait_event(self, predicate, what, timeout=20, since=0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for index, event in enumerate(self.events[since:], since):
                    if predicate(event):
                        return index, event
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"no state event {what} within {timeout} s; last: {self.events[-3:]}")
                self.lock.wait(left)

    def wait_request(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for request in self.requests:
                    if request[0] == path:
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"no request for {path} within {timeout} s")
                self.lock.wait(left)


def make_site(fake):
    class Site(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def html(self, text, headers=()):
            body = text if isinstance(text, bytes) else text.encode()
            self.reply(200, body, [("Content-Type", "text/html; charset=utf-8"), *headers])

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            fake.record(self.path, self.headers)
            value = json.loads(body or b"null")
            if self.path == "/event":
                fake.add_event(value)
            elif self.path == "/result":
                fake.results.put(value)
            self.reply(204, b"", [("Access-Control-Allow-Origin", "*")])

        def do_GET(self):
            fake.record(self.path, self.headers)
            path, _, query = self.path.partition("?")
            if path == "/next":
                run = fake.run
                try:
                    command = fake.commands.get(timeout=10)
                except queue.Empty:
                    command = {"action": "wait"}
                if run != fake.run:
                    fake.commands.put(command)
                    command = {"action": "wait"}
                self.reply(200, json.dumps(command).encode(),
                           [("Content-Type", "application/json"),
                            ("Access-Control-Allow-Origin", "*"), ("Cache-Control", "no-store")])
            elif path.startswith("/colour/"):
                colour = path.split("/")[2]
                self.html(colour_page(colour, "Colour " + colour))
            elif path == "/linked":
                # Leaves for the next page by itself, as a followed link does.
                self.html(colour_page("ffff00", "Linked",
                                      "<script>setTimeout(() => location.href = '/colour/00ffff', 50)"
                                      "</script>"))
            elif path == "/blank":
                self.html(colour_page(
                    "ff8000", "Blank",
                    "<a target=_blank href=/colour/0000ff style='display:block;height:100vh'>go</a>"))
            elif path == "/redirect":
                self.reply(302, b"", [("Location", query)])
            elif path == "/slow":
                time.sleep(4)
                self.html(colour_page("808080", "Slow"))
            elif path == "/title":
                self.html(b"<!doctype html><title><b>Bold</b> a\xffb</title><p>t")
            elif path == "/probe":
                self.html("<!doctype html><title>probe</title><script>"
                          "fetch('/report?' + [typeof window.chrome?.webview,"
                          " typeof window.kelvarisBrowserNative,"
                          " typeof window.webkit?.messageHandlers?.kelvarisWebview].join(','));"
                          "</script>")
            elif path == "/cookie-set":
                self.html(colour_page("ff00ff", "Cookie"),
                          [("Set-Cookie", "tab=kept; Max-Age=86400; Path=/")])
            else:
                self.reply(204)

    return Site


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_tabs(fake, site, origin):
    ok = {"kind": "kelvaris.browser", "ok": True, "error": ""}

    def expect_ok(reply, what):
        got = {k: reply.get(k) for k in ok}
        if got != ok:
            fail(f"{what}: {reply}")

    def expect_error(reply, text, what):
        if reply.get("ok") is not False or reply.get("error") != text:
            fail(f"{what}: expected {text!r}, got {reply}")

    api_port = int(fake.call("port")["port"])
    expect_ok(fake.call("create", id="a"), "create a")
    expect_ok(fake.call("create", id="b"), "create b")

    # Navigation: loading true, then false with the address and title.
    mark = len(fake.events)
    expect_ok(fake.call("navigate", id="a", url=site + "/colour/ff00ff"), "navigate")
    first, _ = fake.wait_event(lambda e: e["id"] == "a" and e["loading"], "loading true", since=mark)
    fake.wait_event(lambda e: e["id"] == "a" and not e["loading"] and
                    e["url"] == site + "/colour/ff00ff" and e["title"] == "Colour ff00ff",
                    "loaded colour page", since=first)
    print("navigate: loading true, then false with the address and title")

    # Layout: the colour exactly in the rectangle; cut at the window's edge.
    expect_ok(fake.call("layout", id="a", visible=True,
                        bounds={"x": 100, "y": 80, "width": 300, "height": 200}), "layout")
    check_rectangle(origin, (100, 80, 300, 200), (255, 0, 255))
    expect_ok(fake.call("layout", id="a", visible=True,
                        bounds={"x": 1100, "y": 600, "width": 400, "height": 100}), "layout edge")
    check_rectangle(origin, (1100, 600, 400, 100), (255, 0, 255), clip_right=1280)
    print("layout: the colour fills the rectangle exactly, cut at the window's edge")

    # Another tab's layout hides the first.
    expect_ok(fake.call("navigate", id="b", url=site + "/colour/00ff00"), "navigate b")
    fake.wait_event(lambda e: e["id"] == "b" and e["title"] == "Colour 00ff00" and not e["loading"],
                    "b loaded")
    expect_ok(fake.call("layout", id="b", visible=True,
                        bounds={"x": 500, "y": 300, "width": 100, "height": 100}), "layout b")
    shot = check_rectangle(origin, (500, 300, 100, 100), (0, 255, 0))
    if pixel(shot, origin[0] + 1200, origin[1] + 650) == (255, 0, 255):
        fail("the first tab stayed shown")
    print("another tab's layout hides the first")

    # A followed link: canGoBack.
    mark = len(fake.events)
    expect_ok(fake.call("navigate", id="a", url=site + "/linked"), "navigate linked")
    fake.wait_event(lambda e: e["id"] == "a" and e["url"] == site + "/colour/00ffff" and
                    e["canGoBack"] and not e["loading"], "after the link", since=mark)
    expect_ok(fake.call("back", id="a"), "back")
    fake.wait_event(lambda e: e["id"] == "a" and e["url"] == site + "/linked" and e["canGoForward"],
                    "back to the linked page", since=mark)
    print("a followed link gives canGoBack; back gives canGoForward")

    # A target=_blank link loads in the same tab, opening no window.
    expect_ok(fake.call("navigate", id="b", url=site + "/blank"), "navigate blank")
    fake.wait_event(lambda e: e["id"] == "b" and e["title"] == "Blank" and not e["loading"],
                    "blank page")
    windows_before = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    subprocess.run(["xdotool", "mousemove", str(origin[0] + 550), str(origin[1] + 350), "click", "1"],
                   check=True)
    fake.wait_event(lambda e: e["id"] == "b" and e["url"] == site + "/colour/0000ff", "_blank link")
    if subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout != windows_before:
        fail("a target=_blank link opened a window")
    print("a target=_blank link loaded in the same tab")

    # Refused addresses.
    api = f"http://127.0.0.1:{api_port}/"
    for url in (api, f"http://localhost:{api_port}/api/info", "http://127.0.0.1:4096/",
                "file:///etc/hostname", "javascript:1", "http://user@127.0.0.1:8/"):
        expect_error(fake.call("navigate", id="a", url=url), REFUSED, url)
    mark = len(fake.events)
    expect_ok(fake.call("navigate", id="a", url=site + "/redirect?" + api + "api/info"), "redirect")
    fake.wait_event(lambda e: e["id"] == "a" and e["error"] == REFUSED_NAVIGATION and
                    not e["loading"], "refused redirect", since=mark)
    print("refused addresses and a redirect to the API port are refused")

    mark = len(fake.events)
    expect_ok(fake.call("navigate", id="a", url=f"http://127.0.0.1:{closed_port()}/"), "closed")
    fake.wait_event(lambda e: e["id"] == "a" and e["error"] == "Navigation failed (12)" and
                    not e["loading"], "refused connection", since=mark)
    mark = len(fake.events)
    expect_ok(fake.call("navigate", id="a", url=site + "/slow"), "slow")
    index, _ = fake.wait_event(lambda e: e["id"] == "a" and e["loading"], "slow loading", since=mark)
    fake.wait_request("/slow")
    expect_ok(fake.call("stop", id="a"), "stop")
    _, stopped = fake.wait_event(lambda e: e["id"] == "a" and not e["loading"], "stopped",
                                 since=index)
    if stopped["error"] != "":
        fail(f"stop left an error: {stopped}")
    print("a refused connection is 'Navigation failed (12)'; stop leaves no error")

    expect_ok(fake.call("navigate", id="a", url=site + "/title"), "title")
    fake.wait_event(lambda e: e["id"] == "a" and e["title"] == "<b>Bold</b> a\ufffdb",
                    "markup and invalid UTF-8 title as text")
    print("a title with markup and invalid UTF-8 arrives as text")

    expect_ok(fake.call("navigate", id="a", url=site + "/probe"), "probe")
    report = fake.wait_request("/report?undefined,undefined,undefined")
    leaked = [path for path, headers in fake.requests if "X-Kelvaris-Desktop" in headers]
    if leaked:
        fail(f"requests carried the desktop token: {leaked}")
    print(f"tab pages get no bridge and no token ({report[0]})")

    expect_ok(fake.call("navigate", id="b", url=site + "/cookie-set"), "cookie")
    fake.wait_event(lambda e: e["id"] == "b" and e["title"] == "Cookie" and not e["loading"],
                    "cookie page")


def run_program(kelvaris, env, fake, body):
    program = Program(kelvaris, env)
    sid = program.process.pid
    try:
        fake.wait_request("/next", 60)
        geometry = window_geometry(TITLE)
        if not geometry:
            fail("no main window")
        body((geometry[0], geometry[1]))
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        try:
            code = program.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            fail("the program did not end after its window was closed")
        if code != 0:
            fail(f"exit code {code}")
        left = session_processes(sid)
        if left:
            fail(f"processes left behind: {left}")
    finally:
        program.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()

    fake = Fake()
    server = serve(ThreadingHTTPServer(("127.0.0.1", 0), make_site(fake)))
    site = f"http://127.0.0.1:{server.server_address[1]}"

    with tempfile.TemporaryDirectory(prefix="kelvaris-tabs-") as workdir:
        env = private_environment(workdir)
        if served_page(args.headless, env) is None:
            print("SKIP: this build's loopback server does not start")
            return 77
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT % json.dumps(site)
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        try:
            wait_for_window_manager()
            run_program(args.kelvaris, env, fake, lambda origin: check_tabs(fake, site, origin))
            print("closed with tabs open: exit code 0, no process left")

            # The tab's cookie comes back after a restart.
            fake.run += 1
            with fake.lock:
                fake.requests.clear()

            def cookie_after_restart(_origin):
                if fake.call("create", id="c").get("ok") is not True:
                    fail("create after the restart")
                fake.call("navigate", id="c", url=site + "/colour/ff0000")
                _, headers = fake.wait_request("/colour/ff0000")
                if "tab=kept" not in headers.get("Cookie", ""):
                    fail(f"the tab's cookie did not survive the restart: {headers}")
                print("a tab's cookie survives a restart")
            run_program(args.kelvaris, env, fake, cookie_after_restart)
            folder = os.path.join(env["XDG_CONFIG_HOME"], "Kelvaris", "profiles-v1", "guest",
                                  "BrowserWebView2")
            if not os.path.isdir(folder):
                fail(f"no tab data under {folder}")
        finally:
            window_manager.terminate()
            window_manager.wait()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
