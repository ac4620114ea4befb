// stop while clients are busy: it returns, every request the server was
// waiting on ends with "Server is stopping" (or, for a connection that
// closed first, "Client disconnected"), and no future is left hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_wait.hpp"
#include "stress_support.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::SecurePeer;
using nettest::WAIT;
using namespace stress;

// Twenty silent peers with five requests each give the 100 pending requests asserted before the
// load starts.
constexpr int kBusyClients = 20;
constexpr int kSilentPeers = 20;
constexpr int kRequestsPerPeer = 5;

TEST(StopUnderLoad, CompletesEveryPendingRequestAndReturns) {
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<net::connection_hdl> client_hdls;
    std::vector<std::unique_ptr<SecurePeer>> peers;
    std::mutex asked_mutex;
    std::vector<std::future<Payload>> asked;  // server-to-client requests made under load
    std::atomic<uint64_t> answered{0};
    std::atomic<bool> done{false};
    EndToEnd e(load_config());
    install_echo_service(*e.server());
    ASSERT_TRUE(e.start());

    for (int i = 0; i < kBusyClients; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        // Echoes the request's first parameter back, so a server request answered before stop
        // carries "ask", as checked after stop.
        clients.back()->client->register_request_handler(kAskOp, [](PayloadReader& reader) {
            return PayloadBuilder(kAskOp).add_param(reader.read_param_bytes()).build();
        });
        std::optional<net::connection_hdl> hdl = e.join(*clients.back());
        ASSERT_TRUE(hdl);
        client_hdls.push_back(*hdl);
    }
    // Peers that never answer: their requests can only end through stop.
    std::vector<std::future<Payload>> unanswered;
    for (int i = 0; i < kSilentPeers; ++i) {
        peers.push_back(std::make_unique<SecurePeer>(e.ts.port));
        ASSERT_TRUE(peers.back()->handshake());
        ASSERT_TRUE(peers.back()->send(Payload(e2e::kHelloOp, {})));
        // The server's handle for the peer whose hello was just sent; the server's requests to it
        // are addressed by this handle.
        std::optional<net::connection_hdl> hdl = e.anonymous.take();
        ASSERT_TRUE(hdl);
        for (int n = 0; n < kRequestsPerPeer; ++n) {
            unanswered.push_back(e.server()->async_request(*hdl, e2e::text_payload(kAskOp, "never answered"), 60000));
        }
    }
    // Only the silent peers' requests are pending here, since nothing has been asked of the busy
    // clients yet.
    ASSERT_EQ(e.server()->pending_request_count(), static_cast<std::size_t>(kSilentPeers * kRequestsPerPeer));

    // Clients requesting and the server asking them, until stop returns.
    std::vector<std::thread> load;
    for (int i = 0; i < kBusyClients; ++i) {
        load.emplace_back([&, i] {
            while (!done.load()) {
                try {
                    // The two-second timeout bounds how long a request lost during stop can hold
                    // this thread before it checks done again.
                    clients[i]->client->sync_request(e2e::text_payload(kEchoOp, "busy"), 2000);
                    ++answered;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // stopped: nothing to pace against
                }
            }
        });
    }
    // Server-side asker that rotates over the busy clients' handles; every future it gets is kept
    // under the mutex so each can be checked after stop.
    load.emplace_back([&] {
        for (std::size_t n = 0; !done.load(); ++n) {
            try {
                std::future<Payload> f = e.server()->async_request(client_hdls[n % client_hdls.size()],
                                                                   e2e::text_payload(kAskOp, "ask"), 60000);
                std::lock_guard<std::mutex> lock(asked_mutex);
                asked.push_back(std::move(f));
            } catch (const LogicError&) {
                // The session is already gone: nothing is pending for it.
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Waits for 500 echo answers so that stop meets a server under real load, not an idle one.
    ASSERT_TRUE(nettest::wait_until([&] { return answered.load() >= 500; })) << "load never got going";

    const auto stop_began = std::chrono::steady_clock::now();
    // stop must return within 30 seconds even while all load threads keep sending.
    bounded::finishes_within("stop() under load", [&] { e.server()->stop(); }, std::chrono::seconds(30));
    std::printf("[stress] stop returned after %.0f ms with %llu requests answered under load\n",
                Millis(std::chrono::steady_clock::now() - stop_began).count(),
                static_cast<unsigned long long>(answered.load()));
    // Set only after stop has returned, so the load runs through the whole of stop; each thread
    // exits at its next check.
    done = true;
    for (auto& t : load) {
        t.join();
    }

    // These peers stay connected and never answer, so stop is the only thing that can end their
    // requests.
    for (auto& f : unanswered) {
        ASSERT_EQ(f.wait_for(WAIT), std::future_status::ready);
        EXPECT_EQ(e2e::error_of<RuntimeError>([&] { f.get(); }), "Server is stopping");
    }
    std::size_t completed = 0;
    // Each server request either got its echo before stop or failed with one of the two reasons;
    // the ready check catches any future left hanging.
    for (auto& f : asked) {
        ASSERT_EQ(f.wait_for(WAIT), std::future_status::ready) << "request " << completed << " never ended";
        try {
            EXPECT_EQ(e2e::first_text(f.get()), "ask");
        } catch (const RuntimeError& error) {
            const std::string what = error.what();
            EXPECT_TRUE(what == "Server is stopping" || what == "Client disconnected") << what;
        }
        ++completed;
    }
    // Shows the asker made at least one request, so the loop above checked something.
    EXPECT_GT(completed, 0u);
    EXPECT_EQ(e.server()->pending_request_count(), 0u);
    EXPECT_EQ(e.server()->session_count(), 0u);
    // clients was declared before e, so without this e would be destroyed first; clearing here
    // destroys the clients while the server still exists.
    clients.clear();
}

}  // namespace
}  // namespace Quorvane
