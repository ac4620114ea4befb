"""wss:// between the endpoints with certificates made for the run, and a
client that reconnects by itself after its server restarts."""

import queue
import time

import pytest

import _quorvane as q
import quorvane
from conftest import free_port
from endpoints import WAIT, text_of, text_payload
from tls_certificates import CertificateFiles, TestCertificates

ECHO = 1


def echo(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return text_payload(ECHO, reader.read_string())


def serve(keys: q.KeyPair, port: int, config: q.Config | None = None) -> q.WsServer:
    server = q.WsServer(keys) if config is None else q.WsServer(keys, config)
    server.register_anon_request_handler(ECHO, echo)
    server.run(port)
    return server


def tls_server_config(files: CertificateFiles) -> q.Config:
    config = q.Config.with_defaults()
    config.tls.cert_file = files.cert_file
    config.tls.key_file = files.key_file
    return config


def client_of(keys: q.KeyPair, config: q.Config) -> q.WsClient:
    trust = q.KeyPair()
    trust.public_key = keys.public_key
    return q.WsClient(trust, config)


def trusting(certs: TestCertificates) -> q.Config:
    config = q.Config.with_defaults()
    config.tls.ca_file = certs.ca_file
    return config


def test_wss_carries_requests_with_a_trusted_certificate(tls_certificates: TestCertificates) -> None:
    keys = q.Crypto.generate_sign_keypair()
    port = free_port()
    server = serve(keys, port, tls_server_config(tls_certificates.files("server")))
    try:
        with client_of(keys, trusting(tls_certificates)) as client:
            client.connect(f"wss://localhost:{port}", WAIT)
            assert text_of(client.sync_request(text_payload(ECHO, "over TLS"), 10000)) == "over TLS"
    finally:
        server.stop()


@pytest.mark.parametrize("name, reason", [
    ("wrong_host", "it is not valid for 127.0.0.1"),
    ("unknown_ca", "unable to get local issuer certificate"),
    ("expired", "certificate has expired"),
])
def test_certificates_that_do_not_verify_are_rejected(tls_certificates: TestCertificates, name: str,
                                                      reason: str) -> None:
    keys = q.Crypto.generate_sign_keypair()
    port = free_port()
    server = serve(keys, port, tls_server_config(tls_certificates.files(name)))
    try:
        client = client_of(keys, trusting(tls_certificates))
        with pytest.raises(quorvane.CertificateRejected) as caught:
            client.connect(f"wss://127.0.0.1:{port}", WAIT)
        assert str(caught.value) == f"Server certificate rejected: {reason}"
        # Older code that catches the unreachable server still catches it.
        assert isinstance(caught.value, q.ServerUnreachable)
    finally:
        server.stop()


def test_unreadable_certificate_fails_the_server_construction(tls_certificates: TestCertificates) -> None:
    config = tls_server_config(CertificateFiles(str(tls_certificates.directory / "missing.crt"),
                                                tls_certificates.files("server").key_file))
    with pytest.raises(q.InvalidArgument, match="Could not load the TLS certificate and key"):
        q.WsServer(q.Crypto.generate_sign_keypair(), config)


def test_client_is_ready_again_after_its_server_restarts_on_the_same_port() -> None:
    keys = q.Crypto.generate_sign_keypair()
    port = free_port()
    config = q.Config.with_defaults()
    config.reconnect.enabled = True
    config.reconnect.initial_delay_ms = 100
    config.reconnect.max_delay_ms = 400
    states: queue.Queue[q.ConnectionState] = queue.Queue()

    def next_state(kind: str) -> q.ConnectionState:
        deadline = time.monotonic() + WAIT
        while True:
            state = states.get(timeout=max(0.0, deadline - time.monotonic()))
            if state.kind == kind:
                return state

    server = serve(keys, port)
    with client_of(keys, config) as client:
        client.set_on_state_callback(states.put)
        client.connect(f"ws://127.0.0.1:{port}", WAIT)
        assert next_state("ready").reason == ""
        server.stop()
        lost = next_state("disconnected")
        assert lost.reason == "Closed by the server (1001 Server shutdown)"
        retry = next_state("reconnecting")
        assert retry.attempt == 1 and 0 < retry.delay <= 0.1
        # A request while the server is away fails at once: nothing is held back to resend.
        with pytest.raises(q.LogicError):
            client.sync_request(text_payload(ECHO, "lost"), 1000)
        next_state("disconnected")  # an attempt that found nothing listening
        server = serve(keys, port)
        try:
            restarted = time.monotonic()
            next_state("ready")
            # Within the longest backoff delay, plus room for a loaded machine.
            assert time.monotonic() - restarted < 0.4 + 3
            assert text_of(client.sync_request(text_payload(ECHO, "back"), 10000)) == "back"
        finally:
            client.disconnect()
            server.stop()
