"""The asyncio face of the Quorvane endpoints.

``Client`` and ``Server`` wrap the same ``WsClient`` and ``WsServer`` the
threaded API uses (available as ``.ws`` for everything not repeated here):
the protocol, the encryption and the I/O stay on the endpoints' own threads,
and only outcomes cross over to the event loop. Nothing here blocks the loop
on the network:

- request outcomes arrive through one descriptor the loop watches
  (``_quorvane.CompletionQueue``), a burst of responses costing one wake-up;
- connect outcomes and coroutine request handlers are handed to the loop with
  ``loop.call_soon_threadsafe``;
- the calls that join an endpoint thread (``disconnect``, ``stop``) run in the
  loop's default executor;
- a client's ``send`` and ``request`` never wait for room in the send buffer:
  while it is full they fail at once with ``SendBufferFull``, and
  ``await client.drain()`` waits on the loop until there is room again.

When the server closes the connection (or it drops), every pending request
and every later one fails from its future with ``ConnectionClosed``, which
carries the close code and reason.

Example::

    async with aio.Client(keys) as client:
        await client.connect("ws://127.0.0.1:9000", timeout=5)
        reply = await client.request(payload, timeout=2)
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import weakref
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Self, TypeAlias

import _quorvane as _q
from quorvane.aio_streams import (FlowControl, StreamCancelled, StreamClosed, StreamOverflow,
                                  StreamReader)

from _quorvane import SendBufferFull

__all__ = ["Client", "ConnectionClosed", "FlowControl", "RequestHandler", "SendBufferFull", "Server",
           "StreamCancelled", "StreamClosed", "StreamHandler", "StreamOverflow", "StreamReader"]

_logger = logging.getLogger("quorvane")

# A request handler: a plain function answers on the server's thread, as the
# threaded API does; a coroutine function runs on the event loop.
RequestHandler: TypeAlias = (
    Callable[[_q.ConnectionHdl, _q.PayloadReader], _q.Payload]
    | Callable[[_q.ConnectionHdl, _q.PayloadReader], Awaitable[_q.Payload]]
)

# A stream handler reads the stream to its end on the event loop.
StreamHandler: TypeAlias = Callable[[StreamReader], Awaitable[None]]


class ConnectionClosed(RuntimeError):
    """A client's connection ended without the application asking: the
    server closed it (``code`` and ``reason`` are what it sent, e.g. 1008 and
    "Message rate limit exceeded" past the rate limit) or it dropped (1006,
    no reason). Every request pending on that connection, and every later
    one until the client is connected again, fails with it."""

    def __init__(self, code: int, reason: str) -> None:
        super().__init__(f"Connection closed ({code} {reason})" if reason else f"Connection closed ({code})")
        self.code = code
        self.reason = reason


def _timeout_ms(timeout: float | None) -> int:
    """A request time limit in whole milliseconds; None: the configured one."""
    if timeout is None:
        return 0
    if not (timeout > 0) or math.isinf(timeout):
        raise ValueError("Request timeout must be a positive number of seconds.")
    return min(max(1, math.ceil(timeout * 1000)), 0xFFFFFFFF)


class _Completions:
    """One CompletionQueue whose descriptor one event loop watches."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.queue = _q.CompletionQueue()
        self._waiting: dict[int, asyncio.Future[_q.Payload]] = {}
        self._room_waiters: list[asyncio.Future[None]] = []
        self._fd = self.queue.fileno()
        loop.add_reader(self._fd, self._deliver)

    def _deliver(self) -> None:
        for token, response, error in self.queue.take():
            future = self._waiting.pop(token, None)
            if future is None or future.done():
                continue  # its caller stopped waiting (cancelled)
            if error is not None:
                future.set_exception(error)
            else:
                future.set_result(response)  # type: ignore[arg-type]
        if self.queue.take_room():
            self.wake_room()

    def future_of(self, token: int) -> asyncio.Future[_q.Payload]:
        """The future of a request just started. Registered before the loop
        can run _deliver again, so no outcome is taken before its future
        exists. A future that is cancelled stays registered until its request
        ends on its own (answer, time limit or disconnect, which the
        endpoint's request table bounds); the outcome is then dropped."""
        future: asyncio.Future[_q.Payload] = self.loop.create_future()
        self._waiting[token] = future
        return future

    def failed(self, error: BaseException) -> asyncio.Future[_q.Payload]:
        """A future that already holds `error`, for a request that could not start."""
        future: asyncio.Future[_q.Payload] = self.loop.create_future()
        future.set_exception(error)
        return future

    def fail_pending(self, error: Callable[[], BaseException]) -> None:
        """Fails every request still awaited with a fresh `error()`; their
        outcomes, when the endpoint settles them later, are dropped. Answers
        that arrived before are delivered first."""
        self._deliver()
        waiting, self._waiting = self._waiting, {}
        for future in waiting.values():
            if not future.done():
                future.set_exception(error())

    def room(self) -> asyncio.Future[None]:
        """A future that completes at the next signal of room (take_room)."""
        waiter: asyncio.Future[None] = self.loop.create_future()
        self._room_waiters.append(waiter)
        return waiter

    def wake_room(self) -> None:
        waiters, self._room_waiters = self._room_waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)

    def close(self) -> None:
        if not self.loop.is_closed():
            self.loop.remove_reader(self._fd)


class _LoopBound:
    """The event loop an endpoint's awaitables belong to, found on first use,
    and the tasks it runs there for the endpoint's handlers."""

    def __init__(self) -> None:
        self._completions: _Completions | None = None
        self._handler_loop: asyncio.AbstractEventLoop | None = None
        self._tasks: set[asyncio.Task[None]] = set()
        self._readers: weakref.WeakSet[StreamReader] = weakref.WeakSet()

    def _loop(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self._completions is not None and self._completions.loop is not loop:
            raise RuntimeError("This endpoint is bound to another event loop.")
        return loop

    def _requests(self) -> _Completions:
        loop = self._loop()
        if self._completions is None:
            self._completions = _Completions(loop)
        return self._completions

    def _close_requests(self) -> None:
        if self._completions is not None:
            self._completions.close()

    def _loop_for_handlers(self) -> asyncio.AbstractEventLoop:
        loop = self._handler_loop
        if loop is None:
            raise _q.LogicError("No event loop runs this endpoint's handlers yet.")
        return loop

    def _spawn(self, coro: Awaitable[None]) -> None:
        """Runs `coro` as a task of the handler loop (on that loop)."""
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)  # the loop keeps only a weak reference
        task.add_done_callback(self._tasks.discard)

    async def _cancel_tasks(self) -> None:
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)

    def _stream_opened(self, handler: StreamHandler, max_buffered: int) -> Callable[[_q.CppStream], None]:
        """The endpoint's stream handler (its thread): a reader listens before
        any chunk can arrive, and `handler` reads it on the loop."""
        def opened(stream: _q.CppStream) -> None:
            loop = self._loop_for_handlers()
            # The stream pauses its connection while the reader is full.
            reader = StreamReader(stream, loop, max_buffered, flow=stream)
            self._readers.add(reader)
            # The coroutine is made on the loop: one made here would never be
            # awaited if the loop had closed meanwhile.
            loop.call_soon_threadsafe(lambda: self._spawn(_run_stream_handler(handler, reader)))
        return opened


async def _run_stream_handler(handler: StreamHandler, reader: StreamReader) -> None:
    try:
        await handler(reader)
    except asyncio.CancelledError:
        raise
    except Exception:
        _logger.exception("stream handler failed")
    finally:
        # Nobody reads the rest: a stream that has not ended is cancelled,
        # and its pause on the connection goes with it.
        reader.abandon()


class Client(_LoopBound):
    """An asyncio client: ``WsClient(keypair, config)`` with awaitable
    connect, request and disconnect. ``keypair.public_key`` is the server's
    public key, as for ``WsClient``. Use it in an ``async with`` block, which
    disconnects it at the end.

    The client's disconnect callback is this object's: it ends the stream
    readers, then calls ``on_disconnect`` (on the client's thread) if given."""

    def __init__(self, keypair: _q.KeyPair, config: _q.Config | None = None,
                 on_disconnect: Callable[[], None] | None = None) -> None:
        super().__init__()
        self.ws = _q.WsClient(keypair) if config is None else _q.WsClient(keypair, config)
        self._on_disconnect = on_disconnect
        # The application disconnected: later requests are its mistake
        # (LogicError), not a closed connection.
        self._disconnected = False
        # A weak reference: the client must not keep this object alive.
        this = weakref.ref(self)

        def lost() -> None:  # the client's thread
            client = this()
            if client is not None:
                client._end_readers()
                client._connection_lost()
                if client._on_disconnect is not None:
                    client._on_disconnect()
        self.ws.set_on_disconnect_callback(lost)

    def _connection_lost(self) -> None:
        """The client's thread: the connection ended without the application
        asking. Its close code and reason are recorded by now."""
        code, reason = self.ws.get_close_code(), self.ws.get_close_reason()
        loop = self._handler_loop
        if loop is None:
            return
        try:
            loop.call_soon_threadsafe(self._fail_pending, code, reason)
        except RuntimeError:
            pass  # the loop has closed: nobody waits any more

    def _fail_pending(self, code: int, reason: str) -> None:
        if self._completions is not None:
            self._completions.fail_pending(lambda: ConnectionClosed(code, reason))
            self._completions.wake_room()

    def _closed_error(self) -> ConnectionClosed | None:
        """Why a send found no connection, when the connection was closed
        rather than never made or ended by the application."""
        code = self.ws.get_close_code()
        if self._disconnected or code == 0:
            return None
        return ConnectionClosed(code, self.ws.get_close_reason())

    def _end_readers(self) -> None:
        # The client keeps the streams of a lost connection; no more of their
        # data can come.
        for reader in list(self._readers):
            reader.connection_ended()

    async def connect(self, uri: str, timeout: float = 10.0) -> None:
        """Connects and returns once the handshake has completed, within
        ``timeout`` seconds. Otherwise the client is disconnected and the
        cause raised, as ``WsClient.connect(uri, timeout)`` does:
        ServerUnreachable, ServerRefused, ServerVerificationError or
        ConnectTimeout. Cancelling the awaiting task disconnects the client."""
        if not (timeout > 0) or math.isinf(timeout):
            raise _q.InvalidArgument("Connect timeout must be a positive number of seconds.")
        loop = self._loop()
        self._handler_loop = loop
        self._disconnected = False
        outcome: asyncio.Future[None] = loop.create_future()

        def settle(error: BaseException | None) -> None:
            if outcome.done():
                return
            if error is None:
                outcome.set_result(None)
            else:
                outcome.set_exception(error)

        def on_outcome(error: BaseException | None) -> None:  # the client's thread
            try:
                loop.call_soon_threadsafe(settle, error)
            except RuntimeError:
                pass  # the loop has closed: nobody waits any more

        self.ws.begin_connect(uri, on_outcome)
        try:
            await asyncio.wait_for(outcome, timeout)
        except TimeoutError:
            await self.disconnect()
            raise _q.ConnectTimeout("Connect timed out") from None
        except BaseException:
            # A failed attempt, or the caller gave up: its thread is joined
            # before the caller hears of it, as after disconnect.
            await asyncio.shield(self.disconnect())
            raise

    def request(self, payload: _q.Payload, timeout: float | None = None) -> asyncio.Future[_q.Payload]:
        """Sends a request at once and returns the future of its response:
        ``response = await client.request(payload, timeout=2)``. ``timeout``
        in seconds; None uses the configured request time limit. The future
        fails with TimeoutError when the limit passes; with ConnectionClosed
        (close code and reason) when the server closed the connection, for
        every request pending then and every later one; with RuntimeError
        "Client disconnected" after disconnect(); and at once with
        SendBufferFull, nothing sent, while the send buffer is full (await
        drain() for room). LogicError is raised by the call itself when the
        client was never connected or has been disconnected. Cancelling the
        future, or the task awaiting it, abandons the answer; the connection
        is unaffected. Being a future rather than a coroutine, many can be
        gathered without a task each."""
        requests = self._requests()
        timeout_ms = _timeout_ms(timeout)
        try:
            token = requests.queue.client_try_request(self.ws, payload, timeout_ms)
        except SendBufferFull as full:
            return requests.failed(full)
        except _q.LogicError:
            closed = self._closed_error()
            if closed is None:
                raise
            return requests.failed(closed)
        return requests.future_of(token)

    def send(self, payload: _q.Payload) -> None:
        """Sends a payload at once, never waiting for the network. Raises
        SendBufferFull, with nothing sent, while more than max_send_buffer
        bytes wait to be written (await drain() for room); ConnectionClosed
        once the server has closed the connection; LogicError when the
        client was never connected or has been disconnected."""
        try:
            self.ws.try_send(payload)
        except _q.LogicError:
            closed = self._closed_error()
            if closed is None:
                raise
            raise closed from None

    async def drain(self) -> None:
        """Waits on the event loop until the send buffer has room: returns at
        once while at most max_send_buffer bytes wait to be written, else
        once they have fallen to half of it, or the connection has ended
        (the next send says so). An application that sends faster than the
        network carries awaits it between sends, or after SendBufferFull."""
        requests = self._requests()
        while not requests.queue.client_wait_room(self.ws):
            await requests.room()

    def register_stream_handler(self, op_code: int, handler: StreamHandler, max_buffered: int = 64) -> None:
        """Registers a coroutine function that reads each stream the server
        opens with ``op_code``: ``async for chunk in reader``. At most
        ``max_buffered`` unread chunks are kept: the stream then pauses its
        connection until the reader catches up (see StreamReader). A handler
        that raises is logged; one that returns or raises before its stream
        ended cancels the stream."""
        self.ws.register_stream_handler(op_code, self._stream_opened(handler, max_buffered))

    async def disconnect(self) -> None:
        """Disconnects; pending requests fail with "Client disconnected"."""
        self._disconnected = True
        await asyncio.get_running_loop().run_in_executor(None, self.ws.disconnect)
        self._end_readers()
        if self._completions is not None:
            self._completions.wake_room()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.disconnect()
        await self._cancel_tasks()
        self._close_requests()


class Server(_LoopBound):
    """An asyncio server: ``WsServer(keypair, config)`` whose request handlers
    may be coroutine functions, run on the event loop that started it and
    answered through the deferred path. Use it in an ``async with`` block,
    which stops it at the end."""

    def __init__(self, keypair: _q.KeyPair, config: _q.Config | None = None) -> None:
        super().__init__()
        self.ws = _q.WsServer(keypair) if config is None else _q.WsServer(keypair, config)

    async def start(self, port: int) -> None:
        """Starts listening on ``port``; returns once clients may connect.
        Coroutine handlers run on the loop that awaits this."""
        loop = self._loop()
        self._handler_loop = loop
        await loop.run_in_executor(None, self.ws.run, port)

    async def stop(self) -> None:
        """Stops the server and cancels the handlers still running."""
        await asyncio.get_running_loop().run_in_executor(None, self.ws.stop)
        await self._cancel_tasks()
        self._close_requests()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        await self.stop()

    def register_request_handler(self, op_code: int, handler: RequestHandler, *, anonymous: bool = False) -> None:
        """Registers handler(hdl, reader) for requests with ``op_code`` (from
        anonymous sessions with ``anonymous=True``). A coroutine function is
        run on the event loop and its result sent as the response; one that
        raises is logged on the ``quorvane`` logger and left unanswered, so
        the client's request ends by its time limit, as with a plain handler
        that raises. A plain function runs on the server's thread."""
        if not inspect.iscoroutinefunction(handler):
            if anonymous:
                self.ws.register_anon_request_handler(op_code, handler)  # type: ignore[arg-type]
            else:
                self.ws.register_request_handler(op_code, handler)  # type: ignore[arg-type]
            return

        def take(hdl: _q.ConnectionHdl, reader: _q.PayloadReader, responder: _q.Responder) -> None:
            self._loop_for_handlers().call_soon_threadsafe(
                lambda: self._spawn(_answer(handler, op_code, hdl, reader, responder)))

        if anonymous:
            self.ws.register_anon_deferred_request_handler(op_code, take)
        else:
            self.ws.register_deferred_request_handler(op_code, take)

    def register_stream_handler(self, op_code: int, handler: StreamHandler, *, anonymous: bool = False,
                                max_buffered: int = 64) -> None:
        """Registers a coroutine function that reads each stream a client
        opens with ``op_code`` (from anonymous sessions with
        ``anonymous=True``): ``async for chunk in reader``. At most
        ``max_buffered`` unread chunks are kept: the stream then pauses its
        connection until the reader catches up (see StreamReader). A handler
        that raises is logged; one that returns or raises before its stream
        ended cancels the stream."""
        opened = self._stream_opened(handler, max_buffered)
        if anonymous:
            self.ws.register_anon_stream_handler(op_code, opened)
        else:
            self.ws.register_stream_handler(op_code, opened)

    def request(self, hdl: _q.ConnectionHdl, payload: _q.Payload,
                timeout: float | None = None) -> asyncio.Future[_q.Payload]:
        """Sends a request to one client at once and returns the future of
        its response, as ``Client.request`` does."""
        requests = self._requests()
        token = requests.queue.server_request(self.ws, hdl, payload, _timeout_ms(timeout))
        return requests.future_of(token)


async def _answer(handler: Callable[..., Awaitable[_q.Payload]], op_code: int, hdl: _q.ConnectionHdl,
                  reader: _q.PayloadReader, responder: _q.Responder) -> None:
    """Runs a coroutine request handler and sends what it returns."""
    try:
        response = await handler(hdl, reader)
        responder.respond(response)
    except asyncio.CancelledError:
        raise
    except Exception:
        # Left unanswered, as a plain handler that raises: the client's
        # request ends by its time limit.
        _logger.exception("request handler for op code 0x%04x failed", op_code)
