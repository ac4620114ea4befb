"""The server behind `quorvane serve` and the demo: its handlers and its log."""

import collections
import sys
import threading
import time
from collections.abc import Callable

import quorvane as q

from quorvane.cli import protocol as p
from quorvane.cli.keyfile import public_hex
from quorvane.cli.uploads import Refused, Upload, UploadStore

Log = Callable[[str], None]


_output = threading.Lock()


def write_line(line: str) -> None:
    """One whole line to standard output, never mixed with another thread's."""
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def stdout_log(line: str) -> None:
    write_line(f"{time.strftime('%H:%M:%S')} {line}")


class ServerApp:
    """Registers the built-in operations on a WsServer and keeps the set of
    connected identities for broadcasts. Handlers run on the server thread.

    Use it in a `with` block (or call stop()): the handlers are its own
    methods, a cycle that only an explicit end of the server breaks."""

    def __init__(self, keys: q.KeyPair, config: q.Config, log: Log = stdout_log,
                 uploads: UploadStore | None = None,
                 allowed: set[str] | None = None) -> None:
        self.keys = keys
        self.log = log
        self.uploads = uploads
        self.allowed = allowed  # None admits every identity
        self.identities: collections.Counter[str] = collections.Counter()
        self.lock = threading.Lock()  # identities is read from the main thread too
        self.ws = q.WsServer(keys, config)
        self.ws.set_on_open_callback(self._on_open)
        self.ws.set_on_close_callback(self._on_close)
        self.ws.set_client_identity_handler(self._on_identity)
        for register in (self.ws.register_request_handler, self.ws.register_anon_request_handler):
            register(p.ECHO, self._echo)
            register(p.BROADCAST, self._broadcast)
            register(p.UPLOAD_BEGIN, self._upload_begin)
            register(p.UPLOAD_STATUS, self._upload_status)
        self.ws.register_op_handler(p.MESSAGE, self._message)
        self.ws.register_anon_op_handler(p.MESSAGE, self._message)
        self.ws.register_stream_handler(p.UPLOAD, self._upload_stream)
        self.ws.register_anon_stream_handler(p.UPLOAD, self._upload_stream)

    @property
    def public_hex(self) -> str:
        return public_hex(self.keys)

    def connected_identities(self) -> list[str]:
        with self.lock:
            return sorted(self.identities)

    def __enter__(self) -> "ServerApp":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def run(self, port: int) -> None:
        self.ws.run(port)

    def stop(self) -> None:
        self.ws.stop()
        if self.uploads is not None:
            self.uploads.close()

    # Connections -----------------------------------------------------------

    def _on_open(self, _hdl: q.ConnectionHdl) -> None:
        self.log("connection opened (handshake pending)")

    def _on_identity(self, _hdl: q.ConnectionHdl, key: q.PublicKey) -> bool:
        hex_key = bytes(key.data).hex()
        if self.allowed is not None and hex_key not in self.allowed:
            self.log(f"identity {hex_key} refused")
            return False
        with self.lock:
            self.identities[hex_key] += 1
        self.log(f"authenticated as {hex_key}")
        return True

    def _identity_of(self, hdl: q.ConnectionHdl) -> str | None:
        try:
            return bytes(self.ws.get_client_identity(hdl).data).hex()
        except Exception:  # anonymous, or the handshake never finished
            return None

    def _on_close(self, hdl: q.ConnectionHdl) -> None:
        hex_key = self._identity_of(hdl)
        if hex_key is None:
            self.log("connection closed (anonymous)")
            return
        with self.lock:
            self.identities[hex_key] -= 1
            if self.identities[hex_key] <= 0:
                del self.identities[hex_key]
        self.log(f"connection closed (authenticated {hex_key})")

    def _who(self, hdl: q.ConnectionHdl) -> str:
        hex_key = self._identity_of(hdl)
        return "anonymous" if hex_key is None else hex_key

    # Operations ------------------------------------------------------------

    def _echo(self, _hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        return p.text_payload(p.ECHO, reader.read_string())

    def _message(self, hdl: q.ConnectionHdl, payload: q.Payload) -> None:
        self.log(f"message from {self._who(hdl)}: {p.read_text(payload)!r}")

    def _broadcast(self, hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        text = reader.read_string()
        sender = self._who(hdl)
        # Every identity here and, in a cluster, on every other node.
        reached = self.ws.broadcast_to_identities(p.notice(sender, text))
        self.log(f"broadcast from {sender} reached {reached} identities")
        return p.count_payload(reached)

    # Uploads ---------------------------------------------------------------

    def _upload_begin(self, hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        try:
            request = p.read_upload_begin(reader)
        except Exception:
            return p.verdict(p.UPLOAD_BEGIN, False, "malformed upload request")
        if self.uploads is None:
            return p.verdict(p.UPLOAD_BEGIN, False, "this server accepts no uploads")
        try:
            what = self.uploads.begin(request)
        except Refused as e:
            self.log(f"upload of {request.name!r} from {self._who(hdl)} refused: {e}")
            return p.verdict(p.UPLOAD_BEGIN, False, str(e))
        self.log(f"upload of {what} from {self._who(hdl)} started")
        return p.verdict(p.UPLOAD_BEGIN, True, "ready")

    def _upload_stream(self, stream: q.CppStream) -> None:
        if self.uploads is None:
            stream.cancel()
            return
        _UploadStream(stream, self.uploads, self.log)

    def _upload_status(self, _hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
        if self.uploads is None:
            return p.status_payload(p.UploadResult(False, "this server accepts no uploads", 0, ""))
        token = bytes(reader.read_bytes())
        return p.status_payload(self.uploads.status(token))



class _UploadStream:
    """One incoming upload stream: its first chunk is the token announced by
    UPLOAD_BEGIN, the rest is the file. A stream with an unknown token is
    cancelled. The stream's handlers keep this object alive; the reference
    back to the stream is dropped once it is over, so the two do not keep
    each other alive after the endpoint lets go of the stream."""

    def __init__(self, stream: q.CppStream, uploads: UploadStore, log: Log) -> None:
        self.stream: q.CppStream | None = stream
        self.uploads = uploads
        self.log = log
        self.upload: Upload | None = None
        self.refused = False
        stream.set_data_handler(self.on_data)
        stream.set_end_handler(self.on_end)
        stream.set_cancel_handler(self.on_cancel)

    def on_data(self, chunk: list[int]) -> None:
        data = bytes(chunk)
        if self.upload is not None:
            self.uploads.write(self.upload, data)
        elif not self.refused:
            self.upload = self.uploads.attach(data)
            if self.upload is None:
                self.refused = True
                if self.stream is not None:
                    self.stream.cancel()
                self.stream = None

    def on_end(self) -> None:
        if self.upload is not None:
            result = self.uploads.finish(self.upload)
            self.log(f"upload {'finished' if result.ok else 'failed'}: {result.message}")
            self.upload = None
        self.stream = None

    def on_cancel(self) -> None:
        if self.upload is not None:
            self.uploads.cancel(self.upload, "cancelled by the client")
            self.log("upload cancelled by the client")
            self.upload = None
        self.stream = None
