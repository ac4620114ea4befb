// The V1_2 transcript binding against the known-answer vectors in
// vectors/handshake_v1_2.txt, which were computed independently of this
// library: the hello with its proofs, the transcript hash, the server's
// signed hello, both session keys on both sides and the key confirmation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/handshake_transcript.hpp"
#include "core/session.hpp"
#include "core_test_util.hpp"
#include "vector_file.hpp"

namespace Quorvane {
namespace {

using coretest::hex;
using coretest::kx_keys;
using coretest::sign_keys;
using coretest::SodiumEnvironment;
using coretest::unhex;
using coretest::Vector;

// Registers the sodium setup during static initialisation, so it is in place before any test runs;
// GoogleTest takes ownership of the environment.
const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

std::vector<uint16_t> versions_of(const std::string& text) {
    // Reads whitespace-separated hex words, so "0102 0101" gives {0x0102, 0x0101}; the cast keeps
    // only the low 16 bits of anything larger.
    std::vector<uint16_t> versions;
    std::istringstream words(text);
    std::string word;
    while (words >> word) versions.push_back(static_cast<uint16_t>(std::stoul(word, nullptr, 16)));
    return versions;
}

class KnownAnswerTest : public ::testing::Test {
protected:
    // Each test loads the vector file afresh; a Vector maps field names to their recorded text,
    // read with at and count.
    const std::vector<Vector> vectors = coretest::load_vectors("handshake_v1_2.txt");
};

TEST_F(KnownAnswerTest, TheVectorsFileIsThere) {
    // The file holds three vectors, and each must carry every field below exactly once.
    ASSERT_EQ(vectors.size(), 3u);
    for (const Vector& v : vectors) {
        for (const char* field : {"vector", "server_sign_seed", "client_identity_seed", "client_kx_secret",
                                  "server_kx_secret", "versions", "client_hello", "transcript_hash", "server_hello",
                                  "client_to_server_key", "server_to_client_key", "key_confirmation",
                                  "confirmation_plaintext", "confirmation_nonce", "confirmation_packet"}) {
            EXPECT_EQ(v.count(field), 1u) << field;
        }
    }
}

TEST_F(KnownAnswerTest, EveryStepGivesTheRecordedBytes) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        // Keys come from the recorded seeds and secrets, so every step below is repeatable.
        const KeyPair server_sign = sign_keys(v.at("server_sign_seed"));
        const KeyPair client_kx = kx_keys(v.at("client_kx_secret"));
        const KeyPair server_kx = kx_keys(v.at("server_kx_secret"));

        ClientHello hello;
        hello.supported_versions = versions_of(v.at("versions"));
        hello.ephemeral_pk = client_kx.public_key;
        // "none" marks an anonymous vector; otherwise attach_identity adds the client's proofs,
        // tied to the server's signing key.
        if (v.at("client_identity_seed") != "none") {
            transcript::attach_identity(hello, sign_keys(v.at("client_identity_seed")), server_sign.public_key);
        }
        const Bytes hello_bytes = hello.serialize();
        EXPECT_EQ(hex(hello_bytes), v.at("client_hello"));

        // The transcript hash covers the hello bytes as serialized.
        const Bytes th = transcript::hash_client_hello(hello_bytes);
        EXPECT_EQ(hex(th), v.at("transcript_hash"));
        // The receiving side must reach the same hash from the parsed hello.
        EXPECT_EQ(transcript::hash_received(ClientHello::deserialize(hello_bytes)), th);

        ServerHello reply;
        reply.selected_version = V1_2;
        reply.ephemeral_pk = server_kx.public_key;
        // The server signs the transcript hash, its own ephemeral key and the chosen version; the
        // recorded reply can only match because the same key and message give the same signature
        // each time.
        reply.signature = Crypto::sign(transcript::server_proof_message(th, server_kx.public_key, V1_2),
                                       server_sign.private_key);
        EXPECT_EQ(hex(reply.serialize()), v.at("server_hello"));

        // true marks the client's side; both sides mix the same transcript hash into their raw
        // session keys.
        const Crypto::SessionKeys client_keys = transcript::bind_session_keys(
            Crypto::client_compute_session_keys(client_kx, server_kx.public_key), true, th);
        const Crypto::SessionKeys server_keys = transcript::bind_session_keys(
            Crypto::server_compute_session_keys(server_kx, client_kx.public_key), false, th);
        // Each side's tx must equal the other's rx: the client's tx and the server's rx carry
        // client-to-server traffic, and the reverse holds for server_to_client_key.
        EXPECT_EQ(hex(client_keys.tx), v.at("client_to_server_key"));
        EXPECT_EQ(hex(server_keys.rx), v.at("client_to_server_key"));
        EXPECT_EQ(hex(server_keys.tx), v.at("server_to_client_key"));
        EXPECT_EQ(hex(client_keys.rx), v.at("server_to_client_key"));
    }
}

// A server session answering the recorded hello binds the recorded hash and
// accepts the recorded identity proof.
TEST_F(KnownAnswerTest, ServerSessionSignsTheRecordedTranscript) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        const KeyPair server_sign = sign_keys(v.at("server_sign_seed"));
        // The server offers only V1_2, so it must pick V1_2 from every recorded hello.
        Session server(Role::SERVER, server_sign, {V1_2});
        // The server makes its own ephemeral key, so its reply cannot match the recorded bytes;
        // instead, the signature is checked against the recorded hash with the reply's key.
        const ServerHello reply = server.server_respond_to_handshake(ClientHello::deserialize(unhex(v.at("client_hello"))));
        EXPECT_EQ(reply.selected_version, V1_2);
        EXPECT_TRUE(Crypto::verify(
            reply.signature,
            transcript::server_proof_message(unhex(v.at("transcript_hash")), reply.ephemeral_pk, V1_2),
            server_sign.public_key));
        const bool with_identity = v.at("client_identity_seed") != "none";
        // The server holds a peer identity only when the vector has one, and then it must be the
        // key from the recorded identity seed.
        ASSERT_EQ(server.has_peer_identity(), with_identity);
        if (with_identity) {
            EXPECT_EQ(*server.get_peer_identity(), sign_keys(v.at("client_identity_seed")).public_key);
        }
    }
}

// The key confirmation: C from the transcript hash, the payload that holds
// it, and its packet sealed under the recorded nonce with counter 1.
TEST_F(KnownAnswerTest, KeyConfirmationGivesTheRecordedBytes) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("vector"));
        const Bytes th = unhex(v.at("transcript_hash"));
        // C depends on the transcript hash alone.
        EXPECT_EQ(hex(transcript::key_confirmation(th)), v.at("key_confirmation"));
        const Payload payload = transcript::key_confirmation_payload(th);
        EXPECT_EQ(hex(payload.serialize()), v.at("confirmation_plaintext"));
        EXPECT_TRUE(transcript::confirms(payload, unhex(v.at("key_confirmation"))));

        const Bytes nonce = unhex(v.at("confirmation_nonce"));
        Bytes packet(Crypto::packet_size(payload));
        ASSERT_EQ(packet.size(), 72u);
        // Sealed with counter 1 under the client-to-server key, so this is the packet the client
        // would send.
        Crypto::encrypt_into(payload, 1, unhex(v.at("client_to_server_key")), nonce.data(), packet.data());
        EXPECT_EQ(hex(packet), v.at("confirmation_packet"));
    }
}

// Exactly one 32-byte record holding C under op code 0 confirms; nothing
// else does.
TEST(KeyConfirmationTest, OnlyTheExactPayloadConfirms) {
    const Bytes th(32, 0x7C);
    // C for a hash of 32 bytes of 0x7C; other_c differs from it only in the lowest bit of its last
    // byte.
    const Bytes c = transcript::key_confirmation(th);
    Bytes other_c = c;
    other_c[31] ^= 0x01;
    const Payload good = transcript::key_confirmation_payload(th);
    Payload trailing = good;
    // An extra parameter byte after the one record.
    trailing.parameters.push_back(0x00);
    struct Case {
        const char* name;
        Payload payload;
        Bytes expected;
        bool confirms;
    };
    // Each case changes one thing, either the good payload or the expected C, and only the
    // unchanged pair confirms; an empty expected value confirms nothing.
    const std::vector<Case> cases = {
        {"the payload for the hash", good, c, true},
        {"another C", PayloadBuilder(0).add_param(other_c).build(), c, false},
        {"expected for another hash", good, transcript::key_confirmation(Bytes(32, 0x7D)), false},
        {"another op code", PayloadBuilder(1).add_param(c).build(), c, false},
        {"a second record", PayloadBuilder(0).add_param(c).add_param(c).build(), c, false},
        {"a trailing byte", trailing, c, false},
        {"a 31-byte record", PayloadBuilder(0).add_param(Bytes(c.begin(), c.end() - 1)).build(), c, false},
        {"no record", Payload(0, {}), c, false},
        {"nothing expected", good, Bytes(), false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(transcript::confirms(test.payload, test.expected), test.confirms) << test.name;
    }
}

// The message layouts themselves, written out field by field.
TEST(TranscriptMessagesTest, LayoutsAreLabelThenFields) {
    const PublicKey eph{Bytes(32, 0xE1)};
    const PublicKey server{Bytes(32, 0x5E)};
    const Bytes th(32, 0x7A);
    auto expect = [](std::string_view label, std::initializer_list<Bytes> parts) {
        // The label's bytes with no terminator, then each field in order.
        Bytes out(label.begin(), label.end());
        for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    EXPECT_EQ(transcript::client_proof_message(eph, server, {V1_2, V1_1}),
              expect("Quorvane V1_2 client identity", {eph.data, server.data, {0x00, 0x02, 0x01, 0x02, 0x01, 0x01}}));
    EXPECT_EQ(transcript::server_proof_message(th, eph, V1_2),
              expect("Quorvane V1_2 server hello", {th, eph.data, {0x01, 0x02}}));
}

// Which slot carries which proof, by the versions a hello offers.
TEST(TranscriptMessagesTest, ProofSlotsFollowTheOfferedVersions) {
    // Fresh random keys are enough, since the test only checks which signature verifies against
    // which message.
    const KeyPair identity = Crypto::generate_sign_keypair();
    const PublicKey server = Crypto::generate_sign_keypair().public_key;
    struct Case {
        std::vector<uint16_t> versions;
        bool legacy_in_slot;
        bool bound_trailer;
    };
    // legacy_in_slot means the identity slot holds a signature over the bare ephemeral key;
    // bound_trailer means a second, bound proof follows it. Offering V1_2 with only an unknown
    // version such as 0x0200 behaves like V1_2 alone.
    const Case cases[] = {
        {{V1_1, V1_0}, true, false},  // the older versions alone: unchanged
        {{V1_2}, false, false},       // V1_2 alone: the bound proof in the slot
        {{V1_2, V1_1}, true, true},   // both: the older proof, then the bound one
        {{V1_0, V1_2}, true, true},
        {{V1_2, 0x0200}, false, false},
    };
    for (const Case& c : cases) {
        ClientHello hello;
        hello.supported_versions = c.versions;
        hello.ephemeral_pk = Crypto::generate_kx_keypair().public_key;
        transcript::attach_identity(hello, identity, server);
        const Bytes bound_message = transcript::client_proof_message(hello.ephemeral_pk, server, c.versions);
        // The older proof signs just the ephemeral key bytes.
        EXPECT_EQ(Crypto::verify(hello.identity_sig, hello.ephemeral_pk.data, identity.public_key), c.legacy_in_slot);
        // The slot holds the bound proof only when no older version is offered and V1_2 is.
        EXPECT_EQ(Crypto::verify(hello.identity_sig, bound_message, identity.public_key),
                  !c.legacy_in_slot && transcript::offers(c.versions, V1_2));
        EXPECT_EQ(hello.bound_identity_sig.data.empty(), !c.bound_trailer);
        if (c.bound_trailer) {
            EXPECT_TRUE(Crypto::verify(hello.bound_identity_sig, bound_message, identity.public_key));
            // 2 count bytes, 2 bytes per version, the key and flag (33), the identity key (32),
            // then two 64-byte proofs; with two versions, 2 + 4 + 33 + 32 + 64 + 64 = 199.
            EXPECT_EQ(hello.serialize().size(), 2 + 2 * c.versions.size() + 33 + 32 + 64 + 64);
        }
        if (transcript::offers(c.versions, V1_2)) {
            // bound_identity_proof finds the bound proof wherever it sits, in the slot or in the
            // trailer.
            EXPECT_TRUE(Crypto::verify(transcript::bound_identity_proof(hello), bound_message, identity.public_key));
        }
    }
}

}  // namespace
}  // namespace Quorvane
