"""Servers joined through a real NATS server from Python: the cluster section
of Config, WsServer.cluster, and routing by identity across servers."""

import functools
import os
import queue
import secrets
import tempfile
import threading

import pytest

import _quorvane as q
from conftest import free_port
from endpoints import WAIT, Client, Server
from nats_fixture import NatsServer, nats  # noqa: F401  (the fixture)

ECHO = 0x0F01
VIEW_WAIT_MS = 15000


# One private directory for the module's key files, removed when the run ends.
KEY_DIR = tempfile.TemporaryDirectory(prefix="quorvane-cluster-keys-")


def key_file(text: str, mode: int = 0o600) -> str:
    """A file holding `text`, of `mode`, in a private directory."""
    fd, path = tempfile.mkstemp(dir=KEY_DIR.name, suffix=".key")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


@functools.cache
def shared_key_file() -> str:
    """The cluster key every node of these tests shares."""
    return key_file(secrets.token_hex(32) + "\n")


def cluster_config(bus: NatsServer, name: str) -> q.Config:
    config = q.Config.with_defaults()
    config.cluster.servers = [bus.url]
    config.cluster.key_file = shared_key_file()
    config.cluster.node_name = name
    config.cluster.heartbeat_ms = 100
    config.cluster.node_timeout_ms = 1500
    config.rate_limit.enabled = False
    return config


def text(op: int, value: str) -> q.Payload:
    return q.PayloadBuilder(op).add_param(value).build()


def first_text(payload: q.Payload) -> str:
    return q.PayloadReader(payload).read_string()


class Member:
    """A client with an identity that records payloads and answers echoes."""

    def __init__(self, server: Server, tag: str) -> None:
        self.identity = q.Crypto.generate_sign_keypair()
        self.got: "queue.Queue[str]" = queue.Queue()
        self.client = Client(server.keys.public_key, identity=self.identity)
        self.client.ws.set_default_payload_handler(lambda p: self.got.put(first_text(p)))
        self.client.ws.register_request_handler(
            ECHO, lambda reader: text(ECHO, f"{tag}:{reader.read_string()}"))
        self.client.connect(server.port)

    @property
    def key(self) -> q.PublicKey:
        return self.identity.public_key


def sees(server: Server, member: Member, holder: str | None) -> bool:
    router = server.ws.cluster
    return router.wait_until(lambda: router.holder_of(member.key) == holder, VIEW_WAIT_MS)


def test_cluster_configuration_from_code_and_yaml(tmp_path):
    config = q.Config()
    assert not config.cluster.enabled()
    assert config.cluster.servers == [] and config.cluster.subject_prefix == "quorvane"
    assert (config.cluster.heartbeat_ms, config.cluster.node_timeout_ms) == (1000, 5000)
    config.cluster.servers = ["nats://10.0.0.1:4222"]
    config.cluster.token = "t"
    assert config.cluster.enabled() and config.cluster.token == "t"
    assert q.ClusterConfig.defaults().servers == []

    path = tmp_path / "node.yaml"
    path.write_text("cluster:\n  servers: [nats://a:1, tls://b:2]\n  node_name: edge-1\n"
                    "  user: u\n  password: p\n  tls_ca_file: /ca.pem\n  heartbeat_ms: 250\n"
                    "  key_file: /etc/quorvane/cluster.key\n"
                    "timeouts:\n  request_ms: 700\n")
    loaded = q.Config.from_yaml(str(path))
    assert loaded.cluster.servers == ["nats://a:1", "tls://b:2"]
    assert (loaded.cluster.node_name, loaded.cluster.user, loaded.cluster.password) == ("edge-1", "u", "p")
    assert loaded.cluster.tls_ca_file == "/ca.pem" and loaded.cluster.heartbeat_ms == 250
    assert loaded.cluster.key_file == "/etc/quorvane/cluster.key" and config.cluster.key_file == ""
    assert loaded.timeouts.request_ms == 700


def test_a_server_without_a_bus_has_no_cluster_and_broadcasts_locally():
    server = Server()
    try:
        assert server.ws.cluster is None
        member = Member(server, "m")
        assert server.ws.broadcast_to_identities(text(1, "hello")) == 1
        assert member.got.get(timeout=WAIT) == "hello"
        member.client.ws.disconnect()
    finally:
        server.ws.stop()


def test_two_servers_route_by_identity_both_ways(nats):  # noqa: F811
    a = Server(config=cluster_config(nats, "a"))
    b = Server(config=cluster_config(nats, "b"))
    try:
        x, y = Member(a, "x"), Member(b, "y")
        assert sees(a, y, "b") and sees(b, x, "a")
        assert a.ws.cluster.nodes() == ["a", "b"]
        assert a.ws.cluster.node_name == "a" and a.ws.cluster.connected

        a.ws.send_to_identity(y.key, text(1, "a to y"))
        b.ws.send_to_identity(x.key, text(1, "b to x"))
        assert y.got.get(timeout=WAIT) == "a to y"
        assert x.got.get(timeout=WAIT) == "b to x"
        assert first_text(a.ws.sync_request_to_identity(y.key, text(ECHO, "ping"))) == "y:ping"
        future = b.ws.async_request_to_identity(x.key, text(ECHO, "pong"))
        assert first_text(future.get()) == "x:pong"

        assert b.ws.broadcast_to_identities(text(1, "all")) == 2
        assert x.got.get(timeout=WAIT) == "all" and y.got.get(timeout=WAIT) == "all"

        y.client.ws.disconnect()
        assert sees(a, y, None)
        with pytest.raises(q.LogicError, match="Identity is not connected."):
            a.ws.send_to_identity(y.key, text(1, "gone"))
        x.client.ws.disconnect()
    finally:
        a.ws.stop()
        b.ws.stop()


def test_a_handler_reaches_an_identity_on_another_server(nats):  # noqa: F811
    """The usual relay pattern: a request handler on one node forwards to an
    identity on another without waiting on the network itself."""
    a = Server(config=cluster_config(nats, "a"))
    b = Server(config=cluster_config(nats, "b"))
    relayed = threading.Event()
    try:
        target = Member(b, "t")
        assert sees(a, target, "b")

        def relay(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
            a.ws.send_to_identity(target.key, text(1, reader.read_string()))
            relayed.set()
            return text(ECHO, "relayed")

        a.ws.register_anon_request_handler(ECHO, relay)
        sender = a.client().connect(a.port)
        assert first_text(sender.ws.sync_request(text(ECHO, "via a"), 10000)) == "relayed"
        assert relayed.is_set() and target.got.get(timeout=WAIT) == "via a"
        sender.ws.disconnect()
        target.client.ws.disconnect()
    finally:
        a.ws.stop()
        b.ws.stop()


def test_a_bus_that_cannot_be_reached_is_an_error_at_construction():
    config = q.Config.with_defaults()
    config.cluster.servers = [f"nats://127.0.0.1:{free_port()}"]  # nothing listens there
    config.cluster.connect_timeout_ms = 500
    config.cluster.key_file = shared_key_file()
    with pytest.raises(RuntimeError, match="^Could not connect to the cluster bus: "):
        q.WsServer(q.Crypto.generate_sign_keypair(), config)
    config.cluster.subject_prefix = "bad prefix"
    with pytest.raises(ValueError, match="subject_prefix 'bad prefix' is not a bus subject"):
        q.WsServer(q.Crypto.generate_sign_keypair(), config)


def test_wait_until_times_out_and_passes_on_the_conditions_error(nats):  # noqa: F811
    server = Server(config=cluster_config(nats, "solo"))
    try:
        router = server.ws.cluster
        assert router.wait_until(lambda: router.nodes() == ["solo"], VIEW_WAIT_MS)
        assert not router.wait_until(lambda: False, 50)

        def broken() -> bool:
            raise KeyError("from the condition")

        with pytest.raises(KeyError, match="from the condition"):
            router.wait_until(broken, 1000)
    finally:
        server.ws.stop()


@pytest.mark.parametrize("text, mode, message", [
    (None, 0o600, "key_file is required (every bus message is sealed with the cluster key)."),
    ("ab" * 32, 0o644, "is open to its group or others (mode 0644); make it 0600."),
    ("ab" * 31, 0o600, "must hold the key as 64 hex digits."),
])
def test_a_node_without_a_usable_cluster_key_is_refused_before_the_bus(nats, text, mode, message):  # noqa: F811
    config = cluster_config(nats, "keyless")
    config.cluster.key_file = "" if text is None else key_file(text, mode)
    with pytest.raises(ValueError) as refused:
        q.WsServer(q.Crypto.generate_sign_keypair(), config)
    assert str(refused.value).startswith("Invalid cluster configuration: key_file ")
    assert str(refused.value).endswith(message)


def test_nodes_with_different_keys_do_not_hear_each_other(nats):  # noqa: F811
    """A node sealing with another key is no part of the cluster: the
    others never list it, and it never lists them."""
    a = Server(config=cluster_config(nats, "a"))
    stranger_config = cluster_config(nats, "stranger")
    stranger_config.cluster.key_file = key_file(secrets.token_hex(32))
    stranger = Server(config=stranger_config)
    b = Server(config=cluster_config(nats, "b"))
    try:
        # b joined after the stranger: once a and b hear each other, the
        # stranger's heartbeats (every 100 ms) have been on the bus for longer.
        assert a.ws.cluster.wait_until(lambda: a.ws.cluster.nodes() == ["a", "b"], VIEW_WAIT_MS)
        assert b.ws.cluster.wait_until(lambda: b.ws.cluster.nodes() == ["a", "b"], VIEW_WAIT_MS)
        assert stranger.ws.cluster.nodes() == ["stranger"]
        member = Member(stranger, "s")
        assert sees(stranger, member, "stranger")
        with pytest.raises(q.LogicError, match="Identity is not connected."):
            a.ws.send_to_identity(member.key, text(1, "unknown"))
        member.client.ws.disconnect()
    finally:
        for server in (a, stranger, b):
            server.ws.stop()
