"""The endpoints' metrics() snapshots, their Prometheus exposition through
quorvane.metrics, drain(), and `quorvane serve --metrics` / --drain-timeout."""

import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import _quorvane as q
import pytest
from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.parser import text_string_to_metric_families

from cli_helpers import Served, assert_one_error, keygen, run_cli, serving
from conftest import free_port
from endpoints import WAIT, Server, running
from nats_fixture import nats  # noqa: F401  (the fixture)
from test_cli_cluster import setup  # noqa: F401  (the fixture)
from test_cluster import ECHO as ECHO_OP, Member, cluster_config, first_text, sees, text
from quorvane.metrics import ClientCollector, MetricsListener, ServerCollector

ECHO = 0x0C01
DEFER = 0x0C02


def samples(registry: CollectorRegistry) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    text = generate_latest(registry).decode()
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def echo(ws: q.WsServer) -> None:
    ws.register_anon_request_handler(ECHO, lambda hdl, reader: q.PayloadBuilder(ECHO).build())


def test_snapshots_count_requests_and_connections() -> None:
    with running(echo) as server:
        client = server.client().connect(server.port)
        for _ in range(3):
            client.ws.sync_request(q.PayloadBuilder(ECHO).build(), 5000)
        # No handler: never answered. The future ends when the watchdog fails
        # the request, which is when it is counted.
        with pytest.raises(q.TimeoutError):
            client.ws.async_request(q.PayloadBuilder(0x0C0F).build(), 50).get()
        m = server.ws.metrics()
        assert m["connections_open"] == {"authenticated": 0, "anonymous": 1, "pending": 0}
        assert m["handshakes"]["ok"] == 1
        assert m["requests_handled"]["ok"] == 3
        assert m["requests_handled_latency"]["count"] == 3
        assert m["cluster"] is None
        c = client.ws.metrics()
        assert c["state"] == "connected"
        assert c["requests"]["ok"] == 3 and c["requests"]["timeout"] == 1
        assert c["request_latency"]["count"] == 4
        client.ws.disconnect()
        assert client.ws.metrics()["state"] == "disconnected"


def test_collectors_expose_the_snapshots_in_the_text_format() -> None:
    with running(echo) as server:
        client = server.client().connect(server.port)
        for _ in range(2):
            client.ws.sync_request(q.PayloadBuilder(ECHO).build(), 5000)
        registry = CollectorRegistry()
        registry.register(ServerCollector(server.ws))
        registry.register(ClientCollector(client.ws))
        s = samples(registry)
        assert s[("quorvane_requests_handled_total", (("outcome", "ok"),))] == 2
        assert s[("quorvane_connections_open", (("kind", "anonymous"),))] == 1
        assert s[("quorvane_handshake_versions_total", (("version", "1.1"),))] == 1
        assert s[("quorvane_request_handling_seconds_count", ())] == 2
        assert s[("quorvane_request_handling_seconds_bucket", (("le", "+Inf"),))] == 2
        assert s[("quorvane_closes_total", (("reason", "Server shutdown"),))] == 0
        assert s[("quorvane_client_requests_total", (("outcome", "ok"),))] == 2
        assert s[("quorvane_client_state", (("state", "connected"),))] == 1
        assert s[("quorvane_draining", ())] == 0
        # Nothing is labelled by address or identity.
        labels = {name for (_, pairs) in s for name, _ in pairs}
        assert labels <= {"kind", "reason", "outcome", "version", "le", "state"}


def test_drain_finishes_a_deferred_request_then_stops() -> None:
    held: list[q.Responder] = []
    taken = threading.Event()

    def setup(ws: q.WsServer) -> None:
        def defer(hdl: q.ConnectionHdl, reader: q.PayloadReader, responder: q.Responder) -> None:
            held.append(responder)
            taken.set()
        ws.register_anon_deferred_request_handler(DEFER, defer)

    with running(setup) as server:
        client = server.client().connect(server.port)
        future = client.ws.async_request(q.PayloadBuilder(DEFER).build(), 10000)
        assert taken.wait(WAIT)
        drainer = threading.Thread(target=server.ws.drain, args=(10000,))
        drainer.start()
        # drain() marks the server draining on the drainer's thread, a moment
        # after start() returns; no event tells of it, so wait, bounded.
        deadline = time.monotonic() + WAIT
        while not server.ws.draining() and time.monotonic() < deadline:
            time.sleep(0.005)
        assert server.ws.draining()
        assert server.ws.metrics()["draining"] is True
        assert drainer.is_alive()  # the deferred request holds the drain
        held[0].respond(q.PayloadBuilder(DEFER).build())
        assert future.get().op_code == DEFER
        drainer.join(WAIT)
        assert not drainer.is_alive()
        assert client.disconnected.wait(WAIT)
        assert server.ws.metrics()["closes"]["Server shutdown"] == 1


def test_healthz_answers_503_while_draining_and_metrics_serves_the_registry() -> None:
    draining = threading.Event()
    registry = CollectorRegistry()
    listener = MetricsListener(registry, "127.0.0.1", 0, healthy=lambda: not draining.is_set()).start()
    try:
        base = f"http://127.0.0.1:{listener.port}"
        with urllib.request.urlopen(base + "/healthz", timeout=WAIT) as r:
            assert r.status == 200 and r.read() == b"serving\n"
        draining.set()
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(base + "/healthz", timeout=WAIT)
        assert e.value.code == 503
        with urllib.request.urlopen(base + "/metrics", timeout=WAIT) as r:
            assert r.status == 200 and r.headers["Content-Type"].startswith("text/plain")
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(base + "/other", timeout=WAIT)
        assert e.value.code == 404
    finally:
        listener.close()


def test_serve_metrics_and_drain_on_sigterm(tmp_path) -> None:
    key = str(tmp_path / "server.key")
    keygen(key)
    port, metrics_port = free_port(), free_port()
    with serving(port, key, "--metrics", f"127.0.0.1:{metrics_port}", "--drain-timeout", "5") as served:
        base = f"http://127.0.0.1:{metrics_port}"
        with urllib.request.urlopen(base + "/healthz", timeout=WAIT) as r:
            assert r.status == 200
        with urllib.request.urlopen(base + "/metrics", timeout=WAIT) as r:
            text = r.read().decode()
        assert "quorvane_connections_accepted_total" in text
        assert served.stop(signal.SIGTERM) == 0
        served.wait_for(r"draining \(up to 5 s\)")
        served.wait_for(r" stopped$")


def test_cluster_figures_join_the_server_snapshot(nats) -> None:  # noqa: F811
    a = Server(config=cluster_config(nats, "a"))
    b = Server(config=cluster_config(nats, "b"))
    try:
        y = Member(b, "y")
        assert sees(a, y, "b")
        assert first_text(a.ws.sync_request_to_identity(y.key, text(ECHO_OP, "ping"))) == "y:ping"
        cluster = a.ws.metrics()["cluster"]
        assert cluster["bus_connected"] is True
        assert cluster["nodes"] == 2
        assert cluster["remote_requests"]["ok"] == 1
        assert cluster["remote_requests"]["error"] == 0
        assert cluster["router_queue_bytes"] >= 0
        registry = CollectorRegistry()
        registry.register(ServerCollector(a.ws))
        s = samples(registry)
        assert s[("quorvane_cluster_nodes", ())] == 2
        assert s[("quorvane_cluster_remote_requests_total", (("outcome", "ok"),))] == 1
        y.client.ws.disconnect()
    finally:
        a.ws.stop()
        b.ws.stop()


def free_port_pair() -> int:
    """A port P with P + 1 free too, for two workers' metrics listeners."""
    for _ in range(50):
        port = free_port()
        if port < 65535:
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port + 1))
                    return port
                except OSError:
                    pass
    raise AssertionError("no two adjacent free ports")


def test_workers_each_serve_metrics_and_drain_on_sigterm(setup) -> None:  # noqa: F811
    key, config = setup
    metrics_port = free_port_pair()
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", "--workers", "2", "--port", str(free_port()),
                             "--key", key, "--config", config, "--metrics", f"127.0.0.1:{metrics_port}",
                             "--drain-timeout", "4"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    served = Served(proc)
    try:
        served.wait_for(r"2 workers listening")
        for port in (metrics_port, metrics_port + 1):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=WAIT) as r:
                assert r.status == 200
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=WAIT) as r:
                assert b"quorvane_cluster_bus_connected 1.0" in r.read()
        assert served.stop(signal.SIGTERM) == 0
        drained = {served.wait_for(r"(worker-\d): .*draining \(up to 4 s\)")[1] for _ in range(2)}
        assert drained == {"worker-1", "worker-2"}
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT)


@pytest.mark.parametrize("extra, fragment", [
    (["--metrics", "localhost:http"], "--metrics: not HOST:PORT: 'localhost:http'"),
    (["--metrics", "127.0.0.1:70000"], "--metrics: not HOST:PORT"),
    (["--drain-timeout", "-1"], "--drain-timeout must be 0 or more seconds, not -1"),
])
def test_serve_metrics_and_drain_argument_errors(tmp_path, extra, fragment) -> None:
    key = str(tmp_path / "server.key")
    keygen(key)
    assert_one_error(run_cli("serve", "--port", str(free_port()), "--key", key, *extra), fragment)
