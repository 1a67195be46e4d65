#!/usr/bin/env python3
"""Files dragged from another program onto the real program's window.

A drag source (drag_source.c) offers files as a "text/uri-list"; xdotool
drags them onto the view, which hands each address to the native importer;
the page must get each file as a composer attachment: a text file as its
text, an archive as the summary of its text files.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped.
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import private_environment, Program, fail, wait_for_window_manager, window_geometry  # noqa: E402

TITLE = "Kelvaris 0.1"
SOURCE_TITLE = "Kelvaris drag source"
# Waits for the attachments the drops bring and returns them.
# A drop made while the page still starts can be lost, so the test drops again
# until both files are in; the page answers with the first of each name.
PAGE_SCRIPT = """
const names = ["notes.md", "code.zip"];
const first = (name) => (state.attachedFiles || []).find((a) => a && a.name === name);
const deadline = Date.now() + 90000;
while (Date.now() < deadline && !names.every(first)) await new Promise((done) => setTimeout(done, 100));
return names.filter(first).map(first).map((a) => ({kind: a.kind, name: a.name, content: a.content}));
"""
RESULT = "kelvaris: page script result: "


def result_within(program, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = program.lines.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            continue
        if line.startswith(RESULT):
            return line[len(RESULT):]
    return None


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def drag(source, target):
    xdotool("mousemove", *source)
    xdotool("mousedown", 1)
    x, y = source
    for step in range(1, 21):
        xdotool("mousemove", x + (target[0] - x) * step // 20, y + (target[1] - y) * step // 20)
        time.sleep(0.03)
    time.sleep(0.3)
    xdotool("mouseup", 1)


def wait_window(title, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        geometry = window_geometry(title)
        if geometry:
            return geometry
        time.sleep(0.2)
    fail(f"no window {title!r}")


def drop_both(args, env, sources, paths, window):
    kx, ky, kw, kh = window
    for path in paths:
        source = subprocess.Popen([args.drag_source, path], env=env)
        sources.append(source)
        sx, sy, sw, sh = wait_window(SOURCE_TITLE)
        subprocess.run(["wmctrl", "-a", SOURCE_TITLE], check=False)
        time.sleep(1.0)
        xdotool("mousemove", sx + sw // 2, sy + sh // 2)
        time.sleep(0.3)
        # Beside the first-run window a fresh profile shows in the middle:
        # its text fields would take the file's address as text.
        drag((sx + sw // 2, sy + sh // 2), (kx + kw // 8, ky + kh // 2))
        time.sleep(1.0)
        source.terminate()
        source.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--drag-source", required=True)
    args = parser.parse_args()
    if not shutil.which("xdotool"):
        print("xdotool is missing")
        return 77
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="kv-drop-")
    try:
        wait_for_window_manager()
        notes = os.path.join(work, "notes.md")
        with open(notes, "w") as f:
            f.write("# dropped notes\n")
        archive = os.path.join(work, "code.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("src/main.py", "print('drop')\n")
            z.writestr("node_modules/x.js", "x")
        env = private_environment(work, KELVARIS_REPORT_STARTUP="1", KELVARIS_TEST_PAGE_SCRIPT=PAGE_SCRIPT)
        program = Program(args.kelvaris, env)
        sources = []
        try:
            program.wait_line("kelvaris: first good probe after ", 60)
            kx, ky, kw, kh = wait_window(TITLE)
            answer = None
            for _ in range(4):
                drop_both(args, env, sources, (notes, archive), (kx, ky, kw, kh))
                answer = result_within(program, 10)
                if answer is not None:
                    break
            if answer is None:
                answer = program.wait_line(RESULT, 60)
            got = json.loads(answer)
            print("page got " + json.dumps(got, ensure_ascii=False))
            want = [
                {"kind": "text", "name": "notes.md", "content": "# dropped notes\n"},
                {"kind": "text", "name": "code.zip",
                 "content": "[Содержимое архива code.zip (1 файлов)]:\n\n--- src/main.py ---\nprint('drop')\n\n\n"},
            ]
            if got != want:
                fail(f"the page got {got}, expected {want}")
        finally:
            for source in sources:
                if source.poll() is None:
                    source.kill()
            program.kill()
    finally:
        wm.terminate()
        shutil.rmtree(work, ignore_errors=True)
    print("drops attached")
    return 0


if __name__ == "__main__":
    sys.exit(main())
