"""Helpers for the end-to-end tests: a running server and ready clients."""

import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import _quorvane as q
from conftest import free_port

WAIT = 10.0  # upper bound for any single event in these tests, in seconds


class Client:
    """A WsClient plus events for its ready and disconnect callbacks."""

    def __init__(self, server_public: q.PublicKey, config: q.Config | None = None,
                 identity: q.KeyPair | None = None) -> None:
        keys = q.KeyPair()
        keys.public_key = server_public
        self.ws = q.WsClient(keys) if config is None else q.WsClient(keys, config)
        if identity is not None:
            self.ws.set_client_identity(identity)
        self.ready = threading.Event()
        self.disconnected = threading.Event()
        self.callback_threads: list[int] = []
        self.ws.set_on_ready_callback(self._on_ready)
        self.ws.set_on_disconnect_callback(self._on_disconnect)

    def _on_ready(self) -> None:
        self.callback_threads.append(threading.get_ident())
        self.ready.set()

    def _on_disconnect(self) -> None:
        self.callback_threads.append(threading.get_ident())
        self.disconnected.set()

    def connect(self, port: int, wait_ready: bool = True) -> "Client":
        uri = f"ws://127.0.0.1:{port}"
        if wait_ready:
            self.ws.connect(uri, WAIT)  # returns ready, or raises why not
        else:
            self.ws.connect(uri)
        return self


class Server:
    """A running WsServer with its signing keys and the port it listens on."""

    def __init__(self, setup: Callable[[q.WsServer], None] | None = None,
                 config: q.Config | None = None) -> None:
        self.keys = q.Crypto.generate_sign_keypair()
        self.ws = q.WsServer(self.keys) if config is None else q.WsServer(self.keys, config)
        self.opened: list[q.ConnectionHdl] = []
        self.closed: list[q.ConnectionHdl] = []
        self.open_event = threading.Event()
        self.close_event = threading.Event()
        self.ws.set_on_open_callback(self._on_open)
        self.ws.set_on_close_callback(self._on_close)
        if setup is not None:
            setup(self.ws)
        self.port = free_port()
        self.ws.run(self.port)  # returns once the port is bound

    def _on_open(self, hdl: q.ConnectionHdl) -> None:
        self.opened.append(hdl)
        self.open_event.set()

    def _on_close(self, hdl: q.ConnectionHdl) -> None:
        self.closed.append(hdl)
        self.close_event.set()

    def client(self, **kwargs) -> Client:
        return Client(self.keys.public_key, **kwargs)


@contextmanager
def running(setup: Callable[[q.WsServer], None] | None = None, **kwargs) -> Iterator[Server]:
    server = Server(setup, **kwargs)
    try:
        yield server
    finally:
        server.ws.stop()


def text_payload(op: int, text: str) -> q.Payload:
    return q.PayloadBuilder(op).add_param(text).build()


def text_of(payload: q.Payload) -> str:
    return q.PayloadReader(payload).read_string()
