"""Echo client: sends each message as a request and prints the answer.

    python examples/echo_client.py --port 9000 --server-key HEX hello world

--server-key is the public key the echo server printed; the handshake fails
unless the server proves it holds the matching private key.
"""

import argparse
import sys

import quorvane as q

ECHO = 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--server-key", required=True)
    parser.add_argument("messages", nargs="+")
    args = parser.parse_args()

    q.Crypto.init()
    server_key = q.KeyPair()
    server_key.public_key.data = list(bytes.fromhex(args.server_key))
    with q.WsClient(server_key) as client:  # disconnects when the block ends
        try:
            client.connect(f"ws://127.0.0.1:{args.port}", timeout=10)
        except q.ServerVerificationError:
            print("could not connect: the server does not hold the key given", file=sys.stderr)
            return 1
        except (q.ServerUnreachable, q.ServerRefused, q.ConnectTimeout) as e:
            print(f"could not connect: {e}", file=sys.stderr)
            return 1
        for message in args.messages:
            response = client.sync_request(q.PayloadBuilder(ECHO).add_param(message).build(), 5000)
            print(q.PayloadReader(response).read_string())
    return 0


if __name__ == "__main__":
    sys.exit(main())
