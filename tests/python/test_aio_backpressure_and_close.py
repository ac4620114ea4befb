"""quorvane.aio against a server that stops reading and one that closes
the connection: the loop never waits inside send or request, drain() waits
on the loop for room, and a closed connection fails every request from its
future with ConnectionClosed."""

import asyncio
import gc
import threading
from typing import Any

import pytest

import _quorvane as q
from endpoints import WAIT, running, text_of, text_payload
from quorvane import aio

ECHO = 0x0E01
HOLD = 0x0E02
BULK = 0x0E03


def run(coro: Any) -> Any:
    async def bounded() -> Any:
        return await asyncio.wait_for(coro, 4 * WAIT)
    return asyncio.run(bounded())


def trusting(server_keys: q.KeyPair) -> q.KeyPair:
    trust = q.KeyPair()
    trust.public_key = server_keys.public_key
    return trust


def echo(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return text_payload(ECHO, reader.read_string())


def test_full_send_buffer_fails_at_once_and_drain_waits_on_the_loop():
    # The server's one thread is held inside a handler, so it reads nothing
    # until `release` is set: the client's bytes pile up in its send buffer.
    release = threading.Event()

    def hold(_hdl: q.ConnectionHdl, _reader: q.PayloadReader) -> q.Payload:
        release.wait(2 * WAIT)
        return text_payload(HOLD, "released")

    def setup(ws: q.WsServer) -> None:
        ws.register_anon_request_handler(HOLD, hold)
        ws.register_anon_request_handler(ECHO, echo)
        ws.register_anon_request_handler(BULK, lambda _hdl, _reader: text_payload(BULK, "taken"))

    server_config = q.Config.with_defaults()
    server_config.rate_limit.enabled = False
    client_config = q.Config.with_defaults()
    # Far above what the sockets' buffers could still take once the server
    # has stopped reading, so nothing drains while it holds.
    client_config.message_limits.max_send_buffer = 16 << 20
    chunk = q.PayloadBuilder(BULK).add_param(bytes(32 * 1024)).build()

    async def body(port: int, keys: q.KeyPair) -> None:
        async with aio.Client(trusting(keys), client_config) as client:
            await client.connect(f"ws://127.0.0.1:{port}", timeout=WAIT)
            held = client.request(text_payload(HOLD, ""), timeout=4 * WAIT)
            # Requests until one is refused: its future has failed already.
            sent: list[asyncio.Future[q.Payload]] = []
            for _ in range(4000):
                future = client.request(chunk, timeout=4 * WAIT)
                if future.done():
                    break
                sent.append(future)
            assert sent
            with pytest.raises(aio.SendBufferFull, match="^Send buffer full: "):
                await future
            with pytest.raises(aio.SendBufferFull):
                for _ in range(4000):
                    client.send(chunk)

            drained = asyncio.ensure_future(client.drain())
            ticks = 0

            async def tick() -> None:
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0)

            ticker = asyncio.ensure_future(tick())
            done, _ = await asyncio.wait({drained}, timeout=0.2)
            assert not done  # nothing was read, so there is no room yet
            assert ticks > 10  # and the loop kept running meanwhile
            ticker.cancel()

            release.set()
            await asyncio.wait_for(drained, WAIT)
            assert text_of(await held) == "released"
            assert {text_of(answer) for answer in await asyncio.gather(*sent)} == {"taken"}
            assert text_of(await client.request(text_payload(ECHO, "after"), timeout=WAIT)) == "after"

    with running(setup, config=server_config) as server:
        try:
            run(body(server.port, server.keys))
        finally:
            release.set()


def test_closed_connection_fails_every_request_from_its_future():
    # Past the default rate limit (100 a second, burst 200) the server
    # closes the connection with 1008.
    unretrieved: list[dict[str, Any]] = []

    async def body(port: int, keys: q.KeyPair) -> None:
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: unretrieved.append(context))
        async with aio.Client(trusting(keys)) as client:
            await client.connect(f"ws://127.0.0.1:{port}", timeout=WAIT)
            # None raises here: a request that cannot be sent fails from its future.
            futures = [client.request(text_payload(ECHO, str(i)), timeout=3 * WAIT) for i in range(300)]
            outcomes = await asyncio.gather(*futures, return_exceptions=True)
            closed = [o for o in outcomes if isinstance(o, aio.ConnectionClosed)]
            answered = [o for o in outcomes if isinstance(o, q.Payload)]
            assert len(closed) + len(answered) == 300, [o for o in outcomes if isinstance(o, Exception)][:3]
            assert closed and answered
            assert {(e.code, e.reason) for e in closed} == {(1008, "Message rate limit exceeded")}
            assert isinstance(closed[0], RuntimeError)
            assert str(closed[0]) == "Connection closed (1008 Message rate limit exceeded)"

            later = client.request(text_payload(ECHO, "later"), timeout=WAIT)
            with pytest.raises(aio.ConnectionClosed) as caught:
                await later
            assert caught.value.code == 1008
            with pytest.raises(aio.ConnectionClosed):
                client.send(text_payload(ECHO, "later"))
            await client.drain()  # nothing to wait for on a closed connection

        # After the application's own disconnect, a request is its mistake.
        with pytest.raises(q.LogicError):
            client.request(text_payload(ECHO, "disconnected"))
        gc.collect()
        await asyncio.sleep(0)

    with running(lambda ws: ws.register_anon_request_handler(ECHO, echo)) as server:
        run(body(server.port, server.keys))
    assert unretrieved == []
