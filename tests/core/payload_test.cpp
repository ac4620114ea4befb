/*
 * Tests the payload wire format and the builder and reader that produce and consume it. A payload
 * serialises as a two-byte big-endian op code followed by its parameter bytes unchanged.
 * PayloadBuilder appends length-prefixed records, each a two-byte big-endian length and then the
 * content, and build() hands them over. PayloadReader walks those records from a cursor over a
 * payload it refers to. The tests pin the exact bytes of each kind, the 65535-byte limit, the
 * exact error texts and where the cursor ends after every failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "core/payload.hpp"

using namespace Quorvane;

namespace {

// The messages are compared character for character, so any change to the library's wording must
// be copied here.
const char* const kLengthMissing = "Invalid payload data: not enough data for parameter length.";
// Differs from kLengthMissing on purpose: peek_next_param_size reports "to read parameter length",
// while the read calls report "for parameter length".
const char* const kPeekLengthMissing = "Invalid payload data: not enough data to read parameter length.";
const char* const kContentMissing = "Invalid payload data: not enough data for parameter content.";
const char* const kSizeMismatch = "Invalid payload data: parameter size mismatch for the requested type.";
const char* const kTooLarge = "Parameter size exceeds maximum of 65535 bytes.";

// Runs `action`, requires it to throw exactly E (or a subclass) and returns the message.
template <typename E>
std::string thrown_message(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return {};
    }
    // Reached only when action returned normally; the empty string returned here also fails any
    // comparison against a real message.
    ADD_FAILURE() << "no exception thrown";
    return {};
}

// Uses op code 0 and returns only the parameter bytes, so encoding cases compare a single record
// without the two op code bytes in front.
Bytes params_of(const std::function<void(PayloadBuilder&)>& add) {
    PayloadBuilder builder(0);
    add(builder);
    return builder.build().parameters;
}

}  // namespace

// ---- serialised form ----

TEST(PayloadWireFormat, SerializesOpCodeBigEndianThenParametersVerbatim) {
    // 0x1234 goes out high byte first; the parameter bytes 00 01 7F are copied as given, with no
    // check that they form valid records.
    EXPECT_EQ(Payload(0x1234, {}).serialize(), (Bytes{0x12, 0x34}));
    EXPECT_EQ(Payload(0xFFFA, {0x00, 0x01, 0x7F}).serialize(), (Bytes{0xFF, 0xFA, 0x00, 0x01, 0x7F}));

    // uint32 5 becomes length 00 04 then 00 00 00 05, and "abc" becomes length 00 03 then its
    // three bytes, giving 13 bytes after the op code.
    const Payload p = PayloadBuilder(0x1234).add_param(uint32_t{5}).add_param(std::string("abc")).build();
    EXPECT_EQ(p.serialize(),
              (Bytes{0x12, 0x34, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x61, 0x62, 0x63}));
}

TEST(PayloadWireFormat, DefaultPayloadHasOpCodeZeroAndNoParameters) {
    const Payload p;
    EXPECT_EQ(p.op_code, 0);
    EXPECT_TRUE(p.parameters.empty());
    EXPECT_EQ(p.serialize(), (Bytes{0x00, 0x00}));
}

// Two bytes is the minimum because the op code alone takes two; an empty buffer and a one-byte
// buffer must both be refused.
TEST(PayloadWireFormat, DeserializeRejectsFewerThanTwoBytes) {
    for (const Bytes& data : {Bytes{}, Bytes{0x12}}) {
        EXPECT_EQ(thrown_message<RuntimeError>([&] { Payload::deserialize(data); }),
                  "Data too small to be a valid payload.");
        // Bytes(data) is a temporary, so this exercises the overload that takes the buffer by
        // rvalue with the same check and message.
        EXPECT_EQ(thrown_message<RuntimeError>([&] { Payload::deserialize(Bytes(data)); }),
                  "Data too small to be a valid payload.");
    }
}

// The moving overload must produce a payload equal to the one the copying overload builds from the
// same bytes.
TEST(PayloadWireFormat, DeserializeTakingTheBufferMatchesCopying) {
    for (const Bytes& data : {Bytes{0xAB, 0xCD}, Bytes{0x00, 0x07, 0x00, 0x01, 0x01}}) {
        Bytes handed_over = data;
        EXPECT_EQ(Payload::deserialize(std::move(handed_over)), Payload::deserialize(data));
    }
}

TEST(PayloadWireFormat, DeserializeOfTwoBytesGivesOpCodeAndNoParameters) {
    const Payload p = Payload::deserialize(Bytes{0xAB, 0xCD});
    EXPECT_EQ(p.op_code, 0xABCD);
    EXPECT_TRUE(p.parameters.empty());
}

// serialize and deserialize do not parse records, so payloads whose parameters break the framing
// must come back byte for byte.
TEST(PayloadWireFormat, RoundTripCarriesBrokenFramingVerbatim) {
    const std::vector<Payload> cases = {
        Payload(0x0000, {}),
        Payload(0xFFFF, {0x00, 0x05, 0x41, 0x42}),  // record claims 5 bytes, has 2
        Payload(0x0102, {0x00}),                    // half a length field
        PayloadBuilder(0x8001).add_param(true).add_param(std::string("x")).build(),
    };
    for (const Payload& p : cases) {
        EXPECT_EQ(Payload::deserialize(p.serialize()), p);
    }
}

// The pointer-and-length overload must agree with the vector overload; a length of 1 is below the
// two-byte minimum and throws.
TEST(PayloadWireFormat, DeserializeFromPointerMatchesVector) {
    const Bytes data{0x00, 0x07, 0x00, 0x01, 0x01};
    EXPECT_EQ(Payload::deserialize(data.data(), data.size()), Payload::deserialize(data));
    EXPECT_THROW(Payload::deserialize(data.data(), 1), RuntimeError);
}

// ---- encoding of every parameter kind ----

struct EncodingCase {
    // kind labels the failure output; record is the full expected record, length prefix included.
    const char* kind;
    std::function<void(PayloadBuilder&)> add;
    Bytes record;
};

// Integers are big-endian two's complement (int16 -2 is FF FE), floats little-endian (1.0f is 00
// 00 80 3F). A char pointer stops before its terminating NUL, so "hi" has length 2, not 3.
TEST(PayloadBuilderEncoding, EveryKindIsFramedByteExactly) {
    const std::vector<EncodingCase> cases = {
        {"bool true", [](PayloadBuilder& b) { b.add_param(true); }, {0x00, 0x01, 0x01}},
        {"bool false", [](PayloadBuilder& b) { b.add_param(false); }, {0x00, 0x01, 0x00}},
        {"u8", [](PayloadBuilder& b) { b.add_param(uint8_t{0xAB}); }, {0x00, 0x01, 0xAB}},
        {"i8 -1", [](PayloadBuilder& b) { b.add_param(int8_t{-1}); }, {0x00, 0x01, 0xFF}},
        {"i8 min", [](PayloadBuilder& b) { b.add_param(std::numeric_limits<int8_t>::min()); }, {0x00, 0x01, 0x80}},
        {"u16", [](PayloadBuilder& b) { b.add_param(uint16_t{0x0102}); }, {0x00, 0x02, 0x01, 0x02}},
        {"i16 -2", [](PayloadBuilder& b) { b.add_param(int16_t{-2}); }, {0x00, 0x02, 0xFF, 0xFE}},
        {"u32", [](PayloadBuilder& b) { b.add_param(uint32_t{0x01020304}); }, {0x00, 0x04, 0x01, 0x02, 0x03, 0x04}},
        {"i32 -2", [](PayloadBuilder& b) { b.add_param(int32_t{-2}); }, {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"u64",
         [](PayloadBuilder& b) { b.add_param(uint64_t{0x0102030405060708ULL}); },
         {0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {"i64 min",
         [](PayloadBuilder& b) { b.add_param(std::numeric_limits<int64_t>::min()); },
         {0x00, 0x08, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"float 1.0", [](PayloadBuilder& b) { b.add_param(1.0f); }, {0x00, 0x04, 0x00, 0x00, 0x80, 0x3F}},
        {"float -2.5", [](PayloadBuilder& b) { b.add_param(-2.5f); }, {0x00, 0x04, 0x00, 0x00, 0x20, 0xC0}},
        {"double 1.0",
         [](PayloadBuilder& b) { b.add_param(1.0); },
         {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
        {"text", [](PayloadBuilder& b) { b.add_param(std::string("abc")); }, {0x00, 0x03, 0x61, 0x62, 0x63}},
        {"char pointer", [](PayloadBuilder& b) { b.add_param("hi"); }, {0x00, 0x02, 0x68, 0x69}},
        {"empty text", [](PayloadBuilder& b) { b.add_param(std::string()); }, {0x00, 0x00}},
        {"empty char pointer", [](PayloadBuilder& b) { b.add_param(""); }, {0x00, 0x00}},
        {"bytes", [](PayloadBuilder& b) { b.add_param(Bytes{0x00, 0xFF}); }, {0x00, 0x02, 0x00, 0xFF}},
        {"empty bytes", [](PayloadBuilder& b) { b.add_param(Bytes{}); }, {0x00, 0x00}},
        // Text is not converted: embedded NULs and invalid UTF-8 go out as given.
        {"raw text",
         [](PayloadBuilder& b) { b.add_param(std::string("\xff\x00\xc3", 3)); },
         {0x00, 0x03, 0xFF, 0x00, 0xC3}},
    };
    // Each case runs on a fresh builder through params_of, so one record never leaks into the next
    // case.
    for (const auto& c : cases) {
        EXPECT_EQ(params_of(c.add), c.record) << c.kind;
    }
}

// Records are appended in call order with nothing between them: 00 01 01 for true, then 00 02 01
// 02 for 0x0102.
TEST(PayloadBuilderEncoding, RecordsFollowOneAnotherAndCallsChain) {
    const Payload p = PayloadBuilder(7).add_param(true).add_param(uint16_t{0x0102}).build();
    EXPECT_EQ(p.op_code, 7);
    EXPECT_EQ(p.parameters, (Bytes{0x00, 0x01, 0x01, 0x00, 0x02, 0x01, 0x02}));
}

// ---- builder edge cases ----

TEST(PayloadBuilderLimits, AcceptsExactly65535Bytes) {
    // 65535 is the largest length the two-byte prefix can hold, so it is written as FF FF.
    const Bytes value(65535, 0x5A);
    const Payload p = PayloadBuilder(1).add_param(value).build();
    // ASSERT rather than EXPECT because the checks below index into the vector and would read out
    // of range on a shorter result.
    ASSERT_EQ(p.parameters.size(), 2u + 65535u);
    EXPECT_EQ(p.parameters[0], 0xFF);
    EXPECT_EQ(p.parameters[1], 0xFF);
    EXPECT_EQ(Bytes(p.parameters.begin() + 2, p.parameters.end()), value);
}

// add_payload must write the inner payload's serialised form as one bytes record. The last inner
// payload serialises to 2 + 65533 = 65535 bytes, exactly the limit.
TEST(PayloadBuilderEncoding, EmbeddedPayloadIsItsSerialisedFormAsOneRecord) {
    for (const Payload& inner : {Payload(0x0102, {}), Payload(0xFFFF, {0x00, 0x01, 0x07}),
                                 Payload(7, Bytes(65533, 0x11))}) {
        EXPECT_EQ(PayloadBuilder(9).add_param(uint8_t{1}).add_payload(inner).build(),
                  PayloadBuilder(9).add_param(uint8_t{1}).add_param(inner.serialize()).build());
    }
}

// Every variant is one byte over: 65536 bytes of data or text, or an embedded payload of 2 op code
// bytes plus 65534 parameter bytes.
TEST(PayloadBuilderLimits, RefusesLongerValuesOfEveryVariableKindAndStaysUnchanged) {
    const Bytes big(65536, 0x01);
    const std::string big_text(65536, 'a');
    const std::vector<std::function<void(PayloadBuilder&)>> oversize = {
        [&](PayloadBuilder& b) { b.add_param(big); },
        [&](PayloadBuilder& b) { b.add_param(big_text); },
        [&](PayloadBuilder& b) { b.add_param(big_text.c_str()); },
        // Op code and parameters together one byte over the limit.
        [&](PayloadBuilder& b) { b.add_payload(Payload(1, Bytes(65534, 0x01))); },
    };
    for (const auto& add : oversize) {
        // A fresh builder per variant, seeded with one record, so the check below can see whether
        // the failed call changed anything.
        PayloadBuilder builder(3);
        builder.add_param(uint8_t{9});
        EXPECT_EQ(thrown_message<RuntimeError>([&] { add(builder); }), kTooLarge);
        // The failed call appended nothing: the earlier record is all there is.
        const Payload p = builder.build();
        EXPECT_EQ(p.op_code, 3);
        EXPECT_EQ(p.parameters, (Bytes{0x00, 0x01, 0x09}));
    }
}

// A null pointer is refused with InvalidArgument, a different exception type from the size error,
// and leaves the earlier record intact.
TEST(PayloadBuilderLimits, NullCharPointerIsRefusedWithoutChange) {
    PayloadBuilder builder(1);
    builder.add_param(true);
    const char* nothing = nullptr;
    EXPECT_EQ(thrown_message<InvalidArgument>([&] { builder.add_param(nothing); }),
              "Parameter must not be a null pointer.");
    EXPECT_EQ(builder.build().parameters, (Bytes{0x00, 0x01, 0x01}));
}

// build() moves the parameters out. A second build yields empty parameters under the same op code,
// and the builder keeps working afterwards.
TEST(PayloadBuilderLimits, BuildHandsOverParametersAndKeepsOpCode) {
    PayloadBuilder builder(0x4242);
    builder.add_param(uint8_t{1});
    const Payload first = builder.build();
    EXPECT_EQ(first.parameters, (Bytes{0x00, 0x01, 0x01}));

    const Payload second = builder.build();
    EXPECT_EQ(second.op_code, 0x4242);
    EXPECT_TRUE(second.parameters.empty());

    builder.add_param(uint8_t{2});
    EXPECT_EQ(builder.build(), Payload(0x4242, {0x00, 0x01, 0x02}));
}

// ---- typed reads ----

TEST(PayloadReaderTyped, ReadsBackEveryFixedWidthKindAtItsLimits) {
    // Writes the extreme value of every fixed-width kind so that sign bits, all-ones patterns and
    // infinity all pass through the encoding.
    const Payload p = PayloadBuilder(0)
                          .add_param(true)
                          .add_param(false)
                          .add_param(std::numeric_limits<uint8_t>::max())
                          .add_param(std::numeric_limits<int8_t>::min())
                          .add_param(std::numeric_limits<uint16_t>::max())
                          .add_param(std::numeric_limits<int16_t>::min())
                          .add_param(std::numeric_limits<uint32_t>::max())
                          .add_param(std::numeric_limits<int32_t>::min())
                          .add_param(std::numeric_limits<uint64_t>::max())
                          .add_param(std::numeric_limits<int64_t>::min())
                          .add_param(int64_t{-1234567890123LL})
                          .add_param(3.25f)
                          .add_param(-1.0e300)
                          .add_param(std::numeric_limits<float>::infinity())
                          .build();
    // Reads must follow write order, because each read checks the next record's length against the
    // requested type's width.
    PayloadReader r(p);
    EXPECT_TRUE(r.read_param<bool>());
    EXPECT_FALSE(r.read_param<bool>());
    EXPECT_EQ(r.read_param<uint8_t>(), std::numeric_limits<uint8_t>::max());
    EXPECT_EQ(r.read_param<int8_t>(), std::numeric_limits<int8_t>::min());
    EXPECT_EQ(r.read_param<uint16_t>(), std::numeric_limits<uint16_t>::max());
    EXPECT_EQ(r.read_param<int16_t>(), std::numeric_limits<int16_t>::min());
    EXPECT_EQ(r.read_param<uint32_t>(), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(r.read_param<int32_t>(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(r.read_param<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(r.read_param<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(r.read_param<int64_t>(), -1234567890123LL);
    EXPECT_EQ(r.read_param<float>(), 3.25f);
    EXPECT_EQ(r.read_param<double>(), -1.0e300);
    EXPECT_TRUE(std::isinf(r.read_param<float>()));
    // False only once the cursor has passed every byte, so no record was skipped or left behind.
    EXPECT_FALSE(r.has_more());
}

TEST(PayloadReaderTyped, DecodesHandWrittenRecords) {
    // Integers big-endian, floats little-endian, straight from the bytes.
    const Payload p(0, {0x00, 0x02, 0x01, 0x02,                          // u16 0x0102
                        0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFE,              // i32 -2
                        0x00, 0x04, 0x00, 0x00, 0x80, 0x3F,              // float 1.0
                        0x00, 0x08, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F});      // double 1.0
    // The reader decodes hand-written bytes the same way, so the byte order is fixed by the format
    // and not only by matching the builder.
    PayloadReader r(p);
    EXPECT_EQ(r.read_param<uint16_t>(), 0x0102);
    EXPECT_EQ(r.read_param<int32_t>(), -2);
    EXPECT_EQ(r.read_param<float>(), 1.0f);
    EXPECT_EQ(r.read_param<double>(), 1.0);
}

// Only the width is checked, not the signedness. int16 -2 reads back as uint16 0xFFFE, and uint8
// 0x80 reads back as int8 -128.
TEST(PayloadReaderTyped, SignedAndUnsignedShareTheWireForm) {
    const Payload p = PayloadBuilder(0).add_param(int16_t{-2}).add_param(uint8_t{0x80}).build();
    PayloadReader r(p);
    EXPECT_EQ(r.read_param<uint16_t>(), 0xFFFE);
    EXPECT_EQ(r.read_param<int8_t>(), -128);
}

// 0x02 reads false because its lowest bit is clear; 0x03 and 0xFF read true, and the other bits
// are ignored.
TEST(PayloadReaderTyped, BoolIsTheLowestBitOfItsByte) {
    const Payload p(0, {0x00, 0x01, 0x02, 0x00, 0x01, 0x03, 0x00, 0x01, 0xFF});
    PayloadReader r(p);
    EXPECT_FALSE(r.read_param<bool>());
    EXPECT_TRUE(r.read_param<bool>());
    EXPECT_TRUE(r.read_param<bool>());
}

// The 2-byte record fails as uint32, but the cursor still moves past it (2 length + 2 content =
// 4), so the next read finds the 77.
TEST(PayloadReaderTyped, SizeMismatchConsumesTheRecord) {
    const Payload p = PayloadBuilder(0).add_param(uint16_t{0x0102}).add_param(uint32_t{77}).build();
    PayloadReader r(p);
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param<uint32_t>(); }), kSizeMismatch);
    EXPECT_EQ(r.cursor(), 4u);
    EXPECT_EQ(r.read_param<uint32_t>(), 77u);
    EXPECT_FALSE(r.has_more());
}

TEST(PayloadReaderTyped, SizeMismatchForEveryWidth) {
    // A 3-byte record fits no fixed-width kind.
    const Payload p(0, {0x00, 0x03, 0x01, 0x02, 0x03});
    const std::vector<std::function<void(PayloadReader&)>> reads = {
        [](PayloadReader& r) { r.read_param<bool>(); },    [](PayloadReader& r) { r.read_param<uint8_t>(); },
        [](PayloadReader& r) { r.read_param<int16_t>(); }, [](PayloadReader& r) { r.read_param<uint32_t>(); },
        [](PayloadReader& r) { r.read_param<int64_t>(); }, [](PayloadReader& r) { r.read_param<float>(); },
        [](PayloadReader& r) { r.read_param<double>(); },
    };
    // A new reader per type, because a size mismatch consumes the whole 5-byte record, as has_more
    // confirms.
    for (const auto& read : reads) {
        PayloadReader r(p);
        EXPECT_EQ(thrown_message<RuntimeError>([&] { read(r); }), kSizeMismatch);
        EXPECT_FALSE(r.has_more());
    }
}

// ---- raw reads, peek and the cursor after errors ----

// The reader refers to the payload's bytes, so it cannot be made from a temporary.
static_assert(std::is_constructible<PayloadReader, const Payload&>::value, "reader over a payload");
// Both asserts stop compiling if a reader can be built from an rvalue payload, whose bytes would
// not outlive the expression.
static_assert(!std::is_constructible<PayloadReader, Payload>::value, "reader over a temporary");
static_assert(!std::is_constructible<PayloadReader, Payload&&>::value, "reader over a moved payload");

// With no bytes at all, peek and read fail with their two different messages and the cursor stays
// at 0.
TEST(PayloadReaderRaw, EmptyParametersHaveNothingToReadOrPeek) {
    const Payload p(9, {});
    PayloadReader r(p);
    EXPECT_FALSE(r.has_more());
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.peek_next_param_size(); }), kPeekLengthMissing);
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param_bytes(); }), kLengthMissing);
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param<uint32_t>(); }), kLengthMissing);
    EXPECT_EQ(r.cursor(), 0u);
}

// has_more is true because one byte remains, even though it is not a full length; a failed length
// read does not move the cursor.
TEST(PayloadReaderRaw, HalfALengthFieldLeavesTheCursorInPlace) {
    const Payload p(0, {0x00});
    PayloadReader r(p);
    EXPECT_TRUE(r.has_more());
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.peek_next_param_size(); }), kPeekLengthMissing);
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param_bytes(); }), kLengthMissing);
    EXPECT_EQ(r.cursor(), 0u);
    EXPECT_TRUE(r.has_more());
}

// Length 5 with only 2 content bytes: unlike a short length field, this failure consumes
// everything left, so the cursor reaches 4, the size.
TEST(PayloadReaderRaw, TruncatedContentConsumesTheRest) {
    const Payload p(0, {0x00, 0x05, 0x41, 0x42});
    PayloadReader r(p);
    EXPECT_TRUE(r.has_more());
    EXPECT_EQ(r.peek_next_param_size(), 5);
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param_bytes(); }), kContentMissing);
    EXPECT_EQ(r.cursor(), 4u);
    EXPECT_FALSE(r.has_more());
    // Nothing more can be read after the failure.
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param_bytes(); }), kLengthMissing);
}

// The typed read reports missing content rather than a size mismatch for the 0xFFFF length, and
// still moves the cursor to the end, 6.
TEST(PayloadReaderRaw, TruncatedContentAfterAGoodRecord) {
    const Payload p(0, {0x00, 0x01, 0x07, 0xFF, 0xFF, 0x01});
    PayloadReader r(p);
    EXPECT_EQ(r.read_param<uint8_t>(), 7);
    EXPECT_EQ(r.peek_next_param_size(), 0xFFFF);
    EXPECT_EQ(thrown_message<RuntimeError>([&] { r.read_param<uint16_t>(); }), kContentMissing);
    EXPECT_EQ(r.cursor(), p.parameters.size());
}

// A zero length yields an empty result and advances only past its two length bytes, leaving the
// next record readable.
TEST(PayloadReaderRaw, ZeroLengthRecordReadsEmptyAndAdvancesTwo) {
    const Payload p(0, {0x00, 0x00, 0x00, 0x01, 0x2A});
    PayloadReader r(p);
    EXPECT_EQ(r.peek_next_param_size(), 0);
    EXPECT_TRUE(r.read_param_bytes().empty());
    EXPECT_EQ(r.cursor(), 2u);
    EXPECT_EQ(r.read_param_bytes(), (Bytes{0x2A}));
    EXPECT_FALSE(r.has_more());
}

// Repeated peeks return the same length without moving; one read advances by 2 + 8 = 10 to the
// next record.
TEST(PayloadReaderRaw, PeekLeavesTheCursorAndReadTakesExactlyOneRecord) {
    const Payload p = PayloadBuilder(0).add_param(uint64_t{1}).add_param(std::string("xyz")).build();
    PayloadReader r(p);
    EXPECT_EQ(r.peek_next_param_size(), 8);
    EXPECT_EQ(r.peek_next_param_size(), 8);
    EXPECT_EQ(r.cursor(), 0u);
    EXPECT_EQ(r.read_param_bytes().size(), 8u);
    EXPECT_EQ(r.cursor(), 10u);
    EXPECT_EQ(r.peek_next_param_size(), 3);
    EXPECT_EQ(r.read_param_bytes(), (Bytes{'x', 'y', 'z'}));
    EXPECT_FALSE(r.has_more());
}

TEST(PayloadReaderRaw, LargestRecordAndNonUtf8TextRoundTrip) {
    Bytes big(65535);
    // The byte is i * 31 truncated to 8 bits, a varying pattern so that a shifted or dropped byte
    // shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    // Invalid UTF-8 and an embedded NUL must survive, because text is stored as raw bytes in both
    // directions.
    const std::string raw("\xC3\x28\xFF\x00\xFE", 5);
    const Payload p = PayloadBuilder(0).add_param(big).add_param(raw).build();
    PayloadReader r(p);
    EXPECT_EQ(r.peek_next_param_size(), 65535);
    EXPECT_EQ(r.read_param_bytes(), big);
    const Bytes text = r.read_param_bytes();
    EXPECT_EQ(std::string(text.begin(), text.end()), raw);
    EXPECT_FALSE(r.has_more());
}
