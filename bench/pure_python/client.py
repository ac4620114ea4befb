"""The client: connects, runs the handshake, then reads on a task of its own."""

import asyncio

from websockets.asyncio.client import connect

from .endpoint import Handlers, Peer, id_counter
from .handshake import SUPPORTED_VERSIONS, ClientHandshake, SigningKeys
from .session import PacketSession

MAX_MESSAGE = 1 << 20  # a packet holds at most 65535 + 2 + 2 parameter bytes (with framing) plus 36


class PureClient:
    """A connected client. Make one with `await PureClient.connect(...)`; end it with `close()`
    (or `async with`). `peer` sends, requests and opens streams."""

    def __init__(self, peer: Peer) -> None:
        self.peer = peer
        self._reader = asyncio.create_task(peer.run())

    @classmethod
    async def connect(cls, uri: str, server_public: bytes, *, identity: SigningKeys | None = None,
                      versions: tuple[int, ...] = SUPPORTED_VERSIONS, handlers: Handlers | None = None,
                      timeout: float = 10.0) -> "PureClient":
        """Returns once the handshake is done; raises why not (the server's close, a failed
        verification, TimeoutError)."""
        async with asyncio.timeout(timeout):
            ws = await connect(uri, compression=None, ping_interval=None, max_size=MAX_MESSAGE, proxy=None)
            try:
                handshake = ClientHandshake(server_public, versions, identity)
                await ws.send(handshake.hello())
                answer = await ws.recv()
                while isinstance(answer, str):  # text messages are not part of the protocol
                    answer = await ws.recv()
                agreement = handshake.finish(answer)
            except BaseException:
                await ws.close(1001, "")
                raise
        peer = Peer(ws, PacketSession(agreement), handlers or Handlers(),
                    request_ids=id_counter(), stream_seq=id_counter(), stream_parity=0)
        return cls(peer)

    async def close(self) -> None:
        await self.peer.close()
        await self._reader

    async def __aenter__(self) -> "PureClient":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()
