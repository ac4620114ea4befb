// Admission control of the server as a peer sees it: which connections are
// refused or closed, with which close code and reason.
#include <gtest/gtest.h>

#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::CloseInfo;
using nettest::Mailbox;
using nettest::RawPeer;
using nettest::SecurePeer;
using nettest::TestServer;

// WebSocket close code for a policy violation; every close checked through expect_close in this
// file expects it.
constexpr uint16_t POLICY = 1008;

// A missing close frame fails the test and returns from this helper before the empty optional
// would be dereferenced; the calling test then goes on.
void expect_close(RawPeer& peer, uint16_t code, const std::string& reason) {
    std::optional<CloseInfo> close = peer.wait_close();
    ASSERT_TRUE(close.has_value()) << "no close frame, expected " << reason;
    EXPECT_EQ(close->code, code);
    EXPECT_EQ(close->reason, reason);
}

// The on-open callback records the remote text of each connection that passes admission, so the
// mailbox shows which of the three connections reached the application under a budget of 2 per
// minute.
TEST(ServerAdmission, ConnectionRateIsCountedPerAddressWhateverThePort) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 2;
    Mailbox<std::string> opened;
    TestServer ts(config);
    ts.server->set_on_open_callback(
        [&opened, &ts](net::connection_hdl hdl) { opened.put(ts.server->get_remote_ip(hdl)); });
    ts.start();

    RawPeer first(ts.port);
    ASSERT_TRUE(first.ok());
    // The peer text still names the port; the rate key does not.
    std::optional<std::string> key = opened.take();
    ASSERT_TRUE(key.has_value());
    // The loopback peer appears in IPv4-mapped IPv6 form followed by its own source port, so each
    // connection gives a different text here while the budget is kept per address.
    EXPECT_EQ(*key, "[::ffff:127.0.0.1]:" + std::to_string(first.local_port()));
    // Closing the first connection does not give its slot back: it still counts against the budget
    // when the third peer arrives.
    first.abort();

    // A second connection from another source port counts for the same address.
    SecurePeer second(ts.port);
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(opened.take().has_value());

    // The third within the minute is over the budget of 2, from any port:
    // it hears why it is refused, and never reaches the application.
    RawPeer third(ts.port);
    ASSERT_TRUE(third.ok());
    expect_close(third, POLICY, "Connection rate limit exceeded");
    // The 100 ms wait with no open event shows that the refused connection never reached the
    // on-open callback.
    EXPECT_FALSE(opened.take(std::chrono::milliseconds(100)).has_value());
    // Connections already admitted are not affected.
    ASSERT_TRUE(second.send(PayloadBuilder(1).build()));
    // 200 ms with no close frame after a valid payload is taken as the admitted session staying
    // open.
    EXPECT_FALSE(second.raw.wait_close(std::chrono::milliseconds(200)).has_value());
}

TEST(ServerAdmission, HandshakeRateIsCountedPerAddressWhateverThePort) {
    Config config = Config::with_defaults();
    // The first handshake succeeds, which shows that 0 here means no connection limit, so only the
    // handshake budget of 1 can refuse the second peer.
    config.rate_limit.connections_per_minute = 0;
    config.rate_limit.handshake_attempts_per_minute = 1;
    TestServer ts(config);
    ts.start();

    SecurePeer first(ts.port);
    ASSERT_TRUE(first.handshake());

    SecurePeer again(ts.port);
    ASSERT_TRUE(again.raw.ok());
    // The ClientHello is sent by hand rather than through handshake(), so the test reads the close
    // frame itself instead of a handshake result.
    ASSERT_TRUE(again.raw.send_binary(again.session.client_initiate_handshake().serialize()));
    expect_close(again.raw, POLICY, "Handshake rate limit exceeded");
}

TEST(ServerAdmission, MaxTotalCountsOnlyCompletedHandshakes) {
    Config config = Config::with_defaults();
    config.connection_limits.max_total = 2;
    Mailbox<bool> closed;
    TestServer ts(config);
    ts.server->set_on_close_callback([&closed](net::connection_hdl) { closed.put(true); });
    ts.start();

    RawPeer idle(ts.port);  // never shakes hands, so never counts
    ASSERT_TRUE(idle.ok());
    auto a = std::make_unique<SecurePeer>(ts.port);
    ASSERT_TRUE(a->handshake());
    SecurePeer b(ts.port);
    ASSERT_TRUE(b.handshake());

    // Two completed sessions fill max_total of 2, so a new connection is refused as soon as it
    // opens, before it sends anything, while the earlier idle connection was never counted.
    RawPeer refused(ts.port);
    ASSERT_TRUE(refused.ok());
    expect_close(refused, POLICY, "Max connections reached");
    ASSERT_TRUE(closed.take().has_value());  // the refused connection's close

    // Once a session ends its slot is free again.
    a->raw.abort();
    // Waiting for a's close event ensures the server has freed its slot before c tries to shake
    // hands.
    ASSERT_TRUE(closed.take().has_value());
    SecurePeer c(ts.port);
    EXPECT_TRUE(c.handshake());
}

// The two ways the cap is lifted: max_total of 0 with limits enabled, or limits disabled with a
// max_total of 1.
struct NoCapCase {
    const char* name;
    bool enabled;
    uint32_t max_total;
};

class ServerWithoutConnectionCap : public ::testing::TestWithParam<NoCapCase> {};

// Three completed sessions exceed either max_total, so each handshake succeeding shows that no cap
// is applied.
TEST_P(ServerWithoutConnectionCap, AdmitsMoreSessionsThanMaxTotal) {
    Config config = Config::with_defaults();
    config.connection_limits.enabled = GetParam().enabled;
    config.connection_limits.max_total = GetParam().max_total;
    TestServer ts(config);
    ts.start();
    std::vector<std::unique_ptr<SecurePeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<SecurePeer>(ts.port));
        ASSERT_TRUE(peers.back()->handshake()) << "peer " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Caps, ServerWithoutConnectionCap,
                         ::testing::Values(NoCapCase{"MaxTotalZero", true, 0}, NoCapCase{"LimitsDisabled", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerAdmission, DecryptedPayloadLimitIsInclusive) {
    Config config = Config::with_defaults();
    config.message_limits.max_decrypted_payload = 16;
    Mailbox<Payload> received;
    TestServer ts(config);
    ts.server->set_anon_default_payload_handler(
        [&received](net::connection_hdl, Payload p) { received.put(std::move(p)); });
    ts.start();

    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    // Parameters of exactly 16 bytes are delivered and 17 bytes close the connection, so a size
    // equal to the limit is admitted.
    ASSERT_TRUE(peer.send(Payload(7, Bytes(16, 0xAB))));
    std::optional<Payload> got = received.take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->parameters.size(), 16u);

    ASSERT_TRUE(peer.send(Payload(7, Bytes(17, 0xAB))));
    expect_close(peer.raw, POLICY, "Payload too large");
    // The oversized payload never reaches the handler: the count of received payloads stays at the
    // single earlier one.
    EXPECT_EQ(received.size(), 1u);
}

TEST(ServerAdmission, OversizedWebSocketMessageIsRefusedByTheTransport) {
    Config config = Config::with_defaults();
    config.message_limits.max_ws_frame_size = 1024;
    TestServer ts(config);
    ts.start();

    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    // The 4096 raw bytes bypass the secure session, so the refusal comes from the WebSocket layer
    // with its own close code rather than the policy code.
    ASSERT_TRUE(peer.raw.send_binary(Bytes(4096, 0x01)));
    std::optional<CloseInfo> close = peer.raw.wait_close();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, 1009);  // message too big

    // Other connections are unaffected.
    SecurePeer other(ts.port);
    EXPECT_TRUE(other.handshake());
}

TEST(ServerAdmission, MessageRateClosesAPeerThatOutrunsItsBucket) {
    Config config = Config::with_defaults();
    // A bucket of 1 token refilling at 1 per second: the second message, sent right after the
    // first, finds it empty.
    config.rate_limit.messages_per_second = 1;
    config.rate_limit.burst_size = 1;
    Mailbox<Payload> received;
    TestServer ts(config);
    ts.server->set_anon_default_payload_handler(
        [&received](net::connection_hdl, Payload p) { received.put(std::move(p)); });
    ts.start();

    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send(Payload(1, {})));
    ASSERT_TRUE(received.take().has_value());  // the first message empties the bucket
    ASSERT_TRUE(peer.send(Payload(2, {})));
    expect_close(peer.raw, POLICY, "Message rate limit exceeded");
    // The message over the rate limit never reaches the handler.
    EXPECT_EQ(received.size(), 1u);
}

struct SweepCase {
    const char* name;
    bool handshake;  // complete the handshake before going quiet
    const char* reason;
};

class ServerSweepClose : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ServerSweepClose, QuietConnectionIsClosedByTheSweep) {
    Config config = Config::with_defaults();
    // With a 50 ms check and 300 ms limits, a quiet connection is closed by a sweep within roughly
    // 350 ms; the parameter decides whether it goes quiet before or after the handshake, which
    // selects the reason.
    config.timeouts.check_interval_ms = 50;
    config.timeouts.idle_ms = 300;
    config.timeouts.handshake_ms = 300;
    TestServer ts(config);
    ts.start();

    SecurePeer quiet(ts.port);
    ASSERT_TRUE(quiet.raw.ok());
    if (GetParam().handshake) {
        ASSERT_TRUE(quiet.handshake());
    }
    expect_close(quiet.raw, POLICY, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ServerSweepClose,
                         ::testing::Values(SweepCase{"Idle", true, "Idle timeout"},
                                           SweepCase{"Handshake", false, "Handshake timeout"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerAdmission, IdleTimeoutAppliesEvenWithTimeoutsDisabled) {
    Config config = Config::with_defaults();
    // Only the enabled switch differs from the Idle case above, and the sweep still closes the
    // quiet session with the idle reason.
    config.timeouts.enabled = false;
    config.timeouts.check_interval_ms = 50;
    config.timeouts.idle_ms = 300;
    TestServer ts(config);
    ts.start();

    SecurePeer quiet(ts.port);
    ASSERT_TRUE(quiet.handshake());
    expect_close(quiet.raw, POLICY, "Idle timeout");
}

}  // namespace
}  // namespace Quorvane
