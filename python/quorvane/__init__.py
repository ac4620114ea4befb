"""Quorvane: end-to-end-encrypted messaging between clients and a server over WebSocket.

Everything lives in the extension module ``_quorvane``, which ``pip install``
puts at the top level of site-packages (``_quorvane.cpython-313-*.so``, with
its type stubs in the stub-only package ``_quorvane-stubs``). This package
re-exports it, so ``import quorvane`` and ``import _quorvane`` give the same
classes. Written in Python on top of it: ``quorvane.aio``, the asyncio face
of the endpoints, and ``route_diagnostics_to_logging``, which sends the
library's diagnostic lines to the ``quorvane`` logger.
"""

from _quorvane import (
    __version__ as __version__,
    CLIENT as CLIENT,
    SERVER as SERVER,
    SUPPORTED_VERSIONS as SUPPORTED_VERSIONS,
    V1_0 as V1_0,
    V1_1 as V1_1,
    V1_2 as V1_2,
    ClientHello as ClientHello,
    ClusterConfig as ClusterConfig,
    CompletionQueue as CompletionQueue,
    Config as Config,
    ConnectionLimitConfig as ConnectionLimitConfig,
    CppStream as CppStream,
    Crypto as Crypto,
    DecryptedResult as DecryptedResult,
    InvalidArgument as InvalidArgument,
    KeepaliveConfig as KeepaliveConfig,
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
    ReconnectConfig as ReconnectConfig,
    ReservedOpcodes as ReservedOpcodes,
    Responder as Responder,
    Role as Role,
    SecureBuffer as SecureBuffer,
    ServerHello as ServerHello,
    SessionKeys as SessionKeys,
    Signature as Signature,
    TimeoutConfig as TimeoutConfig,
    TimeoutError as TimeoutError,
    TlsConfig as TlsConfig,
    VersionNegotiator as VersionNegotiator,
    ConnectionHdl as ConnectionHdl,
    ConnectionState as ConnectionState,
    CppPayloadFuture as CppPayloadFuture,
    WsClient as WsClient,
    WsServer as WsServer,
    ServerUnreachable as ServerUnreachable,
    CertificateRejected as CertificateRejected,
    ServerVerificationError as ServerVerificationError,
    ServerRefused as ServerRefused,
    ConnectTimeout as ConnectTimeout,
    SendBufferFull as SendBufferFull,
    set_diagnostic_handler as set_diagnostic_handler,
)

__all__ = [
    "CLIENT", "SERVER", "SUPPORTED_VERSIONS", "V1_0", "V1_1", "V1_2", "CertificateRejected", "ClientHello",
    "ClusterConfig", "CompletionQueue",
    "Config", "ConnectTimeout", "ConnectionHdl", "ConnectionLimitConfig", "ConnectionState", "CppPayloadFuture", "CppStream",
    "Crypto", "DecryptedResult", "InvalidArgument", "KeepaliveConfig", "KeyPair", "LogicError",
    "MessageLimitConfig", "Payload", "PayloadBuilder", "PayloadReader", "PrivateKey", "PublicKey",
    "RateLimitConfig", "RateLimiter", "ReconnectConfig", "ReservedOpcodes", "Responder", "Role", "SecureBuffer",
    "SendBufferFull", "ServerHello", "ServerRefused", "ServerUnreachable", "ServerVerificationError", "SessionKeys",
    "Signature", "TimeoutConfig", "TimeoutError", "TlsConfig",
    "VersionNegotiator", "WsClient", "WsServer", "set_diagnostic_handler",
]

from quorvane.diagnostics import route_diagnostics_to_logging as route_diagnostics_to_logging

__all__.append("route_diagnostics_to_logging")

try:  # only in builds with the cluster module
    from _quorvane import NatsRouter as NatsRouter
except ImportError:  # pragma: no cover
    pass
else:
    __all__.append("NatsRouter")
