"""A handler that waits for a response of its own endpoint would wait on the
very thread that delivers it. Such a wait raises LogicError at once; the same
calls from other threads behave as before."""

import threading
from collections.abc import Callable, Iterator

import pytest

import _quorvane as q
from endpoints import WAIT, Server, text_of, text_payload

ECHO = 1
POKE = 7  # the payload that makes the other side run a handler

CLIENT_WAIT = "sync_request cannot be called from the client's own handlers."
SERVER_WAIT = "sync_request cannot be called from the server's own handlers."
IDENTITY_WAIT = "sync_request_to_identity cannot be called from the server's own handlers."
FUTURE_WAIT = ("get cannot wait for a response on its endpoint's own thread (in a handler or callback): "
               "that thread delivers the response.")


def echo_reader(reader: q.PayloadReader) -> q.Payload:
    return text_payload(ECHO, reader.read_string())


class Pair:
    """A server and one client with an identity, each answering ECHO, and the
    server's handle of that client."""

    def __init__(self) -> None:
        self.identity = q.Crypto.generate_sign_keypair()
        self.server = Server(lambda ws: ws.register_request_handler(ECHO, lambda _h, r: echo_reader(r)))
        self.client = self.server.client(identity=self.identity)
        self.client.ws.register_request_handler(ECHO, echo_reader)
        self.client.connect(self.server.port)
        # An answered request shows the server has stored the session.
        assert text_of(self.client.ws.sync_request(text_payload(ECHO, "hello"), 5000)) == "hello"
        self.hdl = self.server.opened[0]

    def close(self) -> None:
        self.client.ws.disconnect()
        self.server.ws.stop()

    def run_in_handler(self, side: str, action: Callable[[], object]) -> tuple[str, str]:
        """Runs `action` inside a POKE handler of `side` ("client" or
        "server") and returns ("ok", result) or (error type, message)."""
        outcome: list[tuple[str, str]] = []
        done = threading.Event()

        def handler(*_args: object) -> None:
            try:
                outcome.append(("ok", str(action())))
            except Exception as e:  # reported to the test, not to the endpoint
                outcome.append((type(e).__name__, str(e)))
            done.set()

        if side == "client":
            self.client.ws.register_op_handler(POKE, handler)
            self.server.ws.send(self.hdl, q.PayloadBuilder(POKE).build())
        else:
            self.server.ws.register_op_handler(POKE, handler)
            self.client.ws.send(q.PayloadBuilder(POKE).build())
        assert done.wait(WAIT), "the handler is still waiting"
        return outcome[0]


@pytest.fixture
def pair() -> Iterator[Pair]:
    """A fresh pair for each case, so one that leaves its endpoints stuck
    fails alone."""
    made = Pair()
    yield made
    made.close()


def echo(text: str) -> q.Payload:
    return text_payload(ECHO, text)


@pytest.mark.parametrize("side, wait, message", [
    ("client", lambda p: p.client.ws.sync_request(echo("x")), CLIENT_WAIT),
    ("client", lambda p: p.client.ws.sync_request(echo("x"), 60000), CLIENT_WAIT),
    ("client", lambda p: p.client.ws.async_request(echo("x")).get(), FUTURE_WAIT),
    ("server", lambda p: p.server.ws.sync_request(p.hdl, echo("x")), SERVER_WAIT),
    ("server", lambda p: p.server.ws.async_request(p.hdl, echo("x")).get(), FUTURE_WAIT),
    ("server", lambda p: p.server.ws.async_request(p.hdl, echo("x"), 60000).get(), FUTURE_WAIT),
    ("server", lambda p: p.server.ws.sync_request_to_identity(p.identity.public_key, echo("x")),
     IDENTITY_WAIT),
    ("server", lambda p: p.server.ws.async_request_to_identity(p.identity.public_key, echo("x")).get(),
     FUTURE_WAIT),
], ids=["client-sync", "client-sync-limit", "client-get", "server-sync", "server-get", "server-get-limit",
        "server-sync-identity", "server-get-identity"])
def test_waiting_on_the_own_thread_raises_logic_error(pair, side, wait, message):
    assert pair.run_in_handler(side, lambda: wait(pair)) == ("LogicError", message)
    # The endpoint is unharmed, and other threads wait as before.
    assert text_of(pair.client.ws.sync_request(echo("client after"), 5000)) == "client after"
    assert text_of(pair.server.ws.sync_request(pair.hdl, echo("server after"))) == "server after"


def test_a_future_that_is_ready_can_be_read_in_a_handler(pair):
    future = pair.client.ws.async_request(echo("early"))
    assert text_of(pair.client.ws.sync_request(echo("after it"), 5000)) == "after it"
    assert future.ready()  # answers arrive in order
    assert pair.run_in_handler("client", lambda: text_of(future.get())) == ("ok", "early")


def test_an_own_thread_get_leaves_the_future_usable_from_elsewhere(pair):
    futures: list[q.CppPayloadFuture] = []

    def request_and_wait() -> object:
        futures.append(pair.server.ws.async_request(pair.hdl, echo("later")))
        return futures[0].get()

    assert pair.run_in_handler("server", request_and_wait)[0] == "LogicError"
    assert text_of(futures[0].get()) == "later"
