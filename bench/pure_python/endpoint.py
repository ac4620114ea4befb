"""One secured connection, the same on both sides: sending, requests and their
responses, streams, and the dispatch of what arrives.

Requests carry a 32-bit id as their first parameter and are answered by a
RESPONSE payload holding the id and the serialised response. Streams are opened
with STREAM_START (id, then an op code from V1_1 on), carry STREAM_DATA chunks,
and end with STREAM_END or STREAM_CANCEL. Client-opened stream ids are even,
server-opened ones odd.
"""

import asyncio
import inspect
import itertools
import logging
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from websockets.asyncio.connection import Connection
from websockets.exceptions import ConnectionClosed

from .handshake import V1_1
from .payload import (RESPONSE, STREAM_CANCEL, STREAM_DATA, STREAM_END, STREAM_START, Payload, ProtocolError,
                      Reader, record, u16_record, u32_record)
from .session import PacketSession

log = logging.getLogger("pure_python")

# The library's default limit on the parameter bytes of a received payload.
MAX_DECRYPTED_PAYLOAD = 65535
POLICY_VIOLATION = 1008

RequestHandler = Callable[["Peer", Reader], "Payload | Awaitable[Payload]"]
OpHandler = Callable[["Peer", Payload], "None | Awaitable[None]"]
StreamHandler = Callable[["Stream"], "None | Awaitable[None]"]


def id_counter() -> Iterator[int]:
    """Ids 0, 1, 2, ... wrapping at 2**32, one counter per endpoint object."""
    return (n & 0xFFFFFFFF for n in itertools.count())


@dataclass
class Handlers:
    """What an endpoint does with incoming requests, payloads and streams, by op code."""

    requests: dict[int, RequestHandler] = field(default_factory=dict)
    ops: dict[int, OpHandler] = field(default_factory=dict)
    default: OpHandler | None = None
    streams: dict[int, StreamHandler] = field(default_factory=dict)
    incoming_stream: StreamHandler | None = None


async def _call(fn: Callable[..., Any], *args: Any) -> Any:
    """Calls a handler that may be a plain function or a coroutine function."""
    result = fn(*args)
    if inspect.isawaitable(result):
        result = await result
    return result


class Stream:
    """One side of a stream. Set `on_data`, `on_end` and `on_cancel` (plain or
    coroutine functions) before the peer can send anything for it."""

    __slots__ = ("stream_id", "op_code", "_peer", "on_data", "on_end", "on_cancel")

    def __init__(self, peer: "Peer", stream_id: int, op_code: int | None) -> None:
        self.stream_id = stream_id
        self.op_code = op_code
        self._peer = peer
        self.on_data: Callable[[bytes], Any] | None = None
        self.on_end: Callable[[], Any] | None = None
        self.on_cancel: Callable[[], Any] | None = None

    async def write(self, data: bytes) -> None:
        await self._peer.send(Payload(STREAM_DATA, u32_record(self.stream_id) + record(data)))

    async def end(self) -> None:
        await self._peer.send(Payload(STREAM_END, u32_record(self.stream_id)))

    async def cancel(self) -> None:
        await self._peer.send(Payload(STREAM_CANCEL, u32_record(self.stream_id)))


class Peer:
    """A connection whose handshake is done. `run()` reads until it closes."""

    def __init__(self, ws: Connection, session: PacketSession, handlers: Handlers, *,
                 request_ids: Iterator[int], stream_seq: Iterator[int], stream_parity: int) -> None:
        self.ws = ws
        self.session = session
        self.handlers = handlers
        self._request_ids = request_ids
        self._stream_seq = stream_seq
        self._stream_parity = stream_parity
        self._pending: dict[int, asyncio.Future[Payload]] = {}
        self._streams: dict[int, Stream] = {}

    @property
    def version(self) -> int:
        return self.session.version

    @property
    def identity(self) -> bytes | None:
        """The client's proven identity key (server side), or None."""
        return self.session.peer_identity

    async def send(self, payload: Payload) -> None:
        await self.ws.send(self.session.seal(payload))

    async def send_request(self, payload: Payload) -> "asyncio.Future[Payload]":
        """Sends a request and returns the future of its response, so that many can be in flight."""
        return (await self._send_request(payload))[1]

    async def request(self, payload: Payload, timeout: float | None = None) -> Payload:
        """Sends a request and returns its response; on a time-out or a cancellation the
        request is forgotten (a late response is then reported as unknown)."""
        request_id, future = await self._send_request(payload)
        try:
            async with asyncio.timeout(timeout):
                return await future
        finally:
            if not future.done() or future.cancelled():
                self._pending.pop(request_id, None)

    async def _send_request(self, payload: Payload) -> "tuple[int, asyncio.Future[Payload]]":
        request_id = next(self._request_ids)
        future: asyncio.Future[Payload] = asyncio.get_running_loop().create_future()
        self._pending[request_id] = future
        try:
            await self.send(Payload(payload.op_code, u32_record(request_id) + payload.parameters))
        except BaseException:
            self._pending.pop(request_id, None)
            raise
        return request_id, future

    async def start_stream(self, op_code: int | None = None) -> Stream:
        stream_id = (2 * next(self._stream_seq) + self._stream_parity) & 0xFFFFFFFF
        stream = Stream(self, stream_id, op_code)
        self._streams[stream_id] = stream
        params = u32_record(stream_id)
        if op_code is not None and self.version >= V1_1:
            params += u16_record(op_code)
        await self.send(Payload(STREAM_START, params))
        return stream

    async def close(self) -> None:
        await self.ws.close(1001, "")

    async def run(self) -> None:
        """Reads and dispatches packets until the connection ends, then fails what is pending."""
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    continue  # text messages are not part of the protocol
                try:
                    payload = self.session.open(message)
                except ProtocolError as e:
                    log.warning("Decryption failed: %s", e)
                    continue
                if len(payload.parameters) > MAX_DECRYPTED_PAYLOAD:
                    await self.ws.close(POLICY_VIOLATION, "Payload too large")
                    break
                try:
                    await self._dispatch(payload)
                except ConnectionClosed:
                    raise
                except Exception as e:  # a handler's fault or a malformed payload: this message only
                    log.warning("Message processing failed: %s", e)
        except ConnectionClosed:
            pass
        finally:
            pending, self._pending = self._pending, {}
            for future in pending.values():
                if not future.done():
                    future.set_exception(ConnectionError("Connection closed"))

    async def _dispatch(self, payload: Payload) -> None:
        op = payload.op_code
        if op == RESPONSE:
            reader = Reader(payload.parameters)
            request_id = reader.read_u32()
            answer = Payload.deserialize(reader.read_bytes())
            future = self._pending.pop(request_id, None)
            if future is None:
                log.warning("Response for unknown request id %d", request_id)
            elif not future.done():
                future.set_result(answer)
        elif STREAM_CANCEL <= op <= STREAM_START:
            await self._dispatch_stream(op, Reader(payload.parameters))
        elif (handler := self.handlers.requests.get(op)) is not None:
            reader = Reader(payload.parameters)
            request_id = reader.read_u32()
            response: Payload = await _call(handler, self, reader)
            await self.send(Payload(RESPONSE, u32_record(request_id) + record(response.serialize())))
        elif (op_handler := self.handlers.ops.get(op, self.handlers.default)) is not None:
            await _call(op_handler, self, payload)

    async def _dispatch_stream(self, op: int, reader: Reader) -> None:
        stream_id = reader.read_u32()
        if op == STREAM_START:
            op_code = reader.read_u16() if reader.has_more() else None
            opened = Stream(self, stream_id, op_code)
            self._streams[stream_id] = opened
            handler = self.handlers.incoming_stream
            if op_code is not None and op_code in self.handlers.streams:
                handler = self.handlers.streams[op_code]
            if handler is not None:
                await _call(handler, opened)
            return
        stream: Stream | None
        if op == STREAM_CANCEL:
            stream = self._streams.pop(stream_id, None)
        else:
            stream = self._streams.get(stream_id)
        if stream is None:
            return
        if op == STREAM_DATA:
            if stream.on_data is not None:
                await _call(stream.on_data, reader.read_bytes())
        elif op == STREAM_END:
            if stream.on_end is not None:
                await _call(stream.on_end)
        elif stream.on_cancel is not None:
            await _call(stream.on_cancel)
