"""quorvane serve: run a server answering the built-in operations."""

import argparse
import os
import threading
from typing import TYPE_CHECKING

import quorvane as q

from quorvane.cli import keyfile, workers
from quorvane.cli.errors import CliError
from quorvane.cli.netutil import check_port_free, library_messages_shown, wait_listening
from quorvane.cli.server_app import ServerApp, stdout_log
from quorvane.cli.stop_signal import StopSignal
from quorvane.cli.uploads import UploadStore

if TYPE_CHECKING:
    from quorvane.metrics import MetricsListener

HELP = "run a server (echo, broadcast, uploads)"
DESCRIPTION = """\
Runs a server on PORT with the signing key in KEYFILE (see keygen) until
Ctrl-C or SIGTERM. It prints its public key, which clients need, and logs
every connection. It answers echo requests, relays broadcasts to every
client that connected with an identity, and, with --upload-dir, stores
files that clients upload (plain file names only; existing files are kept
unless --allow-overwrite).

With --cluster it joins the servers on that NATS bus: broadcasts and
by-identity delivery then reach clients connected to any of them. With
--workers N it runs N such servers on one port, joined through --cluster
or a nats-server it starts itself (with a token and a cluster key made
for the run); they end with it. Every message on the bus is sealed with
the cluster key, which a --config file names (cluster: key_file: PATH,
required with --cluster); it can also add bus credentials and TLS.

With --metrics HOST:PORT it serves GET /metrics (Prometheus text format)
and GET /healthz (200 while serving, 503 while draining) on that separate
listener; with --workers, worker n listens on PORT+n-1. On SIGTERM or
Ctrl-C it drains: it stops accepting connections and leaves the cluster,
lets open connections finish their requests, deferred answers and streams
for up to --drain-timeout seconds, then closes them (1001 "Server
shutdown").
"""


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = commands.add_parser("serve", help=HELP, description=DESCRIPTION)
    parser.add_argument("--port", type=int, required=True, help="TCP port to listen on")
    parser.add_argument("--key", required=True, metavar="KEYFILE", help="the server's key file")
    parser.add_argument("--config", metavar="YAML", help="configuration file (limits, timeouts)")
    parser.add_argument("--tls-cert", metavar="FILE",
                        help="serve wss:// with this PEM certificate (and its chain), with --tls-key")
    parser.add_argument("--tls-key", metavar="FILE", help="the PEM private key of --tls-cert")
    parser.add_argument("--upload-dir", metavar="DIR", help="accept uploads into this directory")
    parser.add_argument("--allow-overwrite", action="store_true",
                        help="let uploads replace existing files in DIR")
    parser.add_argument("--max-upload", type=int, default=1 << 30, metavar="BYTES",
                        help="largest accepted upload (default 1 GiB; 0 = no limit)")
    parser.add_argument("--allow-identity", action="append", metavar="HEX",
                        help="admit only these client identities (repeatable); "
                             "anonymous clients are still admitted")
    parser.add_argument("--cluster", action="append", metavar="URL",
                        help="join the cluster on this NATS bus, e.g. nats://10.0.0.5:4222 (repeatable)")
    parser.add_argument("--node-name", metavar="NAME", help="this server's name in the cluster")
    parser.add_argument("--workers", type=int, default=0, metavar="N",
                        help="run N server processes on PORT, joined as one cluster")
    parser.add_argument("--reuse-port", action="store_true",
                        help="share PORT with other processes that also set it (SO_REUSEPORT)")
    parser.add_argument("--web", metavar="DIR",
                        help="also answer plain HTTP GETs on PORT with the files under DIR")
    parser.add_argument("--metrics", metavar="HOST:PORT",
                        help="serve GET /metrics and GET /healthz on this address (a bare PORT: loopback)")
    parser.add_argument("--drain-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="on SIGTERM, how long open connections may finish their work (default 30)")
    parser.add_argument("--exit-with", type=int, metavar="PID", help=argparse.SUPPRESS)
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


def cluster_settings(config: q.Config, args: argparse.Namespace) -> None:
    """--cluster and --node-name on top of what the configuration file says."""
    if args.cluster:
        config.cluster.servers = [url.strip() for urls in args.cluster for url in urls.split(",") if url.strip()]
    if args.node_name:
        config.cluster.node_name = args.node_name


def log_cluster_changes(router: "q.NatsRouter", stop: threading.Event) -> None:
    """Logs the nodes this one hears from whenever they change."""
    last: list[str] = []

    def changed() -> bool:
        return stop.is_set() or router.nodes() != last

    while not stop.is_set():
        if router.wait_until(changed, 500) and not stop.is_set():
            last = router.nodes()
            stdout_log(f"cluster: {len(last)} node{'s' if len(last) != 1 else ''} ({', '.join(last)})")


def parse_address(text: str, default_host: str = "127.0.0.1") -> tuple[str, int]:
    """HOST:PORT, [V6]:PORT or PORT alone (on loopback) as (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = default_host, text
    host = host.strip("[]") or default_host
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"not HOST:PORT: {text!r}")
    return host, int(port)


def start_metrics(ws: "q.WsServer", host: str, port: int) -> "MetricsListener":
    """The /metrics and /healthz listener for `ws`."""
    try:
        from quorvane.metrics import MetricsListener, ServerCollector, registry_of
    except ImportError:
        raise CliError("--metrics needs the prometheus-client package: pip install quorvane[metrics]") from None
    registry = registry_of(ServerCollector(ws))
    try:
        listener = MetricsListener(registry, host, port, healthy=lambda: not ws.draining())
    except OSError as e:
        raise CliError(f"--metrics: cannot listen on {host}:{port}: {e.strerror}") from None
    stdout_log(f"metrics on http://{host}:{listener.port}/metrics")
    return listener.start()


def tls_settings(config: q.Config, args: argparse.Namespace) -> None:
    """--tls-cert and --tls-key on top of what the configuration file says."""
    if args.tls_cert:
        config.tls.cert_file = args.tls_cert
        config.tls.key_file = args.tls_key


def run(args: argparse.Namespace) -> int:
    if bool(args.tls_cert) != bool(args.tls_key):
        raise CliError("--tls-cert and --tls-key go together")
    if not 0 < args.port < 65536:
        raise CliError(f"port must be between 1 and 65535, not {args.port}")
    if args.web and not os.path.isdir(args.web):
        raise CliError(f"--web: not a directory: {args.web}")
    if not args.drain_timeout >= 0:
        raise CliError(f"--drain-timeout must be 0 or more seconds, not {args.drain_timeout}")
    metrics_address = None
    if args.metrics:
        try:
            metrics_address = parse_address(args.metrics)
        except ValueError as e:
            raise CliError(f"--metrics: {e}") from None
    if args.workers:
        return workers.supervise(args, metrics_address)
    if args.exit_with:
        workers.exit_with(args.exit_with)
    keys = keyfile.load(args.key)
    config = load_config(args.config)
    cluster_settings(config, args)
    tls_settings(config, args)
    allowed = None
    if args.allow_identity:
        allowed = {bytes(keyfile.public_key_from_hex(h).data).hex() for h in args.allow_identity}
    uploads = None
    if args.upload_dir:
        uploads = UploadStore(args.upload_dir, args.allow_overwrite, args.max_upload)
    if not args.reuse_port:
        check_port_free(args.port)

    signals = StopSignal()
    stop = threading.Event()  # tells the watcher thread
    try:
        app = ServerApp(keys, config, uploads=uploads, allowed=allowed)
    except (RuntimeError, ValueError) as e:  # the cluster bus refused or is unreachable
        raise CliError(str(e)) from None
    with app:
        if args.reuse_port:
            app.ws.set_reuse_port(True)
        if args.web:
            app.ws.set_web_root(args.web)
        app.run(args.port)
        watcher = None
        listener = None
        try:
            if metrics_address is not None:
                listener = start_metrics(app.ws, *metrics_address)
            wait_listening(args.port, 10)
            router = app.ws.cluster
            if router is not None:
                stdout_log(f"joined the cluster on {', '.join(config.cluster.servers)} as {router.node_name}")
                watcher = threading.Thread(target=log_cluster_changes, args=(router, stop), daemon=True)
                watcher.start()
            stdout_log(f"listening on port {args.port}; server public key {app.public_hex}")
            while not signals.wait(0.5):
                pass
            stdout_log(f"draining (up to {args.drain_timeout:g} s)")
            app.ws.drain(int(args.drain_timeout * 1000))
            stdout_log("stopping")
        finally:
            if listener is not None:
                listener.close()
            stop.set()
            if watcher is not None:
                watcher.join()
    stdout_log("stopped")
    return 0
