"""Incoming streams read with `async for` (quorvane.aio) over loopback: every
chunk in order, the bounded buffer (overflow cancels the stream; with flow
control, reading pauses and resumes), and the ways a stream can end early."""

import asyncio
import threading

import pytest

import _quorvane as q
from conftest import free_port
from endpoints import WAIT
from quorvane import aio

UPLOAD = 0x0F01


def run(coro):
    async def bounded():
        return await asyncio.wait_for(coro, 2 * WAIT)
    return asyncio.run(bounded())


class Recording:
    """A flow control that records its calls."""

    def __init__(self) -> None:
        self.calls: list[str] = []

    def pause_reading(self) -> None:
        self.calls.append("pause")

    def resume_reading(self) -> None:
        self.calls.append("resume")


class Upload:
    """An aio.Server whose stream handler waits for `go`, then reads the
    stream; the client side is a threaded WsClient writing chunks."""

    def __init__(self, max_buffered: int = 64, flow: Recording | None = None) -> None:
        self.keys = q.Crypto.generate_sign_keypair()
        self.server = aio.Server(self.keys)
        self.port = free_port()
        self.flow = flow
        self.max_buffered = max_buffered
        self.read: list[bytes] = []
        self.readers: list[aio.StreamReader] = []
        self.outcome: asyncio.Future[BaseException | None] | None = None
        self.go: asyncio.Event | None = None
        self.server.ws.register_anon_stream_handler(UPLOAD, self._opened)

    def _opened(self, stream: q.CppStream) -> None:  # the server's thread
        loop = self.server._loop_for_handlers()
        reader = aio.StreamReader(stream, loop, self.max_buffered, self.flow)
        self.readers.append(reader)
        loop.call_soon_threadsafe(self.server._spawn, self._read(reader))

    async def _read(self, reader: aio.StreamReader) -> None:
        assert self.go is not None and self.outcome is not None
        await self.go.wait()
        try:
            async for chunk in reader:
                self.read.append(chunk)
        except Exception as e:
            self.outcome.set_result(e)
        else:
            self.outcome.set_result(None)

    async def __aenter__(self) -> "Upload":
        self.outcome = asyncio.get_running_loop().create_future()
        self.go = asyncio.Event()
        await self.server.start(self.port)
        keys = q.KeyPair()
        keys.public_key = self.keys.public_key
        self.client = q.WsClient(keys)
        await asyncio.to_thread(self.client.connect, f"ws://127.0.0.1:{self.port}", WAIT)
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await asyncio.to_thread(self.client.disconnect)
        await self.server.stop()

    async def wait_buffered(self, count: int) -> None:
        while not self.readers or self.readers[0].buffered() < count:
            await asyncio.sleep(0.01)


def test_every_chunk_arrives_in_order_through_the_server_handler():
    async def body() -> None:
        received: list[bytes] = []
        done = asyncio.Event()

        async def read_all(reader: aio.StreamReader) -> None:
            async for chunk in reader:
                received.append(chunk)
            done.set()

        keys = q.Crypto.generate_sign_keypair()
        port = free_port()
        async with aio.Server(keys) as server:
            server.register_stream_handler(UPLOAD, read_all, anonymous=True, max_buffered=256)
            await server.start(port)
            trust = q.KeyPair()
            trust.public_key = keys.public_key
            async with aio.Client(trust) as client:
                await client.connect(f"ws://127.0.0.1:{port}", timeout=WAIT)
                stream = client.ws.start_stream(UPLOAD)
                for i in range(100):
                    stream.write(f"chunk {i:03d}")
                stream.end()
                await asyncio.wait_for(done.wait(), WAIT)
        assert received == [f"chunk {i:03d}".encode() for i in range(100)]
    run(body())


def test_a_reader_that_falls_behind_cancels_the_stream_after_its_buffer():
    async def body() -> None:
        async with Upload(max_buffered=3) as u:
            cancelled = threading.Event()
            stream = u.client.start_stream(UPLOAD)
            stream.set_cancel_handler(cancelled.set)
            for i in range(10):
                stream.write(f"c{i}")
            assert await asyncio.to_thread(cancelled.wait, WAIT)
            assert u.go is not None and u.outcome is not None
            u.go.set()
            error = await u.outcome
            assert isinstance(error, aio.StreamOverflow)
            assert u.read == [b"c0", b"c1", b"c2"]
    run(body())


def test_with_flow_control_reading_pauses_when_full_and_resumes_when_drained():
    async def body() -> None:
        flow = Recording()
        async with Upload(max_buffered=4, flow=flow) as u:
            stream = u.client.start_stream(UPLOAD)
            for i in range(6):
                stream.write(f"c{i}")
            stream.end()
            await u.wait_buffered(6)
            assert flow.calls == ["pause"]
            assert u.go is not None and u.outcome is not None
            u.go.set()
            assert await u.outcome is None
            assert u.read == [f"c{i}".encode() for i in range(6)]
            assert flow.calls == ["pause", "resume"]
    run(body())


@pytest.mark.parametrize("ending, error", [("cancel", aio.StreamCancelled), ("disconnect", aio.StreamClosed)])
def test_a_stream_that_ends_early_raises_in_the_reader(ending, error):
    async def body() -> None:
        async with Upload() as u:
            stream = u.client.start_stream(UPLOAD)
            stream.write("first")
            await u.wait_buffered(1)
            if ending == "cancel":
                stream.cancel()
            else:
                await asyncio.to_thread(u.client.disconnect)
            assert u.go is not None and u.outcome is not None
            u.go.set()
            assert isinstance(await u.outcome, error)
            assert u.read == [b"first"]
    run(body())


def test_client_reads_a_server_stream_and_hears_when_the_server_goes():
    async def body() -> None:
        hellos: asyncio.Queue[q.ConnectionHdl] = asyncio.Queue()
        received: list[bytes] = []
        outcome: asyncio.Future[BaseException | None] = asyncio.get_running_loop().create_future()
        lost = threading.Event()

        async def read(reader: aio.StreamReader) -> None:
            try:
                async for chunk in reader:
                    received.append(chunk)
                    if len(received) == 2:
                        outcome.set_result(None)
            except aio.StreamClosed as e:
                outcome.set_result(e)

        keys = q.Crypto.generate_sign_keypair()
        port = free_port()
        server = aio.Server(keys)
        loop = asyncio.get_running_loop()
        server.ws.register_anon_op_handler(0x0F02, lambda hdl, p: loop.call_soon_threadsafe(hellos.put_nowait, hdl))
        await server.start(port)
        trust = q.KeyPair()
        trust.public_key = keys.public_key
        async with aio.Client(trust, on_disconnect=lost.set) as client:
            client.register_stream_handler(UPLOAD, read)
            await client.connect(f"ws://127.0.0.1:{port}", timeout=WAIT)
            client.send(q.PayloadBuilder(0x0F02).build())
            stream = server.ws.start_stream(await hellos.get(), UPLOAD)
            stream.write("one")
            stream.write("two")
            assert await outcome is None
            outcome = asyncio.get_running_loop().create_future()
            await server.stop()
            assert isinstance(await outcome, aio.StreamClosed)
            assert await asyncio.to_thread(lost.wait, WAIT)
        assert received == [b"one", b"two"]
    run(body())


@pytest.mark.parametrize("reader_side", ["server", "client"])
def test_a_sender_that_outruns_a_slow_reader_is_held_back_not_cancelled(reader_side):
    """Far more chunks than the reader buffers are written before it reads
    one; its stream pauses the connection instead of overflowing, a request
    sent behind the chunks waits its turn, and everything arrives in order."""
    # Within the default message rate burst, which the server enforces.
    chunks = [f"chunk {i:04d}".encode() for i in range(150)]
    max_buffered = 8

    async def body() -> None:
        loop = asyncio.get_running_loop()
        go = asyncio.Event()
        opened = asyncio.Event()
        received: list[bytes] = []
        most_buffered = 0
        outcome: asyncio.Future[BaseException | None] = loop.create_future()
        hellos: asyncio.Queue[q.ConnectionHdl] = asyncio.Queue()

        async def read(reader: aio.StreamReader) -> None:
            nonlocal most_buffered
            opened.set()
            await go.wait()
            try:
                async for chunk in reader:
                    most_buffered = max(most_buffered, reader.buffered() + 1)
                    received.append(chunk)
                    await asyncio.sleep(0)  # a reader with other work to do
            except Exception as e:
                outcome.set_result(e)
            else:
                outcome.set_result(None)

        keys = q.Crypto.generate_sign_keypair()
        port = free_port()
        trust = q.KeyPair()
        trust.public_key = keys.public_key
        async with aio.Server(keys) as server, aio.Client(trust) as client:
            server.ws.register_anon_op_handler(0x0F02, lambda hdl, p: loop.call_soon_threadsafe(hellos.put_nowait, hdl))
            # Answered only once what came before it on the connection was read.
            server.ws.register_anon_request_handler(0x0F03, lambda hdl, r: q.PayloadBuilder(0x0F03).build())
            client.ws.register_request_handler(0x0F03, lambda r: q.PayloadBuilder(0x0F03).build())
            if reader_side == "server":
                server.register_stream_handler(UPLOAD, read, anonymous=True, max_buffered=max_buffered)
            else:
                client.register_stream_handler(UPLOAD, read, max_buffered=max_buffered)
            await server.start(port)
            await client.connect(f"ws://127.0.0.1:{port}", timeout=WAIT)
            client.send(q.PayloadBuilder(0x0F02).build())
            hdl = await asyncio.wait_for(hellos.get(), WAIT)

            def write_all() -> None:  # the writer runs flat out, off the loop
                stream = client.ws.start_stream(UPLOAD) if reader_side == "server" else server.ws.start_stream(hdl, UPLOAD)
                for chunk in chunks:
                    stream.write(chunk.decode())
                stream.end()
            await asyncio.to_thread(write_all)
            await asyncio.wait_for(opened.wait(), WAIT)
            # Behind every chunk, a request to the reading side.
            if reader_side == "server":
                answer = client.request(q.PayloadBuilder(0x0F03).build(), timeout=WAIT)
            else:
                answer = server.request(hdl, q.PayloadBuilder(0x0F03).build(), timeout=WAIT)
            go.set()
            assert await asyncio.wait_for(outcome, WAIT) is None
            assert (await answer).op_code == 0x0F03
        assert received == chunks
        # Paused at max_buffered; what was already on its way still fits.
        assert most_buffered <= 2 * max_buffered
    run(body())


def test_a_handler_that_returns_early_cancels_its_stream_and_lifts_the_pause():
    async def body() -> None:
        loop = asyncio.get_running_loop()
        stop_reading = asyncio.Event()
        full = asyncio.Event()

        async def read_a_little(reader: aio.StreamReader) -> None:
            while reader.buffered() < 4:  # the reader's buffer fills: the connection pauses
                await asyncio.sleep(0.005)
            full.set()
            await stop_reading.wait()
            await reader.__anext__()

        keys = q.Crypto.generate_sign_keypair()
        port = free_port()
        trust = q.KeyPair()
        trust.public_key = keys.public_key
        async with aio.Server(keys) as server:
            server.register_stream_handler(UPLOAD, read_a_little, anonymous=True, max_buffered=4)
            server.ws.register_anon_request_handler(0x0F03, lambda hdl, r: q.PayloadBuilder(0x0F03).build())
            await server.start(port)
            client = q.WsClient(trust)
            await asyncio.to_thread(client.connect, f"ws://127.0.0.1:{port}", WAIT)
            cancelled = threading.Event()
            stream = client.start_stream(UPLOAD)
            stream.set_cancel_handler(cancelled.set)
            for i in range(50):
                stream.write(f"c{i}")
            await asyncio.wait_for(full.wait(), WAIT)
            answer = loop.run_in_executor(None, client.sync_request, q.PayloadBuilder(0x0F03).build(), int(WAIT * 1000))
            stop_reading.set()
            assert (await asyncio.wait_for(answer, WAIT)).op_code == 0x0F03
            assert await asyncio.to_thread(cancelled.wait, WAIT)
            await asyncio.to_thread(client.disconnect)
    run(body())
