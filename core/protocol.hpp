#pragma once
// The payload layouts of requests, responses and stream messages, and the
// classification of incoming payloads by the reserved operation codes. Both
// network endpoints build and parse these messages only through this file,
// so their wire formats cannot drift apart.
//
//   request       application op code | request id (u32), application parameters...
//   response      RESPONSE            | request id (u32), serialized response payload (bytes)
//   stream start  STREAM_START        | stream id (u32) [, stream op code (u16)]
//   stream data   STREAM_DATA         | stream id (u32), data (bytes)
//   stream end    STREAM_END          | stream id (u32)
//   stream cancel STREAM_CANCEL       | stream id (u32)
//
// Parse errors are the reader's RuntimeErrors: an id that is not exactly
// 4 bytes or a stream op code that is not exactly 2 bytes gives "Invalid
// payload data: parameter size mismatch for the requested type.", a missing
// record gives the reader's "not enough data" messages, and an embedded
// response shorter than an op code gives "Data too small to be a valid
// payload.".
#include <cstdint>
#include <optional>

#include "core/config.hpp"
#include "core/payload.hpp"

namespace Quorvane {
namespace protocol {

// What an incoming decrypted payload is, judged by its op code against the
// configured reserved codes. The reserved codes are tested first, in the
// order RESPONSE, STREAM_START, STREAM_DATA, STREAM_END, STREAM_CANCEL, so
// an application payload that happens to use a reserved code is treated as
// that protocol message.
enum class MessageKind { Response, StreamStart, StreamData, StreamEnd, StreamCancel, Ordinary };

MessageKind classify(uint16_t op_code, const ReservedOpcodes& opcodes);

inline bool is_stream_message(MessageKind kind) {
    return kind == MessageKind::StreamStart || kind == MessageKind::StreamData ||
           kind == MessageKind::StreamEnd || kind == MessageKind::StreamCancel;
}

// True when the size limit is switched on, non-zero, and the payload's
// parameter bytes (the op code is not counted) are longer than it.
bool exceeds_payload_limit(const Payload& payload, const MessageLimitConfig& limits);

// ---- requests and responses ----

// The request carrying `application` under `request_id`: the application's
// op code, then the id record, then the application's parameter bytes
// unchanged.
Payload build_request(const Payload& application, uint32_t request_id);

// Reads the request id (first record) of a request; the reader is then
// positioned on the application's first parameter.
uint32_t read_request_id(PayloadReader& reader);

// The RESPONSE message answering `request_id` with `response`.
Payload build_response(const ReservedOpcodes& opcodes, uint32_t request_id, const Payload& response);

struct ParsedResponse {
    uint32_t request_id = 0;
    Payload payload;
};

// Reads a RESPONSE message: the id, then the embedded payload. Records
// after the embedded payload are ignored.
ParsedResponse parse_response(const Payload& message);

// ---- streams ----

// Stream ids: the client numbers the streams it opens 0, 2, 4, ... and the
// server 1, 3, 5, ..., from a per-endpoint sequence counter (wrapping in 32
// bits), so both directions can share one id space per connection.
inline uint32_t client_stream_id(uint32_t seq) { return static_cast<uint32_t>(seq * 2u); }
inline uint32_t server_stream_id(uint32_t seq) { return static_cast<uint32_t>(seq * 2u + 1u); }

// True when a stream op code goes on the wire: a version was negotiated and
// it is at least V1_1. Older peers open every stream without an op code.
bool stream_op_code_supported(std::optional<uint16_t> selected_version);

// The STREAM_START message for `stream_id`. `stream_op_code` is written only
// when one is given and stream_op_code_supported(selected_version).
Payload build_stream_start(const ReservedOpcodes& opcodes, uint32_t stream_id,
                           std::optional<uint16_t> stream_op_code,
                           std::optional<uint16_t> selected_version);

struct StreamStart {
    uint32_t stream_id = 0;
    std::optional<uint16_t> op_code;
};

// Reads a STREAM_START message: the id and, if a second record follows, the
// stream op code. Records after that are ignored.
StreamStart parse_stream_start(const Payload& message);

struct StreamData {
    uint32_t stream_id = 0;
    Bytes data;
};

// Reads a STREAM_DATA message: the id, then one bytes record.
StreamData parse_stream_data(const Payload& message);

// Reads the stream id of a STREAM_END or STREAM_CANCEL message (its first
// record); later records are ignored.
uint32_t parse_stream_id(const Payload& message);

}  // namespace protocol
}  // namespace Quorvane
