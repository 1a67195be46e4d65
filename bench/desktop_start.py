#!/usr/bin/env python3
"""Start-up time and memory of the desktop program against Chromium in app mode.

For each of a few runs it starts `kelvaris` and measures the time from the
process start to the page's first good answer to the watchdog's probe
(KELVARIS_REPORT_STARTUP), then, once the page is up, the resident memory of all
its processes (the program with its server, and WebKit's) and their idle CPU:
the CPU time all of them used over IDLE_S seconds with the page up and left
alone (snow on, as by default), as a share of one core. It does the same for
Debian's Chromium in app mode showing the same page from the same server
(kelvaris-headless), where the page counts as up when the same probe answers
true through the DevTools protocol. It prints medians and the ratios.

    xvfb-run -a -s "-screen 0 1600x1000x24" python3 bench/desktop_start.py --build build

Without a display it re-runs itself under xvfb-run. A window manager (openbox)
is started when there is none, as on a desktop.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

PROBE = "!!document.getElementById('mainCanvas')"
CHROMIUM = "/usr/bin/chromium"
SETTLE_S = 2.0  # after the page is up, before memory is read
IDLE_S = 10.0  # the span over which idle CPU is measured
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def session_stats(sid):
    """(pid, stat fields after the name) of each live process of session `sid`."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == sid and fields[0] != "Z":
                yield entry, fields
        except (OSError, ValueError, IndexError):
            continue


def session_memory_kib(sid):
    """Summed RSS and PSS (KiB) of the live processes of session `sid`."""
    rss = pss = count = 0
    for pid, _ in session_stats(sid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            count += 1
        except (OSError, ValueError, IndexError):
            continue
    return rss, pss, count


def session_cpu_ticks(sid):
    """CPU time (user + system, clock ticks) of the live processes of session `sid`, by pid."""
    return {pid: int(fields[11]) + int(fields[12]) for pid, fields in session_stats(sid)}


def session_idle_cpu(sid, seconds):
    """Share of one core (percent) that session `sid` used over `seconds` of idling.
    A process that ends meanwhile counts up to its last sample; one that starts
    counts from zero."""
    before = session_cpu_ticks(sid)
    started = time.monotonic()
    time.sleep(seconds)
    after = session_cpu_ticks(sid)
    elapsed = time.monotonic() - started
    used = sum(t - before.get(pid, 0) for pid, t in after.items())
    return 100.0 * used / CLOCK_TICKS / elapsed


def end_session(process):
    try:
        os.killpg(process.pid, 15)
        process.wait(timeout=5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    process.wait()
    time.sleep(0.3)


def fresh_env(workdir):
    env = dict(os.environ)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env[name] = os.path.join(workdir, name.lower())
        os.makedirs(env[name], exist_ok=True)
    return env


def start_until_page_up(kelvaris, env):
    """The desktop program, started in a session of its own, once it reports
    that its page answers (it is ended if it stops before that)."""
    process = subprocess.Popen([kelvaris], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, text=True,
                               start_new_session=True)
    for line in process.stderr:
        if line.startswith("kelvaris: first good probe after "):
            return process
    end_session(process)
    raise RuntimeError("kelvaris ended before its page was up")


def measure_kelvaris(kelvaris, idle_s=IDLE_S):
    with tempfile.TemporaryDirectory(prefix="bench-kelvaris-") as workdir:
        env = fresh_env(workdir)
        env["KELVARIS_REPORT_STARTUP"] = "1"
        started = time.monotonic()
        process = start_until_page_up(kelvaris, env)
        try:
            start_ms = (time.monotonic() - started) * 1000
            time.sleep(SETTLE_S)
            rss, pss, count = session_memory_kib(process.pid)
            idle = session_idle_cpu(process.pid, idle_s) if idle_s else 0.0
        finally:
            end_session(process)
    return start_ms, rss, pss, count, idle


class DevTools:
    """The smallest WebSocket client that speaks the DevTools protocol."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            reply += chunk
        if b" 101 " not in reply.split(b"\r\n", 1)[0]:
            raise RuntimeError("DevTools refused the WebSocket")
        self.buffer = reply.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _receive(self):
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read(8))[0]
        payload = self._read(length)
        return first & 0x0F, payload

    def call(self, method, params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            opcode, payload = self._receive()
            if opcode == 8:
                raise RuntimeError("DevTools closed the connection")
            if opcode != 1:
                continue
            message = json.loads(payload)
            if message.get("id") == self.next_id:
                return message

    def close(self):
        self.sock.close()


def measure_chromium(url, app_root, idle_s=IDLE_S):
    with tempfile.TemporaryDirectory(prefix="bench-chromium-") as workdir:
        env = fresh_env(workdir)
        profile = os.path.join(workdir, "profile")
        started = time.monotonic()
        process = subprocess.Popen(
            [CHROMIUM, f"--app={url}", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--remote-debugging-port=0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env, start_new_session=True)
        try:
            port_file = os.path.join(profile, "DevToolsActivePort")
            deadline = time.monotonic() + 60
            devtools = None
            while devtools is None:
                if time.monotonic() > deadline:
                    raise RuntimeError("Chromium's page did not come up")
                try:
                    with open(port_file) as f:
                        port = int(f.readline())
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                        targets = json.load(r)
                    page = next(t for t in targets
                                if t.get("type") == "page" and t.get("url", "").startswith(app_root))
                    devtools = DevTools(port, page["webSocketDebuggerUrl"].split(str(port), 1)[1])
                except (OSError, ValueError, StopIteration):
                    time.sleep(0.005)
            expression = ("document.readyState === 'complete' && location.href.startsWith('" +
                          app_root + "') && " + PROBE)
            while True:
                if time.monotonic() > deadline:
                    raise RuntimeError("Chromium's page did not answer the probe")
                answer = devtools.call("Runtime.evaluate", {"expression": expression})
                if answer.get("result", {}).get("result", {}).get("value") is True:
                    break
                time.sleep(0.005)
            start_ms = (time.monotonic() - started) * 1000
            devtools.close()
            time.sleep(SETTLE_S)
            rss, pss, count = session_memory_kib(process.pid)
            idle = session_idle_cpu(process.pid, idle_s) if idle_s else 0.0
        finally:
            end_session(process)
    return start_ms, rss, pss, count, idle


def start_headless(headless, workdir):
    env = fresh_env(workdir)
    process = subprocess.Popen([headless], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env, text=True)
    line = process.stdout.readline()
    try:
        return process, json.loads(line)["port"]
    except (ValueError, KeyError):
        process.kill()
        raise RuntimeError("kelvaris-headless did not start its server")


def start_window_manager():
    """Openbox when the display has no window manager yet (as under a bare
    Xvfb), so windows are placed and framed as on a desktop; else None."""
    has_wm = "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                           capture_output=True, text=True).stdout
    if has_wm or not shutil.which("openbox"):
        return None
    window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return window_manager


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24",
                               sys.executable] + sys.argv)
    kelvaris = os.path.join(args.build, "kelvaris")
    headless = os.path.join(args.build, "kelvaris-headless")

    window_manager = start_window_manager()

    results = {"kelvaris": [], "chromium": []}
    with tempfile.TemporaryDirectory(prefix="bench-server-") as server_dir:
        server, port = start_headless(headless, server_dir)
        app_root = f"http://127.0.0.1:{port}/"
        try:
            measure_kelvaris(kelvaris, 0)  # warm the file cache for both
            measure_chromium(app_root, app_root, 0)
            for _ in range(args.runs):
                results["kelvaris"].append(measure_kelvaris(kelvaris))
                results["chromium"].append(measure_chromium(app_root, app_root))
        finally:
            server.stdin.close()
            server.wait()
            if window_manager:
                window_manager.terminate()
                window_manager.wait()

    medians = {}
    for name, runs in results.items():
        medians[name] = [statistics.median(r[i] for r in runs) for i in range(5)]
        start_ms, rss, pss, count, idle = medians[name]
        print(f"{name:9s} start {start_ms:7.0f} ms   RSS {rss / 1024:7.1f} MiB   "
              f"PSS {pss / 1024:7.1f} MiB   processes {count:.0f}   idle CPU {idle:5.1f}%   "
              f"(starts: {', '.join(f'{r[0]:.0f}' for r in runs)} ms)")
    k, c = medians["kelvaris"], medians["chromium"]
    print(f"ratio     start {k[0] / c[0]:.2f} (target <= 1.00)   RSS {k[1] / c[1]:.2f} "
          f"(target <= 0.60)   PSS {k[2] / c[2]:.2f}")
    print(f"idle CPU  kelvaris {k[4]:.1f}% of one core over {IDLE_S:.0f} s (target <= 3%; "
          f"Chromium {c[4]:.1f}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
