"""The ids of the streams a client opens: one counter per client, so ids
keep growing across reconnects, and a start refused before the handshake
still uses its id."""

import queue

import pytest

import _quorvane as q
from endpoints import WAIT, running

UPLOAD = 0x0E11


def test_ids_keep_growing_across_a_refused_start_and_a_reconnect(clients):
    started: "queue.Queue[int]" = queue.Queue()

    def setup(ws: q.WsServer) -> None:
        ws.register_anon_stream_handler(UPLOAD, lambda stream: started.put(stream.get_stream_id()))

    with running(setup) as server:
        c = server.client()
        clients.append(c)
        with pytest.raises(q.LogicError, match="Session not ready for sending data."):
            c.ws.start_stream(UPLOAD)  # id 0, never announced
        c.connect(server.port)
        first = c.ws.start_stream(UPLOAD)
        c.ws.disconnect()
        c.connect(server.port)
        second = c.ws.start_stream(UPLOAD)
        third = c.ws.start_stream()
        assert [s.get_stream_id() for s in (first, second, third)] == [2, 4, 6]
        # The server saw the ids the client announced, on both connections.
        assert [started.get(timeout=WAIT), started.get(timeout=WAIT)] == [2, 4]
