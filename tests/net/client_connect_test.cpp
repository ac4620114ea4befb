// Connecting in one call: connect with a time limit returns once the client
// is ready, or disconnects and throws a distinct error for each way the
// attempt can fail; begin_connect reports the same outcome once, through a
// callback.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <string>

#include "client_fake_server.hpp"
#include "core/exceptions.hpp"
#include "end_to_end_fixture.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace {

using nettest::error_of;
using test::ClientHarness;
using test::FakeServer;
using test::payload_of;

// Reuses the shared wait from the test helpers wherever a connect should finish well within the
// limit.
constexpr std::chrono::milliseconds kLimit = test::kWait;

// A local URI on a port from test::unused_port, so the connection is refused.
std::string unused_uri() { return "ws://127.0.0.1:" + std::to_string(test::unused_port()); }

// The fake server holds back its hello, so the client is left waiting partway through the
// handshake.
FakeServer::Options holding_hello() {
    FakeServer::Options options;
    options.hold_hello = true;
    return options;
}

TEST(ClientTimedConnect, ReturnsReadyAfterTheReadyCallback) {
    FakeServer server;
    ClientHarness harness;
    // connect blocks until ready; the ready callback has already run once when it returns, so send
    // can follow at once.
    harness.client->connect(server.uri(), kLimit);
    EXPECT_EQ(harness.ready.size(), 1u);
    harness.client->send(payload_of(7, "after connect"));
    auto sent = server.payloads().pop();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, payload_of(7, "after connect"));
}

TEST(ClientTimedConnect, NothingListeningIsUnreachable) {
    ClientHarness harness;
    // With nothing listening, the error carries the operating system's refusal text.
    const std::string error = error_of<ServerUnreachable>([&] { harness.client->connect(unused_uri(), kLimit); });
    EXPECT_EQ(error, "Server unreachable: Connection refused");
    // The failure was also reported as usual, before connect returned.
    EXPECT_EQ(harness.disconnected.size(), 1u);
    EXPECT_EQ(harness.ready.size(), 0u);
}

TEST(ClientTimedConnect, HelloThatDoesNotVerifyIsAVerificationError) {
    FakeServer::Options options;
    options.forge_signature = true;
    FakeServer server(options);
    ClientHarness harness;
    // stderr is captured and thrown away around the failing connect.
    testing::internal::CaptureStderr();
    const std::string error =
        error_of<ServerVerificationError>([&] { harness.client->connect(server.uri(), kLimit); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Server verification failed: Server's signature for its ephemeral key is invalid.");
    EXPECT_EQ(harness.ready.size(), 0u);
    // After rejecting the server, the client closes with code 1001.
    auto code = server.closes().pop();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1001);
}

TEST(ClientTimedConnect, ServerClosingBeforeTheHandshakeIsARefusalWithItsCodeAndReason) {
    FakeServer server(holding_hello());
    ClientHarness harness;
    // The close must come from another thread while connect blocks; waiting for the client's hello
    // makes the refusal arrive mid-handshake.
    auto closer = std::async(std::launch::async, [&server] {
        if (server.hellos().pop()) {
            server.close(1008, "Not today");
        }
    });
    try {
        harness.client->connect(server.uri(), kLimit);
        ADD_FAILURE() << "connect returned";
    } catch (const ServerRefused& e) {
        EXPECT_EQ(e.code(), 1008);
        EXPECT_EQ(e.reason(), "Not today");
        EXPECT_STREQ(e.what(), "Server refused the connection (1008 Not today)");
    }
    // get waits for the closer to finish and rethrows anything it threw.
    closer.get();
    EXPECT_EQ(harness.disconnected.size(), 1u);
}

TEST(ClientTimedConnect, AServerAtCapacityRefusesWithItsReason) {
    Config config = Config::with_defaults();
    // With max_total 1 the first client fills the server, so the second is refused with 1008 and
    // the server's reason.
    config.connection_limits.max_total = 1;
    e2e::EndToEnd e(config);
    ASSERT_TRUE(e.start());
    e2e::TestClient first;
    ASSERT_TRUE(e.join(first));
    e2e::TestClient refused;
    try {
        refused.client->connect(e.uri(), kLimit);
        ADD_FAILURE() << "connect returned";
    } catch (const ServerRefused& e) {
        EXPECT_EQ(e.code(), 1008);
        EXPECT_EQ(e.reason(), "Max connections reached");
    }
}

TEST(ClientTimedConnect, NoHandshakeWithinTheLimitTimesOutAndDisconnects) {
    FakeServer server(holding_hello());
    ClientHarness harness;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = error_of<ConnectTimeout>(
        [&] { harness.client->connect(server.uri(), std::chrono::milliseconds(200)); });
    EXPECT_EQ(error, "Connect timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The client closed the connection it gave up on; a close the
    // application caused is not reported through the disconnect callback.
    auto code = server.closes().pop();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1001);
    EXPECT_EQ(harness.disconnected.size(), 0u);
    // And it can connect again.
    FakeServer second;
    // A fresh connect on the same client still succeeds after the timeout.
    EXPECT_TRUE(harness.connect(second.uri()));
}

TEST(ClientTimedConnect, ErrorsStillMatchTheirGeneralKinds) {
    ClientHarness harness;
    // The specific errors can also be caught as RuntimeError and TimeoutError.
    EXPECT_NE(error_of<RuntimeError>([&] { harness.client->connect(unused_uri(), kLimit); }), "<no exception>");
    FakeServer server(holding_hello());
    EXPECT_EQ(error_of<TimeoutError>([&] { harness.client->connect(server.uri(), std::chrono::milliseconds(50)); }),
              "Connect timed out");
}

TEST(ClientTimedConnect, RefusesLimitsThatAreNotPositiveAndUnusableUris) {
    ClientHarness harness;
    // A zero limit is rejected as InvalidArgument before any connection is tried, which is why no
    // disconnect is reported.
    EXPECT_EQ(error_of<InvalidArgument>([&] { harness.client->connect(unused_uri(), std::chrono::milliseconds(0)); }),
              "Connect timeout must be positive.");
    // The unparsable URI error must start with this prefix; rfind at position 0 checks only the
    // prefix.
    EXPECT_EQ(error_of<RuntimeError>([&] { harness.client->connect("not a uri", kLimit); })
                  .rfind("Could not create connection: ", 0),
              0u);
    EXPECT_EQ(harness.disconnected.size(), 0u);
}

TEST(ClientBeginConnect, ReportsReadyOnceAndNothingForTheLaterClose) {
    FakeServer server;
    test::Inbox<std::exception_ptr> outcomes;  // outlives the client that fills it
    ClientHarness harness;
    // On success the callback gets a null exception_ptr, exactly once.
    harness.client->begin_connect(server.uri(), [&outcomes](std::exception_ptr error) { outcomes.push(error); });
    auto outcome = outcomes.pop();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, nullptr);
    EXPECT_EQ(harness.ready.size(), 1u);
    // The later close goes to the disconnect callback, never to the outcome callback.
    server.close(1000, "bye");
    ASSERT_TRUE(harness.disconnected.pop().has_value());
    harness.client->disconnect();
    EXPECT_EQ(outcomes.size(), 0u);
}

TEST(ClientBeginConnect, DisconnectBeforeTheHandshakeEndsTheAttempt) {
    FakeServer server(holding_hello());
    test::Inbox<std::exception_ptr> outcomes;  // outlives the client that fills it
    ClientHarness harness;
    harness.client->begin_connect(server.uri(), [&outcomes](std::exception_ptr error) { outcomes.push(error); });
    ASSERT_TRUE(server.hellos().pop().has_value());
    // Disconnecting while the hello is held ends the attempt, and the callback gets a RuntimeError
    // reading "Client disconnected".
    harness.client->disconnect();
    auto outcome = outcomes.pop();
    ASSERT_TRUE(outcome.has_value() && *outcome);
    EXPECT_EQ(error_of<RuntimeError>([&] { std::rethrow_exception(*outcome); }), "Client disconnected");
    EXPECT_EQ(outcomes.size(), 0u);
}

TEST(ClientBeginConnect, ANewConnectEndsTheEarlierAttempt) {
    FakeServer held(holding_hello());
    FakeServer server;
    test::Inbox<std::exception_ptr> first;
    ClientHarness harness;
    harness.client->begin_connect(held.uri(), [&first](std::exception_ptr error) { first.push(error); });
    ASSERT_TRUE(held.hellos().pop().has_value());
    // A blocking connect to a second server ends the pending attempt, which reports "Client
    // disconnected" through its own callback.
    harness.client->connect(server.uri(), kLimit);
    auto outcome = first.pop();
    ASSERT_TRUE(outcome.has_value() && *outcome);
    EXPECT_EQ(error_of<RuntimeError>([&] { std::rethrow_exception(*outcome); }), "Client disconnected");
}

TEST(ClientBeginConnect, UnusableUriThrowsAtOnceAndNeverCallsBack) {
    ClientHarness harness;
    bool called = false;
    EXPECT_NE(error_of<RuntimeError>(
                  [&] { harness.client->begin_connect("not a uri", [&called](std::exception_ptr) { called = true; }); }),
              "<no exception>");
    // The bad URI threw from begin_connect itself; this later disconnect shows no callback was
    // kept to fire afterwards.
    harness.client->disconnect();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace Quorvane
