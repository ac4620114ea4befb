"""CppStream on its own, with a Python send function."""

import threading

import pytest

import _quorvane as q
from conftest import record


def test_getters_and_write_payload():
    sent = []
    stream = q.CppStream(5, lambda p: sent.append((threading.get_ident(), p.op_code, p.parameters)))
    assert stream.get_stream_id() == 5 and stream.get_op_code() is None
    stream.write("abc")
    assert sent == [(threading.get_ident(), 0xFFFC, record(0, 0, 0, 5) + record(0x61, 0x62, 0x63))]


def test_end_cancel_and_op_code():
    sent = []
    stream = q.CppStream(7, lambda p: sent.append(p.serialize()), op_code=12)
    assert stream.get_op_code() == 12
    stream.end()
    stream.cancel()
    assert sent == [[0xFF, 0xFB] + record(0, 0, 0, 7), [0xFF, 0xFA] + record(0, 0, 0, 7)]


def test_send_failures_are_reported_not_raised(capfd):
    def failing(_payload):
        raise ValueError("boom")

    q.CppStream(1, failing).write(b"x")
    q.CppStream(1, None).end()
    sent = []
    q.CppStream(1, sent.append).write(b"x" * 65536)
    err = capfd.readouterr().err
    assert "Stream::write failed: " in err and "boom" in err
    assert "Stream::end failed: " in err
    assert "Stream::write failed: Parameter size exceeds maximum of 65535 bytes." in err
    assert sent == []


def test_write_from_other_threads_while_main_holds_work():
    sent = []
    lock = threading.Lock()

    def send(p):
        with lock:
            sent.append(p.parameters[-1])

    stream = q.CppStream(2, send)
    threads = [threading.Thread(target=lambda i=i: [stream.write(bytes([i])) for _ in range(50)]) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert sorted(sent) == sorted([i for i in range(4) for _ in range(50)])


@pytest.mark.parametrize("bad", [-1, 2**32, "1"])
def test_bad_stream_id(bad):
    with pytest.raises(TypeError):
        q.CppStream(bad, None)


def test_handler_setters_accept_callables_and_none():
    stream = q.CppStream(1, None)
    stream.set_data_handler(lambda data: None)
    stream.set_end_handler(lambda: None)
    stream.set_cancel_handler(lambda: None)
    stream.set_data_handler(None)
    with pytest.raises(TypeError):
        stream.set_end_handler(5)
