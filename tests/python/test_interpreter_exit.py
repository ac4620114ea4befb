"""Interpreter exit while daemon threads are inside released calls.

At exit the library's hook disconnects the clients and stops the servers;
daemon threads blocked in sync_request or get() wake up with "Client
disconnected", and threads that keep calling send() get "Session not ready".
Every one of them then takes the interpreter lock back while the interpreter
finalises, which ends the thread by unwinding its stack. Through the lock
guard that unwinding used to abort the whole process ("terminate called
without an active exception"); the process must always exit cleanly."""

import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, TESTS_DIR)
    import _quorvane as q
    from endpoints import Server

    ASKED, SENT = 9, 10  # nobody answers op code 9
    # What the server received, by op code: the exit must find both waiting
    # threads' requests at the server, and each send loop past its first send.
    received = {ASKED: threading.Semaphore(0), SENT: threading.Semaphore(0)}
    server = Server(lambda ws: ws.set_anon_default_payload_handler(lambda h, p: received[p.op_code].release()))
    client = server.client().connect(server.port)
    unanswered = q.PayloadBuilder(ASKED).build()

    def wait_for_an_answer(kind):
        try:
            if kind == "sync":
                client.ws.sync_request(unanswered)
            else:
                client.ws.async_request(unanswered).get()
        except RuntimeError:
            pass

    def keep_sending(first):
        client.ws.send(q.PayloadBuilder(SENT).build())
        first.wait()  # the other loop has sent its first too
        while True:
            try:
                client.ws.send(q.PayloadBuilder(SENT).build())
            except RuntimeError:
                pass

    both_sent = threading.Barrier(2)
    waiting = [threading.Thread(target=wait_for_an_answer, args=(kind,), daemon=True) for kind in ("sync", "get")]
    sending = [threading.Thread(target=keep_sending, args=(both_sent,), daemon=True) for _ in range(2)]
    for thread in waiting + sending:
        thread.start()
    for op_code, count in ((ASKED, len(waiting)), (SENT, len(sending))):
        for _ in range(count):
            assert received[op_code].acquire(timeout=10), f"op code {op_code} never reached the server"
    print("exiting", flush=True)
    """)


def test_exit_with_daemon_threads_inside_released_calls_is_clean():
    script = SCRIPT.replace("TESTS_DIR", repr(os.path.dirname(os.path.abspath(__file__))))
    for run in range(5):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), f"run {run}: {done.stderr[-2000:]}"
