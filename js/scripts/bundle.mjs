// Bundles the client with libsodium into one ES module for pages, written to
// dist/quorvane.browser.js and to the demo page's folder.
import { build } from "esbuild";
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "dist", "quorvane.browser.js");
await build({
  entryPoints: [join(here, "..", "src", "index.ts")],
  bundle: true,
  format: "esm",
  platform: "browser",
  target: "es2022",
  minify: true,
  // Error classes are told apart by name in pages too.
  keepNames: true,
  outfile: out,
  // libsodium's loader mentions Node modules it never loads in a browser.
  external: ["ws", "crypto", "path", "fs"],
  logLevel: "warning",
});
const demo = join(here, "..", "..", "examples", "web");
mkdirSync(demo, { recursive: true });
copyFileSync(out, join(demo, "quorvane.js"));
