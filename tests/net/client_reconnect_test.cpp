// Automatic reconnection of a client: after a server restart on the same port
// the client is ready again within the backoff bound and its requests work;
// every change is reported; final refusals, exhausted attempts, a first
// connect that fails and disconnect() all end the reconnecting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/exceptions.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using State = net::WsClientWrapper::ConnectionState;
using Kind = State::Kind;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoOp = 0x0C01;
constexpr uint32_t kMaxDelay = 400;

Config reconnecting(uint32_t max_attempts = 0) {
    Config config = Config::with_defaults();
    config.reconnect.enabled = true;
    config.reconnect.initial_delay_ms = 100;
    config.reconnect.max_delay_ms = kMaxDelay;
    config.reconnect.max_attempts = max_attempts;
    return config;
}

// A server that echoes kEchoOp requests, on a chosen port.
struct EchoServer : EndToEnd {
    explicit EchoServer(uint16_t port, Config config = Config::with_defaults()) : EndToEnd(std::move(config)) {
        ts.port = port;
        server()->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
            return PayloadBuilder(kEchoOp).add_param(reader.read_param_bytes()).build();
        });
    }
};

// A client whose state changes are recorded.
struct ReconnectingClient : TestClient {
    nettest::Mailbox<State> states;
    explicit ReconnectingClient(Config config) : TestClient(std::nullopt, std::move(config)) {
        client->set_on_state_callback([this](const State& state) { states.put(state); });
    }
    // The client goes first: its thread may still report a state into
    // `states`, which is destroyed before the base class releases the client.
    ~ReconnectingClient() { nettest::release_client(client); }
    ReconnectingClient(const ReconnectingClient&) = delete;
    ReconnectingClient& operator=(const ReconnectingClient&) = delete;
    // The next state of `kind`, skipping others; nothing after the wait.
    std::optional<State> next(Kind kind, std::chrono::milliseconds wait = nettest::WAIT) {
        const auto deadline = Clock::now() + wait;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<State> state = states.take(left);
            if (!state || state->kind == kind) return state;
        }
    }
};

std::string echo(net::WsClientWrapper& client, const std::string& text) {
    return e2e::first_text(client.sync_request(e2e::text_payload(kEchoOp, text), 10000));
}

TEST(ClientReconnect, ReadyAgainAfterAServerRestartOnTheSamePortAndRequestsWork) {
    const uint16_t port = nettest::free_port();
    ReconnectingClient c(reconnecting());
    {
        EchoServer first(port);
        ASSERT_TRUE(first.start());
        c.client->connect(first.uri(), nettest::WAIT);
        ASSERT_TRUE(c.next(Kind::ready).has_value());
        EXPECT_EQ(echo(*c.client, "before"), "before");
        first.server()->stop();

        const auto lost = c.states.take();
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(lost->kind, Kind::disconnected);
        EXPECT_EQ(lost->reason, "Closed by the server (1001 Server shutdown)");
        const auto retry = c.states.take();
        ASSERT_TRUE(retry.has_value());
        EXPECT_EQ(retry->kind, Kind::reconnecting);
        EXPECT_EQ(retry->attempt, 1u);
        EXPECT_LE(retry->delay.count(), 100);
        // At least one attempt finds nothing listening.
        const auto refused = c.next(Kind::disconnected);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->reason, "Server unreachable: Connection refused");
    }
    EchoServer second(port);
    ASSERT_TRUE(second.start());
    const auto restarted = Clock::now();
    ASSERT_TRUE(c.next(Kind::ready).has_value());
    // The backoff never waits longer than its maximum delay; the rest is
    // room for a loaded machine.
    EXPECT_LE(Clock::now() - restarted, std::chrono::milliseconds(kMaxDelay) + std::chrono::seconds(3));
    EXPECT_EQ(c.ready.size(), 2u);
    EXPECT_EQ(echo(*c.client, "after"), "after");
}

TEST(ClientReconnect, FinalRefusalIsNotRetried) {
    const uint16_t port = nettest::free_port();
    ReconnectingClient c(reconnecting());
    c.client->set_client_identity(nettest::identity_keypair(1));
    std::atomic<bool> admit{true};
    {
        EchoServer first(port);
        first.server()->set_client_identity_handler([&](net::connection_hdl, PublicKey) { return admit.load(); });
        ASSERT_TRUE(first.start());
        c.client->connect(first.uri(), nettest::WAIT);
        admit = false;
        first.server()->stop();
        ASSERT_TRUE(c.next(Kind::reconnecting).has_value());
    }
    EchoServer second(port);
    second.server()->set_client_identity_handler([&](net::connection_hdl, PublicKey) { return admit.load(); });
    ASSERT_TRUE(second.start());
    const auto gave_up = c.next(Kind::gave_up);
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_EQ(gave_up->reason, "Closed by the server (1008 Identity rejected)");
    // Nothing follows: no further attempt is made.
    EXPECT_FALSE(c.states.take(std::chrono::milliseconds(2 * kMaxDelay)).has_value());
}

TEST(ClientReconnect, GivesUpAfterTheConfiguredAttempts) {
    const uint16_t port = nettest::free_port();
    ReconnectingClient c(reconnecting(2));
    {
        EchoServer server(port);
        ASSERT_TRUE(server.start());
        c.client->connect(server.uri(), nettest::WAIT);
    }
    const auto gave_up = c.next(Kind::gave_up);
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_EQ(gave_up->reason, "No connection after 2 attempts; last: Server unreachable: Connection refused");
}

TEST(ClientReconnect, AFirstConnectThatFailsIsNotRetried) {
    ReconnectingClient c(reconnecting());
    EXPECT_THROW(c.client->connect("ws://127.0.0.1:" + std::to_string(nettest::free_port()), nettest::WAIT),
                 ServerUnreachable);
    const auto state = c.states.take();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->kind, Kind::disconnected);
    EXPECT_FALSE(c.states.take(std::chrono::milliseconds(2 * kMaxDelay)).has_value());
}

TEST(ClientReconnect, DisconnectStopsReconnecting) {
    const uint16_t port = nettest::free_port();
    ReconnectingClient c(reconnecting());
    {
        EchoServer first(port);
        ASSERT_TRUE(first.start());
        c.client->connect(first.uri(), nettest::WAIT);
    }
    ASSERT_TRUE(c.next(Kind::reconnecting).has_value());
    c.client->disconnect();
    const std::size_t reported = c.states.size();
    EchoServer second(port);
    ASSERT_TRUE(second.start());
    EXPECT_FALSE(c.next(Kind::ready, std::chrono::milliseconds(3 * kMaxDelay)).has_value());
    EXPECT_EQ(c.ready.size(), 1u);
    // An attempt already under way when disconnect came may still report its end.
    EXPECT_LE(c.states.size(), reported + 1);
}

TEST(ClientReconnect, WithoutReconnectTheLossIsReportedOnce) {
    const uint16_t port = nettest::free_port();
    ReconnectingClient c(Config::with_defaults());
    {
        EchoServer server(port);
        ASSERT_TRUE(server.start());
        c.client->connect(server.uri(), nettest::WAIT);
    }
    ASSERT_TRUE(c.next(Kind::ready).has_value());
    const auto lost = c.states.take();
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->kind, Kind::disconnected);
    EXPECT_FALSE(c.states.take(std::chrono::milliseconds(2 * kMaxDelay)).has_value());
}

}  // namespace
}  // namespace Quorvane
