"""Payloads: a big-endian 16-bit operation code followed by parameter records,
each a big-endian 16-bit length and that many value bytes."""

import struct
from typing import NamedTuple

# Reserved operation codes (the library's defaults).
RESPONSE = 0xFFFF
STREAM_START = 0xFFFD
STREAM_DATA = 0xFFFC
STREAM_END = 0xFFFB
STREAM_CANCEL = 0xFFFA

MAX_RECORD = 0xFFFF

_U16 = struct.Struct(">H")
_U32 = struct.Struct(">I")
_U32_RECORD = struct.Struct(">HI")
_U16_RECORD = struct.Struct(">HH")


class ProtocolError(Exception):
    """Bytes from the peer that do not follow the protocol."""


class Payload(NamedTuple):
    op_code: int
    parameters: bytes = b""

    def serialize(self) -> bytes:
        return _U16.pack(self.op_code) + self.parameters

    @staticmethod
    def deserialize(data: bytes) -> "Payload":
        if len(data) < 2:
            raise ProtocolError("Data too small to be a valid payload.")
        return Payload(_U16.unpack_from(data)[0], bytes(data[2:]))


def record(value: bytes) -> bytes:
    """One parameter record holding `value` (at most 65535 bytes)."""
    if len(value) > MAX_RECORD:
        raise ValueError("Parameter size exceeds maximum of 65535 bytes.")
    return _U16.pack(len(value)) + value


def u32_record(value: int) -> bytes:
    return _U32_RECORD.pack(4, value)


def u16_record(value: int) -> bytes:
    return _U16_RECORD.pack(2, value)


class Reader:
    """Reads the parameter records of a payload in order."""

    __slots__ = ("_data", "_pos")

    def __init__(self, parameters: bytes) -> None:
        self._data = parameters
        self._pos = 0

    def has_more(self) -> bool:
        return self._pos < len(self._data)

    def read_bytes(self) -> bytes:
        data, pos = self._data, self._pos
        if pos + 2 > len(data):
            raise ProtocolError("Invalid payload data: not enough data for parameter length.")
        (size,) = _U16.unpack_from(data, pos)
        end = pos + 2 + size
        if end > len(data):
            raise ProtocolError("Invalid payload data: parameter length exceeds remaining data.")
        self._pos = end
        return data[pos + 2:end]

    def read_u32(self) -> int:
        return self._read_fixed(_U32_RECORD, 4)

    def read_u16(self) -> int:
        return self._read_fixed(_U16_RECORD, 2)

    def _read_fixed(self, layout: struct.Struct, width: int) -> int:
        if self._pos + layout.size > len(self._data):
            raise ProtocolError("Invalid payload data: parameter size mismatch for the requested type.")
        size, value = layout.unpack_from(self._data, self._pos)
        if size != width:
            raise ProtocolError("Invalid payload data: parameter size mismatch for the requested type.")
        self._pos += layout.size
        return value
