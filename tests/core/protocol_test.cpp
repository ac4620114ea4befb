/*
 * Tests the protocol layer that wraps application payloads into requests, responses and stream
 * messages, and classifies op codes against configurable reserved codes. A request keeps the
 * application's op code and puts a four-byte request id record in front of its parameters. A
 * response carries the id and then the whole serialised response as one bytes record under the
 * reserved response code. Stream messages lead with a four-byte stream id. The parse functions
 * read these back through PayloadReader, so their failures surface as the reader's own
 * RuntimeError messages, matched exactly here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/handshake.hpp"
#include "core/protocol.hpp"
#include "core/stream.hpp"

using namespace Quorvane;
using namespace Quorvane::protocol;

namespace {

// Same texts as the reader's errors, because the parse functions let those exceptions pass through
// unchanged.
const char* const kSizeMismatch = "Invalid payload data: parameter size mismatch for the requested type.";
const char* const kLengthMissing = "Invalid payload data: not enough data for parameter length.";

// Only RuntimeError is caught; any other exception escapes and fails the test as uncaught.
std::string runtime_error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const RuntimeError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no RuntimeError thrown";
    return {};
}

// Moves every reserved code into the 0x0100 range, so a test can tell configured codes apart from
// the defaults.
ReservedOpcodes custom_opcodes() {
    ReservedOpcodes op;
    op.RESPONSE = 0x0100;
    op.STREAM_START = 0x0101;
    op.STREAM_DATA = 0x0102;
    op.STREAM_END = 0x0103;
    op.STREAM_CANCEL = 0x0104;
    return op;
}

}  // namespace

// ---- classification ----

TEST(ProtocolClassify, DefaultReservedCodes) {
    const ReservedOpcodes op;
    // 0xFFFE and 0xFFF9 sit next to reserved codes but stay Ordinary, so classification compares
    // exact values and uses no range.
    const std::vector<std::pair<uint16_t, MessageKind>> cases = {
        {0xFFFF, MessageKind::Response},    {0xFFFD, MessageKind::StreamStart},
        {0xFFFC, MessageKind::StreamData},  {0xFFFB, MessageKind::StreamEnd},
        {0xFFFA, MessageKind::StreamCancel}, {0xFFFE, MessageKind::Ordinary},
        {0xFFF9, MessageKind::Ordinary},    {0x0000, MessageKind::Ordinary},
        {0x0007, MessageKind::Ordinary},
    };
    // std::hex makes a failing case print its code in hexadecimal.
    for (const auto& [code, kind] : cases) {
        EXPECT_EQ(classify(code, op), kind) << std::hex << code;
    }
}

TEST(ProtocolClassify, UsesTheConfiguredCodesOnly) {
    const ReservedOpcodes op = custom_opcodes();
    EXPECT_EQ(classify(0x0100, op), MessageKind::Response);
    EXPECT_EQ(classify(0x0101, op), MessageKind::StreamStart);
    EXPECT_EQ(classify(0x0102, op), MessageKind::StreamData);
    EXPECT_EQ(classify(0x0103, op), MessageKind::StreamEnd);
    EXPECT_EQ(classify(0x0104, op), MessageKind::StreamCancel);
    // The defaults are ordinary codes once reconfigured; in particular a
    // Stream's own data message is no longer recognised as stream data.
    EXPECT_EQ(classify(0xFFFF, op), MessageKind::Ordinary);
    EXPECT_EQ(classify(STREAM_DATA_OPCODE, op), MessageKind::Ordinary);
}

// When two reserved fields share a value, the field tested first wins: response before stream
// data, and stream start before stream cancel.
TEST(ProtocolClassify, ReservedCodesAreTestedInOrder) {
    ReservedOpcodes op;
    op.STREAM_DATA = op.RESPONSE;  // a clash: the response wins
    op.STREAM_CANCEL = op.STREAM_START;
    EXPECT_EQ(classify(0xFFFF, op), MessageKind::Response);
    EXPECT_EQ(classify(0xFFFD, op), MessageKind::StreamStart);
}

TEST(ProtocolClassify, StreamKinds) {
    EXPECT_TRUE(is_stream_message(MessageKind::StreamStart));
    EXPECT_TRUE(is_stream_message(MessageKind::StreamData));
    EXPECT_TRUE(is_stream_message(MessageKind::StreamEnd));
    EXPECT_TRUE(is_stream_message(MessageKind::StreamCancel));
    EXPECT_FALSE(is_stream_message(MessageKind::Response));
    EXPECT_FALSE(is_stream_message(MessageKind::Ordinary));
}

// Only parameter bytes count, so 100 parameters (102 bytes serialised) are at the limit, not over.
// Disabling or a limit of 0 means no limit; the default allows 65535 bytes and refuses 65536.
TEST(ProtocolSizeLimit, CountsParameterBytesOnlyAndHonoursTheSwitches) {
    const Payload at_limit(0xFFFF, Bytes(100));
    const Payload over_limit(0xFFFF, Bytes(101));
    MessageLimitConfig limits;
    limits.max_decrypted_payload = 100;
    EXPECT_FALSE(exceeds_payload_limit(at_limit, limits));
    EXPECT_TRUE(exceeds_payload_limit(over_limit, limits));

    limits.enabled = false;
    EXPECT_FALSE(exceeds_payload_limit(over_limit, limits));
    limits.enabled = true;
    limits.max_decrypted_payload = 0;
    EXPECT_FALSE(exceeds_payload_limit(Payload(1, Bytes(1 << 20)), limits));

    const MessageLimitConfig defaults;
    EXPECT_FALSE(exceeds_payload_limit(Payload(1, Bytes(65535)), defaults));
    EXPECT_TRUE(exceeds_payload_limit(Payload(1, Bytes(65536)), defaults));
}

// ---- requests ----

TEST(ProtocolRequest, PrefixesTheIdAndKeepsTheApplicationPayload) {
    const Payload app = PayloadBuilder(0x0042).add_param(std::string("hi")).add_param(true).build();
    // The id record 00 04 01 02 03 04 comes first; the application's two records follow unchanged
    // under its own op code 0x0042.
    const Payload request = build_request(app, 0x01020304);
    EXPECT_EQ(request.serialize(),
              (Bytes{0x00, 0x42, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 'h', 'i', 0x00, 0x01, 0x01}));

    PayloadReader reader(request);
    EXPECT_EQ(read_request_id(reader), 0x01020304u);
    EXPECT_EQ(reader.read_param_bytes(), (Bytes{'h', 'i'}));
    EXPECT_TRUE(reader.read_param<bool>());
    EXPECT_FALSE(reader.has_more());
}

TEST(ProtocolRequest, CopiesApplicationBytesEvenWhenMalformed) {
    const Payload app(7, {0x00, 0x09, 0x01});  // broken framing travels as given
    EXPECT_EQ(build_request(app, 0).serialize(), (Bytes{0x00, 0x07, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x09, 0x01}));
    // With no application parameters, the request holds only the id record.
    EXPECT_EQ(build_request(Payload(7, {}), 0xFFFFFFFF).parameters, (Bytes{0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The id must be a record of exactly four bytes: a 2-byte record is a size mismatch, and no record
// at all is a missing length.
TEST(ProtocolRequest, RequestIdMustBeExactlyFourBytes) {
    const Payload short_id = PayloadBuilder(7).add_param(uint16_t{1}).build();
    PayloadReader r1(short_id);
    EXPECT_EQ(runtime_error_text([&] { read_request_id(r1); }), kSizeMismatch);

    const Payload no_id(7, {});
    PayloadReader r2(no_id);
    EXPECT_EQ(runtime_error_text([&] { read_request_id(r2); }), kLengthMissing);
}

// ---- responses ----

TEST(ProtocolResponse, EmbedsTheSerializedResponse) {
    const Payload response = PayloadBuilder(0x1234).add_param(uint8_t{0xAA}).build();
    // The second record's length 00 05 is the embedded payload's size: 2 op code bytes plus the
    // 3-byte record 00 01 AA.
    EXPECT_EQ(build_response(ReservedOpcodes{}, 5, response).serialize(),
              (Bytes{0xFF, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x05, 0x12, 0x34, 0x00, 0x01, 0xAA}));
    EXPECT_EQ(build_response(custom_opcodes(), 5, response).op_code, 0x0100);
}

TEST(ProtocolResponse, ParseRoundTrips) {
    const std::vector<Payload> responses = {
        Payload(0, {}),
        PayloadBuilder(0xBEEF).add_param(std::string("ok")).add_param(uint64_t{9}).build(),
        Payload(0x0001, {0x00, 0x07}),  // the embedded payload's framing is not checked here
    };
    for (const Payload& response : responses) {
        // The id and the embedded payload must come back exactly, including a payload whose own
        // records are broken.
        const ParsedResponse parsed = parse_response(build_response(ReservedOpcodes{}, 0xCAFEBABE, response));
        EXPECT_EQ(parsed.request_id, 0xCAFEBABEu);
        EXPECT_EQ(parsed.payload, response);
    }
}

// A record appended after the embedded payload is ignored, because parsing stops after the second
// record.
TEST(ProtocolResponse, IgnoresRecordsAfterTheEmbeddedPayload) {
    Payload message = build_response(ReservedOpcodes{}, 1, Payload(2, {}));
    const Payload extra = PayloadBuilder(0).add_param(uint8_t{1}).build();
    message.parameters.insert(message.parameters.end(), extra.parameters.begin(), extra.parameters.end());
    const ParsedResponse parsed = parse_response(message);
    EXPECT_EQ(parsed.request_id, 1u);
    EXPECT_EQ(parsed.payload, Payload(2, {}));
}

// Each case fails at a different step: no id, wrong id width, no second record, a second record
// too short to deserialise, and a second record claiming 9 bytes with only 2 present.
TEST(ProtocolResponse, MalformedResponsesThrow) {
    struct Case {
        const char* what;
        Payload message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no parameters", Payload(0xFFFF, {}), kLengthMissing},
        {"2-byte id", PayloadBuilder(0xFFFF).add_param(uint16_t{1}).add_param(Bytes{0, 1}).build(), kSizeMismatch},
        {"id only", PayloadBuilder(0xFFFF).add_param(uint32_t{1}).build(), kLengthMissing},
        {"embedded payload of one byte", PayloadBuilder(0xFFFF).add_param(uint32_t{1}).add_param(Bytes{7}).build(),
         "Data too small to be a valid payload."},
        {"embedded payload empty", PayloadBuilder(0xFFFF).add_param(uint32_t{1}).add_param(Bytes{}).build(),
         "Data too small to be a valid payload."},
        {"truncated embedded record", Payload(0xFFFF, {0, 4, 0, 0, 0, 1, 0, 9, 1, 2}),
         "Invalid payload data: not enough data for parameter content."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_error_text([&] { parse_response(c.message); }), c.error) << c.what;
    }
}

// ---- stream ids ----

TEST(ProtocolStreamIds, ClientEvenServerOddWrapping) {
    // Client ids are 2n and server ids 2n + 1 in 32-bit arithmetic, so 0x80000000 * 2 wraps to 0
    // and 0xFFFFFFFF * 2 wraps to 0xFFFFFFFE.
    EXPECT_EQ(client_stream_id(0), 0u);
    EXPECT_EQ(client_stream_id(1), 2u);
    EXPECT_EQ(client_stream_id(2), 4u);
    EXPECT_EQ(server_stream_id(0), 1u);
    EXPECT_EQ(server_stream_id(1), 3u);
    EXPECT_EQ(server_stream_id(2), 5u);
    // 32-bit arithmetic: the sequence wraps onto the same parities.
    EXPECT_EQ(client_stream_id(0x80000000u), 0u);
    EXPECT_EQ(client_stream_id(0xFFFFFFFFu), 0xFFFFFFFEu);
    EXPECT_EQ(server_stream_id(0x80000000u), 1u);
    EXPECT_EQ(server_stream_id(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// ---- stream start ----

TEST(ProtocolStreamStart, OpCodeGoesOutOnlyFromV1_1) {
    // The op code record goes out only when an op code is given and the version supports it: V1_1
    // and 0x0200 do, V1_0 and no version do not.
    struct Case {
        std::optional<uint16_t> op;
        std::optional<uint16_t> version;
        Bytes serialized;
    };
    // id_only is stream id 2 under the default start code; with_op appends op code 7 as a 2-byte
    // record.
    const Bytes id_only{0xFF, 0xFD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02};
    const Bytes with_op{0xFF, 0xFD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x07};
    const std::vector<Case> cases = {
        {uint16_t{7}, V1_1, with_op},
        {uint16_t{7}, uint16_t{0x0200}, with_op},
        {uint16_t{7}, V1_0, id_only},
        {uint16_t{7}, std::nullopt, id_only},
        {std::nullopt, V1_1, id_only},
        {std::nullopt, std::nullopt, id_only},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_stream_start(ReservedOpcodes{}, 2, c.op, c.version).serialize(), c.serialized)
            << "op " << c.op.value_or(0) << " version " << c.version.value_or(0);
    }
    EXPECT_TRUE(stream_op_code_supported(V1_1));
    EXPECT_FALSE(stream_op_code_supported(V1_0));
    EXPECT_FALSE(stream_op_code_supported(std::nullopt));
}

TEST(ProtocolStreamStart, UsesTheConfiguredStartCode) {
    EXPECT_EQ(build_stream_start(custom_opcodes(), 1, std::nullopt, V1_1).op_code, 0x0101);
}

// The op code is taken only when a second record follows the id; otherwise it stays empty.
TEST(ProtocolStreamStart, ParseTakesAnOpCodeIfASecondRecordFollows) {
    const StreamStart plain = parse_stream_start(build_stream_start(ReservedOpcodes{}, 9, std::nullopt, V1_1));
    EXPECT_EQ(plain.stream_id, 9u);
    EXPECT_FALSE(plain.op_code.has_value());

    const StreamStart tagged = parse_stream_start(build_stream_start(ReservedOpcodes{}, 9, uint16_t{0xABCD}, V1_1));
    EXPECT_EQ(tagged.stream_id, 9u);
    EXPECT_EQ(tagged.op_code, std::optional<uint16_t>(0xABCD));

    // Records after the op code are ignored.
    const Payload extra = PayloadBuilder(0xFFFD).add_param(uint32_t{3}).add_param(uint16_t{4}).add_param(true).build();
    EXPECT_EQ(parse_stream_start(extra).op_code, std::optional<uint16_t>(4));
}

// A single stray byte after the id still counts as an attempted second record and throws, rather
// than reading as no op code.
TEST(ProtocolStreamStart, MalformedStartsThrow) {
    struct Case {
        const char* what;
        Payload message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no id", Payload(0xFFFD, {}), kLengthMissing},
        {"8-byte id", PayloadBuilder(0xFFFD).add_param(uint64_t{1}).build(), kSizeMismatch},
        {"4-byte op code", PayloadBuilder(0xFFFD).add_param(uint32_t{1}).add_param(uint32_t{7}).build(), kSizeMismatch},
        {"half a length after the id", Payload(0xFFFD, {0, 4, 0, 0, 0, 1, 0}), kLengthMissing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_error_text([&] { parse_stream_start(c.message); }), c.error) << c.what;
    }
}

// ---- stream data, end and cancel: the messages a Stream sends parse back ----

TEST(ProtocolStreamMessages, ParsesWhatAStreamSends) {
    // The Stream sends each message through the callback as it is produced; an empty write still
    // sends, and cancel after end is expected to send as well.
    std::vector<Payload> sent;
    Stream stream(0x00A0B0C0, [&](Payload p) { sent.push_back(std::move(p)); });
    stream.write(Bytes{1, 2, 3});
    stream.write(Bytes{});
    stream.end();
    stream.cancel();
    ASSERT_EQ(sent.size(), 4u);

    const ReservedOpcodes op;
    // Classified with the default codes, which the Stream's messages use.
    EXPECT_EQ(classify(sent[0].op_code, op), MessageKind::StreamData);
    const StreamData first = parse_stream_data(sent[0]);
    EXPECT_EQ(first.stream_id, 0x00A0B0C0u);
    EXPECT_EQ(first.data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(parse_stream_data(sent[1]).data.empty());

    EXPECT_EQ(classify(sent[2].op_code, op), MessageKind::StreamEnd);
    EXPECT_EQ(parse_stream_id(sent[2]), 0x00A0B0C0u);
    EXPECT_EQ(classify(sent[3].op_code, op), MessageKind::StreamCancel);
    EXPECT_EQ(parse_stream_id(sent[3]), 0x00A0B0C0u);
}

// Data needs both the id and a bytes record; end and cancel need a four-byte id record, so a
// missing record or wrong width fails as in the reader.
TEST(ProtocolStreamMessages, MalformedMessagesThrow) {
    const Payload data_without_bytes = PayloadBuilder(0xFFFC).add_param(uint32_t{1}).build();
    EXPECT_EQ(runtime_error_text([&] { parse_stream_data(data_without_bytes); }), kLengthMissing);

    const Payload data_short_id = PayloadBuilder(0xFFFC).add_param(uint8_t{1}).add_param(Bytes{1}).build();
    EXPECT_EQ(runtime_error_text([&] { parse_stream_data(data_short_id); }), kSizeMismatch);

    EXPECT_EQ(runtime_error_text([&] { parse_stream_id(Payload(0xFFFB, {})); }), kLengthMissing);
    EXPECT_EQ(runtime_error_text([&] { parse_stream_id(PayloadBuilder(0xFFFA).add_param(int16_t{1}).build()); }),
              kSizeMismatch);
}
