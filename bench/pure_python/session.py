"""Encrypted packets: a random 12-byte nonce, the big-endian 64-bit counter
(also the associated data), then the ChaCha20-Poly1305 (IETF) ciphertext of the
serialised payload with its 16-byte tag. Counters start at 1 and must rise."""

import os
import struct

from nacl.bindings import crypto_aead_chacha20poly1305_ietf_decrypt as _open
from nacl.bindings import crypto_aead_chacha20poly1305_ietf_encrypt as _seal
from nacl.exceptions import CryptoError

from .handshake import Agreement
from .payload import Payload, ProtocolError

NONCE_BYTES = 12
HEADER_BYTES = NONCE_BYTES + 8
PACKET_OVERHEAD = HEADER_BYTES + 16

_COUNTER = struct.Struct(">Q")
_NONCES_PER_DRAW = 32  # one system call per 32 packets; each nonce is still used once


class PacketSession:
    """The keys and counters of one connection after its handshake."""

    __slots__ = ("version", "peer_identity", "_rx", "_tx", "_sent", "_received", "_nonces", "_next_nonce")

    def __init__(self, agreement: Agreement) -> None:
        self.version = agreement.version
        self.peer_identity = agreement.peer_identity
        self._rx = agreement.rx
        self._tx = agreement.tx
        self._sent = 0
        self._received = 0
        self._nonces = b""
        self._next_nonce = 0

    def seal(self, payload: Payload) -> bytes:
        if self._next_nonce >= len(self._nonces):
            self._nonces = os.urandom(NONCE_BYTES * _NONCES_PER_DRAW)
            self._next_nonce = 0
        nonce = self._nonces[self._next_nonce:self._next_nonce + NONCE_BYTES]
        self._next_nonce += NONCE_BYTES
        self._sent += 1
        counter = _COUNTER.pack(self._sent)
        return nonce + counter + _seal(payload.serialize(), counter, nonce, self._tx)

    def open(self, packet: bytes) -> Payload:
        if len(packet) < PACKET_OVERHEAD:
            raise ProtocolError("Packet too small to be valid.")
        counter = packet[NONCE_BYTES:HEADER_BYTES]
        try:
            plain = _open(packet[HEADER_BYTES:], counter, packet[:NONCE_BYTES], self._rx)
        except CryptoError:
            raise ProtocolError("Failed to decrypt message. Authentication tag may be invalid.") from None
        payload = Payload.deserialize(plain)  # a payload too short to hold its op code uses up no counter
        (value,) = _COUNTER.unpack(counter)
        if value <= self._received:
            raise ProtocolError("Counter mismatch. Possible replay attack.")
        self._received = value
        return payload
