// Each counter of the endpoints' metrics against the event that moves it:
// real clients and raw peers on loopback, snapshots taken before and after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "end_to_end_fixture.hpp"
#include "net/metrics.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::wait_until;
using Snapshot = net::ServerMetricsSnapshot;

// Op codes for the handlers these tests register; when a test registers none for a code, as with
// kFailOp in the client test, a request with it gets no answer.
constexpr uint16_t kEchoOp = 0x0B01;
constexpr uint16_t kFailOp = 0x0B02;
constexpr uint16_t kDeferOp = 0x0B03;
constexpr uint16_t kClientOp = 0x0B04;
constexpr uint16_t kDropOp = 0x0B05;

// The server's snapshot once `done` holds for it, else the last one.
Snapshot metrics_when(EndToEnd& e, const std::function<bool(const Snapshot&)>& done) {
    // Each poll copies the server's snapshot into `last`. If the condition never holds within
    // WAIT, wait_until's false result is ignored and the last copy is returned, so the caller's
    // EXPECT reports the actual counter instead of hanging.
    Snapshot last;
    wait_until([&] {
        last = e.server()->metrics();
        return done(last);
    });
    return last;
}

TEST(ServerMetrics, CloseReasonsCoverEveryLabelOnce) {
    const auto& names = net::CloseReasons::names();
    EXPECT_EQ(names.size(), net::CloseReasons::COUNT);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(net::CloseReasons::index(names[i]), i);
    // An unknown label maps to the last index, the same slot as the last listed name.
    EXPECT_EQ(net::CloseReasons::index("something new"), names.size() - 1);
}

TEST(ServerMetrics, HistogramBucketsAreCumulative) {
    net::LatencyHistogram h;
    h.observe(std::chrono::microseconds(100));   // first bucket
    h.observe(std::chrono::milliseconds(30));    // 0.05
    // 20 s lies beyond every finite bound, so it adds to count and sum but to no cumulative entry.
    // That is why back() stays at 2 while count is 3.
    h.observe(std::chrono::seconds(20));         // +Inf only
    const auto s = h.snapshot();
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.cumulative.front(), 1u);
    EXPECT_EQ(s.cumulative[6], 2u);  // le 0.05
    EXPECT_EQ(s.cumulative.back(), 2u);
    // The sum is 0.0001 + 0.03 + 20 = 20.0301 seconds.
    EXPECT_NEAR(s.sum_seconds, 20.0301, 1e-6);
}

TEST(ServerMetrics, ConnectionsAndHandshakesCountTheirOutcomes) {
    EndToEnd e;
    std::atomic<bool> reject{false};
    e.server()->set_client_identity_handler([&](net::connection_hdl, PublicKey) { return !reject.load(); });
    ASSERT_TRUE(e.start());
    // start() may itself open connections, so cumulative counters are compared against this
    // baseline. Live-connection gauges are checked as absolute values.
    const Snapshot before = e.server()->metrics();

    TestClient anonymous;
    ASSERT_TRUE(e.join(anonymous));
    TestClient authenticated(nettest::identity_keypair(1));
    ASSERT_TRUE(e.join(authenticated, true));
    Snapshot s = e.server()->metrics();
    EXPECT_EQ(s.connections_anonymous, 1u);
    EXPECT_EQ(s.connections_authenticated, 1u);
    EXPECT_EQ(s.handshakes["ok"] - before.handshakes.at("ok"), 2u);
    EXPECT_EQ(s.handshake_versions["1.1"] - before.handshake_versions.at("1.1"), 2u);
    EXPECT_EQ(s.connections_accepted - before.connections_accepted, 2u);

    // A hello that does not parse.
    nettest::RawPeer garbage(e.ts.port);
    ASSERT_TRUE(garbage.send_binary(Bytes{1, 2, 3}));
    ASSERT_TRUE(garbage.wait_close());
    // An identity the handler refuses.
    reject = true;
    nettest::SecurePeer refused(e.ts.port, nettest::identity_keypair(2));
    // The result is ignored because the server refuses the identity. Only the close that follows
    // matters.
    refused.handshake();
    ASSERT_TRUE(refused.raw.wait_close());

    // Waits only for the refused peer's close. The garbage peer has already received its close
    // frame.
    s = metrics_when(e, [&](const Snapshot& m) { return m.closes.at("Identity rejected") == 1; });
    EXPECT_EQ(s.handshakes["error"] - before.handshakes.at("error"), 1u);
    EXPECT_EQ(s.handshakes["identity_rejected"], 1u);
    EXPECT_EQ(s.closes["Handshake error"], 1u);
    EXPECT_EQ(s.closes["Identity rejected"], 1u);
    // Both raw peers have been closed, so nothing is left between accept and handshake.
    EXPECT_EQ(s.connections_pending, 0u);
}

TEST(ServerMetrics, PendingCountsAConnectionUntilItsHandshake) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    nettest::SecurePeer peer(e.ts.port);
    // The peer has upgraded to WebSocket but sent no hello yet. This is the state the server
    // counts as pending.
    ASSERT_TRUE(peer.raw.ok());
    EXPECT_EQ(metrics_when(e, [](const Snapshot& m) { return m.connections_pending == 1; }).connections_pending, 1u);
    ASSERT_TRUE(peer.handshake());
    EXPECT_EQ(metrics_when(e, [](const Snapshot& m) { return m.connections_pending == 0; }).connections_pending, 0u);
}

TEST(ServerMetrics, MessagesAndBytesInAreTheFramesReceived) {
    EndToEnd e;
    nettest::Mailbox<int> seen;
    e.server()->register_anon_op_handler(kClientOp, [&](net::connection_hdl, Payload) { seen.put(1); });
    ASSERT_TRUE(e.start());
    nettest::SecurePeer peer(e.ts.port);
    ASSERT_TRUE(peer.handshake());
    const Snapshot before = e.server()->metrics();
    std::size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
        // Payload sizes of 10, 11 and 12 give three different sealed lengths. `bytes` sums the
        // sealed bodies only, so bytes_in is expected to exclude the WebSocket frame headers that
        // send_binary adds.
        const Bytes frame = peer.seal(Payload(kClientOp, Bytes(10 + i, 0x5A)));
        bytes += frame.size();
        ASSERT_TRUE(peer.raw.send_binary(frame));
        // Waiting for the handler ensures the server has processed each frame before the `after`
        // snapshot.
        ASSERT_TRUE(seen.take());
    }
    const Snapshot after = e.server()->metrics();
    EXPECT_EQ(after.messages_in - before.messages_in, 3u);
    EXPECT_EQ(after.bytes_in - before.bytes_in, bytes);
}

TEST(ServerMetrics, RequestsHandledByOutcome) {
    Config config = Config::with_defaults();
    // A cap of one means the second deferred request, made while the first is still held, is
    // refused.
    config.message_limits.max_deferred_requests = 1;
    EndToEnd e(config);
    e.server()->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader&) {
        return Payload(kEchoOp, {});
    });
    e.server()->register_anon_request_handler(kFailOp, [](net::connection_hdl, PayloadReader&) -> Payload {
        throw std::runtime_error("handler failed");
    });
    nettest::Mailbox<std::shared_ptr<net::Responder>> held;
    e.server()->register_anon_deferred_request_handler(
        kDeferOp, [&](net::connection_hdl, PayloadReader&, std::shared_ptr<net::Responder> r) { held.put(r); });
    e.server()->register_anon_deferred_request_handler(
        kDropOp, [](net::connection_hdl, PayloadReader&, std::shared_ptr<net::Responder>) {});
    ASSERT_TRUE(e.start());
    TestClient c;
    ASSERT_TRUE(e.join(c));

    const Snapshot before = e.server()->metrics();
    EXPECT_NO_THROW(c.client->sync_request(Payload(kEchoOp, {}), 5000));
    EXPECT_NO_THROW(c.client->sync_request(Payload(kEchoOp, {}), 5000));
    // The handler throws, which the server counts as "error". The 200 ms timeout only bounds the
    // client's wait.
    auto failing = c.client->async_request(Payload(kFailOp, {}), 200);
    auto first = c.client->async_request(Payload(kDeferOp, {}), 5000);
    std::optional<std::shared_ptr<net::Responder>> responder = held.take();
    ASSERT_TRUE(responder);
    // Taking the responder proves the handler ran, so the deferred gauge must already read 1.
    EXPECT_EQ(e.server()->metrics().deferred_requests, 1u);
    auto over_cap = c.client->async_request(Payload(kDeferOp, {}), 200);
    Snapshot s = metrics_when(e, [](const Snapshot& m) { return m.requests_handled.at("refused") == 1; });
    EXPECT_EQ(s.requests_handled["refused"], 1u);
    (*responder)->respond(Payload(kDeferOp, {}));
    // Releases the test's shared_ptr to the Responder through the optional's operator->.
    responder->reset();
    EXPECT_NO_THROW(first.get());
    // The handler discards its Responder without answering, and the server is expected to count
    // that as "dropped".
    auto dropped = c.client->async_request(Payload(kDropOp, {}), 200);  // its Responder goes unanswered

    s = metrics_when(e, [](const Snapshot& m) { return m.requests_handled.at("dropped") == 1; });
    // The three "ok" results are the two echoes plus the deferred request answered above.
    EXPECT_EQ(s.requests_handled["ok"] - before.requests_handled.at("ok"), 3u);
    EXPECT_EQ(s.requests_handled["error"], 1u);
    EXPECT_EQ(s.requests_handled["dropped"], 1u);
    // Every request but the refused one was timed.
    EXPECT_EQ(s.requests_handled_latency.count - before.requests_handled_latency.count, 5u);
    // Both deferred requests have ended: one was answered, the other dropped.
    EXPECT_EQ(s.deferred_requests, 0u);
    EXPECT_ANY_THROW(failing.get());
    EXPECT_ANY_THROW(over_cap.get());
    EXPECT_ANY_THROW(dropped.get());
}

TEST(ServerMetrics, RequestsSentByOutcome) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    TestClient answering;
    // Only this client answers kClientOp. The silent client registers no handler, so requests to
    // it end by timeout or disconnect.
    answering.client->register_request_handler(kClientOp, [](PayloadReader&) { return Payload(kClientOp, {}); });
    const auto hdl = e.join(answering);
    ASSERT_TRUE(hdl);
    TestClient silent;
    const auto silent_hdl = e.join(silent);
    ASSERT_TRUE(silent_hdl);

    EXPECT_NO_THROW(e.server()->sync_request(*hdl, Payload(kClientOp, {}), 5000));
    // The 1 ms timeout makes this request overdue almost at once.
    auto timed_out = e.server()->async_request(*silent_hdl, Payload(kClientOp, {}), 1);
    // With timeout 0 the test expects no sweep to end this request, only the disconnect below.
    auto disconnected = e.server()->async_request(*silent_hdl, Payload(kClientOp, {}), 0);
    // The sweep ends the overdue request; a disconnect ends the other.
    EXPECT_EQ(e.server()->metrics().requests_sent.at("ok"), 1u);
    silent.client->disconnect();
    EXPECT_ANY_THROW(disconnected.get());
    const Snapshot s = e.server()->metrics();
    EXPECT_EQ(s.requests_sent.at("ok"), 1u);
    // The overdue request may be ended by the sweep ("timeout") or by the disconnect ("error"),
    // depending on which comes first. So only the sum and at least one "error" are fixed.
    EXPECT_EQ(s.requests_sent.at("timeout") + s.requests_sent.at("error"), 2u);
    EXPECT_GE(s.requests_sent.at("error"), 1u);
    // All three outcomes are timed, so the latency count equals the number of requests sent.
    EXPECT_EQ(s.requests_sent_latency.count, 3u);
    EXPECT_ANY_THROW(timed_out.get());
}

TEST(ServerMetrics, RateLimitCloseAndRefusalsCountTheirReason) {
    Config config = Config::with_defaults();
    config.rate_limit.messages_per_second = 1;
    config.rate_limit.burst_size = 1;
    // These three connections use up the minute's budget.
    config.rate_limit.connections_per_minute = 3;  // the start probe, two peers
    EndToEnd e(config);
    ASSERT_TRUE(e.start());
    nettest::SecurePeer peer(e.ts.port);
    ASSERT_TRUE(peer.handshake());
    // With 1 message per second and a burst of 1, three back-to-back messages exceed the limit and
    // the server closes the peer.
    for (int i = 0; i < 3; ++i) peer.send(Payload(kClientOp, {}));
    const auto close = peer.raw.wait_close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->reason, "Message rate limit exceeded");
    nettest::RawPeer second(e.ts.port);
    ASSERT_TRUE(second.ok());
    // The fourth connection in the minute is closed at accept.
    const int fd = nettest::tcp_connect_loopback(e.ts.port);
    ASSERT_GE(fd, 0);
    const Snapshot s = metrics_when(e, [](const Snapshot& m) { return m.connections_refused.at("connection_rate") == 1; });
    ::close(fd);
    EXPECT_EQ(s.closes.at("Message rate limit exceeded"), 1u);
    EXPECT_EQ(s.connections_refused.at("connection_rate"), 1u);
    // The refused connection is not counted as accepted.
    EXPECT_EQ(s.connections_accepted, 3u);
}

TEST(ServerMetrics, KeepaliveTimeoutCountsOnce) {
    Config config = Config::with_defaults();
    config.keepalive.enabled = true;
    // With a 30 ms ping interval and 30 ms pong timeout, the timeout fires about 60 ms after
    // connect.
    config.keepalive.ping_interval_ms = 30;
    config.keepalive.pong_timeout_ms = 30;
    EndToEnd e(config);
    ASSERT_TRUE(e.start());
    nettest::RawPeer silent(e.ts.port);  // never reads, so never answers a ping
    ASSERT_TRUE(silent.ok());
    // The first snapshot showing one timeout is returned, so "once" is checked at that moment
    // only.
    const Snapshot s = metrics_when(e, [](const Snapshot& m) { return m.keepalive_timeouts == 1; });
    EXPECT_EQ(s.keepalive_timeouts, 1u);
    EXPECT_EQ(s.closes.at("Keepalive timeout"), 1u);
}

TEST(ServerMetrics, StreamsOpenAndShutdownCloses) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    TestClient c;
    const auto hdl = e.join(c);
    ASSERT_TRUE(hdl);
    auto stream = e.server()->start_stream(*hdl);
    // The stream is open while `stream` and the connection both exist.
    EXPECT_EQ(e.server()->metrics().streams_open, 1u);
    c.client->disconnect();
    // Disconnecting the client ends its stream even though `stream` is still held.
    EXPECT_EQ(metrics_when(e, [](const Snapshot& m) { return m.streams_open == 0; }).streams_open, 0u);
    TestClient open;
    ASSERT_TRUE(e.join(open));
    e.server()->stop();
    // Only the connection open at stop() is closed for this reason. The earlier client had already
    // disconnected.
    EXPECT_EQ(e.server()->metrics().closes.at("Server shutdown"), 1u);
}

// A server whose deferred handler keeps every Responder, and one client
// with a request it holds that way.
struct HeldRequest : ::testing::Test {
    EndToEnd e;
    nettest::Mailbox<std::shared_ptr<net::Responder>> held;
    TestClient c;
    std::future<Payload> answer;
    std::shared_ptr<net::Responder> responder;

    // Starts the server, joins the client, sends one kDeferOp request and keeps the Responder the
    // handler receives. Until `responder` answers, the request stays in flight on the server.
    void hold(uint32_t timeout_ms) {
        e.server()->register_anon_deferred_request_handler(
            kDeferOp, [this](net::connection_hdl, PayloadReader&, std::shared_ptr<net::Responder> r) { held.put(r); });
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(e.join(c));
        answer = c.client->async_request(Payload(kDeferOp, {}), timeout_ms);
        std::optional<std::shared_ptr<net::Responder>> taken = held.take();
        ASSERT_TRUE(taken);
        responder = *taken;
    }
};

TEST_F(HeldRequest, DrainFinishesItAndRefusesNewConnections) {
    hold(5000);
    std::thread drainer([&] { e.server()->drain(10000); });
    // The draining flag is only observable by polling, so the test polls for it.
    ASSERT_TRUE(wait_until([&] { return e.server()->metrics().draining; }));
    // Listening has stopped: a new connection does not reach the server.
    ASSERT_TRUE(wait_until([&] {
        // A successful connect is closed at once. The loop ends when connect fails, meaning the
        // listener is gone.
        const int fd = nettest::tcp_connect_loopback(e.ts.port);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }));
    // Draining stops new connections but leaves existing ones connected.
    EXPECT_EQ(c.client->metrics().state, "connected");
    responder->respond(Payload(kDeferOp, {}));
    EXPECT_NO_THROW(answer.get());  // answered across the drain
    // drain() returns once the held request has been answered, and the client is then
    // disconnected.
    drainer.join();
    EXPECT_TRUE(c.disconnected.take());
}

TEST_F(HeldRequest, DrainStopsAtItsTimeoutWhenItStaysInFlight) {
    hold(500);
    // 50 ms is well under the request's 500 ms timeout, so drain gives up while the request is
    // still held and disconnects the client.
    e.server()->drain(50);
    EXPECT_TRUE(c.disconnected.take());
    EXPECT_ANY_THROW(answer.get());
}

TEST(ServerDrain, AReconnectingClientMovesToAnotherServerOnThePort) {
    EndToEnd a, b;
    b.ts.port = a.ts.port;
    // Both servers must allow port reuse to bind the same port. The kernel then picks which one
    // receives each connection.
    a.server()->set_reuse_port(true);
    b.server()->set_reuse_port(true);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    Config config = Config::with_defaults();
    config.reconnect.enabled = true;
    config.reconnect.initial_delay_ms = 20;
    // Zero jitter makes the reconnect delay exactly 20 ms.
    config.reconnect.jitter = 0;
    TestClient c(std::nullopt, config);
    ASSERT_NO_THROW(c.client->connect(a.uri(), nettest::WAIT));
    ASSERT_TRUE(c.ready.take());
    auto sessions = [](EndToEnd& e) { return e.server()->metrics().connections_anonymous; };
    ASSERT_TRUE(wait_until([&] { return sessions(a) + sessions(b) == 1; }));
    // Whichever server holds the session is the one drained.
    EndToEnd& first = sessions(a) == 1 ? a : b;
    EndToEnd& other = sessions(a) == 1 ? b : a;
    first.server()->drain(1000);
    // Refused by the drained server, the next attempt reaches the other one.
    ASSERT_TRUE(c.ready.take());
    EXPECT_TRUE(wait_until([&] { return sessions(other) == 1; }));
    EXPECT_GE(c.client->metrics().reconnects, 1u);
}

TEST(ClientMetrics, StateReconnectsAndRequestsByOutcome) {
    EndToEnd e;
    e.server()->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader&) {
        return Payload(kEchoOp, {});
    });
    ASSERT_TRUE(e.start());
    Config config = Config::with_defaults();
    config.reconnect.enabled = true;
    config.reconnect.initial_delay_ms = 20;
    config.reconnect.jitter = 0;
    TestClient c(std::nullopt, config);
    EXPECT_EQ(c.client->metrics().state, "disconnected");
    ASSERT_TRUE(e.join(c));
    EXPECT_EQ(c.client->metrics().state, "connected");
    EXPECT_NO_THROW(c.client->sync_request(Payload(kEchoOp, {}), 5000));
    // The request has no handler on the server, so the client ends it by its own 20 ms timeout.
    EXPECT_ANY_THROW(c.client->async_request(Payload(kFailOp, {}), 20).get());  // no handler: times out
    net::ClientMetricsSnapshot m = c.client->metrics();
    EXPECT_EQ(m.requests.at("ok"), 1u);
    EXPECT_EQ(m.requests.at("timeout"), 1u);
    // Both the answered and the timed-out request are timed.
    EXPECT_EQ(m.request_latency.count, 2u);
    EXPECT_EQ(m.reconnects, 0u);

    e.server()->stop();
    ASSERT_TRUE(c.disconnected.take());
    // With the server stopped for good, every attempt fails, so the client stays in "reconnecting"
    // and its count keeps rising.
    ASSERT_TRUE(wait_until([&] { return c.client->metrics().reconnects >= 1; }));
    EXPECT_EQ(c.client->metrics().state, "reconnecting");
}

}  // namespace
}  // namespace Quorvane
