"""Shared fixtures for the Python binding tests."""

import socket

import pytest

import _quorvane as q
from tls_certificates import TestCertificates, make_test_certificates


@pytest.fixture(scope="session", autouse=True)
def sodium_ready() -> None:
    assert q.Crypto.init() == 0


@pytest.fixture(scope="session")
def tls_certificates(tmp_path_factory: pytest.TempPathFactory) -> TestCertificates:
    """One set of test certificates for the whole run (see tls_certificates.py)."""
    return make_test_certificates(tmp_path_factory.mktemp("certs"))


def free_port() -> int:
    """A TCP port that nothing uses right now on any address. The servers
    listen on the dual-stack wildcard, which a port free only on 127.0.0.1
    may not be (another address, 127.0.0.2 say, may hold it, if only in
    TIME_WAIT)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::", 0))
            return s.getsockname()[1]
    except OSError:  # no IPv6 here: the servers listen on IPv4 only
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("0.0.0.0", 0))
            return s.getsockname()[1]


def record(*value: int) -> list[int]:
    """One parameter record: two length bytes, then the value bytes."""
    return [len(value) >> 8, len(value) & 0xFF, *value]


@pytest.fixture
def clients():
    """Endpoint clients a test made (endpoints.Client); disconnected afterwards."""
    made = []
    yield made
    for c in made:
        c.ws.disconnect()
