"""quorvane demo: a server and two clients in one process, step by step."""

import argparse
import contextlib
import hashlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from collections.abc import Callable

import quorvane as q

from quorvane.cli import protocol as p
from quorvane.cli.client_app import ClientApp, human_size, progress_bar
from quorvane.cli.errors import CliError
from quorvane.cli.keyfile import public_hex
from quorvane.cli.netutil import Connection, free_port
from quorvane.cli.server_app import ServerApp

HELP = "run a server and two clients in this process and show what they do"
DESCRIPTION = """\
Starts a server on a free port of 127.0.0.1 and two clients, one proving an
identity and one anonymous, and walks through the handshake, routing by
identity, requests in both directions, a request that times out, a streamed
upload and a refused connection. Ends with a table of what was measured.
Exits with status 1 if any step fails.
"""

WAIT = 10.0  # seconds, upper bound for any single event
ECHO_ROUNDS = 50


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = commands.add_parser("demo", help=HELP, description=DESCRIPTION)
    parser.add_argument("--size", type=float, default=4, metavar="MIB",
                        help="size of the streamed upload in MiB (default 4)")
    parser.set_defaults(run=run)


class StepFailed(Exception):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise StepFailed(what)


def say(text: str) -> None:
    print(text, flush=True)


class Demo:
    def __init__(self, size: int) -> None:
        self.size = size
        self.results: list[tuple[str, str]] = []
        self.workdir = tempfile.mkdtemp(prefix="quorvane-demo-")
        self.upload_dir = os.path.join(self.workdir, "uploads")
        os.mkdir(self.upload_dir)
        self.server: ServerApp | None = None
        # Every endpoint, ended (clients first) when the demo ends, whatever
        # happened: their handlers refer back to them.
        self.endpoints = contextlib.ExitStack()
        self.notices: list[tuple[str, str]] = []
        self.notice_event = threading.Event()

    def measure(self, name: str, value: str) -> None:
        self.results.append((name, value))

    def server_log(self, line: str) -> None:
        say(f"      server log: {line}")

    # Steps -----------------------------------------------------------------

    def start_server(self) -> None:
        from quorvane.cli.uploads import UploadStore
        self.alice_keys = q.Crypto.generate_sign_keypair()
        self.mallory_keys = q.Crypto.generate_sign_keypair()
        config = q.Config.with_defaults()
        # The upload below sends far more than the default 100 messages per
        # second; the demo's clients are trusted.
        config.rate_limit.enabled = False
        keys = q.Crypto.generate_sign_keypair()
        self.server = self.endpoints.enter_context(
            ServerApp(keys, config, self.server_log, UploadStore(self.upload_dir, False, 0),
                      allowed={public_hex(self.alice_keys)}))
        self.port = free_port()
        self.server.run(self.port)  # returns once the port is bound
        say(f"    The server listens on 127.0.0.1:{self.port} with public key {self.server.public_hex[:16]}...")
        say("    It admits anonymous clients and one identity: Alice's.")

    def handshake(self) -> None:
        assert self.server is not None
        alice = self.endpoints.enter_context(Connection(self.server.keys.public_key, self.alice_keys))
        alice.ws.register_op_handler(p.NOTICE, self._on_notice)
        alice.ws.register_request_handler(p.PING, lambda r: p.text_payload(p.PING, r.read_string()))
        alice.open("127.0.0.1", self.port, WAIT)
        bob = self.endpoints.enter_context(Connection(self.server.keys.public_key))
        bob.open("127.0.0.1", self.port, WAIT)
        self.alice = ClientApp(alice, 5000, 0)
        self.bob = ClientApp(bob, 5000, 0)
        say(f"    Alice (identity {public_hex(self.alice_keys)[:16]}...) connected; the server "
            "proved its key to her and she proved hers.")
        say("    Bob connected anonymously: the server proved its key, Bob proved nothing.")
        self.measure("handshake, with identity", f"{alice.handshake_seconds * 1000:.1f} ms")
        self.measure("handshake, anonymous", f"{bob.handshake_seconds * 1000:.1f} ms")
        deadline = time.monotonic() + WAIT
        while public_hex(self.alice_keys) not in self.server.connected_identities():
            check(time.monotonic() < deadline, "the server did not record Alice's identity")
            time.sleep(0.01)

    def _on_notice(self, payload: q.Payload) -> None:
        self.notices.append(p.read_notice(payload))
        self.notice_event.set()

    def routing(self) -> None:
        assert self.server is not None
        self.notice_event.clear()
        start = time.perf_counter()
        self.server.ws.send_to_identity(self.alice_keys.public_key,
                                        p.notice("server", "hello Alice"))
        check(self.notice_event.wait(WAIT), "Alice got no message addressed to her key")
        took = time.perf_counter() - start
        check(self.notices[-1] == ("server", "hello Alice"), f"Alice got {self.notices[-1]!r}")
        say("    The server sent a message addressed only by Alice's public key; she got it.")
        self.notice_event.clear()
        reached = self.bob.broadcast("hi everyone")
        check(self.notice_event.wait(WAIT), "Alice did not receive Bob's broadcast")
        check(reached == 1 and self.notices[-1] == ("anonymous", "hi everyone"),
              f"broadcast reached {reached}, Alice got {self.notices[-1]!r}")
        say("    Bob broadcast a line; the server relayed it to the one identity connected (Alice).")
        self.measure("delivery by identity", f"{took * 1000:.2f} ms")

    def requests(self) -> None:
        assert self.server is not None
        times = []
        for i in range(ECHO_ROUNDS):
            text, seconds = self.bob.echo(f"ping {i}")
            check(text == f"ping {i}", f"echo returned {text!r}")
            times.append(seconds)
        say(f"    Bob sent {ECHO_ROUNDS} echo requests; each answer matched its request.")
        back = []
        for i in range(20):
            start = time.perf_counter()
            response = self.server.ws.sync_request_to_identity(
                self.alice_keys.public_key, p.text_payload(p.PING, f"are you there {i}"))
            back.append(time.perf_counter() - start)
            check(p.read_text(response) == f"are you there {i}", "Alice answered wrongly")
        say("    The server sent 20 requests to Alice, by her key; she answered each.")
        self.measure("request RTT client->server (median)", f"{statistics.median(times) * 1000:.2f} ms")
        self.measure("request RTT client->server (min)", f"{min(times) * 1000:.2f} ms")
        self.measure("request RTT server->client (median)", f"{statistics.median(back) * 1000:.2f} ms")

    def timeout(self) -> None:
        limit_ms = 200
        start = time.perf_counter()
        try:
            self.alice.ws.sync_request(p.text_payload(p.UNANSWERED, "anyone?"), limit_ms)
        except q.TimeoutError as e:
            took = time.perf_counter() - start
            say(f"    Alice asked something the server never answers, with a {limit_ms} ms limit: "
                f"{type(e).__name__} \"{e}\".")
            check(took >= limit_ms / 1000 * 0.9, f"timed out early, after {took * 1000:.0f} ms")
            self.measure(f"time-out of a {limit_ms} ms request", f"{took * 1000:.0f} ms")
            return
        raise StepFailed("the unanswered request returned a response")

    def stream(self) -> None:
        data = os.urandom(self.size)
        source = io.BytesIO(data)
        tty = sys.stdout.isatty()
        marks = [0.25, 0.5, 0.75]

        def show(sent: int, total: int, seconds: float) -> None:
            if tty:
                print("\r      " + progress_bar(sent, total, seconds), end="", flush=True)
            elif marks and sent >= marks[0] * total:
                marks.pop(0)
                say("      " + progress_bar(sent, total, seconds))

        report = self.alice.upload_from(source.read, len(data), "demo.bin", False, show)
        say("\r      " + progress_bar(len(data), len(data), report.seconds) if tty else
            "      " + progress_bar(len(data), len(data), report.seconds))
        with open(os.path.join(self.upload_dir, "demo.bin"), "rb") as f:
            stored = f.read()
        check(hashlib.sha256(stored).digest() == hashlib.sha256(data).digest(),
              "the stored file differs from what was sent")
        say(f"    Alice streamed {human_size(len(data))}; the server stored it and its SHA-256 matches.")
        self.measure("streamed upload", f"{human_size(len(data))} in {report.seconds:.2f} s")
        self.measure("stream throughput", f"{report.bytes_per_second / 1e6:.1f} MB/s")
        try:
            self.bob.upload_from(io.BytesIO(b"x").read, 1, "../escaped.txt")
        except CliError as e:
            say(f"    Bob tried to upload to ../escaped.txt: {e}.")
        else:
            raise StepFailed("an upload name leaving the directory was accepted")
        check(not os.path.exists(os.path.join(self.workdir, "escaped.txt")),
              "a file was written outside the upload directory")

    def refusal(self) -> None:
        assert self.server is not None
        mallory = self.endpoints.enter_context(
            Connection(self.server.keys.public_key, self.mallory_keys))
        start = time.perf_counter()
        try:
            mallory.open("127.0.0.1", self.port, WAIT)
        except CliError:
            took = time.perf_counter() - start
            say("    Mallory proved an identity the server does not admit; it closed her connection.")
            self.measure("refusal of an unknown identity", f"{took * 1000:.1f} ms")
            return
        raise StepFailed("a client with an unknown identity was admitted")

    # Running ---------------------------------------------------------------

    def run(self) -> int:
        steps: list[tuple[str, Callable[[], None]]] = [
            ("Start a server", self.start_server),
            ("Handshake: one client with an identity, one anonymous", self.handshake),
            ("Routing by identity", self.routing),
            ("Requests in both directions", self.requests),
            ("A request that times out", self.timeout),
            ("A streamed upload", self.stream),
            ("Admission refused", self.refusal),
        ]
        started = time.monotonic()
        failed = None
        try:
            for number, (title, step) in enumerate(steps, 1):
                say(f"{number}. {title}")
                try:
                    step()
                except (StepFailed, CliError, q.LogicError, RuntimeError) as e:
                    failed = f"step {number} ({title}) failed: {e}"
                    break
        finally:
            self.cleanup()
        if failed:
            print(f"quorvane demo: {failed}", file=sys.stderr, flush=True)
            return 1
        self.summary(time.monotonic() - started)
        return 0

    def cleanup(self) -> None:
        self.endpoints.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def summary(self, seconds: float) -> None:
        width = max(len(name) for name, _ in self.results)
        say("")
        say(f"{'measured':<{width}}  value")
        say(f"{'-' * width}  {'-' * 20}")
        for name, value in self.results:
            say(f"{name:<{width}}  {value}")
        say(f"\nAll steps passed in {seconds:.1f} s.")


def run(args: argparse.Namespace) -> int:
    if not 0 < args.size <= 256:
        raise CliError("--size must be between 0 and 256 MiB")
    return Demo(int(args.size * 1024 * 1024)).run()
