#!/usr/bin/env python3
"""The update offer in the real program under a virtual display with a window
manager, against the signed update feed fake (build 3, "1.3.0").

The page checks the feed on its own a few seconds after start and shows the
top-bar badge. Each press of the badge brings the native question, a box
titled "Обновление Kelvaris" that stays over the main window; closing it
through the window manager (`wmctrl -c`) answers No, the page reports the
cancel and keeps the offer, and the next press asks again.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import (private_environment, Program, fail, served_page, wait_for_window_manager,  # noqa: E402
                          wait_until, windows_titled)

MAIN_TITLE = "Kelvaris 0.1"
CAPTION = "Обновление Kelvaris"
PRESSES = 2

# The page presses the badge PRESSES times, each once the last press has
# come back, and reports what it saw; the test answers the boxes meanwhile.
PAGE_SCRIPT = """
const wait = (ms) => new Promise((done) => setTimeout(done, ms));
const until = async (check, ms) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await wait(50);
  }
  return true;
};
const ready = () => typeof updateBusy !== 'undefined' && !updateBusy && el.updateBadge
  && !el.updateBadge.classList.contains('hidden');
const shown = await until(ready, 90000);
const offer = el.desktopUpdateStatus ? el.desktopUpdateStatus.textContent : null;
const presses = [];
for (let i = 0; shown && i < %d; i++) {
  el.updateBadge.click();
  const busy = updateBusy;
  const back = await until(() => !updateBusy, 90000);
  presses.push({busy, back, status: el.desktopUpdateStatus.textContent,
                badge: !el.updateBadge.classList.contains('hidden')});
  if (!back) break;
}
return {shown, offer, presses};
""" % PRESSES


def transient_for(window):
    out = subprocess.run(["xprop", "-id", str(window), "WM_TRANSIENT_FOR"],
                         capture_output=True, text=True).stdout
    try:
        return int(out.rsplit("#", 1)[1].strip(), 16)
    except (IndexError, ValueError):
        return None


def start_feed(path):
    feed = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = feed.stdout.readline()
    try:
        return feed, json.loads(line)
    except ValueError:
        feed.kill()
        feed.wait()
        fail(f"the update feed fake did not start ({line!r})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    parser.add_argument("--feed", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelvaris-update-") as workdir:
        env = private_environment(workdir)
        for name in ("http_proxy", "https_proxy", "all_proxy"):
            env.pop(name, None)
            env.pop(name.upper(), None)
        if not served_page(args.headless, env):
            print("SKIP: this build serves no page")
            return 77
        feed, fake = start_feed(args.feed)
        env.update({
            "KELVARIS_WEBSITE_URL": "https://kelvaris.example",
            "KELVARIS_CONNECT_TO": fake["connectTo"],
            "KELVARIS_CA_BUNDLE": fake["caFile"],
            "KELVARIS_UPDATE_FEED_KEY": fake["feedKey"],
            "KELVARIS_TEST_INSTALLER_MARKER": os.path.join(workdir, "installer-ran"),
            "KELVARIS_TEST_PAGE_SCRIPT": PAGE_SCRIPT,
        })
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        program = None
        try:
            wait_for_window_manager()
            program = Program(args.kelvaris, env)
            main_window = wait_until(lambda: windows_titled(MAIN_TITLE), 60,
                                     "the main window did not appear")[0]
            asked = []
            for press in range(1, PRESSES + 1):
                # The first wait covers the program's start and its automatic check.
                box = wait_until(lambda: windows_titled(CAPTION), 120 if press == 1 else 60,
                                 f"press {press} brought no box titled {CAPTION!r}")
                if len(box) != 1:
                    fail(f"press {press} opened {len(box)} boxes")
                if transient_for(box[0]) != main_window:
                    fail(f"the box is not kept over the main window ({transient_for(box[0])})")
                asked.append(box[0])
                subprocess.run(["wmctrl", "-c", CAPTION], check=True,
                               env=dict(os.environ, LC_ALL="C.UTF-8"))
                wait_until(lambda: not windows_titled(CAPTION), 30,
                           f"closing box {press} with the window manager left it open")
            answer = program.wait_line("kelvaris: page script result: ", 120)
            try:
                result = json.loads(answer)
            except ValueError:
                fail(f"the page script did not finish ({answer})")
            print("page saw " + json.dumps(result, ensure_ascii=False))
            if not result["shown"]:
                fail("the badge did not appear on its own")
            if "1.3.0" not in (result["offer"] or ""):
                fail(f"the settings offered {result['offer']!r}")
            if len(result["presses"]) != PRESSES:
                fail(f"only {len(result['presses'])} press(es) came back")
            for press in result["presses"]:
                if not press["busy"] or not press["back"]:
                    fail("a press of the badge started nothing or never came back")
                if press["status"] not in ("Установка отменена", "Installation cancelled"):
                    fail(f"closing the box showed {press['status']!r}")
                if not press["badge"]:
                    fail("answering No took the offer away")
            if windows_titled(CAPTION):
                fail("a third box opened")
            if os.path.exists(env["KELVARIS_TEST_INSTALLER_MARKER"]):
                fail("the installer ran although the question was answered No")
            if program.process.poll() is not None:
                fail("the program ended after the question was answered No")
        finally:
            if program:
                program.kill()
            window_manager.terminate()
            window_manager.wait()
            feed.stdin.close()
            try:
                feed.wait(timeout=10)
            except subprocess.TimeoutExpired:
                feed.kill()
                feed.wait()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
