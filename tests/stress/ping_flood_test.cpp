// A soak of peers that flood frames carrying no message of their own and
// never read: pings, pongs and endless empty continuation frames, before the
// hello and after it, wave after wave for QUORVANE_STRESS_SECONDS (at most
// 30 s), against a server at the default message rate and one with the rate
// off. The server's memory stays bounded during the floods and comes back
// once the peers are gone, it holds nothing of them, and an honest client
// beside them is answered throughout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core/protocol.hpp"
#include "net/net_test_util.hpp"
#include "stress_support.hpp"

namespace Quorvane {
namespace {

using nettest::RawPeer;
using nettest::SecurePeer;

// AddressSanitizer holds freed memory back (its quarantine) and adds its
// own, so the resident size says nothing about the server there; the memory
// bounds are checked in the optimised pass, the rest in both.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_UNDER_ASAN 1
#endif
#endif

constexpr int FLOODERS = 8;
constexpr std::size_t MiB = 1024 * 1024;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 64 KiB of one kind of frame; continuation frames follow an unfinished
// binary frame.
Bytes flood_bytes(int kind) {
    Bytes out;
    if (kind == 2) {
        const Bytes start = RawPeer::frame_bytes(nettest::OP_BINARY, Bytes(), false);
        out.insert(out.end(), start.begin(), start.end());
    }
    const Bytes one = kind == 0   ? RawPeer::frame_bytes(nettest::OP_PING, Bytes(125, 0x70))
                      : kind == 1 ? RawPeer::frame_bytes(nettest::OP_PONG, Bytes(16, 0x71))
                                  : RawPeer::frame_bytes(0x0, Bytes(), false);
    while (out.size() < 64 * 1024) out.insert(out.end(), one.begin(), one.end());
    return out;
}

void soak(const Config& config, int seconds) {
    nettest::TestServer ts(config);
    stress::install_echo_service(*ts.server);
    ts.start();
    SecurePeer honest(ts.port);
    ASSERT_TRUE(honest.handshake());
    auto ask = [&](uint32_t id) {
        const auto begin = std::chrono::steady_clock::now();
        const Payload request =
            protocol::build_request(PayloadBuilder(stress::kEchoOp).add_param(stress::bytes_of("hi")).build(), id);
        if (!honest.send(request)) return -1.0;
        std::optional<Payload> answer = honest.receive();
        if (!answer || protocol::parse_response(*answer).request_id != id) return -1.0;
        return stress::Millis(std::chrono::steady_clock::now() - begin).count();
    };
    ASSERT_GE(ask(0), 0.0);
    const std::size_t start_rss = resident_bytes();
    std::size_t peak_rss = start_rss;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> flooding{true};
    std::atomic<long> frames_written{0};
    std::vector<std::thread> flooders;
    for (int f = 0; f < FLOODERS; ++f) {
        flooders.emplace_back([&, f] {
            const Bytes wire = flood_bytes(f % 3);
            while (flooding.load()) {
                SecurePeer peer(ts.port);
                if (!peer.raw.ok()) continue;
                if (f % 2 == 1 && !peer.handshake()) continue;
                // Writes until the server closes, or for a second when it
                // does not (no rate limit); never reads. A write the server
                // no longer reads blocks, so the socket is shut from here.
                const auto wave_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                std::thread stopper([&peer, wave_end, &flooding] {
                    while (flooding.load() && std::chrono::steady_clock::now() < wave_end) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    peer.raw.shutdown_both();
                });
                while (peer.raw.send_bytes(wire)) frames_written += static_cast<long>(wire.size());
                stopper.join();
            }
        });
    }
    std::vector<double> latencies;
    uint32_t id = 1;
    while (std::chrono::steady_clock::now() < until) {
        const double ms = ask(id++);
        ASSERT_GE(ms, 0.0) << "the honest client was not answered";
        latencies.push_back(ms);
        peak_rss = std::max(peak_rss, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flooding = false;
    for (std::thread& t : flooders) t.join();

    // The server may still be reading what the flooders left in its socket
    // buffers before it sees them gone.
    EXPECT_TRUE(nettest::wait_until([&] { return ts.server->session_count() == 1; }, std::chrono::seconds(60)))
        << "flooders left " << ts.server->session_count() - 1 << " sessions";
    // Freed memory may stay with the allocator for a moment; allow it a few
    // seconds to come back.
    std::size_t end_rss = resident_bytes();
    for (int i = 0; i < 50 && end_rss > start_rss + 32 * MiB; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        end_rss = resident_bytes();
    }
    std::printf("rate %s: %ld flood bytes written, RSS start %zu MiB, peak %zu MiB, end %zu MiB; "
                "honest request p50 %.2f ms, p99 %.2f ms over %zu requests\n",
                config.rate_limit.enabled ? "on" : "off", frames_written.load(), start_rss / MiB, peak_rss / MiB,
                end_rss / MiB, stress::percentile(latencies, 0.5), stress::percentile(latencies, 0.99),
                latencies.size());
#ifndef QUORVANE_UNDER_ASAN
    EXPECT_LT(peak_rss, start_rss + 128 * MiB) << "the floods grew the server without bound";
    EXPECT_LT(end_rss, start_rss + 32 * MiB) << "the memory stayed after the flooders were gone";
#endif
    EXPECT_LT(stress::percentile(latencies, 0.99), 1000.0);
}

TEST(PingFlood, NonReadingFloodersCostBoundedMemoryAndOthersAreServed) {
    const int seconds = std::min(30, stress::run_seconds(30));
    Config limited = stress::load_config();  // the default message rate
    soak(limited, (seconds + 1) / 2);
    Config unlimited = stress::load_config();
    unlimited.rate_limit.enabled = false;
    soak(unlimited, (seconds + 1) / 2);
}

}  // namespace
}  // namespace Quorvane
