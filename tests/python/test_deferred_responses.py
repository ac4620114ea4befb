"""Requests answered after their handler returned, through a Responder, on
both endpoints: from another thread, twice, never, after the connection
closed, and with the per-connection bound reached."""

import queue
import threading

import pytest

import _quorvane as q
from endpoints import WAIT, running, text_of, text_payload

LATER = 0x0C01
HELLO = 0x0C02


def deferring_server(taken: "queue.Queue[tuple[str, q.Responder]]"):
    def keep(hdl: q.ConnectionHdl, reader: q.PayloadReader, responder: q.Responder) -> None:
        taken.put((reader.read_string(), responder))

    def setup(ws: q.WsServer) -> None:
        ws.register_deferred_request_handler(LATER, keep)
        ws.register_anon_deferred_request_handler(LATER, keep)
    return setup


def test_answered_from_another_thread_once_and_only_once(clients):
    taken: queue.Queue = queue.Queue()
    with running(deferring_server(taken)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        future = c.ws.async_request(text_payload(LATER, "ping"), 10000)
        text, responder = taken.get(timeout=WAIT)
        assert text == "ping"
        assert not future.ready() and not responder.answered
        assert server.ws.deferred_request_count() == 1

        sent = []
        worker = threading.Thread(target=lambda: sent.append(responder.respond(text_payload(LATER, "pong"))))
        worker.start()
        worker.join(WAIT)
        assert sent == [True] and responder.answered
        assert text_of(future.get()) == "pong"
        assert server.ws.deferred_request_count() == 0
        with pytest.raises(q.LogicError, match="^This request was already answered.$"):
            responder.respond(text_payload(LATER, "again"))


def test_never_answered_ends_by_the_clients_time_limit_and_dropping_frees_the_slot(clients):
    taken: queue.Queue = queue.Queue()
    with running(deferring_server(taken)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        with pytest.raises(q.TimeoutError, match="Request timed out"):
            c.ws.sync_request(text_payload(LATER, "lost"), 200)
        text, responder = taken.get(timeout=WAIT)
        assert server.ws.deferred_request_count() == 1
        del responder
        assert server.ws.deferred_request_count() == 0


def test_answer_after_the_connection_closed_is_not_sent(clients):
    taken: queue.Queue = queue.Queue()
    with running(deferring_server(taken)) as server:
        c = server.client().connect(server.port)
        c.ws.async_request(text_payload(LATER, "a"), 10000)
        _, responder = taken.get(timeout=WAIT)
        c.ws.disconnect()
        assert server.close_event.wait(WAIT)
        assert responder.respond(text_payload(LATER, "late")) is False
        assert server.ws.deferred_request_count() == 0


def test_bound_reached_drops_further_requests_until_a_slot_is_free(clients):
    config = q.Config.with_defaults()
    config.message_limits.max_deferred_requests = 1
    taken: queue.Queue = queue.Queue()
    with running(deferring_server(taken), config=config) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        first = c.ws.async_request(text_payload(LATER, "a"), 10000)
        with pytest.raises(q.TimeoutError):
            c.ws.sync_request(text_payload(LATER, "dropped"), 300)
        text, responder = taken.get(timeout=WAIT)
        assert text == "a" and taken.empty()
        assert responder.respond(text_payload(LATER, "A"))
        assert text_of(first.get()) == "A"
        third = c.ws.async_request(text_payload(LATER, "b"), 10000)
        text, responder = taken.get(timeout=WAIT)
        assert text == "b"
        responder.respond(text_payload(LATER, "B"))
        assert text_of(third.get()) == "B"


def test_client_answers_the_server_later(clients):
    hellos: queue.Queue = queue.Queue()
    with running(lambda ws: ws.register_anon_op_handler(HELLO, lambda hdl, p: hellos.put(hdl))) as server:
        c = server.client()
        taken: queue.Queue = queue.Queue()
        c.ws.register_deferred_request_handler(LATER, lambda reader, responder: taken.put(responder))
        c.connect(server.port)
        clients.append(c)
        c.ws.send(q.PayloadBuilder(HELLO).build())
        hdl = hellos.get(timeout=WAIT)
        future = server.ws.async_request(hdl, text_payload(LATER, "q"), 10000)
        responder = taken.get(timeout=WAIT)
        worker = threading.Thread(target=responder.respond, args=(text_payload(LATER, "answer"),))
        worker.start()
        worker.join(WAIT)
        assert text_of(future.get()) == "answer"


def test_a_responder_is_not_constructible():
    with pytest.raises(TypeError):
        q.Responder()  # type: ignore[call-arg]
