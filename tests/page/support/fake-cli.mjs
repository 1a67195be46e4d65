// Scripts for the fake command-line tools (tests/fakes/main_fake_cli.cpp) as
// the page suites write them, and what the fakes recorded.
import { existsSync, readFileSync } from "node:fs";

// One step of a script: a line to write, a line to wait for, a notification.
export const send = (value) => ({ send: value });
export const expect = (what) => ({ expect: what });
export const note = (method, params) => send({ method, params });

// Every line the fakes read from their input, in order (runs that overlap
// write into the one record as they come).
export function linesRead(recordPath) {
  if (!existsSync(recordPath)) return [];
  const out = [];
  for (const line of readFileSync(recordPath, "utf8").split("\n")) {
    if (!line) continue;
    const entry = JSON.parse(line);
    if ("stdin" in entry) out.push(entry.stdin);
  }
  return out;
}

// An unsigned token with `payload`, as the CLIs' own logins hold them.
export function jwt(payload) {
  return "eyJhbGciOiJub25lIn0." + Buffer.from(JSON.stringify(payload)).toString("base64url") + ".";
}
