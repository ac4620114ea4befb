"""Waiting in the main thread for SIGINT or SIGTERM.

A Python signal handler runs in the main thread between two bytecodes, which
may be inside threading.Event.wait while that thread holds the event's
internal lock; a handler that called Event.set would then wait for that lock
forever, and the process would never stop. So the handler here only records
the signal, and the main thread waits for it in short sleeps."""

import signal
import time
from types import FrameType

# How soon a signal is noticed.
_POLL = 0.05


class StopSignal:
    """Installs handlers for SIGINT and SIGTERM (main thread only) that ask
    the program to stop."""

    def __init__(self) -> None:
        self._received = False
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, self._on_signal)

    def _on_signal(self, signum: int, frame: FrameType | None) -> None:
        self._received = True

    def wait(self, timeout: float) -> bool:
        """Waits up to `timeout` seconds for a signal; whether one came."""
        deadline = time.monotonic() + timeout
        while not self._received:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(left, _POLL))
        return True
