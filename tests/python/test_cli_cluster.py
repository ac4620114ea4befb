"""quorvane serve across several processes: --cluster joins a NATS bus, and
--workers N runs N servers on one port joined through a bus of its own,
ending with their supervisor."""

import os
import queue
import re
import secrets
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

import pytest

import _quorvane as q
from cli_helpers import LIMIT, Served, assert_one_error, keygen, run_cli, serving
from conftest import free_port
from endpoints import WAIT, Client
from nats_fixture import nats  # noqa: F401  (the fixture)
from quorvane.cli import protocol as p
from quorvane.cli.keyfile import public_key_from_hex


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    """The server's key file and a configuration without the per-address
    limits (every test client comes from 127.0.0.1), with a cluster key."""
    d = tmp_path_factory.mktemp("cluster")
    key = str(d / "server.key")
    keygen(key)
    cluster_key = d / "cluster.key"
    cluster_key.write_text(secrets.token_hex(32) + "\n")
    cluster_key.chmod(0o600)
    config = d / "server.yaml"
    config.write_text(f"rate_limiting:\n  enabled: false\ncluster:\n  key_file: {cluster_key}\n")
    return key, str(config)


def broadcast_reaching(listener: "Listener", count: int) -> str:
    """Broadcasts from `listener` until the server counts `count` identities
    (another process's view of the bus: no event of ours announces it, so it
    is polled, bounded); returns the text that reached them."""
    deadline = time.monotonic() + WAIT
    attempt = 0
    while True:
        text = f"to all {attempt}"
        if listener.broadcast(text) == count:
            return text
        assert time.monotonic() < deadline, f"the broadcast never counted {count} identities"
        attempt += 1
        time.sleep(0.02)


def await_notice(listener: "Listener", text: str) -> str:
    """The sender of the notice carrying `text` (earlier ones are skipped)."""
    while True:
        sender, got = listener.notices.get(timeout=WAIT)
        if got == text:
            return sender


class Listener:
    """A client with a fresh identity that records the notices it receives."""

    def __init__(self, server_key_hex: str, port: int) -> None:
        self.identity = q.Crypto.generate_sign_keypair()
        self.hex = bytes(self.identity.public_key.data).hex()
        self.notices: "queue.Queue[tuple[str, str]]" = queue.Queue()
        self.client = Client(public_key_from_hex(server_key_hex), identity=self.identity)
        self.client.ws.register_op_handler(p.NOTICE, lambda payload: self.notices.put(p.read_notice(payload)))
        self.client.connect(port)

    def broadcast(self, text: str) -> int:
        reply = self.client.ws.sync_request(p.text_payload(p.BROADCAST, text), 10000)
        return q.PayloadReader(reply).read_uint()


def test_serve_with_cluster_spans_broadcasts_across_servers(nats, setup):  # noqa: F811
    key, config = setup
    with serving(free_port(), key, "--config", config, "--cluster", nats.url, "--node-name", "a") as a, \
            serving(free_port(), key, "--config", config, "--cluster", nats.url, "--node-name", "b") as b:
        logged(a, r"joined the cluster on nats://127\.0\.0\.1:\d+ as a")
        logged(a, r"cluster: 2 nodes \(a, b\)")
        logged(b, r"cluster: 2 nodes \(a, b\)")
        on_a = Listener(a.public_key, port_of(a))
        on_b = Listener(b.public_key, port_of(b))
        a.wait_for(f"authenticated as {on_a.hex}")
        b.wait_for(f"authenticated as {on_b.hex}")
        # The bus carries b's announcement in a moment; until then a counts
        # only its own identity.
        sent = broadcast_reaching(on_a, 2)
        for listener in (on_a, on_b):
            assert await_notice(listener, sent) == on_a.hex
        for listener in (on_a, on_b):
            listener.client.ws.disconnect()


def logged(served: Served, pattern: str) -> re.Match:
    """A log line matching `pattern`: among those already read (which
    `serving` and earlier waits pass over), else the next one to come."""
    for line in served.log:
        match = re.search(pattern, line)
        if match:
            return match
    return served.wait_for(pattern)


def port_of(served: Served) -> int:
    return int(served.proc.args[served.proc.args.index("--port") + 1])


def wait_for_exit(pid: int, timeout: float) -> bool:
    """Whether the process `pid` (not our child) ends within `timeout`."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        return bool(ready)
    finally:
        os.close(fd)


@contextmanager
def supervising(key: str, config: str, port: int) -> Iterator[Served]:
    """`quorvane serve --workers 2` on `port`, with its log read from the
    start (the test awaits its own lines); killed if still running at the end."""
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", "--workers", "2", "--port", str(port),
                             "--key", key, "--config", config], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The workers and the bus inherit this pipe and outlive a killed
    # supervisor: it is read all along, so none of them blocks on a full pipe
    # while it shuts down.
    assert proc.stderr is not None
    drain = threading.Thread(target=proc.stderr.read, daemon=True)
    drain.start()
    try:
        yield Served(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=LIMIT)
        drain.join(timeout=LIMIT)


def test_workers_share_one_port_act_as_one_server_and_end_with_their_supervisor(setup):
    """The kernel's signal on the supervisor's death ends each worker. Each
    worker gets one SIGTERM here, at whatever point its wait is; that a
    signal landing at any point of that wait stops it is
    test_cli_stop_signal's case."""
    key, config = setup
    port = free_port()
    with supervising(key, config, port) as served:
        proc = served.proc
        bus_pid = int(served.wait_for(r"started nats-server on nats://127\.0\.0\.1:\d+ \(pid (\d+)\)")[1])
        worker_pids = [int(served.wait_for(rf"worker-{n} started \(pid (\d+)\)")[1]) for n in (1, 2)]
        served.public_key = served.wait_for(r"2 workers listening on port \d+; server public key ([0-9a-f]{64})")[1]
        # Each worker hears from the other (their lines come in any order).
        for n in (1, 2):
            logged(served, rf"worker-{n}: .*cluster: 2 nodes \(worker-1, worker-2\)")

        # The kernel picks the worker for each connection: connect until both
        # have clients (each new connection lands on either, so this ends fast).
        listeners: list[Listener] = []
        workers_seen: set[str] = set()
        while len(workers_seen) < 2:
            assert len(listeners) < 40, "every connection went to one worker"
            listener = Listener(served.public_key, port)
            listeners.append(listener)
            workers_seen.add(served.wait_for(rf"(worker-\d): .*authenticated as {listener.hex}")[1])

        # One broadcast reaches every identity, on both workers.
        sent = broadcast_reaching(listeners[0], len(listeners))
        for listener in listeners:
            assert await_notice(listener, sent) == listeners[0].hex
        for listener in listeners:
            listener.client.ws.disconnect()

        # Killed outright, the supervisor takes its workers and its bus along.
        proc.kill()
        proc.wait(timeout=LIMIT)
        for pid in [*worker_pids, bus_pid]:
            assert wait_for_exit(pid, LIMIT), f"process {pid} outlived its supervisor"


def test_workers_stop_together_on_a_signal(setup):
    key, config = setup
    with supervising(key, config, free_port()) as served:
        pids = [int(served.wait_for(rf"worker-{n} started \(pid (\d+)\)")[1]) for n in (1, 2)]
        served.wait_for(r"2 workers listening")
        assert served.stop(signal.SIGTERM) == 0
        served.wait_for(r"^\d\d:\d\d:\d\d stopped$")
        for pid in pids:
            assert wait_for_exit(pid, LIMIT)


@pytest.mark.parametrize("extra, fragment", [
    (["--workers", "65"], "--workers must be between 1 and 64, not 65"),
    (["--workers", "-1"], "--workers must be between 1 and 64, not -1"),
])
def test_workers_argument_errors(setup, extra, fragment):
    key, _ = setup
    assert_one_error(run_cli("serve", "--port", str(free_port()), "--key", key, *extra), fragment)


def test_cluster_that_cannot_be_reached_is_one_clear_error(setup):
    key, config = setup
    result = run_cli("serve", "--port", str(free_port()), "--key", key, "--config", config, "--cluster",
                     f"nats://127.0.0.1:{free_port()}")
    assert_one_error(result, "Could not connect to the cluster bus")


def test_joining_a_cluster_without_a_cluster_key_is_one_clear_error(nats, setup):  # noqa: F811
    key, _ = setup
    result = run_cli("serve", "--port", str(free_port()), "--key", key, "--cluster", nats.url)
    assert_one_error(result, "Invalid cluster configuration: key_file is required")


def unauthenticated_bus_answer(port: int) -> str:
    """What the NATS server on `port` answers a client that gives no
    credentials and asks to read every subject: "PONG" when it may, else
    the server's error line."""
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as s:
        reader = s.makefile("rb")
        assert reader.readline().startswith(b"INFO ")
        s.sendall(b'CONNECT {"verbose":false}\r\nSUB > 1\r\nPING\r\n')
        while True:
            line = reader.readline().decode(errors="replace").strip()
            if line in ("PONG", "") or line.startswith("-ERR"):
                return line


def command_lines_and_environments() -> Iterator[tuple[int, bytes]]:
    """Every process's command line and environment, as any local user
    can read them (ps, /proc)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{entry}/{part}", "rb") as f:
                    yield int(entry), f.read()
            except OSError:
                pass  # ended meanwhile, or not ours to read


def test_workers_bus_takes_no_stranger_and_no_secret_shows_in_any_process(setup):
    key, config = setup
    with supervising(key, config, free_port()) as served:
        bus_port = int(served.wait_for(r"started nats-server on nats://127\.0\.0\.1:(\d+)")[1])
        worker_pids = [int(served.wait_for(rf"worker-{n} started \(pid (\d+)\)")[1]) for n in (1, 2)]
        served.wait_for(r"2 workers listening")
        for n in (1, 2):
            logged(served, rf"worker-{n}: .*cluster: 2 nodes \(worker-1, worker-2\)")

        # Another local user on the bus port: refused before reading anything.
        assert "Authorization Violation" in unauthenticated_bus_answer(bus_port)

        # The secrets are in the private directory the workers' configuration
        # names; none appears in any command line or environment.
        with open(f"/proc/{worker_pids[0]}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
        worker_config = args[args.index(b"--config") + 1].decode()
        directory = os.path.dirname(worker_config)
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
        files = sorted(os.listdir(directory))
        assert files == ["cluster.key", "nats.conf", "worker.yaml"]
        for name in files:
            assert stat.S_IMODE(os.stat(os.path.join(directory, name)).st_mode) == 0o600, name
        with open(os.path.join(directory, "cluster.key")) as f:
            cluster_key = f.read().strip()
        with open(os.path.join(directory, "nats.conf")) as f:
            token = re.search(r'token: "([0-9a-f]{64})"', f.read())[1]
        with open(config) as f:
            assert cluster_key not in f.read()  # a fresh key, not the configuration's
        for secret in (cluster_key, token):
            shown = [pid for pid, text in command_lines_and_environments() if secret.encode() in text]
            assert shown == [], f"a secret shows in process {shown}"

        assert served.stop(signal.SIGTERM) == 0
        assert not os.path.exists(directory)
