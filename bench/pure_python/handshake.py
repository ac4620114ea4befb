"""The two hello messages, version negotiation, and the key agreement.

The client sends its versions, a fresh X25519 key and optionally its Ed25519
identity key with a signature over that fresh key; the server answers with the
version it chose, its own fresh key and its long-term signature over it. Both
sides then derive one key per direction from the two fresh keys.
"""

import struct
from dataclasses import dataclass

import nacl.bindings as sodium
from nacl.exceptions import BadSignatureError

from .payload import ProtocolError

V1_0 = 0x0100
V1_1 = 0x0101
SUPPORTED_VERSIONS = (V1_1, V1_0)

KEY_BYTES = 32
SIGNATURE_BYTES = 64
SERVER_HELLO_BYTES = 2 + KEY_BYTES + SIGNATURE_BYTES

_U16 = struct.Struct(">H")


@dataclass(frozen=True)
class SigningKeys:
    """An Ed25519 key pair; `secret` is libsodium's 64-byte form (seed, then public key)."""

    public: bytes
    secret: bytes

    @staticmethod
    def generate() -> "SigningKeys":
        return SigningKeys(*sodium.crypto_sign_keypair())

    @staticmethod
    def from_seed(seed: bytes) -> "SigningKeys":
        return SigningKeys(*sodium.crypto_sign_seed_keypair(seed))

    def sign(self, message: bytes) -> bytes:
        # The combined form is the signature followed by the message.
        return sodium.crypto_sign(message, self.secret)[:SIGNATURE_BYTES]


def verify(signature: bytes, message: bytes, public: bytes) -> bool:
    if len(signature) != SIGNATURE_BYTES or len(public) != KEY_BYTES:
        return False
    try:
        sodium.crypto_sign_open(signature + message, public)
    except BadSignatureError:
        return False
    return True


def negotiate(client_versions: tuple[int, ...] | list[int], server_versions: tuple[int, ...] | list[int]) -> int | None:
    """The client's first version that the server also lists: the client's preference decides."""
    for version in client_versions:
        if version in server_versions:
            return version
    return None


@dataclass(frozen=True)
class ClientHello:
    versions: tuple[int, ...]
    ephemeral_pk: bytes
    identity_pk: bytes | None = None
    identity_sig: bytes | None = None

    def serialize(self) -> bytes:
        parts = [_U16.pack(len(self.versions)), *(_U16.pack(v) for v in self.versions), self.ephemeral_pk]
        if self.identity_pk is None or self.identity_sig is None:
            parts.append(b"\x00")
        else:
            parts += [b"\x01", self.identity_pk, self.identity_sig]
        return b"".join(parts)

    @staticmethod
    def parse(data: bytes) -> "ClientHello":
        if len(data) < 2:
            raise ProtocolError("Invalid ClientHello data: too short for version count.")
        (count,) = _U16.unpack_from(data)
        k = 2 + 2 * count
        if len(data) < k:
            raise ProtocolError("Invalid ClientHello data: too short for versions.")
        versions = struct.unpack_from(f">{count}H", data, 2)
        if len(data) < k + KEY_BYTES:
            raise ProtocolError("Invalid ClientHello data: too short for public key.")
        ephemeral = bytes(data[k:k + KEY_BYTES])
        if len(data) < k + KEY_BYTES + 1:
            raise ProtocolError("Invalid ClientHello data: too short for identity flag.")
        if data[k + KEY_BYTES] == 0:
            return ClientHello(versions, ephemeral)
        start = k + KEY_BYTES + 1
        if len(data) < start + KEY_BYTES:
            raise ProtocolError("Invalid ClientHello data: too short for identity public key.")
        if len(data) < start + KEY_BYTES + SIGNATURE_BYTES:
            raise ProtocolError("Invalid ClientHello data: too short for identity signature.")
        # Bytes after the signature are ignored (newer clients put more there).
        return ClientHello(versions, ephemeral, bytes(data[start:start + KEY_BYTES]),
                           bytes(data[start + KEY_BYTES:start + KEY_BYTES + SIGNATURE_BYTES]))


@dataclass(frozen=True)
class ServerHello:
    version: int
    ephemeral_pk: bytes
    signature: bytes

    def serialize(self) -> bytes:
        return _U16.pack(self.version) + self.ephemeral_pk + self.signature

    @staticmethod
    def parse(data: bytes) -> "ServerHello":
        if len(data) < 2:
            raise ProtocolError("Invalid ServerHello data: too short for version.")
        if len(data) < 2 + KEY_BYTES:
            raise ProtocolError("Invalid ServerHello data: too short for public key.")
        if len(data) < SERVER_HELLO_BYTES:
            raise ProtocolError("Invalid ServerHello data: too short for signature.")
        return ServerHello(_U16.unpack_from(data)[0], bytes(data[2:2 + KEY_BYTES]), bytes(data[2 + KEY_BYTES:SERVER_HELLO_BYTES]))


@dataclass(frozen=True)
class Agreement:
    """What a completed handshake yields: the version and the key for each direction."""

    version: int
    rx: bytes
    tx: bytes
    peer_identity: bytes | None = None


class ClientHandshake:
    """The client's side: `hello()` to send, then `finish()` with the server's answer."""

    def __init__(self, server_public: bytes, versions: tuple[int, ...] = SUPPORTED_VERSIONS,
                 identity: SigningKeys | None = None) -> None:
        self._server_public = server_public
        self._versions = tuple(versions)
        self._identity = identity
        self._public, self._secret = sodium.crypto_kx_keypair()

    def hello(self) -> bytes:
        if self._identity is None:
            return ClientHello(self._versions, self._public).serialize()
        return ClientHello(self._versions, self._public, self._identity.public,
                           self._identity.sign(self._public)).serialize()

    def finish(self, server_hello: bytes) -> Agreement:
        answer = ServerHello.parse(server_hello)
        if answer.version not in self._versions:
            raise ProtocolError("Server selected a protocol version that the client does not support.")
        if not verify(answer.signature, answer.ephemeral_pk, self._server_public):
            raise ProtocolError("Server's signature for its ephemeral key is invalid.")
        rx, tx = sodium.crypto_kx_client_session_keys(self._public, self._secret, answer.ephemeral_pk)
        return Agreement(answer.version, rx, tx)


def server_respond(client_hello: bytes, keys: SigningKeys,
                   versions: tuple[int, ...] = SUPPORTED_VERSIONS) -> tuple[bytes, Agreement]:
    """The server's side in one step: the ServerHello to send and the agreed keys."""
    hello = ClientHello.parse(client_hello)
    version = negotiate(hello.versions, versions)
    if version is None:
        raise ProtocolError("Client and server have no supported protocol versions in common.")
    identity = None
    if hello.identity_pk is not None:
        if not verify(hello.identity_sig or b"", hello.ephemeral_pk, hello.identity_pk):
            raise ProtocolError("Client identity signature verification failed.")
        identity = hello.identity_pk
    if len(hello.ephemeral_pk) != KEY_BYTES:
        raise ProtocolError("Invalid key sizes for server session key computation.")
    public, secret = sodium.crypto_kx_keypair()
    answer = ServerHello(version, public, keys.sign(public))
    rx, tx = sodium.crypto_kx_server_session_keys(public, secret, hello.ephemeral_pk)
    return answer.serialize(), Agreement(version, rx, tx, identity)
