"""quorvane connect: an interactive client reading commands from stdin."""

import argparse
import shlex
import sys

import quorvane as q

from quorvane.cli import keyfile
from quorvane.cli import protocol as p
from quorvane.cli.client_app import ClientApp, human_size, progress_bar
from quorvane.cli.errors import CliError
from quorvane.cli.netutil import Connection

HELP = "connect to a server and type commands (echo, send, upload, ...)"
DESCRIPTION = """\
Connects to a quorvane server, checks that it holds the private key for
SERVER_KEY (the hex key that `quorvane serve` prints) and then reads one
command per line from standard input, so it can also be scripted:
  echo "hi" | quorvane connect --port 9000 --server-key HEX
With --key the client proves that identity to the server; without it the
client is anonymous. Type `help` for the commands.
"""

COMMANDS = """\
commands:
  echo TEXT                 request: the server sends TEXT back; prints the round-trip time
  send TEXT                 one-way message; the server logs it
  broadcast TEXT            the server forwards TEXT to every client with an identity
  upload PATH [NAME] [--overwrite]
                            stream a file to the server's upload directory
  help                      this list
  quit                      disconnect and exit (end of input does the same)"""


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = commands.add_parser("connect", help=HELP, description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=COMMANDS)
    parser.add_argument("--port", type=int, required=True, help="the server's port")
    parser.add_argument("--host", default="127.0.0.1", help="the server's address (default 127.0.0.1)")
    parser.add_argument("--server-key", required=True, metavar="HEX", help="the server's public key")
    parser.add_argument("--key", metavar="KEYFILE", help="identity key file (default: anonymous)")
    parser.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                        help="limit for connecting and for each request (default 5)")
    parser.add_argument("--tls", action="store_true", help="connect with TLS (wss://)")
    parser.add_argument("--ca-file", metavar="FILE",
                        help="trust the server certificates this PEM file issued, instead of the "
                             "system's trust store (implies --tls)")
    parser.add_argument("--reconnect", action="store_true",
                        help="when the connection is lost, connect again with backoff until the server is back")
    parser.add_argument("--keepalive", type=float, metavar="SECONDS",
                        help="ping the server this often; a server that does not answer within as long "
                             "again counts as lost")
    parser.add_argument("--rate", type=float, default=80, metavar="N",
                        help="messages per second at most, to stay under the server's "
                             "rate limit (default 80; 0 = unlimited)")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    server_key = keyfile.public_key_from_hex(args.server_key)
    identity = keyfile.load(args.key) if args.key else None
    if args.timeout <= 0:
        raise CliError("--timeout must be positive")
    config = _client_config(args)
    with Connection(server_key, identity, config, on_state=_show_state if args.reconnect else None) as connection:
        connection.ws.register_op_handler(p.NOTICE, _show_notice)
        connection.ws.register_request_handler(p.PING, _answer_ping)
        connection.open(args.host, args.port, args.timeout, tls=args.tls or bool(args.ca_file))
        who = keyfile.public_hex(identity) if identity else "anonymous"
        print(f"connected to {args.host}:{args.port} as {who} "
              f"(handshake {connection.handshake_seconds * 1000:.1f} ms); type help for commands",
              flush=True)
        app = ClientApp(connection, int(args.timeout * 1000), args.rate)
        return _loop(app, connection)


def _client_config(args: argparse.Namespace) -> q.Config:
    config = q.Config.with_defaults()
    if args.ca_file:
        config.tls.ca_file = args.ca_file
    if args.reconnect:
        config.reconnect.enabled = True
    if args.keepalive is not None:
        if not 0 < args.keepalive <= 86400:
            raise CliError("--keepalive must be between 0 and 86400 seconds")
        config.keepalive.enabled = True
        config.keepalive.ping_interval_ms = max(1, int(args.keepalive * 1000))
        config.keepalive.pong_timeout_ms = config.keepalive.ping_interval_ms
    return config


def _show_state(state: q.ConnectionState) -> None:
    if state.kind == "disconnected":
        print(f"disconnected: {state.reason}", file=sys.stderr, flush=True)
    elif state.kind == "reconnecting":
        print(f"reconnecting in {state.delay:.1f} s (attempt {state.attempt})", file=sys.stderr, flush=True)
    elif state.kind == "ready":
        print("connected", file=sys.stderr, flush=True)
    elif state.kind == "gave_up":
        print(f"gave up reconnecting: {state.reason}", file=sys.stderr, flush=True)


def _show_notice(payload: q.Payload) -> None:
    try:
        sender, text = p.read_notice(payload)
    except Exception:
        return
    print(f"[broadcast from {sender}] {text}", flush=True)


def _answer_ping(reader: q.PayloadReader) -> q.Payload:
    return p.text_payload(p.PING, reader.read_string())


def _loop(app: ClientApp, connection: Connection) -> int:
    failures = 0
    for line in sys.stdin:
        if connection.lost():
            raise CliError("the server closed the connection")
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        command, _, rest = line.partition(" ")
        rest = rest.strip()
        if command in ("quit", "exit"):
            break
        try:
            if not _dispatch(app, command, rest):
                print(f"unknown command {command!r}; type help", file=sys.stderr, flush=True)
                failures += 1
        except CliError as e:
            if connection.lost():
                raise
            print(f"error: {e}", file=sys.stderr, flush=True)
            failures += 1
    return 1 if failures else 0


def _dispatch(app: ClientApp, command: str, rest: str) -> bool:
    if command == "help":
        print(COMMANDS, flush=True)
    elif command == "echo":
        text, seconds = app.echo(rest)
        print(f"{text}  ({seconds * 1000:.2f} ms)", flush=True)
    elif command == "send":
        app.message(rest)
        print("sent", flush=True)
    elif command == "broadcast":
        print(f"delivered to {app.broadcast(rest)} identities", flush=True)
    elif command == "upload":
        _upload(app, rest)
    else:
        return False
    return True


def _upload(app: ClientApp, rest: str) -> None:
    try:
        words = shlex.split(rest)
    except ValueError as e:
        raise CliError(f"upload: {e}") from None
    overwrite = "--overwrite" in words
    words = [w for w in words if w != "--overwrite"]
    if not 1 <= len(words) <= 2:
        raise CliError("usage: upload PATH [NAME] [--overwrite]")
    tty = sys.stdout.isatty()

    def show(sent: int, total: int, seconds: float) -> None:
        if tty:
            print("\r" + progress_bar(sent, total, seconds), end="", flush=True)

    report = app.upload(words[0], words[1] if len(words) > 1 else None, overwrite, show)
    if tty:
        print()
    print(f"uploaded {human_size(report.size)} in {report.seconds:.2f} s "
          f"({report.bytes_per_second / 1e6:.1f} MB/s), sha256 {report.sha256}: {report.message}",
          flush=True)
