// The one cryptographic dependency. Browsers' WebCrypto lacks BLAKE2b, which
// the key exchange uses, so every primitive comes from the same build.
import sodiumModule from "libsodium-wrappers";

export type Sodium = typeof sodiumModule;
let readyPromise: Promise<Sodium> | null = null;
let instance: Sodium | null = null;

/** Resolves once the library is initialised; safe to call any number of times. */
export function ready(): Promise<Sodium> {
  if (!readyPromise) {
    readyPromise = sodiumModule.ready.then(() => {
      instance = sodiumModule;
      return sodiumModule;
    });
  }
  return readyPromise;
}

/** The initialised library; only after `ready()` has resolved. */
export function sodium(): Sodium {
  if (!instance) throw new Error("Call ready() before using the library.");
  return instance;
}

export function concat(...parts: Uint8Array[]): Uint8Array {
  return concatAll(parts);
}

/** The parts one after another; takes an array, so any number of parts fits. */
export function concatAll(parts: readonly Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export function u16(value: number): Uint8Array {
  return new Uint8Array([(value >> 8) & 0xff, value & 0xff]);
}

export function fromHex(hex: string): Uint8Array {
  const clean = hex.trim();
  if (!/^([0-9a-fA-F]{2})*$/.test(clean)) throw new TypeError("Not a hex string.");
  const out = new Uint8Array(clean.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(clean.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
