"""The asyncio face (quorvane.aio) against real endpoints over loopback:
connecting with its typed failures, requests with time limits, cancellation
and disconnects while awaiting, coroutine handlers (including one that
raises), and requests from the server. The request cases that both faces
share run against each through one parametrised fixture."""

import asyncio
import logging
import socket
import threading
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any

import pytest

import _quorvane as q
from conftest import free_port
from endpoints import WAIT, running, text_of, text_payload
from quorvane import aio

ECHO = 0x0D01
SLOW = 0x0D02
FAILS = 0x0D03
NEVER = 0x0D04
ASK = 0x0D05


def run(coro: Coroutine[Any, Any, Any]) -> Any:
    """Runs a test body on a fresh event loop, bounded in time."""
    async def bounded() -> Any:
        return await asyncio.wait_for(coro, 2 * WAIT)
    return asyncio.run(bounded())


async def awaited(awaitable: Awaitable[Any]) -> Any:
    """A task's body that awaits one awaitable, so the test can cancel the task."""
    return await awaitable


def trusting(keys: q.KeyPair) -> q.KeyPair:
    """A client's key pair that pins the server whose keys these are."""
    trust = q.KeyPair()
    trust.public_key = keys.public_key
    return trust


class AioServer:
    """An aio.Server on a free port with echo, slow, failing and silent
    coroutine handlers; `release` lets the slow handler answer."""

    def __init__(self) -> None:
        self.keys = q.Crypto.generate_sign_keypair()
        self.server = aio.Server(self.keys)
        self.port = free_port()
        self.release: asyncio.Event | None = None
        # The text of each request the slow and silent handlers received.
        self.received: asyncio.Queue[str] = asyncio.Queue()
        self.handler_threads: list[int] = []
        self.server.register_request_handler(ECHO, self.echo, anonymous=True)
        self.server.register_request_handler(SLOW, self.slow, anonymous=True)
        self.server.register_request_handler(FAILS, self.fails, anonymous=True)
        self.server.register_request_handler(NEVER, self.never, anonymous=True)

    async def echo(self, hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        self.handler_threads.append(threading.get_ident())
        await asyncio.sleep(0)
        return text_payload(ECHO, "echo:" + reader.read_string())

    async def slow(self, hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        assert self.release is not None
        self.received.put_nowait(reader.read_string())
        await self.release.wait()
        return text_payload(SLOW, "slow")

    async def fails(self, hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        raise ValueError("handler failed on purpose")

    async def never(self, hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        self.received.put_nowait(reader.read_string())
        await asyncio.Event().wait()
        raise AssertionError("unreachable")

    async def __aenter__(self) -> "AioServer":
        self.release = asyncio.Event()
        await self.server.start(self.port)
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.server.stop()

    def client(self) -> aio.Client:
        return aio.Client(trusting(self.keys))

    async def handling(self, text: str) -> None:
        """Returns once the request carrying `text` is in its handler."""
        assert await asyncio.wait_for(self.received.get(), WAIT) == text

    @property
    def uri(self) -> str:
        return f"ws://127.0.0.1:{self.port}"


# ---- the request cases both faces share ----

class ThreadedFace:
    """The threaded client, its blocking calls moved off the event loop."""

    def __init__(self, keys: q.KeyPair) -> None:
        self.ws = q.WsClient(keys)

    async def connect(self, uri: str) -> None:
        await asyncio.to_thread(self.ws.connect, uri, WAIT)

    async def request(self, payload: q.Payload, timeout: float) -> q.Payload:
        return await asyncio.to_thread(self.ws.sync_request, payload, int(timeout * 1000))

    async def close(self) -> None:
        await asyncio.to_thread(self.ws.disconnect)


class AioFace:
    def __init__(self, keys: q.KeyPair) -> None:
        self.client = aio.Client(keys)

    async def connect(self, uri: str) -> None:
        await self.client.connect(uri, timeout=WAIT)

    async def request(self, payload: q.Payload, timeout: float) -> q.Payload:
        return await self.client.request(payload, timeout=timeout)

    async def close(self) -> None:
        await self.client.disconnect()


@pytest.fixture(params=[ThreadedFace, AioFace], ids=["threaded", "asyncio"])
def face(request: pytest.FixtureRequest) -> Callable[[q.KeyPair], ThreadedFace | AioFace]:
    return request.param


@pytest.mark.parametrize("op, text, outcome", [
    (ECHO, "hi", "echo:hi"),
    (NEVER, "x", q.TimeoutError),
    (FAILS, "x", q.TimeoutError),  # logged; the client's time limit ends it
])
def test_requests_through_both_faces(face, op, text, outcome):
    async def body() -> None:
        async with AioServer() as s:
            client = face(trusting(s.keys))
            await client.connect(s.uri)
            try:
                if isinstance(outcome, str):
                    assert text_of(await client.request(text_payload(op, text), WAIT)) == outcome
                else:
                    with pytest.raises(outcome):
                        await client.request(text_payload(op, text), 0.3)
                # Either way the connection goes on serving.
                assert text_of(await client.request(text_payload(ECHO, "after"), WAIT)) == "echo:after"
            finally:
                await client.close()
    run(body())


# ---- connecting ----

def test_connect_resolves_when_ready_and_handlers_run_on_the_loop():
    async def body() -> None:
        async with AioServer() as s, s.client() as client:
            await client.connect(s.uri, timeout=WAIT)
            replies = await asyncio.gather(*(client.request(text_payload(ECHO, str(i)), timeout=WAIT)
                                             for i in range(20)))
            assert [text_of(r) for r in replies] == [f"echo:{i}" for i in range(20)]
            assert set(s.handler_threads) == {threading.get_ident()}
    run(body())


def test_connect_failures_raise_their_typed_errors():
    async def unreachable() -> None:
        async with aio.Client(trusting(q.Crypto.generate_sign_keypair())) as client:
            with pytest.raises(q.ServerUnreachable):
                await client.connect(f"ws://127.0.0.1:{free_port()}", timeout=WAIT)

    async def wrong_key() -> None:
        async with AioServer() as s, aio.Client(trusting(q.Crypto.generate_sign_keypair())) as client:
            with pytest.raises(q.ServerVerificationError):
                await client.connect(s.uri, timeout=WAIT)
            # The same client connects once it trusts the right key.
            client.ws = s.client().ws
            await client.connect(s.uri, timeout=WAIT)

    async def silent_server() -> None:
        # Accepts TCP connections and never answers the WebSocket upgrade.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            port = listener.getsockname()[1]
            async with aio.Client(trusting(q.Crypto.generate_sign_keypair())) as client:
                loop = asyncio.get_running_loop()
                started = loop.time()
                with pytest.raises(q.ConnectTimeout, match="Connect timed out"):
                    await client.connect(f"ws://127.0.0.1:{port}", timeout=0.3)
                assert loop.time() - started < WAIT

    async def bad_timeout() -> None:
        async with aio.Client(trusting(q.Crypto.generate_sign_keypair())) as client:
            with pytest.raises(q.InvalidArgument):
                await client.connect("ws://127.0.0.1:1", timeout=0)

    for case in (unreachable, wrong_key, silent_server, bad_timeout):
        run(case())


def test_request_before_connect_raises_logic_error():
    async def body() -> None:
        async with aio.Client(trusting(q.Crypto.generate_sign_keypair())) as client:
            with pytest.raises(q.LogicError, match="Session not ready for sending requests."):
                await client.request(text_payload(ECHO, "x"))
            with pytest.raises(ValueError):
                await client.request(text_payload(ECHO, "x"), timeout=-1)
    run(body())


# ---- waiting: cancellation, disconnects ----

def test_cancelling_an_awaited_request_leaves_the_connection_sound():
    async def body() -> None:
        async with AioServer() as s, s.client() as client:
            await client.connect(s.uri, timeout=WAIT)
            waiting = asyncio.create_task(awaited(client.request(text_payload(SLOW, "x"), timeout=WAIT)))
            await s.handling("x")
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            assert text_of(await client.request(text_payload(ECHO, "still"), timeout=WAIT)) == "echo:still"
            # The abandoned request's late answer arrives and is dropped.
            assert s.release is not None
            s.release.set()
            assert text_of(await client.request(text_payload(SLOW, "y"), timeout=WAIT)) == "slow"
            # Timeouts ended by wait_for cancel the same way.
            s.release.clear()
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(client.request(text_payload(SLOW, "z")), 0.05)
            assert text_of(await client.request(text_payload(ECHO, "again"), timeout=WAIT)) == "echo:again"
    run(body())


def test_disconnect_while_awaiting_fails_the_request():
    async def body() -> None:
        async with AioServer() as s, s.client() as client:
            await client.connect(s.uri, timeout=WAIT)
            waiting = asyncio.create_task(awaited(client.request(text_payload(NEVER, "x"), timeout=WAIT)))
            await s.handling("x")
            await client.disconnect()
            with pytest.raises(RuntimeError, match="Client disconnected"):
                await waiting
    run(body())


def test_server_stop_while_a_client_awaits_fails_the_request_with_the_close():
    async def body() -> None:
        lost = asyncio.Event()
        loop = asyncio.get_running_loop()
        s = AioServer()
        async with s:
            client = aio.Client(trusting(s.keys), on_disconnect=lambda: loop.call_soon_threadsafe(lost.set))
            await client.connect(s.uri, timeout=WAIT)
            waiting = asyncio.create_task(awaited(client.request(text_payload(NEVER, "x"), timeout=WAIT)))
            await s.handling("x")
        # The server stopped (its handler task cancelled); the client hears of
        # the close, and its request fails with it, long before its time limit.
        await lost.wait()
        with pytest.raises(aio.ConnectionClosed) as closed:
            await waiting
        assert (closed.value.code, closed.value.reason) == (1001, "Server shutdown")
        await client.disconnect()
    run(body())


def test_a_raising_coroutine_handler_is_logged(caplog):
    async def body() -> None:
        async with AioServer() as s, s.client() as client:
            await client.connect(s.uri, timeout=WAIT)
            with pytest.raises(q.TimeoutError):
                await client.request(text_payload(FAILS, "x"), timeout=0.3)
    with caplog.at_level(logging.ERROR, logger="quorvane"):
        run(body())
    failures = [r for r in caplog.records if "request handler for op code 0x0d03 failed" in r.getMessage()]
    assert len(failures) == 1
    assert failures[0].exc_info is not None and "handler failed on purpose" in str(failures[0].exc_info[1])


# ---- the server's side ----

def test_server_requests_a_client_and_plain_handlers_still_work():
    async def body() -> None:
        hellos: asyncio.Queue[q.ConnectionHdl] = asyncio.Queue()
        loop = asyncio.get_running_loop()
        async with AioServer() as s:
            s.server.register_request_handler(
                ASK, lambda hdl, reader: text_payload(ASK, "plain:" + reader.read_string()), anonymous=True)
            s.server.ws.register_anon_op_handler(
                ECHO + 0x100, lambda hdl, p: loop.call_soon_threadsafe(hellos.put_nowait, hdl))
            async with s.client() as client:
                client.ws.register_request_handler(ASK, lambda reader: text_payload(ASK, "client:" + reader.read_string()))
                await client.connect(s.uri, timeout=WAIT)
                assert text_of(await client.request(text_payload(ASK, "p"), timeout=WAIT)) == "plain:p"
                client.send(q.PayloadBuilder(ECHO + 0x100).build())
                hdl = await hellos.get()
                reply = await s.server.request(hdl, text_payload(ASK, "q"), timeout=WAIT)
                assert text_of(reply) == "client:q"
    run(body())


# ---- the examples ----

def test_the_asyncio_echo_examples_talk_to_each_other():
    import os
    import subprocess
    import sys

    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
    port = free_port()
    server = subprocess.Popen([sys.executable, os.path.join(examples, "aio_echo_server.py"), "--port", str(port)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        key = server.stdout.readline().strip()
        assert len(key) == 64
        client = subprocess.run([sys.executable, os.path.join(examples, "aio_echo_client.py"), "--port", str(port),
                                 "--server-key", key, "hello", "asyncio", "world"],
                                capture_output=True, text=True, timeout=60)
        assert client.returncode == 0, client.stderr
        assert client.stdout.splitlines() == ["hello", "asyncio", "world"]
    finally:
        server.terminate()
        assert server.wait(timeout=30) == 0
