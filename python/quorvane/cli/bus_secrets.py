"""The secrets of the bus `serve --workers` starts for itself: a fresh
cluster key and a fresh NATS token, in files of mode 0600 inside a private
directory (mode 0700) that lasts as long as the supervisor. The nats-server
and the workers are given the files' paths, never the secrets themselves:
nothing secret goes on a command line or into an environment."""

import os
import secrets
import shutil
import tempfile

from quorvane.cli.errors import CliError


class BusSecrets:
    def __init__(self) -> None:
        # mkdtemp makes the directory 0700, whatever the umask.
        self.directory = tempfile.mkdtemp(prefix="quorvane-bus-")
        self.key_file = os.path.join(self.directory, "cluster.key")
        self.nats_config = os.path.join(self.directory, "nats.conf")
        self.worker_config = os.path.join(self.directory, "worker.yaml")
        self._token = secrets.token_hex(32)
        try:
            private_file(self.key_file, secrets.token_hex(32) + "\n")
            private_file(self.nats_config, f'authorization {{\n  token: "{self._token}"\n}}\n')
        except BaseException:
            self.remove()
            raise

    def write_worker_config(self, base: str | None) -> str:
        """The workers' configuration: the user's file (if any) followed by a
        cluster section that names the key file and the bus token; the last
        value of a key wins."""
        text = ""
        if base is not None:
            try:
                with open(base, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError as e:
                raise CliError(f"cannot read configuration {base}: {e.strerror}") from None
        private_file(self.worker_config, f"{text}\ncluster:\n  key_file: {self.key_file}\n  token: {self._token}\n")
        return self.worker_config

    def remove(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)


def private_file(path: str, text: str) -> None:
    """Writes `text` to a new file readable by its owner only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
