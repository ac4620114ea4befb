"""Connecting in one call with a typed failure, `with` blocks for both
endpoints, and the package version."""

import importlib.metadata
import math
import pathlib
import socket
import threading
import time
from collections.abc import Iterator

import pytest

import _quorvane as q
import quorvane
from conftest import free_port
from endpoints import WAIT, running, text_of, text_payload

ECHO = 1


def echo(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return text_payload(ECHO, reader.read_string())


def client_for(server_public: q.PublicKey) -> q.WsClient:
    keys = q.KeyPair()
    keys.public_key = server_public
    return q.WsClient(keys)


def endpoint_threads() -> dict[int, str]:
    """This process's endpoint threads (the library names them), by id."""
    found = {}
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue  # the thread ended while we looked
        if name in ("qv-server-io", "qv-client-io"):
            found[int(task.name)] = name
    return found


def threads_gone(tids: set[int], limit: float = WAIT) -> bool:
    """Whether these threads have left /proc within the limit. A joined thread
    can linger there for a moment after the join returns (the kernel wakes the
    joiner before it removes the task), and nothing signals its removal, so
    this looks every few milliseconds."""
    deadline = time.monotonic() + limit
    while set(endpoint_threads()) & tids:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


@pytest.fixture
def echo_server() -> Iterator:
    def setup(ws: q.WsServer) -> None:
        ws.register_anon_request_handler(ECHO, echo)

    with running(setup) as server:
        yield server


@pytest.fixture
def silent_listener() -> Iterator[int]:
    """A TCP port that accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


def test_connect_returns_once_ready(echo_server):
    ready = threading.Event()
    with client_for(echo_server.keys.public_key) as client:
        client.set_on_ready_callback(ready.set)
        assert client.connect(f"ws://127.0.0.1:{echo_server.port}", timeout=WAIT) is None
        assert ready.is_set()  # the ready callback ran before connect returned
        assert text_of(client.sync_request(text_payload(ECHO, "hi"), 5000)) == "hi"


def test_unreachable_server(echo_server):
    client = client_for(echo_server.keys.public_key)
    with pytest.raises(q.ServerUnreachable, match="^Server unreachable: Connection refused$"):
        client.connect(f"ws://127.0.0.1:{free_port()}", WAIT)
    # The client is left disconnected and can connect elsewhere.
    client.connect(f"ws://127.0.0.1:{echo_server.port}", WAIT)
    assert text_of(client.sync_request(text_payload(ECHO, "later"), 5000)) == "later"
    client.disconnect()


def test_server_key_that_does_not_verify(echo_server, capfd):
    client = client_for(q.Crypto.generate_sign_keypair().public_key)
    with pytest.raises(q.ServerVerificationError) as caught:
        client.connect(f"ws://127.0.0.1:{echo_server.port}", WAIT)
    assert str(caught.value) == ("Server verification failed: "
                                 "Server's signature for its ephemeral key is invalid.")
    with pytest.raises(q.LogicError, match="Session not ready"):
        client.send(q.Payload())
    capfd.readouterr()


def test_refusal_carries_the_close_code_and_reason():
    config = q.Config.with_defaults()
    config.connection_limits.max_total = 1
    with running(config=config) as full:
        with client_for(full.keys.public_key) as first:
            first.connect(f"ws://127.0.0.1:{full.port}", WAIT)
            second = client_for(full.keys.public_key)
            with pytest.raises(q.ServerRefused) as caught:
                second.connect(f"ws://127.0.0.1:{full.port}", WAIT)
    refused = caught.value
    assert (refused.code, refused.reason) == (1008, "Max connections reached")
    assert str(refused) == "Server refused the connection (1008 Max connections reached)"


def test_no_handshake_in_time(silent_listener):
    client = client_for(q.Crypto.generate_sign_keypair().public_key)
    with pytest.raises(q.ConnectTimeout, match="^Connect timed out$"):
        client.connect(f"ws://127.0.0.1:{silent_listener}", 0.2)


@pytest.mark.parametrize("error, older", [
    (q.ServerUnreachable, RuntimeError),
    (q.ServerVerificationError, RuntimeError),
    (q.ServerRefused, RuntimeError),
    (q.ConnectTimeout, q.TimeoutError),
    (q.ConnectTimeout, TimeoutError),
])
def test_connect_errors_are_caught_by_older_except_clauses(error, older):
    assert issubclass(error, older)
    assert getattr(quorvane, error.__name__) is error


@pytest.mark.parametrize("timeout", [0, -1.0, math.nan, math.inf])
def test_connect_timeout_must_be_a_positive_number(echo_server, timeout):
    client = client_for(echo_server.keys.public_key)
    with pytest.raises(q.InvalidArgument):
        client.connect(f"ws://127.0.0.1:{echo_server.port}", timeout)


def test_begin_connect_reports_each_outcome_once_on_the_client_thread(echo_server):
    outcomes: list[tuple[BaseException | None, int]] = []
    done = threading.Event()

    def on_outcome(error: BaseException | None) -> None:
        outcomes.append((error, threading.get_ident()))
        done.set()

    with client_for(echo_server.keys.public_key) as client:
        client.begin_connect(f"ws://127.0.0.1:{echo_server.port}", on_outcome)
        assert done.wait(WAIT)
        assert text_of(client.sync_request(text_payload(ECHO, "x"), 5000)) == "x"
        done.clear()
        client.begin_connect(f"ws://127.0.0.1:{free_port()}", on_outcome)
        assert done.wait(WAIT)
    assert outcomes[0][0] is None
    assert isinstance(outcomes[1][0], q.ServerUnreachable)
    assert len(outcomes) == 2
    assert threading.get_ident() not in {thread for _, thread in outcomes}


def test_begin_connect_ended_by_disconnect(silent_listener):
    outcomes: list[BaseException | None] = []
    client = client_for(q.Crypto.generate_sign_keypair().public_key)
    client.begin_connect(f"ws://127.0.0.1:{silent_listener}", outcomes.append)
    client.disconnect()  # reports the outcome before it returns
    assert len(outcomes) == 1 and type(outcomes[0]) is RuntimeError
    assert str(outcomes[0]) == "Client disconnected"


def test_failing_outcome_callback_is_reported(echo_server, capfd):
    called = threading.Event()

    def on_outcome(_error: BaseException | None) -> None:
        called.set()
        raise ValueError("from the outcome callback")

    with client_for(echo_server.keys.public_key) as client:
        client.begin_connect(f"ws://127.0.0.1:{echo_server.port}", on_outcome)
        assert called.wait(WAIT)
        # The client is ready all the same.
        assert text_of(client.sync_request(text_payload(ECHO, "fine"), 5000)) == "fine"
    assert ("[Quorvane] Warning: connect callback failed: ValueError: from the outcome callback"
            in capfd.readouterr().err)


def test_with_blocks_end_both_endpoints_even_when_the_block_raises():
    before = endpoint_threads()
    keys = q.Crypto.generate_sign_keypair()
    port = free_port()
    with pytest.raises(ZeroDivisionError):
        with q.WsServer(keys) as server:
            # Handlers that refer to their own endpoints: cycles that the
            # garbage collector cannot see. Only an explicit end frees them.
            server.register_anon_request_handler(ECHO, lambda h, r: (server, echo(h, r))[1])
            server.run(port)
            with client_for(keys.public_key) as client:
                client.set_default_payload_handler(lambda p: client.send(p))
                client.connect(f"ws://127.0.0.1:{port}", WAIT)
                assert text_of(client.sync_request(text_payload(ECHO, "in"), 5000)) == "in"
                started = {tid: name for tid, name in endpoint_threads().items() if tid not in before}
                assert sorted(started.values()) == ["qv-client-io", "qv-server-io"]
                1 / 0
    assert threads_gone(set(started))
    with pytest.raises(q.LogicError, match="Session not ready"):
        client.send(q.Payload())
    with pytest.raises(q.ServerUnreachable):
        client_for(keys.public_key).connect(f"ws://127.0.0.1:{port}", WAIT)


def test_with_returns_the_endpoint_and_tolerates_an_earlier_end(echo_server):
    with q.WsServer(q.Crypto.generate_sign_keypair()) as never_run:
        assert isinstance(never_run, q.WsServer)
    with client_for(echo_server.keys.public_key) as client:
        assert isinstance(client, q.WsClient)
        client.connect(f"ws://127.0.0.1:{echo_server.port}", WAIT)
        client.disconnect()


def test_version_comes_from_the_version_file():
    root = pathlib.Path(__file__).resolve().parents[2]
    version = (root / "VERSION").read_text().strip()
    assert q.__version__ == version
    assert quorvane.__version__ == version
    assert importlib.metadata.version("quorvane") == version
