// A soak of attacks on the server's descriptors, for QUORVANE_STRESS_SECONDS
// (at most 60 s): waves of connections that never upgrade, from one address
// and from several, against servers in child processes with a limit of 1024
// descriptors, one with the default pending bounds and one without any (so
// every wave runs the process out of descriptors). After every wave the
// server must serve an honest client at once, its descriptors must come back,
// and what it wrote and the CPU it spent must stay small.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "net/descriptor_limit.hpp"
#include "net/hostile_peers.hpp"

namespace Quorvane {
namespace {

using hostile::Clock;
using hostile::Flood;
using nettest::SecurePeer;

int soak_seconds() {
    const char* text = std::getenv("QUORVANE_STRESS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 20;
    return std::clamp(seconds, 1, 60);
}

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

struct SoakCase {
    const char* name;
    bool pending_bounds;
    int addresses;  // attacking addresses, 127.0.0.2 onwards
};

class DescriptorSoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(DescriptorSoak, ServerRecoversAfterEveryWave) {
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("quorvane-soak-" + std::to_string(::getpid()) + ".log"))
                                .string();
    // This process holds the waves' sockets: more than a default soft limit.
    ASSERT_GE(net::raise_descriptor_limit(), 4096u);
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    config.connection_limits.enabled = GetParam().pending_bounds;
    hostile::LimitedServer child(1024, log, config);
    ASSERT_GT(child.pid, 0);
    {
        SecurePeer first(child.port);
        ASSERT_TRUE(first.handshake());
    }
    const std::size_t idle_descriptors = open_descriptors(child.pid);
    const long ticks_start = hostile::cpu_ticks(child.pid);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(soak_seconds());
    int waves = 0;
    long held_ticks = 0;
    double held_seconds = 0;
    std::chrono::milliseconds worst_connect{0};
    while (Clock::now() < end) {
        {
            std::vector<std::unique_ptr<Flood>> floods;
            for (int a = 0; a < GetParam().addresses; ++a) {
                const std::string address = "127.0.0." + std::to_string(2 + a);
                floods.push_back(std::make_unique<Flood>(child.port, 1200 / GetParam().addresses, "", address));
            }
            // Held for a while: a server retrying accepts that cannot
            // succeed would spin through all of it.
            const long held_from = hostile::cpu_ticks(child.pid);
            const auto hold_start = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            held_ticks += hostile::cpu_ticks(child.pid) - held_from;
            held_seconds += std::chrono::duration<double>(Clock::now() - hold_start).count();
            if (GetParam().pending_bounds && GetParam().addresses == 1) {
                // One address cannot take the server from others.
                const auto before = Clock::now();
                SecurePeer during(child.port);
                EXPECT_TRUE(during.handshake()) << "wave " << waves;
                worst_connect = std::max(worst_connect, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            Clock::now() - before));
            }
        }
        // The wave is gone: the server serves at once, whatever it went through.
        const auto before = Clock::now();
        SecurePeer after(child.port);
        ASSERT_TRUE(after.handshake()) << "wave " << waves;
        worst_connect =
            std::max(worst_connect, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before));
        ++waves;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu = static_cast<double>(hostile::cpu_ticks(child.pid) - ticks_start) / ticks_per_second;
    const double held_cpu = static_cast<double>(held_ticks) / ticks_per_second;
    const std::size_t lines = hostile::line_count(log);

    // The descriptors of the waves come back (closing is the kernel's and
    // the loop's business, so allow it a bounded moment).
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (open_descriptors(child.pid) > idle_descriptors + 8 && Clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::size_t descriptors = open_descriptors(child.pid);
    std::printf("%s: %d waves in %.1f s, server CPU %.2f s (%.2f s of %.1f s holding waves), %zu lines, "
                "worst honest connect %lld ms, descriptors %zu idle, %zu after\n",
                GetParam().name, waves, elapsed, cpu, held_cpu, held_seconds, lines,
                static_cast<long long>(worst_connect.count()), idle_descriptors, descriptors);
    EXPECT_LE(descriptors, idle_descriptors + 8);
    // Accepting and closing a wave is work; holding one is not: a spinning
    // accept loop would take a full core throughout.
    EXPECT_LT(held_cpu, held_seconds * 0.6);
    EXPECT_LT(static_cast<double>(lines), 40 * elapsed);
    EXPECT_LT(worst_connect, std::chrono::milliseconds(3000));
    std::filesystem::remove(log);
}

INSTANTIATE_TEST_SUITE_P(Stress, DescriptorSoak,
                         ::testing::Values(SoakCase{"OneAddressBounded", true, 1},
                                           SoakCase{"ManyAddressesBounded", true, 4},
                                           SoakCase{"UnboundedOutOfDescriptors", false, 4}),
                         [](const ::testing::TestParamInfo<SoakCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quorvane
