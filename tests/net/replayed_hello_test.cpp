// Hostile and honest peers against a real server on loopback around the
// V1_2 key confirmation and the identity route:
//  - a ClientHello captured on the wire and sent again under V1_2 is
//    answered, but never confirmed: it takes no route, the identity handler
//    never sees it, and the handshake time limit closes it;
//  - anything but the right confirmation first ends the connection with
//    1008 "Handshake error", while V1_0 and V1_1 peers send packets right
//    after the ServerHello as before;
//  - when the connection holding an identity's route closes, the route moves
//    to the newest connection of that identity still open.
// Each case checks that another client is still served.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "core/handshake_transcript.hpp"
#include "end_to_end_fixture.hpp"
#include "hello_relay.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::error_of;
using e2e::first_text;
using e2e::Mailbox;
using e2e::TestClient;
using e2e::text_payload;
using nettest::SecurePeer;
using test::HelloRelay;

const std::vector<uint16_t> ONLY_V1_2 = {V1_2};
const std::vector<uint16_t> ONLY_V1_1 = {V1_1};
const std::vector<uint16_t> ONLY_V1_0 = {V1_0};
constexpr uint16_t kEchoOp = 0x0C01;
constexpr uint32_t kHandshakeMs = 400;

Config with_versions(std::vector<uint16_t> versions) {
    Config config = Config::with_defaults();
    config.supported_versions = std::move(versions);
    // A short handshake limit, checked often; the idle limit stays long, so
    // only the handshake limit can close a connection within a test.
    config.timeouts.handshake_ms = kHandshakeMs;
    config.timeouts.check_interval_ms = 50;
    config.rate_limit.enabled = false;
    return config;
}

// A server that records the identities its identity handler saw and echoes
// requests from any session; clients record what they receive.
struct Server {
    Mailbox<PublicKey> identities;
    EndToEnd e;

    explicit Server(std::vector<uint16_t> versions) : e(with_versions(std::move(versions))) {
        e.server()->set_client_identity_handler([this](net::connection_hdl, const PublicKey& key) {
            identities.put(key);
            return true;
        });
        const auto echo = [](net::connection_hdl, PayloadReader& reader) {
            const Bytes text = reader.read_param_bytes();
            return text_payload(kEchoOp, "echo:" + std::string(text.begin(), text.end()));
        };
        e.server()->register_request_handler(kEchoOp, echo);
        e.server()->register_anon_request_handler(kEchoOp, echo);
    }
    net::WsServerWrapper& server() { return *e.server(); }
};

// A client that records what it receives and answers echo requests with
// "<tag>:<text>".
struct Member {
    Mailbox<std::string> got;
    TestClient c;

    Member(std::optional<KeyPair> identity, std::vector<uint16_t> versions, std::string tag = "client")
        : c(std::move(identity), with_versions(std::move(versions))) {
        c.client->set_default_payload_handler([this](Payload p) { got.put(first_text(p)); });
        c.client->register_request_handler(kEchoOp, [tag](PayloadReader& reader) {
            const Bytes text = reader.read_param_bytes();
            return text_payload(kEchoOp, tag + ":" + std::string(text.begin(), text.end()));
        });
    }
    bool connect(const std::string& uri) {
        try {
            c.client->connect(uri, nettest::WAIT);
            return true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "connect " << uri << ": " << e.what();
            return false;
        }
    }
};

// Another client, anonymous, still gets its answers.
bool still_served(Server& s, const std::vector<uint16_t>& versions, const std::string& text) {
    Member other(std::nullopt, versions);
    if (!s.e.join(other.c)) return false;
    return first_text(other.c.client->sync_request(text_payload(kEchoOp, text))) == "echo:" + text;
}

std::string reached(Server& s, const KeyPair& identity, const std::string& text) {
    s.server().send_to_identity(identity.public_key, text_payload(1, text));
    return text;
}

TEST(ReplayedHello, UnderV1_2AReplayedHelloTakesNoRouteAndTheHandshakeLimitClosesIt) {
    const KeyPair victim_key = nettest::identity_keypair(1);
    Mailbox<Bytes> hellos;  // what the victim sent first, as it crossed the wire
    Server s(ONLY_V1_2);
    ASSERT_TRUE(s.e.start());
    HelloRelay relay(s.e.ts.port, [&hellos](const Bytes& bytes) {
        hellos.put(bytes);
        return bytes;
    });
    Member victim(victim_key, ONLY_V1_2);
    ASSERT_TRUE(victim.connect(relay.uri()));
    const std::optional<Bytes> captured = hellos.take();
    ASSERT_TRUE(captured);
    ASSERT_EQ(s.identities.take(), std::optional<PublicKey>(victim_key.public_key));

    // The replayer gets a ServerHello, which it cannot use.
    nettest::RawPeer replayer(s.e.ts.port);
    ASSERT_TRUE(replayer.ok());
    const auto replayed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(replayer.send_binary(*captured));
    const std::optional<nettest::Frame> reply = replayer.read_frame();
    ASSERT_TRUE(reply && reply->opcode == nettest::OP_BINARY);
    EXPECT_EQ(ServerHello::deserialize(reply->data).selected_version, V1_2);

    // The server handled the replay before this request: the victim keeps
    // its route and the identity handler saw nobody else.
    ASSERT_TRUE(still_served(s, ONLY_V1_2, "during"));
    reached(s, victim_key, "to the victim");
    EXPECT_EQ(victim.got.take(), std::optional<std::string>("to the victim"));
    EXPECT_EQ(s.identities.size(), 1u);

    // Closed by the handshake limit, long before the idle limit.
    const std::optional<nettest::CloseInfo> closed = replayer.wait_close(std::chrono::milliseconds(kHandshakeMs + 4000));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1008);
    EXPECT_EQ(closed->reason, "Handshake timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - replayed_at, std::chrono::milliseconds(kHandshakeMs));

    // And its end leaves the victim routable.
    reached(s, victim_key, "after the close");
    EXPECT_EQ(victim.got.take(), std::optional<std::string>("after the close"));
    EXPECT_TRUE(still_served(s, ONLY_V1_2, "after"));
}

// What a peer sends after the ServerHello, and whether the server then
// serves it: under V1_2 only the right confirmation first; under V1_1 and
// V1_0 packets follow the ServerHello directly, as they always did.
TEST(ReplayedHello, OnlyTheRightConfirmationAdmitsAV1_2Peer) {
    struct Case {
        const char* name;
        std::vector<uint16_t> versions;
        // Sends what the peer sends first after the ServerHello.
        std::function<void(SecurePeer&)> first;
        bool admitted;
    };
    const auto confirm = [](SecurePeer& p) { p.raw.send_binary(p.session.take_key_confirmation()); };
    const std::vector<Case> cases = {
        {"V1_2, the confirmation", ONLY_V1_2, confirm, true},
        {"V1_2, a data packet first", ONLY_V1_2,
         [](SecurePeer& p) { p.send(text_payload(kEchoOp, "early")); }, false},
        {"V1_2, a flipped byte in the confirmation", ONLY_V1_2,
         [](SecurePeer& p) {
             Bytes packet = p.session.take_key_confirmation();
             packet[50] ^= 0x01;
             p.raw.send_binary(packet);
         },
         false},
        {"V1_2, a confirmation of another handshake", ONLY_V1_2,
         [](SecurePeer& p) {
             p.session.take_key_confirmation();
             p.send(transcript::key_confirmation_payload(Bytes(32, 0x42)));
         },
         false},
        {"V1_2, an empty message", ONLY_V1_2, [](SecurePeer& p) { p.raw.send_binary(Bytes()); }, false},
        {"V1_1, a data packet first", ONLY_V1_1, [](SecurePeer&) {}, true},
        {"V1_0, a data packet first", ONLY_V1_0, [](SecurePeer&) {}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Server s(test.versions);
        ASSERT_TRUE(s.e.start());
        SecurePeer peer(s.e.ts.port, nettest::identity_keypair(3), test.versions);
        ASSERT_TRUE(peer.handshake(/*confirm=*/false));
        if (test.versions != ONLY_V1_2) {
            // No third message: the session has none to send.
            EXPECT_TRUE(peer.session.take_key_confirmation().empty());
        }
        test.first(peer);
        if (test.admitted) {
            ASSERT_TRUE(peer.send(PayloadBuilder(kEchoOp).add_param(uint32_t{7}).add_param(std::string("hi")).build()));
            const std::optional<Payload> answer = peer.receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(s.identities.size(), 1u);
        } else {
            const std::optional<nettest::CloseInfo> closed = peer.raw.wait_close();
            ASSERT_TRUE(closed);
            EXPECT_EQ(closed->code, 1008);
            EXPECT_EQ(closed->reason, "Handshake error");
            EXPECT_EQ(s.identities.size(), 0u);
        }
        EXPECT_TRUE(still_served(s, test.versions, test.name));
    }
}

// Three connections of one identity; the route holder closes first, then
// one that does not hold it, then the last one: the identity stays routable
// until its last connection is gone.
TEST(IdentityRouteMoves, ToTheNewestRemainingConnectionWhenItsHolderCloses) {
    for (const auto& versions : {ONLY_V1_1, ONLY_V1_2}) {
        SCOPED_TRACE(versions == ONLY_V1_2 ? "V1_2" : "V1_1");
        const KeyPair identity = nettest::identity_keypair(4);
        Server s(versions);
        ASSERT_TRUE(s.e.start());
        Member oldest(identity, versions, "oldest"), middle(identity, versions, "middle"),
            newest(identity, versions, "newest"), other(std::nullopt, versions);
        for (Member* m : {&oldest, &middle, &newest}) ASSERT_TRUE(s.e.join(m->c, true));
        ASSERT_TRUE(s.e.join(other.c));
        // The close callback runs before the server lets a connection go;
        // another client's request, answered after it, settles that, and
        // shows that client still served.
        const auto settle = [&] {
            return first_text(other.c.client->sync_request(text_payload(kEchoOp, "settle"))) == "echo:settle";
        };

        reached(s, identity, "first");
        EXPECT_EQ(newest.got.take(), std::optional<std::string>("first"));

        newest.c.client->disconnect();
        ASSERT_TRUE(s.e.closed.take());
        ASSERT_TRUE(settle());
        reached(s, identity, "second");
        EXPECT_EQ(middle.got.take(), std::optional<std::string>("second"));

        // The oldest never held the route since the middle one came: its
        // close leaves the route where it is.
        oldest.c.client->disconnect();
        ASSERT_TRUE(s.e.closed.take());
        ASSERT_TRUE(settle());
        reached(s, identity, "third");
        EXPECT_EQ(middle.got.take(), std::optional<std::string>("third"));
        EXPECT_EQ(first_text(s.server().sync_request_to_identity(identity.public_key, text_payload(kEchoOp, "q"))),
                  "middle:q");

        middle.c.client->disconnect();
        ASSERT_TRUE(s.e.closed.take());
        ASSERT_TRUE(settle());
        EXPECT_EQ(error_of<LogicError>([&] { reached(s, identity, "gone"); }), "Identity is not connected.");
        EXPECT_EQ(oldest.got.size() + newest.got.size(), 1u);
    }
}

}  // namespace
}  // namespace Quorvane
