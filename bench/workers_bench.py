"""Pipelined echo requests through `quorvane serve --workers 2` against one
`quorvane serve` process, in one run (not run by CI).

    python bench/workers_bench.py [--seconds 5] [--clients 2] [--connections 4] [--window 64]

Each server answers with the command's own Python echo handler, so one
process is bound by its one interpreter; the workers are separate processes
on one port (SO_REUSEPORT) joined through a nats-server they start. The load
comes from `--clients` processes, each keeping `--window` requests in flight
on each of its `--connections` connections. Rate limiting is off in both.
"""

import argparse
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import quorvane as q
from quorvane.cli import protocol as p
from quorvane.cli.keyfile import public_key_from_hex
from quorvane.cli.netutil import free_port


def load(port: int, server_key: str, seconds: float, connections: int, window: int,
         results: "multiprocessing.Queue[int]") -> None:
    trust = q.KeyPair()
    trust.public_key = public_key_from_hex(server_key)
    config = q.Config.with_defaults()
    clients = []
    for _ in range(connections):
        client = q.WsClient(trust, config)
        ready = threading.Event()
        client.set_on_ready_callback(ready.set)
        client.connect(f"ws://127.0.0.1:{port}")
        if not ready.wait(10):
            raise SystemExit("a load client could not connect")
        clients.append(client)
    request = p.text_payload(p.ECHO, "x" * 64)
    done = 0
    in_flight = [[c.async_request(request, 10000) for _ in range(window)] for c in clients]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for client, futures in zip(clients, in_flight):
            for i, future in enumerate(futures):
                future.get()
                done += 1
                futures[i] = client.async_request(request, 10000)
    for futures in in_flight:
        for future in futures:
            future.get()
    for client in clients:
        client.disconnect()
    results.put(done)


def serve(key: str, config: str, port: int, *extra: str) -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", "--port", str(port), "--key", key,
                             "--config", config, *extra], stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    wanted = "2 workers listening" if extra else "listening on port"
    for line in proc.stdout:
        match = re.search(r"server public key ([0-9a-f]{64})", line)
        if wanted in line and match:
            threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
            return proc, match[1]
    raise SystemExit("the server did not start")


def measure(args: argparse.Namespace, key: str, config: str, *extra: str) -> float:
    port = free_port()
    proc, server_key = serve(key, config, port, *extra)
    try:
        results: "multiprocessing.Queue[int]" = multiprocessing.Queue()
        loaders = [multiprocessing.Process(target=load, args=(port, server_key, args.seconds, args.connections,
                                                              args.window, results))
                   for _ in range(args.clients)]
        start = time.monotonic()
        for loader in loaders:
            loader.start()
        total = sum(results.get(timeout=args.seconds + 60) for _ in loaders)
        elapsed = time.monotonic() - start
        for loader in loaders:
            loader.join()
        return total / elapsed
    finally:
        proc.terminate()
        proc.wait(timeout=60)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--clients", type=int, default=2)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--window", type=int, default=64)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        key = os.path.join(d, "server.key")
        subprocess.run([sys.executable, "-m", "quorvane", "keygen", key], check=True, capture_output=True)
        config = os.path.join(d, "server.yaml")
        with open(config, "w") as f:
            f.write("rate_limiting:\n  enabled: false\nconnection_limits:\n  max_total: 0\n")
        one = measure(args, key, config)
        two = measure(args, key, config, "--workers", "2")
    print(f"load: {args.clients} client processes x {args.connections} connections x {args.window} in flight, "
          f"{args.seconds:g} s each")
    print(f"one process       {one:10.0f} requests/s")
    print(f"--workers 2       {two:10.0f} requests/s")
    print(f"ratio             {two / one:10.2f}")


if __name__ == "__main__":
    main()
