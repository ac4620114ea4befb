"""Python-side throughput of the bindings (not run by CI).

    python bench/python_bench.py [--seconds 3]

Measures, over one local connection with a Python request handler:
  * sync_request round trips per second,
  * pipelined async_request responses per second (a window of futures),
  * stream throughput in MB/s with 32 KiB chunks.
Rate limiting is disabled so the figures show the code, not the limiter.
"""

import argparse
import collections
import socket
import threading
import time

import quorvane as q

ECHO = 1
STREAM = 2


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def start() -> tuple[q.WsServer, q.WsClient, "Sink"]:
    keys = q.Crypto.generate_sign_keypair()
    config = q.Config.with_defaults()
    config.rate_limit.enabled = False
    sink = Sink()
    server = q.WsServer(keys, config)
    server.register_anon_request_handler(ECHO, lambda _h, r: q.PayloadBuilder(ECHO).add_param(r.read_bytes()).build())
    server.register_anon_stream_handler(STREAM, sink.attach)
    port = free_port()
    server.run(port)
    client_keys = q.KeyPair()
    client_keys.public_key = keys.public_key
    client = q.WsClient(client_keys, config)
    client.connect(f"ws://127.0.0.1:{port}", timeout=10)  # run() returned once the port was bound
    return server, client, sink


class Sink:
    def __init__(self) -> None:
        self.bytes = 0
        self.ended = threading.Event()

    def attach(self, stream: q.CppStream) -> None:
        stream.set_data_handler(self.on_data)
        stream.set_end_handler(self.ended.set)

    def on_data(self, chunk: list[int]) -> None:
        self.bytes += len(chunk)


def bench_sync(client: q.WsClient, seconds: float) -> float:
    request = q.PayloadBuilder(ECHO).add_param(b"x" * 64).build()
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        client.sync_request(request)
        n += 1
    return n / (time.perf_counter() - t0)


def bench_pipelined(client: q.WsClient, seconds: float, window: int = 64) -> float:
    request = q.PayloadBuilder(ECHO).add_param(b"x" * 64).build()
    pending: collections.deque[q.CppPayloadFuture] = collections.deque()
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        while len(pending) < window:
            pending.append(client.async_request(request))
        pending.popleft().get()
        n += 1
    while pending:
        pending.popleft().get()
        n += 1
    return n / (time.perf_counter() - t0)


def bench_stream(client: q.WsClient, sink: Sink, seconds: float) -> float:
    chunk = b"\xab" * 32768
    stream = client.start_stream(STREAM)
    sent, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        stream.write(chunk)
        sent += len(chunk)
    stream.end()
    sink.ended.wait(60)
    elapsed = time.perf_counter() - t0
    assert sink.bytes == sent, (sink.bytes, sent)
    return sent / elapsed / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    q.Crypto.init()
    server, client, sink = start()
    with server, client:
        print(f"sync_request round trips/s:      {bench_sync(client, args.seconds):10.0f}")
        print(f"pipelined async_request resp/s:  {bench_pipelined(client, args.seconds):10.0f}")
        print(f"stream throughput MB/s:          {bench_stream(client, sink, args.seconds):10.1f}")


if __name__ == "__main__":
    main()
