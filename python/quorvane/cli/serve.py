"""quorvane serve: run a server answering the built-in operations."""

import argparse
import signal
import threading

import quorvane as q

from quorvane.cli import keyfile
from quorvane.cli.errors import CliError
from quorvane.cli.netutil import check_port_free, library_messages_shown, wait_listening
from quorvane.cli.server_app import ServerApp, stdout_log
from quorvane.cli.uploads import UploadStore

HELP = "run a server (echo, broadcast, uploads)"
DESCRIPTION = """\
Runs a server on PORT with the signing key in KEYFILE (see keygen) until
Ctrl-C or SIGTERM. It prints its public key, which clients need, and logs
every connection. It answers echo requests, relays broadcasts to every
client that connected with an identity, and, with --upload-dir, stores
files that clients upload (plain file names only; existing files are kept
unless --allow-overwrite).
"""


def add_parser(commands: argparse._SubParsersAction) -> None:
    parser = commands.add_parser("serve", help=HELP, description=DESCRIPTION)
    parser.add_argument("--port", type=int, required=True, help="TCP port to listen on")
    parser.add_argument("--key", required=True, metavar="KEYFILE", help="the server's key file")
    parser.add_argument("--config", metavar="YAML", help="configuration file (limits, timeouts)")
    parser.add_argument("--upload-dir", metavar="DIR", help="accept uploads into this directory")
    parser.add_argument("--allow-overwrite", action="store_true",
                        help="let uploads replace existing files in DIR")
    parser.add_argument("--max-upload", type=int, default=1 << 30, metavar="BYTES",
                        help="largest accepted upload (default 1 GiB; 0 = no limit)")
    parser.add_argument("--allow-identity", action="append", metavar="HEX",
                        help="admit only these client identities (repeatable); "
                             "anonymous clients are still admitted")
    parser.set_defaults(run=run)


def load_config(path: str | None) -> q.Config:
    if path is None:
        return q.Config.with_defaults()
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise CliError(f"cannot read configuration {path}: {e.strerror}") from None
    with library_messages_shown():
        config = q.Config.from_yaml(path)
    if not config.supported_versions:
        # A file that names no versions would leave the server unable to
        # complete any handshake.
        config.supported_versions = q.SUPPORTED_VERSIONS
    return config


def run(args: argparse.Namespace) -> int:
    if not 0 < args.port < 65536:
        raise CliError(f"port must be between 1 and 65535, not {args.port}")
    keys = keyfile.load(args.key)
    config = load_config(args.config)
    allowed = None
    if args.allow_identity:
        allowed = {bytes(keyfile.public_key_from_hex(h).data).hex() for h in args.allow_identity}
    uploads = None
    if args.upload_dir:
        uploads = UploadStore(args.upload_dir, args.allow_overwrite, args.max_upload)
    check_port_free(args.port)

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with ServerApp(keys, config, uploads=uploads, allowed=allowed) as app:
        app.run(args.port)
        wait_listening(args.port, 10)
        stdout_log(f"listening on port {args.port}; server public key {app.public_hex}")
        while not stop.wait(0.5):
            pass
        stdout_log("stopping")
    stdout_log("stopped")
    return 0
