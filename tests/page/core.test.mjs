// The page's pure logic, loaded on its own without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";
import { ROOT } from "./support/page.mjs";

const core = vm.createContext({});
vm.runInContext(readFileSync(join(ROOT, "assets/main/shell/core.js"), "utf8"), core);
const run = (code) => vm.runInContext(code, core);

test("settings clamps: counts, pauses and steps", () => {
  const cases = [
    ["clampRetryCount", "9", 5], ["clampRetryCount", "0", 3], ["clampRetryCount", "", 3], ["clampRetryCount", "abc", 3],
    ["clampRetryCount", "4", 4], ["clampRetryCount", "-2", 1],
    ["clampRetryBaseSec", "45", 30], ["clampRetryBaseSec", "", 2], ["clampRetryBaseSec", "0", 2], ["clampRetryBaseSec", "7", 7],
    ["clampAgentMaxSteps", "1", 3], ["clampAgentMaxSteps", "100", 30], ["clampAgentMaxSteps", "", 12], ["clampAgentMaxSteps", "15", 15],
  ];
  for (const [fn, input, want] of cases) assert.equal(run(`${fn}(${JSON.stringify(input)})`), want, `${fn}(${input})`);
});

test("colour texts: only # and six hex digits, stored in upper case", () => {
  const cases = [["#abcdef", "#ABCDEF"], [" #0a0B0c ", "#0A0B0C"], ["#abcde", null], ["red", null], ["abcdef", null], ["#abcdefg", null]];
  for (const [input, want] of cases) assert.equal(run(`normalizeHexColor(${JSON.stringify(input)})`), want, input);
});

test("the dark palette follows the mix formulas of the preset and colours", () => {
  const p = run(`computeSettingsPalette({themePreset: "default", bgHex: "#040405", fgHex: "#E4E4E7", accHex: "#2F71E3", liquidGlass: true, contrastStrong: false}, false)`);
  // panel base = mix(mix(shell, white, .045), accent, .08): shell 17,17,19 -> 28,28,30 -> 30,35,46
  assert.equal(p.vars["--settings-panel-bg"], "rgba(30, 35, 46, 0.62)");
  // control base = mix(bg, shell, .45) = 10,10,11
  assert.equal(p.vars["--settings-control-bg"], "rgba(10, 10, 11, 0.68)");
  assert.equal(p.vars["--settings-modal-glass-bg"], "rgba(18, 21, 27, 0.72)");
  assert.equal(p.vars["--settings-active-bg"], "rgba(47, 113, 227, 0.24)");
  assert.equal(p.vars["--settings-panel-border"], "rgba(182, 205, 245, 0.13)");
  assert.equal(p.mainBorder, "rgba(255, 255, 255, 0.07)");
  const strong = run(`computeSettingsPalette({themePreset: "nope", accHex: "zz", liquidGlass: false, contrastStrong: true}, false)`);
  assert.equal(strong.accent, "#2F71E3", "an unknown preset falls back to default, a bad colour to the preset's");
  assert.equal(strong.vars["--settings-panel-border"], "rgba(47, 113, 227, 0.36)");
  assert.equal(strong.vars["--settings-panel-bg"], "rgba(30, 35, 46, 0.96)");
  const light = run(`computeSettingsPalette({themePreset: "nope", accHex: "", liquidGlass: true}, true)`);
  assert.equal(light.vars["--settings-active-bg"], "rgba(37, 99, 235, 0.14)", "light falls back to paper's accent");
  assert.equal(light.vars["--settings-panel-bg"], "rgba(255, 255, 255, 0.78)");
});

test("relay replies become {ok, status, data, headers}", () => {
  const r = run(`relayResultToResponse({status: 429, body: '{"error":{"message":"slow"}}', headers: {"Content-Type": "application/json", "X-Custom": "1"},
    retryAfter: "7", rateLimitReset: "60", rateLimitResetAfter: "30", rateLimitRemaining: "0"})`);
  assert.equal(r.ok, false);
  assert.equal(r.status, 429);
  assert.deepEqual(JSON.parse(JSON.stringify(r.data)), { error: { message: "slow" } });
  assert.deepEqual(JSON.parse(JSON.stringify(r.headers)), {
    "content-type": "application/json", "x-custom": "1", "retry-after": "7", "x-ratelimit-reset": "60",
    "x-ratelimit-reset-after": "30", "x-ratelimit-remaining": "0",
  });
  const long = "<html>" + "x".repeat(400);
  const bad = run(`relayResultToResponse({status: 502, body: ${JSON.stringify(long)}})`);
  assert.equal(bad.data.error.message, long.slice(0, 220));
  assert.deepEqual(JSON.parse(JSON.stringify(run(`relayResultToResponse({status: 204, body: ""})`).data)), {});
  assert.equal(run(`relayResultToResponse({status: 200, body: "{}"})`).ok, true);
  assert.throws(() => run(`relayResultToResponse({status: 0, error: "Network request failed"})`), /Network request failed/);
  assert.throws(() => run(`relayResultToResponse({})`), /Ошибка сети/);
});

test("loopback and relay-only addresses", () => {
  const cases = [
    ["http://127.0.0.1:11434/api", true, true], ["HTTP://LOCALHOST/x", true, true], ["http://127.5.6.7:80/", false, true],
    ["http://[::1]:8080/", false, true], ["http://localhost.evil.com/", false, false], ["https://api.openai.com/v1", false, false],
    ["http://127.0.0.1", false, false],
  ];
  for (const [url, relayLoop, loop] of cases) {
    assert.equal(run(`isRelayLoopbackUrl(${JSON.stringify(url)})`), relayLoop, `relay ${url}`);
    assert.equal(run(`isLoopbackUrl(${JSON.stringify(url)})`), loop, `loopback ${url}`);
  }
  assert.equal(run(`isRelayOnlyHost("https://api.cloudflare.com/client/v4")`), true);
  assert.equal(run(`isRelayOnlyHost("https://api.cloudflare.com.evil/x")`), false);
  assert.equal(run(`relayHeaderText({Authorization: "Bearer k", "Content-Type": "application/json"})`),
    "Authorization: Bearer k\r\nContent-Type: application/json");
});

test("floating menus go below unless the space above is larger and the content does not fit", () => {
  const vp = { width: 1000, height: 800 };
  const below = run(`computeFloatingPlacement({top: 100, bottom: 130, left: 950, width: 120}, 300, ${JSON.stringify(vp)}, {maxHeight: 256})`);
  assert.equal(below.placement, "below");
  assert.equal(below.top, 136);
  assert.equal(below.width, 160, "at least 160 px wide");
  assert.equal(below.left, 830, "kept inside the window");
  assert.equal(below.maxHeight, 256);
  const above = run(`computeFloatingPlacement({top: 700, bottom: 730, left: 10, width: 200}, 300, ${JSON.stringify(vp)})`);
  assert.equal(above.placement, "above");
  assert.equal(above.maxHeight, 352, "limited by the default 352");
  const tight = run(`computeFloatingPlacement({top: 500, bottom: 530, left: 10, width: 200}, 400, ${JSON.stringify(vp)})`);
  assert.equal(tight.placement, "below", "160 px below is enough");
});
