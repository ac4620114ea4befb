"""Crypto functions, configuration records and the rate limiter."""

import threading

import pytest

import _quorvane as q


class TestCrypto:
    @pytest.mark.parametrize("bad", [bytearray(32), "a" * 32, [0] * 32])
    def test_seed_must_be_bytes(self, bad):
        with pytest.raises(TypeError):
            q.Crypto.keypair_from_seed(bad)

    @pytest.mark.parametrize(
        "call, arg, message",
        [
            (q.Crypto.keypair_from_seed, b"\x01" * 31, "Seed must be exactly 32 bytes."),
            (q.Crypto.derive_public_key, b"\x01" * 63, "Private key must be exactly 64 bytes."),
        ],
    )
    def test_wrong_lengths(self, call, arg, message):
        with pytest.raises(q.InvalidArgument) as caught:
            call(arg)
        assert str(caught.value) == message

    def test_seed_is_deterministic_and_derivation_matches(self):
        a = q.Crypto.keypair_from_seed(b"\x05" * 32)
        b = q.Crypto.keypair_from_seed(b"\x05" * 32)
        assert a.public_key == b.public_key
        assert q.Crypto.derive_public_key(a.private_key.data.to_bytes()) == a.public_key

    def test_sign_and_verify(self):
        kp = q.Crypto.generate_sign_keypair()
        sig = q.Crypto.sign([1, 2, 3], kp.private_key)
        assert q.Crypto.verify(sig, [1, 2, 3], kp.public_key)
        assert not q.Crypto.verify(sig, [1, 2, 4], kp.public_key)

    def test_session_keys_and_packet_round_trip(self):
        client, server = q.Crypto.generate_kx_keypair(), q.Crypto.generate_kx_keypair()
        ck = q.Crypto.client_compute_session_keys(client, server.public_key)
        sk = q.Crypto.server_compute_session_keys(server, client.public_key)
        assert ck.tx == sk.rx and ck.rx == sk.tx and len(ck.tx) == 32
        payload = q.PayloadBuilder(9).add_param("hi").build()
        packet = q.Crypto.encrypt(payload, 42, ck.tx)
        result = q.Crypto.decrypt(packet, sk.rx)
        assert result.counter == 42
        assert (result.payload.op_code, result.payload.parameters) == (9, payload.parameters)
        packet[-1] ^= 1
        with pytest.raises(RuntimeError):
            q.Crypto.decrypt(packet, sk.rx)

    def test_encrypt_counter_must_be_unsigned_64(self):
        with pytest.raises(TypeError):
            q.Crypto.encrypt(q.Payload(), -1, [0] * 32)


DEFAULTS = [
    (q.RateLimitConfig, dict(enabled=True, messages_per_second=100, burst_size=200,
                             handshake_attempts_per_minute=10, connections_per_minute=30)),
    (q.ConnectionLimitConfig, dict(enabled=True, max_per_ip=10, max_total=1000)),
    (q.MessageLimitConfig, dict(enabled=True, max_ws_frame_size=1048576, max_decrypted_payload=65535,
                                max_send_buffer=4194304, send_stall_ms=30000, max_streams=1024,
                                max_deferred_requests=1024)),
    (q.TimeoutConfig, dict(enabled=True, handshake_ms=10000, idle_ms=300000, check_interval_ms=5000,
                           request_ms=30000)),
    (q.ReservedOpcodes, dict(RESPONSE=0xFFFF, STREAM_START=0xFFFD, STREAM_DATA=0xFFFC, STREAM_END=0xFFFB,
                             STREAM_CANCEL=0xFFFA)),
    (q.ReconnectConfig, dict(enabled=False, initial_delay_ms=500, max_delay_ms=30000, factor=2.0,
                             max_attempts=0, jitter=0.5)),
    (q.KeepaliveConfig, dict(enabled=False, ping_interval_ms=20000, pong_timeout_ms=10000)),
    (q.TlsConfig, dict(cert_file="", key_file="", chain_file="", ca_file="", verify_peer=True,
                       verify_hostname=True)),
]


@pytest.mark.parametrize("cls, fields", DEFAULTS)
def test_record_defaults(cls, fields):
    for made in (cls(), cls.defaults()):
        assert {name: getattr(made, name) for name in fields} == fields


@pytest.mark.parametrize(
    "record, field, bad",
    [(q.TimeoutConfig(), "idle_ms", -1), (q.TimeoutConfig(), "idle_ms", 2**32),
     (q.ReservedOpcodes(), "RESPONSE", 65536), (q.RateLimitConfig(), "burst_size", 1.5),
     (q.ReconnectConfig(), "factor", "2"), (q.ReconnectConfig(), "max_attempts", -1),
     (q.KeepaliveConfig(), "ping_interval_ms", 2**32), (q.TlsConfig(), "ca_file", 5)],
)
def test_record_field_ranges(record, field, bad):
    with pytest.raises(TypeError):
        setattr(record, field, bad)


def test_config_views_and_versions():
    assert q.Config().supported_versions == []
    cfg = q.Config.with_defaults()
    assert cfg.supported_versions == [257, 256]
    cfg.rate_limit.enabled = False
    assert cfg.rate_limit.enabled is False
    timeouts = q.TimeoutConfig()
    timeouts.request_ms = 5
    cfg.timeouts = timeouts
    timeouts.request_ms = 6
    assert cfg.timeouts.request_ms == 5
    versions = cfg.supported_versions
    versions.append(1)
    assert cfg.supported_versions == [257, 256]


def test_newer_records_are_views_of_the_config():
    cfg = q.Config.with_defaults()
    cfg.reconnect.enabled = True
    cfg.reconnect.factor = 3  # an int is taken as a float
    cfg.keepalive.ping_interval_ms = 1500
    cfg.tls.ca_file = "/tmp/ca.pem"
    assert (cfg.reconnect.enabled, cfg.reconnect.factor) == (True, 3.0)
    assert cfg.keepalive.ping_interval_ms == 1500 and cfg.tls.ca_file == "/tmp/ca.pem"
    tls = q.TlsConfig()
    tls.verify_hostname = False
    cfg.tls = tls
    tls.verify_hostname = True
    assert cfg.tls.verify_hostname is False


def test_from_yaml_reads_the_newer_sections(tmp_path, capfd):
    path = tmp_path / "q.yaml"
    path.write_text(
        "reconnect:\n  enabled: yes\n  initial_delay_ms: 100\n  factor: 1.5\n  jitter: 2\n"
        "keepalive:\n  enabled: yes\n  pong_timeout_ms: 3000\n"
        "tls:\n  cert_file: 'server cert.pem'\n  verify_peer: off\n"
    )
    cfg = q.Config.from_yaml(str(path))
    assert (cfg.reconnect.enabled, cfg.reconnect.initial_delay_ms, cfg.reconnect.factor) == (True, 100, 1.5)
    assert cfg.reconnect.jitter == 0.5
    assert (cfg.keepalive.enabled, cfg.keepalive.pong_timeout_ms) == (True, 3000)
    assert cfg.tls.cert_file == "server cert.pem" and cfg.tls.verify_peer is True
    err = capfd.readouterr().err
    assert "[Quorvane] Warning: invalid value at line 5 ('2'): jitter must be between 0 and 1\n" in err
    assert "[Quorvane] Warning: invalid value at line 11 ('off'): " in err


def test_from_yaml(tmp_path, capfd):
    path = tmp_path / "q.yaml"
    path.write_text("rate_limiting:\n  enabled: false\n  burst_size: 7\ntimeouts:\n  request_ms: 250\n")
    cfg = q.Config.from_yaml(str(path))
    assert (cfg.rate_limit.enabled, cfg.rate_limit.burst_size, cfg.timeouts.request_ms) == (False, 7, 250)
    missing = q.Config.from_yaml(str(tmp_path / "absent.yaml"))
    assert missing.timeouts.request_ms == 30000
    assert "[Quorvane] Warning: " in capfd.readouterr().err


def test_rate_limiter_copies_config_and_counts_connections():
    cfg = q.RateLimitConfig()
    cfg.connections_per_minute = 1
    limiter = q.RateLimiter(cfg)
    cfg.connections_per_minute = 100
    assert limiter.check_connection_rate("10.0.0.1")
    limiter.record_connection("10.0.0.1")
    assert not limiter.check_connection_rate("10.0.0.1")
    ids = [limiter.register_connection("10.0.0.2") for _ in range(3)]
    assert len(set(ids)) == 3 and limiter.active_total() == 3
    limiter.unregister_connection(ids[0], "10.0.0.2")
    assert limiter.active_total() == 2
    with pytest.raises(TypeError):
        limiter.check_message_rate(-1)


def test_rate_limiter_shared_by_threads():
    limiter = q.RateLimiter(q.RateLimitConfig())
    ids: list[int] = []
    lock = threading.Lock()

    def work():
        for _ in range(100):
            cid = limiter.register_connection("127.0.0.1")
            with lock:
                ids.append(cid)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(set(ids)) == 400 and limiter.active_total() == 400
