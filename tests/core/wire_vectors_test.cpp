// Payloads, sealed packets, the V1_0 and V1_1 handshakes and the V1_2 key
// confirmation against the known-answer files in vectors/ (wire_*.txt,
// handshake_v1_0.txt, handshake_v1_1.txt, handshake_v1_2_confirm.txt),
// computed independently of this library. The JavaScript client checks the
// same files, so the two cannot drift apart.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/payload.hpp"
#include "core/session.hpp"
#include "core_test_util.hpp"
#include "vector_file.hpp"

namespace Quorvane {
namespace {

using coretest::hex;
using coretest::kx_keys;
using coretest::sign_keys;
using coretest::load_vectors;
using coretest::SodiumEnvironment;
using coretest::unhex;
using coretest::Vector;

// Registering at static initialisation makes gtest run SodiumEnvironment before any test here;
// gtest takes ownership of the object.
const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

// Splits on whitespace; empty text gives an empty list, which is how a block with no params is
// read.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// Parses hex text such as "0203" to 0x0203; std::stoul throws on text without hex digits, failing
// the test.
uint16_t hex16(const std::string& text) { return static_cast<uint16_t>(std::stoul(text, nullptr, 16)); }

// The packet sealing `payload` under `counter` with the given nonce instead of a random one.
Bytes sealed(const Payload& payload, uint64_t counter, const Bytes& key, const std::string& nonce_hex) {
    // A fixed nonce makes sealing deterministic, so the packet can be compared byte for byte with
    // the file.
    const Bytes nonce = unhex(nonce_hex);
    EXPECT_EQ(nonce.size(), NONCE_SIZE);
    // packet_size gives the full sealed length for this payload, so encrypt_into writes into a
    // buffer of exactly that size.
    Bytes packet(Crypto::packet_size(payload));
    Crypto::encrypt_into(payload, counter, key, nonce.data(), packet.data());
    return packet;
}

// One parameter kind: how the builder writes it and how a reader gives it back as text.
struct Kind {
    // Parses the text value from the file and appends it as this kind.
    std::function<void(PayloadBuilder&, const std::string&)> add;
    // Takes the next parameter and formats it the way the file writes values of this kind.
    std::function<std::string(PayloadReader&)> read;
};

template <typename T>
Kind integer_kind() {
    // Signed types parse through stoll and unsigned through stoull, so extremes such as
    // 18446744073709551615 for u64 fit before the cast.
    return {[](PayloadBuilder& b, const std::string& v) {
                if constexpr (std::is_signed_v<T>) {
                    b.add_param(static_cast<T>(std::stoll(v)));
                } else {
                    b.add_param(static_cast<T>(std::stoull(v)));
                }
            },
            [](PayloadReader& r) {
                if constexpr (sizeof(T) == 1) return std::to_string(static_cast<int>(r.read_param<T>()));
                return std::to_string(r.read_param<T>());
            }};
}

template <typename T>
Kind float_kind() {
    return {[](PayloadBuilder& b, const std::string& v) { b.add_param(static_cast<T>(std::stod(v))); },
            [](PayloadReader& r) {
                std::ostringstream out;
                // 17 significant digits round-trip any double, so the printed value parses back to
                // the value that was read.
                out.precision(17);
                out << r.read_param<T>();
                return out.str();
            }};
}

Kind bytes_kind() {
    // Bytes values are hex in the file; empty hex adds an empty parameter.
    return {[](PayloadBuilder& b, const std::string& v) { b.add_param(unhex(v)); },
            [](PayloadReader& r) { return hex(r.read_param_bytes()); }};
}

const std::map<std::string, Kind>& kinds() {
    static const std::map<std::string, Kind> table = {
        {"bool", {[](PayloadBuilder& b, const std::string& v) { b.add_param(v == "true"); },
                  [](PayloadReader& r) { return std::string(r.read_param<bool>() ? "true" : "false"); }}},
        {"u8", integer_kind<uint8_t>()},   {"i8", integer_kind<int8_t>()},
        {"u16", integer_kind<uint16_t>()}, {"i16", integer_kind<int16_t>()},
        {"u32", integer_kind<uint32_t>()}, {"i32", integer_kind<int32_t>()},
        {"u64", integer_kind<uint64_t>()}, {"i64", integer_kind<int64_t>()},
        {"f32", float_kind<float>()},      {"f64", float_kind<double>()},
        {"bytes", bytes_kind()},           {"text", bytes_kind()},
    };
    return table;
}

std::pair<std::string, std::string> split_param(const std::string& param) {
    const auto colon = param.find(':');
    // "u16:513" gives {"u16", "513"}; with no colon, find returns npos, npos + 1 wraps to 0, and
    // both halves are the whole text.
    return {param.substr(0, colon), param.substr(colon + 1)};
}

TEST(WireVectorsTest, PayloadsSerialiseAndReadBackAsRecorded) {
    const auto vectors = load_vectors("wire_payloads.txt");
    // At least ten blocks must load, so a missing or truncated file fails instead of passing with
    // nothing checked.
    ASSERT_GE(vectors.size(), 10u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        PayloadBuilder builder(hex16(v.at("op_code")));
        // params is optional: a block without it describes a payload with no parameters.
        const auto params = words(v.count("params") ? v.at("params") : "");
        for (const auto& param : params) {
            const auto [kind, value] = split_param(param);
            // kinds().at throws on an unknown kind name, which fails the test.
            kinds().at(kind).add(builder, value);
        }
        EXPECT_EQ(hex(builder.build().serialize()), v.at("serialized"));

        // Reading starts from the file's bytes, not the builder's output, so matching faults in
        // build and deserialize cannot cancel each other out.
        const Payload back = Payload::deserialize(unhex(v.at("serialized")));
        EXPECT_EQ(back.op_code, hex16(v.at("op_code")));
        PayloadReader reader(back);
        for (const auto& param : params) {
            const auto [kind, value] = split_param(param);
            const std::string got = kinds().at(kind).read(reader);
            // Floats are compared by parsed value, since the file's text need not match 17-digit
            // formatting.
            if (kind == "f32" || kind == "f64") {
                EXPECT_EQ(std::stod(got), std::stod(value)) << kind;
            } else {
                EXPECT_EQ(got, value) << kind;
            }
        }
        // Reading every listed parameter must use up the payload exactly.
        EXPECT_FALSE(reader.has_more());
    }
}

TEST(WireVectorsTest, PacketsSealAndOpenAsRecorded) {
    const auto vectors = load_vectors("wire_packets.txt");
    ASSERT_GE(vectors.size(), 3u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        const Bytes key = unhex(v.at("key"));
        const uint64_t counter = std::stoull(v.at("counter"));
        // Sealing with the recorded nonce must reproduce the packet; opening it must give back the
        // same plaintext and counter.
        EXPECT_EQ(hex(sealed(Payload::deserialize(unhex(v.at("plaintext"))), counter, key, v.at("nonce"))),
                  v.at("packet"));

        const Crypto::DecryptedResult opened = Crypto::decrypt(unhex(v.at("packet")), key);
        EXPECT_EQ(hex(opened.payload.serialize()), v.at("plaintext"));
        EXPECT_EQ(opened.counter, counter);
    }
}

// Runs once for each legacy handshake file listed at instantiation.
class LegacyHandshakeVectors : public ::testing::TestWithParam<const char*> {};

// The hello a client builds from the recorded inputs, the server's reply,
// the keys both sides derive, and a server session accepting the hello.
TEST_P(LegacyHandshakeVectors, EveryStepGivesTheRecordedBytes) {
    const auto vectors = load_vectors(GetParam());
    ASSERT_GE(vectors.size(), 3u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        const KeyPair server_sign = sign_keys(v.at("server_sign_seed"));
        const KeyPair client_kx = kx_keys(v.at("client_kx_secret"));
        const KeyPair server_kx = kx_keys(v.at("server_kx_secret"));
        // "none" marks a block whose hello carries no client identity.
        const bool with_identity = v.at("client_identity_seed") != "none";

        ClientHello hello;
        // The versions are listed as hex words, kept in their recorded order.
        for (const auto& word : words(v.at("versions"))) hello.supported_versions.push_back(hex16(word));
        hello.ephemeral_pk = client_kx.public_key;
        if (with_identity) {
            const KeyPair identity = sign_keys(v.at("client_identity_seed"));
            hello.has_client_identity = true;
            hello.identity_pk = identity.public_key;
            // The client's identity key signs the client's ephemeral public key.
            hello.identity_sig = Crypto::sign(hello.ephemeral_pk.data, identity.private_key);
        }
        EXPECT_EQ(hex(hello.serialize()), v.at("client_hello"));

        ServerHello reply;
        reply.selected_version = hex16(v.at("selected_version"));
        reply.ephemeral_pk = server_kx.public_key;
        // The server's long-term signing key signs the server's ephemeral public key.
        reply.signature = Crypto::sign(server_kx.public_key.data, server_sign.private_key);
        EXPECT_EQ(hex(reply.serialize()), v.at("server_hello"));

        // Each side derives its pair from its own secret and the other's public key; the client's
        // tx must equal the server's rx and the reverse, and both must match the file.
        const auto client_keys = Crypto::client_compute_session_keys(client_kx, server_kx.public_key);
        const auto server_keys = Crypto::server_compute_session_keys(server_kx, client_kx.public_key);
        EXPECT_EQ(hex(client_keys.tx), v.at("client_to_server_key"));
        EXPECT_EQ(hex(server_keys.rx), v.at("client_to_server_key"));
        EXPECT_EQ(hex(client_keys.rx), v.at("server_to_client_key"));
        EXPECT_EQ(hex(server_keys.tx), v.at("server_to_client_key"));

        // A server supporting V1_1 and V1_0 must choose the recorded version from the recorded
        // hello, and hold a peer identity only when the hello carries one.
        Session server(Role::SERVER, server_sign, {V1_1, V1_0});
        const ServerHello answer = server.server_respond_to_handshake(ClientHello::deserialize(unhex(v.at("client_hello"))));
        EXPECT_EQ(answer.selected_version, hex16(v.at("selected_version")));
        EXPECT_EQ(server.has_peer_identity(), with_identity);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LegacyHandshakeVectors, ::testing::Values("handshake_v1_0.txt", "handshake_v1_1.txt"));

// C = BLAKE2b-256("Quorvane V1_2 key confirmation" || TH), sent as the
// payload with op code 0 and one 32-byte record, sealed under counter 1.
TEST(WireVectorsTest, KeyConfirmationIsTheRecordedPacket) {
    const auto vectors = load_vectors("handshake_v1_2_confirm.txt");
    // The confirmation file holds exactly three blocks.
    ASSERT_EQ(vectors.size(), 3u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        const Bytes th = unhex(v.at("transcript_hash"));
        static constexpr char label[] = "Quorvane V1_2 key confirmation";
        // strlen leaves out the terminating NUL, so the label is hashed without it, followed
        // directly by the transcript hash.
        Bytes message(label, label + std::strlen(label));
        message.insert(message.end(), th.begin(), th.end());
        Bytes c(32);
        // Unkeyed BLAKE2b with a 32-byte output, as in the formula above.
        ASSERT_EQ(crypto_generichash(c.data(), c.size(), message.data(), message.size(), nullptr, 0), 0);
        EXPECT_EQ(hex(c), v.at("key_confirmation"));

        // Op code 0 with c as its single bytes parameter.
        const Payload plain = PayloadBuilder(0).add_param(c).build();
        EXPECT_EQ(hex(plain.serialize()), v.at("confirmation_plaintext"));
        const Bytes packet = sealed(plain, 1, unhex(v.at("client_to_server_key")), v.at("confirmation_nonce"));
        // This payload always has the same length, so its sealed packet has a fixed size whatever
        // the key and nonce.
        EXPECT_EQ(packet.size(), 72u);
        EXPECT_EQ(hex(packet), v.at("confirmation_packet"));
    }
}

}  // namespace
}  // namespace Quorvane
