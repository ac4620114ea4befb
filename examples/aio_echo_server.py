"""Asyncio echo server: answers every request with the text it was sent.

    python examples/aio_echo_server.py --port 9000

Prints the server's public signing key in hex (give it to the clients) and
serves anonymous and authenticated clients until interrupted. The request
handler is a coroutine: it runs on the event loop, where it may await other
work without holding up the server's network thread.
"""

import argparse
import asyncio
import signal

import quorvane as q
from quorvane import aio

ECHO = 1


async def echo(_hdl: q.ConnectionHdl, reader: q.PayloadReader) -> q.Payload:
    text = reader.read_string()
    await asyncio.sleep(0)  # stands for a database query, another service, ...
    return q.PayloadBuilder(ECHO).add_param(text).build()


async def serve(port: int) -> None:
    keys = q.Crypto.generate_sign_keypair()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    async with aio.Server(keys) as server:  # stops when the block ends
        server.register_request_handler(ECHO, echo)  # clients with an identity
        server.register_request_handler(ECHO, echo, anonymous=True)  # clients without one
        await server.start(port)
        print(bytes(keys.public_key.data).hex(), flush=True)
        await stop.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9000)
    args = parser.parse_args()
    q.route_diagnostics_to_logging()  # the library's warnings go to `logging`
    asyncio.run(serve(args.port))


if __name__ == "__main__":
    main()
