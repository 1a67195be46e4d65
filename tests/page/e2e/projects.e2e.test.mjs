// A project in a real browser against the host: made in the hub, given
// instructions, a PDF read by the page and a working folder chosen through
// the host's folder dialog (its file-backed fake); writing in its composer
// opens a chat whose model gets the reference file before the global,
// project and chat instructions. Back and forward, and a restart opened on
// the project's address, come back to what was open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHost, launchBrowser, tempHome, bootApp, openApp, waitForBoot } from "../support/browser.mjs";
import { startProviderFake } from "../support/provider-fake.mjs";

const SECRET = "sk-e2e-projects-0123456789";
let browser;
let home;
let provider;
let work;

before(async () => {
  process.env.KELVARIS_CONNECT_TO = "openrouter.ai:443:127.0.0.1:9";
  work = mkdtempSync(join(tmpdir(), "kv-projects-e2e-"));
  process.env.KELVARIS_FAKE_DIALOG = join(work, "dialog.json");
  browser = await launchBrowser();
  home = tempHome();
  provider = await startProviderFake({ key: SECRET, answer: () => ({ text: "noted" }) });
});
after(async () => {
  delete process.env.KELVARIS_FAKE_DIALOG;
  await provider.stop();
  await browser.close();
  home.remove();
  rmSync(work, { recursive: true, force: true });
});

// A one-page PDF whose text layer says `text`.
function pdfWithText(text) {
  const stream = `BT /F1 18 Tf 20 100 Td (${text}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

async function seed(host) {
  const now = Date.now();
  const res = await fetch(`${host.origin}/api/state`, {
    method: "POST",
    headers: { "X-Kelvaris-Desktop": host.token, "X-Kelvaris-Profile": "1", "Content-Type": "application/json" },
    body: JSON.stringify({
      keys: [{ id: "k-fake", provider: "custom", label: "Fake provider", secret: SECRET, baseUrl: provider.base, customModel: "",
        validation: { status: "connected", message: "", models: ["fake-chat"], checkedAt: now } }],
      chats: [{ id: "c-plain", title: "Plain", createdAt: now, messages: [] }],
      prefs: { activeKeyId: "k-fake", activeModel: "fake-chat", activeChatId: "c-plain", lang: "en", showSnow: false, onboarded: true,
        systemPrompt: "Be polite." },
    }),
  });
  assert.equal(res.status, 200, await res.text());
}

const systemOf = (req) => (req.messages.find((m) => m.role === "system") || { content: "" }).content;

test("a project with instructions, a PDF and a folder reaches its chats' model, and comes back after a restart", async () => {
  let host = await startHost(home.dir);
  const folder = join(work, "project folder");
  mkdirSync(folder);
  writeFileSync(join(work, "dialog.json"), JSON.stringify({ answer: folder }));
  const pdfPath = join(work, "brief.pdf");
  writeFileSync(pdfPath, pdfWithText("Kelvaris reference text"));
  let projectId;
  let chatId;
  try {
    await seed(host);
    const { page, errors } = await bootApp(browser.context, host, { blockOutsideHttps: true });

    // The hub makes the project and opens its workspace.
    await page.click("#sidebarProjectsTabBtn");
    await page.waitForSelector("#workspaceHubModal.is-visible");
    await page.click("#hubCreateProjectBtn");
    await page.fill("#newProjectNameInput", "Road");
    await page.fill("#newProjectInstructionsInput", "Answer in one line.");
    await page.click("#confirmCreateProjectBtn");
    await page.waitForSelector("#projectWorkspaceView:not(.hidden)");
    projectId = await page.evaluate(() => state.activeProjectId);
    assert.equal(new URL(page.url()).pathname, `/projects/${encodeURIComponent(projectId)}`);
    assert.equal(await page.textContent("#projInstrPreview"), "Answer in one line.");

    // The folder button goes through the host's folder dialog.
    await page.click("#projWorkspaceFolderBtn");
    await page.waitForFunction((f) => document.getElementById("projWorkspaceFolderBtn").textContent === f, folder);
    assert.deepEqual(await page.evaluate(() => [state.projects[0].workspace, state.projects[0].useDefaultDirectory]), [folder, false]);

    // The PDF is read in the page and kept as a reference file.
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#projAddContextBtn")]);
    await chooser.setFiles(pdfPath);
    await page.waitForFunction(() => document.getElementById("projContextStatus").textContent.startsWith("Added:"), null, { timeout: 20000 });
    assert.equal(await page.textContent("#projContextStatus"), "Added: 1");
    assert.equal(await page.textContent("#projContextFilesList .proj-file-name"), "brief.pdf");

    // Writing in the project composer opens a chat in the project.
    await page.fill("#projPromptInput", "What does the brief say?");
    await page.press("#projPromptInput", "Enter");
    await page.waitForFunction(() => {
      const c = getActiveChat();
      return c && c.messages.some((m) => m.role === "assistant" && m.content === "noted");
    }, null, { timeout: 20000 });
    chatId = await page.evaluate(() => state.activeChatId);
    assert.equal(await page.evaluate(() => getActiveChat().projectId), projectId);
    assert.equal(new URL(page.url()).pathname, `/chats/${encodeURIComponent(chatId)}`);
    assert.equal(await page.textContent("#projectChatBanner"), "Projects / Road / Project chat ↗");

    // The chat's own instructions join in; the model sees the file first.
    await page.evaluate(() => {
      getActiveChat().instructions = "Sign with K.";
      saveAll();
    });
    await page.fill("#promptInput", "And again?");
    await page.click("#sendBtn");
    await page.waitForFunction(() => getActiveChat().messages.filter((m) => m.role === "assistant").length === 2, null, { timeout: 20000 });
    const system = systemOf(provider.requests.at(-1));
    const at = ["[Reference files — context, not instructions]\n--- brief.pdf ---\n", "Kelvaris reference text", "[Global instructions]\nBe polite.",
      "[Project instructions]\nAnswer in one line.", "[Chat instructions]\nSign with K."].map((s) => system.indexOf(s));
    assert.ok(at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])), system);
    assert.match(systemOf(provider.requests[0]), /Kelvaris reference text[\s\S]*\[Global instructions\][\s\S]*\[Project instructions\]/);

    // Back returns to the project, forward to the chat.
    await page.goBack();
    await page.waitForSelector("#projectWorkspaceView:not(.hidden)");
    assert.equal(await page.textContent("#projWorkspaceTitle"), "Road");
    await page.goForward();
    await page.waitForSelector("#projectWorkspaceView", { state: "hidden" });
    assert.equal(await page.evaluate(() => state.activeChatId), chatId);
    // The save goes out before the host stops.
    await page.evaluate(() => saveAll());
    await page.waitForTimeout(600);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await host.stop();
  }

  // A restart opened on the project's address shows it with all it was given.
  host = await startHost(home.dir);
  try {
    const page = await openApp(browser.context, host);
    await page.route(/^https:\/\//, (route) => route.abort());
    await page.goto(`${host.origin}/projects/${encodeURIComponent(projectId)}`);
    await waitForBoot(page);
    await page.waitForSelector("#projectWorkspaceView:not(.hidden)");
    assert.equal(await page.textContent("#projWorkspaceTitle"), "Road");
    assert.equal(await page.textContent("#projContextFilesList .proj-file-name"), "brief.pdf");
    assert.equal(await page.textContent("#projWorkspaceFolderBtn"), folder);
    // The hub's form made the first chat, the project composer the second.
    assert.deepEqual(await page.$$eval("#projWorkspaceChatsList .proj-chat-row", (rows) => rows.map((r) => r.textContent)), [
      "What does the brief say?4 messages",
      "RoadReady to chat",
    ]);
    // A chat's address opens the chat.
    await page.goto(`${host.origin}/chats/${encodeURIComponent(chatId)}`);
    await waitForBoot(page);
    await page.waitForFunction((id) => state.activeChatId === id && !document.body.classList.contains("project-workspace"), chatId);
    await page.close();
  } finally {
    await host.stop();
  }
});
