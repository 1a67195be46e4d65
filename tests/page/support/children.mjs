// Helpers of the end-to-end suites that run fake peers next to the host.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { createInterface } from "node:readline";

// A child that prints a JSON line when ready; `next` gives its later lines.
export function startChild(cmd) {
  const child = spawn(cmd, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (line) => (waiting.length ? waiting.shift()(line) : queue.push(line)));
  const next = () =>
    new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      const timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), 30000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const ask = async (line) => {
    child.stdin.write(line + "\n");
    return JSON.parse(await next());
  };
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null) return done();
      child.once("exit", () => done());
      child.stdin.end();
    });
  return { next, ask, stop };
}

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
