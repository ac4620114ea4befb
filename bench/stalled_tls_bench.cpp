// Memory of TLS handshakes that never finish: one TLS server in this process
// with its defaults (connection rate off, so the pending bounds alone act),
// 3,000 connections from 127.0.0.2 that send the first bytes of a ClientHello
// and nothing more. The resident set size is printed before, at its highest
// while they are held, when they end, and 10 s after. The run exits non-zero
// when the growth passes 64 MiB or the size 10 s after is more than 16 MiB
// above the start. `stalled_tls_bench unbounded` turns the pending bounds off,
// to show what the handshake time limit and the heap trim do alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/process_rss.hpp"
#include "tests/net/hostile_peers.hpp"
#include "tests/support/test_certificates.hpp"

namespace {

using namespace Quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kHandshakes = 3000;
constexpr long kMiB = 1024;

using bench::rss_kib;

}  // namespace

int main(int argc, char** argv) {
    const bool unbounded = argc > 1 && std::strcmp(argv[1], "unbounded") == 0;
    const testsupport::TestCertificates certificates;
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 0;
    config.connection_limits.enabled = !unbounded;
    config.tls.cert_file = certificates.good().cert_file;
    config.tls.key_file = certificates.good().key_file;
    nettest::TestServer ts(config);
    ts.start();

    const long start = rss_kib();
    long highest = start;
    {
        hostile::Flood flood(ts.port, kHandshakes, std::string("\x16\x03\x01\x02\x00", 5));
        // Held until the handshake time limit (3 s) ends them; sampled.
        const auto until = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < until) {
            highest = std::max(highest, rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::printf("connected %d, closed by the server %d\n", flood.connected(), flood.closed());
    }
    const long ended = rss_kib();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after = rss_kib();
    std::printf("%s: RSS start %ld MiB, highest %ld MiB (+%ld), at the end %ld MiB, 10 s after %ld MiB (+%ld)\n",
                unbounded ? "unbounded" : "defaults", start / kMiB, highest / kMiB, (highest - start) / kMiB,
                ended / kMiB, after / kMiB, (after - start) / kMiB);
    const bool ok = highest - start <= 64 * kMiB && after - start <= 16 * kMiB;
    if (!ok) std::printf("over the target: growth at most 64 MiB, back within 16 MiB of the start\n");
    return ok ? 0 : 1;
}
