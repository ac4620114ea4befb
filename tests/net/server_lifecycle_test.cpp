// Running, stopping and destroying the server, including from its own
// thread, with peers in every state.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "common/bounded_wait.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

void expect_logic_error(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const LogicError& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

void expect_shutdown_close(nettest::RawPeer& peer) {
    std::optional<nettest::CloseInfo> close = peer.wait_close();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, 1001);
    EXPECT_EQ(close->reason, "Server shutdown");
}

TEST(ServerLifecycle, StopIsIdempotentAndFinal) {
    TestServer never_run;
    EXPECT_NO_THROW(never_run.server->stop());
    EXPECT_NO_THROW(never_run.server->stop());

    TestServer ts;
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    expect_logic_error([&] { ts.server->run(ts.port); }, "Server is already running.");
    ts.server->stop();
    expect_shutdown_close(peer.raw);
    EXPECT_NO_THROW(ts.server->stop());
    expect_logic_error([&] { ts.server->run(ts.port); }, "Server has been stopped.");
}

TEST(ServerLifecycle, RunReturnsOnceThePortIsBound) {
    TestServer ts;
    ts.start();
    // One attempt, no retry: the listening socket exists when run returns.
    const int fd = nettest::tcp_connect_loopback(ts.port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(ServerLifecycle, ListenFailureIsReportedAndRunCanBeRetried) {
    TestServer ts;
    // Occupy the port the way the server would bind it.
    int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(ts.port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    ::testing::internal::CaptureStderr();
    ts.server->run(ts.port);
    // run has waited for the bind, so the failure is already reported.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Server thread exception: "), std::string::npos);
    ::testing::internal::CaptureStderr();
    // The first thread ends on its own; then run may start a new one.
    const uint16_t second_port = nettest::free_port();
    const bool restarted = nettest::wait_until([&] {
        try {
            ts.server->run(second_port);
            return true;
        } catch (const LogicError&) {
            return false;
        }
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ::close(blocker);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(log.find("Server thread exception: "), std::string::npos) << log;

    SecurePeer peer(second_port);
    EXPECT_TRUE(peer.handshake());
}

TEST(ServerLifecycle, StopFromAHandlerReturnsWithoutJoining) {
    Mailbox<bool> returned;
    TestServer ts;
    ts.server->register_anon_op_handler(1, [&](net::connection_hdl, Payload) {
        ts.server->stop();
        returned.put(true);
    });
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send(Payload(1, {})));
    EXPECT_TRUE(returned.take().has_value());
    expect_shutdown_close(peer.raw);
    // The TestServer's destructor joins the thread from here.
}

TEST(ServerLifecycle, LastOwnerReleasedOnTheServerThread) {
    Mailbox<bool> dropped;
    std::mutex holder_mutex;
    auto holder = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
    std::weak_ptr<net::WsServerWrapper> weak = holder;
    const uint16_t port = nettest::free_port();
    holder->register_anon_op_handler(1, [&](net::connection_hdl, Payload) {
        std::shared_ptr<net::WsServerWrapper> last;
        {
            std::lock_guard<std::mutex> lock(holder_mutex);
            last = std::move(holder);
        }
        last.reset();
        dropped.put(true);
    });
    holder->run(port);
    SecurePeer peer(port);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send(Payload(1, {})));
    ASSERT_TRUE(dropped.take().has_value());
    // The server is destroyed once the handler's message is done; its
    // connections are closed and its thread winds down on its own.
    expect_shutdown_close(peer.raw);
    EXPECT_TRUE(nettest::wait_until([&] { return weak.expired(); }));
}

TEST(ServerLifecycle, StopDoesNotHangOnAPeerThatNeverUpgrades) {
    TestServer ts;
    ts.start();
    SecurePeer ready(ts.port);  // also shows the server is listening
    ASSERT_TRUE(ready.handshake());

    // A TCP connection that never sends its HTTP upgrade request.
    const int silent = nettest::tcp_connect_loopback(ts.port);
    ASSERT_GE(silent, 0);

    bounded::finishes_within("stop()", [&] { ts.server->stop(); }, nettest::WAIT);
    expect_shutdown_close(ready.raw);
    ::close(silent);
}

TEST(ServerLifecycle, StopFromAHandlerSendsWhatWasQueuedBeforeIt) {
    TestServer ts;
    ts.server->register_anon_op_handler(1, [&](net::connection_hdl hdl, Payload) {
        ts.server->send(hdl, Payload(2, {}));
        ts.server->stop();
    });
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send(Payload(1, {})));
    std::optional<Payload> sent = peer.receive();
    ASSERT_TRUE(sent.has_value()) << "the close overtook the frame queued before it";
    EXPECT_EQ(sent->op_code, 2);
    expect_shutdown_close(peer.raw);
}

TEST(ServerLifecycle, AThrowingCloseCallbackStillReleasesItsConnection) {
    Config config = Config::with_defaults();
    config.connection_limits.max_total = 1;
    TestServer ts(config);
    ts.server->set_on_close_callback([](net::connection_hdl) { throw std::runtime_error("callback failed"); });
    ts.start();
    for (int round = 0; round < 3; ++round) {
        // With the slot of an earlier connection still taken, the server
        // would refuse this one with "Max connections reached".
        SecurePeer peer(ts.port);
        ASSERT_TRUE(peer.handshake()) << "round " << round;
        peer.raw.abort();
        ASSERT_TRUE(nettest::wait_until([&] { return ts.server->session_count() == 0; })) << "round " << round;
    }
}

TEST(ServerLifecycle, StopClosesTheSocketsOfAConnectionThatNeverFinishedClosing) {
    TestServer ts;
    ts.start();
    // A TCP connection that never sends its HTTP upgrade request: stop gives
    // up waiting on it and stops the loop outright.
    const int silent = nettest::tcp_connect_loopback(ts.port);
    ASSERT_GE(silent, 0);
    SecurePeer ready(ts.port);  // the server has accepted the silent one too
    ASSERT_TRUE(ready.handshake());
    bounded::finishes_within("stop()", [&] { ts.server->stop(); }, nettest::WAIT);

    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the socket was left open";
    char byte = 0;
    EXPECT_LE(::read(silent, &byte, 1), 0);
    ::close(silent);
    // And the port is free for the next server.
    auto next = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
    next->run(ts.port);
    SecurePeer peer(ts.port);
    EXPECT_TRUE(peer.handshake());
    next->stop();
}

TEST(ServerLifecycle, StopFromACallerThreadClosesBusyConnectionsAsAShutdown) {
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    for (int round = 0; round < 10; ++round) {
        TestServer ts(config);
        ts.start();
        SecurePeer peer(ts.port);
        ASSERT_TRUE(peer.handshake());
        // Packets in flight while stop retires the connection must not be
        // taken for anything else (a hello, say, closing with "Handshake error").
        std::thread sender([&] {
            for (int i = 0; i < 300; ++i) {
                if (!peer.send(Payload(5, {}))) break;
            }
        });
        ts.server->stop();
        sender.join();
        expect_shutdown_close(peer.raw);
    }
}

}  // namespace
}  // namespace Quorvane
