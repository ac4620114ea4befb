"""Server and clients in one process, with Python handlers on the I/O threads."""

import threading

import pytest

import _quorvane as q
from endpoints import WAIT, Client, running, text_of, text_payload

ECHO = 1
SILENT = 2  # no handler answers this op code


def echo_handler(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return text_payload(ECHO, "echo:" + reader.read_string())


@pytest.fixture
def echo_server():
    with running(lambda ws: ws.register_anon_request_handler(ECHO, echo_handler)) as server:
        yield server


def test_bad_arguments_raise_type_error(echo_server):
    ws = echo_server.ws
    with pytest.raises(TypeError):
        ws.register_op_handler(70000, lambda h, p: None)
    with pytest.raises(TypeError):
        ws.run(70000)
    with pytest.raises(TypeError):
        ws.send("not a handle", q.Payload())
    with pytest.raises(TypeError):
        ws.async_request(q.ConnectionHdl(), q.Payload(), -1)
    with pytest.raises(TypeError):
        q.WsClient(q.KeyPair()).sync_request(q.Payload(), 2**32)
    with pytest.raises(TypeError):
        q.CppPayloadFuture()


def test_python_made_handle(echo_server):
    hdl = q.ConnectionHdl()
    text = repr(hdl)
    assert text.startswith("<quorvane.ConnectionHdl at ") and text.endswith(">")
    assert text[len("<quorvane.ConnectionHdl at "):-1].isdigit()
    with pytest.raises(q.LogicError) as caught:
        echo_server.ws.send(hdl, q.Payload())
    assert str(caught.value) == "Session not ready for sending data."


def test_open_and_close_handles_are_distinct_objects(echo_server, clients):
    c = echo_server.client().connect(echo_server.port)
    clients.append(c)
    assert echo_server.open_event.wait(WAIT)
    with pytest.raises(q.LogicError) as caught:
        echo_server.ws.get_client_identity(echo_server.opened[0])
    assert str(caught.value) == "Session not found for this connection."
    c.ws.disconnect()
    assert echo_server.close_event.wait(WAIT)
    opened, closed = echo_server.opened[0], echo_server.closed[0]
    assert opened is not closed and opened != closed


def test_requests_sync_and_async(echo_server, clients):
    c = echo_server.client().connect(echo_server.port)
    clients.append(c)
    assert text_of(c.ws.sync_request(text_payload(ECHO, "a"))) == "echo:a"
    assert text_of(c.ws.sync_request(text_payload(ECHO, "b"), 5000)) == "echo:b"
    future = c.ws.async_request(text_payload(ECHO, "c"), timeout_ms=5000)
    response = future.get()
    assert (response.op_code, text_of(response)) == (ECHO, "echo:c")
    # Consumed: reports not ready, and a second get is refused cleanly.
    assert not future.ready() and repr(future) == "<quorvane.CppPayloadFuture ready=False>"
    with pytest.raises(q.LogicError):
        future.get()


def test_future_repr_tracks_readiness(clients):
    release = threading.Event()
    arrived = threading.Event()

    def slow(_hdl, reader):
        arrived.set()
        assert release.wait(WAIT)
        return text_payload(ECHO, reader.read_string())

    with running(lambda ws: ws.register_anon_request_handler(ECHO, slow)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        future = c.ws.async_request(text_payload(ECHO, "x"))
        assert arrived.wait(WAIT)
        assert repr(future) == "<quorvane.CppPayloadFuture ready=False>" and not future.ready()
        release.set()
        response = future.get()
        assert text_of(response) == "x"


def test_ready_after_response_before_get(echo_server, clients):
    c = echo_server.client().connect(echo_server.port)
    clients.append(c)
    future = c.ws.async_request(text_payload(ECHO, "z"))
    c.ws.sync_request(text_payload(ECHO, "after"))  # responses arrive in order
    assert future.ready() and repr(future) == "<quorvane.CppPayloadFuture ready=True>"
    assert text_of(future.get()) == "echo:z"


def test_request_time_limit(echo_server, clients):
    c = echo_server.client().connect(echo_server.port)
    clients.append(c)
    with pytest.raises(q.TimeoutError) as caught:
        c.ws.sync_request(text_payload(SILENT, "x"), 50)
    assert str(caught.value) == "Request timed out"
    assert isinstance(caught.value, TimeoutError)
    with pytest.raises(q.TimeoutError):
        c.ws.async_request(text_payload(SILENT, "y"), 50).get()


def test_zero_time_limit_uses_configured_default(echo_server, clients):
    config = q.Config.with_defaults()
    config.timeouts.request_ms = 100
    c = echo_server.client(config=config).connect(echo_server.port)
    clients.append(c)
    with pytest.raises(q.TimeoutError):
        c.ws.sync_request(text_payload(SILENT, "x"), 0)


def test_disconnect_fails_pending_future(echo_server, clients):
    c = echo_server.client().connect(echo_server.port)
    clients.append(c)
    future = c.ws.async_request(text_payload(SILENT, "x"))
    c.ws.disconnect()
    with pytest.raises(RuntimeError) as caught:
        future.get()
    assert type(caught.value) is RuntimeError and str(caught.value) == "Client disconnected"


@pytest.mark.parametrize(
    "bad_handler",
    [lambda h, r: None, lambda h, r: 42, lambda h, r: 1 / 0],
    ids=["returns-None", "returns-int", "raises"],
)
def test_failing_request_handler_keeps_server_serving(bad_handler, clients, capfd):
    def setup(ws):
        ws.register_anon_request_handler(ECHO, echo_handler)
        ws.register_anon_request_handler(SILENT, bad_handler)

    with running(setup) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        with pytest.raises(q.TimeoutError):
            c.ws.sync_request(text_payload(SILENT, "x"), 300)
        assert text_of(c.ws.sync_request(text_payload(ECHO, "still"), 5000)) == "echo:still"
    assert "[SERVER] Message processing failed: " in capfd.readouterr().err


def test_reader_kept_by_handler_stays_valid(clients):
    kept: list[q.PayloadReader] = []

    def keep(_hdl, reader):
        kept.append(reader)
        return q.Payload()

    with running(lambda ws: ws.register_anon_request_handler(ECHO, keep)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        for i in range(20):
            c.ws.sync_request(q.PayloadBuilder(ECHO).add_param("text%d" % i).add_param(i).build())
    # The request payloads are long gone; the readers still read their own copy,
    # starting after the request id.
    assert [(r.read_string(), r.read_int(), r.has_more()) for r in kept] == [
        ("text%d" % i, i, False) for i in range(20)
    ]


def test_callbacks_run_on_library_threads(clients):
    seen: list[int] = []

    def record(_hdl, reader):
        seen.append(threading.get_ident())
        return q.Payload()

    with running(lambda ws: ws.register_anon_request_handler(ECHO, record)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        c.ws.sync_request(text_payload(ECHO, "x"))
    main = threading.get_ident()
    assert seen and main not in seen
    assert c.callback_threads and main not in c.callback_threads


def test_identity_routing_and_server_requests(clients):
    ident = q.Crypto.generate_sign_keypair()
    presented: list[q.PublicKey] = []
    got_payload = threading.Event()
    received: list[str] = []

    def setup(ws):
        ws.set_client_identity_handler(lambda hdl, key: presented.append(key) or True)
        ws.register_request_handler(ECHO, echo_handler)

    with running(setup) as server:
        c = server.client(identity=ident)
        c.ws.register_op_handler(7, lambda p: (received.append(text_of(p)), got_payload.set()))
        c.ws.register_request_handler(8, lambda r: text_payload(8, "client:" + r.read_string()))
        c.connect(server.port)
        clients.append(c)
        assert presented == [ident.public_key]
        assert text_of(c.ws.sync_request(text_payload(ECHO, "auth"))) == "echo:auth"
        assert server.open_event.wait(WAIT)
        assert server.ws.get_client_identity(server.opened[0]) == ident.public_key

        server.ws.send_to_identity(ident.public_key, text_payload(7, "pushed"))
        assert got_payload.wait(WAIT) and received == ["pushed"]
        response = server.ws.sync_request_to_identity(ident.public_key, text_payload(8, "q1"))
        assert text_of(response) == "client:q1"
        future = server.ws.async_request_to_identity(ident.public_key, text_payload(8, "q2"))
        assert text_of(future.get()) == "client:q2"
        by_hdl = server.ws.async_request(server.opened[0], text_payload(8, "q3"), timeout_ms=5000)
        assert text_of(by_hdl.get()) == "client:q3"
        assert text_of(server.ws.sync_request(server.opened[0], text_payload(8, "q4"))) == "client:q4"


@pytest.mark.parametrize("identity_handler", [lambda hdl, key: False, None], ids=["rejects", "none"])
def test_identity_refused(identity_handler, clients, capfd):
    # The client has its ServerHello (and so its ready callback) before the
    # server decides on the identity; the refusal is the close that follows.
    with running(lambda ws: ws.set_client_identity_handler(identity_handler)) as server:
        c = server.client(identity=q.Crypto.generate_sign_keypair())
        c.connect(server.port, wait_ready=False)
        clients.append(c)
        assert c.disconnected.wait(WAIT)
        with pytest.raises(q.LogicError):
            c.ws.send(q.Payload())
    if identity_handler is None:
        assert "Handshake failed: " in capfd.readouterr().err


def test_client_without_versions_never_ready(echo_server, clients, capfd):
    c = echo_server.client(config=q.Config())
    c.connect(echo_server.port, wait_ready=False)
    clients.append(c)
    assert c.disconnected.wait(WAIT)  # the server refuses the hello
    assert not c.ready.is_set()
    with pytest.raises(q.LogicError):
        c.ws.send(q.Payload())
    assert "Handshake failed: " in capfd.readouterr().err


def test_connect_to_closed_port_reports_through_callback(clients):
    from conftest import free_port

    c = Client(q.Crypto.generate_sign_keypair().public_key)
    clients.append(c)
    assert c.ws.connect(f"ws://127.0.0.1:{free_port()}") is None
    assert c.disconnected.wait(WAIT) and not c.ready.is_set()
    assert threading.get_ident() not in c.callback_threads


def test_client_handler_failure_disconnects_client(echo_server, clients, capfd):
    c = echo_server.client()
    c.ws.register_op_handler(9, lambda p: 1 / 0)
    c.connect(echo_server.port)
    clients.append(c)
    assert echo_server.open_event.wait(WAIT)
    echo_server.ws.send_anonymous(echo_server.opened[0], q.Payload.deserialize([0, 9]))
    assert echo_server.close_event.wait(WAIT)  # the client hung up
    assert "Message processing failed: " in capfd.readouterr().err


def test_concurrent_requests_from_python_threads(clients):
    config = q.Config.with_defaults()
    config.rate_limit.enabled = False  # 240 requests at once exceed the default burst
    with running(lambda ws: ws.register_anon_request_handler(ECHO, echo_handler), config=config) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        run_concurrent_requests(c)


def run_concurrent_requests(c: Client) -> None:
    results: dict[int, list[str]] = {}
    errors: list[BaseException] = []

    def worker(n: int) -> None:
        try:
            results[n] = [text_of(c.ws.sync_request(text_payload(ECHO, f"{n}-{i}"), 10000)) for i in range(40)]
        except BaseException as exc:  # noqa: BLE001 - reported by the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a request thread is stuck"
    assert errors == []
    assert results == {n: [f"echo:{n}-{i}" for i in range(40)] for n in range(6)}


def test_thread_local_state_persists_across_callbacks(clients):
    # Each endpoint thread keeps one Python thread state, so per-thread
    # Python state (threading.local, caches) survives between callbacks.
    local = threading.local()

    def count(_hdl, _reader):
        local.calls = getattr(local, "calls", 0) + 1
        return q.PayloadBuilder(ECHO).add_param(local.calls).build()

    with running(lambda ws: ws.register_anon_request_handler(ECHO, count)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        seen = [q.PayloadReader(c.ws.sync_request(q.Payload.deserialize([0, ECHO]))).read_int() for _ in range(3)]
    assert seen == [1, 2, 3]
