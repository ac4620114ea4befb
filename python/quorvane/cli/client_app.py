"""The client operations behind `quorvane connect` and the demo."""

import hashlib
import os
import time
from collections.abc import Callable
from dataclasses import dataclass

import quorvane as q

from quorvane.cli import protocol as p
from quorvane.cli.errors import CliError
from quorvane.cli.netutil import Connection

Progress = Callable[[int, int, float], None]  # sent, total, seconds so far


@dataclass
class UploadReport:
    size: int
    seconds: float
    sha256: str
    message: str

    @property
    def bytes_per_second(self) -> float:
        return self.size / self.seconds if self.seconds > 0 else float("inf")


class Pacer:
    """Keeps messages under the server's per-connection rate limit (a token
    bucket refilled at `rate` per second): a client that sends faster is
    disconnected. rate 0 sends unpaced."""

    def __init__(self, rate: float, burst: int) -> None:
        self.rate = rate
        self.tokens = float(burst)
        self.burst = burst
        self.last = time.monotonic()

    def take(self) -> None:
        if self.rate <= 0:
            return
        now = time.monotonic()
        self.tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
        self.last = now
        if self.tokens < 1:
            time.sleep((1 - self.tokens) / self.rate)
            self.tokens = 1
            self.last = time.monotonic()
        self.tokens -= 1


class ClientApp:
    def __init__(self, connection: Connection, request_timeout_ms: int = 10000,
                 message_rate: float = 80) -> None:
        self.conn = connection
        self.ws = connection.ws
        self.timeout_ms = request_timeout_ms
        # Requests and stream messages all count against the rate limit; a
        # little below the default 100 per second, with a small burst.
        self.pacer = Pacer(message_rate, 50)

    def _request(self, payload: q.Payload, timeout_ms: int | None = None) -> q.Payload:
        if self.conn.gone.is_set():
            raise CliError("the server closed the connection")
        self.pacer.take()
        try:
            return self.ws.sync_request(payload, self.timeout_ms if timeout_ms is None else timeout_ms)
        except q.TimeoutError:
            if self.conn.gone.is_set():
                raise CliError("the server closed the connection") from None
            raise CliError("no response in time (request timed out)") from None
        except (q.LogicError, RuntimeError) as e:
            raise CliError(f"request failed: {e}") from None

    def echo(self, text: str) -> tuple[str, float]:
        start = time.perf_counter()
        response = self._request(p.text_payload(p.ECHO, text))
        return p.read_text(response), time.perf_counter() - start

    def message(self, text: str) -> None:
        self.pacer.take()
        try:
            self.ws.send(p.text_payload(p.MESSAGE, text))
        except (q.LogicError, RuntimeError) as e:
            raise CliError(f"send failed: {e}") from None

    def broadcast(self, text: str) -> int:
        return q.PayloadReader(self._request(p.text_payload(p.BROADCAST, text))).read_uint()

    def upload(self, path: str, name: str | None = None, overwrite: bool = False,
               progress: Progress | None = None) -> UploadReport:
        name = os.path.basename(path) if name is None else name
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            raise CliError(f"{path}: no such file") from None
        except OSError as e:
            raise CliError(f"{path}: {e.strerror}") from None
        with f:
            size = os.fstat(f.fileno()).st_size
            return self.upload_from(f.read, size, name, overwrite, progress)

    def upload_from(self, read: Callable[[int], bytes], size: int, name: str,
                    overwrite: bool = False, progress: Progress | None = None) -> UploadReport:
        token = os.urandom(p.TOKEN_SIZE)
        ok, why = p.read_verdict(self._request(p.upload_begin(token, name, size, overwrite)))
        if not ok:
            raise CliError(f"upload refused: {why}")
        digest = hashlib.sha256()
        start = time.monotonic()
        try:
            self.pacer.take()
            stream = self.ws.start_stream(p.UPLOAD)
            stream.write(token)
            sent = 0
            while sent < size:
                chunk = read(min(p.CHUNK_SIZE, size - sent))
                if not chunk:
                    break  # the file shrank while being sent; the server will say so
                if self.conn.gone.is_set():
                    raise CliError("the server closed the connection during the upload")
                self.pacer.take()
                stream.write(chunk)
                digest.update(chunk)
                sent += len(chunk)
                if progress is not None:
                    progress(sent, size, time.monotonic() - start)
            self.pacer.take()
            stream.end()
        except (q.LogicError, RuntimeError) as e:
            raise CliError(f"upload failed: {e}") from None
        result = p.read_status(self._request(p.upload_status(token)))
        seconds = time.monotonic() - start
        if not result.ok:
            raise CliError(f"upload failed: {result.message}")
        if result.sha256 != digest.hexdigest():
            raise CliError("upload failed: the server stored different bytes than were sent")
        return UploadReport(result.size, seconds, result.sha256, result.message)


def progress_bar(sent: int, total: int, seconds: float, width: int = 30) -> str:
    fraction = sent / total if total else 1.0
    filled = int(fraction * width)
    rate = sent / seconds / 1e6 if seconds > 0 else 0.0
    return (f"[{'#' * filled}{'.' * (width - filled)}] {100 * fraction:5.1f}%  "
            f"{human_size(sent)} / {human_size(total)}  {rate:6.1f} MB/s")


def human_size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} GiB"
