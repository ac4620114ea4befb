"""Runs `quorvane serve` in this process once for each of the first LINES
lines its main thread runs while it waits for a stop, and makes SIGTERM land
at exactly that line: the Python handler runs there, in the state the main
thread is in (holding whatever lock it holds at that moment). Each run must
stop and return 0. Prints "landed N" on standard error after each run, so a
run that hangs is named by the caller.

usage: signal_at_each_line.py KEY_FILE LINES"""

import signal
import socket
import sys
from types import FrameType
from typing import Any

from quorvane.cli import serve
from quorvane.cli.main import main


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class SignalAtLine:
    """A trace function for the main thread: from the call of the serve
    loop's `wait` on, it counts the lines run (in that call and whatever it
    calls, and in later calls) and raises SIGTERM at line `at`."""

    def __init__(self, at: int) -> None:
        self.at = at
        self.counted = 0
        self.counting = False
        self.sent = False

    def __call__(self, frame: FrameType, event: str, arg: Any) -> Any:
        if self.sent:
            return None
        if event == "call" and not self.counting:
            caller = frame.f_back
            if frame.f_code.co_name != "wait" or caller is None or caller.f_code.co_filename != serve.__file__:
                return None
            self.counting = True
        if event == "line" and self.counting:
            if self.counted == self.at:
                self.sent = True
                # Runs the Python handler before it returns, here.
                signal.raise_signal(signal.SIGTERM)
                return None
            self.counted += 1
        return self


# Tries per line: a port picked free can be taken by another process's
# connection before serve binds it, and serve then ends before its wait.
PORT_TRIES = 20


def run_once(key: str, at: int) -> int:
    for _ in range(PORT_TRIES):
        landing = SignalAtLine(at)
        sys.settrace(landing)
        try:
            status = main(["serve", "--port", str(free_port()), "--key", key])
        finally:
            sys.settrace(None)
        if landing.counting:
            assert landing.sent, f"serve stopped before its wait ran {at} lines"
            return status
    raise AssertionError(f"serve never reached its wait in {PORT_TRIES} tries")


def run(key: str, lines: int) -> None:
    for at in range(lines):
        status = run_once(key, at)
        assert status == 0, f"serve returned {status} for the signal at line {at}"
        print(f"landed {at}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    run(sys.argv[1], int(sys.argv[2]))
