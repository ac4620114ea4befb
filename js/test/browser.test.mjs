// The bundled client in a real browser: Debian's chromium, headless, loads a
// page that the test server itself serves (--web) on loopback; the page does
// a handshake, a request and a stream, and is refused under a wrong key.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server_fixture.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.QUORVANE_CHROMIUM ?? "/usr/bin/chromium";

test("the bundled client works in Chromium against the real server", { timeout: 90000 }, async () => {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/bootstrap.sh`);
  const web = mkdtempSync(join(tmpdir(), "quorvane-web-"));
  copyFileSync(join(here, "browser", "page.html"), join(web, "index.html"));
  copyFileSync(join(here, "..", "dist", "quorvane.browser.js"), join(web, "quorvane.js"));
  const server = await startServer({ versions: "0102,0101", web });
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"], timeout: 30000 });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    const response = await page.goto(`http://127.0.0.1:${server.port}/`, { timeout: 20000 });
    assert.equal(response.status(), 200);
    await page.waitForFunction(() => window.pageReady === true, null, { timeout: 20000 });
    const result = await page.evaluate(([url, key, wrong]) => window.runChecks(url, key, wrong), [
      server.url,
      server.publicKey,
      "ab".repeat(32),
    ]);
    assert.deepEqual(result, {
      version: 0x0102,
      echo: "from the page",
      streamLength: 200000,
      streamIntact: true,
      wrongKey: "ServerVerificationError",
    });
    // The same port refuses what is not a file inside the web root.
    const missing = await page.goto(`http://127.0.0.1:${server.port}/%2e%2e/etc/passwd`, { timeout: 20000 });
    assert.equal(missing.status(), 404);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await server.stop();
    rmSync(web, { recursive: true, force: true });
  }
});
