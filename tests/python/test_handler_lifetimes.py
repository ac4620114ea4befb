"""Handlers and endpoints as Python objects: replacing a handler whose
finaliser calls back into the endpoint, returning a view from a request
handler, registering handlers from other threads under traffic, and dropping
the last reference to an endpoint inside its own handler."""

import subprocess
import sys
import textwrap
import threading

import pytest

import _quorvane as q
from conftest import free_port
from endpoints import WAIT, Client, running, text_of, text_payload

ECHO = 1
NOTE = 2


def run_script(body: str) -> subprocess.CompletedProcess[str]:
    """Runs `body` in a fresh interpreter; a deadlock shows as a time-out."""
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True,
                              text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the script hung; it printed {e.stdout!r}")


@pytest.mark.parametrize("endpoint, setters", [
    ("q.WsServer(q.Crypto.generate_sign_keypair())",
     ["register_op_handler", "register_request_handler", "set_default_payload_handler",
      "register_anon_op_handler", "register_anon_request_handler", "set_anon_default_payload_handler"]),
    ("q.WsClient(q.KeyPair())",
     ["register_op_handler", "register_request_handler", "set_default_payload_handler"]),
], ids=["server", "client"])
def test_replaced_handler_may_call_back_into_its_endpoint_when_released(endpoint, setters):
    # The finaliser registers another handler, which takes the very lock the
    # replacement took: the replaced handler must be released after it.
    done = run_script(f"""
        import _quorvane as q
        endpoint = {endpoint}

        class CallsBack:
            def __init__(self, setter, keyed):
                self.setter, self.keyed = setter, keyed
            def __call__(self, *args):
                return None
            def __del__(self):
                self.setter(*((2, None) if self.keyed else (None,)))

        for name in {setters!r}:
            setter = getattr(endpoint, name)
            keyed = name.startswith("register")
            key = (1,) if keyed else ()
            setter(*key, CallsBack(setter, keyed))
            setter(*key, None)  # releases the CallsBack object
            print(name, flush=True)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == setters


class Kept:
    """Holds the payloads a handler returns, so the test can look at them after."""

    def __init__(self) -> None:
        self.result = q.DecryptedResult()
        self.result.payload = text_payload(ECHO, "in a result")
        self.payload = text_payload(ECHO, "kept")


RETURNED = {
    "view": lambda kept: kept.result.payload,  # refers into kept.result
    "kept": lambda kept: kept.payload,
    "fresh": lambda kept: text_payload(ECHO, "fresh"),
}


@pytest.mark.parametrize("which", RETURNED)
def test_returned_payloads_leave_their_owners_intact(which):
    kept = Kept()
    answer = RETURNED[which]

    def setup(ws: q.WsServer) -> None:
        ws.register_anon_request_handler(ECHO, lambda _h, _r: answer(kept))

    with running(setup) as server:
        client = server.client()
        client.ws.register_request_handler(ECHO, lambda _r: answer(kept))
        client.connect(server.port)
        try:
            expected = text_of(answer(kept))
            for _ in range(2):  # a payload taken over the first time would be empty the second
                assert text_of(client.ws.sync_request(text_payload(ECHO, ""), 5000)) == expected
                assert server.open_event.wait(WAIT)
                assert text_of(server.ws.sync_request(server.opened[0], text_payload(ECHO, ""))) == expected
        finally:
            client.ws.disconnect()
    assert text_of(kept.result.payload) == "in a result"
    assert text_of(kept.payload) == "kept"


def test_handlers_replaced_from_threads_while_traffic_flows():
    config = q.Config.with_defaults()
    config.rate_limit.enabled = False
    answers = [f"handler {i}" for i in range(4)]
    notes = threading.Semaphore(0)

    def answering(text: str):
        return lambda _h, _r: text_payload(ECHO, text)

    def setup(ws: q.WsServer) -> None:
        ws.register_anon_request_handler(ECHO, answering(answers[0]))
        ws.register_anon_op_handler(NOTE, lambda h, p: ws.send_anonymous(h, p))

    with running(setup, config=config) as server:
        client = Client(server.keys.public_key, config=config).connect(server.port)
        client.ws.set_default_payload_handler(lambda _p: notes.release())
        stop = threading.Event()
        replaced = [0] * len(answers)

        def replace_server_handlers(i: int) -> None:
            while not stop.is_set() and replaced[i] < 2000:
                server.ws.register_anon_request_handler(ECHO, answering(answers[i]))
                server.ws.register_anon_op_handler(NOTE, lambda h, p: server.ws.send_anonymous(h, p))
                server.ws.set_anon_default_payload_handler(lambda _h, _p: None)
                client.ws.set_default_payload_handler(lambda _p: notes.release())
                replaced[i] += 1

        workers = [threading.Thread(target=replace_server_handlers, args=(i,)) for i in range(len(answers))]
        for worker in workers:
            worker.start()
        try:
            for n in range(300):
                assert text_of(client.ws.sync_request(text_payload(ECHO, ""), 5000)) in answers
                client.ws.send(text_payload(NOTE, str(n)))  # echoed back to the client's default handler
            for _ in range(300):
                assert notes.acquire(timeout=WAIT)
        finally:
            stop.set()
            for worker in workers:
                worker.join(WAIT)
            client.ws.disconnect()
        assert not any(worker.is_alive() for worker in workers)
        assert all(count > 0 for count in replaced)


def test_client_released_inside_its_own_handler():
    with running(lambda ws: ws.register_anon_request_handler(ECHO, lambda _h, _r: q.Payload())) as server:
        keys = q.KeyPair()
        keys.public_key = server.keys.public_key
        holder = [q.WsClient(keys)]  # the only reference; no callback refers to the client
        handled = threading.Event()

        def drop_last_reference(_payload: q.Payload) -> None:
            holder.clear()  # the client goes once this handler returns
            handled.set()

        holder[0].set_default_payload_handler(drop_last_reference)
        holder[0].connect(f"ws://127.0.0.1:{server.port}", WAIT)
        holder[0].sync_request(text_payload(ECHO, ""), 5000)  # the server has the session now
        server.ws.send(server.opened[0], text_payload(NOTE, "bye"))
        assert handled.wait(WAIT)
        assert server.close_event.wait(WAIT)  # the destroyed client closed its connection
        assert holder == []
        # Everything else goes on.
        assert Client(server.keys.public_key).connect(server.port).ws.disconnect() is None


def test_server_released_inside_its_own_handler():
    keys = q.Crypto.generate_sign_keypair()
    port = free_port()
    holder = [q.WsServer(keys)]
    handled = threading.Event()

    def drop_last_reference(_hdl: q.ConnectionHdl, _payload: q.Payload) -> None:
        holder.clear()  # the server goes once this handler returns
        handled.set()

    holder[0].set_anon_default_payload_handler(drop_last_reference)
    holder[0].run(port)
    client = Client(keys.public_key).connect(port)
    try:
        client.ws.send(text_payload(NOTE, "bye"))
        assert handled.wait(WAIT)
        assert client.disconnected.wait(WAIT)  # the destroyed server closed the connection
        assert client.ws.get_close_code() == 1001
    finally:
        client.ws.disconnect()
    assert holder == []
