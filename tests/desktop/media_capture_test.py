#!/usr/bin/env python3
"""Dictation in the real program under a virtual display, with WebKit's mock
capture device standing in for the microphone (KELVARIS_TEST_MOCK_CAPTURE=1).

The page's microphone button opens the dock, the view grants the microphone,
the recorder records with the engine's default type (none of the three
preferred ones exists here), the built-in recognition is missing so the dock
says the neural network will transcribe, and finishing without any
recognition key closes the dock with the "no speech" notice and releases the
microphone.

Run under xvfb-run (the CTest test does). Exit code 77 means skipped.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import private_environment, Program, fail, served_page, wait_for_window_manager  # noqa: E402

PAGE_SCRIPT = """
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const wait = (ms) => new Promise((done) => setTimeout(done, ms));
for (let i = 0; i < 100 && typeof startVoiceInput !== 'function'; i++) await wait(100);
state.lang = 'ru';
const types = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus']
  .filter((t) => window.MediaRecorder && MediaRecorder.isTypeSupported(t));
let tracks = null;
const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
navigator.mediaDevices.getUserMedia = async (c) => { const s = await real(c); tracks = s.getTracks(); return s; };
el.micBtn.click();
for (let i = 0; i < 50 && !(voice.recorder && voice.recorder.state === 'recording'); i++) await wait(100);
const listening = {
  pressed: el.micBtn.getAttribute('aria-pressed'),
  dock: !el.voiceDock.classList.contains('hidden'),
  hint: el.voiceHint.textContent,
  recorder: voice.recorder ? voice.recorder.state : null,
};
await wait(1500);
el.voiceSendBtn.click();
for (let i = 0; i < 50 && (voice.finishing || !el.voiceDock.classList.contains('hidden')); i++) await wait(100);
return {
  speech: typeof (window.SpeechRecognition || window.webkitSpeechRecognition),
  types,
  listening,
  chunks: voice.chunks.length,
  toast: document.getElementById('toast').textContent,
  released: !!tracks && tracks.every((t) => t.readyState === 'ended'),
  dockClosed: el.voiceDock.classList.contains('hidden'),
};
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvaris", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelvaris-capture-") as workdir:
        env = private_environment(workdir)
        if not served_page(args.headless, env):
            print("SKIP: this build serves no page")
            return 77
        env["KELVARIS_TEST_MOCK_CAPTURE"] = "1"
        env["KELVARIS_TEST_PAGE_SCRIPT"] = PAGE_SCRIPT
        window_manager = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=env)
        program = None
        try:
            wait_for_window_manager()
            program = Program(args.kelvaris, env)
            answer = program.wait_line("kelvaris: page script result: ", 90)
            try:
                result = json.loads(answer)
            except ValueError:
                fail(f"the page script did not finish ({answer})")
            print("page saw " + json.dumps(result, sort_keys=True, ensure_ascii=False))
            listening = result["listening"]
            if listening["pressed"] != "true" or not listening["dock"]:
                fail("the microphone button did not start listening")
            if listening["recorder"] != "recording":
                fail("no recorder ran on the mock microphone")
            if result["speech"] == "undefined" and listening["hint"] != \
                    "Встроенный движок недоступен — текст распознает нейросеть.":
                fail(f"without a recognition engine the dock said {listening['hint']!r}")
            if result["chunks"] < 1:
                fail("the recorder delivered nothing")
            if result["toast"] != "Речь не распознана — попробуйте ещё раз":
                fail(f"the finish without keys showed {result['toast']!r}")
            if not result["released"] or not result["dockClosed"]:
                fail("the microphone was not released or the dock stayed open")
        finally:
            if program:
                program.kill()
            window_manager.terminate()
            window_manager.wait()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
