"""Reading an incoming stream with ``async for chunk in reader``.

The endpoint delivers a stream's chunks on its own thread; ``StreamReader``
hands each one to the event loop and keeps at most ``max_buffered`` chunks
that the application has not read yet. Memory stays bounded whatever the
peer sends:

- with a ``FlowControl`` (the stream itself, whose ``pause_reading()`` and
  ``resume_reading()`` pause its connection, as ``aio.Server`` and
  ``aio.Client`` pass it), reading is paused when ``max_buffered`` chunks
  wait and resumed once the reader has taken half of them, so TCP holds a
  fast sender back; chunks already on their way still fit, up to twice
  ``max_buffered``;
- beyond that limit (or beyond ``max_buffered`` without flow control) the
  reader cancels the stream and raises ``StreamOverflow`` once it has read
  what was buffered. The endpoint's I/O thread never waits for the reader.
"""

from __future__ import annotations

import asyncio
import threading
from collections import deque
from typing import Protocol, Self

import _quorvane as _q

__all__ = ["FlowControl", "StreamCancelled", "StreamClosed", "StreamOverflow", "StreamReader"]


class StreamCancelled(RuntimeError):
    """The peer cancelled the stream."""


class StreamClosed(ConnectionError):
    """The stream's connection ended before the stream did."""


class StreamOverflow(RuntimeError):
    """The reader fell behind by more chunks than it may buffer; the stream
    was cancelled."""


class FlowControl(Protocol):
    """Pausing and resuming the delivery of a connection's data. Both are
    called on the endpoint's thread or the event loop, with the reader's
    lock held: they must not block or call back into the reader, and may be
    called again in the same state."""

    def pause_reading(self) -> None: ...
    def resume_reading(self) -> None: ...


class StreamReader:
    """The incoming data of one stream as an asynchronous iterator of
    ``bytes`` chunks, ending when the peer ends the stream.

    Make it in the stream handler, on the endpoint's thread, so no chunk
    arrives before it listens; ``aio.Server.register_stream_handler`` and
    ``aio.Client.register_stream_handler`` do. The iteration raises
    StreamCancelled, StreamClosed or StreamOverflow when the stream ends in
    one of those ways."""

    def __init__(self, stream: _q.CppStream, loop: asyncio.AbstractEventLoop, max_buffered: int = 64,
                 flow: FlowControl | None = None) -> None:
        if max_buffered < 1:
            raise ValueError("max_buffered must be at least 1.")
        self.stream = stream
        self._loop = loop
        self._max = max_buffered
        self._limit = 2 * max_buffered if flow is not None else max_buffered
        self._flow = flow
        self._paused = False
        # Counted on both threads: chunks accepted and not yet read.
        self._lock = threading.Lock()
        self._unread = 0
        self._failed = False
        # Chunks on their way to the loop, and whether a task that moves them
        # there is queued: a burst of chunks costs the loop one wake-up.
        self._arriving: list[bytes] = []
        self._moving = False
        # Loop-side state.
        self._chunks: deque[bytes] = deque()
        self._outcome: BaseException | None = None  # set once no more chunks come
        self._ended = False
        self._waiter: asyncio.Future[None] | None = None
        stream.set_bytes_data_handler(self._on_data)
        stream.set_end_handler(lambda: self._finish(None))
        stream.set_cancel_handler(lambda: self._finish(StreamCancelled("The peer cancelled the stream.")))
        stream.set_closed_handler(lambda: self._finish(StreamClosed("The stream's connection ended.")))

    # ---- the endpoint's thread ----

    def _on_data(self, data: bytes) -> None:
        with self._lock:
            if self._failed:
                return
            self._unread += 1
            overflow = self._unread > self._limit
            if overflow:
                self._failed = True
            if not overflow and self._flow is not None and not self._paused and self._unread >= self._max:
                # Under the lock, so a resume from the loop cannot overtake it.
                self._paused = True
                self._flow.pause_reading()
            move = not overflow and not self._moving
            if not overflow:
                self._arriving.append(data)
                self._moving = True
        if overflow:
            self.stream.cancel()
            self._call(self._end, StreamOverflow(
                f"The reader fell behind by more than {self._limit} chunks; the stream was cancelled."))
            return
        if move:
            self._call(self._move_arrived)

    def _finish(self, error: BaseException | None) -> None:
        self._call(self._end, error)

    def connection_ended(self) -> None:
        """Tells the reader that the stream's connection ended, for an
        endpoint that does not say so through the stream (the client); any
        thread. Chunks already received are still read first."""
        self._finish(StreamClosed("The stream's connection ended."))

    def _call(self, callback, *args) -> None:  # type: ignore[no-untyped-def]
        try:
            self._loop.call_soon_threadsafe(callback, *args)
        except RuntimeError:
            pass  # the loop has closed: nobody reads any more

    # ---- the event loop ----

    def _move_arrived(self) -> None:
        with self._lock:
            arrived, self._arriving = self._arriving, []
            self._moving = False
        if self._ended:
            return
        self._chunks.extend(arrived)
        self._wake()

    def _end(self, error: BaseException | None) -> None:
        if self._ended:
            return
        self._ended = True
        self._outcome = error
        self._wake()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    def abandon(self) -> None:
        """Stops reading (on the event loop): unless the stream has ended,
        it is cancelled, what is buffered is dropped and later chunks are
        ignored, and a pause this reader holds is lifted. The stream
        handlers of ``aio.Server`` and ``aio.Client`` do this when the
        handler returns or raises."""
        with self._lock:
            self._failed = True
            self._unread = 0
            self._arriving.clear()
            if self._paused:
                assert self._flow is not None
                self._paused = False
                self._flow.resume_reading()
        self._chunks.clear()
        if self._ended:
            return
        self._end(StreamCancelled("The reader stopped reading the stream."))
        # A client's cancel may wait for room to send: not on the loop.
        try:
            self._loop.run_in_executor(None, self.stream.cancel)
        except RuntimeError:
            self.stream.cancel()  # the loop is closing

    def _taken(self) -> None:
        with self._lock:
            self._unread -= 1
            if self._paused and self._unread <= self._max // 2:
                assert self._flow is not None
                self._paused = False
                self._flow.resume_reading()

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> bytes:
        while not self._chunks:
            if self._ended:
                if self._outcome is not None:
                    raise self._outcome
                raise StopAsyncIteration
            self._waiter = self._loop.create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        chunk = self._chunks.popleft()
        self._taken()
        return chunk

    def buffered(self) -> int:
        """Chunks received and not yet read."""
        with self._lock:
            return self._unread
