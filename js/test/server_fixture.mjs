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

/**
 * A port nothing uses now, below the ephemeral range so that no outgoing
 * connection of a busy machine takes it meanwhile (checked on all addresses,
 * as the server listens).
 */
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const s = createServer();
      s.once("error", () => resolve(false));
      s.listen(port, () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

const PORT_BUSY = 3;

/** As startOn, on a free port unless one is given; a busy port is retried. */
export async function startServer(options = {}) {
  for (let attempt = 1; ; attempt++) {
    const port = options.port ?? (await freePort());
    try {
      return await startOn({ ...options, port });
    } catch (e) {
      if (e.exitCode !== PORT_BUSY || attempt === 20) throw e;
      await new Promise((r) => setTimeout(r, options.port ? 250 : 0));
    }
  }
}

/** A running server: { port, url, publicKey, stop() }. */
async function startOn({ port, versions = "0101,0100", web, reject, seed = SEED }) {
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
      reject_(Object.assign(new Error(`server exited with ${code}: ${stderr}`), { exitCode: code }));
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
