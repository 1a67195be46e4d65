#!/usr/bin/env python3
"""The real desktop program under a virtual display with a window manager.

It starts; its window is 1280x820, frameless and centred; the page boots in
the view (the watchdog's probe answers true); the page's own requests under
"/api/" carry the desktop token while the same requests from outside are
refused; a screenshot is written; closing the window ends the program with
exit code 0 within a second and leaves no process of it behind. Without a
window's extension the program shows its failure box and ends with 1.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped: this
build's server does not start. While the server serves no page yet, the
checks that need the page are left out.
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

TITLE = "Kelvaris 0.1"
PAGE_SCRIPT = """
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const status = async (path) => (await fetch(path, {cache: 'no-store'})).status;
// The view stays on the app: another loopback origin, a data: document, and
// pop-ups go nowhere (the script would not come back if the page were left).
const home = location.href;
const settle = () => new Promise((done) => setTimeout(done, 700));
location.href = 'http://localhost:' + location.port + '/';
await settle();
location.href = 'data:text/html,left';
await settle();
const popups = [window.open('about:blank'), window.open(home)];
// The page's maximise button, twice: maximised, then back.
const windowAction = async (action) => (await fetch('/api/window', {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action}),
})).text();
const windowState = async () => (await fetch('/api/window/state', {cache: 'no-store'})).text();
const maximise = [await windowAction('maximize')];
await settle();
maximise.push(await windowState(), await windowAction('maximize'));
await settle();
maximise.push(await windowState());
return {
  maximise,
  stayed: location.href === home && popups.every((w) => w === null),
  info: await status('/api/info'),
  other: await status('/api/x'),
  port: location.port,
  canvas: !!document.getElementById('mainCanvas'),
  desktop: window.__kelvarisDesktopProfile === true,
  webview: typeof (window.chrome && window.chrome.webview),
  bridge: typeof window.kelvarisBrowserNative,
};
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def session_processes(sid):
    """(pid, name) of every process in the session `sid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append((int(entry), name))
    return found


def wait_for_window_manager():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                             capture_output=True, text=True).stdout
        if "window id" in out:
            return
        time.sleep(0.1)
    fail("the window manager did not start")


def window_geometry(title):
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))
    except (KeyError, ValueError):
        return None


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    values = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return int(values["Width"]), int(values["Height"])


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as reply:
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code


# One-colour pages and the screen read back, for the views placed over the page.
def colour_page(colour, title, extra=""):
    return (f"<!doctype html><html><head><meta charset=utf-8><title>{title}</title></head>"
            f"<body style='margin:0;background:#{colour};height:100vh'>{extra}</body></html>")


def screenshot():
    """The screen as (width, rows of bytes), three bytes a pixel."""
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                          capture_output=True, check=True).stdout
    fields = []
    index = 0
    while len(fields) < 4:
        while data[index:index + 1].isspace():
            index += 1
        end = index
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[index:end])
        index = end
    width = int(fields[1])
    return width, data[index + 1:]


def pixel(shot, x, y):
    width, pixels = shot
    offset = (y * width + x) * 3
    return tuple(pixels[offset:offset + 3])


def check_rectangle(origin, rect, colour, clip_right=None):
    """The colour fills `rect` (window coordinates) exactly; outside it, the app page."""
    deadline = time.monotonic() + 10
    ox, oy = origin
    x, y, w, h = rect
    right = min(x + w, clip_right) if clip_right else x + w
    inside = [(x, y), (right - 1, y), (x, y + h - 1), (right - 1, y + h - 1),
              (x + (right - x) // 2, y + h // 2)]
    outside = [(x - 1, y), (x, y - 1), (x - 1, y + h - 1), (x, y + h), (right - 1, y + h)]
    if not clip_right:
        outside.append((right, y))
    while True:
        shot = screenshot()
        wrong_in = [p for p in inside if pixel(shot, ox + p[0], oy + p[1]) != colour]
        wrong_out = [p for p in outside if pixel(shot, ox + p[0], oy + p[1]) == colour]
        if not wrong_in and not wrong_out:
            return shot
        if time.monotonic() > deadline:
            seen = [pixel(shot, ox + p[0], oy + p[1]) for p in inside + outside]
            fail(f"colour {colour} at {rect}: wrong inside {wrong_in}, wrong outside {wrong_out}; "
                 f"seen {seen}")
        time.sleep(0.1)


def private_environment(workdir, **extra):
    """Our environment with its own home and XDG folders under `workdir`."""
    env = dict(os.environ, **extra)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env[name] = os.path.join(workdir, name.lower())
        os.makedirs(env[name])
    return env


def served_page(headless, env):
    """None when this build's server does not start; otherwise whether it
    serves the page at its root."""
    process = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        line = process.stdout.readline()
        if '"port"' not in line:
            return None
        root = f"http://127.0.0.1:{json.loads(line)['port']}/"
        try:
            with urllib.request.urlopen(root, timeout=5) as reply:
                return reply.status == 200 and b"mainCanvas" in reply.read()
        except (urllib.error.URLError, OSError):
            return False
    finally:
        process.stdin.close()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Program:
    """kelvaris in a session of its own, its stderr read line by line."""

    def __init__(self, path, env):
        self.process = subprocess.Popen([path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env, text=True,
                                        start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line.rstrip("\n"))

    def wait_line(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no line starting {prefix!r} within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line[len(prefix):]

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 9)
            self.process.wait()


def managed_windows():
    """(id, title) of the windows the window manager lists."""
    listing = subprocess.run(["wmctrl", "-l"], capture_output=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    windows = []
    for line in listing.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            windows.append((int(parts[0], 16), parts[3]))
    return windows


def windows_titled(title):
    """Ids of the windows with this title, oldest first."""
    return [window for window, name in managed_windows() if name == title]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    fail(what)


def check_running_program(kelvaris, env, screenshot, page_served):
    program = Program(kelvaris, env)
    try:
        if page_served:
            startup = program.wait_line("kelvaris: first good probe after ", 60)
            print("first good probe after " + startup)
        answer = program.wait_line("kelvaris: page script result: ", 60)
        try:
            result = json.loads(answer)
        except ValueError:
            fail(f"the page script did not finish ({answer}): the page was left or failed")
        print("page saw " + json.dumps(result, sort_keys=True))
        if page_served and not result["canvas"]:
            fail("the page has no mainCanvas")
        if not result["stayed"]:
            fail("the view left the app or opened a window")
        if not result["desktop"] or result["webview"] != "undefined" or result["bridge"] != "object":
            fail("the document scripts did not prepare the page")
        # Past the token gate: whatever the route answers, it is not the gate's 403.
        if result["info"] == 403 or result["other"] == 403:
            fail("the page's own /api/ requests were refused by the token gate")
        port = int(result["port"])
        root = f"http://127.0.0.1:{port}"
        if page_served and result["info"] != 200:
            fail("the page's /api/info did not succeed")
        expected_maximise = ['{"ok":true,"maximized":true}', '{"ok":true,"maximized":true}',
                             '{"ok":true,"maximized":false}', '{"ok":true,"maximized":false}']
        if page_served and result["maximise"] != expected_maximise:
            fail(f"window buttons answered {result['maximise']}")
        for path in ("/api/info", "/api/x"):
            if http_status(root + path) != 403:
                fail(f"{path} without the token was not refused")

        geometry = window_geometry(TITLE)
        width, height = screen_size()
        expected = ((width - 1280) // 2, (height - 820) // 2, 1280, 820)
        if geometry != expected:
            fail(f"window at {geometry}, expected {expected}")

        time.sleep(0.5)  # the compositor's last frame reaches the screen
        subprocess.run(["import", "-window", "root", screenshot], check=True)
        if os.path.getsize(screenshot) == 0:
            fail("empty screenshot")
        print("screenshot: " + screenshot)

        sid = program.process.pid
        check_crash_recovery(sid)
        started = time.monotonic()
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        try:
            code = program.process.wait(timeout=1.0)
        except subprocess.TimeoutExpired:
            fail("the program did not end within a second of the close")
        elapsed = time.monotonic() - started
        print(f"closed in {elapsed * 1000:.0f} ms with exit code {code}")
        if code != 0:
            fail(f"exit code {code}")
        left = session_processes(sid)
        if left:
            fail(f"processes left behind: {left}")
    finally:
        program.kill()


def check_crash_recovery(sid):
    """A crash of the page's process brings a new one up with the page reloaded."""
    def web_processes():
        return [pid for pid, name in session_processes(sid) if name.startswith("WebKitWebProces")]
    crashed = web_processes()
    if len(crashed) != 1:
        fail(f"expected one page process, found {crashed}")
    os.kill(crashed[0], 9)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        fresh = [pid for pid in web_processes() if pid != crashed[0]]
        if fresh:
            print(f"page process {crashed[0]} killed; {fresh[0]} took over")
            return
        time.sleep(0.1)
    fail("no new page process after a crash")


def check_missing_extension(kelvaris, env, workdir):
    """Without the web-process extension next to it, the program says so and ends with 1."""
    lone = os.path.join(workdir, "alone")
    os.makedirs(lone)
    shutil.copy2(kelvaris, lone)
    program = Program(os.path.join(lone, os.path.basename(kelvaris)), env)
    try:
        # The box comes up over the main window, with the same title.
        deadline = time.monotonic() + 30
        while len(windows_titled(TITLE)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        boxes = windows_titled(TITLE)
        if len(boxes) < 2:
            fail("no failure box over the main window")
        subprocess.run(["wmctrl", "-i", "-c", hex(boxes[-1])], check=True)
        try:
            program.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            fail("the program went on after its failure box")
        code = program.process.poll()
        if code != 1:
            fail(f"missing extension: exit code {code}, expected 1")
        print("missing extension: failure box, exit code 1")
    finally:
        program.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelvaris-desktop-") as workdir:
        env = private_environment(workdir)
        page = served_page(args.headless, env)
        if page is None:
            print("SKIP: this build's loopback server does not start")
            return 77
        if not page:
            print("note: no page served yet; checking the token gate on the server's reply")
        env["KELVARIS_REPORT_STARTUP"] = "1"
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        try:
            wait_for_window_manager()
            check_running_program(args.kelvaris, env, args.screenshot, page)
            check_missing_extension(args.kelvaris, env, workdir)
        finally:
            window_manager.terminate()
            window_manager.wait()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
