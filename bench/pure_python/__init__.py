"""A pure-Python client and server speaking the Quorvane wire protocol.

Written for the benchmarks only (it is not part of the installed package): the
same handshake, packets, requests and streams as the library, on the
`websockets` and `PyNaCl` packages and asyncio, so that the library's Python
faces can be measured against a stack that does the same work in Python.

Versions V1_1 and V1_0, with or without a client identity; requests in both
directions; streams. Admission control (rates, caps, time limits) is left out.
"""

from .client import PureClient
from .endpoint import Handlers, Peer, Stream
from .handshake import SUPPORTED_VERSIONS, V1_0, V1_1, SigningKeys
from .payload import Payload, ProtocolError, Reader, record, u16_record, u32_record
from .server import PureServer

__all__ = [
    "SUPPORTED_VERSIONS",
    "V1_0",
    "V1_1",
    "Handlers",
    "Payload",
    "Peer",
    "ProtocolError",
    "PureClient",
    "PureServer",
    "Reader",
    "SigningKeys",
    "Stream",
    "record",
    "u16_record",
    "u32_record",
]
