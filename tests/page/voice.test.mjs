// Voice input in the page: the WAV encoder, transcript cleaning, the phrase
// detector, the transcription services and a whole dictation with a fake
// microphone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

// A page with a fake microphone, recorder and audio context; `answer(req)`
// may answer any request (Gemini, "/api/transcribe") first.
async function voicePage({ answer, keys = [], voiceAutoSend } = {}) {
  const srv = desktopServer({
    data: { keys, prefs: Object.assign({ lang: "en" }, voiceAutoSend === undefined ? {} : { voiceAutoSend }) },
    extra: (req) => (answer ? answer(req) : undefined),
  });
  const mic = { requests: 0, stopped: 0, recorderOptions: null, refuse: false };
  const page = await loadPage({
    handler: srv.handler,
    beforeRun(win) {
      const track = { readyState: "live", stop() { this.readyState = "ended"; mic.stopped++; } };
      const stream = { getAudioTracks: () => [track], getTracks: () => [track] };
      Object.defineProperty(win.navigator, "mediaDevices", {
        configurable: true,
        value: {
          async getUserMedia(constraints) {
            mic.requests++;
            mic.constraints = constraints;
            if (mic.refuse) throw new DOMException("denied", "NotAllowedError");
            track.readyState = "live";
            return stream;
          },
        },
      });
      win.MediaRecorder = class {
        constructor(s, options) {
          mic.recorderOptions = options === undefined ? null : options;
          this.state = "inactive";
          this.mimeType = "audio/mp4; codecs=mp4a";
        }
        static isTypeSupported() {
          return false;
        }
        start(slice) {
          mic.slice = slice;
          this.state = "recording";
        }
        stop() {
          this.state = "inactive";
          this.ondataavailable({ data: new win.Blob([new Uint8Array(256)], { type: this.mimeType }) });
          this.onstop();
        }
      };
      const node = () => ({ connect() {}, disconnect() {} });
      win.AudioContext = class {
        constructor() {
          this.sampleRate = 48000;
          this.destination = {};
        }
        createMediaStreamSource() { return node(); }
        createAnalyser() { return Object.assign(node(), { frequencyBinCount: 128, getByteFrequencyData() {} }); }
        createScriptProcessor() { return node(); }
        createGain() { return Object.assign(node(), { gain: { value: 1 } }); }
        async decodeAudioData() { return { sampleRate: 48000, getChannelData: () => new Float32Array(4800).fill(0.5) }; }
        async close() {}
      };
    },
  });
  await page.clock.advance(300);
  const ev = (code) => page.window.eval(code);
  const toast = () => page.document.getElementById("toast").textContent;
  const prompt = page.document.getElementById("promptInput");
  return { page, ev, mic, toast, prompt, srv, win: page.window, clock: page.clock, $: (id) => page.document.getElementById(id) };
}

test("the WAV encoder: header, resampling by averaging, clamping", async () => {
  const { ev, win } = await voicePage();
  const wav = (samples, rate) => Array.from(ev(`encodeWav16k(new Float32Array(${JSON.stringify(samples)}), ${rate})`));
  const out = wav([0.3, 0.5, 0.7, -2, -2, -2, 1, 1], 48000);
  const view = new DataView(Uint8Array.from(out).buffer);
  const text = (at, n) => String.fromCharCode(...out.slice(at, at + n));
  assert.deepEqual([text(0, 4), text(8, 4), text(12, 4), text(36, 4)], ["RIFF", "WAVE", "fmt ", "data"]);
  assert.deepEqual(
    [view.getUint32(4, true), view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true),
      view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true), view.getUint32(40, true)],
    [36 + 4, 16, 1, 1, 16000, 32000, 2, 16, 4]
  );
  // 8 samples at 48 kHz give 2 outputs: the mean of 0.3,0.5,0.7 and a clamped -1.
  assert.deepEqual([view.getInt16(44, true), view.getInt16(46, true)], [Math.trunc(0.5 * 32767), -32768]);
  // Nothing in: still one silent sample.
  const empty = wav([], 48000);
  assert.equal(empty.length, 46);
  assert.equal(new DataView(Uint8Array.from(empty).buffer).getInt16(44, true), 0);
  assert.equal(ev(`bytesToBase64(new Uint8Array([1, 2, 3]))`), "AQID");
  win.close();
});

test("cleaning transcripts", async () => {
  const { ev, win } = await voicePage();
  const cases = [
    ["  привет ,  мир  ", "привет , мир"],
    ["[Музыка]", ""],
    ["(applause)", ""],
    ["«Привет»", "Привет"],
    ['"quoted"', "quoted"],
    [Array(12).fill("да нет").join(" "), ""],
    ["one two three four five six seven eight nine ten eleven twelve", "one two three four five six seven eight nine ten eleven twelve"],
    ["[" + "x".repeat(81) + "]", "[" + "x".repeat(81) + "]"],
  ];
  for (const [input, want] of cases) assert.equal(ev(`cleanVoiceTranscript(${JSON.stringify(input)})`), want, input.slice(0, 40));
  win.close();
});

test("the phrase detector: coughs, pauses and long speech", async () => {
  const { ev, win } = await voicePage();
  // frames: a list of [count, level]; each frame is 4,096 samples at 48 kHz.
  const phrases = (frames) =>
    JSON.parse(
      ev(`(() => {
        const out = [];
        const d = createPhraseDetector(48000, { onPhrase: (s, final) => out.push({ at: n, seconds: s.length / 48000, final }) });
        let n = 0;
        for (const [count, level] of ${JSON.stringify(frames)}) for (let i = 0; i < count; i++) { n++; d.push(new Float32Array(4096).fill(level)); }
        d.close(true);
        return JSON.stringify(out);
      })()`)
    );
  const cases = [
    { name: "a cough of two frames (0.17 s)", frames: [[3, 0.001], [2, 0.2], [10, 0.001]], want: [] },
    { name: "0.43 s of speech closes after 0.3 s of silence (4 frames)", frames: [[3, 0.001], [5, 0.2], [4, 0.001]], want: [{ at: 12, final: false }] },
    { name: "3 quiet frames are not enough: the final close takes it", frames: [[5, 0.2], [3, 0.001]], want: [{ at: 8, final: true }] },
    { name: "8 s without a pause is cut at frame 94", frames: [[100, 0.2]], want: [{ at: 94, final: false }, { at: 100, final: true }] },
  ];
  for (const c of cases) {
    assert.deepEqual(phrases(c.frames).map(({ at, final }) => ({ at, final })), c.want, c.name);
  }
  win.close();
});

test("transcription services: the desktop route for Cloudflare, Gemini as fallback, unusable keys skipped", async () => {
  const replies = {
    ok: json({ status: 200, body: JSON.stringify({ success: true, result: { text: " «Привет, мир» " } }) }),
    refused: json({ status: 401, body: "", error: "Authentication error" }),
    failed: json({ status: 200, body: JSON.stringify({ success: false, errors: [{ message: "quota" }] }) }),
    http: new Response("", { status: 500 }),
  };
  const sent = [];
  let reply = "ok";
  const cf = { id: "c", provider: "cloudflare", label: "cf", secret: " acc : tok " };
  const { ev, win } = await voicePage({
    keys: [cf],
    answer(req) {
      if (req.url.endsWith("/api/transcribe")) {
        sent.push(JSON.parse(req.body));
        return replies[reply].clone();
      }
      return undefined;
    },
  });
  const run = async (code) => {
    win.__r = undefined;
    ev(`(${code}).then((v) => (window.__r = JSON.stringify({ v })), (e) => (window.__r = JSON.stringify({ e: e.message })))`);
    for (let i = 0; i < 50 && !win.__r; i++) await new Promise((r) => setTimeout(r, 2));
    return JSON.parse(win.__r);
  };
  const cases = [
    ["ok", { v: "Привет, мир" }],
    ["refused", { e: "Authentication error" }],
    ["failed", { e: "quota" }],
    ["http", { e: "Transcribe HTTP 500" }],
  ];
  for (const [name, want] of cases) {
    reply = name;
    assert.deepEqual(await run(`transcribeWithCloudflare(null, undefined, new Uint8Array([1, 2]))`), want, name);
  }
  assert.deepEqual(sent[0], { account: "acc", token: "tok", language: "en", audioBase64: "AQI=" });

  ev(`state.keys = [{ id: "x", provider: "cloudflare", secret: "no-colon-token" }]`);
  assert.deepEqual(await run(`transcribeWithCloudflare(null, undefined, new Uint8Array([1]))`), { v: "" });
  assert.equal(ev(`voiceCloudflareKey()`), null, "a key without ':' enables no streaming");
  assert.equal(sent.length, 4);
  win.close();
});

test("dictation without a Cloudflare key: the recording goes to Gemini, then the text is sent or only inserted", async () => {
  const gemini = { id: "g", provider: "gemini", label: "g", secret: "AIza-test-0123456789" };
  const cases = [
    { name: "auto-send on, empty field: sent", auto: true, before: "", finish: "mic", sent: ["распознанный текст"], toast: "" },
    { name: "auto-send off: only inserted", auto: false, before: "", finish: "mic", sent: [], toast: "Text added to the input field", field: "распознанный текст" },
    { name: "a field with text, send button: appended and sent", auto: false, before: "Вступление", finish: "send", sent: ["Вступление распознанный текст"], toast: "" },
    { name: "Escape cancels: the field keeps its text", auto: true, before: "Было", finish: "escape", sent: [], toast: "", field: "Было", requests: 0 },
  ];
  for (const c of cases) {
    const requests = [];
    const p = await voicePage({
      keys: [gemini],
      voiceAutoSend: c.auto,
      answer(req) {
        if (!req.url.includes(":generateContent")) return undefined;
        requests.push({ url: req.url, body: JSON.parse(req.body) });
        return json({ candidates: [{ content: { parts: [{ text: "распознанный" }, { text: "текст" }] } }] });
      },
    });
    const sent = [];
    p.win.__sent = sent;
    p.ev(`sendMessage = () => window.__sent.push(el.promptInput.value)`);
    p.prompt.value = c.before;
    p.$("micBtn").click();
    await p.clock.advance(100);
    assert.equal(p.$("voiceDock").classList.contains("hidden"), false, c.name);
    assert.equal(p.$("micBtn").getAttribute("aria-pressed"), "true", c.name);
    assert.equal(p.$("voiceHint").textContent, "The built-in engine is unavailable — the neural network will transcribe the text.", c.name);
    assert.equal(p.mic.recorderOptions, null, `${c.name}: none of the three types, the recorder's defaults`);
    assert.equal(p.mic.slice, 250);
    await p.clock.advance(1500);
    assert.equal(p.$("voiceTimer").textContent, "0:01", c.name);
    if (c.finish === "mic") p.$("micBtn").click();
    else if (c.finish === "send") p.$("voiceSendBtn").click();
    else p.page.document.dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await p.clock.advance(600);
    assert.deepEqual(sent, c.sent, c.name);
    if (c.field !== undefined) assert.equal(p.prompt.value, c.field, c.name);
    assert.equal(p.toast(), c.toast, c.name);
    assert.equal(p.mic.stopped, 1, `${c.name}: the microphone is released`);
    assert.equal(p.$("voiceDock").classList.contains("hidden"), true, c.name);
    assert.equal(requests.length, c.requests ?? 1, c.name);
    if (requests.length) {
      assert.match(requests[0].url, /\/models\/gemini-3\.5-flash-lite:generateContent\?key=AIza-test-0123456789$/);
      const parts = requests[0].body.contents[0].parts;
      assert.equal(parts[1].inline_data.mime_type, "audio/wav");
      assert.deepEqual(requests[0].body.generationConfig, { temperature: 0, maxOutputTokens: 2048 });
    }
    p.win.close();
  }
});

test("dictation: a refused microphone, and the 120-second limit", async () => {
  const p = await voicePage();
  p.mic.refuse = true;
  p.$("micBtn").click();
  await p.clock.advance(300);
  assert.equal(p.toast(), "Couldn't access the microphone");
  assert.equal(p.$("voiceDock").classList.contains("hidden"), true);

  p.mic.refuse = false;
  p.$("micBtn").click();
  await p.clock.advance(119000);
  assert.equal(p.$("micBtn").getAttribute("aria-pressed"), "true");
  await p.clock.advance(1500);
  assert.equal(p.$("micBtn").getAttribute("aria-pressed"), "false", "finished by itself");
  await p.clock.advance(500);
  assert.equal(p.toast(), "Speech not recognised — please try again", "no key: no text");
  p.win.close();
});
