// Byte layouts of the two handshake messages and the choice of version.
#include <gtest/gtest.h>

#include <string>

#include "core/handshake.hpp"
#include "core_test_util.hpp"

namespace Quorvane {
namespace {

using coretest::throws_with;

// Distinct, recognisable field contents.
Bytes filled(std::size_t size, uint8_t first) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast wraps past 0xFF; filled(3, 0x10) is 10 11 12.
        out[i] = static_cast<uint8_t>(first + i);
    }
    return out;
}

// Version list V1_1 then V1_0 and a patterned 32-byte ephemeral key; with an identity, also a
// 32-byte identity key and a 64-byte signature. None of these are real keys, and serialize does
// not check them.
ClientHello sample_client_hello(bool with_identity) {
    ClientHello hello;
    hello.supported_versions = {V1_1, V1_0};
    hello.ephemeral_pk.data = filled(32, 0x10);
    if (with_identity) {
        hello.has_client_identity = true;
        hello.identity_pk.data = filled(32, 0x40);
        hello.identity_sig.data = filled(64, 0x80);
    }
    return hello;
}

// Joins byte strings in order to spell out expected encodings.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(VersionConstantsTest, NewestFirst) {
    EXPECT_EQ(V1_0, 0x0100);
    EXPECT_EQ(V1_1, 0x0101);
    EXPECT_EQ(V1_2, 0x0102);
    // V1_2 is spoken only where a deployment lists it.
    EXPECT_EQ(SUPPORTED_VERSIONS, (std::vector<uint16_t>{0x0101, 0x0100}));
}

// ---- ClientHello ----

TEST(ClientHelloTest, AnonymousEncodingIsExact) {
    const Bytes encoded = sample_client_hello(false).serialize();
    // A 2-byte big-endian count (00 02), each version as 2 bytes big-endian (01 01, 01 00), the
    // 32-byte key, then a zero identity flag: 2 + 4 + 32 + 1 = 39 bytes.
    const Bytes expected = concat({{0x00, 0x02, 0x01, 0x01, 0x01, 0x00}, filled(32, 0x10), {0x00}});
    EXPECT_EQ(encoded.size(), 39u);
    EXPECT_EQ(encoded, expected);
}

TEST(ClientHelloTest, IdentityEncodingIsExact) {
    const Bytes encoded = sample_client_hello(true).serialize();
    // With the flag set to 01, the 32-byte identity key and the 64-byte signature follow: 39 + 32
    // + 64 = 135 bytes.
    const Bytes expected = concat({{0x00, 0x02, 0x01, 0x01, 0x01, 0x00},
                                   filled(32, 0x10),
                                   {0x01},
                                   filled(32, 0x40),
                                   filled(64, 0x80)});
    EXPECT_EQ(encoded.size(), 135u);
    EXPECT_EQ(encoded, expected);
}

TEST(ClientHelloTest, RoundTripKeepsEveryField) {
    // Covers both forms; in the anonymous one, the identity fields are empty on both sides and are
    // still compared.
    for (bool with_identity : {false, true}) {
        const ClientHello original = sample_client_hello(with_identity);
        const ClientHello parsed = ClientHello::deserialize(original.serialize());
        EXPECT_EQ(parsed.supported_versions, original.supported_versions);
        EXPECT_EQ(parsed.ephemeral_pk, original.ephemeral_pk);
        EXPECT_EQ(parsed.has_client_identity, with_identity);
        EXPECT_EQ(parsed.identity_pk, original.identity_pk);
        EXPECT_EQ(parsed.identity_sig, original.identity_sig);
    }
}

TEST(ClientHelloTest, NoVersionsIs35BytesAndParsesBack) {
    ClientHello hello = sample_client_hello(false);
    hello.supported_versions.clear();
    const Bytes encoded = hello.serialize();
    // An empty list leaves just the 2-byte zero count: 2 + 32 + 1 = 35 bytes.
    ASSERT_EQ(encoded.size(), 35u);
    const ClientHello parsed = ClientHello::deserialize(encoded);
    EXPECT_TRUE(parsed.supported_versions.empty());
    EXPECT_EQ(parsed.ephemeral_pk, hello.ephemeral_pk);
    EXPECT_FALSE(parsed.has_client_identity);
}

TEST(ClientHelloTest, AnyNonZeroFlagMeansIdentityPresent) {
    Bytes encoded = sample_client_hello(true).serialize();
    // Offset 38 is the flag, after 2 count bytes, two 2-byte versions and the 32-byte key; setting
    // it to 0x02 must still read the identity fields.
    encoded[6 + 32] = 0x02;
    const ClientHello parsed = ClientHello::deserialize(encoded);
    EXPECT_TRUE(parsed.has_client_identity);
    EXPECT_EQ(parsed.identity_pk.data, filled(32, 0x40));
    EXPECT_EQ(parsed.identity_sig.data, filled(64, 0x80));
}

TEST(ClientHelloTest, TrailingBytesAreIgnored) {
    for (bool with_identity : {false, true}) {
        Bytes encoded = sample_client_hello(with_identity).serialize();
        // Four extra bytes after a complete hello; in the anonymous form they must not be read as
        // an identity, so identity_sig stays empty.
        encoded.insert(encoded.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        const ClientHello parsed = ClientHello::deserialize(encoded);
        EXPECT_EQ(parsed.has_client_identity, with_identity);
        EXPECT_EQ(parsed.ephemeral_pk.data, filled(32, 0x10));
        EXPECT_EQ(parsed.identity_sig.data, with_identity ? filled(64, 0x80) : Bytes{});
    }
}

// 64 bytes after the identity signature are a second proof (V1_2 beside an
// older version); fewer, or any after it, are ignored as before.
TEST(ClientHelloTest, SecondProofAfterTheIdentityIsReadAndWrittenBack) {
    const Bytes base = sample_client_hello(true).serialize();
    // The 135-byte identity hello plus exactly 64 more bytes, which are read as
    // bound_identity_sig.
    const Bytes with_proof = concat({base, filled(64, 0xC0)});
    const ClientHello parsed = ClientHello::deserialize(concat({with_proof, {0xEE, 0xEE}}));
    EXPECT_EQ(parsed.identity_sig.data, filled(64, 0x80));
    EXPECT_EQ(parsed.bound_identity_sig.data, filled(64, 0xC0));
    // serialize writes the second proof back after the signature but drops the two bytes past it,
    // while received_bytes keeps the whole input as received.
    EXPECT_EQ(parsed.serialize(), with_proof);
    EXPECT_EQ(parsed.received_bytes, concat({with_proof, {0xEE, 0xEE}}));

    // 63 bytes are one short of a proof, so none is read.
    EXPECT_TRUE(ClientHello::deserialize(concat({base, filled(63, 0xC0)})).bound_identity_sig.data.empty());
    const Bytes anonymous = concat({sample_client_hello(false).serialize(), filled(64, 0xC0)});
    // Without an identity, the 64 bytes after the flag are ignored, and serializing gives back the
    // plain 39-byte hello.
    EXPECT_TRUE(ClientHello::deserialize(anonymous).bound_identity_sig.data.empty());
    EXPECT_EQ(ClientHello::deserialize(anonymous).serialize().size(), 39u);
}

TEST(ClientHelloTest, EveryTruncationNamesTheMissingField) {
    const Bytes full = sample_client_hello(true).serialize();  // 2 versions: k = 6
    struct Case {
        std::size_t length;
        const char* message;
    };
    // Byte spans of the 135-byte hello: count 0–1, versions 2–5, key 6–37, flag 38, identity key
    // 39–70, signature 71–134. Each length is the first or last position inside a span, so cutting
    // the input there leaves that span's field incomplete, and the message must name it.
    const Case cases[] = {
        {0, "Invalid ClientHello data: too short for version count."},
        {1, "Invalid ClientHello data: too short for version count."},
        {2, "Invalid ClientHello data: too short for versions."},
        {5, "Invalid ClientHello data: too short for versions."},
        {6, "Invalid ClientHello data: too short for public key."},
        {37, "Invalid ClientHello data: too short for public key."},
        {38, "Invalid ClientHello data: too short for identity flag."},
        {39, "Invalid ClientHello data: too short for identity public key."},
        {70, "Invalid ClientHello data: too short for identity public key."},
        {71, "Invalid ClientHello data: too short for identity signature."},
        {39 + 95, "Invalid ClientHello data: too short for identity signature."},
    };
    for (const Case& c : cases) {
        // Keeps only the first c.length bytes of the full encoding.
        const Bytes truncated(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_TRUE(throws_with<RuntimeError>([&] { ClientHello::deserialize(truncated); }, c.message))
            << c.length << " bytes";
    }
}

TEST(ClientHelloTest, HugeVersionCountWithoutDataIsRefused) {
    // A count of 0xFFFF asks for 65535 versions, which is 131070 bytes, yet only 2 bytes follow,
    // so the hello is refused with the versions message.
    const Bytes claims_65535_versions = {0xFF, 0xFF, 0x01, 0x01};
    EXPECT_TRUE(throws_with<RuntimeError>([&] { ClientHello::deserialize(claims_65535_versions); },
                                              "Invalid ClientHello data: too short for versions."));
}

TEST(ClientHelloTest, SerializeWritesFieldsUnchecked) {
    ClientHello hello;
    hello.supported_versions = {0x0A0B};
    hello.ephemeral_pk.data = {1, 2, 3};
    // The 3-byte key is written as given: a 2-byte count, the one version 0A 0B, the key, and a
    // zero flag, 8 bytes in all.
    EXPECT_EQ(hello.serialize(), (Bytes{0x00, 0x01, 0x0A, 0x0B, 1, 2, 3, 0x00}));
}

// ---- ServerHello ----

ServerHello sample_server_hello() {
    ServerHello hello;
    hello.selected_version = V1_0;
    hello.ephemeral_pk.data = filled(32, 0x20);
    hello.signature.data = filled(64, 0xA0);
    return hello;
}

TEST(ServerHelloTest, EncodingIsExact) {
    const Bytes encoded = sample_server_hello().serialize();
    // Version (2 bytes), key (32) and signature (64), with no count or flag: 98 bytes.
    EXPECT_EQ(encoded.size(), 98u);
    EXPECT_EQ(encoded, concat({{0x01, 0x00}, filled(32, 0x20), filled(64, 0xA0)}));
}

TEST(ServerHelloTest, RoundTripAndTrailingBytesIgnored) {
    Bytes encoded = sample_server_hello().serialize();
    // Appends 22 bytes of 0xEE, which must not disturb any field.
    encoded.resize(120, 0xEE);
    const ServerHello parsed = ServerHello::deserialize(encoded);
    EXPECT_EQ(parsed.selected_version, V1_0);
    EXPECT_EQ(parsed.ephemeral_pk.data, filled(32, 0x20));
    EXPECT_EQ(parsed.signature.data, filled(64, 0xA0));
}

TEST(ServerHelloTest, EveryTruncationNamesTheMissingField) {
    const Bytes full = sample_server_hello().serialize();
    struct Case {
        std::size_t length;
        const char* message;
    };
    // Spans of the 98-byte reply: version 0–1, key 2–33, signature 34–97; each length sits at an
    // edge of a span.
    const Case cases[] = {
        {0, "Invalid ServerHello data: too short for version."},
        {1, "Invalid ServerHello data: too short for version."},
        {2, "Invalid ServerHello data: too short for public key."},
        {33, "Invalid ServerHello data: too short for public key."},
        {34, "Invalid ServerHello data: too short for signature."},
        {97, "Invalid ServerHello data: too short for signature."},
    };
    for (const Case& c : cases) {
        const Bytes truncated(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_TRUE(throws_with<RuntimeError>([&] { ServerHello::deserialize(truncated); }, c.message))
            << c.length << " bytes";
    }
}

TEST(ServerHelloTest, DefaultRecordIsEmpty) {
    const ServerHello hello;
    // A default ServerHello has version 0 and an empty key and signature; a default ClientHello is
    // anonymous and offers no versions.
    EXPECT_EQ(hello.selected_version, 0);
    EXPECT_TRUE(hello.ephemeral_pk.data.empty());
    EXPECT_TRUE(hello.signature.data.empty());
    const ClientHello client;
    EXPECT_FALSE(client.has_client_identity);
    EXPECT_TRUE(client.supported_versions.empty());
}

// ---- VersionNegotiator ----

TEST(VersionNegotiatorTest, ClientPreferenceDecides) {
    using List = std::vector<uint16_t>;
    struct Case {
        List client;
        List server;
        std::optional<uint16_t> expected;
    };
    // The first version in the client's list that the server also lists wins, whatever the
    // server's order. Values the server lacks, such as 0x0200, are skipped. No common version, or
    // an empty list on either side, gives nullopt.
    const Case cases[] = {
        {{V1_1, V1_0}, {V1_1, V1_0}, V1_1},
        {{V1_0, V1_1}, {V1_1, V1_0}, V1_0},
        {{V1_1, V1_0}, {V1_0, V1_1}, V1_1},
        {{V1_1, V1_0}, {V1_0}, V1_0},
        {{0x0200, V1_0}, {V1_1, V1_0}, V1_0},
        {{V1_2, V1_1, V1_0}, {V1_1, V1_0}, V1_1},
        {{V1_1, V1_0}, {V1_2, V1_1, V1_0}, V1_1},
        {{V1_2}, {V1_1, V1_2}, V1_2},
        {{V1_2}, {V1_1, V1_0}, std::nullopt},
        {{0x0200}, {V1_1, V1_0}, std::nullopt},
        {{}, {V1_1, V1_0}, std::nullopt},
        {{V1_1, V1_0}, {}, std::nullopt},
        {{}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionNegotiator::negotiate(c.client, c.server), c.expected)
            << "client list of " << c.client.size() << ", server list of " << c.server.size();
    }
}

}  // namespace
}  // namespace Quorvane
