"""Quorvane: end-to-end-encrypted messaging between clients and a server over WebSocket.

Everything lives in the extension module ``_quorvane``, installed next to this
package; this package re-exports it so that ``import quorvane`` and
``import _quorvane`` give the same classes.
"""

from _quorvane import (
    CLIENT as CLIENT,
    SERVER as SERVER,
    SUPPORTED_VERSIONS as SUPPORTED_VERSIONS,
    V1_0 as V1_0,
    V1_1 as V1_1,
    ClientHello as ClientHello,
    Config as Config,
    ConnectionLimitConfig as ConnectionLimitConfig,
    CppStream as CppStream,
    Crypto as Crypto,
    DecryptedResult as DecryptedResult,
    InvalidArgument as InvalidArgument,
    KeyPair as KeyPair,
    LogicError as LogicError,
    MessageLimitConfig as MessageLimitConfig,
    Payload as Payload,
    PayloadBuilder as PayloadBuilder,
    PayloadReader as PayloadReader,
    PrivateKey as PrivateKey,
    PublicKey as PublicKey,
    RateLimitConfig as RateLimitConfig,
    RateLimiter as RateLimiter,
    ReservedOpcodes as ReservedOpcodes,
    Role as Role,
    SecureBuffer as SecureBuffer,
    ServerHello as ServerHello,
    SessionKeys as SessionKeys,
    Signature as Signature,
    TimeoutConfig as TimeoutConfig,
    TimeoutError as TimeoutError,
    VersionNegotiator as VersionNegotiator,
)

# The endpoints exist when the library was built with its network layer.
try:
    from _quorvane import (
        ConnectionHdl as ConnectionHdl,
        CppPayloadFuture as CppPayloadFuture,
        WsClient as WsClient,
        WsServer as WsServer,
    )
except ImportError:  # pragma: no cover - a build without the network layer
    pass

__all__ = [
    "CLIENT", "SERVER", "SUPPORTED_VERSIONS", "V1_0", "V1_1",
    "ClientHello", "Config", "ConnectionHdl", "ConnectionLimitConfig", "CppPayloadFuture",
    "CppStream", "Crypto", "DecryptedResult", "InvalidArgument", "KeyPair", "LogicError",
    "MessageLimitConfig", "Payload", "PayloadBuilder", "PayloadReader", "PrivateKey",
    "PublicKey", "RateLimitConfig", "RateLimiter", "ReservedOpcodes", "Role", "SecureBuffer",
    "ServerHello", "SessionKeys", "Signature", "TimeoutConfig", "TimeoutError",
    "VersionNegotiator", "WsClient", "WsServer",
]
