"""The server: answers each connection's hello, then serves its packets."""

import asyncio
import logging
from collections.abc import Callable

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.exceptions import ConnectionClosed

from .client import MAX_MESSAGE
from .endpoint import POLICY_VIOLATION, Handlers, Peer, id_counter
from .handshake import SUPPORTED_VERSIONS, SigningKeys, server_respond
from .payload import ProtocolError
from .session import PacketSession

log = logging.getLogger("pure_python")


class PureServer:
    """Register handlers in `handlers`, then `await start()`; `await close()` ends it.
    `peers` are the connections whose handshake is done; `identity_check`, when set,
    decides whether a proven client identity is admitted."""

    def __init__(self, keys: SigningKeys, versions: tuple[int, ...] = SUPPORTED_VERSIONS,
                 handshake_timeout: float = 10.0) -> None:
        self.keys = keys
        self.versions = tuple(versions)
        self.handlers = Handlers()
        self.identity_check: Callable[[bytes], bool] | None = None
        self.peers: set[Peer] = set()
        self._handshake_timeout = handshake_timeout
        self._request_ids = id_counter()
        self._stream_seq = id_counter()
        self._server: Server | None = None

    async def start(self, host: str = "127.0.0.1", port: int = 0) -> int:
        """Listens and returns the port (port 0: one the system chose)."""
        self._server = await serve(self._serve, host, port, compression=None, ping_interval=None,
                                   max_size=MAX_MESSAGE)
        return int(self._server.sockets[0].getsockname()[1])

    async def close(self) -> None:
        if self._server is not None:
            self._server.close(close_connections=True)
            await self._server.wait_closed()

    async def _serve(self, ws: ServerConnection) -> None:
        try:
            async with asyncio.timeout(self._handshake_timeout):
                hello = await ws.recv()
                while isinstance(hello, str):
                    hello = await ws.recv()
        except (TimeoutError, ConnectionClosed):
            return
        try:
            answer, agreement = server_respond(hello, self.keys, self.versions)
        except ProtocolError as e:
            log.warning("Handshake failed: %s", e)
            await ws.close(POLICY_VIOLATION, "Handshake error")
            return
        await ws.send(answer)
        identity = agreement.peer_identity
        if identity is not None and self.identity_check is not None and not self.identity_check(identity):
            await ws.close(POLICY_VIOLATION, "Identity rejected")
            return
        peer = Peer(ws, PacketSession(agreement), self.handlers,
                    request_ids=self._request_ids, stream_seq=self._stream_seq, stream_parity=1)
        self.peers.add(peer)
        try:
            await peer.run()
        finally:
            self.peers.discard(peer)
