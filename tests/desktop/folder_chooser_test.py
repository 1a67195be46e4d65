#!/usr/bin/env python3
"""The working-folder chooser of the real program under a virtual display.

On a fresh profile the first-run window shows; its folder button opens the
native chooser titled "Kelvaris — рабочая папка". The test types a folder's
path into the chooser with xdotool and confirms; the program writes the
folder into the profile's "workspace.txt" and the window shows it.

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

CHOOSER = "Kelvaris — рабочая папка"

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
const modal = () => document.getElementById('onboardingModal');
const opened = await until(() => modal() && modal().classList.contains('is-visible'), 30000);
if (!opened) return {opened};
setOnboardingStep(1);
document.getElementById('onbWorkspacePickBtn').click();
const want = %s;
const shown = await until(() => document.getElementById('onbWorkspacePath').textContent === want, 90000);
return {opened, shown, field: document.getElementById('onbWorkspacePath').textContent,
        mirror: document.getElementById('intgWorkspacePath').textContent, state: state.agentWorkspace};
"""


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelvaris-chooser-") as workdir:
        env = private_environment(workdir)
        if not served_page(args.headless, env):
            print("SKIP: this build serves no page")
            return 77
        folder = os.path.join(workdir, "chosen-folder")
        os.makedirs(folder)
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT % json.dumps(folder)
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        program = None
        try:
            wait_for_window_manager()
            program = Program(args.kelvaris, env)
            chooser = wait_until(lambda: windows_titled(CHOOSER), 90,
                                 f"no window titled {CHOOSER!r} appeared")[0]
            xdotool("windowactivate", "--sync", str(chooser))
            # The chooser starts in the home folder; its location field takes a
            # typed path, and a trailing "/" names the folder itself.
            xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.3)
            xdotool("type", "--delay", "20", folder + "/")
            time.sleep(0.3)
            xdotool("key", "Return")
            # Some chooser versions open the folder first and select on a second Return.
            deadline = time.monotonic() + 5
            while windows_titled(CHOOSER) and time.monotonic() < deadline:
                time.sleep(0.1)
            if windows_titled(CHOOSER):
                xdotool("key", "Return")
            wait_until(lambda: not windows_titled(CHOOSER), 30, "the chooser stayed open")
            answer = program.wait_line("kelvaris: page script result: ", 120)
            try:
                result = json.loads(answer)
            except ValueError:
                fail(f"the page script did not finish ({answer})")
            print("page saw " + json.dumps(result, ensure_ascii=False))
            if not result.get("opened"):
                fail("the first-run window did not open on a fresh profile")
            if not result.get("shown") or result.get("mirror") != folder or result.get("state") != folder:
                fail(f"the window does not show the chosen folder: {result}")
            stored = os.path.join(env["XDG_CONFIG_HOME"], "Kelvaris", "profiles-v1", "guest", "workspace.txt")
            with open(stored, encoding="utf-8") as f:
                if f.read().strip() != folder:
                    fail(f"workspace.txt does not hold {folder!r}")
        finally:
            if program:
                program.kill()
            window_manager.terminate()
            window_manager.wait()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
