// Resident memory of an endpoint whose peer does not keep up, against the
// target of at most the send limit (message_limits.max_send_buffer) plus
// 4 MiB. Each side runs in its own process, so the figure is the measured
// endpoint's alone:
//
//  server  a server with the default configuration and one peer, in a child
//          process, that sends requests with 64 KB answers at 90 a second
//          (under the default message rate) for 10 s and never reads; then
//          the same with the message rate off and the peer sending as fast
//          as TCP lets it;
//  client  a client streaming 256 MiB in 64000-byte chunks to a server, in a
//          child process, that reads 10 MB/s.
//
// Prints the resident set size before the traffic, its peak during it, the
// growth and the target, and exits non-zero when the growth is over it.
// Usage: memory_bench [server|client|both] [seconds for each server run]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/process_rss.hpp"
#include "core/protocol.hpp"
#include "tests/net/end_to_end_fixture.hpp"

namespace {

using namespace Quorvane;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kBigAnswerOp = 0x0C01;
constexpr uint16_t kSinkStreamOp = 0x0C02;
constexpr std::size_t kAnswerBytes = 64000;  // fits the default 65535-byte payload limit
constexpr std::size_t kChunkBytes = 64000;
constexpr std::size_t kStreamBytes = 256u << 20;
constexpr double kServerReadsPerSecond = 10e6;
constexpr long kSlackKiB = 4 * 1024;

using bench::rss_kib;

// Samples this process's RSS every 20 ms until stopped; keeps the peak.
class PeakSampler {
public:
    PeakSampler() : thread_([this] {
        while (!stop_.load()) {
            long now = rss_kib();
            long peak = peak_.load();
            while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    long finish() {
        stop_ = true;
        thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

bool report(const char* what, long before, long peak, long limit_bytes) {
    const long growth = peak - before;
    const long target = limit_bytes / 1024 + kSlackKiB;
    std::printf("%-7s RSS before %6.1f MiB, peak %6.1f MiB, growth %6.1f MiB; target <= %.1f MiB: %s\n", what,
                before / 1024.0, peak / 1024.0, growth / 1024.0, target / 1024.0, growth <= target ? "met" : "MISSED");
    std::fflush(stdout);
    return growth <= target;
}

// The server's run. The peer is forked before any thread of this process
// starts, and learns the port through a pipe.
bool server_run(int seconds, bool rate_limited) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    const uint16_t port = nettest::free_port();
    const pid_t peer = fork();
    if (peer == 0) {
        char go = 0;
        if (read(ready[0], &go, 1) != 1) _exit(2);
        nettest::SecurePeer greedy(port);
        if (!greedy.handshake()) _exit(3);
        // Blocks in send once the server stops reading; the parent ends it.
        const auto began = Clock::now();
        for (uint32_t id = 0;; ++id) {
            if (rate_limited) std::this_thread::sleep_until(began + id * std::chrono::microseconds(1000000 / 90));
            if (!greedy.send(protocol::build_request(Payload(kBigAnswerOp, {}), id))) _exit(0);
        }
    }
    Config config = Config::with_defaults();
    config.rate_limit.enabled = rate_limited;
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), config);
    server->register_anon_request_handler(kBigAnswerOp, [](net::connection_hdl, PayloadReader&) {
        return PayloadBuilder(kBigAnswerOp).add_param(Bytes(kAnswerBytes, 0x33)).build();
    });
    server->run(port);
    const long before = rss_kib();
    PeakSampler sampler;
    const char go = 1;
    if (write(ready[1], &go, 1) != 1) return false;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long peak = sampler.finish();
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    server->stop();
    return report(rate_limited ? "server" : "server*", before, peak, config.message_limits.max_send_buffer);
}

// The client's run; the slow server is the child.
bool client_run() {
    int ready[2];
    if (pipe(ready) != 0) return false;
    const uint16_t port = nettest::free_port();
    const pid_t slow = fork();
    if (slow == 0) {
        close(ready[0]);
        Config config = Config::with_defaults();
        config.rate_limit.enabled = false;
        auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), config);
        const auto start = std::make_shared<Clock::time_point>();
        auto taken = std::make_shared<std::size_t>(0);
        server->register_anon_stream_handler(kSinkStreamOp, [start, taken](std::shared_ptr<Stream> stream) {
            *start = Clock::now();
            // Reads 10 MB/s: the server thread sleeps off each chunk's share
            // of time, so the rest waits in the socket.
            stream->set_data_handler([start, taken](Bytes data) {
                *taken += data.size();
                std::this_thread::sleep_until(*start + std::chrono::microseconds(static_cast<long long>(
                                                           *taken / kServerReadsPerSecond * 1e6)));
            });
        });
        server->run(port);
        const char go = 1;
        if (write(ready[1], &go, 1) != 1) _exit(2);
        pause();  // until the parent ends it
        _exit(0);
    }
    close(ready[1]);
    char go = 0;
    if (read(ready[0], &go, 1) != 1) return false;

    Config config = Config::with_defaults();
    auto client = std::make_shared<net::WsClientWrapper>(nettest::server_trust(), config);
    client->connect("ws://127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
    const long before = rss_kib();
    PeakSampler sampler;
    const Bytes chunk(kChunkBytes, 0x44);
    const auto began = Clock::now();
    std::shared_ptr<Stream> stream = client->start_stream(kSinkStreamOp);
    for (std::size_t sent = 0; sent < kStreamBytes; sent += kChunkBytes) stream->write(chunk);
    stream->end();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const long peak = sampler.finish();
    std::printf("client  wrote 256 MiB in %.1f s (%.1f MB/s)\n", seconds, kStreamBytes / seconds / 1e6);
    client->disconnect();
    kill(slow, SIGKILL);
    waitpid(slow, nullptr, 0);
    return report("client", before, peak, config.message_limits.max_send_buffer);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "both";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    bool met = true;
    if (which == "server" || which == "both") {
        met = server_run(seconds, true) && met;
        met = server_run(seconds, false) && met;
    }
    if (which == "client" || which == "both") met = client_run() && met;
    return met ? 0 : 1;
}
