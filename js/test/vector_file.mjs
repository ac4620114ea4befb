// Reads the shared known-answer files in tests/core/vectors: blocks of
// "name = value" lines separated by blank lines, "#" comments.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const VECTORS_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "core", "vectors");

export function loadVectors(name) {
  const blocks = [];
  let current = {};
  for (const raw of readFileSync(join(VECTORS_DIR, name), "utf8").split("\n")) {
    const line = raw.split("#")[0].trim();
    if (!line) {
      if (Object.keys(current).length) blocks.push(current);
      current = {};
      continue;
    }
    const eq = line.indexOf("=");
    if (eq >= 0) current[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  if (Object.keys(current).length) blocks.push(current);
  return blocks;
}

export const hex = (bytes) => Buffer.from(bytes).toString("hex");
export const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));
export const versionsOf = (text) => text.split(/\s+/).filter(Boolean).map((v) => parseInt(v, 16));
