"""A NATS server of our own on loopback, for `serve --workers` when no bus is
given (and for the tests, which start their own)."""

import os
import queue
import shutil
import subprocess
import threading

from quorvane.cli.errors import CliError

START_WAIT = 15.0  # seconds


def nats_server_path() -> str:
    """The server binary; Debian installs it in /usr/sbin, which not every
    PATH includes."""
    found = shutil.which("nats-server")
    if found:
        return found
    for directory in ("/usr/sbin", "/usr/local/sbin", "/usr/local/bin"):
        candidate = os.path.join(directory, "nats-server")
        if os.access(candidate, os.X_OK):
            return candidate
    raise CliError("nats-server not found: install it (Debian package nats-server) or give --cluster URL")


def _exit_with_parent() -> None:
    # Runs in the child before exec: the kernel sends it SIGTERM when the
    # process that started it dies, however that happens.
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class NatsServer:
    """nats-server on 127.0.0.1:`port`, started and awaited through its own
    "Server is ready" line (bounded). With `tied`, it ends with this process.
    `config_file` is a nats-server configuration file (credentials go there,
    never on its command line, which every local user can read)."""

    def __init__(self, port: int, *extra: str, tied: bool = False, config_file: str | None = None) -> None:
        self.port = port
        self.extra = extra
        self.tied = tied
        self.config_file = config_file
        self.proc: "subprocess.Popen[str] | None" = None

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    def start(self) -> "NatsServer":
        config = ["-c", self.config_file] if self.config_file else []
        proc = subprocess.Popen([nats_server_path(), *config, "-a", "127.0.0.1", "-p", str(self.port), *self.extra],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, preexec_fn=_exit_with_parent if self.tied else None)
        lines: "queue.Queue[str]" = queue.Queue()

        def drain() -> None:  # reads for as long as it runs, so it never blocks on its log
            assert proc.stderr is not None
            for line in proc.stderr:
                lines.put(line)
            lines.put("")

        threading.Thread(target=drain, daemon=True).start()
        seen = []
        while True:
            try:
                line = lines.get(timeout=START_WAIT)
            except queue.Empty:
                line = ""
            seen.append(line)
            if "Server is ready" in line:
                self.proc = proc
                return self
            if line == "":
                proc.kill()
                proc.wait(timeout=START_WAIT)
                raise CliError("nats-server did not start: " + " ".join(s.strip() for s in seen[-3:]))

    def stop(self) -> None:
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=START_WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=START_WAIT)
        self.proc = None
