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

    arrived = threading.Semaphore(0)
    server = Server(lambda ws: ws.set_anon_default_payload_handler(lambda h, p: arrived.release()))
    client = server.client().connect(server.port)
    unanswered = q.PayloadBuilder(9).build()  # nobody answers op code 9

    def wait_for_an_answer(kind):
        try:
            if kind == "sync":
                client.ws.sync_request(unanswered)
            else:
                client.ws.async_request(unanswered).get()
        except RuntimeError:
            pass

    def keep_sending():
        arrived.release()
        while True:
            try:
                client.ws.send(unanswered)
            except RuntimeError:
                pass

    threads = [threading.Thread(target=wait_for_an_answer, args=(kind,), daemon=True) for kind in ("sync", "get")]
    threads += [threading.Thread(target=keep_sending, daemon=True) for _ in range(2)]
    for thread in threads:
        thread.start()
    for _ in threads:
        assert arrived.acquire(timeout=10)
    print("exiting", flush=True)
    """)


def test_exit_with_daemon_threads_inside_released_calls_is_clean():
    script = SCRIPT.replace("TESTS_DIR", repr(os.path.dirname(os.path.abspath(__file__))))
    for run in range(5):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), f"run {run}: {done.stderr[-2000:]}"
