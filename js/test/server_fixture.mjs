// Starts the test server (fixtures/test_server.py, on the project's Python
// package) on a free loopback port and stops it again, within bounded time.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..");
export const SEED = "0f".repeat(32);

function python() {
  if (process.env.QUORVANE_PYTHON) return process.env.QUORVANE_PYTHON;
  const venv = join(repo, ".venv", "bin", "python");
  return existsSync(venv) ? venv : "python3";
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** A running server: { port, url, publicKey, stop() }. */
export async function startServer({ port, versions = "0101,0100", web, reject, seed = SEED } = {}) {
  port ??= await freePort();
  const args = [join(here, "fixtures", "test_server.py"), "--port", String(port), "--seed", seed, "--versions", versions];
  if (web) args.push("--web", web);
  if (reject) args.push("--reject", reject);
  const child = spawn(python(), args, { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
  });
  const publicKey = await new Promise((resolve, reject_) => {
    const timer = setTimeout(() => reject_(new Error(`server not ready in 20 s: ${stderr}`)), 20000);
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /ready (\d+) ([0-9a-f]{64})/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[2]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject_(new Error(`server exited with ${code}: ${stderr}`));
    });
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    port,
    url: `ws://127.0.0.1:${port}`,
    publicKey,
    get stderr() {
      return stderr;
    },
    async stop() {
      if (child.exitCode !== null) return;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
