"""Asyncio echo client: sends every message as a request, all at once, and
prints the answers in order.

    python examples/aio_echo_client.py --port 9000 --server-key HEX hello world

--server-key is the public key the echo server printed; the handshake fails
unless the server proves it holds the matching private key.
"""

import argparse
import asyncio
import sys

import quorvane as q
from quorvane import aio

ECHO = 1


async def run(port: int, server_key_hex: str, messages: list[str]) -> int:
    server_key = q.KeyPair()
    server_key.public_key.data = list(bytes.fromhex(server_key_hex))
    async with aio.Client(server_key) as client:  # disconnects when the block ends
        try:
            await client.connect(f"ws://127.0.0.1:{port}", timeout=10)
        except q.ServerVerificationError:
            print("could not connect: the server does not hold the key given", file=sys.stderr)
            return 1
        except (q.ServerUnreachable, q.ServerRefused, q.ConnectTimeout) as e:
            print(f"could not connect: {e}", file=sys.stderr)
            return 1
        # The requests are in flight together; gather keeps their order.
        answers = await asyncio.gather(*(
            client.request(q.PayloadBuilder(ECHO).add_param(m).build(), timeout=5) for m in messages))
        for answer in answers:
            print(q.PayloadReader(answer).read_string())
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--server-key", required=True)
    parser.add_argument("messages", nargs="+")
    args = parser.parse_args()
    return asyncio.run(run(args.port, args.server_key, args.messages))


if __name__ == "__main__":
    sys.exit(main())
