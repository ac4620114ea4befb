// Races in the server a few instructions wide, each reached on demand: a test
// hook (net/test_hooks.hpp) holds or steers a thread at the point that
// matters, so each case takes the path it is about on every run.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/bounded_wait.hpp"
#include "hook_set.hpp"
#include "net/test_hooks.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::HookSet;
using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

// What the hooks act on: they are plain functions, so they reach the test's
// objects through these.
net::WsServerWrapper* g_server = nullptr;
SecurePeer* g_peer = nullptr;

// ---- a request to a connection retired between registering and sending ----

struct RetiredBeforeSending {
    const char* name;
    net::test_hooks::ConnectionHook retire;
    const char* reason;
};

void stop_the_server(const net::connection_hdl&) { g_server->stop(); }

void lose_the_peer(const net::connection_hdl&) {
    g_peer->raw.abort();
    // The close retires the connection on the server thread.
    ASSERT_TRUE(nettest::wait_until([] { return g_server->session_count() == 0; }));
}

void PrintTo(const RetiredBeforeSending& c, std::ostream* os) { *os << c.name; }

class RequestToARetiredConnection : public ::testing::TestWithParam<RetiredBeforeSending> {};

TEST_P(RequestToARetiredConnection, EndsWithTheRetirementsReason) {
    Mailbox<net::connection_hdl> opened;
    TestServer ts;
    ts.server->set_on_open_callback([&](net::connection_hdl hdl) { opened.put(hdl); });
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());
    const std::optional<net::connection_hdl> hdl = opened.take();
    ASSERT_TRUE(hdl.has_value());
    g_server = ts.server.get();
    g_peer = &peer;

    HookSet<net::test_hooks::ConnectionHook> hook(net::test_hooks::request_registered, GetParam().retire);
    std::future<Payload> answer;
    try {
        answer = ts.server->async_request(*hdl, Payload(0x0A01, {}), 0);
    } catch (const std::exception& e) {
        FAIL() << "the request threw instead of ending with the retirement's reason: " << e.what();
    }
    EXPECT_EQ(bounded::failure_of<RuntimeError>(answer), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(ServerNarrowRaces, RequestToARetiredConnection,
                         ::testing::Values(RetiredBeforeSending{"ByStop", stop_the_server, "Server is stopping"},
                                           RetiredBeforeSending{"ByItsClose", lose_the_peer, "Client disconnected"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the idle close and frames queued just before it ----

constexpr uint16_t kLastWord = 0x0A02;

void send_a_last_word(const net::connection_hdl& hdl) { g_server->send(hdl, Payload(kLastWord, {})); }

TEST(ServerNarrowRaces, AnIdleCloseSendsWhatWasQueuedBeforeIt) {
    Config config = Config::with_defaults();
    config.timeouts.idle_ms = 200;
    config.timeouts.check_interval_ms = 50;
    TestServer ts(config);
    g_server = ts.server.get();
    // The sweep queues a frame on the server thread right before it closes
    // the idle connection, ahead of the flush that frame asked for.
    HookSet<net::test_hooks::ConnectionHook> hook(net::test_hooks::before_idle_close, send_a_last_word);
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());

    const std::optional<Payload> last = peer.receive();
    ASSERT_TRUE(last.has_value()) << "the idle close overtook the frame queued before it";
    EXPECT_EQ(last->op_code, kLastWord);
    const std::optional<nettest::CloseInfo> close = peer.raw.wait_close();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, 1008);
    EXPECT_EQ(close->reason, "Idle timeout");
}

// ---- a loop stopped outright frees its transport ----

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

std::promise<void>* g_loop_stopped = nullptr;

void note_loop_stopped() { g_loop_stopped->set_value(); }

TEST(ServerNarrowRaces, ALoopStoppedOutrightWithAShutdownStillQueuedFreesItsTransport) {
    {
        // Whatever the library opens once per process is open before counting.
        TestServer warm_up;
        warm_up.start();
        SecurePeer peer(warm_up.port);
        ASSERT_TRUE(peer.handshake());
    }
    const std::size_t before = open_descriptors();
    {
        std::promise<void> loop_stopped;
        std::shared_future<void> stopped = loop_stopped.get_future().share();
        g_loop_stopped = &loop_stopped;
        HookSet<net::test_hooks::Hook> hook(net::test_hooks::loop_stopped_outright, note_loop_stopped);

        std::promise<void> entered;
        auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
        // The handler holds the server thread until stop has given up on the
        // grace period and stopped the loop: the shutdown stop posted is
        // still queued when the loop ends, and never runs.
        server->register_anon_op_handler(1, [&](net::connection_hdl, Payload) {
            entered.set_value();
            stopped.wait_for(bounded::kLimit);
        });
        const uint16_t port = nettest::free_port();
        server->run(port);
        SecurePeer peer(port);
        ASSERT_TRUE(peer.handshake());
        ASSERT_TRUE(peer.send(Payload(1, {})));
        std::future<void> handling = entered.get_future();
        ASSERT_EQ(handling.wait_for(bounded::kLimit), std::future_status::ready);

        bounded::finishes_within("stop()", [&] { server->stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "stop never stopped the loop outright, so this case checked nothing";
        server.reset();
    }
    // The transport owns the event loop's descriptors; a queued task that
    // kept it alive would keep them open for good.
    EXPECT_EQ(open_descriptors(), before) << "the stopped server's transport was never freed";
}

}  // namespace
}  // namespace Quorvane
