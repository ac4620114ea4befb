"""Reading an incoming stream in Python: `async for` on the asyncio face, whose reader
pauses the connection when it falls behind, against a data handler on the threaded face.

    python bench/aio_stream_read_bench.py [--seconds 3] [--repetitions 5] [--max-buffered 64]

(Not run by CI.) Each round a threaded `_quorvane` client writes 16 MiB in 16 KiB chunks
as fast as it can on one stream and ends it; the server reads every chunk into Python:
  aio       `quorvane.aio.Server.register_stream_handler`, the handler counting bytes in
            `async for chunk in reader` on the event loop (flow control: the stream pauses
            its connection at max_buffered unread chunks and resumes it at half);
  threaded  `WsServer.register_anon_stream_handler` with a data handler counting bytes on
            the server's thread, given each chunk as `bytes` (`set_bytes_data_handler`, as
            the aio reader is) and, for comparison, as a list of ints (`set_data_handler`);
            no flow control: the handler keeps up or the client's send limit holds it back.
A round ends when the server has counted the whole 16 MiB. The aio rows also give the most
chunks that were ever waiting unread, which flow control keeps within twice max_buffered.
Rate limiting is off so that the figures show the code, not the limiter.
"""

import argparse
import asyncio
import statistics
import sys
import threading
import time
from pathlib import Path

import _quorvane as _q
from quorvane import aio

sys.path.insert(0, str(Path(__file__).resolve().parent))
from python_bench import STREAM_BYTES_PER_ROUND, STREAM_CHUNK, WAIT, bench_config, free_port  # noqa: E402

STREAM_OP = 0x0F10


def connect_writer(keys: _q.KeyPair, port: int) -> _q.WsClient:
    pinned = _q.KeyPair()
    pinned.public_key = keys.public_key
    client = _q.WsClient(pinned, bench_config())
    client.connect(f"ws://127.0.0.1:{port}", WAIT)
    return client


def write_round(client: _q.WsClient) -> None:
    chunk = "x" * STREAM_CHUNK
    stream = client.start_stream(STREAM_OP)
    for _ in range(STREAM_BYTES_PER_ROUND // STREAM_CHUNK):
        stream.write(chunk)
    stream.end()


async def aio_rate(seconds: float, max_buffered: int) -> tuple[float, int]:
    """MiB/s read with `async for`, and the most chunks ever waiting unread."""
    keys = _q.Crypto.generate_sign_keypair()
    port = free_port()
    counted: asyncio.Queue[int] = asyncio.Queue()
    most_waiting = 0

    async def count(reader: aio.StreamReader) -> None:
        nonlocal most_waiting
        total = 0
        async for chunk in reader:
            most_waiting = max(most_waiting, reader.buffered() + 1)
            total += len(chunk)
        counted.put_nowait(total)

    async with aio.Server(keys, bench_config()) as server:
        server.register_stream_handler(STREAM_OP, count, anonymous=True, max_buffered=max_buffered)
        await server.start(port)
        client = await asyncio.to_thread(connect_writer, keys, port)
        with client:
            done, t0 = 0, time.perf_counter()
            while True:
                writer = asyncio.create_task(asyncio.to_thread(write_round, client))
                total = await asyncio.wait_for(counted.get(), WAIT)
                await writer
                if total != STREAM_BYTES_PER_ROUND:
                    raise RuntimeError(f"read {total} bytes of {STREAM_BYTES_PER_ROUND}")
                done += total
                elapsed = time.perf_counter() - t0
                if elapsed >= seconds:
                    break
    return done / elapsed / (1 << 20), most_waiting


def threaded_rate(seconds: float, as_bytes: bool) -> float:
    """MiB/s read by a data handler on the server's thread."""
    keys = _q.Crypto.generate_sign_keypair()
    port = free_port()
    lock = threading.Lock()
    finished = threading.Condition(lock)
    totals: list[int] = []

    def opened(stream: _q.CppStream) -> None:
        got = [0]

        def data(chunk: bytes | list[int]) -> None:
            got[0] += len(chunk)

        def end() -> None:
            with finished:
                totals.append(got[0])
                finished.notify_all()
        if as_bytes:
            stream.set_bytes_data_handler(data)
        else:
            stream.set_data_handler(data)
        stream.set_end_handler(end)

    with _q.WsServer(keys, bench_config()) as server:
        server.register_anon_stream_handler(STREAM_OP, opened)
        server.run(port)
        with connect_writer(keys, port) as client:
            done, t0 = 0, time.perf_counter()
            while True:
                write_round(client)
                with finished:
                    if not finished.wait_for(lambda: totals, WAIT):
                        raise RuntimeError("the stream did not end in time")
                    total = totals.pop()
                if total != STREAM_BYTES_PER_ROUND:
                    raise RuntimeError(f"read {total} bytes of {STREAM_BYTES_PER_ROUND}")
                done += total
                elapsed = time.perf_counter() - t0
                if elapsed >= seconds:
                    return done / elapsed / (1 << 20)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="time per face and repetition (default 3)")
    parser.add_argument("--repetitions", type=int, default=1, help="turns of both faces; medians are reported")
    parser.add_argument("--max-buffered", type=int, default=64, help="the aio reader's max_buffered (default 64)")
    args = parser.parse_args()

    rates: dict[str, list[float]] = {"aio": [], "bytes": [], "list": []}
    waiting = []
    for _ in range(args.repetitions):
        rate, most = asyncio.run(aio_rate(args.seconds, args.max_buffered))
        rates["aio"].append(rate)
        waiting.append(most)
        rates["bytes"].append(threaded_rate(args.seconds, as_bytes=True))
        rates["list"].append(threaded_rate(args.seconds, as_bytes=False))
    labels = {"aio": f"aio `async for` (max_buffered {args.max_buffered})",
              "bytes": "threaded data handler, `bytes`", "list": "threaded data handler, list of ints"}
    median = {name: statistics.median(values) for name, values in rates.items()}
    print("| reader | MiB/s (median) | single repetitions |")
    print("|---|---|---|")
    for name, values in rates.items():
        print(f"| {labels[name]} | {median[name]:.1f} | {', '.join(f'{r:.1f}' for r in values)} |")
    print(f"\naio / threaded bytes: {median['aio'] / median['bytes']:.2f}; "
          f"aio / threaded list: {median['aio'] / median['list']:.2f}; "
          f"most chunks waiting unread in the aio reader: {max(waiting)} "
          f"(limit before cancelling: {2 * args.max_buffered})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
