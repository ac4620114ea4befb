"""A real Prometheus scrapes `quorvane serve --metrics` while the library's
client drives a known workload: N echo requests, one handshake refused for
its identity, one connection closed past the message rate. Prometheus runs
as a plain process on loopback with a temporary configuration and storage,
and its HTTP API is asked until the values show, all within bounded time."""

import json
import shutil
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import _quorvane as q
import pytest

from cli_helpers import keygen, serving
from conftest import free_port
from quorvane.cli import keyfile
from quorvane.cli import protocol as p

N = 7
UNHANDLED = 0x7F00
READY_WAIT = 30.0  # seconds for Prometheus to start
VALUE_WAIT = 60.0  # seconds for the scraped values to show in a query



def get_json(url: str) -> dict:
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read().decode())


class Prometheus:
    """prometheus on 127.0.0.1 scraping one target every second."""

    def __init__(self, tmp_path, target: str) -> None:
        # Debian's prometheus package, which scripts/bootstrap.sh installs.
        assert shutil.which("prometheus"), "prometheus is not installed: run scripts/bootstrap.sh"
        self.port = free_port()
        config = tmp_path / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: quorvane\n"
                          f"    static_configs:\n      - targets: ['{target}']\n")
        self.log = open(tmp_path / "prometheus.log", "w")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"

    def wait_ready(self) -> None:
        deadline = time.monotonic() + READY_WAIT
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, "prometheus exited"
            try:
                with urllib.request.urlopen(self.base + "/-/ready", timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("prometheus did not become ready")

    def query(self, expr: str) -> float | None:
        answer = get_json(self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        result = answer["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def wait_value(self, expr: str, want: float) -> None:
        deadline = time.monotonic() + VALUE_WAIT
        seen = None
        while time.monotonic() < deadline:
            seen = self.query(expr)
            if seen == want:
                return
            time.sleep(0.5)
        everything = get_json(self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": '{job="quorvane"}'}))
        series = {json.dumps(r["metric"], sort_keys=True): r["value"][1] for r in everything["data"]["result"]}
        raise AssertionError(f"{expr}: last value {seen}, wanted {want}; scraped: {series}")

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=20)
        self.log.close()


def client(server_hex: str, config: q.Config | None = None, identity: q.KeyPair | None = None) -> q.WsClient:
    keys = q.KeyPair()
    keys.public_key = keyfile.public_key_from_hex(server_hex)
    ws = q.WsClient(keys) if config is None else q.WsClient(keys, config)
    if identity is not None:
        ws.set_client_identity(identity)
    return ws


def test_prometheus_scrapes_a_known_workload(tmp_path) -> None:
    key, allowed_key, other_key = (str(tmp_path / n) for n in ("server.key", "alice.key", "mallory.key"))
    keygen(key)
    alice = keygen(allowed_key)
    keygen(other_key)
    config = tmp_path / "server.yaml"
    config.write_text("rate_limiting:\n  messages_per_second: 20\n  burst_size: 20\n")
    port, metrics_port = free_port(), free_port()
    with serving(port, key, "--config", str(config), "--allow-identity", alice,
                 "--metrics", f"127.0.0.1:{metrics_port}") as served:
        prometheus = Prometheus(tmp_path, f"127.0.0.1:{metrics_port}")
        try:
            prometheus.wait_ready()
            uri = f"ws://127.0.0.1:{port}"
            worker = client(served.public_key)
            worker.connect(uri, 10.0)
            for i in range(N):
                request = q.PayloadBuilder(p.ECHO).add_param(f"r{i}".encode()).build()
                worker.sync_request(request, 5000)
            worker.disconnect()

            refused = client(served.public_key, identity=keyfile.load(other_key))
            closed = threading.Event()
            refused.set_on_disconnect_callback(closed.set)
            # Under V1_1 the client may be ready before the server's identity
            # handler refuses it; either way the server closes it.
            try:
                refused.connect(uri, 10.0)
                assert closed.wait(10)
            except q.ServerRefused:
                pass
            refused.disconnect()

            flooder = client(served.public_key)
            flooder.connect(uri, 10.0)
            message = q.PayloadBuilder(UNHANDLED).build()  # counted against the rate, answered by nothing
            deadline = time.monotonic() + 10
            while flooder.get_close_code() == 0 and time.monotonic() < deadline:
                try:
                    flooder.send(message)
                except q.LogicError:
                    break  # closed under us
            flooder.disconnect()

            prometheus.wait_value('quorvane_requests_handled_total{outcome="ok"}', N)
            prometheus.wait_value('quorvane_handshakes_total{outcome="identity_rejected"}', 1)
            prometheus.wait_value('quorvane_closes_total{reason="Identity rejected"}', 1)
            prometheus.wait_value('quorvane_closes_total{reason="Message rate limit exceeded"}', 1)
            prometheus.wait_value('quorvane_request_handling_seconds_count', N)
            prometheus.wait_value('quorvane_connections_open{kind="anonymous"}', 0)
            prometheus.wait_value('up{job="quorvane"}', 1)
        finally:
            prometheus.stop()
