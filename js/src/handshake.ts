// The clear-text hellos and the V1_2 transcript binding.
//
// ClientHello: N (2) || N versions (2 each) || ephemeral X25519 key (32) ||
// identity flag (1) [|| identity key (32) || proof (64) [|| V1_2 proof (64)]].
// ServerHello: version (2) || ephemeral key (32) || signature (64).
// Under V1_2 the client's proof, the server's signature and both session
// keys are bound to TH, a hash of the ClientHello bytes as sent; the client
// then proves it holds the bound keys with a key confirmation packet.
import { ProtocolError } from "./errors.js";
import { concat, sodium, u16 } from "./sodium.js";

export const V1_0 = 0x0100;
export const V1_1 = 0x0101;
export const V1_2 = 0x0102;
/** The default list, newest first; V1_2 is offered only when listed. */
export const SUPPORTED_VERSIONS: readonly number[] = [V1_1, V1_0];

const ascii = (text: string) => new TextEncoder().encode(text);
export const TRANSCRIPT_LABEL = ascii("Quorvane V1_2 transcript");
export const CLIENT_PROOF_LABEL = ascii("Quorvane V1_2 client identity");
export const SERVER_PROOF_LABEL = ascii("Quorvane V1_2 server hello");
export const C2S_KEY_LABEL = ascii("Quorvane V1_2 client-to-server key");
export const S2C_KEY_LABEL = ascii("Quorvane V1_2 server-to-client key");
export const CONFIRMATION_LABEL = ascii("Quorvane V1_2 key confirmation");

/** An Ed25519 key pair: 32-byte public key, 64-byte private key (seed || public key). */
export interface SigningKeys {
  publicKey: Uint8Array;
  privateKey: Uint8Array;
}

/** An X25519 key pair for one handshake. */
export interface ExchangeKeys {
  publicKey: Uint8Array;
  privateKey: Uint8Array;
}

export interface ServerHello {
  version: number;
  ephemeralKey: Uint8Array;
  signature: Uint8Array;
}

export interface SessionKeys {
  /** Client-to-server key: the client's send key. */
  tx: Uint8Array;
  /** Server-to-client key: the client's receive key. */
  rx: Uint8Array;
}

function labelledHash(label: Uint8Array, data: Uint8Array, key?: Uint8Array): Uint8Array {
  return sodium().crypto_generichash(32, concat(label, data), key ?? null);
}

function versionList(versions: readonly number[]): Uint8Array {
  return concat(u16(versions.length & 0xffff), ...versions.map(u16));
}

const offersLegacy = (versions: readonly number[]) => versions.includes(V1_0) || versions.includes(V1_1);

export function clientProofMessage(ephemeralKey: Uint8Array, serverKey: Uint8Array, versions: readonly number[]): Uint8Array {
  return concat(CLIENT_PROOF_LABEL, ephemeralKey, serverKey, versionList(versions));
}

export function serverProofMessage(transcriptHash: Uint8Array, serverEphemeral: Uint8Array, version: number): Uint8Array {
  return concat(SERVER_PROOF_LABEL, transcriptHash, serverEphemeral, u16(version));
}

/**
 * The ClientHello bytes. With an identity, the proof slot holds the older
 * proof (over the ephemeral key alone) whenever V1_0 or V1_1 is offered; a
 * V1_2 proof follows it, or takes the slot when V1_2 is offered alone.
 */
export function buildClientHello(
  versions: readonly number[],
  ephemeralKey: Uint8Array,
  identity: SigningKeys | undefined,
  serverKey: Uint8Array,
): Uint8Array {
  if (!identity) return concat(versionList(versions), ephemeralKey, new Uint8Array([0]));
  const s = sodium();
  const bound = versions.includes(V1_2);
  const legacy = !bound || offersLegacy(versions);
  const proofs: Uint8Array[] = [];
  if (legacy) proofs.push(s.crypto_sign_detached(ephemeralKey, identity.privateKey));
  if (bound) proofs.push(s.crypto_sign_detached(clientProofMessage(ephemeralKey, serverKey, versions), identity.privateKey));
  return concat(versionList(versions), ephemeralKey, new Uint8Array([1]), identity.publicKey, ...proofs);
}

export function parseServerHello(bytes: Uint8Array): ServerHello {
  if (bytes.length < 2) throw new ProtocolError("Invalid ServerHello data: too short for version.");
  if (bytes.length < 34) throw new ProtocolError("Invalid ServerHello data: too short for public key.");
  if (bytes.length < 98) throw new ProtocolError("Invalid ServerHello data: too short for signature.");
  return {
    version: (bytes[0]! << 8) | bytes[1]!,
    ephemeralKey: bytes.slice(2, 34),
    signature: bytes.slice(34, 98),
  };
}

export function transcriptHash(clientHello: Uint8Array): Uint8Array {
  return labelledHash(TRANSCRIPT_LABEL, clientHello);
}

/** Binds the key exchange's two keys to the transcript (V1_2). */
export function bindSessionKeys(kx: SessionKeys, th: Uint8Array): SessionKeys {
  return {
    tx: labelledHash(C2S_KEY_LABEL, th, kx.tx),
    rx: labelledHash(S2C_KEY_LABEL, th, kx.rx),
  };
}

/** C, the value the V1_2 key confirmation carries. */
export function keyConfirmation(th: Uint8Array): Uint8Array {
  return labelledHash(CONFIRMATION_LABEL, th);
}
