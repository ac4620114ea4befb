"""Helpers for driving the quorvane command as a user would, in subprocesses.

The subprocesses inherit this process's environment, so under the
sanitizer pass they pick up the same PYTHONPATH, LD_PRELOAD and
ASAN_OPTIONS as the test run itself."""

import os
import queue
import re
import signal
import subprocess
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager

LIMIT = 60.0  # seconds: upper bound for any one command
LINE_WAIT = 20.0  # seconds: upper bound for the next log line of a server


def run_cli(*args: str, stdin: str = "", cwd: str | None = None,
            timeout: float = LIMIT) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "quorvane", *args], input=stdin,
                          capture_output=True, text=True, cwd=cwd, timeout=timeout)


def assert_one_error(result: subprocess.CompletedProcess, fragment: str) -> None:
    """A user error: exit status 1 and one clear line, no traceback."""
    assert result.returncode == 1, (result.returncode, result.stderr)
    assert "Traceback" not in result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("quorvane: error:")]
    assert len(errors) == 1, result.stderr
    assert fragment in errors[0], result.stderr


class Served:
    """A running `quorvane serve` with a reader thread collecting its log."""

    def __init__(self, proc: subprocess.Popen) -> None:
        self.proc = proc
        self.lines: "queue.Queue[str]" = queue.Queue()
        self.log: list[str] = []
        threading.Thread(target=self._read, daemon=True).start()
        self.public_key = ""

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put("")  # end of output

    def wait_for(self, pattern: str) -> re.Match:
        """The next log line matching the pattern (bounded wait)."""
        while True:
            try:
                line = self.lines.get(timeout=LINE_WAIT)
            except queue.Empty:
                raise AssertionError(f"no log line matching {pattern!r}; log so far: {self.log}")
            if line == "" and self.proc.poll() is not None:
                raise AssertionError(f"server exited before logging {pattern!r}: {self.log}")
            self.log.append(line)
            match = re.search(pattern, line)
            if match:
                return match

    def stop(self, sig: int = signal.SIGINT) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=LIMIT)
            raise AssertionError("serve did not stop on its signal")


@contextmanager
def serving(port: int, key: str, *extra: str, cwd: str | None = None) -> Iterator[Served]:
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", "--port", str(port),
                             "--key", key, *extra], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=cwd)
    served = Served(proc)
    try:
        served.public_key = served.wait_for(r"listening on port \d+; server public key ([0-9a-f]{64})")[1]
        yield served
    finally:
        served.stop()
        assert proc.stderr is not None
        proc.stderr.close()
        assert proc.stdout is not None


def keygen(path: str) -> str:
    result = run_cli("keygen", path)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def sanitizer_env() -> bool:
    return "asan" in os.environ.get("LD_PRELOAD", "")
