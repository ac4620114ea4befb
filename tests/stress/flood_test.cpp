// One connection flooding the server is closed by the message rate limit,
// again and again as the flooder reconnects, while the well-behaved clients
// keep their round-trip latency. The latency bound is deliberately loose: it
// catches a server that stalls or starves others under a flood, not a slow
// machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol.hpp"
#include "stress_support.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::SecurePeer;
using namespace stress;

constexpr int kProbes = 20;
constexpr auto kProbePause = std::chrono::milliseconds(20);
constexpr auto kPhase = std::chrono::seconds(3);
// Five times the default burst allowance of 200 messages.
constexpr int kFloodBurst = 1000;
constexpr int kMaxFlooders = 2000;

enum class Phase { Before, During, Done };

struct Samples {
    std::mutex mutex;
    std::vector<double> before;
    std::vector<double> during;
};

struct FloodOutcome {
    int connections = 0;
    int closed_by_limit = 0;
    int dropped = 0;
    std::vector<std::string> other_endings;
};

// Opens one connection and sends echo requests as fast as it can, up to
// five times what the rate limit allows, while a reader takes whatever the
// server sends; returns how the connection ended. After a policy close the
// server ends the TCP connection right behind its close frame; a flooder
// that is still sending then gets a reset, which can discard the close frame
// before it is read: such an ending counts as dropped, not as a failure.
std::string flood_once(uint16_t port) {
    SecurePeer peer(port);
    if (!peer.handshake()) {
        return "handshake failed";
    }
    std::atomic<bool> closed{false};
    std::optional<nettest::CloseInfo> info;
    std::thread reader([&] {
        info = peer.raw.wait_close();
        closed = true;
    });
    const Payload request = protocol::build_request(e2e::text_payload(kEchoOp, "flood"), 1);
    for (int sent = 0; sent < kFloodBurst && !closed.load(); ++sent) {
        if (!peer.send(request)) {
            break;
        }
    }
    reader.join();
    return info ? std::to_string(info->code) + " " + info->reason : "ended without a close frame";
}

TEST(Flood, FloodingConnectionIsClosedWhileOthersKeepTheirLatency) {
    Samples samples;
    std::atomic<Phase> phase{Phase::Before};
    std::atomic<int> probe_failures{0};
    std::vector<std::unique_ptr<TestClient>> probes;
    EndToEnd e(load_config());
    install_echo_service(*e.server());
    ASSERT_TRUE(e.start());
    for (int i = 0; i < kProbes; ++i) {
        probes.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(e.join(*probes.back()));
    }

    auto probe = [&](int index) {
        net::WsClientWrapper& client = *probes[index]->client;
        for (uint64_t n = 0;; ++n) {
            const Phase now = phase.load();
            if (now == Phase::Done) {
                return;
            }
            const std::string text = "probe " + std::to_string(index) + ":" + std::to_string(n);
            const auto start = std::chrono::steady_clock::now();
            try {
                const Payload response = client.sync_request(e2e::text_payload(kEchoOp, text), 10000);
                const double ms = Millis(std::chrono::steady_clock::now() - start).count();
                if (e2e::first_text(response) != text) {
                    ++probe_failures;
                }
                std::lock_guard<std::mutex> lock(samples.mutex);
                (now == Phase::Before ? samples.before : samples.during).push_back(ms);
            } catch (const std::exception&) {
                ++probe_failures;
            }
            std::this_thread::sleep_for(kProbePause);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kProbes; ++i) {
        threads.emplace_back(probe, i);
    }

    std::this_thread::sleep_for(kPhase);  // the quiet baseline
    phase = Phase::During;
    FloodOutcome flood;
    const auto flood_until = std::chrono::steady_clock::now() + kPhase;
    while (std::chrono::steady_clock::now() < flood_until && flood.connections < kMaxFlooders) {
        ++flood.connections;
        const std::string ending = flood_once(e.ts.port);
        if (ending == "1008 Message rate limit exceeded") {
            ++flood.closed_by_limit;
        } else if (ending == "ended without a close frame") {
            ++flood.dropped;
        } else {
            flood.other_endings.push_back(ending);
        }
    }
    phase = Phase::Done;
    for (auto& t : threads) {
        t.join();
    }

    EXPECT_EQ(probe_failures.load(), 0);
    // Every flooder ended, almost all of them hearing why; none any other way.
    EXPECT_GT(flood.connections, 0);
    EXPECT_TRUE(flood.other_endings.empty()) << "first other ending: " << flood.other_endings.front();
    EXPECT_GE(flood.closed_by_limit, flood.connections * 3 / 4);
    ASSERT_GE(samples.before.size(), 100u);
    ASSERT_GE(samples.during.size(), 100u);

    const double p50_before = percentile(samples.before, 0.50);
    const double p99_before = percentile(samples.before, 0.99);
    const double p50_during = percentile(samples.during, 0.50);
    const double p99_during = percentile(samples.during, 0.99);
    std::printf("[stress] latency before flood: p50 %.2f ms, p99 %.2f ms (%zu samples)\n", p50_before, p99_before,
                samples.before.size());
    std::printf("[stress] latency during flood: p50 %.2f ms, p99 %.2f ms (%zu samples; %d flooding connections, "
                "%d closed with the rate-limit reason, %d dropped before reading it)\n",
                p50_during, p99_during, samples.during.size(), flood.connections, flood.closed_by_limit, flood.dropped);
    EXPECT_LT(p99_during, 20.0 * p99_before + 100.0);
    EXPECT_LT(p50_during, 20.0 * p50_before + 50.0);
    probes.clear();
}

}  // namespace
}  // namespace Quorvane
