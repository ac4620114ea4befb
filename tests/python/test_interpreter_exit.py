"""Interpreter exit while daemon threads wait in released calls.

At exit the library's hook disconnects the clients and stops the servers, so
a daemon thread blocked in sync_request or get() wakes with "Client
disconnected" just as the interpreter finalises. Taking the interpreter lock
back at that moment used to abort the process now and then ("terminate
called without an active exception"); it must always exit cleanly."""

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

    def wait_forever(kind):
        request = q.PayloadBuilder(9).build()  # nobody answers op code 9
        try:
            if kind == "sync":
                client.ws.sync_request(request)
            else:
                client.ws.async_request(request).get()
        except RuntimeError:
            pass

    waiters = 6
    for i in range(waiters):
        threading.Thread(target=wait_forever, args=("sync" if i % 2 else "get",), daemon=True).start()
    for _ in range(waiters):
        assert arrived.acquire(timeout=10)
    print("exiting", flush=True)
    """)


def test_exit_with_daemon_threads_blocked_in_requests_is_clean():
    here = __file__.rsplit("/", 1)[0]
    for run in range(8):
        done = subprocess.run([sys.executable, "-c", SCRIPT.replace("TESTS_DIR", repr(here))],
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), f"run {run}: {done.stderr[-2000:]}"
