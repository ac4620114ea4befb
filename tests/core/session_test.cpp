// The handshake as both sides run it, and the replay rules of the packets.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/session.hpp"
#include "core_test_util.hpp"

namespace Quorvane {
namespace {

using coretest::SodiumEnvironment;
using coretest::throws_with;

const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

// Reads the send counter a packet carries as bytes 12 to 19, most significant first, so bytes 12
// to 18 all zero and byte 19 equal to 2 give 2. The caller must pass at least 20 bytes.
uint64_t counter_of(const Bytes& packet) {
    uint64_t counter = 0;
    for (std::size_t i = 12; i < 20; ++i) {
        counter = (counter << 8) | packet[i];
    }
    return counter;
}

// Builds a payload with one string parameter, so each test can compare a whole payload after a
// round trip rather than single fields.
Payload text_payload(uint16_t op, const std::string& text) { return PayloadBuilder(op).add_param(text).build(); }

// A server with its long-term signing key, and clients that trust that key.
class SessionTest : public ::testing::Test {
protected:
    // A fresh signing pair for each test. Servers sign with it, and clients are given only its
    // public half.
    KeyPair server_keys = Crypto::generate_sign_keypair();

    // The public half with a default PrivateKey is what a client needs to check the server's
    // signature. At 263 the same value is used as a server key that cannot sign.
    KeyPair trusted_server_key() const { return KeyPair{server_keys.public_key, PrivateKey{}}; }

    // Defaults to SUPPORTED_VERSIONS. Tests pass narrower or reordered lists to force a particular
    // version outcome.
    Session make_server(std::vector<uint16_t> versions = SUPPORTED_VERSIONS) {
        return Session(Role::SERVER, server_keys, std::move(versions));
    }
    Session make_client(std::vector<uint16_t> versions = SUPPORTED_VERSIONS) {
        return Session(Role::CLIENT, trusted_server_key(), std::move(versions));
    }
    // Runs the three steps in the only order the sessions accept: initiate, respond, finalize.
    // Both hellos go through serialize and deserialize, so the wire form is covered too.
    static void handshake(Session& client, Session& server) {
        const ClientHello hello = client.client_initiate_handshake();
        // Through the wire form, as the endpoints do it.
        const ServerHello reply = server.server_respond_to_handshake(ClientHello::deserialize(hello.serialize()));
        client.client_finalize_handshake(ServerHello::deserialize(reply.serialize()));
    }
};

TEST_F(SessionTest, AnonymousHandshakeThenTrafficBothWays) {
    Session client = make_client();
    Session server = make_server();
    // Neither side is complete until it has run its own step. The server completes on respond, and
    // the client completes only on finalize.
    EXPECT_FALSE(client.is_handshake_complete());
    EXPECT_FALSE(server.is_handshake_complete());
    EXPECT_FALSE(client.get_selected_version().has_value());

    const ClientHello hello = client.client_initiate_handshake();
    EXPECT_FALSE(hello.has_client_identity);
    EXPECT_EQ(hello.ephemeral_pk.data.size(), 32u);
    EXPECT_EQ(hello.supported_versions, SUPPORTED_VERSIONS);
    EXPECT_FALSE(client.is_handshake_complete());

    // With both sides on the default lists, the server selects V1_1.
    const ServerHello reply = server.server_respond_to_handshake(hello);
    EXPECT_TRUE(server.is_handshake_complete());
    EXPECT_EQ(reply.selected_version, V1_1);
    // The server signs its ephemeral public key with its long-term key, and this is the same check
    // a client can run with only the public half.
    EXPECT_TRUE(Crypto::verify(reply.signature, reply.ephemeral_pk.data, server_keys.public_key));

    client.client_finalize_handshake(reply);
    EXPECT_TRUE(client.is_handshake_complete());
    EXPECT_EQ(client.get_selected_version(), std::optional<uint16_t>(V1_1));
    EXPECT_EQ(server.get_selected_version(), std::optional<uint16_t>(V1_1));
    // No identity key was set on the client, so the hello carried none and the server records no
    // peer identity.
    EXPECT_FALSE(server.has_peer_identity());
    EXPECT_FALSE(server.get_peer_identity().has_value());

    const Payload up = text_payload(10, "to server");
    const Payload down = text_payload(11, "to client");
    // Each direction is checked separately, because client-to-server and server-to-client traffic
    // are decrypted by different sessions.
    EXPECT_EQ(server.decrypt_packet(client.encrypt_payload(up)), up);
    EXPECT_EQ(client.decrypt_packet(server.encrypt_payload(down)), down);
}

// A server's sessions may share its one long-term pair: each completes its
// own handshake with it, holds it without a copy while alive, and leaves it
// intact for the next session.
TEST_F(SessionTest, ServerSessionsShareOneLongTermKeyPair) {
    // Passing a shared_ptr uses the Session constructor that holds the pair by pointer.
    const auto shared = std::make_shared<const KeyPair>(server_keys);
    const Bytes private_before(shared->private_key.data.begin(), shared->private_key.data.end());
    {
        std::vector<Session> servers;
        for (int i = 0; i < 3; ++i) {
            Session client = make_client();
            // emplace_back constructs each server in place from the shared pointer.
            servers.emplace_back(Role::SERVER, shared, SUPPORTED_VERSIONS);
            handshake(client, servers.back());
            const Payload up = text_payload(10, "to server " + std::to_string(i));
            EXPECT_EQ(servers.back().decrypt_packet(client.encrypt_payload(up)), up);
        }
        // The local pointer plus one reference for each of the three live server sessions gives 4.
        // This shows that each session holds the pointer itself.
        EXPECT_EQ(shared.use_count(), 4);
    }
    // Destroying the vector drops every session's reference, and only the local owner remains.
    EXPECT_EQ(shared.use_count(), 1);
    // The private key bytes are unchanged after the sessions were destroyed, so ending a session
    // does not clear the shared pair.
    EXPECT_EQ(Bytes(shared->private_key.data.begin(), shared->private_key.data.end()), private_before);
}

TEST_F(SessionTest, HandshakeWithClientIdentity) {
    Session client = make_client();
    Session server = make_server();
    const KeyPair identity = Crypto::generate_sign_keypair();
    // The identity must be set before initiate, because the hello is built at that point.
    client.set_client_identity_key(identity);

    const ClientHello hello = client.client_initiate_handshake();
    EXPECT_TRUE(hello.has_client_identity);
    EXPECT_EQ(hello.identity_pk, identity.public_key);
    // The client's identity signature covers its own ephemeral public key, binding the identity to
    // this handshake.
    EXPECT_TRUE(Crypto::verify(hello.identity_sig, hello.ephemeral_pk.data, identity.public_key));

    client.client_finalize_handshake(server.server_respond_to_handshake(hello));
    ASSERT_TRUE(server.has_peer_identity());
    EXPECT_EQ(server.get_peer_identity(), std::optional<PublicKey>(identity.public_key));
    // Only the server learns a peer identity. The client's view of the server stays anonymous in
    // this sense.
    EXPECT_FALSE(client.has_peer_identity());

    const Payload up = text_payload(3, "signed in");
    EXPECT_EQ(server.decrypt_packet(client.encrypt_payload(up)), up);
}

// Setting an identity twice keeps only the later key; the first is never presented.
TEST_F(SessionTest, LatestIdentityKeyIsPresented) {
    Session client = make_client();
    client.set_client_identity_key(Crypto::generate_sign_keypair());
    const KeyPair latest = Crypto::generate_sign_keypair();
    client.set_client_identity_key(latest);
    EXPECT_EQ(client.client_initiate_handshake().identity_pk, latest.public_key);
}

TEST_F(SessionTest, OperationsInTheWrongRole) {
    Session client = make_client();
    Session server = make_server();
    // The hello comes from a separate client, so the client session under test stays uninitiated.
    const ClientHello hello = make_client().client_initiate_handshake();
    EXPECT_TRUE(throws_with<LogicError>([&] { server.set_client_identity_key(Crypto::generate_sign_keypair()); },
                                        "Only clients can set an identity key."));
    EXPECT_TRUE(throws_with<LogicError>([&] { server.client_initiate_handshake(); },
                                        "Only clients can initiate a handshake."));
    // The role check fires before the empty ServerHello is looked at, so the role message is what
    // comes out.
    EXPECT_TRUE(throws_with<LogicError>([&] { server.client_finalize_handshake(ServerHello{}); },
                                        "Only clients can finalize a handshake."));
    EXPECT_TRUE(throws_with<LogicError>([&] { client.server_respond_to_handshake(hello); },
                                        "Only servers can respond to a handshake."));
}

// Both sending and receiving are guarded by handshake completion, each with its own message.
TEST_F(SessionTest, TrafficBeforeHandshakeIsRefused) {
    Session client = make_client();
    Session server = make_server();
    EXPECT_TRUE(throws_with<LogicError>([&] { client.encrypt_payload(Payload(1, {})); },
                                        "Handshake must be complete before sending data."));
    // Forty zero bytes are refused on session state, before any size or tag check could apply.
    EXPECT_TRUE(throws_with<LogicError>([&] { server.decrypt_packet(Bytes(40, 0)); },
                                        "Handshake must be complete before receiving data."));
    client.client_initiate_handshake();  // initiated is not complete either
    EXPECT_TRUE(throws_with<LogicError>([&] { client.encrypt_payload(Payload(1, {})); },
                                        "Handshake must be complete before sending data."));
}

// The reply belongs to another client's handshake. It is refused because this client never
// initiated, and the client stays incomplete.
TEST_F(SessionTest, FinalizeBeforeInitiateIsRefused) {
    Session client = make_client();
    Session server = make_server();
    const ServerHello reply = server.server_respond_to_handshake(make_client().client_initiate_handshake());
    EXPECT_TRUE(throws_with<LogicError>([&] { client.client_finalize_handshake(reply); },
                                        "client_initiate_handshake must be called first."));
    EXPECT_FALSE(client.is_handshake_complete());
}

// Each side lists the two versions in opposite order. V1_0, the client's first entry, is chosen,
// so the client's order decides.
TEST_F(SessionTest, VersionChoiceFollowsTheClient) {
    Session client = make_client({V1_0, V1_1});
    Session server = make_server({V1_1, V1_0});
    handshake(client, server);
    EXPECT_EQ(client.get_selected_version(), std::optional<uint16_t>(V1_0));
    EXPECT_EQ(server.get_selected_version(), std::optional<uint16_t>(V1_0));
}

TEST_F(SessionTest, NoCommonVersionFailsTheResponse) {
    const std::string message = "Client and server have no supported protocol versions in common.";
    struct Case {
        std::vector<uint16_t> client;
        std::vector<uint16_t> server;
    };
    // The three cases are disjoint lists, an empty client list and an empty server list. Each must
    // throw and leave the server incomplete, with no version recorded.
    const Case cases[] = {{{V1_0}, {V1_1}}, {{}, {V1_1, V1_0}}, {{V1_1, V1_0}, {}}};
    for (const Case& c : cases) {
        Session client = make_client(c.client);
        Session server = make_server(c.server);
        const ClientHello hello = client.client_initiate_handshake();
        EXPECT_TRUE(throws_with<RuntimeError>([&] { server.server_respond_to_handshake(hello); }, message));
        EXPECT_FALSE(server.is_handshake_complete());
        EXPECT_FALSE(server.get_selected_version().has_value());
    }
}

// The hello is altered after initiate, so the server honestly picks V1_1, a version this client
// never offered. The client checks the selection against its own list.
TEST_F(SessionTest, ServerChoosingUnofferedVersionIsRefused) {
    Session client = make_client({V1_0});
    Session server = make_server();
    ClientHello forged = client.client_initiate_handshake();
    forged.supported_versions = {V1_1};  // what the client did not offer
    const ServerHello reply = server.server_respond_to_handshake(forged);
    ASSERT_EQ(reply.selected_version, V1_1);
    EXPECT_TRUE(throws_with<RuntimeError>([&] { client.client_finalize_handshake(reply); },
                                          "Server selected a protocol version that the client does not support."));
    // When the version check fails, the client records no version. Contrast this with 221, where
    // the version passes and is recorded before the signature fails.
    EXPECT_FALSE(client.get_selected_version().has_value());
    EXPECT_FALSE(client.is_handshake_complete());

    // A client with an empty version list refuses any selection the server makes.
    Session empty_client = make_client({});
    empty_client.client_initiate_handshake();
    EXPECT_TRUE(throws_with<RuntimeError>([&] { empty_client.client_finalize_handshake(reply); },
                                          "Server selected a protocol version that the client does not support."));
}

// The impostor signs with a different long-term key, which the client's trusted public key does
// not verify.
TEST_F(SessionTest, ServerWithOtherLongTermKeyIsRefused) {
    Session client = make_client();
    Session impostor(Role::SERVER, Crypto::generate_sign_keypair(), SUPPORTED_VERSIONS);
    const ServerHello reply = impostor.server_respond_to_handshake(client.client_initiate_handshake());
    EXPECT_TRUE(throws_with<RuntimeError>([&] { client.client_finalize_handshake(reply); },
                                          "Server's signature for its ephemeral key is invalid."));
    EXPECT_FALSE(client.is_handshake_complete());
    // The version is recorded before the signature is checked.
    EXPECT_EQ(client.get_selected_version(), std::optional<uint16_t>(V1_1));
}

TEST_F(SessionTest, TamperedServerHelloIsRefused) {
    Session client = make_client();
    Session server = make_server();
    ServerHello reply = server.server_respond_to_handshake(client.client_initiate_handshake());
    // Flipping one bit of the server's ephemeral key breaks the signature check on finalize.
    reply.ephemeral_pk.data[0] ^= 0x01;  // a substituted key no longer matches the signature
    EXPECT_TRUE(throws_with<RuntimeError>([&] { client.client_finalize_handshake(reply); },
                                          "Server's signature for its ephemeral key is invalid."));
}

// Replacing identity_pk after signing leaves a signature made by another key. The server throws
// before completing and records no identity.
TEST_F(SessionTest, IdentitySignedByAnotherKeyIsRefused) {
    Session client = make_client();
    Session server = make_server();
    client.set_client_identity_key(Crypto::generate_sign_keypair());
    ClientHello hello = client.client_initiate_handshake();
    hello.identity_pk = Crypto::generate_sign_keypair().public_key;
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.server_respond_to_handshake(hello); },
                                          "Client identity signature verification failed."));
    EXPECT_FALSE(server.is_handshake_complete());
    EXPECT_FALSE(server.has_peer_identity());

    // A second initiate on the same client gives a new hello. With its signature bytes cleared,
    // verification fails as well, checked here on a fresh server.
    ClientHello missing_sig = client.client_initiate_handshake();
    missing_sig.identity_sig.data.clear();
    EXPECT_TRUE(throws_with<RuntimeError>([&] { make_server().server_respond_to_handshake(missing_sig); },
                                          "Client identity signature verification failed."));
}

TEST_F(SessionTest, MalformedKeysFailWithCryptoErrors) {
    Session client = make_client();
    // The client accepts the wrong key type at set time; the failure appears only when initiate
    // tries to sign.
    client.set_client_identity_key(Crypto::generate_kx_keypair());  // 32-byte private: cannot sign
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { client.client_initiate_handshake(); },
                                             "Invalid private key size for signing."));

    // The ephemeral key is one byte short, which the server detects only when it computes session
    // keys.
    ClientHello short_key = make_client().client_initiate_handshake();
    short_key.ephemeral_pk.data.pop_back();
    Session server = make_server();
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { server.server_respond_to_handshake(short_key); },
                                             "Invalid key sizes for server session key computation."));
    EXPECT_FALSE(server.is_handshake_complete());
    // The version is selected before the session keys are computed, so a failure in key
    // computation leaves the version set.
    EXPECT_EQ(server.get_selected_version(), std::optional<uint16_t>(V1_1));

    // A server holding only the public half fails when it tries to sign its reply, and it stays
    // incomplete.
    Session keyless_server(Role::SERVER, trusted_server_key(), SUPPORTED_VERSIONS);
    EXPECT_TRUE(throws_with<InvalidArgument>(
        [&] { keyless_server.server_respond_to_handshake(make_client().client_initiate_handshake()); },
        "Invalid private key size for signing."));
    EXPECT_FALSE(keyless_server.is_handshake_complete());
}

// Each initiate makes a new ephemeral pair and replaces the previous one, so only the latest hello
// matches the client's keys.
TEST_F(SessionTest, NewInitiateReplacesEphemeralKey) {
    Session client = make_client();
    Session stale_server = make_server();
    Session server = make_server();
    const ClientHello first = client.client_initiate_handshake();
    const ClientHello second = client.client_initiate_handshake();
    EXPECT_NE(first.ephemeral_pk, second.ephemeral_pk);

    // Finalising against the reply to the old hello derives keys the server does not share.
    client.client_finalize_handshake(stale_server.server_respond_to_handshake(first));
    // Finalize itself succeeds because the server's signature is valid. Only the first decrypt
    // shows that the two sides derived different keys.
    EXPECT_TRUE(throws_with<RuntimeError>(
        [&] { stale_server.decrypt_packet(client.encrypt_payload(Payload(1, {}))); },
        "Failed to decrypt message. Authentication tag may be invalid."));

    // A client that initiated twice and finalizes against the reply to its latest hello ends up
    // with keys the server shares.
    Session fresh_client = make_client();
    fresh_client.client_initiate_handshake();
    const ClientHello latest = fresh_client.client_initiate_handshake();
    fresh_client.client_finalize_handshake(server.server_respond_to_handshake(latest));
    const Payload payload = text_payload(2, "fresh");
    EXPECT_EQ(server.decrypt_packet(fresh_client.encrypt_payload(payload)), payload);
}

// ---- Counters ----

// A server session whose client side is played with raw keys, so that
// packets with any counter can be forged.
class CounterTest : public SessionTest {
protected:
    // Plays the client side by hand: a raw key-exchange pair, a hello without an identity, and
    // client session keys computed from the server's ephemeral key. The server's signature is not
    // checked here.
    void SetUp() override {
        const KeyPair client_kx = Crypto::generate_kx_keypair();
        ClientHello hello;
        hello.supported_versions = SUPPORTED_VERSIONS;
        hello.ephemeral_pk = client_kx.public_key;
        const ServerHello reply = server.server_respond_to_handshake(hello);
        client_keys = Crypto::client_compute_session_keys(client_kx, reply.ephemeral_pk);
    }
    Bytes packet_with_counter(uint64_t counter) {
        // Encrypts with the client's send key under a counter the test picks. This bypasses any
        // Session counter, so zero, repeated and out-of-order values can all be sent.
        return Crypto::encrypt(text_payload(7, std::to_string(counter)), counter, client_keys.tx);
    }
    // Initialised when the fixture is constructed, so it exists before SetUp responds with it.
    Session server = make_server();
    Crypto::SessionKeys client_keys;
    const std::string replay = "Counter mismatch. Possible replay attack.";
};

// Each sending session starts its counter at 1 and adds one per packet.
TEST_F(SessionTest, SendCountersStartAtOneAndRise) {
    Session client = make_client();
    Session server = make_server();
    handshake(client, server);
    const Bytes first = client.encrypt_payload(Payload(1, {}));
    const Bytes second = client.encrypt_payload(Payload(1, {}));
    EXPECT_EQ(counter_of(first), 1u);
    EXPECT_EQ(counter_of(second), 2u);
    EXPECT_EQ(counter_of(server.encrypt_payload(Payload(1, {}))), 1u);  // each direction counts alone
}

// A replay throws, but the session still accepts the next higher counter.
TEST_F(CounterTest, ReplayedPacketIsRefusedAndSessionGoesOn) {
    const Bytes first = packet_with_counter(1);
    EXPECT_EQ(server.decrypt_packet(first), text_payload(7, "1"));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(first); }, replay));
    EXPECT_EQ(server.decrypt_packet(packet_with_counter(2)), text_payload(7, "2"));
}

// An accepted counter must exceed the last accepted one. After 1 and 3, counter 2 is refused,
// while 1000 is still accepted.
TEST_F(CounterTest, CountersMayGapButNeverGoBack) {
    const Bytes one = packet_with_counter(1);
    const Bytes two = packet_with_counter(2);
    const Bytes three = packet_with_counter(3);
    server.decrypt_packet(one);
    server.decrypt_packet(three);
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(two); }, replay));
    EXPECT_EQ(server.decrypt_packet(packet_with_counter(1000)), text_payload(7, "1000"));
}

// Zero is refused even as the first packet, as if the last accepted counter starts at zero.
TEST_F(CounterTest, CounterZeroIsAlwaysRefused) {
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(packet_with_counter(0)); }, replay));
    EXPECT_EQ(server.decrypt_packet(packet_with_counter(1)), text_payload(7, "1"));
}

// A counter of 50 with a broken tag is refused. Counter 2 is accepted afterwards, so the failed
// packet did not raise the stored counter.
TEST_F(CounterTest, RejectedPacketsLeaveTheCounterAlone) {
    Bytes forged = packet_with_counter(50);
    forged.back() ^= 0x01;
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(forged); },
                                          "Failed to decrypt message. Authentication tag may be invalid."));
    // Twenty bytes is below the minimum size, so this packet is refused before any decryption.
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(Bytes(20, 0xFF)); },
                                          "Packet too small to be valid."));
    EXPECT_EQ(server.decrypt_packet(packet_with_counter(2)), text_payload(7, "2"));

    // A refused replay does not move the counter either.
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(packet_with_counter(1)); }, replay));
    // After 2 was accepted and the replay of 1 refused, 3 is accepted, so the refused replay left
    // the counter at 2.
    EXPECT_EQ(server.decrypt_packet(packet_with_counter(3)), text_payload(7, "3"));
}

// No uint64_t exceeds UINT64_MAX, so under the rise-only rule a repeat of it is refused.
TEST_F(CounterTest, LargestCounterIsAcceptedOnceThenNothingMore) {
    EXPECT_EQ(server.decrypt_packet(packet_with_counter(UINT64_MAX)), text_payload(7, std::to_string(UINT64_MAX)));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(packet_with_counter(UINT64_MAX)); }, replay));
}

TEST_F(SessionTest, EveryPacketGetsItsOwnNonceAcrossRandomBlocks) {
    Session client = make_client();
    Session server = make_server();
    handshake(client, server);
    // Several blocks' worth of nonces, sealed both into fresh buffers and
    // into buffers the caller provides; each opened from exactly its bytes.
    std::set<Bytes> nonces;
    constexpr int count = 100;
    for (int i = 0; i < count; ++i) {
        const Payload payload = text_payload(3, std::to_string(i));
        Bytes packet;
        // Alternates between the allocating call and the caller-buffer call. packet_size gives the
        // exact length the buffer needs.
        if (i % 2 == 0) {
            packet = client.encrypt_payload(payload);
        } else {
            packet.resize(Session::packet_size(payload));
            client.encrypt_payload_into(payload, packet.data());
        }
        ASSERT_EQ(packet.size(), Session::packet_size(payload));
        // Counters run 1 to 100 across both calls, so they share one send counter.
        EXPECT_EQ(counter_of(packet), static_cast<uint64_t>(i + 1));
        // The test takes the first 12 bytes of each packet. All 100 must differ, and none may be
        // all zero.
        nonces.insert(Bytes(packet.begin(), packet.begin() + 12));
        EXPECT_EQ(server.decrypt_packet(packet.data(), packet.size()), payload);
    }
    EXPECT_EQ(nonces.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(nonces.count(Bytes(12, 0)), 0u);
}

// Decrypting from a pointer uses exactly the given length. One byte short makes the tag fail; 35
// bytes is refused before decryption.
TEST_F(SessionTest, PacketsOpenedInPlaceAreBoundedByTheGivenSize) {
    Session client = make_client();
    Session server = make_server();
    handshake(client, server);
    const Bytes packet = client.encrypt_payload(text_payload(4, "in place"));
    // One byte short of the packet: the tag no longer matches.
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(packet.data(), packet.size() - 1); },
                                          "Failed to decrypt message. Authentication tag may be invalid."));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { server.decrypt_packet(packet.data(), 35); },
                                          "Packet too small to be valid."));
    EXPECT_EQ(server.decrypt_packet(packet.data(), packet.size()), text_payload(4, "in place"));
}

// ---- Key lifetime, moves and threads ----

TEST_F(SessionTest, WipeKeysDropsKeysButKeepsState) {
    Session client = make_client();
    Session server = make_server();
    handshake(client, server);
    client.wipe_keys();
    EXPECT_TRUE(client.is_handshake_complete());
    EXPECT_EQ(client.get_selected_version(), std::optional<uint16_t>(V1_1));
    // Using a wiped session is refused rather than touching absent keys.
    EXPECT_TRUE(throws_with<LogicError>([&] { client.encrypt_payload(Payload(1, {})); },
                                        "Session keys have been wiped."));
    EXPECT_TRUE(throws_with<LogicError>([&] { client.decrypt_packet(server.encrypt_payload(Payload(1, {}))); },
                                        "Session keys have been wiped."));
    client.wipe_keys();  // a second wipe finds nothing to do
}

// The move constructor carries completion, the peer identity and the receive counter, and leaves
// the source incomplete with no identity.
TEST_F(SessionTest, MoveCarriesTheSessionAndEmptiesTheSource) {
    Session client = make_client();
    Session server = make_server();
    client.set_client_identity_key(Crypto::generate_sign_keypair());
    handshake(client, server);
    const Bytes first = client.encrypt_payload(text_payload(1, "a"));

    Session moved_server(std::move(server));
    EXPECT_TRUE(moved_server.is_handshake_complete());
    EXPECT_TRUE(moved_server.has_peer_identity());
    EXPECT_EQ(moved_server.decrypt_packet(first), text_payload(1, "a"));
    EXPECT_FALSE(server.is_handshake_complete());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(server.has_peer_identity());      // NOLINT(bugprone-use-after-move)

    Session assigned = make_server();
    // Move assignment over a fresh server carries the counter too. The packet with counter 1 has
    // already been accepted, so it now counts as a replay.
    assigned = std::move(moved_server);
    EXPECT_TRUE(throws_with<RuntimeError>([&] { assigned.decrypt_packet(first); },
                                          "Counter mismatch. Possible replay attack."));
    EXPECT_EQ(assigned.decrypt_packet(client.encrypt_payload(text_payload(1, "b"))), text_payload(1, "b"));
    // The client has sent counters 1 and 2, so its next packet carries 3.
    EXPECT_EQ(counter_of(client.encrypt_payload(Payload(1, {}))), 3u);
}

// On the client, one thread encrypts while another decrypts. The server's packets are made
// beforehand, so the server is not touched while both threads run.
TEST_F(SessionTest, OneThreadEncryptsWhileAnotherDecrypts) {
    Session client = make_client();
    Session server = make_server();
    handshake(client, server);
    constexpr int count = 200;
    std::vector<Bytes> incoming;
    for (int i = 0; i < count; ++i) {
        incoming.push_back(server.encrypt_payload(text_payload(5, std::to_string(i))));
    }
    // The vector is presized so the sender thread only assigns its own slots and never resizes the
    // vector.
    std::vector<Bytes> outgoing(count);
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            outgoing[i] = client.encrypt_payload(text_payload(6, std::to_string(i)));
        }
    });
    int received = 0;
    for (int i = 0; i < count; ++i) {
        received += client.decrypt_packet(incoming[i]) == text_payload(5, std::to_string(i)) ? 1 : 0;
    }
    sender.join();
    EXPECT_EQ(received, count);
    for (int i = 0; i < count; ++i) {
        // After the join, the server decrypts in send order, so counters 1 to 200 arrive rising.
        EXPECT_EQ(server.decrypt_packet(outgoing[i]), text_payload(6, std::to_string(i)));
    }
}

}  // namespace
}  // namespace Quorvane
