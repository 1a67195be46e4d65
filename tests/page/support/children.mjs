// Helpers of the end-to-end suites that run fake peers next to the host.
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM_FLAGS, tempHome, startChild } from "./browser.mjs";

// A port nobody listens on right now, for the host's sign-in callback (1455
// belongs to the one suite that holds it under a lock).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The ChatGPT sign-in rig: the subscription fake (sign-in and backend), the
// host's settings that send it there (read when a host starts), a data home,
// and a browser that alone sends the sign-in host to the fake and accepts the
// test authority's certificate for it. Nothing leaves the machine: the free
// model list and the Codex version look-up meet a closed port.
export async function signInRig(fakePath) {
  const fake = startChild(fakePath);
  const fakeInfo = JSON.parse(await fake.next());
  const callbackPort = await freePort();
  process.env.KELVARIS_CA_BUNDLE = fakeInfo.caFile;
  process.env.KELVARIS_CONNECT_TO = `${fakeInfo.connectTo},openrouter.ai:443:127.0.0.1:9,registry.npmjs.org:443:127.0.0.1:9`;
  process.env.KELVARIS_OAUTH_CALLBACK_PORT = String(callbackPort);
  for (const name of ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]) delete process.env[name];
  const home = tempHome();
  const chromiumProfile = mkdtempSync(join(tmpdir(), "kv-chromium-"));
  const context = await chromium.launchPersistentContext(chromiumProfile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_FLAGS, `--host-resolver-rules=MAP auth.openai.com:443 127.0.0.1:${fakeInfo.authPort}`],
    viewport: { width: 1280, height: 800 },
    ignoreHTTPSErrors: true,
  });
  const close = async () => {
    await context.close();
    rmSync(chromiumProfile, { recursive: true, force: true });
    await fake.stop();
    home.remove();
  };
  return { fake, fakeInfo, callbackPort, home, context, close };
}
