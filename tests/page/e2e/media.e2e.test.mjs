// Chat images and dictation end to end: the page in Chromium against
// kelvaris-headless. An image goes through the encrypted store and back into
// a figure; a dictation from Chromium's fake microphone is cut into phrases
// by the page and transcribed through the host's relay by the provider fake.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { ROOT } from "../support/page.mjs";
import { CHROMIUM_FLAGS, tempHome, bootApp, startChild } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const HEADLESS = process.env.KELVARIS_HEADLESS_PATH || join(BUILD_DIR, "kelvaris-headless");

// 48 kHz mono 16-bit: 1.2 s of a loud tone ("speech"), then 4 s of silence.
function dictationWav(path) {
  const rate = 48000;
  const samples = [];
  for (let i = 0; i < rate * 1.2; i++) samples.push(Math.sin((2 * Math.PI * 220 * i) / rate) * 0.6);
  for (let i = 0; i < rate * 4; i++) samples.push(0);
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples.length * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((v, i) => out.writeInt16LE(Math.round(v * 32767), 44 + i * 2));
  writeFileSync(path, out);
}

let home;
let providers;
let host;
let context;
let profileDir;

before(async () => {
  home = tempHome();
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  const fake = JSON.parse(await providers.next());
  const headless = startChild(HEADLESS, {
    HOME: home.dir, XDG_CONFIG_HOME: join(home.dir, "config"), XDG_DATA_HOME: join(home.dir, "data"),
    KELVARIS_CONNECT_TO: fake.connectTo, KELVARIS_CA_BUNDLE: fake.caFile,
    https_proxy: "", HTTPS_PROXY: "", http_proxy: "", HTTP_PROXY: "", all_proxy: "", ALL_PROXY: "",
  });
  const { port, token } = JSON.parse(await headless.next());
  host = { port, token, origin: `http://127.0.0.1:${port}`, stop: headless.stop };
  const wav = join(home.dir, "dictation.wav");
  dictationWav(wav);
  profileDir = mkdtempSync(join(tmpdir(), "kv-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS.concat([
      "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`,
      "--autoplay-policy=no-user-gesture-required",
    ]),
    viewport: { width: 1280, height: 800 },
  });
  await context.grantPermissions(["microphone"], { origin: host.origin });
});
after(async () => {
  if (context) await context.close();
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  if (host) await host.stop();
  if (providers) await providers.stop();
  if (home) home.remove();
});

test("an image attached in the page is stored encrypted, read back whole and shown in its message", async () => {
  const { page, errors } = await bootApp(context, host, { blockOutsideHttps: true, waitForSplash: false });
  const result = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 40;
    canvas.height = 30;
    const g = canvas.getContext("2d");
    g.fillStyle = "#3366ff";
    g.fillRect(0, 0, 40, 30);
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    const original = btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer())));
    const att = await storeChatImageAttachment(new File([blob], "shot.png", { type: "image/png" }));
    const data = await chatImageAttachmentData(att);
    const chat = { id: "img-chat", title: "img", messages: [{ role: "user", content: "look", attachments: [att] }] };
    state.chats = [chat];
    state.activeChatId = chat.id;
    renderMessages();
    return { att, same: data && data.base64 === original, mime: data && data.mime };
  });
  assert.equal(result.att.kind, "stored");
  assert.match(result.att.id, /^[0-9a-f]{32}$/);
  assert.equal(result.att.mime, "image/png");
  assert.equal(result.same, true, "the bytes come back unchanged");
  const folder = join(home.dir, "config", "Kelvaris", "profiles-v1", "guest", "chat-images");
  assert.deepEqual(readdirSync(folder), [result.att.id]);
  assert.equal(statSync(join(folder, result.att.id)).mode & 0o777, 0o600);
  assert.equal(statSync(folder).mode & 0o777, 0o700);
  await page.waitForFunction(() => {
    const img = document.querySelector("#messagesList figure.chat-image img");
    return img && img.complete && img.naturalWidth === 40;
  }, null, { timeout: 10000 });
  // A picture a model answered with is stored too.
  const refs = await page.evaluate(() =>
    persistResponseImages({ data: [{ b64_json: "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==" }] })
  );
  assert.deepEqual(refs.map((r) => [r.kind, r.name, r.mime]), [["stored", "image-1.png", "image/png"]]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("dictation from the fake microphone: phrases transcribed through the host, then sent by itself", async () => {
  const { page, errors } = await bootApp(context, host, { blockOutsideHttps: true, waitForSplash: false });
  await page.evaluate(() => {
    state.keys = [{ id: "cf", provider: "cloudflare", label: "CF", secret: "0123456789abcdef:cf-token" }];
    state.voiceAutoSend = true;
    window.__sent = [];
    sendMessage = () => window.__sent.push(el.promptInput.value);
  });
  await page.click("#micBtn");
  await page.waitForFunction(() => window.__sent.length > 0, null, { timeout: 30000 });
  const sent = await page.evaluate(() => window.__sent);
  assert.equal(sent[0].startsWith("Распознанная фраза"), true, sent[0]);
  assert.equal(await page.evaluate(() => el.micBtn.getAttribute("aria-pressed")), "false");
  providers.send("requests");
  const seen = JSON.parse(await providers.next());
  const whisper = seen.filter((r) => r.target.startsWith("/client/v4/accounts/0123456789abcdef/ai/run/@cf/openai/whisper-large-v3-turbo"));
  assert.ok(whisper.length >= 1, "a phrase reached the service through the host");
  assert.equal(whisper[0].headers.Authorization, "Bearer cf-token");
  assert.deepEqual(errors, []);
  await page.close();
});
