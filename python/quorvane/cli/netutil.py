"""Helpers shared by the subcommands that touch the network."""

import contextlib
import logging
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterator

import quorvane as q

from quorvane.cli import protocol as p
from quorvane.cli.errors import CliError


# Above every level: the library's lines are logged but not shown.
_HIDDEN = logging.CRITICAL + 1


def route_library_messages(verbose: bool) -> None:
    """Routes the library's diagnostic lines into the `quorvane` logger,
    which prints them on standard error with --verbose and otherwise hides
    them, so a user sees our one-line messages and not the transport's
    chatter."""
    logger = q.route_diagnostics_to_logging()
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.DEBUG if verbose else _HIDDEN)


@contextlib.contextmanager
def library_messages_shown() -> Iterator[None]:
    """Lets the library's warnings through for a moment, e.g. those of the
    configuration loader, which a user needs to see."""
    logger = logging.getLogger("quorvane")
    hidden = logger.level == _HIDDEN
    if hidden:
        logger.setLevel(logging.WARNING)
    try:
        yield
    finally:
        if hidden:
            logger.setLevel(_HIDDEN)


def check_port_free(port: int) -> None:
    """Fails with a clear message if something already listens on the port.

    The server reports a failed listen only on standard error from its own
    thread, so the port is tried here first. SO_REUSEADDR makes this probe
    ignore connections lingering in TIME_WAIT, as the server does."""
    for family, address in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            probe = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        with probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, port))
                probe.listen(1)
            except PermissionError:
                raise CliError(f"not allowed to listen on port {port}") from None
            except OSError:
                raise CliError(f"port {port} is already in use") from None
            return


def wait_listening(port: int, timeout: float) -> None:
    """Waits (bounded) until the server accepts TCP connections."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise CliError(f"the server did not start listening on port {port}") from None
            time.sleep(0.02)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


REFUSED = ("the server refused this client (an identity it does not admit, "
           "too many connections, or too many attempts from this address)")
KEY_MISMATCH = "the server key does not match this server, or it is not a quorvane server"


class Connection:
    """A connected, handshaken client with an event for its disconnect.

    Use it in a `with` block (or call close()): its handlers refer back to
    it, a cycle that only an explicit end of the client breaks."""

    def __init__(self, server_key: q.PublicKey, identity: q.KeyPair | None = None,
                 config: q.Config | None = None,
                 on_state: "Callable[[q.ConnectionState], None] | None" = None) -> None:
        keys = q.KeyPair()
        keys.public_key = server_key
        self.ws = q.WsClient(keys) if config is None else q.WsClient(keys, config)
        self.identity = identity is not None
        if identity is not None:
            self.ws.set_client_identity(identity)
        # Set while the connection is lost; cleared when a reconnect is ready.
        self.gone = threading.Event()
        self.ws.set_on_disconnect_callback(self.gone.set)
        # With reconnecting, a disconnect is only final once it gives up.
        self.reconnecting = config is not None and config.reconnect.enabled
        self.gave_up = threading.Event()
        if on_state is not None or self.reconnecting:
            self.ws.set_on_state_callback(lambda state: self._on_state(state, on_state))
        self.handshake_seconds = 0.0

    def _on_state(self, state: q.ConnectionState,
                  report: "Callable[[q.ConnectionState], None] | None") -> None:
        if state.kind == "gave_up":
            self.gave_up.set()
        elif state.kind == "ready":
            # Reconnected: the loss that set `gone` is over.
            self.gone.clear()
        if report is not None:
            report(state)

    def lost(self) -> bool:
        """True once the connection is gone for good."""
        return self.gave_up.is_set() if self.reconnecting else self.gone.is_set()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def open(self, host: str, port: int, timeout: float, tls: bool = False) -> "Connection":
        """Connects and completes the handshake, or raises CliError."""
        start = time.monotonic()
        scheme = "wss" if tls else "ws"
        try:
            self.ws.connect(f"{scheme}://{_uri_host(host)}:{port}", timeout)
        except q.CertificateRejected as e:
            raise CliError(f"the server at {host}:{port} is not trusted ({e})") from None
        except q.ServerUnreachable as e:
            # A TLS server ends a plain WebSocket opening without a word.
            hint = "; the server may speak TLS: try --tls" if not tls and "End of File" in str(e) else ""
            raise CliError(f"cannot reach a server at {host}:{port} ({e}){hint}") from None
        except q.ServerVerificationError:
            raise CliError(KEY_MISMATCH) from None
        except q.ServerRefused:
            raise CliError(REFUSED) from None
        except q.ConnectTimeout:
            raise CliError(f"no handshake within {timeout:g} s: {KEY_MISMATCH}") from None
        self.handshake_seconds = time.monotonic() - start
        if self.identity:
            self._confirm_admitted(max(0.0, start + timeout - time.monotonic()))
        return self

    def _confirm_admitted(self, timeout: float) -> None:
        """The server answers the handshake before it decides on the client's
        identity, and closes the connection if it refuses it; one echo round
        trip shows which it did."""
        # Polled rather than a blocking request: a request sent while the
        # server is closing the connection gets no answer and would only end
        # at its time limit, whereas the disconnect is reported at once.
        deadline = time.monotonic() + timeout
        try:
            future = self.ws.async_request(p.text_payload(p.ECHO, ""), max(1, int(timeout * 1000)))
            while not future.ready():
                if self.gone.is_set():
                    break
                if time.monotonic() > deadline:
                    raise q.TimeoutError("Request timed out")
                time.sleep(0.005)
            else:
                future.get()
        except q.TimeoutError:
            self.ws.disconnect()
            raise CliError(f"the server did not answer within {timeout:g} s") from None
        except (q.LogicError, RuntimeError):
            self.ws.disconnect()
            raise CliError(REFUSED) from None
        if self.gone.is_set():
            self.ws.disconnect()
            raise CliError(REFUSED)

    def close(self) -> None:
        self.ws.disconnect()


def _uri_host(host: str) -> str:
    return f"[{host}]" if ":" in host else host
