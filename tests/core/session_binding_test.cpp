// What the V1_2 handshake binds, seen through Session: a hello or reply
// changed in transit goes unnoticed under V1_1 and fails the handshake under
// V1_2; V1_2 peers fall back to V1_1 with peers that do not list it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/handshake_transcript.hpp"
#include "core/session.hpp"
#include "core_test_util.hpp"

namespace Quorvane {
namespace {

using coretest::SodiumEnvironment;
using coretest::throws_with;

const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

const std::vector<uint16_t> ONLY_V1_2 = {V1_2};
const std::vector<uint16_t> V1_2_AND_OLDER = {V1_2, V1_1, V1_0};

using Rewrite = std::function<Bytes(const Bytes&)>;

class SessionBindingTest : public ::testing::Test {
protected:
    KeyPair server_keys = Crypto::generate_sign_keypair();
    KeyPair victim = Crypto::generate_sign_keypair();
    KeyPair attacker = Crypto::generate_sign_keypair();

    Session make_server(std::vector<uint16_t> versions) { return Session(Role::SERVER, server_keys, std::move(versions)); }
    Session make_client(std::vector<uint16_t> versions, bool with_identity = true) {
        Session client(Role::CLIENT, KeyPair{server_keys.public_key, PrivateKey{}}, std::move(versions));
        if (with_identity) client.set_client_identity_key(victim);
        return client;
    }

    // The attacker's rewrites of the ClientHello bytes. It knows everything
    // public, the server's long-term key included, and holds its own
    // identity key.
    Rewrite swap_identity() {
        return [this](const Bytes& bytes) {
            ClientHello hello = ClientHello::deserialize(bytes);
            hello.bound_identity_sig.data.clear();
            transcript::attach_identity(hello, attacker, server_keys.public_key);
            return hello.serialize();
        };
    }
    static Bytes strip_identity(const Bytes& bytes) {
        ClientHello hello = ClientHello::deserialize(bytes);
        hello.has_client_identity = false;
        return hello.serialize();
    }
    static Rewrite set_versions(std::vector<uint16_t> versions) {
        return [versions](const Bytes& bytes) {
            ClientHello hello = ClientHello::deserialize(bytes);
            hello.supported_versions = versions;
            return hello.serialize();
        };
    }
    static Bytes append_byte(const Bytes& bytes) {
        Bytes out = bytes;
        out.push_back(0x00);
        return out;
    }
    static Bytes flag_two(const Bytes& bytes) {
        Bytes out = bytes;
        const std::size_t flag_at = 2 + 2 * ClientHello::deserialize(bytes).supported_versions.size() + 32;
        out[flag_at] = 0x02;
        return out;
    }

    // Runs the handshake with the hello rewritten in transit. Returns the
    // error text, or nothing when both sides completed.
    static std::optional<std::string> relay(Session& client, Session& server, const Rewrite& rewrite) {
        const Bytes sent = client.client_initiate_handshake().serialize();
        ServerHello reply;
        try {
            reply = server.server_respond_to_handshake(ClientHello::deserialize(rewrite(sent)));
        } catch (const RuntimeError& e) {
            return std::string("server: ") + e.what();
        }
        try {
            client.client_finalize_handshake(ServerHello::deserialize(reply.serialize()));
        } catch (const RuntimeError& e) {
            return std::string("client: ") + e.what();
        }
        return std::nullopt;
    }

    // Both directions carry a packet, so both sides derived the same keys.
    static void expect_traffic(Session& client, Session& server) {
        const Payload ping = PayloadBuilder(7).add_param(std::string("ping")).build();
        EXPECT_EQ(server.decrypt_packet(client.encrypt_payload(ping)).parameters, ping.parameters);
        EXPECT_EQ(client.decrypt_packet(server.encrypt_payload(ping)).parameters, ping.parameters);
    }
};

const std::string CLIENT_REFUSES = "client: Server's signature for its ephemeral key is invalid.";
const std::string SERVER_REFUSES_PROOF = "server: Client identity signature verification failed.";

// The attacks under V1_1 succeed without either side noticing; this pins
// the weakness that V1_2 exists to close.
TEST_F(SessionBindingTest, UnderV1_1TamperedHellosGoUnnoticed) {
    {
        Session client = make_client(SUPPORTED_VERSIONS), server = make_server(SUPPORTED_VERSIONS);
        EXPECT_EQ(relay(client, server, swap_identity()), std::nullopt);
        EXPECT_EQ(server.get_peer_identity(), attacker.public_key);  // the victim's connection, the attacker's name
        expect_traffic(client, server);
    }
    {
        Session client = make_client(SUPPORTED_VERSIONS), server = make_server(SUPPORTED_VERSIONS);
        EXPECT_EQ(relay(client, server, strip_identity), std::nullopt);
        EXPECT_FALSE(server.has_peer_identity());  // downgraded to anonymous
        expect_traffic(client, server);
    }
    {
        Session client = make_client(SUPPORTED_VERSIONS), server = make_server(SUPPORTED_VERSIONS);
        EXPECT_EQ(relay(client, server, set_versions({V1_0})), std::nullopt);
        EXPECT_EQ(client.get_selected_version(), V1_0);  // the newer version removed
        expect_traffic(client, server);
    }
    for (const Rewrite& harmless : {Rewrite(append_byte), Rewrite(flag_two)}) {
        Session client = make_client(SUPPORTED_VERSIONS), server = make_server(SUPPORTED_VERSIONS);
        EXPECT_EQ(relay(client, server, harmless), std::nullopt);
        expect_traffic(client, server);
    }
}

TEST_F(SessionBindingTest, UnderV1_2EveryChangeInTransitFailsTheHandshake) {
    struct Case {
        const char* name;
        std::vector<uint16_t> client_versions;
        std::vector<uint16_t> server_versions;
        bool with_identity;
        Rewrite rewrite;
        std::string error;
    };
    const Case cases[] = {
        {"identity swapped", ONLY_V1_2, ONLY_V1_2, true, swap_identity(), CLIENT_REFUSES},
        {"identity swapped, older versions listed too", V1_2_AND_OLDER, V1_2_AND_OLDER, true, swap_identity(),
         CLIENT_REFUSES},
        {"identity stripped", ONLY_V1_2, ONLY_V1_2, true, strip_identity, CLIENT_REFUSES},
        {"identity stripped, older versions listed too", V1_2_AND_OLDER, V1_2_AND_OLDER, true, strip_identity,
         CLIENT_REFUSES},
        {"older versions removed from the list", V1_2_AND_OLDER, V1_2_AND_OLDER, false, set_versions({V1_2}),
         CLIENT_REFUSES},
        {"an older version added to the list", ONLY_V1_2, V1_2_AND_OLDER, false, set_versions({V1_2, V1_1}),
         CLIENT_REFUSES},
        // With an identity the server notices first: the proof signs the list.
        {"list edited under an identity", V1_2_AND_OLDER, V1_2_AND_OLDER, true, set_versions({V1_2, V1_0}),
         SERVER_REFUSES_PROOF},
        {"proof moved out of its slot", V1_2_AND_OLDER, V1_2_AND_OLDER, true, set_versions({V1_2}),
         SERVER_REFUSES_PROOF},
        {"V1_2 removed, V1_2-only server", ONLY_V1_2, ONLY_V1_2, true, set_versions({V1_1}),
         "server: Client and server have no supported protocol versions in common."},
        {"a byte appended", ONLY_V1_2, ONLY_V1_2, true, append_byte, CLIENT_REFUSES},
        {"identity flag rewritten as 0x02", ONLY_V1_2, ONLY_V1_2, true, flag_two, CLIENT_REFUSES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session client = make_client(c.client_versions, c.with_identity);
        Session server = make_server(c.server_versions);
        EXPECT_EQ(relay(client, server, c.rewrite), c.error);
        EXPECT_FALSE(client.is_handshake_complete());
    }
}

// Untouched, V1_2 completes with and without an identity, and also when the
// hello carries the older proof beside the bound one.
TEST_F(SessionBindingTest, UntouchedV1_2HandshakesComplete) {
    for (const auto& versions : {ONLY_V1_2, V1_2_AND_OLDER}) {
        for (bool with_identity : {false, true}) {
            Session client = make_client(versions, with_identity), server = make_server(versions);
            EXPECT_EQ(relay(client, server, [](const Bytes& b) { return b; }), std::nullopt);
            EXPECT_EQ(client.get_selected_version(), V1_2);
            EXPECT_EQ(server.get_selected_version(), V1_2);
            EXPECT_EQ(server.get_peer_identity(), with_identity ? std::optional<PublicKey>(victim.public_key)
                                                                : std::nullopt);
            expect_traffic(client, server);
        }
    }
}

// The attacker cannot take the identity even where it is allowed to keep
// the hello: a proof made for another server does not verify here.
TEST_F(SessionBindingTest, ProofForAnotherServerIsRefused) {
    const KeyPair other_server = Crypto::generate_sign_keypair();
    Session client(Role::CLIENT, KeyPair{other_server.public_key, PrivateKey{}}, ONLY_V1_2);
    client.set_client_identity_key(victim);
    Session server = make_server(ONLY_V1_2);
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.server_respond_to_handshake(client.client_initiate_handshake()); },
                                          "Client identity signature verification failed."));
}

// A reply replayed from an earlier handshake: accepted under V1_1 (the
// client then holds keys nobody shares), refused under V1_2.
TEST_F(SessionBindingTest, ReplayedServerHelloIsRefusedOnlyUnderV1_2) {
    for (const auto& versions : {SUPPORTED_VERSIONS, ONLY_V1_2}) {
        Session first_client = make_client(versions), server = make_server(versions);
        const ServerHello recorded = server.server_respond_to_handshake(first_client.client_initiate_handshake());

        Session second_client = make_client(versions);
        second_client.client_initiate_handshake();
        if (versions == ONLY_V1_2) {
            EXPECT_TRUE(throws_with<RuntimeError>([&] { second_client.client_finalize_handshake(recorded); },
                                                  "Server's signature for its ephemeral key is invalid."));
        } else {
            second_client.client_finalize_handshake(recorded);
            EXPECT_TRUE(second_client.is_handshake_complete());
            EXPECT_THROW(server.decrypt_packet(second_client.encrypt_payload(Payload(1, {}))), RuntimeError);
        }
    }
}

// Under V1_2 the client's first packet is the key confirmation (counter 1)
// and its own packets follow from counter 2; the server takes it once. The
// older versions have none and keep counting from 1.
TEST_F(SessionBindingTest, KeyConfirmationComesFirstUnderV1_2Only) {
    for (const auto& versions : {ONLY_V1_2, V1_2_AND_OLDER, SUPPORTED_VERSIONS}) {
        Session client = make_client(versions), server = make_server(versions);
        ASSERT_EQ(relay(client, server, [](const Bytes& b) { return b; }), std::nullopt);
        const bool bound = client.get_selected_version() == V1_2;
        const Bytes confirmation = client.take_key_confirmation();
        EXPECT_TRUE(client.take_key_confirmation().empty());
        EXPECT_EQ(server.awaits_key_confirmation(), bound);
        const Bytes next = client.encrypt_payload(Payload(7, {}));
        EXPECT_EQ(next[NONCE_SIZE + COUNTER_SIZE - 1], bound ? 2 : 1);
        if (!bound) {
            EXPECT_TRUE(confirmation.empty());
            continue;
        }
        ASSERT_EQ(confirmation.size(), 72u);
        EXPECT_EQ(confirmation[NONCE_SIZE + COUNTER_SIZE - 1], 1);
        server.server_check_key_confirmation(confirmation.data(), confirmation.size());
        EXPECT_FALSE(server.awaits_key_confirmation());
        EXPECT_EQ(server.decrypt_packet(next).op_code, 7);
        EXPECT_THROW(server.server_check_key_confirmation(confirmation.data(), confirmation.size()), LogicError);
    }
}

// What a server refuses in place of the confirmation, each ending the wait.
// A replayer of the victim's hello (and of its confirmation) faces a server
// session with keys only the victim's first connection held.
TEST_F(SessionBindingTest, AnythingElseInPlaceOfTheConfirmationIsRefused) {
    struct Case {
        const char* name;
        std::function<Bytes(Session& client, const Bytes& confirmation)> packet;
    };
    const std::vector<Case> cases = {
        {"an application packet", [](Session& c, const Bytes&) { return c.encrypt_payload(Payload(7, {})); }},
        {"the confirmation under counter 2",
         [](Session& c, const Bytes&) { return c.encrypt_payload(transcript::key_confirmation_payload(Bytes(32, 1))); }},
        {"a flipped byte", [](Session&, const Bytes& b) { Bytes out = b; out[40] ^= 0x01; return out; }},
        {"a truncated packet", [](Session&, const Bytes& b) { return Bytes(b.begin(), b.begin() + 30); }},
        {"an empty message", [](Session&, const Bytes&) { return Bytes(); }},
    };
    for (const Case& test : cases) {
        Session client = make_client(ONLY_V1_2), server = make_server(ONLY_V1_2);
        ASSERT_EQ(relay(client, server, [](const Bytes& b) { return b; }), std::nullopt);
        const Bytes confirmation = client.take_key_confirmation();
        const Bytes packet = test.packet(client, confirmation);
        EXPECT_THROW(server.server_check_key_confirmation(packet.data(), packet.size()), RuntimeError) << test.name;
        EXPECT_FALSE(server.awaits_key_confirmation()) << test.name;
    }

    Session victim_client = make_client(ONLY_V1_2), server = make_server(ONLY_V1_2);
    const ClientHello captured = victim_client.client_initiate_handshake();
    victim_client.client_finalize_handshake(server.server_respond_to_handshake(captured));
    const Bytes confirmation = victim_client.take_key_confirmation();
    server.server_check_key_confirmation(confirmation.data(), confirmation.size());

    Session replayed = make_server(ONLY_V1_2);
    replayed.server_respond_to_handshake(ClientHello::deserialize(captured.serialize()));
    EXPECT_EQ(replayed.get_peer_identity(), std::optional<PublicKey>(victim.public_key));
    EXPECT_TRUE(throws_with<RuntimeError>(
        [&] { replayed.server_check_key_confirmation(confirmation.data(), confirmation.size()); },
        "Failed to decrypt message. Authentication tag may be invalid."));
}

// A V1_1 signature (over the ephemeral key alone) passed off as a V1_2 one.
TEST_F(SessionBindingTest, OlderServerSignatureDoesNotPassForV1_2) {
    Session client = make_client(ONLY_V1_2, false);
    Session server = make_server(ONLY_V1_2);
    ServerHello reply = server.server_respond_to_handshake(client.client_initiate_handshake());
    reply.signature = Crypto::sign(reply.ephemeral_pk.data, server_keys.private_key);
    EXPECT_TRUE(throws_with<RuntimeError>([&] { client.client_finalize_handshake(reply); },
                                          "Server's signature for its ephemeral key is invalid."));
}

TEST_F(SessionBindingTest, PeersWithoutV1_2FallBackToV1_1) {
    struct Case {
        const char* name;
        std::vector<uint16_t> client_versions;
        std::vector<uint16_t> server_versions;
    };
    const Case cases[] = {
        {"V1_2 client, V1_1-only server", {V1_2, V1_1}, {V1_1}},
        {"V1_2 client, default server", V1_2_AND_OLDER, SUPPORTED_VERSIONS},
        {"default client, V1_2 server", SUPPORTED_VERSIONS, V1_2_AND_OLDER},
        {"V1_1-only client, V1_2 server", {V1_1}, {V1_2, V1_1}},
    };
    for (const Case& c : cases) {
        for (bool with_identity : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (with_identity ? ", with identity" : ", anonymous"));
            Session client = make_client(c.client_versions, with_identity), server = make_server(c.server_versions);
            EXPECT_EQ(relay(client, server, [](const Bytes& b) { return b; }), std::nullopt);
            EXPECT_EQ(client.get_selected_version(), V1_1);
            EXPECT_EQ(server.get_selected_version(), V1_1);
            EXPECT_EQ(server.has_peer_identity(), with_identity);
            expect_traffic(client, server);
        }
    }
}

// Listing only V1_2 is what refuses a peer that does not speak it.
TEST_F(SessionBindingTest, OnlyV1_2RefusesOlderPeers) {
    for (const auto& [client_versions, server_versions] :
         {std::pair{ONLY_V1_2, SUPPORTED_VERSIONS}, std::pair{SUPPORTED_VERSIONS, ONLY_V1_2}}) {
        Session client = make_client(client_versions), server = make_server(server_versions);
        EXPECT_EQ(relay(client, server, [](const Bytes& b) { return b; }),
                  "server: Client and server have no supported protocol versions in common.");
    }
}

}  // namespace
}  // namespace Quorvane
