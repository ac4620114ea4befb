"""quorvane connect --reconnect: commands typed after the server has come
back are answered by the new connection."""

import queue
import subprocess
import sys
import threading

from cli_helpers import LIMIT, LINE_WAIT, keygen, serving
from conftest import free_port


class Lines:
    """The lines of one output stream of a process, read by a thread."""

    def __init__(self, stream) -> None:
        self.seen: list[str] = []
        self._lines: "queue.Queue[str | None]" = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream) -> None:
        for line in stream:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def wait_for(self, start: str) -> str:
        """The next line beginning with `start` (bounded wait)."""
        while True:
            try:
                line = self._lines.get(timeout=LINE_WAIT)
            except queue.Empty:
                raise AssertionError(f"no line starting {start!r}; so far: {self.seen}") from None
            if line is None:
                raise AssertionError(f"output ended before a line starting {start!r}: {self.seen}")
            self.seen.append(line)
            if line.startswith(start):
                return line


def test_commands_work_again_after_the_server_restarts(tmp_path):
    key = str(tmp_path / "server.key")
    server_key = keygen(key)
    port = free_port()
    with serving(port, key):
        client = subprocess.Popen(
            [sys.executable, "-m", "quorvane", "connect", "--reconnect", "--port", str(port),
             "--server-key", server_key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert client.stdin is not None
        out, err = Lines(client.stdout), Lines(client.stderr)
        try:
            out.wait_for("connected to ")
            client.stdin.write("echo before\n")
            client.stdin.flush()
            out.wait_for("before  (")
        except BaseException:
            client.kill()
            client.wait(timeout=LIMIT)
            raise
    try:
        err.wait_for("disconnected: ")
        with serving(port, key):
            err.wait_for("connected")
            client.stdin.write("echo after\n")
            client.stdin.flush()
            out.wait_for("after  (")
            client.stdin.write("quit\n")
            client.stdin.flush()
            assert client.wait(timeout=LIMIT) == 0, err.seen
        assert not any(line.startswith("error:") for line in err.seen), err.seen
    finally:
        if client.poll() is None:
            client.kill()
            client.wait(timeout=LIMIT)
