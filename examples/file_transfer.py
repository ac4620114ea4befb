"""Sends a file over a stream and reports progress and throughput.

    python examples/file_transfer.py [FILE] [--chunk 32768]

Starts a server and a client in this process, opens a stream from the client
to the server and writes the file in chunks. The server's stream handler
hashes what arrives and confirms the total when the client ends the stream.
Without FILE, 16 MiB of random bytes are sent.
"""

import argparse
import hashlib
import os
import socket
import sys
import threading
import time

import quorvane as q

FILE_STREAM = 20


class Receiver:
    """Server side: collects one incoming stream and checks its digest."""

    def __init__(self) -> None:
        self.digest = hashlib.sha256()
        self.received = 0
        self.done = threading.Event()

    def on_stream(self, stream: q.CppStream) -> None:
        stream.set_data_handler(self.on_data)
        stream.set_end_handler(self.done.set)

    def on_data(self, chunk: list[int]) -> None:
        data = bytes(chunk)
        self.digest.update(data)
        self.received += len(data)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def connect(server_public: q.PublicKey, port: int) -> q.WsClient:
    keys = q.KeyPair()
    keys.public_key = server_public
    client = q.WsClient(keys)
    # Returns once the handshake is done, or raises why it could not be.
    client.connect(f"ws://127.0.0.1:{port}", timeout=10)
    return client


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?")
    parser.add_argument("--chunk", type=int, default=32768, help="bytes per stream write (max 65535)")
    args = parser.parse_args()
    data = open(args.file, "rb").read() if args.file else os.urandom(16 * 1024 * 1024)

    q.Crypto.init()
    keys = q.Crypto.generate_sign_keypair()
    config = q.Config.with_defaults()
    config.rate_limit.enabled = False  # one fast stream is far above the per-connection message rate
    receiver = Receiver()
    port = free_port()
    # Both endpoints end with their blocks, even when something fails.
    with q.WsServer(keys, config) as server:
        server.register_anon_stream_handler(FILE_STREAM, receiver.on_stream)
        server.run(port)
        with connect(keys.public_key, port) as client:
            return send(client, receiver, data, args.chunk)


def send(client: q.WsClient, receiver: Receiver, data: bytes, chunk: int) -> int:
    stream = client.start_stream(FILE_STREAM)
    start = last_report = time.monotonic()
    for offset in range(0, len(data), chunk):
        stream.write(data[offset:offset + chunk])
        now = time.monotonic()
        if now - last_report >= 0.5:
            last_report = now
            sent = offset + chunk
            print(f"\r{100 * sent / len(data):5.1f}%  {sent / (now - start) / 1e6:7.1f} MB/s", end="", flush=True)
    stream.end()
    if not receiver.done.wait(60):
        print("\nthe server did not see the end of the stream", file=sys.stderr)
        return 1
    elapsed = time.monotonic() - start
    ok = receiver.received == len(data) and receiver.digest.digest() == hashlib.sha256(data).digest()
    print(f"\r100.0%  {len(data) / elapsed / 1e6:7.1f} MB/s  "
          f"{len(data)} bytes in {elapsed:.2f} s, digest {'matches' if ok else 'DIFFERS'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
