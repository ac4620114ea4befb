/*
 * Lays the reserved message kinds over Payload. A request puts a u32 request-id record ahead of
 * the application's own records, a response wraps the answered payload as one record after the id,
 * and stream messages start with a u32 stream id. Each build_ function matches its parse_
 * counterpart record for record, so any change to the record order must be made on both sides.
 * ReservedOpcodes, passed in, says which op code is which kind, and classify maps anything
 * unmatched to Ordinary.
 */
#include "core/protocol.hpp"

#include "core/handshake.hpp"

namespace Quorvane {
namespace protocol {

MessageKind classify(uint16_t op_code, const ReservedOpcodes& opcodes) {
    // The tests run in this order, so if two reserved op codes share a value, the earlier kind
    // wins.
    if (op_code == opcodes.RESPONSE) return MessageKind::Response;
    if (op_code == opcodes.STREAM_START) return MessageKind::StreamStart;
    if (op_code == opcodes.STREAM_DATA) return MessageKind::StreamData;
    if (op_code == opcodes.STREAM_END) return MessageKind::StreamEnd;
    if (op_code == opcodes.STREAM_CANCEL) return MessageKind::StreamCancel;
    return MessageKind::Ordinary;
}

bool exceeds_payload_limit(const Payload& payload, const MessageLimitConfig& limits) {
    // A disabled config or a zero limit means no limit. With a limit of 1024, 1025 parameter bytes
    // exceed it; the two op-code bytes are not counted.
    return limits.enabled && limits.max_decrypted_payload != 0 &&
           payload.parameters.size() > limits.max_decrypted_payload;
}

Payload build_request(const Payload& application, uint32_t request_id) {
    // The id record comes from the builder so it is framed exactly like any
    // other u32 parameter; the application's records follow untouched.
    Payload request = PayloadBuilder(application.op_code)
                          .reserve(2 + sizeof request_id + application.parameters.size())
                          .add_param(request_id)
                          .build();
    // The application's records are appended as they are, so once read_request_id has run, a
    // reader sees them exactly as the application built them.
    request.parameters.insert(request.parameters.end(), application.parameters.begin(),
                              application.parameters.end());
    return request;
}

uint32_t read_request_id(PayloadReader& reader) { return reader.read_param<uint32_t>(); }

Payload build_response(const ReservedOpcodes& opcodes, uint32_t request_id, const Payload& response) {
    // The reserve covers the id record (6 bytes), then the nested record's length (2), its op code
    // (2) and its parameters.
    return PayloadBuilder(opcodes.RESPONSE)
        .reserve(2 + sizeof request_id + 2 + 2 + response.parameters.size())
        .add_param(request_id)
        .add_payload(response)
        .build();
}

ParsedResponse parse_response(const Payload& message) {
    PayloadReader reader(message);
    ParsedResponse parsed;
    parsed.request_id = reader.read_param<uint32_t>();
    // The second record is the answered payload's wire form. deserialize splits off its op code
    // and throws if the record is shorter than two bytes.
    parsed.payload = Payload::deserialize(reader.read_param_bytes());
    return parsed;
}

bool stream_op_code_supported(std::optional<uint16_t> selected_version) {
    // V1_2 (0x0102) also passes, because it is larger than 0x0101. When no version has been
    // selected, the answer is no.
    return selected_version.has_value() && *selected_version >= V1_1;
}

Payload build_stream_start(const ReservedOpcodes& opcodes, uint32_t stream_id,
                           std::optional<uint16_t> stream_op_code,
                           std::optional<uint16_t> selected_version) {
    PayloadBuilder builder(opcodes.STREAM_START);
    builder.add_param(stream_id);
    // Without the version support, the op code is left out entirely, and parse_stream_start then
    // leaves start.op_code as it was initialised.
    if (stream_op_code && stream_op_code_supported(selected_version)) {
        builder.add_param(*stream_op_code);
    }
    return builder.build();
}

StreamStart parse_stream_start(const Payload& message) {
    PayloadReader reader(message);
    StreamStart start;
    start.stream_id = reader.read_param<uint32_t>();
    // The op-code record is optional: it is read only when bytes remain after the stream id.
    if (reader.has_more()) {
        start.op_code = reader.read_param<uint16_t>();
    }
    return start;
}

StreamData parse_stream_data(const Payload& message) {
    PayloadReader reader(message);
    StreamData data;
    data.stream_id = reader.read_param<uint32_t>();
    // The data is one length-prefixed record, so a single message carries at most 65535 bytes of
    // it.
    data.data = reader.read_param_bytes();
    return data;
}

uint32_t parse_stream_id(const Payload& message) {
    PayloadReader reader(message);
    return reader.read_param<uint32_t>();
}

}  // namespace protocol
}  // namespace Quorvane
