// The Hexaforge page in Chromium, framed by the main page that
// kelvaris-headless serves, on an OpenAI key whose calls the host's relay
// takes to the provider fake: the frame loads from the main page's copy and
// finds its host; a conversation with a file and a pasted screenshot, a queued
// second message, Stop, rename and delete, the way back, a restart, the
// language; the frame's own messages and requests; hostile texts; saves after
// an emoji cut.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { ROOT } from "../support/page.mjs";
import { tempHome, launchBrowser, startChild, openHexaforge, startFakedHost, stopAll } from "../support/browser.mjs";

const BUILD_DIR = process.env.KELVARIS_BINARY_DIR || join(ROOT, "build");
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

let home;
let browser;
let providers;
let fake;
let host;

async function startHeadless() {
  return startFakedHost(home, fake);
}

async function api(path, body) {
  const res = await fetch(`${host.origin}${path}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

// A reply of the Responses API, which the page uses for these OpenAI models.
const answer = (text, delayMs = 0) => ({
  status: 200, delayMs,
  body: JSON.stringify({ model: "gpt", output: [{ type: "message", content: [{ type: "output_text", text }] }], usage: { input_tokens: 12, output_tokens: 5, total_tokens: 17 } }),
});
const script = (line) => providers.ask(JSON.stringify(Object.assign({ method: "POST", path: "" }, line)));

before(async () => {
  home = tempHome();
  providers = startChild(join(BUILD_DIR, "tests/provider_fake"), {});
  fake = JSON.parse(await providers.next());
  host = await startHeadless();
  const now = Date.now();
  const seeded = await api("/api/state", {
    keys: [{ id: "oa", provider: "openai", label: "OpenAI", secret: "sk-openai-test", baseUrl: "",
      validation: { status: "connected", message: "", models: ["gpt-6.3-astra", "gpt-6.2-sol"], checkedAt: now } }],
    chats: [],
    prefs: { activeKeyId: "oa", activeModel: "gpt-6.3-astra", lang: "ru", showSnow: false,
      hexaHistory: { chats: [{ id: "hostile", title: HOSTILE, model: HOSTILE, api: HOSTILE, q: HOSTILE, a: HOSTILE }] } },
  });
  assert.equal(seeded.ok, true, JSON.stringify(seeded));
  browser = await launchBrowser();
});

after(async () => {
  await stopAll({ browser, host, providers, home });
});

const openHexa = () => openHexaforge(browser.context, host, "6.3");

const assistantTexts = (frame) =>
  frame.evaluate(() => [...document.querySelectorAll("#messages .hx-msg-assistant")].map((n) => (n.querySelector(".hx-msg-progress, .hx-msg-text") || {}).textContent));

test("the page loads in the frame from the main page's copy and finds its host", async () => {
  const { page, frame, errors } = await openHexa();
  const served = await page.evaluate(async () => (await fetch("/assets/hexaforge.html")).text());
  const carried = await page.evaluate(() => decodeBase64Utf8(window.__hexaforgeB64));
  assert.equal(carried, served, "the carried copy is the served resource");
  assert.equal(await frame.evaluate(() => bridgeReady()), true);
  const views = await frame.evaluate(() => [...document.querySelectorAll(".hx-view")].map((v) => v.dataset.view));
  assert.deepEqual(views, ["home", "automations", "apikeys", "plugins", "projects", "projectDetail", "notes", "archive", "chat"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the road: model and effort, a file and a pasted screenshot, a queued message, Stop, rename, delete, back, restart", async () => {
  // Rules are tried in order and a later turn's body holds the earlier
  // messages: the latest message's word comes first.
  await script({ bodyContains: "ДОЛГИЙ", replies: [answer("поздно", 15000)] });
  await script({ bodyContains: "ВТОРОЙ", replies: [answer("Ответ два")] });
  // The first answer takes long enough for the second message to be typed
  // and sent while it runs, even on a loaded machine.
  await script({ bodyContains: "ПЕРВЫЙ", replies: [answer("Ответ один", 4000)] });
  let { page, frame, errors, frameRequests } = await openHexa();

  // The model and its reasoning level.
  await frame.click("#modelBtn");
  await frame.click('#modelList .hx-model-item:has-text("6.2")');
  assert.match(await frame.textContent("#modelBtnName"), /6\.2/);
  assert.equal(await frame.isVisible("#effortSlider"), true);
  await frame.focus("#effortSlider");
  await frame.press("#effortSlider", "End");
  const effort = await frame.textContent("#effortBadge");
  assert.ok(effort.length > 0);

  // A text file through the picker and a screenshot pasted into the input.
  await frame.setInputFiles("#fileInput", { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("Содержимое файла") });
  await frame.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 8;
    canvas.height = 8;
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    const data = new DataTransfer();
    data.items.add(new File([blob], "shot.png", { type: "image/png" }));
    document.getElementById("promptInput").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await frame.waitForFunction(() => state.attachments.length === 2);

  await frame.fill("#promptInput", "ПЕРВЫЙ вопрос");
  await frame.press("#promptInput", "Enter");
  await frame.waitForSelector("#messages .hx-msg-progress");
  await frame.fill("#promptInput", "ВТОРОЙ вопрос");
  await frame.press("#promptInput", "Enter");
  assert.deepEqual(await assistantTexts(frame), ["Модель думает…", "В очереди"]);
  await frame.waitForFunction(() => document.querySelectorAll("#messages .hx-msg-assistant .hx-copy-btn").length === 2, null, { timeout: 15000 });
  assert.deepEqual(await assistantTexts(frame), ["Ответ один", "Ответ два"]);
  assert.equal(await frame.textContent("#messages .hx-msg-user .hx-msg-text"), "ПЕРВЫЙ вопрос\n📄 notes.txt");
  assert.equal(await frame.locator("#messages .hx-msg-user >> nth=0").locator("img").count(), 1, "the screenshot is drawn in the message");

  const requests = await providers.ask("requests");
  const first = requests.find((r) => r.body.includes("ПЕРВЫЙ"));
  assert.ok(first.body.includes("Содержимое файла"), "the text file reached the model");
  assert.ok(first.body.includes("image_url") || first.body.includes("input_image"), "the screenshot reached the model");

  // Stop.
  await frame.fill("#promptInput", "ДОЛГИЙ вопрос");
  await frame.press("#promptInput", "Enter");
  await frame.click("#messages .hx-stop-btn");
  await frame.waitForFunction(() => [...document.querySelectorAll("#messages .hx-msg-text.hx-failed")].some((n) => n.textContent === "Остановлено"));

  // Rename the chat, start another and delete it.
  await frame.click("#chatsList .hx-side-item >> nth=0", { button: "right" });
  await frame.click("#ctxRenameBtn");
  await frame.fill("#renameInput", "Дорога");
  await frame.press("#renameInput", "Enter");
  assert.equal(await frame.textContent("#chatTitle"), "Дорога");
  await frame.click("#newChatBtn");
  await frame.fill("#promptInput", "ВТОРОЙ снова");
  await frame.press("#promptInput", "Enter");
  await frame.waitForFunction(() => document.querySelectorAll("#messages .hx-copy-btn").length === 1);
  await frame.click("#chatsList .hx-side-item >> nth=0", { button: "right" });
  await frame.click("#ctxDeleteBtn");
  assert.equal(await frame.isVisible("#viewHome"), true);

  // Back to the chat page.
  await page.click("#hexaBackBtn");
  assert.equal(await page.isVisible("#hexaShell"), false);
  assert.deepEqual(frameRequests.filter((u) => u.includes("/api/")), [], "the frame itself calls no route");
  assert.deepEqual(errors, []);
  await page.waitForTimeout(400); // the state save's debounce
  await page.close();

  // A restart keeps the conversation.
  await host.stop();
  host = await startHeadless();
  ({ page, frame, errors } = await openHexa());
  const titles = await frame.evaluate(() => [...document.querySelectorAll("#chatsList .hx-side-item")].map((n) => n.textContent));
  assert.deepEqual(titles, ["Дорога", HOSTILE]);
  await frame.click('#chatsList .hx-side-item:has-text("Дорога")');
  assert.deepEqual(await assistantTexts(frame), ["Ответ один", "Ответ два", "Остановлено"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("the language follows the main page; the frame's own message is ignored", async () => {
  const { page, frame } = await openHexa();
  assert.equal(await frame.textContent('[data-view-btn="home"]'), "Главная");
  await page.evaluate(() => applyLanguage("en"));
  await frame.waitForFunction(() => document.documentElement.lang === "en");
  assert.equal(await frame.textContent('[data-view-btn="home"]'), "Home");
  assert.equal(await frame.textContent("#modeBtn"), "Chat");
  await frame.evaluate(() => window.postMessage({ type: "kelvaris-lang", lang: "ru" }, "*"));
  await page.waitForTimeout(200);
  assert.equal(await frame.evaluate(() => state.lang), "en", "a language message from the frame itself is ignored");
  await page.evaluate(() => applyLanguage("ru"));
  await frame.waitForFunction(() => state.lang === "ru");
  await page.close();
});

test("hostile texts stay text; saves land after an emoji cut", async () => {
  const { page, frame, errors } = await openHexa();
  await frame.click('#chatsList [data-conv-id="hostile"]');
  assert.equal(await frame.textContent("#chatTitle"), HOSTILE);
  assert.equal(await frame.evaluate(() => document.querySelectorAll("#hxApp img").length), 0);
  assert.equal(await frame.evaluate(() => window.__pwned || window.parent.__pwned || null), null);

  // The title's cut falls inside an emoji's pair: it keeps whole characters,
  // and the save after it still lands.
  await frame.click("#newChatBtn");
  const text = "я".repeat(43) + "😀 ВТОРОЙ";
  await frame.fill("#promptInput", text);
  await frame.press("#promptInput", "Enter");
  await frame.waitForFunction(() => document.querySelectorAll("#messages .hx-copy-btn").length === 1);
  await page.waitForFunction(async () => {
    const res = await fetch("/api/state");
    const reply = await res.json();
    const chats = (reply.data && reply.data.prefs && reply.data.prefs.hexaHistory && reply.data.prefs.hexaHistory.chats) || [];
    return chats.some((c) => c.title === "я".repeat(43) + "😀" && c.messages.length === 2);
  }, null, { timeout: 10000 });
  assert.deepEqual(errors, []);
  await page.close();
});
