// The client against the shared known-answer vectors, which an independent
// implementation computed; the C++ tests check the same files.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import sodium from "libsodium-wrappers";
import {
  ClientSession, openPacket, Payload, PayloadBuilder, PayloadReader, ProtocolError, ready, sealPacket,
  ServerVerificationError,
} from "../dist/index.js";
import { hex, loadVectors, unhex, versionsOf } from "./vector_file.mjs";

before(async () => {
  await ready();
});

const ADD = {
  bool: (b, v) => b.addBool(v === "true"), u8: (b, v) => b.addUint8(Number(v)), i8: (b, v) => b.addInt8(Number(v)),
  u16: (b, v) => b.addUint16(Number(v)), i16: (b, v) => b.addInt16(Number(v)),
  u32: (b, v) => b.addUint32(Number(v)), i32: (b, v) => b.addInt32(Number(v)),
  u64: (b, v) => b.addUint64(BigInt(v)), i64: (b, v) => b.addInt64(BigInt(v)),
  f32: (b, v) => b.addFloat(Number(v)), f64: (b, v) => b.addDouble(Number(v)),
  bytes: (b, v) => b.addBytes(unhex(v)), text: (b, v) => b.addBytes(unhex(v)),
};
const READ = {
  bool: (r) => String(r.readBool()), u8: (r) => String(r.readUint8()), i8: (r) => String(r.readInt8()),
  u16: (r) => String(r.readUint16()), i16: (r) => String(r.readInt16()),
  u32: (r) => String(r.readUint32()), i32: (r) => String(r.readInt32()),
  u64: (r) => String(r.readUint64()), i64: (r) => String(r.readInt64()),
  f32: (r) => String(r.readFloat()), f64: (r) => String(r.readDouble()),
  bytes: (r) => hex(r.readBytes()), text: (r) => hex(r.readBytes()),
};
const paramsOf = (text) => text.split(/\s+/).filter(Boolean).map((p) => [p.slice(0, p.indexOf(":")), p.slice(p.indexOf(":") + 1)]);
const sameNumber = (kind, got, want) => (kind === "f32" || kind === "f64" ? Number(got) === Number(want) : got === want);

describe("payload vectors", () => {
  const vectors = loadVectors("wire_payloads.txt");
  test("the file has its vectors", () => assert.ok(vectors.length >= 10));
  for (const v of vectors) {
    test(v.vector, () => {
      const builder = new PayloadBuilder(parseInt(v.op_code, 16));
      for (const [kind, value] of paramsOf(v.params ?? "")) ADD[kind](builder, value);
      const payload = builder.build();
      assert.equal(hex(payload.serialize()), v.serialized);
      const back = Payload.deserialize(unhex(v.serialized));
      assert.equal(back.opCode, parseInt(v.op_code, 16));
      const reader = new PayloadReader(back);
      for (const [kind, value] of paramsOf(v.params ?? "")) {
        const got = READ[kind](reader);
        assert.ok(sameNumber(kind, got, value), `${kind}: ${got} != ${value}`);
      }
      assert.equal(reader.hasMore(), false);
    });
  }
});

describe("payload reader and builder limits", () => {
  test("broken records fail with the reader's messages and cursor rules", () => {
    const r = new PayloadReader(new Payload(1, unhex("00054142")));
    assert.equal(r.peekNextParamSize(), 5);
    assert.throws(() => r.readBytes(), { message: "Invalid payload data: not enough data for parameter content." });
    assert.equal(r.hasMore(), false);
    const one = new PayloadReader(new Payload(1, unhex("00")));
    assert.throws(() => one.readBytes(), { message: "Invalid payload data: not enough data for parameter length." });
    assert.equal(one.hasMore(), true);
    const wide = new PayloadReader(new Payload(1, unhex("00020001")));
    assert.throws(() => wide.readUint32(), { message: "Invalid payload data: parameter size mismatch for the requested type." });
    assert.throws(() => Payload.deserialize(unhex("12")), { message: "Data too small to be a valid payload." });
  });
  test("65535 bytes fit in a record, 65536 do not and leave the builder unchanged", () => {
    const b = new PayloadBuilder(1).addBytes(new Uint8Array(65535));
    assert.throws(() => b.addBytes(new Uint8Array(65536)), { message: "Parameter size exceeds maximum of 65535 bytes." });
    assert.equal(b.build().parameters.length, 65537);
  });
});

describe("packet vectors", () => {
  const vectors = loadVectors("wire_packets.txt");
  test("the file has its vectors", () => assert.ok(vectors.length >= 3));
  for (const v of vectors) {
    test(v.vector, () => {
      const key = unhex(v.key);
      const packet = sealPacket(key, BigInt(v.counter), Payload.deserialize(unhex(v.plaintext)), unhex(v.nonce));
      assert.equal(hex(packet), v.packet);
      const opened = openPacket(key, unhex(v.packet));
      assert.equal(hex(opened.payload.serialize()), v.plaintext);
      assert.equal(opened.counter, BigInt(v.counter));
      for (const at of [0, 12, 19, 20, packet.length - 1]) {
        const bad = unhex(v.packet);
        bad[at] ^= 1;
        assert.throws(() => openPacket(key, bad), { message: "Failed to decrypt message. Authentication tag may be invalid." });
      }
    });
  }
  test("a packet under 36 bytes is refused before decryption", () => {
    assert.throws(() => openPacket(new Uint8Array(32), new Uint8Array(35)), { message: "Packet too small to be valid." });
  });
});

function kxPair(secretHex) {
  const privateKey = unhex(secretHex);
  return { privateKey, publicKey: sodium.crypto_scalarmult_base(privateKey) };
}
const signPair = (seedHex) => sodium.crypto_sign_seed_keypair(unhex(seedHex));

/** A client session made from a vector's inputs, after its hello. */
function sessionFor(v, serverKey = signPair(v.server_sign_seed).publicKey) {
  const identity = v.client_identity_seed === "none" ? undefined : signPair(v.client_identity_seed);
  const session = new ClientSession({ serverKey, versions: versionsOf(v.versions), identity });
  return { session, hello: session.initiate(kxPair(v.client_kx_secret)) };
}

/** The session's keys are the vector's: what it seals opens with c2s, what s2c seals it opens. */
function assertKeys(session, v) {
  const nonce = new Uint8Array(12).fill(7);
  const sent = session.seal(new PayloadBuilder(5).addString("up").build(), nonce);
  assert.equal(hex(openPacket(unhex(v.client_to_server_key), sent).payload.serialize()), hex(new PayloadBuilder(5).addString("up").build().serialize()));
  const down = sealPacket(unhex(v.server_to_client_key), 1n, new PayloadBuilder(6).addString("down").build());
  assert.equal(new PayloadReader(session.open(down)).readString(), "down");
  assert.throws(() => session.open(down), { message: "Counter mismatch. Possible replay attack." });
}

for (const file of ["handshake_v1_0.txt", "handshake_v1_1.txt", "handshake_v1_2.txt"]) {
  describe(`handshake vectors: ${file}`, () => {
    const vectors = loadVectors(file);
    test("the file has its vectors", () => assert.ok(vectors.length >= 3));
    for (const v of vectors) {
      test(v.vector, () => {
        const { session, hello } = sessionFor(v);
        assert.equal(hex(hello), v.client_hello);
        if (v.transcript_hash) assert.equal(hex(session.transcriptHash), v.transcript_hash);
        session.finalize(unhex(v.server_hello));
        assert.equal(session.selectedVersion, parseInt(v.selected_version ?? "0102", 16));
        if (!v.transcript_hash) assert.equal(session.confirmation(), null);
        assertKeys(session, v);
      });
      test(`${v.vector}: refused under another pinned key or with a changed hello`, () => {
        const other = sessionFor(v, signPair("ff".repeat(32)).publicKey).session;
        assert.throws(() => other.finalize(unhex(v.server_hello)), ServerVerificationError);
        const changed = unhex(v.server_hello);
        changed[40] ^= 1;
        assert.throws(() => sessionFor(v).session.finalize(changed), { message: "Server's signature for its ephemeral key is invalid." });
        assert.throws(() => sessionFor(v).session.finalize(unhex(v.server_hello).slice(0, 97)), ServerVerificationError);
      });
    }
  });
}

describe("V1_2 key confirmation vectors", () => {
  const vectors = loadVectors("handshake_v1_2_confirm.txt");
  const handshakes = Object.fromEntries(loadVectors("handshake_v1_2.txt").map((v) => [v.vector, v]));
  test("one per V1_2 handshake vector", () => assert.equal(vectors.length, Object.keys(handshakes).length));
  for (const c of vectors) {
    test(c.vector, () => {
      const v = handshakes[c.vector];
      const { session } = sessionFor(v);
      session.finalize(unhex(v.server_hello));
      const packet = session.confirmation(unhex(c.confirmation_nonce));
      assert.equal(packet.length, 72);
      assert.equal(hex(packet), c.confirmation_packet);
      assert.equal(hex(openPacket(unhex(v.client_to_server_key), packet).payload.serialize()), c.confirmation_plaintext);
      assert.equal(session.sentCounter, 1n); // application packets start at 2
    });
  }
});

test("a version the client did not offer is refused even when signed", () => {
  const v = loadVectors("handshake_v1_1.txt").find((x) => x.versions === "0101 0100");
  const { session } = sessionFor({ ...v, versions: "0100" });
  assert.throws(() => session.finalize(unhex(v.server_hello)), {
    message: "Server selected a protocol version that the client does not support.",
  });
  assert.ok(!(new ProtocolError("x") instanceof ServerVerificationError));
});
