"""`quorvane serve --workers N`: N server processes sharing one port
(SO_REUSEPORT, so the kernel spreads new connections among them), joined as
one cluster through the --cluster bus or a nats-server started here on
loopback, which only holders of a token made here may use, with a cluster key
made here (bus_secrets.py). The workers end with this process: on its signal, and through the
kernel's parent-death signal should it be killed outright. If a worker ends
on its own, the others are stopped too and the command fails."""

import argparse
import os
import signal
import subprocess
import sys
import threading

from quorvane.cli import keyfile
from quorvane.cli.bus import NatsServer
from quorvane.cli.bus_secrets import BusSecrets
from quorvane.cli.errors import CliError
from quorvane.cli.netutil import check_port_free, free_port
from quorvane.cli.server_app import stdout_log, write_line
from quorvane.cli.stop_signal import StopSignal

MAX_WORKERS = 64
START_WAIT = 30.0  # seconds for a worker to start listening
STOP_WAIT = 20.0  # seconds for a worker to stop on its signal, after its drain


def exit_with(parent: int) -> None:
    """In a worker: have the kernel send SIGTERM when the supervising process
    dies; if it already has, stop now."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)


def worker_command(args: argparse.Namespace, name: str, bus: list[str], config: str | None,
                   metrics: str | None = None) -> list[str]:
    command = [sys.executable, "-m", "quorvane"]
    if args.verbose:
        command.append("--verbose")
    command += ["serve", "--port", str(args.port), "--key", args.key, "--reuse-port",
                "--node-name", name, "--exit-with", str(os.getpid())]
    for url in bus:
        command += ["--cluster", url]
    if config:
        command += ["--config", config]
    if args.tls_cert:
        command += ["--tls-cert", args.tls_cert, "--tls-key", args.tls_key]
    if args.upload_dir:
        command += ["--upload-dir", args.upload_dir, "--max-upload", str(args.max_upload)]
        if args.allow_overwrite:
            command.append("--allow-overwrite")
    if args.web:
        command += ["--web", args.web]
    for identity in args.allow_identity or []:
        command += ["--allow-identity", identity]
    command += ["--drain-timeout", str(args.drain_timeout)]
    if metrics:
        command += ["--metrics", metrics]
    return command


def worker_metrics(address: tuple[str, int] | None, n: int) -> str | None:
    """Worker n's --metrics address: the supervisor's port plus n - 1."""
    if address is None:
        return None
    host, port = address
    if port + n - 1 > 65535:
        raise CliError(f"--metrics: no port {port + n - 1} for worker {n}")
    return f"[{host}]:{port + n - 1}" if ":" in host else f"{host}:{port + n - 1}"


class Worker:
    """One worker process; its log lines are shown with its name in front."""

    def __init__(self, name: str, command: list[str], drain_timeout: float = 0.0) -> None:
        self.name = name
        self.drain_timeout = drain_timeout
        self.listening = threading.Event()
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._relay, daemon=True)
        self.reader.start()

    def _relay(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            if "listening on port" in line:
                self.listening.set()
            write_line(f"{self.name}: {line.rstrip()}")

    def wait_listening(self, timeout: float) -> None:
        waited = 0.0
        while not self.listening.wait(0.1):
            waited += 0.1
            if self.proc.poll() is not None:
                raise CliError(f"{self.name} ended before it listened (status {self.proc.returncode})")
            if waited > timeout:
                raise CliError(f"{self.name} did not start listening within {timeout:g} s")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=self.drain_timeout + STOP_WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=STOP_WAIT)
        self.reader.join(timeout=STOP_WAIT)


def supervise(args: argparse.Namespace, metrics: tuple[str, int] | None = None) -> int:
    if not 1 <= args.workers <= MAX_WORKERS:
        raise CliError(f"--workers must be between 1 and {MAX_WORKERS}, not {args.workers}")
    public = keyfile.public_hex(keyfile.load(args.key))
    check_port_free(args.port)

    signals = StopSignal()

    bus_server = None
    bus_secrets = None
    bus = [url.strip() for urls in args.cluster or [] for url in urls.split(",") if url.strip()]
    config = args.config
    workers: list[Worker] = []
    status = 0
    try:
        if not bus:
            bus_secrets = BusSecrets()
            config = bus_secrets.write_worker_config(args.config)
            bus_server = NatsServer(free_port(), tied=True, config_file=bus_secrets.nats_config).start()
            bus = [bus_server.url]
            assert bus_server.proc is not None
            stdout_log(f"started nats-server on {bus_server.url} (pid {bus_server.proc.pid})")
        for n in range(1, args.workers + 1):
            command = worker_command(args, f"worker-{n}", bus, config, worker_metrics(metrics, n))
            worker = Worker(f"worker-{n}", command, args.drain_timeout)
            workers.append(worker)
            stdout_log(f"{worker.name} started (pid {worker.proc.pid})")
        for worker in workers:
            worker.wait_listening(START_WAIT)
        stdout_log(f"{len(workers)} workers listening on port {args.port}; server public key {public}")
        while not signals.wait(0.5):
            ended = next((w for w in workers if w.proc.poll() is not None), None)
            if ended is not None:
                stdout_log(f"{ended.name} ended (status {ended.proc.returncode}); stopping the others")
                status = 1
                break
        stdout_log("stopping")
    finally:
        for worker in workers:
            if worker.proc.poll() is None:
                worker.proc.send_signal(signal.SIGTERM)
        for worker in workers:
            worker.stop()
        if bus_server is not None:
            bus_server.stop()
        if bus_secrets is not None:
            bus_secrets.remove()
    stdout_log("stopped")
    return status
