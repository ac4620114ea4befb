"""The V1_2 handshake from Python: the constant, configuring it, and real
handshakes between endpoints that list it and endpoints that do not."""

import pytest

import _quorvane as q
import quorvane
from endpoints import WAIT, running, text_of, text_payload

ECHO = 1


def echo_handler(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return text_payload(ECHO, "echo:" + reader.read_string())


def with_versions(versions: list[int]) -> q.Config:
    config = q.Config.with_defaults()
    config.supported_versions = versions
    return config


def test_v1_2_constant_is_offered_only_where_listed():
    assert q.V1_2 == 0x0102 and quorvane.V1_2 == q.V1_2
    assert "V1_2" in quorvane.__all__
    assert q.V1_2 not in q.SUPPORTED_VERSIONS
    assert q.V1_2 not in q.Config.with_defaults().supported_versions
    assert q.VersionNegotiator.negotiate([q.V1_2, q.V1_1], q.SUPPORTED_VERSIONS) == q.V1_1
    assert q.VersionNegotiator.negotiate([q.V1_2], [q.V1_1, q.V1_2]) == q.V1_2


def test_v1_2_in_code_and_in_yaml(tmp_path):
    assert with_versions([q.V1_2, q.V1_1]).supported_versions == [0x0102, 0x0101]
    path = tmp_path / "server.yaml"
    path.write_text("supported_versions: [0x0102]\n")
    assert q.Config.from_yaml(str(path)).supported_versions == [q.V1_2]


@pytest.mark.parametrize("with_identity", [False, True], ids=["anonymous", "identity"])
def test_end_to_end_handshake_listing_only_v1_2(with_identity, clients):
    presented: list[q.PublicKey] = []
    ident = q.Crypto.generate_sign_keypair()

    def setup(ws):
        ws.set_client_identity_handler(lambda hdl, key: presented.append(key) or True)
        ws.register_request_handler(ECHO, echo_handler)
        ws.register_anon_request_handler(ECHO, echo_handler)

    with running(setup, config=with_versions([q.V1_2])) as server:
        c = server.client(config=with_versions([q.V1_2]), identity=ident if with_identity else None)
        c.connect(server.port)
        clients.append(c)
        assert text_of(c.ws.sync_request(text_payload(ECHO, "bound"))) == "echo:bound"
        assert presented == ([ident.public_key] if with_identity else [])


@pytest.mark.parametrize(
    "client_versions, server_versions, ready",
    [
        ([0x0102, 0x0101], None, True),         # falls back to V1_1 with a default server
        (None, [0x0102, 0x0101, 0x0100], True),  # a default client with a V1_2 server
        ([0x0102], None, False),                 # listing only V1_2 refuses an older server
        (None, [0x0102], False),                 # and an older client
    ],
    ids=["v1_2-client", "v1_2-server", "only-v1_2-client", "only-v1_2-server"],
)
def test_fallback_between_old_and_new_peers(client_versions, server_versions, ready, clients):
    server_config = None if server_versions is None else with_versions(server_versions)
    client_config = None if client_versions is None else with_versions(client_versions)
    with running(lambda ws: ws.register_request_handler(ECHO, echo_handler), config=server_config) as server:
        c = server.client(config=client_config, identity=q.Crypto.generate_sign_keypair())
        c.connect(server.port, wait_ready=False)
        clients.append(c)
        if ready:
            assert c.ready.wait(WAIT)
            assert text_of(c.ws.sync_request(text_payload(ECHO, "old"))) == "echo:old"
        else:
            assert c.disconnected.wait(WAIT)
            assert not c.ready.is_set()


@pytest.mark.parametrize("versions", [[0x0102], [0x0101]], ids=["V1_2", "V1_1"])
def test_identity_requests_both_ways_and_the_route_moves_to_the_remaining_connection(versions, clients):
    """Under V1_2 the client confirms the session keys before it reports
    ready; both directions then work from the first packet on, and an
    identity's route moves to its newest remaining connection when the
    connection holding it closes (on V1_1 too)."""
    ident = q.Crypto.generate_sign_keypair()
    presented: list[q.PublicKey] = []

    def setup(ws):
        ws.set_client_identity_handler(lambda hdl, key: presented.append(key) or True)
        ws.register_request_handler(ECHO, echo_handler)

    def answering(tag: str):
        def handler(reader: q.PayloadReader) -> q.Payload:
            return text_payload(ECHO, f"{tag}:" + reader.read_string())
        return handler

    with running(setup, config=with_versions(versions)) as server:
        older = server.client(config=with_versions(versions), identity=ident)
        newer = server.client(config=with_versions(versions), identity=ident)
        for tag, c in (("older", older), ("newer", newer)):
            c.ws.register_request_handler(ECHO, answering(tag))
            c.connect(server.port)
            clients.append(c)
            # The first request right after ready: under V1_2 it follows the
            # confirmation on the wire.
            assert text_of(c.ws.sync_request(text_payload(ECHO, tag))) == f"echo:{tag}"
        assert presented == [ident.public_key, ident.public_key]

        def ask(text: str) -> str:
            return text_of(server.ws.sync_request_to_identity(ident.public_key, text_payload(ECHO, text)))

        assert ask("first") == "newer:first"

        server.close_event.clear()
        newer.ws.disconnect()
        assert server.close_event.wait(WAIT)
        # The close callback runs before the server lets the connection go;
        # a request it answers afterwards was read after that.
        assert text_of(older.ws.sync_request(text_payload(ECHO, "settled"))) == "echo:settled"
        assert ask("moved") == "older:moved"

        server.close_event.clear()
        older.ws.disconnect()
        assert server.close_event.wait(WAIT)
        with pytest.raises(Exception, match="Identity is not connected."):
            server.ws.send_to_identity(ident.public_key, text_payload(ECHO, "gone"))
