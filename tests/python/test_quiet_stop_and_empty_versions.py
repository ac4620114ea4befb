"""What the endpoints write and raise at their edges: a normal server stop
writes nothing to standard error, and an endpoint configured without any
protocol version says so itself instead of failing every handshake with an
error that blames its peer."""

import asyncio

import pytest

import _quorvane as q
from conftest import free_port
from endpoints import WAIT, running
from quorvane import aio


@pytest.mark.parametrize("client_state", ["none", "connected", "disconnected"])
def test_a_normal_stop_writes_nothing(client_state, clients, capfd):
    with running() as s:
        if client_state != "none":
            c = s.client()
            clients.append(c)
            c.connect(s.port)
            if client_state == "disconnected":
                c.ws.disconnect()
    # The library's lines, if any, are written by the time stop returns.
    assert capfd.readouterr().err == ""


def test_server_without_versions_warns_once_when_it_starts(capfd):
    with running(config=q.Config()):
        pass
    err = capfd.readouterr().err.splitlines()
    assert err == ["[Quorvane] Warning: supported_versions is empty: every client's handshake will be refused."]


def test_client_without_versions_refuses_to_connect_before_dialling(clients):
    with running() as server:
        c = server.client(config=q.Config())
        clients.append(c)
        with pytest.raises(q.LogicError, match="supported_versions is empty"):
            c.ws.connect(f"ws://127.0.0.1:{server.port}", WAIT)
        with pytest.raises(q.LogicError, match="supported_versions is empty"):
            c.ws.begin_connect(f"ws://127.0.0.1:{server.port}", lambda error: None)

        async def aio_connect() -> None:
            client = aio.Client(q.KeyPair(), q.Config())
            await client.connect(f"ws://127.0.0.1:{free_port()}", timeout=WAIT)

        with pytest.raises(q.LogicError, match="supported_versions is empty"):
            asyncio.run(aio_connect())
        assert server.opened == []  # nothing was dialled
