"""A real NATS server for the cluster tests, on a free loopback port; the
command-line tool's own starter, so both are tested alike."""

from collections.abc import Iterator

import pytest

from conftest import free_port
from quorvane.cli.bus import NatsServer


def start_nats(*extra: str) -> NatsServer:
    return NatsServer(free_port(), *extra).start()


@pytest.fixture
def nats() -> Iterator[NatsServer]:
    server = start_nats()
    try:
        yield server
    finally:
        server.stop()
