"""Operation codes and payload layouts shared by serve, connect and demo.

Every request carries its parameters in the order listed; every number is an
unsigned integer parameter, every text a string parameter.

ECHO (request)         text                      -> text (the same)
MESSAGE (one-way)      text                         the server logs it
BROADCAST (request)    text                      -> count of identities reached
NOTICE (server -> client, one-way)  sender, text    sender is a key in hex or "server"
PING (server -> client request)     text         -> text (the same)
UPLOAD_BEGIN (request) token, name, size, overwrite -> ok, message
UPLOAD (stream op code)  first chunk: token (16 bytes), then the file's bytes
UPLOAD_STATUS (request) token                    -> ok, message, size, sha256 hex

An upload is announced with UPLOAD_BEGIN, so that a bad name is refused
before any data is sent; the random token ties the stream to that
announcement (stream handlers do not learn which connection a stream came
from). UPLOAD_STATUS is sent after the stream's end; the server handles a
connection's messages in order, so by then the file is complete.
"""

from dataclasses import dataclass

import quorvane as q

ECHO = 1
MESSAGE = 2
BROADCAST = 3
NOTICE = 4
PING = 5
UPLOAD_BEGIN = 10
UPLOAD_STATUS = 11
UPLOAD = 20
# The server registers no handler for this one, so requests to it are never
# answered; the demo uses it to show a request running out of time.
UNANSWERED = 99

TOKEN_SIZE = 16
# Bytes of file data per stream message: below the default 65535-byte limit
# on a payload's parameters, leaving room for the stream id record.
CHUNK_SIZE = 60000


def text_payload(op: int, text: str) -> q.Payload:
    return q.PayloadBuilder(op).add_param(text).build()


def read_text(payload: q.Payload) -> str:
    return q.PayloadReader(payload).read_string()


def notice(sender: str, text: str) -> q.Payload:
    return q.PayloadBuilder(NOTICE).add_param(sender).add_param(text).build()


def read_notice(payload: q.Payload) -> tuple[str, str]:
    reader = q.PayloadReader(payload)
    return reader.read_string(), reader.read_string()


def count_payload(count: int) -> q.Payload:
    return q.PayloadBuilder(BROADCAST).add_param(count).build()


def upload_begin(token: bytes, name: str, size: int, overwrite: bool) -> q.Payload:
    return (q.PayloadBuilder(UPLOAD_BEGIN).add_param(token).add_param(name)
            .add_param(size).add_param(overwrite).build())


@dataclass
class UploadRequest:
    token: bytes
    name: str
    size: int
    overwrite: bool


def read_upload_begin(reader: q.PayloadReader) -> UploadRequest:
    return UploadRequest(bytes(reader.read_bytes()), reader.read_string(),
                         reader.read_uint(), reader.read_bool())


def verdict(op: int, ok: bool, message: str) -> q.Payload:
    return q.PayloadBuilder(op).add_param(ok).add_param(message).build()


def read_verdict(payload: q.Payload) -> tuple[bool, str]:
    reader = q.PayloadReader(payload)
    return reader.read_bool(), reader.read_string()


@dataclass
class UploadResult:
    ok: bool
    message: str
    size: int
    sha256: str


def upload_status(token: bytes) -> q.Payload:
    return q.PayloadBuilder(UPLOAD_STATUS).add_param(token).build()


def status_payload(result: UploadResult) -> q.Payload:
    return (q.PayloadBuilder(UPLOAD_STATUS).add_param(result.ok).add_param(result.message)
            .add_param(result.size).add_param(result.sha256).build())


def read_status(payload: q.Payload) -> UploadResult:
    reader = q.PayloadReader(payload)
    return UploadResult(reader.read_bool(), reader.read_string(), reader.read_uint(),
                        reader.read_string())
