#!/usr/bin/env python3
"""Computes the known-answer vectors in this folder's wire_*.txt and
handshake_v1_0.txt, handshake_v1_1.txt, handshake_v1_2_confirm.txt files.

It uses OpenSSL's X25519, Ed25519 and ChaCha20-Poly1305 (through the Python
`cryptography` package) and hashlib's BLAKE2b, none of which is the library
the C++ code or the TypeScript client links, so the vectors check both
against a third implementation. Run: python3 compute_wire_vectors.py
"""
import hashlib
import math
import struct
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = Path(__file__).resolve().parent
RAW = dict(encoding=Encoding.Raw, format=PublicFormat.Raw)

SERVER_SIGN_SEED = bytes(range(0x00, 0x20))
CLIENT_IDENTITY_SEED = bytes(range(0x20, 0x40))
CLIENT_KX_SECRET = bytes(range(0x40, 0x60))
SERVER_KX_SECRET = bytes(range(0x60, 0x80))


def u16(v: int) -> bytes:
    return struct.pack(">H", v)


def record(value: bytes) -> bytes:
    assert len(value) <= 65535
    return u16(len(value)) + value


def blake2b_256(data: bytes, key: bytes = b"") -> bytes:
    return hashlib.blake2b(data, digest_size=32, key=key).digest()


def sign_keys(seed: bytes):
    key = Ed25519PrivateKey.from_private_bytes(seed)
    return key, key.public_key().public_bytes(**RAW)


def kx_keys(secret: bytes):
    key = X25519PrivateKey.from_private_bytes(secret)
    return key, key.public_key().public_bytes(**RAW)


def kx_session_keys(client_secret: bytes, server_secret: bytes):
    """(client-to-server, server-to-client) as the key-exchange API derives them:
    BLAKE2b-512(X25519 shared || client pk || server pk), first half to the client."""
    c_key, c_pk = kx_keys(client_secret)
    _, s_pk = kx_keys(server_secret)
    shared = c_key.exchange(X25519PublicKey.from_public_bytes(s_pk))
    h = hashlib.blake2b(shared + c_pk + s_pk, digest_size=64).digest()
    return h[32:], h[:32]


def seal(key: bytes, counter: int, plaintext: bytes, nonce: bytes) -> bytes:
    ad = struct.pack(">Q", counter)
    return nonce + ad + ChaCha20Poly1305(key).encrypt(nonce, plaintext, ad)


def write_blocks(name: str, header: str, blocks: list[list[tuple[str, str]]]) -> None:
    lines = [f"# {line}".rstrip() for line in header.strip("\n").split("\n")]
    for block in blocks:
        lines.append("")
        lines += [f"{k} = {v}" for k, v in block]
    (HERE / name).write_text("\n".join(lines) + "\n")


COMMON_FORMAT = """\
Format: blocks separated by blank lines, one "name = value" per line, byte
strings in lower-case hex, versions as 4 hex digits each, "#" starts a comment.
Computed by compute_wire_vectors.py with OpenSSL's X25519, Ed25519 and
ChaCha20-Poly1305 and hashlib's BLAKE2b, independent of the libraries the
C++ code and the TypeScript client link."""

# ---- payloads ----

KINDS = {
    "bool": lambda v: bytes([1 if v == "true" else 0]),
    "u8": lambda v: struct.pack(">B", int(v)), "i8": lambda v: struct.pack(">b", int(v)),
    "u16": lambda v: struct.pack(">H", int(v)), "i16": lambda v: struct.pack(">h", int(v)),
    "u32": lambda v: struct.pack(">I", int(v)), "i32": lambda v: struct.pack(">i", int(v)),
    "u64": lambda v: struct.pack(">Q", int(v)), "i64": lambda v: struct.pack(">q", int(v)),
    "f32": lambda v: struct.pack("<f", float(v)), "f64": lambda v: struct.pack("<d", float(v)),
    "bytes": bytes.fromhex, "text": bytes.fromhex,
}

PAYLOADS = [
    ("no parameters", 0x1234, []),
    ("an unsigned 32-bit 5 and the text abc", 0x1234, ["u32:5", "text:616263"]),
    ("float and double 1.0", 0x0001, ["f32:1.0", "f64:1.0"]),
    ("float and double with every byte distinct", 0x0002, ["f32:-3.140625", "f64:2.718281828459045"]),
    ("signed 16-bit -2", 0x0003, ["i16:-2"]),
    ("empty text and empty bytes", 0x0004, ["text:", "bytes:"]),
    ("bool true then unsigned 16-bit 0x0102", 0x0007, ["bool:true", "u16:258"]),
    ("bool false, 8-bit extremes", 0x0008, ["bool:false", "u8:255", "i8:-128"]),
    ("32-bit extremes", 0x0009, ["u32:4294967295", "i32:-2147483648"]),
    ("64-bit extremes", 0xfff0, ["u64:18446744073709551615", "i64:-9223372036854775808", "i64:1"]),
    ("text that is not UTF-8, carried as given", 0xabcd, ["text:ff00c328", "bytes:00010203"]),
    ("a reserved op code", 0xffff, ["u32:0", "bytes:12340003616263"]),
]


def payload_blocks():
    blocks = []
    for name, op, params in PAYLOADS:
        body = b"".join(record(KINDS[k](v)) for k, _, v in (p.partition(":") for p in params))
        blocks.append([("vector", name), ("op_code", f"{op:04x}"), ("params", " ".join(params)),
                       ("serialized", (u16(op) + body).hex())])
    return blocks


PAYLOAD_HEADER = f"""\
Known-answer vectors for serialised payloads: op code and typed parameters in,
exact bytes out (op code big-endian, then records of length (2, big-endian)
and value; integers big-endian, floats little-endian IEEE bit patterns).

params lists the parameters in order as KIND:VALUE, KIND one of bool, u8, i8,
u16, i16, u32, i32, u64, i64 (decimal), f32, f64 (decimal, exact in binary),
text, bytes (the value's bytes in hex; text is not converted).
{COMMON_FORMAT}"""

# ---- packets ----

PACKETS = [
    ("no parameters, counter 1", 1, bytes(12), "1234"),
    ("text parameter, counter 2", 2, bytes(range(0xa0, 0xac)), "0001000568656c6c6f"),
    ("largest counter", 2**64 - 1, bytes([0xff] * 12), "ffff00040000002a0003616263"),
    ("counter bytes all distinct", 0x0102030405060708, bytes(range(1, 13)), "0fa0" + "00ff" + "ab" * 255),
]
PACKET_KEY = bytes(range(0x80, 0xa0))


def packet_blocks():
    blocks = []
    for name, counter, nonce, plain in PACKETS:
        packet = seal(PACKET_KEY, counter, bytes.fromhex(plain), nonce)
        blocks.append([("vector", name), ("key", PACKET_KEY.hex()), ("counter", str(counter)),
                       ("nonce", nonce.hex()), ("plaintext", plain), ("packet", packet.hex())])
    return blocks


PACKET_HEADER = f"""\
Known-answer vectors for sealed packets. The nonce is an input: real packets
take 12 fresh random bytes each. packet = nonce (12) || counter (8, big-endian)
|| ChaCha20-Poly1305 IETF ciphertext of the plaintext (a serialised payload)
and its 16-byte tag, with the 8 counter bytes as the only associated data.
counter is decimal.
{COMMON_FORMAT}"""

# ---- V1_0 / V1_1 handshakes ----


def client_hello(versions, eph_pk, identity_seed):
    out = u16(len(versions)) + b"".join(u16(v) for v in versions) + eph_pk
    if identity_seed is None:
        return out + b"\x00"
    key, pk = sign_keys(identity_seed)
    return out + b"\x01" + pk + key.sign(eph_pk)


def legacy_blocks(selected):
    cases = {
        0x0100: [("V1_0 alone, with a client identity", [0x0100], CLIENT_IDENTITY_SEED),
                 ("V1_0 alone, anonymous", [0x0100], None),
                 ("V1_0 first, before V1_1, with a client identity", [0x0100, 0x0101], CLIENT_IDENTITY_SEED)],
        0x0101: [("V1_1 then V1_0 (the default list), with a client identity", [0x0101, 0x0100], CLIENT_IDENTITY_SEED),
                 ("V1_1 then V1_0 (the default list), anonymous", [0x0101, 0x0100], None),
                 ("V1_1 alone, anonymous", [0x0101], None)],
    }[selected]
    server_key, _ = sign_keys(SERVER_SIGN_SEED)
    _, c_pk = kx_keys(CLIENT_KX_SECRET)
    _, s_pk = kx_keys(SERVER_KX_SECRET)
    c2s, s2c = kx_session_keys(CLIENT_KX_SECRET, SERVER_KX_SECRET)
    blocks = []
    for name, versions, identity in cases:
        hello = client_hello(versions, c_pk, identity)
        reply = u16(selected) + s_pk + server_key.sign(s_pk)
        blocks.append([
            ("vector", name), ("server_sign_seed", SERVER_SIGN_SEED.hex()),
            ("client_identity_seed", identity.hex() if identity else "none"),
            ("client_kx_secret", CLIENT_KX_SECRET.hex()), ("server_kx_secret", SERVER_KX_SECRET.hex()),
            ("versions", " ".join(f"{v:04x}" for v in versions)), ("selected_version", f"{selected:04x}"),
            ("client_hello", hello.hex()), ("server_hello", reply.hex()),
            ("client_to_server_key", c2s.hex()), ("server_to_client_key", s2c.hex()),
        ])
    return blocks


def legacy_header(name):
    return f"""\
Known-answer vectors for the {name} handshake: fixed keys in, exact bytes out.
Inputs as in handshake_v1_2.txt (seeds, X25519 secrets, offered versions);
the server selects selected_version. Under {name} the client's identity proof
and the server's signature each cover only that side's 32-byte ephemeral key,
and the session keys are the key exchange's own: BLAKE2b-512 of the X25519
shared secret || client public key || server public key, whose first half is
server_to_client_key and second half client_to_server_key.
{COMMON_FORMAT}"""

# ---- V1_2 key confirmation ----


def confirm_blocks():
    blocks = []
    text = (HERE / "handshake_v1_2.txt").read_text()
    for chunk in text.split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in chunk.splitlines()
                      if " = " in line and not line.startswith("#"))
        if "transcript_hash" not in fields:
            continue
        th = bytes.fromhex(fields["transcript_hash"])
        c = blake2b_256(b"Quorvane V1_2 key confirmation" + th)
        plain = u16(0) + record(c)
        nonce = bytes(range(0xc0, 0xcc))
        packet = seal(bytes.fromhex(fields["client_to_server_key"]), 1, plain, nonce)
        assert len(plain) == 36 and len(packet) == 72
        blocks.append([("vector", fields["vector"]), ("transcript_hash", th.hex()),
                       ("client_to_server_key", fields["client_to_server_key"]),
                       ("key_confirmation", c.hex()), ("confirmation_plaintext", plain.hex()),
                       ("confirmation_nonce", nonce.hex()), ("confirmation_packet", packet.hex())])
    return blocks


CONFIRM_HEADER = f"""\
Known-answer vectors for the V1_2 key confirmation, one per vector of
handshake_v1_2.txt (same name, its transcript hash and client-to-server key):
key_confirmation C = BLAKE2b-256("Quorvane V1_2 key confirmation" || TH);
the plaintext is the payload with op code 0 and one 32-byte record holding C;
the packet seals it with the client-to-server key under counter 1 and the
given nonce (a real confirmation takes a random one).
{COMMON_FORMAT}"""

if __name__ == "__main__":
    assert math.isclose(struct.unpack("<f", struct.pack("<f", -3.140625))[0], -3.140625)
    write_blocks("wire_payloads.txt", PAYLOAD_HEADER, payload_blocks())
    write_blocks("wire_packets.txt", PACKET_HEADER, packet_blocks())
    write_blocks("handshake_v1_0.txt", legacy_header("V1_0"), legacy_blocks(0x0100))
    write_blocks("handshake_v1_1.txt", legacy_header("V1_1"), legacy_blocks(0x0101))
    write_blocks("handshake_v1_2_confirm.txt", CONFIRM_HEADER, confirm_blocks())
