// Chat images in the page: which requests ask for a picture, which pictures a
// message names, shrinking before a vision model, the store and its fallback,
// pictures returned by providers, loading with its cache, and the figures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, desktopServer, json } from "./support/page.mjs";

// A PNG header whose IHDR says width x height; the rest is filler of `size` bytes.
function pngBytes(width, height, size = 64) {
  const b = new Uint8Array(Math.max(size, 33));
  b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(b.buffer).setUint32(16, width);
  new DataView(b.buffer).setUint32(20, height);
  return b;
}
const b64 = (bytes) => Buffer.from(bytes).toString("base64");

// A page whose "browser" decodes the PNG header's size and whose canvas
// encodes to JPEGs of the sizes `encodedSizes` gives, pass after pass.
async function imagePage({ store, read, encodedSizes = [] } = {}) {
  const stores = [];
  const reads = [];
  const canvases = [];
  const srv = desktopServer({
    async extra(req) {
      const path = new URL(req.url, "http://127.0.0.1:4000/").pathname;
      if (path === "/api/chat-images/store") {
        stores.push(req);
        return store ? store(req, stores.length) : json({ id: "0123456789abcdef0123456789abcdef".replace(/0/, String(stores.length % 10)), mime: req.headers["content-type"] });
      }
      if (path === "/api/chat-images/read") {
        const body = JSON.parse(req.body);
        reads.push(body);
        return read ? read(body) : json({ error: "missing" }, 404);
      }
      return undefined;
    },
  });
  const page = await loadPage({
    handler: srv.handler,
    beforeRun(win) {
      win.createImageBitmap = async (blob) => {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        if (bytes[1] !== 0x50) throw new Error("cannot decode");
        const view = new DataView(bytes.buffer);
        return { width: view.getUint32(16), height: view.getUint32(20) };
      };
      // Only the detached canvases that shrinking draws on get a context.
      win.HTMLCanvasElement.prototype.getContext = function getContext() {
        return this.isConnected ? null : { fillRect() {}, drawImage() {}, set fillStyle(v) {} };
      };
      win.HTMLCanvasElement.prototype.toBlob = function toBlob(done, type, quality) {
        const size = encodedSizes[canvases.length] ?? 1000;
        canvases.push({ width: this.width, height: this.height, type, quality: Math.round(quality * 100) / 100 });
        done(new win.Blob([new Uint8Array(size)], { type }));
      };
    },
  });
  await page.clock.advance(200);
  const ev = (code) => page.window.eval(code);
  const run = async (code) => {
    page.window.__done = undefined;
    ev(`(async () => ${code})().then((v) => (window.__done = { v }), (e) => (window.__done = { e: String(e && e.message || e) }))`);
    for (let i = 0; i < 200 && !page.window.__done; i++) await page.clock.advance(5);
    const done = page.window.__done;
    // Values of the page's realm, as plain values of this one.
    return done && "v" in done && done.v !== undefined ? { v: JSON.parse(JSON.stringify(done.v)) } : done;
  };
  const file = (bytes, name = "a.png", type = "image/png") => {
    page.window.__bytes = bytes;
    return `new File([window.__bytes], ${JSON.stringify(name)}, { type: ${JSON.stringify(type)} })`;
  };
  return { page, ev, run, file, stores, reads, canvases, win: page.window };
}

test("which requests ask for a picture", async () => {
  const { ev, win } = await imagePage();
  const cases = [
    ["Нарисуй кота", false, true],
    ["draw a cat", false, true],
    ["Сгенерируй логотип для кофейни", false, true],
    ["Create a poster for the concert", false, true],
    ["make a logo", false, true],
    ["Как нарисовать кота?", false, false],
    ["how to draw a cat", false, false],
    ["Опиши изображение", false, false],
    ["describe this image and make it better", false, false],
    ["Сгенерируй описание картинки", false, true],
    ["Сделай логотип в svg", false, false],
    ["напиши код логотипа", false, false],
    ["Убери фон", true, true],
    ["Убери фон", false, false],
    ["remove the background", true, true],
    ["Change the colour", false, false],
    ["logo", false, false],
    ["drawer of the desk", false, false],
    ["x".repeat(2000) + " draw", false, false],
  ];
  for (const [text, ref, want] of cases) {
    assert.equal(ev(`expectsImage(${JSON.stringify(text)}, ${ref})`), want, `${text.slice(0, 40)} (${ref})`);
  }
  win.close();
});

test("references: values, MIME types, and what a message shows", async () => {
  const { ev, win } = await imagePage();
  const ref = (v, l) => JSON.parse(ev(`JSON.stringify(chatImageRef(${JSON.stringify(v)}, ${JSON.stringify(l || "")}))`));
  const refCases = [
    ["/home/u/Pictures/a.png", "", { kind: "file", path: "/home/u/Pictures/a.png", name: "a.png" }],
    ["out/chart.JPG", "Chart", { kind: "file", path: "out/chart.JPG", name: "Chart" }],
    ["file:///home/u/My%20Shots/b.webp", "", { kind: "file", path: "/home/u/My Shots/b.webp", name: "b.webp" }],
    ["file:///home/u/%E0%A4%A.png", "", null],
    ["https://example.com/x.png?s=1", "L", { kind: "remote", url: "https://example.com/x.png?s=1", name: "L" }],
    ["https://user:pw@example.com/x.png", "", null],
    ["http://example.com/x.png", "", null],
    ["ftp://example.com/x.png", "", null],
    ["//server/share/x.png", "", null],
    ["notes.txt", "", null],
    ["", "", null],
    ["a".repeat(32765) + ".png", "", null],
  ];
  for (const [value, label, want] of refCases) assert.deepEqual(ref(value, label), want, value.slice(0, 60));

  const mimeCases = [
    ["a.PNG", "", "image/png"],
    ["a.jpg", "application/octet-stream", "image/jpeg"],
    ["a.bin", "image/jpg", "image/jpeg"],
    ["a.gif", "IMAGE/GIF", "image/gif"],
    ["a.bmp", "", ""],
    ["a.png", "image/svg+xml", ""],
  ];
  for (const [name, type, want] of mimeCases) assert.equal(ev(`chatImageMimeFor(${JSON.stringify(name)}, ${JSON.stringify(type)})`), want, `${name} ${type}`);

  const refs = (message, content) =>
    JSON.parse(ev(`JSON.stringify(chatImageRefs(${JSON.stringify(message)}, ${JSON.stringify(content)}))`));
  const id = "a".repeat(32);
  // The same picture as Markdown and as a bare path shows once; code blocks show nothing.
  assert.deepEqual(
    refs({}, "Вот: ![Схема](/tmp/out/s.png) и ещё /tmp/out/s.png.\n```\n/tmp/in-code.png\n```\n`/tmp/span.gif`"),
    [
      { kind: "file", path: "/tmp/out/s.png", name: "Схема" },
      { kind: "file", path: "/tmp/span.gif", name: "span.gif" },
    ]
  );
  // Stored and inline attachments, the message's own images first, at most six.
  const many = Array.from({ length: 7 }, (_, i) => `/tmp/p${i}.png`).join(" ");
  const got = refs(
    {
      images: [{ kind: "stored", id, name: "image-1.png", mime: "image/png" }, { kind: "remote", url: "http://x/y.png" }],
      attachments: [{ kind: "stored", id: "b".repeat(32), name: "" }, { kind: "image", name: "c.png", dataUrl: "data:image/png;base64,AAAA" }],
    },
    many
  );
  assert.deepEqual(got.map((r) => r.kind), ["stored", "stored", "inline", "file", "file", "file"]);
  assert.equal(got[1].name, "image");
  assert.equal(refs({}, many).length, 6, "a 7th distinct image is not shown");
  win.close();
});

test("attaching: small pictures stay as they are, large ones are re-encoded, the store's failure falls back to a data URL", async () => {
  const cases = [
    {
      name: "small PNG, stored",
      bytes: pngBytes(800, 600),
      want: { kind: "stored", mime: "image/png", name: "a.png" },
      canvases: [],
      storedBytes: 64,
    },
    {
      name: "too wide: one JPEG pass at 2048 px",
      bytes: pngBytes(4096, 1024),
      encodedSizes: [3000],
      want: { kind: "stored", mime: "image/jpeg", name: "a.png" },
      canvases: [{ width: 2048, height: 512, type: "image/jpeg", quality: 0.9 }],
      storedBytes: 3000,
    },
    {
      name: "encodings stay too large: three passes, then the original bytes",
      bytes: pngBytes(3000, 3000),
      encodedSizes: [5e6, 5e6, 5e6],
      want: { kind: "stored", mime: "image/png", name: "a.png" },
      canvases: [
        { width: 2048, height: 2048, quality: 0.9 },
        { width: 1638, height: 1638, quality: 0.8 },
        { width: 1311, height: 1311, quality: 0.7 },
      ],
      storedBytes: 64,
    },
    {
      name: "store refuses: a data URL of the bytes",
      bytes: pngBytes(10, 10),
      store: () => json({ error: "storage" }, 500),
      want: { kind: "image", mime: "image/png", name: "a.png", dataUrl: `data:image/png;base64,${b64(pngBytes(10, 10))}` },
      canvases: [],
    },
    {
      name: "store answers a malformed id",
      bytes: pngBytes(10, 10),
      store: () => json({ id: "ABC", mime: "image/png" }),
      want: { kind: "image", mime: "image/png", name: "a.png", dataUrl: `data:image/png;base64,${b64(pngBytes(10, 10))}` },
      canvases: [],
    },
    { name: "not decodable", bytes: new Uint8Array([1, 2, 3, 4]), want: null, canvases: [] },
    { name: "empty", bytes: new Uint8Array(0), want: null, canvases: [] },
  ];
  for (const c of cases) {
    const p = await imagePage({ store: c.store, encodedSizes: c.encodedSizes });
    const r = await p.run(`storeChatImageAttachment(${p.file(c.bytes)})`);
    assert.equal(r.e, undefined, c.name);
    const got = r.v && Object.assign({}, r.v);
    if (got && got.kind === "stored") {
      assert.match(got.id, /^[0-9a-f]{32}$/, c.name);
      delete got.id;
    }
    assert.deepEqual(got, c.want, c.name);
    assert.deepEqual(
      p.canvases.map((x) => Object.fromEntries(Object.entries(x).filter(([k]) => k !== "type" || c.canvases.some((w) => w.type)))),
      c.canvases,
      c.name
    );
    if (c.storedBytes !== undefined) {
      assert.equal(p.stores[0].headers["x-kelvaris-image"], "1", c.name);
      assert.equal(p.stores[0].headers["content-type"], c.want.mime, c.name);
      assert.equal(p.stores[0].body.length, c.storedBytes, c.name);
    }
    p.win.close();
  }
});

test("images sent to a model: six per message, unreadable ones refused in the latest message only", async () => {
  const good = { kind: "image", name: "g.png", dataUrl: "data:image/png;base64,iVBOR" };
  const stored = (ch) => ({ kind: "stored", id: ch.repeat(32), name: `${ch}.png`, mime: "image/png" });
  const p = await imagePage({
    read: (body) => (body.id === "a".repeat(32) ? new Response(pngBytes(20, 20), { headers: { "content-type": "image/png" } }) : json({ error: "missing" }, 404)),
  });
  const hydrate = (messages) => p.run(`hydrateChatImages(${JSON.stringify(messages)})`);

  let r = await hydrate([{ role: "user", content: "x", attachments: Array(7).fill(good) }]);
  assert.equal(r.e, "Attach up to 6 images per message.");
  assert.equal(p.reads.length, 0, "refused before any request");

  r = await hydrate([{ role: "user", content: "x", attachments: [good, stored("b")] }]);
  assert.equal(r.e, "Could not read the image: b.png");

  r = await hydrate([
    { role: "user", content: "old", attachments: [stored("b"), stored("a")] },
    { role: "assistant", content: "ok" },
    { role: "user", content: "new", attachments: [good] },
  ]);
  assert.equal(r.e, undefined);
  assert.deepEqual(r.v[0].images.map((i) => [i.name, i.mime, i.base64]), [["a.png", "image/png", b64(pngBytes(20, 20))]]);
  assert.equal(r.v[1].images, undefined, "a message without attachments passes unchanged");
  assert.deepEqual(r.v[2].images, [{ name: "g.png", mime: "image/png", base64: "iVBOR", dataUrl: good.dataUrl }]);
  p.win.close();
});

test("pictures in provider replies are stored, at most six, oversized or refused ones become unavailable", async () => {
  const png = b64(pngBytes(4, 4));
  const cases = [
    {
      name: "eight inline parts of a Gemini reply",
      data: { candidates: [{ content: { parts: Array.from({ length: 8 }, () => ({ inlineData: { data: png, mimeType: "image/png" } })) } }] },
      kinds: ["stored", "stored", "stored", "stored", "stored", "stored"],
      stores: 6,
    },
    {
      name: "an images-API reply with a URL and a data URL in a chat message",
      data: {
        data: [{ b64_json: png }],
        choices: [{ message: { images: [{ image_url: { url: `data:image/jpeg;base64,${png}` } }, { image_url: { url: "https://cdn.example/x.png" } }, "http://cdn.example/y.png"] } }],
      },
      kinds: ["stored", "remote", "stored"],
      names: ["image-1.jpg", "", "image-3.png"],
      stores: 2,
    },
    {
      name: "thought parts are skipped, a type outside the four is unavailable",
      data: { candidates: [{ content: { parts: [{ thought: true, inlineData: { data: png, mimeType: "image/png" } }, { inline_data: { data: png, mime_type: "image/bmp" } }] } }] },
      kinds: ["unavailable"],
      names: ["image-1"],
      stores: 0,
    },
    {
      name: "base64 past 22,369,630 characters",
      data: { data: [{ b64_json: "A".repeat(22369631) }] },
      kinds: ["unavailable"],
      stores: 0,
    },
  ];
  for (const c of cases) {
    const p = await imagePage();
    p.win.__data = c.data;
    const r = await p.run(`persistResponseImages(window.__data)`);
    assert.equal(r.e, undefined, c.name);
    assert.deepEqual(r.v.map((x) => x.kind), c.kinds, c.name);
    if (c.names) assert.deepEqual(r.v.map((x) => x.name), c.names, c.name);
    assert.equal(p.stores.length, c.stores, c.name);
    p.win.close();
  }
  const failing = await imagePage({ store: () => json({ error: "storage" }, 500) });
  failing.win.__data = { data: [{ b64_json: png }] };
  const r = await failing.run(`persistResponseImages(window.__data)`);
  assert.deepEqual(r.v, [{ kind: "unavailable", name: "image-1" }]);
  failing.win.close();
});

test("loading: errors by code, at most 12 cached loads, approval loads again", async () => {
  const p = await imagePage({
    read(body) {
      if (body.path === "/tmp/denied.png" && !body.approved) return json({ error: "permission" }, 403);
      if (body.path === "/tmp/big.png") return json({ error: "size" }, 413);
      if (body.path === "/tmp/text.png") return new Response("x", { headers: { "content-type": "text/plain" } });
      return new Response(pngBytes(2, 2), { headers: { "content-type": "image/png" } });
    },
  });
  const load = async (params, approved = false) => {
    const r = await p.run(`loadChatImage(${JSON.stringify(params)}, ${approved}).then((x) => x.blob ? "blob" : x.error)`);
    return r.v;
  };
  assert.equal(await load({ path: "/tmp/denied.png" }), "permission");
  assert.equal(await load({ path: "/tmp/big.png" }), "size");
  assert.equal(await load({ path: "/tmp/text.png" }), "format");
  assert.equal(await load({ path: "/tmp/denied.png" }, true), "blob");
  assert.equal(await load({ path: "/tmp/denied.png" }), "blob", "the approved load replaced the cached one");
  const before = p.reads.length;
  for (let i = 0; i < 12; i++) await load({ path: `/tmp/n${i}.png` });
  assert.equal(p.ev("chatImageCache.size"), 12);
  await load({ path: "/tmp/n11.png" });
  assert.equal(p.reads.length, before + 12, "a cached load is not requested again");
  await load({ path: "/tmp/denied.png" });
  assert.equal(p.reads.length, before + 13, "the oldest entries left the cache");
  p.win.close();
});

test("figures: a permission refusal offers a button that only a user's click approves", async () => {
  const p = await imagePage({
    read(body) {
      if (body.path === "/tmp/big.png") return json({ error: "size" }, 413);
      if (!body.approved) return json({ error: "permission" }, 403);
      return new Response(pngBytes(2, 2), { headers: { "content-type": "image/png" } });
    },
  });
  const doc = p.page.document;
  const card = doc.createElement("div");
  doc.body.append(card);
  p.win.__card = card;
  p.ev(`showChatImages(window.__card, {}, { role: "assistant", imageTurn: { startedAt: 5, finishedAt: 9 } }, "![P](/tmp/p.png) /tmp/big.png /tmp/x.bmp", false)`);
  await p.page.clock.advance(100);
  const figures = card.querySelectorAll("figure");
  assert.equal(figures.length, 2);
  assert.deepEqual(p.reads.slice(0, 2), [
    { path: "/tmp/p.png", root: "", startedAt: 5, finishedAt: 9, approved: false },
    { path: "/tmp/big.png", root: "", startedAt: 5, finishedAt: 9, approved: false },
  ]);
  assert.equal(figures[1].textContent, "Image is too large to preview");
  const ask = figures[0].querySelector("button");
  assert.equal(ask.textContent, "Show image · P");
  assert.equal(ask.title, "/tmp/p.png");
  ask.click(); // a script's click is not the user's
  await p.page.clock.advance(100);
  assert.equal(p.reads.length, 2);
  // The user's click (trusted, which a script cannot fake) loads with approval.
  await p.run(`loadChatImage({ path: "/tmp/p.png", root: "", startedAt: 5, finishedAt: 9 }, true)`);
  assert.equal(p.reads[2].approved, true);

  const running = doc.createElement("div");
  p.win.__running = running;
  p.ev(`showChatImages(window.__running, {}, { imagePending: true }, "", true)`);
  assert.equal(running.textContent, "Generating image…");
  p.win.close();
});

test("preview: the actions menu, drawing mode and Escape closing them one at a time", async () => {
  const p = await imagePage();
  const doc = p.page.document;
  p.ev(`previewChatImage(document, "blob:test/1", "pic.png", null)`);
  const modal = doc.querySelector(".chat-image-modal");
  assert.ok(modal);
  assert.equal(modal.querySelector(".chat-image-title").textContent, "pic.png");
  const menu = modal.querySelector(".chat-image-menu");
  const tools = modal.querySelector(".chat-image-tools");
  const escape = () => doc.dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  modal.querySelector(".chat-image-more").click();
  assert.equal(menu.classList.contains("hidden"), false, "the ⋯ button opens the menu");
  assert.deepEqual([...menu.querySelectorAll("button")].map((b) => b.textContent), ["Draw on image", "Copy image"]);
  doc.dispatchEvent(new p.win.KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
  assert.equal(doc.activeElement.textContent, "Copy image", "the arrow keys move between the two items");
  menu.querySelector("button").click();
  assert.equal(menu.classList.contains("hidden"), true);
  assert.equal(tools.classList.contains("hidden"), false, "drawing mode shows its tools");
  assert.equal(tools.querySelector("input[type=color]").value, "#ff5268");
  assert.equal(tools.querySelector("button").disabled, true, "no strokes to undo yet");
  modal.querySelector(".chat-image-more").click();
  escape();
  assert.equal(menu.classList.contains("hidden"), true, "Escape first closes the menu");
  assert.equal(tools.classList.contains("hidden"), false);
  escape();
  assert.equal(tools.classList.contains("hidden"), true, "then leaves drawing mode");
  assert.ok(doc.querySelector(".chat-image-modal"));
  escape();
  assert.equal(doc.querySelector(".chat-image-modal"), null, "then closes the dialog");
  p.win.close();
});
