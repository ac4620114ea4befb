// The security state of one connection, client side: the handshake, then
// sealed packets with replay-checked counters.
//
// Packet: nonce (12, random) || counter (8, big-endian) || ChaCha20-Poly1305
// IETF ciphertext of the serialised payload and its 16-byte tag, with the
// counter bytes as the only associated data.
import { ProtocolError, ServerVerificationError } from "./errors.js";
import {
  bindSessionKeys,
  buildClientHello,
  keyConfirmation,
  parseServerHello,
  serverProofMessage,
  SUPPORTED_VERSIONS,
  transcriptHash,
  V1_2,
  type ExchangeKeys,
  type SessionKeys,
  type SigningKeys,
} from "./handshake.js";
import { Payload, PayloadBuilder } from "./payload.js";
import { concat, sodium } from "./sodium.js";

export const NONCE_SIZE = 12;
export const COUNTER_SIZE = 8;
export const TAG_SIZE = 16;
export const PACKET_OVERHEAD = NONCE_SIZE + COUNTER_SIZE + TAG_SIZE;
const MAX_COUNTER = (1n << 64n) - 1n;

function counterBytes(counter: bigint): Uint8Array {
  const out = new Uint8Array(COUNTER_SIZE);
  new DataView(out.buffer).setBigUint64(0, counter);
  return out;
}

// Nonces are drawn from the system's random source a block at a time, as the
// C++ side does: one call per packet costs more than the encryption itself.
const NONCES_PER_BLOCK = 256;
let nonceBlock: Uint8Array = new Uint8Array(0);
let nonceAt = 0;

function randomBlock(size: number): Uint8Array {
  const webCrypto = (globalThis as { crypto?: { getRandomValues(b: Uint8Array): Uint8Array } }).crypto;
  if (!webCrypto) return sodium().randombytes_buf(size);
  const out = new Uint8Array(size);
  webCrypto.getRandomValues(out); // at most 65536 bytes a call; a block is 3072
  return out;
}

/** 12 fresh random bytes, never handed out twice. */
export function freshNonce(): Uint8Array {
  if (nonceAt + NONCE_SIZE > nonceBlock.length) {
    nonceBlock = randomBlock(NONCE_SIZE * NONCES_PER_BLOCK);
    nonceAt = 0;
  }
  const out = nonceBlock.slice(nonceAt, nonceAt + NONCE_SIZE);
  nonceAt += NONCE_SIZE;
  return out;
}

/** Seals one payload; `nonce` is 12 fresh random bytes unless given (for known-answer tests). */
export function sealPacket(key: Uint8Array, counter: bigint, payload: Payload, nonce?: Uint8Array): Uint8Array {
  const s = sodium();
  const n = nonce ?? freshNonce();
  if (n.length !== NONCE_SIZE) throw new RangeError("Nonce must be exactly 12 bytes.");
  const ad = counterBytes(counter);
  const sealed = s.crypto_aead_chacha20poly1305_ietf_encrypt(payload.serialize(), ad, null, n, key);
  return concat(n, ad, sealed);
}

export function openPacket(key: Uint8Array, packet: Uint8Array): { payload: Payload; counter: bigint } {
  if (packet.length < PACKET_OVERHEAD) throw new ProtocolError("Packet too small to be valid.");
  const nonce = packet.subarray(0, NONCE_SIZE);
  const ad = packet.subarray(NONCE_SIZE, NONCE_SIZE + COUNTER_SIZE);
  let plain: Uint8Array;
  try {
    plain = sodium().crypto_aead_chacha20poly1305_ietf_decrypt(null, packet.subarray(NONCE_SIZE + COUNTER_SIZE), ad, nonce, key);
  } catch {
    throw new ProtocolError("Failed to decrypt message. Authentication tag may be invalid.");
  }
  const counter = new DataView(ad.buffer, ad.byteOffset, COUNTER_SIZE).getBigUint64(0);
  return { payload: Payload.deserialize(plain), counter };
}

/** The V1_2 key confirmation's plaintext: op code 0 with one 32-byte record holding C. */
export function confirmationPayload(th: Uint8Array): Payload {
  return new PayloadBuilder(0).addBytes(keyConfirmation(th)).build();
}

export interface SessionOptions {
  /** The server's long-term Ed25519 public key, pinned by the application. */
  serverKey: Uint8Array;
  /** Offered versions, in order of preference. */
  versions?: readonly number[];
  /** An identity to prove; anonymous without one. */
  identity?: SigningKeys;
}

export class ClientSession {
  readonly serverKey: Uint8Array;
  readonly versions: readonly number[];
  readonly identity: SigningKeys | undefined;
  private ephemeral: ExchangeKeys | null = null;
  private hello: Uint8Array | null = null;
  private keys: SessionKeys | null = null;
  private th: Uint8Array | null = null;
  private version: number | null = null;
  private sendCounter = 0n;
  private recvCounter = 0n;

  constructor(options: SessionOptions) {
    if (options.serverKey.length !== 32) throw new RangeError("The server key must be 32 bytes.");
    this.serverKey = options.serverKey;
    this.versions = [...(options.versions ?? SUPPORTED_VERSIONS)];
    this.identity = options.identity;
  }

  get complete(): boolean { return this.keys !== null; }
  get selectedVersion(): number | null { return this.version; }
  get sentCounter(): bigint { return this.sendCounter; }
  /** TH, once a V1_2 hello has been made. */
  get transcriptHash(): Uint8Array | null { return this.th; }

  /** The ClientHello bytes; `ephemeral` fixes the X25519 pair (known-answer tests). */
  initiate(ephemeral?: ExchangeKeys): Uint8Array {
    this.ephemeral = ephemeral ?? sodium().crypto_kx_keypair();
    this.hello = buildClientHello(this.versions, this.ephemeral.publicKey, this.identity, this.serverKey);
    this.th = this.versions.includes(V1_2) ? transcriptHash(this.hello) : null;
    return this.hello;
  }

  /** Verifies the ServerHello against the pinned key and derives the session keys. */
  finalize(serverHello: Uint8Array): void {
    if (!this.ephemeral) throw new Error("initiate must be called first.");
    let hello;
    try {
      hello = parseServerHello(serverHello);
    } catch (e) {
      throw new ServerVerificationError((e as Error).message);
    }
    if (!this.versions.includes(hello.version)) {
      throw new ServerVerificationError("Server selected a protocol version that the client does not support.");
    }
    const s = sodium();
    const bound = hello.version === V1_2;
    const signed = bound ? serverProofMessage(this.th!, hello.ephemeralKey, hello.version) : hello.ephemeralKey;
    if (!s.crypto_sign_verify_detached(hello.signature, signed, this.serverKey)) {
      throw new ServerVerificationError("Server's signature for its ephemeral key is invalid.");
    }
    let kx: SessionKeys;
    try {
      const k = s.crypto_kx_client_session_keys(this.ephemeral.publicKey, this.ephemeral.privateKey, hello.ephemeralKey);
      kx = { rx: k.sharedRx, tx: k.sharedTx };
    } catch {
      throw new ServerVerificationError("Failed to compute client session keys.");
    }
    this.keys = bound ? bindSessionKeys(kx, this.th!) : kx;
    this.version = hello.version;
    this.ephemeral.privateKey.fill(0);
    this.ephemeral = null;
  }

  /** The V1_2 key confirmation packet (counter 1), or null under older versions. */
  confirmation(nonce?: Uint8Array): Uint8Array | null {
    if (this.version !== V1_2) return null;
    return this.seal(confirmationPayload(this.th!), nonce);
  }

  seal(payload: Payload, nonce?: Uint8Array): Uint8Array {
    if (!this.keys) throw new Error("Handshake must be complete before sending data.");
    if (this.sendCounter === MAX_COUNTER) throw new Error("Send counter exhausted.");
    this.sendCounter += 1n;
    return sealPacket(this.keys.tx, this.sendCounter, payload, nonce);
  }

  open(packet: Uint8Array): Payload {
    if (!this.keys) throw new Error("Handshake must be complete before receiving data.");
    const { payload, counter } = openPacket(this.keys.rx, packet);
    if (counter <= this.recvCounter) throw new ProtocolError("Counter mismatch. Possible replay attack.");
    this.recvCounter = counter;
    return payload;
  }

  wipe(): void {
    this.keys?.tx.fill(0);
    this.keys?.rx.fill(0);
    this.ephemeral?.privateKey.fill(0);
  }
}
