"""The benchmarks' pure-Python client and server (bench/pure_python) against the
library's own endpoints, over loopback: handshakes under V1_1 and V1_0, with and
without a client identity, requests both ways and streams, so that the Python
benchmark compares stacks that speak the same protocol."""

import asyncio
import sys
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import Future
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
from websockets.exceptions import ConnectionClosed

import _quorvane as q
from endpoints import WAIT, running

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import pure_python as pp  # noqa: E402
from pure_python.payload import Reader  # noqa: E402

ECHO = 0x0100   # client to server: answered with a tag naming the session kind, then the request bytes
ASK = 0x0200    # server to client: answered with "<side>:" and the request bytes
UPLOAD = 0x0300  # stream op code
CHUNKS = [b"first", bytes(range(256)) * 64, b""]  # one chunk is 16 KiB, one is empty

# Every handshake both ways: (versions the client lists, version agreed, client proves an identity).
every_handshake = pytest.mark.parametrize("versions, expected_version, with_identity", [
    pytest.param(versions, agreed, with_identity, id=f"{name}-{'identity' if with_identity else 'anonymous'}")
    for versions, agreed, name in [((pp.V1_1, pp.V1_0), pp.V1_1, "V1_1"), ((pp.V1_0,), pp.V1_0, "V1_0")]
    for with_identity in (False, True)
])


def key_bytes(key: q.PublicKey) -> bytes:
    return bytes(key.data)


def versions_config(versions: tuple[int, ...]) -> q.Config:
    config = q.Config.with_defaults()
    config.supported_versions = list(versions)
    return config


class StreamRecord:
    """The streams a server was given, their data, and whether it ended its side."""

    def __init__(self) -> None:
        self.stream_op_codes: list[int | None] = []
        self.stream_data: list[bytes] = []
        self.stream_ended = threading.Event()

    def check(self, agreed_version: int) -> None:
        assert self.stream_ended.is_set()
        assert self.stream_data == CHUNKS
        # Under V1_0 the stream-start carries no op code, so it reaches the generic handler.
        expected: list[int | None] = [UPLOAD] if agreed_version == pp.V1_1 else [None]
        assert self.stream_op_codes == expected


# ------------------------------------------------------------ pure client, library server

class LibraryServerRecord(StreamRecord):
    """What the library server saw: identities, the handle of the last request, streams."""

    def __init__(self) -> None:
        super().__init__()
        self.identities: list[bytes] = []
        self.hdl: q.ConnectionHdl | None = None

    def setup(self, ws: q.WsServer) -> None:
        ws.set_client_identity_handler(self.admit)
        ws.register_request_handler(ECHO, self.echo(b"auth:"))
        ws.register_anon_request_handler(ECHO, self.echo(b"anon:"))
        # The op-specific handlers see streams that carry the op code (V1_1), the
        # incoming-stream handler those that do not (V1_0).
        ws.register_stream_handler(UPLOAD, self.on_stream)
        ws.register_anon_stream_handler(UPLOAD, self.on_stream)
        ws.register_incoming_stream_handler(self.on_stream)

    def admit(self, _hdl: q.ConnectionHdl, key: q.PublicKey) -> bool:
        self.identities.append(key_bytes(key))
        return True

    def echo(self, tag: bytes) -> Callable[[q.ConnectionHdl, q.PayloadReader], q.Payload]:
        def handler(hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
            self.hdl = hdl
            return q.PayloadBuilder(ECHO).add_param(tag + bytes(reader.read_bytes())).build()
        return handler

    def on_stream(self, stream: q.CppStream) -> None:
        self.stream_op_codes.append(stream.get_op_code())
        stream.set_data_handler(lambda chunk: self.stream_data.append(bytes(chunk)))

        def ended() -> None:
            stream.end()
            self.stream_ended.set()
        stream.set_end_handler(ended)


async def pure_client_session(port: int, server_public: bytes, versions: tuple[int, ...],
                              identity: pp.SigningKeys | None, seen: LibraryServerRecord,
                              server: q.WsServer) -> dict[str, Any]:
    handlers = pp.Handlers()
    handlers.requests[ASK] = lambda _peer, r: pp.Payload(ASK, pp.record(b"pure:" + r.read_bytes()))
    client = await pp.PureClient.connect(f"ws://127.0.0.1:{port}", server_public, identity=identity,
                                         versions=versions, handlers=handlers, timeout=WAIT)
    async with client:
        out: dict[str, Any] = {"version": client.peer.version}
        answer = await client.peer.request(pp.Payload(ECHO, pp.record(b"ping")), timeout=WAIT)
        out["echo"] = Reader(answer.parameters).read_bytes()

        asked = q.PayloadBuilder(ASK).add_param(b"from library").build()
        assert seen.hdl is not None
        future = server.async_request(seen.hdl, asked, int(WAIT * 1000))
        reply = await asyncio.to_thread(future.get)
        out["asked"] = bytes(q.PayloadReader(reply).read_bytes())

        ended = asyncio.Event()
        stream = await client.peer.start_stream(UPLOAD)
        stream.on_end = ended.set
        for chunk in CHUNKS:
            await stream.write(chunk)
        await stream.end()
        async with asyncio.timeout(WAIT):
            await ended.wait()  # the server ends its side once it has seen ours end
        out["stream_id"] = stream.stream_id
    return out


@every_handshake
def test_pure_client_against_library_server(versions, expected_version, with_identity):
    seen = LibraryServerRecord()
    identity = pp.SigningKeys.generate() if with_identity else None
    with running(seen.setup) as server:
        out = asyncio.run(pure_client_session(server.port, key_bytes(server.keys.public_key), versions,
                                              identity, seen, server.ws))
    assert out["version"] == expected_version
    assert out["echo"] == (b"auth:ping" if with_identity else b"anon:ping")
    assert seen.identities == ([identity.public] if identity else [])
    assert out["asked"] == b"pure:from library"
    assert out["stream_id"] == 0  # the client's first stream
    seen.check(expected_version)


def test_pure_client_refuses_a_server_with_another_key():
    with running() as server:
        async def attempt() -> None:
            await pp.PureClient.connect(f"ws://127.0.0.1:{server.port}", pp.SigningKeys.generate().public,
                                        timeout=WAIT)
        with pytest.raises(pp.ProtocolError, match="Server's signature for its ephemeral key is invalid."):
            asyncio.run(attempt())


def test_library_server_refuses_a_pure_client_without_a_common_version():
    with running(config=versions_config((q.V1_1,))) as server:
        async def attempt() -> None:
            await pp.PureClient.connect(f"ws://127.0.0.1:{server.port}", key_bytes(server.keys.public_key),
                                        versions=(pp.V1_0,), timeout=WAIT)
        with pytest.raises(ConnectionClosed) as refused:
            asyncio.run(attempt())
    assert refused.value.rcvd is not None
    assert (refused.value.rcvd.code, refused.value.rcvd.reason) == (1008, "Handshake error")


# ------------------------------------------------------------ library client, pure server

class PureServerThread:
    """A PureServer on an event loop of its own thread; `call` runs a coroutine there."""

    def __init__(self, setup: Callable[[pp.PureServer], None]) -> None:
        self.keys = pp.SigningKeys.generate()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        async def start() -> tuple[pp.PureServer, int]:
            server = pp.PureServer(self.keys)
            setup(server)
            return server, await server.start()
        self.server, self.port = self.call(start())

    def call(self, coroutine: Any) -> Any:
        future: Future[Any] = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
        return future.result(WAIT)

    def close(self) -> None:
        try:
            self.call(self.server.close())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(WAIT)
            self.loop.close()


@contextmanager
def pure_server(setup: Callable[[pp.PureServer], None]) -> Iterator[PureServerThread]:
    server = PureServerThread(setup)
    try:
        yield server
    finally:
        server.close()


class PureServerRecord(StreamRecord):
    """What the pure server saw: the streams it was given and their data."""

    def setup(self, server: pp.PureServer) -> None:
        def echo(peer: pp.Peer, reader: Reader) -> pp.Payload:
            tag = b"auth:" if peer.identity is not None else b"anon:"
            return pp.Payload(ECHO, pp.record(tag + reader.read_bytes()))
        server.handlers.requests[ECHO] = echo
        server.handlers.streams[UPLOAD] = self.on_stream
        server.handlers.incoming_stream = self.on_stream

    def on_stream(self, stream: pp.Stream) -> None:
        self.stream_op_codes.append(stream.op_code)
        stream.on_data = self.stream_data.append

        async def ended() -> None:
            await stream.end()
            self.stream_ended.set()
        stream.on_end = ended


@every_handshake
def test_library_client_against_pure_server(versions, expected_version, with_identity):
    seen = PureServerRecord()
    identity = q.Crypto.generate_sign_keypair() if with_identity else None
    with pure_server(seen.setup) as server:
        pinned = q.PublicKey()
        pinned.data = list(server.keys.public)
        trusted = q.KeyPair()
        trusted.public_key = pinned
        with q.WsClient(trusted, versions_config(versions)) as client:
            if identity is not None:
                client.set_client_identity(identity)
            client.register_request_handler(
                ASK, lambda r: q.PayloadBuilder(ASK).add_param(b"library:" + bytes(r.read_bytes())).build())
            client.connect(f"ws://127.0.0.1:{server.port}", WAIT)

            answer = client.sync_request(q.PayloadBuilder(ECHO).add_param(b"ping").build(), int(WAIT * 1000))
            assert bytes(q.PayloadReader(answer).read_bytes()) == (b"auth:ping" if identity else b"anon:ping")

            (peer,) = server.server.peers
            assert peer.version == expected_version
            assert peer.identity == (key_bytes(identity.public_key) if identity else None)
            reply = server.call(peer.request(pp.Payload(ASK, pp.record(b"from pure")), timeout=WAIT))
            assert Reader(reply.parameters).read_bytes() == b"library:from pure"

            ended = threading.Event()
            stream = client.start_stream(UPLOAD)
            stream.set_end_handler(ended.set)
            for chunk in CHUNKS:
                stream.write(chunk)
            stream.end()
            assert ended.wait(WAIT), "the pure server's end of the stream did not arrive"
    seen.check(expected_version)


def test_library_client_refuses_a_pure_server_with_another_key():
    with pure_server(lambda _server: None) as server:
        trusted = q.KeyPair()
        trusted.public_key = q.Crypto.generate_sign_keypair().public_key
        with q.WsClient(trusted) as client:
            with pytest.raises(q.ServerVerificationError):
                client.connect(f"ws://127.0.0.1:{server.port}", WAIT)
