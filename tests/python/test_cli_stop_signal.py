"""A stop signal reaches `quorvane serve` (and so each worker of
`serve --workers`) wherever its main thread is while it waits: the signal is
made to land at each of the first lines of that wait in turn, including
those where the thread holds a lock of its own. A handler that waited for
such a lock would hang the process for good."""

import os
import subprocess
import sys

from cli_helpers import keygen

CHILD = os.path.join(os.path.dirname(__file__), "signal_at_each_line.py")
# More than one pass through the wait's loop, and through the
# waits of the threading module.
LINES = 16
# Seconds for all of them: a few on a loaded machine; within the suite's
# limit per test, so a hang fails this test alone.
RUNS_WITHIN = 40.0


def test_serve_stops_on_a_signal_landing_at_any_line_of_its_wait(tmp_path):
    key = str(tmp_path / "server.key")
    keygen(key)
    try:
        result = subprocess.run([sys.executable, CHILD, key, str(LINES)], capture_output=True, text=True,
                                timeout=RUNS_WITHIN)
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode() if isinstance(e.stderr, bytes) else (e.stderr or "")
        landed = [line for line in err.splitlines() if line.startswith("landed ")]
        raise AssertionError(f"serve never stopped on the signal at line {len(landed)} of its wait "
                             f"(after {landed[-1:] or 'none'})") from None
    assert result.returncode == 0, result.stderr
    landed = [line for line in result.stderr.splitlines() if line.startswith("landed ")]
    assert landed == [f"landed {n}" for n in range(LINES)], result.stderr
