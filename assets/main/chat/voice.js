// Voice input: the microphone button records, a dock above the composer shows
// the level and the words so far, and the text lands in the prompt field (and
// is sent when the user stops speaking). With a Cloudflare key the page cuts
// the speech into phrases itself and has each transcribed while the user still
// speaks; otherwise the browser's own engine gives the live preview and the
// whole recording is transcribed once when it stops.

for (const id of ["micBtn", "voiceDock", "voiceDot", "voiceStatus", "voiceTimer", "voiceAutoBtn", "voiceTranscript",
  "voiceWave", "voiceHint", "voiceCancelBtn", "voiceSendBtn"]) {
  el[id] = document.getElementById(id);
}

const VOICE_FRAME = 4096;
const VOICE_MAX_MS = 120000;
const VOICE_PHRASE_TIMEOUT_MS = 30000;
const VOICE_DRAIN_MS = 20000;
const VOICE_WHOLE_MS = 60000;
const VOICE_PARALLEL = 3;
const VOICE_GEMINI_MODEL = "gemini-3.5-flash-lite";
const VOICE_GEMINI_PROMPT =
  "Распознай русскую речь из аудио дословно. Верни только распознанный текст, без кавычек, пояснений и markdown. Если речи нет — верни пустую строку.";
const VOICE_RECORDER_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"];

// --- Pure pieces: WAV, base64, texts, the phrase detector ------------------------

function encodeWav16k(samples, rate) {
  const input = samples || new Float32Array(0);
  const ratio = (Number(rate) || 48000) / 16000;
  const n = Math.max(1, Math.floor(input.length / ratio));
  const out = new DataView(new ArrayBuffer(44 + 2 * n));
  const text = (at, s) => {
    for (let i = 0; i < s.length; i++) out.setUint8(at + i, s.charCodeAt(i));
  };
  text(0, "RIFF");
  out.setUint32(4, 36 + 2 * n, true);
  text(8, "WAVE");
  text(12, "fmt ");
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, 1, true);
  out.setUint32(24, 16000, true);
  out.setUint32(28, 32000, true);
  out.setUint16(32, 2, true);
  out.setUint16(34, 16, true);
  text(36, "data");
  out.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const from = Math.floor(i * ratio);
    const to = Math.min(input.length, Math.floor((i + 1) * ratio));
    let sum = 0;
    for (let j = from; j < to; j++) sum += input[j];
    const v = Math.max(-1, Math.min(1, to > from ? sum / (to - from) : 0));
    out.setInt16(44 + 2 * i, v < 0 ? v * 32768 : v * 32767, true);
  }
  return new Uint8Array(out.buffer);
}

function bytesToBase64(bytes) {
  try {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  } catch {
    return "";
  }
}

// White space collapsed and no space before punctuation.
const voiceTidy = (text) => String(text || "").replace(/\s+/g, " ").replace(/\s+([.,!?;:])/g, "$1").trim();

function cleanVoiceTranscript(text) {
  let t = String(text || "").replace(/\s+/g, " ").trim();
  if (/^[[(][^\])]{1,80}[\])]$/.test(t)) return "";
  const words = t.split(" ").filter(Boolean);
  if (words.length >= 12 && new Set(words.map((w) => w.toLowerCase())).size < words.length / 4) return "";
  return t.replace(/^["'«»\s]+|["'«»\s]+$/g, "");
}

// Cuts a stream of mono frames into phrases by loudness. onPhrase(samples,
// final) gets each kept phrase; onSpeech() is called when speech begins.
function createPhraseDetector(rate, { onPhrase, onSpeech } = {}) {
  const sampleRate = Number(rate) || 48000;
  const d = { preroll: [], frames: [], speaking: false, silent: 0, spoken: 0, total: 0, noise: 0.008 };
  const close = (final) => {
    if (!d.speaking) return;
    const length = d.frames.reduce((n, f) => n + f.length, 0);
    const joined = new Float32Array(length);
    let at = 0;
    for (const f of d.frames) {
      joined.set(f, at);
      at += f.length;
    }
    const spoken = d.spoken;
    d.frames = [];
    d.speaking = false;
    d.silent = 0;
    d.spoken = 0;
    if (length >= 0.25 * sampleRate && spoken >= 0.18 * sampleRate && onPhrase) onPhrase(joined, !!final);
  };
  const push = (frame) => {
    let sum = 0;
    for (let i = 0; i < frame.length; i++) sum += frame[i] * frame[i];
    const rms = Math.sqrt(sum / (frame.length || 1));
    const threshold = Math.max(0.014, d.noise * 3.2);
    const quiet = threshold * 0.62;
    if (!d.speaking) {
      if (rms >= threshold) {
        d.frames = d.preroll.concat([frame]);
        d.preroll = [];
        d.speaking = true;
        d.silent = 0;
        d.spoken = frame.length;
        d.total += frame.length;
        if (onSpeech) onSpeech();
      } else {
        d.preroll.push(frame);
        if (d.preroll.length > 5) d.preroll.shift();
        d.noise = d.noise * 0.96 + rms * 0.04;
      }
      return;
    }
    d.frames.push(frame);
    if (rms < quiet) d.silent += frame.length;
    else {
      d.silent = 0;
      d.spoken += frame.length;
      d.total += frame.length;
    }
    const length = d.frames.reduce((n, f) => n + f.length, 0);
    if (d.silent >= 0.3 * sampleRate || length >= 8 * sampleRate) close(false);
  };
  return { push, close, spokenSeconds: () => d.total / sampleRate, state: d };
}

// --- Recognition keys and services ------------------------------------------------

function voiceCloudflareKey() {
  for (const k of state.keys || []) {
    if (!k || k.provider !== "cloudflare") continue;
    const secret = String(k.secret || "");
    const at = secret.indexOf(":");
    if (at < 0) continue;
    const account = secret.slice(0, at).trim();
    const token = secret.slice(at + 1).trim();
    if (account && token) return { account, token };
  }
  return null;
}
function voiceGeminiKey() {
  const k = (state.keys || []).find((x) => x && x.provider === "gemini" && normalizedSecret(x));
  return k ? { secret: normalizedSecret(k), model: k.customModel || VOICE_GEMINI_MODEL } : null;
}
function voiceBrowserLanguage() {
  return String((typeof navigator !== "undefined" && navigator.language) || "");
}

async function blobToWavBytes(blob) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!blob || !Ctx) return null;
  const ctx = new Ctx();
  try {
    const audio = await ctx.decodeAudioData(await blob.arrayBuffer());
    return encodeWav16k(audio.getChannelData(0), audio.sampleRate);
  } catch {
    return null;
  } finally {
    if (ctx.close) ctx.close().catch(() => {});
  }
}

function voiceCloudflareText(data) {
  const body = typeof data === "string" ? JSON.parse(data) : data || {};
  if (body.success === false) {
    const first = Array.isArray(body.errors) && body.errors[0];
    throw new Error((first && first.message) || "Cloudflare error");
  }
  return cleanVoiceTranscript(body.result && body.result.text);
}

async function transcribeWithCloudflare(blob, signal, bytes) {
  const key = voiceCloudflareKey();
  if (!key) return "";
  const lang = voiceBrowserLanguage();
  const language = !lang || /^ru/i.test(lang) ? "ru" : lang.split("-")[0];
  const wav = bytes || (await blobToWavBytes(blob));
  if (!wav) return "";
  if (isCppDesktop) {
    const res = await fetch("/api/transcribe", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ account: key.account, token: key.token, language, audioBase64: bytesToBase64(wav) }),
      signal,
    });
    if (!res.ok) throw new Error(`Transcribe HTTP ${res.status}`);
    const reply = await res.json();
    if (!reply || reply.status !== 200) throw new Error((reply && reply.error) || `Transcribe status ${(reply && reply.status) ?? "?"}`);
    return voiceCloudflareText(reply.body);
  }
  const url = `https://${CLOUDFLARE_API_HOST}/client/v4/accounts/${encodeURIComponent(key.account)}` +
    `/ai/run/@cf/openai/whisper-large-v3-turbo?language=${encodeURIComponent(language)}&task=transcribe&vad_filter=true`;
  const res = await fetch(url, { method: "POST", headers: { Authorization: `Bearer ${key.token}`, "Content-Type": "audio/wav" }, body: wav, signal });
  if (!res.ok) throw new Error(`Cloudflare HTTP ${res.status}`);
  return voiceCloudflareText(await res.json());
}

async function transcribeWithGemini(blob, signal) {
  const key = voiceGeminiKey();
  if (!key) return "";
  const wav = await blobToWavBytes(blob);
  if (!wav) return "";
  const url = `${catalogueBase("gemini")}/models/${encodeURIComponent(key.model)}:generateContent?key=${encodeURIComponent(key.secret)}`;
  const body = {
    contents: [{ role: "user", parts: [{ text: VOICE_GEMINI_PROMPT }, { inline_data: { mime_type: "audio/wav", data: bytesToBase64(wav) } }] }],
    generationConfig: { temperature: 0, maxOutputTokens: 2048 },
  };
  const res = await smartFetchJson(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal });
  if (!res.ok) throw apiError(providerErrorText(res.data) || `HTTP ${res.status}`, res.status, res.headers, res.data);
  const cand = res.data && res.data.candidates && res.data.candidates[0];
  const parts = (cand && cand.content && cand.content.parts) || [];
  return cleanVoiceTranscript(parts.map((p) => (p && p.text) || "").join(" "));
}

async function transcribeVoiceWithAI(blob, signal) {
  let last = null;
  for (const run of [transcribeWithCloudflare, transcribeWithGemini]) {
    try {
      const text = await run(blob, signal);
      if (text) return text;
    } catch (err) {
      if (isAbortError(err)) throw err;
      last = err;
    }
  }
  if (last) console.warn("Voice transcription fallback:", last);
  return "";
}

// --- The recording -----------------------------------------------------------------

const voice = {
  listening: false, finishing: false, cancelled: false, streaming: false, base: "", stream: null, recorder: null,
  chunks: [], recorderDone: null, audio: null, meterFrame: 0, processor: null, detector: null, segments: [],
  running: 0, autoStop: 0, timer: 0, startedAt: 0, recognition: null, restarts: 0, noRestart: false,
  silenceTimer: 0, finalText: "", wholeAbort: null, emptyBefore: false,
};

const voiceAutoSendOn = () => state.voiceAutoSend !== false;
const voiceMicDenied = () => L(`Микрофон запрещён. Разрешите доступ к микрофону в ${PLATFORM_NAME}.`,
  `Microphone blocked. Allow microphone access in ${PLATFORM_NAME}.`);

function setVoiceStatus(status, hint) {
  setText(el.voiceStatus, status);
  if (hint !== undefined) setText(el.voiceHint, hint);
}
function setVoiceTranscript(text) {
  setText(el.voiceTranscript, text);
}
function setPromptText(text) {
  el.promptInput.value = text;
  el.promptInput.style.height = "auto";
  el.promptInput.style.height = `${Math.min(160, el.promptInput.scrollHeight || 0)}px`;
}
function promptWith(extra) {
  return [voice.base, extra].filter(Boolean).join(" ");
}

function renderVoiceToggle() {
  if (!el.voiceAutoBtn) return;
  const on = voiceAutoSendOn();
  el.voiceAutoBtn.textContent = on ? L("Авто вкл", "Auto on") : L("Авто выкл", "Auto off");
  el.voiceAutoBtn.title = on ? L("Распознанный текст сразу отправляется модели", "Recognised text is sent to the model right away")
    : L("Только вставить текст в поле ввода", "Only insert the text into the input field");
  el.voiceAutoBtn.setAttribute("aria-pressed", on ? "true" : "false");
}

function setMicListening(on) {
  if (!el.micBtn) return;
  el.micBtn.classList.toggle("is-listening", on);
  el.micBtn.setAttribute("aria-pressed", on ? "true" : "false");
  el.micBtn.title = on ? L("Остановить запись и отправить", "Stop recording and send") : L("Голосовой ввод", "Voice input");
}

function openVoiceDock() {
  if (!el.voiceDock) return;
  el.voiceDock.classList.remove("hidden", "is-closing", "is-processing");
}
function closeVoiceDock() {
  if (!el.voiceDock || el.voiceDock.classList.contains("hidden")) return;
  el.voiceDock.classList.add("is-closing");
  setTimeout(() => {
    el.voiceDock.classList.add("hidden");
    el.voiceDock.classList.remove("is-closing", "is-processing");
  }, 210);
}

function streamedVoiceText() {
  const texts = voice.segments.slice().sort((a, b) => a.index - b.index).map((s) => s.text).filter(Boolean);
  return voiceTidy(texts.join(" "));
}
function pendingSegments() {
  return voice.segments.filter((s) => s.status === "queued" || s.status === "running").length;
}

function showStreamedText() {
  const text = streamedVoiceText();
  const pending = pendingSegments();
  setVoiceTranscript(text || (pending ? L("Распознаю первую фразу…", "Recognising the first phrase…") : L("Говорите — текст появится здесь", "Speak — the text will appear here")));
  setPromptText(promptWith(text));
  if (pending && voice.listening) {
    const done = voice.segments.length - pending;
    setVoiceStatus(L(`Распознаю ${done}/${voice.segments.length} фраз · пауза 2 с — отправка`, `Recognising ${done}/${voice.segments.length} phrases · pause 2 s — send`));
  }
}

function runSegments() {
  while (voice.running < VOICE_PARALLEL) {
    const next = voice.segments.find((s) => s.status === "queued");
    if (!next) return;
    voice.running++;
    next.status = "running";
    next.controller = new AbortController();
    const timeout = setTimeout(() => {
      next.timedOut = true;
      next.controller.abort();
    }, VOICE_PHRASE_TIMEOUT_MS);
    transcribeWithCloudflare(next.blob, next.controller.signal, next.bytes)
      .then((text) => {
        next.text = text || "";
        next.status = "done";
      })
      .catch((err) => {
        next.status = "error";
        next.error = next.timedOut ? "таймаут" : (err && err.message) || "ошибка";
      })
      .finally(() => {
        clearTimeout(timeout);
        voice.running--;
        next.resolve();
        if (!voice.cancelled) showStreamedText();
        runSegments();
      });
  }
}

function queuePhrase(samples, final) {
  const bytes = encodeWav16k(samples, (voice.audio && voice.audio.sampleRate) || 48000);
  const segment = { index: voice.segments.length, bytes, blob: new Blob([bytes], { type: "audio/wav" }), text: "", status: "queued", error: "" };
  segment.done = new Promise((resolve) => (segment.resolve = resolve));
  voice.segments.push(segment);
  showStreamedText();
  runSegments();
  if (!final && voiceAutoSendOn() && voice.listening) {
    clearTimeout(voice.autoStop);
    voice.autoStop = setTimeout(() => {
      if (voice.listening && !voice.finishing && voice.detector && voice.detector.spokenSeconds() >= 0.4) {
        finalizeVoiceInput({ send: true });
      }
    }, 2000);
  }
}

function startVoiceMeter(source) {
  const ctx = voice.audio;
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 256;
  analyser.smoothingTimeConstant = 0.72;
  source.connect(analyser);
  const bins = new Uint8Array(analyser.frequencyBinCount);
  const draw = () => {
    voice.meterFrame = requestAnimationFrame(draw);
    const canvas = el.voiceWave;
    const g = canvas && canvas.getContext ? canvas.getContext("2d") : null;
    if (!g) return;
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const w = canvas.clientWidth || 240;
    const h = canvas.clientHeight || 36;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    analyser.getByteFrequencyData(bins);
    const bars = Math.max(18, Math.floor(w / 8));
    const barWidth = Math.max(1, (w - (bars - 1) * 3) / bars);
    const gradient = g.createLinearGradient(0, 0, canvas.width, 0);
    gradient.addColorStop(0, "#38bdf8");
    gradient.addColorStop(0.5, "#818cf8");
    gradient.addColorStop(1, "#f472b6");
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = gradient;
    for (let i = 0; i < bars; i++) {
      const v = bins[Math.floor((i / bars) * bins.length)] / 255;
      const bh = Math.max(2, v * h) * ratio;
      g.globalAlpha = 0.35 + 0.65 * v;
      g.fillRect(i * (barWidth + 3) * ratio, (canvas.height - bh) / 2, barWidth * ratio, bh);
    }
    g.globalAlpha = 1;
  };
  draw();
}

function startPhraseCapture(source) {
  try {
    const ctx = voice.audio;
    const processor = ctx.createScriptProcessor(VOICE_FRAME, 1, 1);
    const mute = ctx.createGain();
    mute.gain.value = 0;
    voice.detector = createPhraseDetector(ctx.sampleRate, {
      onPhrase: queuePhrase,
      onSpeech: () => clearTimeout(voice.autoStop),
    });
    processor.onaudioprocess = (e) => {
      if (voice.listening) voice.detector.push(new Float32Array(e.inputBuffer.getChannelData(0)));
    };
    source.connect(processor);
    processor.connect(mute);
    mute.connect(ctx.destination);
    voice.processor = processor;
  } catch {
    voice.streaming = false;
  }
}

function startRecorder(stream) {
  voice.chunks = [];
  const type = typeof MediaRecorder.isTypeSupported === "function" ? VOICE_RECORDER_TYPES.find((t) => MediaRecorder.isTypeSupported(t)) : "";
  const recorder = type ? new MediaRecorder(stream, { mimeType: type, audioBitsPerSecond: 64000 }) : new MediaRecorder(stream);
  voice.recorderDone = new Promise((resolve) => {
    recorder.onstop = () => resolve(voice.chunks.length ? new Blob(voice.chunks, { type: recorder.mimeType || type || "audio/webm" }) : null);
  });
  recorder.ondataavailable = (e) => e.data && e.data.size && voice.chunks.push(e.data);
  recorder.start(250);
  voice.recorder = recorder;
}

const VOICE_ERROR_TEXTS = {
  "not-allowed": voiceMicDenied,
  "service-not-allowed": voiceMicDenied,
  "audio-capture": () => L("Микрофон не найден. Подключите устройство записи.", "No microphone found. Connect a recording device."),
  "no-speech": () => L("Речь не распознана — попробуйте ещё раз.", "Speech not recognised — please try again."),
  network: () => L("Встроенное распознавание недоступно — обработаю запись нейросетью.", "Built-in recognition is unavailable — the neural network will process the recording."),
  "language-not-supported": () => L("Русский язык распознавания не поддерживается системой.", "The system doesn't support Russian speech recognition."),
};
const voiceErrorText = (code) => (VOICE_ERROR_TEXTS[code] || (() => L("Не удалось распознать речь.", "Couldn't recognise speech.")))();

function startRecognition() {
  const Engine = window.SpeechRecognition || window.webkitSpeechRecognition;
  if (!Engine) {
    setVoiceStatus(L("Запись…", "Recording…"), L("Встроенный движок недоступен — текст распознает нейросеть.", "The built-in engine is unavailable — the neural network will transcribe the text."));
    return;
  }
  const rec = new Engine();
  const lang = voiceBrowserLanguage();
  rec.lang = /^ru/i.test(lang) ? "ru-RU" : lang;
  rec.continuous = true;
  rec.interimResults = true;
  rec.maxAlternatives = 1;
  rec.onresult = (e) => {
    let final = "";
    let interim = "";
    for (const r of e.results) (r.isFinal ? (final += r[0].transcript + " ") : (interim += r[0].transcript + " "));
    voice.finalText = final.trim();
    const shown = voiceTidy(`${final} ${interim}`);
    setVoiceTranscript(shown);
    setPromptText(promptWith(shown));
    if (voice.finalText) {
      clearTimeout(voice.silenceTimer);
      voice.silenceTimer = setTimeout(() => {
        if (voiceAutoSendOn() && voice.listening) finalizeVoiceInput({ send: true });
      }, 3500);
    }
  };
  rec.onerror = (e) => {
    const code = e && e.error;
    if (code === "aborted") return;
    if (code === "no-speech") {
      if (voice.listening) setVoiceStatus(L("Слушаю…", "Listening…"), L("Пока тихо — говорите или нажмите «Отправить»", "Silence so far — speak or click “Send”"));
      return;
    }
    if (code === "network" || code === "service-not-allowed") {
      voice.noRestart = true;
      setVoiceStatus(L("Запись…", "Recording…"), L("Встроенный движок недоступен — нажмите «Отправить», текст распознает нейросеть.",
        "The built-in engine is unavailable — click “Send” and the neural network will transcribe the text."));
      showToast(voiceErrorText(code));
      return;
    }
    if (code === "not-allowed" || code === "audio-capture") voice.noRestart = true;
    voice.recognition = null;
    showToast(voiceErrorText(code));
  };
  rec.onend = () => {
    if (voice.recognition !== rec || !voice.listening || voice.finishing || voice.noRestart || voice.restarts >= 4) return;
    voice.restarts++;
    setTimeout(() => {
      if (!voice.listening || voice.finishing || voice.recognition !== rec) return;
      voice.base = el.promptInput.value.trim();
      try {
        rec.start();
      } catch {
        /* the recording goes on without the live preview */
      }
    }, 300);
  };
  voice.recognition = rec;
  try {
    rec.start();
  } catch {
    voice.recognition = null;
    setVoiceStatus(L("Запись…", "Recording…"), L("Нажмите «Отправить» — текст распознает нейросеть.", "Click “Send” — the neural network will transcribe the text."));
  }
}

function voiceTick() {
  const ms = Date.now() - voice.startedAt;
  const s = Math.floor(ms / 1000);
  setText(el.voiceTimer, `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`);
  if (ms >= VOICE_MAX_MS && voice.listening && !voice.finishing) finalizeVoiceInput({ send: voiceAutoSendOn() });
}

async function startVoiceInput(restart = false) {
  if (voice.finishing) return;
  if (!restart) {
    Object.assign(voice, { cancelled: false, restarts: 0, noRestart: false, finalText: "", segments: [], running: 0 });
    voice.base = el.promptInput.value.trim();
    voice.emptyBefore = !voice.base;
    voice.streaming = !!voiceCloudflareKey();
  }
  voice.listening = true;
  setMicListening(true);
  openVoiceDock();
  setVoiceTranscript(L("Говорите — текст появится здесь", "Speak — the text will appear here"));
  if (voice.streaming) setVoiceStatus(L("Нейросеть слушает…", "The neural network is listening…"), L("Распознаю фразами на ходу · пауза 2 с — отправка · Esc — отмена", "Recognising phrase by phrase · pause 2 s — send · Esc — cancel"));
  else setVoiceStatus(L("Слушаю…", "Listening…"), L("Пауза 3 с — отправка · Esc — отмена", "Pause 3 s — send · Esc — cancel"));
  try {
    const live = voice.stream && voice.stream.getAudioTracks().some((t) => t.readyState === "live");
    if (!live) voice.stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
  } catch {
    voice.listening = false;
    setMicListening(false);
    closeVoiceDock();
    showToast(L("Не удалось получить доступ к микрофону", "Couldn't access the microphone"));
    return;
  }
  if (!voice.listening) return;
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    voice.audio = new Ctx();
    const source = voice.audio.createMediaStreamSource(voice.stream);
    startVoiceMeter(source);
    if (voice.streaming) startPhraseCapture(source);
  } catch {
    voice.streaming = false;
  }
  try {
    startRecorder(voice.stream);
  } catch {
    voice.recorder = null;
    voice.recorderDone = null;
  }
  voice.startedAt = Date.now();
  clearInterval(voice.timer);
  voice.timer = setInterval(voiceTick, 250);
  setText(el.voiceTimer, "0:00");
  if (!voice.streaming) startRecognition();
}

function stopVoiceCapture() {
  cancelAnimationFrame(voice.meterFrame);
  if (voice.processor) {
    voice.processor.onaudioprocess = null;
    try {
      voice.processor.disconnect();
    } catch {
      /* already gone */
    }
    voice.processor = null;
  }
  if (voice.audio && voice.audio.close) voice.audio.close().catch(() => {});
  voice.audio = null;
}
function releaseMicrophone() {
  if (voice.stream) for (const t of voice.stream.getTracks()) t.stop();
  voice.stream = null;
}
async function stopRecorder() {
  const r = voice.recorder;
  voice.recorder = null;
  if (!r) return null;
  try {
    if (r.state !== "inactive") r.stop();
  } catch {
    return null;
  }
  return voice.recorderDone;
}
function abortVoiceRequests() {
  for (const s of voice.segments) if (s.controller) s.controller.abort();
  if (voice.wholeAbort) voice.wholeAbort.abort();
}

async function finalizeVoiceInput({ cancel = false, send = false } = {}) {
  if (voice.finishing) {
    if (cancel && !voice.cancelled) {
      voice.cancelled = true;
      abortVoiceRequests();
    }
    return;
  }
  voice.finishing = true;
  voice.noRestart = true;
  clearTimeout(voice.silenceTimer);
  clearTimeout(voice.autoStop);
  voice.listening = false;
  setMicListening(false);
  clearInterval(voice.timer);
  const rec = voice.recognition;
  voice.recognition = null;
  if (rec) {
    try {
      rec.stop();
    } catch {
      /* already stopped */
    }
  }
  if (voice.wholeAbort) voice.wholeAbort.abort();
  const endCancelled = (restore) => {
    abortVoiceRequests();
    voice.segments = [];
    if (restore) setPromptText(voice.base);
    closeVoiceDock();
    voice.finishing = false;
  };
  if (cancel) {
    voice.cancelled = true;
    stopVoiceCapture();
    await stopRecorder();
    releaseMicrophone();
    endCancelled(true);
    return;
  }
  if (el.voiceDock) el.voiceDock.classList.add("is-processing");
  const pending = pendingSegments();
  setVoiceStatus(L("Дописываю речь…", "Finishing the transcript…"),
    pending ? L(`Осталось фраз: ${pending} · можно отменить`, `Phrases left: ${pending} · can be cancelled`) : L("Финальная фраза · можно отменить", "Final phrase · can be cancelled"));
  if (voice.detector) voice.detector.close(true);
  voice.detector = null;
  const recording = await stopRecorder();
  stopVoiceCapture();
  releaseMicrophone();
  if (voice.cancelled) return endCancelled(false);
  let spoken = el.promptInput.value.trim();
  if (voice.base && spoken.startsWith(voice.base)) spoken = spoken.slice(voice.base.length);
  spoken = spoken.replace(/^[\s,.;:!?—–-]+/, "");
  let aiText = "";
  if (voice.streaming) {
    await Promise.race([Promise.all(voice.segments.map((s) => s.done)), new Promise((r) => setTimeout(r, VOICE_DRAIN_MS))]);
    if (voice.cancelled) return endCancelled(false);
    aiText = streamedVoiceText();
  }
  if (!aiText && recording) {
    const controller = new AbortController();
    voice.wholeAbort = controller;
    const limit = setTimeout(() => controller.abort(), VOICE_WHOLE_MS);
    try {
      aiText = await transcribeVoiceWithAI(recording, controller.signal);
    } catch {
      aiText = "";
    } finally {
      clearTimeout(limit);
      voice.wholeAbort = null;
    }
    if (voice.cancelled) return endCancelled(false);
  }
  const text = voiceTidy(aiText || spoken);
  voice.finishing = false;
  if (!text) {
    closeVoiceDock();
    showToast(L("Речь не распознана — попробуйте ещё раз", "Speech not recognised — please try again"));
    return;
  }
  setPromptText(promptWith(text));
  closeVoiceDock();
  el.promptInput.focus();
  if (send || (voiceAutoSendOn() && voice.emptyBefore)) setTimeout(() => sendMessage(), 140);
  else showToast(L("Текст добавлен в поле ввода", "Text added to the input field"));
}

function onMicClick() {
  if (voice.finishing) return showToast(L("Запись ещё обрабатывается…", "The recording is still being processed…"));
  if (voice.listening) return finalizeVoiceInput({ send: voiceAutoSendOn() });
  startVoiceInput();
}

on(el.micBtn, "click", onMicClick);
on(el.voiceSendBtn, "click", () => finalizeVoiceInput({ send: true }));
on(el.voiceCancelBtn, "click", () => finalizeVoiceInput({ cancel: true }));
on(el.voiceAutoBtn, "click", () => {
  state.voiceAutoSend = !voiceAutoSendOn();
  saveAll();
  renderVoiceToggle();
  showToast(voiceAutoSendOn() ? L("Автоотправка включена", "Auto-send on") : L("Только вставка текста", "Insert text only"));
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && (voice.listening || voice.finishing)) {
    e.preventDefault();
    finalizeVoiceInput({ cancel: true });
  }
});
window.addEventListener("pagehide", () => {
  voice.noRestart = true;
  if (voice.recognition) {
    try {
      voice.recognition.stop();
    } catch {
      /* already stopped */
    }
  }
  clearInterval(voice.timer);
  stopVoiceCapture();
  releaseMicrophone();
});
renderVoiceToggle();
