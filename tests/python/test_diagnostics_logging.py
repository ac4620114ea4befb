"""The library's diagnostic lines routed into Python's logging: from the
calling thread (which holds the interpreter lock) and from an endpoint's own
thread, back to standard error on request, a failing logging handler, and
interpreter exit while endpoint threads are still writing lines."""

import logging
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _quorvane as q
import quorvane
from endpoints import WAIT, running, text_payload

BOOM = 0x0E01


class Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []
        self.threads: set[int] = set()
        self.arrived = threading.Event()

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)
        self.threads.add(threading.get_ident())
        self.arrived.set()

    def lines(self) -> list[str]:
        return [r.getMessage() for r in self.records]


@pytest.fixture
def routed():
    """The quorvane logger with a collecting handler; standard error again
    afterwards."""
    collect = Collect()
    logger = quorvane.route_diagnostics_to_logging()
    assert logger is logging.getLogger("quorvane")
    logger.addHandler(collect)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        yield collect
    finally:
        quorvane.route_diagnostics_to_logging(False)
        logger.removeHandler(collect)
        logger.setLevel(old_level)


def test_lines_from_the_calling_thread_and_an_endpoint_thread_reach_the_logger(routed, tmp_path, clients):
    missing = tmp_path / "missing.yaml"
    q.Config.from_yaml(str(missing))  # warns on this thread, which holds the interpreter lock
    assert any(f"could not open config file '{missing}'" in line for line in routed.lines())
    assert routed.records[-1].levelno == logging.WARNING and routed.records[-1].name == "quorvane"

    def fail(hdl, reader):
        raise ValueError("no answer today")
    with running(lambda ws: ws.register_anon_request_handler(BOOM, fail)) as server:
        c = server.client().connect(server.port)
        clients.append(c)
        routed.arrived.clear()
        with pytest.raises(q.TimeoutError):
            c.ws.sync_request(text_payload(BOOM, "x"), 300)
        assert routed.arrived.wait(WAIT)
    assert any("Message processing failed" in line and "no answer today" in line for line in routed.lines())
    assert routed.threads - {threading.get_ident()}, "no line came from the server's thread"


def test_routing_off_writes_to_standard_error_again(routed, tmp_path, capfd):
    quorvane.route_diagnostics_to_logging(False)
    routed.records.clear()
    q.Config.from_yaml(str(tmp_path / "nothing.yaml"))
    assert routed.records == []
    assert "could not open config file" in capfd.readouterr().err


def test_a_failing_logging_handler_is_reported_as_unraisable(monkeypatch, tmp_path):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info))

    def explode(line: str) -> None:
        raise RuntimeError("handler exploded")
    q.set_diagnostic_handler(explode)
    try:
        q.Config.from_yaml(str(tmp_path / "nothing.yaml"))
    finally:
        q.set_diagnostic_handler(None)
    assert len(seen) == 1 and "handler exploded" in str(seen[0].exc_value)


EXIT_SCRIPT = textwrap.dedent("""
    import logging, sys, threading
    sys.path.insert(0, TESTS_DIR)
    import _quorvane as q, quorvane
    from endpoints import Server

    logger = quorvane.route_diagnostics_to_logging()
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="%(message)s")

    def fail(hdl, reader):
        raise ValueError("failing on purpose")
    server = Server(lambda ws: ws.register_anon_request_handler(7, fail))
    client = server.client().connect(server.port)
    started = threading.Semaphore(0)

    def keep_asking():
        started.release()
        while True:
            try:
                client.ws.async_request(q.PayloadBuilder(7).build(), 50)
            except RuntimeError:
                pass

    for _ in range(2):
        threading.Thread(target=keep_asking, daemon=True).start()
        assert started.acquire(timeout=10)
    print("exiting", flush=True)
""")


def test_interpreter_exit_while_endpoint_threads_write_lines():
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    script = f"TESTS_DIR = {tests_dir!r}\n" + EXIT_SCRIPT
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert "exiting" in result.stdout
