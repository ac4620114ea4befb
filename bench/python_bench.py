"""Python request and stream rates of the library's Python faces, a pure-Python stack and the C++ client, from one run.

    python bench/python_bench.py [--seconds 3] [--repetitions 1] [--faces threaded,aio,aio-gather,pure]
                                 [--server-process] [--net-bench build-net-rel/bench/net_bench]

(Not run by CI.) Each face is a client and a server of one kind:
  threaded  the `_quorvane` WsClient against the `_quorvane` WsServer, handlers in Python;
  aio       the `quorvane.aio` Client (awaited requests) against the same server as
            threaded;
  aio-gather  the same, a burst's responses awaited with `asyncio.gather` (what that
            idiom costs over awaiting them one by one);
  pure      the pure-Python client against the pure-Python server (bench/pure_python:
            asyncio, `websockets`, PyNaCl), the baseline the library is measured against.
Every face runs the same exchanges as the library rows of bench/net_bench.cpp, so that
the C++ figures that --net-bench adds, taken in the same run, compare like with like:
  sync       one 64-byte request at a time;
  pipelined  bursts of PIPELINE_DEPTH requests, then every response of the burst awaited
             in order (`get()` on each future, `await` on each), as in net_bench;
  stream     16 MiB per round on one client-opened stream in 16 KiB chunks; the server
             has no data handler and ends its side when the client ends; a round ends
             when that end arrives.
The request handler reads the bytes parameter and answers with a payload holding it.
Rate limiting is off so that the figures show the code, not the limiter.

With --server-process each face's server runs in a child process of its own (each side
then has its own interpreter, as a client and a server of separate programs would);
otherwise client and server share this process, as in net_bench. With --repetitions N
the faces take turns N times and the table gives medians (net_bench's too).
"""

import argparse
import asyncio
import json
import multiprocessing
import socket
import statistics
import subprocess
import sys
import threading
import time
import re
from collections.abc import Awaitable, Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass
from pathlib import Path

import quorvane as q
from quorvane import aio

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pure_python as pp  # noqa: E402

# The same values as bench/net_bench.cpp (ECHO_OP, REQUEST_BYTES, PIPELINE_DEPTH,
# STREAM_BYTES_PER_ITERATION and the 16 KiB chunk argument of BM_Stream_Library).
ECHO_OP = 0x0100
REQUEST_BYTES = 64
PIPELINE_DEPTH = 256
STREAM_CHUNK = 16384
STREAM_BYTES_PER_ROUND = 16 << 20

ROWS = ("sync", "pipelined", "stream")
UNITS = {"sync": "requests/s", "pipelined": "requests/s", "stream": "MiB/s"}
WAIT = 60.0  # the bound of any single wait


@dataclass(frozen=True)
class Target:
    """Where a face's client connects: the server's address and its public signing key."""

    uri: str
    server_public: bytes


class Face:
    """A client and a server of one kind. `server()` runs a server in the calling process
    while its block lasts; `measure()` connects a client to it and returns each row's rate;
    `measure_in_process()` does both in this process, by default through those two."""

    label = ""

    def server(self) -> AbstractContextManager[Target]:
        raise NotImplementedError

    def measure(self, target: Target, seconds: float) -> dict[str, float]:
        raise NotImplementedError

    def measure_in_process(self, seconds: float) -> dict[str, float]:
        with self.server() as target:
            return self.measure(target, seconds)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def timed_rounds(seconds: float, one_round: Callable[[], int]) -> float:
    """Runs rounds until `seconds` have passed (at least one); the rate of what they report."""
    done, t0 = 0, time.perf_counter()
    while True:
        done += one_round()
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds:
            return done / elapsed


async def async_timed_rounds(seconds: float, one_round: Callable[[], Awaitable[int]]) -> float:
    done, t0 = 0, time.perf_counter()
    while True:
        done += await one_round()
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds:
            return done / elapsed


async def async_rates(seconds: float, one_request: Callable[[], Awaitable[int]],
                      one_burst: Callable[[], Awaitable[int]],
                      one_stream: Callable[[], Awaitable[int]]) -> dict[str, float]:
    """Each row's rate from its round, for the faces whose rounds are awaited."""
    return {
        "sync": await async_timed_rounds(seconds, one_request),
        "pipelined": await async_timed_rounds(seconds, one_burst),
        "stream": await async_timed_rounds(seconds, one_stream) / (1 << 20),
    }


# ------------------------------------------------------------------ (a) threaded `_quorvane`

def bench_config() -> q.Config:
    config = q.Config.with_defaults()
    config.rate_limit.enabled = False
    return config


class ThreadedFace(Face):
    label = "threaded `_quorvane`"

    @contextmanager
    def server(self) -> Iterator[Target]:
        keys = q.Crypto.generate_sign_keypair()
        with q.WsServer(keys, bench_config()) as server:
            server.register_anon_request_handler(
                ECHO_OP, lambda _hdl, r: q.PayloadBuilder(ECHO_OP).add_param(r.read_bytes()).build())
            server.register_incoming_stream_handler(lambda stream: stream.set_end_handler(stream.end))
            port = free_port()
            server.run(port)
            yield Target(f"ws://127.0.0.1:{port}", bytes(keys.public_key.data))

    @staticmethod
    def client_inputs(target: Target) -> tuple[q.KeyPair, q.Payload, bytes]:
        """The client's key pair pinning the server, the request and the stream chunk."""
        server_key = q.PublicKey()
        server_key.data = list(target.server_public)
        pinned = q.KeyPair()
        pinned.public_key = server_key
        request = q.PayloadBuilder(ECHO_OP).add_param(b"\x5a" * REQUEST_BYTES).build()
        return pinned, request, b"\x33" * STREAM_CHUNK

    def measure(self, target: Target, seconds: float) -> dict[str, float]:
        pinned, request, chunk = self.client_inputs(target)
        with q.WsClient(pinned, bench_config()) as client:
            client.connect(target.uri, WAIT)

            def one_request() -> int:
                client.sync_request(request)
                return 1

            def one_burst() -> int:
                futures = [client.async_request(request) for _ in range(PIPELINE_DEPTH)]
                for future in futures:
                    future.get()
                return PIPELINE_DEPTH

            def one_stream() -> int:
                ended = threading.Event()
                stream = client.start_stream()
                stream.set_end_handler(ended.set)
                for _ in range(STREAM_BYTES_PER_ROUND // STREAM_CHUNK):
                    stream.write(chunk)
                stream.end()
                if not ended.wait(WAIT):
                    raise TimeoutError("the server did not end the stream")
                return STREAM_BYTES_PER_ROUND

            return {
                "sync": timed_rounds(seconds, one_request),
                "pipelined": timed_rounds(seconds, one_burst),
                "stream": timed_rounds(seconds, one_stream) / (1 << 20),
            }


# ------------------------------------------------------------------ (b) pure Python

class PureFace(Face):
    label = "pure Python (websockets + PyNaCl)"

    @staticmethod
    async def start_server(keys: pp.SigningKeys) -> tuple[pp.PureServer, int]:
        server = pp.PureServer(keys)
        server.handlers.requests[ECHO_OP] = lambda _peer, r: pp.Payload(ECHO_OP, pp.record(r.read_bytes()))

        def answer_end(stream: pp.Stream) -> None:
            stream.on_end = stream.end
        server.handlers.incoming_stream = answer_end
        return server, await server.start()

    @contextmanager
    def server(self) -> Iterator[Target]:
        """The server on an event loop of its own thread, so that it outlives any one client loop."""
        keys = pp.SigningKeys.generate()
        loop = asyncio.new_event_loop()
        thread = threading.Thread(target=loop.run_forever, name="pure-server", daemon=True)
        thread.start()

        def run(coroutine):  # type: ignore[no-untyped-def]
            return asyncio.run_coroutine_threadsafe(coroutine, loop).result(WAIT)
        server, port = run(self.start_server(keys))
        try:
            yield Target(f"ws://127.0.0.1:{port}", keys.public)
        finally:
            run(server.close())
            loop.call_soon_threadsafe(loop.stop)
            thread.join(WAIT)
            loop.close()

    def measure_in_process(self, seconds: float) -> dict[str, float]:
        """Client and server on one event loop, as one asyncio program would run them:
        pipelined, that is faster than a loop for each (no interpreter-lock contention)."""
        async def both() -> dict[str, float]:
            keys = pp.SigningKeys.generate()
            server, port = await self.start_server(keys)
            try:
                return await self._measure(Target(f"ws://127.0.0.1:{port}", keys.public), seconds)
            finally:
                await server.close()
        return asyncio.run(both())

    def measure(self, target: Target, seconds: float) -> dict[str, float]:
        return asyncio.run(self._measure(target, seconds))

    async def _measure(self, target: Target, seconds: float) -> dict[str, float]:
        request = pp.Payload(ECHO_OP, pp.record(b"\x5a" * REQUEST_BYTES))
        chunk = b"\x33" * STREAM_CHUNK
        async with await pp.PureClient.connect(target.uri, target.server_public, timeout=WAIT) as client:
            peer = client.peer

            async def one_request() -> int:
                await peer.request(request, timeout=WAIT)
                return 1

            async def one_burst() -> int:
                futures = [await peer.send_request(request) for _ in range(PIPELINE_DEPTH)]
                async with asyncio.timeout(WAIT):
                    for future in futures:
                        await future
                return PIPELINE_DEPTH

            async def one_stream() -> int:
                ended = asyncio.Event()
                stream = await peer.start_stream()
                stream.on_end = ended.set
                for _ in range(STREAM_BYTES_PER_ROUND // STREAM_CHUNK):
                    await stream.write(chunk)
                await stream.end()
                async with asyncio.timeout(WAIT):
                    await ended.wait()
                return STREAM_BYTES_PER_ROUND

            return await async_rates(seconds, one_request, one_burst, one_stream)


# ------------------------------------------------------------------ (c) asyncio `quorvane.aio`

class AioFace(ThreadedFace):
    """The asyncio client against ThreadedFace's server: the same handler, on the server's thread.
    With `gather`, a burst's responses are awaited with asyncio.gather rather than one by one."""

    def __init__(self, gather: bool = False) -> None:
        self.gather = gather
        self.label = "asyncio `quorvane.aio`, `gather`" if gather else "asyncio `quorvane.aio`"

    def measure(self, target: Target, seconds: float) -> dict[str, float]:
        return asyncio.run(self._measure(target, seconds))

    async def _measure(self, target: Target, seconds: float) -> dict[str, float]:
        pinned, request, chunk = self.client_inputs(target)
        loop = asyncio.get_running_loop()
        async with aio.Client(pinned, bench_config()) as client:
            await client.connect(target.uri, WAIT)

            async def one_request() -> int:
                await client.request(request)
                return 1

            async def one_burst() -> int:
                futures = [client.request(request) for _ in range(PIPELINE_DEPTH)]
                async with asyncio.timeout(WAIT):
                    if self.gather:
                        await asyncio.gather(*futures)
                    else:
                        for future in futures:
                            await future
                return PIPELINE_DEPTH

            async def one_stream() -> int:
                ended = asyncio.Event()
                stream = client.ws.start_stream()
                stream.set_end_handler(lambda: loop.call_soon_threadsafe(ended.set))
                for _ in range(STREAM_BYTES_PER_ROUND // STREAM_CHUNK):
                    stream.write(chunk)
                stream.end()
                async with asyncio.timeout(WAIT):
                    await ended.wait()
                return STREAM_BYTES_PER_ROUND

            return await async_rates(seconds, one_request, one_burst, one_stream)


# The faces, in table order. A new face is a Face with its `label`, `server()` and
# `measure()`, and one line here.
FACES: dict[str, Face] = {
    "threaded": ThreadedFace(),
    "aio": AioFace(),
    "aio-gather": AioFace(gather=True),
    "pure": PureFace(),
}
# Ratios of pipelined request rates, each (numerator, denominator, target); the
# table gives them for every row, the target (if any) applies to the pipelined row.
RATIOS: list[tuple[str, str, float | None]] = [
    ("threaded", "pure", 3.0), ("aio", "pure", 3.0), ("aio", "threaded", 0.8), ("aio-gather", "threaded", None)]


# ------------------------------------------------------------------ servers in child processes

def _serve_in_child(face_name: str, pipe: "multiprocessing.connection.Connection") -> None:
    q.Crypto.init()
    with FACES[face_name].server() as target:
        pipe.send(target)
        pipe.recv()  # anything, or the pipe closing, ends the server


@contextmanager
def server_in_child(face_name: str) -> Iterator[Target]:
    context = multiprocessing.get_context("spawn")
    ours, theirs = context.Pipe()
    child = context.Process(target=_serve_in_child, args=(face_name, theirs), name=f"{face_name}-server")
    child.start()
    try:
        if not ours.poll(WAIT):
            raise TimeoutError(f"the {face_name} server process did not start")
        yield ours.recv()
    finally:
        ours.send("stop")
        child.join(WAIT)
        if child.is_alive():
            child.kill()
            child.join(WAIT)


# ------------------------------------------------------------------ the C++ client (net_bench)

# The benchmark names as net_bench reports them, without "/real_time". The
# pipelined and stream benchmarks take the wire as their last argument: 0 is
# plain ws://, which is what the Python faces use.
NET_BENCH_ROWS = {
    "BM_Request_Sync_Library": ("sync", "items_per_second", 1.0),
    "BM_Request_Pipelined_Library/0": ("pipelined", "items_per_second", 1.0),
    f"BM_Stream_Library/{STREAM_CHUNK}/0": ("stream", "bytes_per_second", 1.0 / (1 << 20)),
}


def check_net_bench_source() -> None:
    """Refuses to compare when net_bench.cpp no longer measures what this benchmark does."""
    source = (Path(__file__).resolve().parent / "net_bench.cpp").read_text()
    expected = {"ECHO_OP": ECHO_OP, "REQUEST_BYTES": REQUEST_BYTES, "PIPELINE_DEPTH": PIPELINE_DEPTH,
                "STREAM_BYTES_PER_ITERATION": STREAM_BYTES_PER_ROUND}
    for name, value in expected.items():
        found = re.search(rf"\b{name} = ([0-9a-fx]+)(u << ([0-9]+))?;", source)
        if found is None:
            raise SystemExit(f"net_bench.cpp: {name} not found")
        number = int(found.group(1), 0) << int(found.group(3) or 0)
        if number != value:
            raise SystemExit(f"net_bench.cpp has {name} = {number}, this benchmark {value}")
    if re.search(rf"BENCHMARK\(BM_Stream_Library\)[^;]*\b{STREAM_CHUNK}\b", source) is None:
        raise SystemExit(f"net_bench.cpp does not stream {STREAM_CHUNK}-byte chunks")


def net_bench_rates(path: str, seconds: float, repetitions: int) -> dict[str, float]:
    """The library rows of net_bench that match this benchmark's rows (medians with repetitions)."""
    check_net_bench_source()
    names = "|".join(NET_BENCH_ROWS)
    command = [path, f"--benchmark_filter=^({names})(/|$)", f"--benchmark_min_time={seconds}",
               "--benchmark_format=json"]
    if repetitions > 1:
        command += [f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true"]
    print("running:", " ".join(command), file=sys.stderr, flush=True)
    report = json.loads(subprocess.run(command, check=True, capture_output=True, text=True,
                                       timeout=WAIT + 20 * seconds * repetitions).stdout)
    rates = net_bench_rows(report, repetitions)
    for row in ROWS:
        if row not in rates:
            print(f"net_bench reported no figure for the {row} row", file=sys.stderr, flush=True)
    return rates


def net_bench_rows(report: dict, repetitions: int) -> dict[str, float]:
    """This benchmark's rows from net_bench's JSON report: each run's counter,
    or with repetitions the median aggregate."""
    rates: dict[str, float] = {}
    for run in report["benchmarks"]:
        if repetitions > 1 and run.get("aggregate_name") != "median":
            continue
        # Run names end in "/real_time" (wall-clock rates).
        name = run["run_name"].removesuffix("/real_time")
        if name in NET_BENCH_ROWS:
            row, counter, scale = NET_BENCH_ROWS[name]
            rates[row] = run[counter] * scale
    return rates


# ------------------------------------------------------------------ the run

def run_faces(names: list[str], seconds: float, repetitions: int, server_process: bool) -> dict[str, dict[str, float]]:
    samples: dict[str, dict[str, list[float]]] = {name: {row: [] for row in ROWS} for name in names}
    for repetition in range(repetitions):
        for name in names:
            face = FACES[name]
            if server_process:
                with server_in_child(name) as target:
                    rates = face.measure(target, seconds)
            else:
                rates = face.measure_in_process(seconds)
            for row in ROWS:
                samples[name][row].append(rates[row])
            print(f"[{repetition + 1}/{repetitions}] {name}: "
                  + ", ".join(f"{row} {rates[row]:.1f}" for row in ROWS), file=sys.stderr, flush=True)
    return {name: {row: statistics.median(values) for row, values in rows.items()} for name, rows in samples.items()}


def figure(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value / 1000:.2f} k" if value >= 10000 else f"{value:.1f}"


def table(rates: dict[str, dict[str, float]], cpp: dict[str, float]) -> str:
    names = list(rates)
    head = ["measurement", *(f"{FACES[n].label}" for n in names)]
    ratios = [(a, b, target) for a, b, target in RATIOS if a in rates and b in rates]
    head += [f"{a} / {b}" for a, b, _ in ratios]
    if cpp:
        head += ["C++ client (net_bench)", *(f"{n} / C++" for n in names)]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in ROWS:
        cells = [f"{row} ({UNITS[row]})", *(figure(rates[n][row]) for n in names)]
        cells += [f"{rates[a][row] / rates[b][row]:.2f}" for a, b, _ in ratios]
        if cpp:
            cells.append(figure(cpp.get(row)))
            cells += [f"{rates[n][row] / cpp[row]:.2f}" if row in cpp else "-" for n in names]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="time per row and face (default 3)")
    parser.add_argument("--repetitions", type=int, default=1, help="turns of every face; medians are reported")
    parser.add_argument("--faces", default=",".join(FACES), help=f"comma-separated, of: {', '.join(FACES)}")
    parser.add_argument("--server-process", action="store_true", help="run each face's server in a child process")
    parser.add_argument("--net-bench", metavar="PATH", help="also run this net_bench for the C++ client's figures")
    args = parser.parse_args()
    names = [n for n in args.faces.split(",") if n]
    unknown = [n for n in names if n not in FACES]
    if unknown:
        parser.error(f"unknown face(s): {', '.join(unknown)}")
    q.Crypto.init()

    rates = run_faces(names, args.seconds, args.repetitions, args.server_process)
    cpp = net_bench_rates(args.net_bench, args.seconds, args.repetitions) if args.net_bench else {}
    print(f"depth {PIPELINE_DEPTH}, {REQUEST_BYTES}-byte requests, {STREAM_CHUNK}-byte chunks; "
          f"servers {'in child processes' if args.server_process else 'in this process'}; "
          f"{args.repetitions} repetition(s) of {args.seconds:g} s")
    print(table(rates, cpp))
    for a, b, target in RATIOS:
        if a in rates and b in rates and target is not None:
            ratio = rates[a]["pipelined"] / rates[b]["pipelined"]
            print(f"pipelined {a} / {b}: {ratio:.2f}, target >= {target:g}: {'met' if ratio >= target else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
