"""Streams both ways, endpoint lifetimes and failing connection callbacks."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _quorvane as q
from conftest import free_port
from endpoints import WAIT, Client, running, text_payload

STREAM_OP = 40


class Collector:
    """Data handler and end handler for one stream, with an event at the end."""

    def __init__(self) -> None:
        self.chunks: list[list[int]] = []
        self.ended = threading.Event()
        self.cancelled = threading.Event()

    def attach(self, stream: q.CppStream) -> None:
        stream.set_data_handler(self.chunks.append)
        stream.set_end_handler(self.ended.set)
        stream.set_cancel_handler(self.cancelled.set)


@pytest.fixture
def stream_server():
    accepted: list[q.CppStream] = []
    collector = Collector()
    arrived = threading.Event()

    def on_stream(stream: q.CppStream) -> None:
        accepted.append(stream)
        collector.attach(stream)
        arrived.set()

    with running(lambda ws: ws.register_anon_stream_handler(STREAM_OP, on_stream)) as server:
        server.accepted, server.collector, server.arrived = accepted, collector, arrived
        yield server


def test_client_to_server_stream(stream_server):
    c = stream_server.client().connect(stream_server.port)
    try:
        stream = c.ws.start_stream(STREAM_OP)
        assert stream.get_op_code() == STREAM_OP
        chunks = [b"first", "second", bytearray(b"\x00\xff")]
        for chunk in chunks:
            stream.write(chunk)
        stream.end()
        assert stream_server.collector.ended.wait(WAIT)
        assert stream_server.arrived.is_set()
        remote = stream_server.accepted[0]
        assert remote.get_stream_id() == stream.get_stream_id() and remote.get_op_code() == STREAM_OP
        assert stream_server.collector.chunks == [list(b"first"), list(b"second"), [0, 255]]
    finally:
        c.ws.disconnect()


def test_server_to_client_stream_and_cancel(stream_server):
    received = Collector()
    incoming: list[q.CppStream] = []

    def on_incoming(stream: q.CppStream) -> None:
        incoming.append(stream)
        received.attach(stream)

    c = stream_server.client()
    c.ws.register_incoming_stream_handler(on_incoming)
    c.connect(stream_server.port)
    try:
        assert stream_server.open_event.wait(WAIT)
        stream = stream_server.ws.start_stream(stream_server.opened[0])
        assert stream.get_op_code() is None
        stream.write(b"abc")
        stream.cancel()
        assert received.cancelled.wait(WAIT)
        assert received.chunks == [list(b"abc")]
        # The handler's stream object stays usable after the callback returned.
        assert incoming[0].get_stream_id() == stream.get_stream_id()
    finally:
        c.ws.disconnect()


def test_stream_throughput_reassembles_in_order(stream_server):
    c = stream_server.client().connect(stream_server.port)
    try:
        stream = c.ws.start_stream(STREAM_OP)
        data = bytes(range(256)) * 16
        for i in range(0, len(data), 512):
            stream.write(data[i:i + 512])
        stream.end()
        assert stream_server.collector.ended.wait(WAIT)
        assert bytes(b for chunk in stream_server.collector.chunks for b in chunk) == data
    finally:
        c.ws.disconnect()


def test_failing_connection_callbacks_do_not_stop_the_server(capfd):
    def setup(ws):
        ws.set_on_open_callback(lambda hdl: 1 / 0)
        ws.register_anon_request_handler(1, lambda hdl, r: text_payload(1, "ok"))

    with running(setup) as server:  # setup replaces the helper's open callback before run()
        for _ in range(2):
            c = server.client().connect(server.port)
            try:
                assert q.PayloadReader(c.ws.sync_request(text_payload(1, "x"), 5000)).read_string() == "ok"
            finally:
                c.ws.disconnect()
    err = capfd.readouterr().err
    assert "[SERVER] Callback failed: " in err and "ZeroDivisionError" in err


def test_failing_disconnect_callback_is_reported(capfd):
    called = threading.Event()

    def on_disconnect():
        called.set()
        raise ValueError("from the disconnect callback")

    c = Client(q.Crypto.generate_sign_keypair().public_key)
    c.ws.set_on_disconnect_callback(on_disconnect)
    c.ws.connect(f"ws://127.0.0.1:{free_port()}")
    assert called.wait(WAIT)
    c.ws.disconnect()
    err = capfd.readouterr().err
    assert "[Quorvane] Warning: disconnect callback failed: ValueError: from the disconnect callback" in err


def test_dropping_server_while_callbacks_run_does_not_deadlock():
    count = 0
    flowing = threading.Event()

    def on_payload(_hdl, _payload):
        nonlocal count
        count += 1
        if count >= 5:
            flowing.set()

    config = q.Config.with_defaults()
    config.rate_limit.enabled = False
    keys = q.Crypto.generate_sign_keypair()
    ws = q.WsServer(keys, config)  # nothing else refers to it
    ws.set_anon_default_payload_handler(on_payload)
    port = free_port()
    ws.run(port)
    c = Client(keys.public_key).connect(port)
    stop_sending = threading.Event()

    def flood():
        while not stop_sending.is_set():
            try:
                c.ws.send(text_payload(3, "x"))
            except RuntimeError:
                return

    sender = threading.Thread(target=flood)
    sender.start()
    try:
        assert flowing.wait(WAIT)
        # The last reference goes while the server thread keeps wanting the
        # interpreter lock for the next callback: destruction must not wait
        # for that thread while holding the lock.
        del ws
        assert c.disconnected.wait(WAIT)  # the server really went away
    finally:
        stop_sending.set()
        sender.join(WAIT)
        c.ws.disconnect()
    assert not sender.is_alive()


def test_dropping_client_while_callbacks_run_does_not_deadlock():
    count = 0
    flowing = threading.Event()

    def on_payload(_payload):
        nonlocal count
        count += 1
        if count >= 5:
            flowing.set()

    config = q.Config.with_defaults()
    config.rate_limit.enabled = False
    with running(config=config) as server:
        keys = q.KeyPair()
        keys.public_key = server.keys.public_key
        ws = q.WsClient(keys)  # nothing else refers to it
        ws.set_default_payload_handler(on_payload)
        ws.connect(f"ws://127.0.0.1:{server.port}", WAIT)
        assert server.open_event.wait(WAIT)
        hdl = server.opened[0]
        stop_sending = threading.Event()

        def flood():
            while not stop_sending.is_set():
                try:
                    server.ws.send_anonymous(hdl, text_payload(3, "x"))
                except RuntimeError:
                    return

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            assert flowing.wait(WAIT)
            del ws  # joins the client's I/O thread, which keeps wanting the lock
            assert server.close_event.wait(WAIT)
        finally:
            stop_sending.set()
            sender.join(WAIT)
        assert not sender.is_alive()


def test_exit_with_running_endpoints_terminates():
    script = textwrap.dedent(
        """
        import sys, threading
        sys.path.insert(0, %r)
        import _quorvane as q
        from endpoints import Server
        server = Server(lambda ws: ws.set_anon_default_payload_handler(lambda h, p: None))
        client = server.client().connect(server.port)
        client.ws.send(q.Payload())
        print("running", flush=True)
        """
    ) % (os.path.dirname(os.path.abspath(__file__)),)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "running"


def test_clearing_a_data_handler_drops_data():
    chunks: list[list[int]] = []
    ended = threading.Event()

    def on_stream(stream: q.CppStream) -> None:
        stream.set_data_handler(chunks.append)
        stream.set_data_handler(None)
        stream.set_end_handler(ended.set)

    with running(lambda ws: ws.register_anon_stream_handler(STREAM_OP, on_stream)) as server:
        c = server.client().connect(server.port)
        try:
            stream = c.ws.start_stream(STREAM_OP)
            stream.write(b"dropped")
            stream.end()
            assert ended.wait(WAIT)
        finally:
            c.ws.disconnect()
    assert chunks == []
