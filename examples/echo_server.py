"""Echo server: answers every request with the text it was sent.

    python examples/echo_server.py --port 9000 [--seed-file server.seed]

Prints the server's public signing key in hex (give it to the clients) and
serves anonymous and authenticated clients until interrupted. With
--seed-file the key pair is derived from the 32-byte seed stored in that
file (64 hex digits), so the public key stays the same across restarts;
without it a fresh key pair is generated.
"""

import argparse
import signal
import time

import quorvane as q

ECHO = 1


def echo(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    return q.PayloadBuilder(ECHO).add_param(reader.read_string()).build()


def load_keys(seed_file: str | None) -> q.KeyPair:
    if seed_file is None:
        return q.Crypto.generate_sign_keypair()
    with open(seed_file, encoding="ascii") as f:
        return q.Crypto.keypair_from_seed(bytes.fromhex(f.read().strip()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--seed-file")
    args = parser.parse_args()

    q.Crypto.init()
    keys = load_keys(args.seed_file)
    # The handler only records the signal: one that set a threading.Event
    # could wait forever on the event's lock, held by the interrupted wait.
    stopping = False

    def on_signal(*_: object) -> None:
        nonlocal stopping
        stopping = True
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    with q.WsServer(keys) as server:  # stops when the block ends
        server.register_request_handler(ECHO, echo)  # clients with an identity
        server.register_anon_request_handler(ECHO, echo)  # clients without one
        server.run(args.port)
        print(bytes(keys.public_key.data).hex(), flush=True)
        while not stopping:
            time.sleep(0.1)


if __name__ == "__main__":
    main()
