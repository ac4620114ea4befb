// Memory held after repeated connection churn: one server in this process,
// 200 clients connect, each makes a request, and all disconnect; after a
// warm-up round, ten more rounds. The process's resident set size is printed
// after each round (the clients are gone by then, so what remains is the
// server's and the allocator's). A leak per connection shows as steady
// growth; the run exits non-zero when any round ends more than 10 percent
// above the first measured one.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_rss.hpp"
#include "tests/net/end_to_end_fixture.hpp"

namespace {

using namespace Quorvane;

constexpr int kClients = 200;
constexpr int kRounds = 10;
constexpr uint16_t kEchoOp = 0x0B01;

using bench::rss_kib;

// One round; false if any client failed to connect or get its answer.
// Nothing here keeps a connection handle: a handle is a weak reference that
// would hold the connection's memory after it closes.
bool churn(nettest::TestServer& ts) {
    const std::string uri = "ws://127.0.0.1:" + std::to_string(ts.port);
    std::vector<std::unique_ptr<e2e::TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<e2e::TestClient>());
        clients.back()->client->connect(uri);
        if (!clients.back()->ready.take()) {
            return false;
        }
        const Payload answer = clients.back()->client->sync_request(e2e::text_payload(kEchoOp, "hello"), 10000);
        if (e2e::first_text(answer) != "hello") {
            return false;
        }
    }
    for (auto& c : clients) {
        c->client->disconnect();
    }
    clients.clear();
    auto& server = *ts.server;
    return nettest::wait_until([&] {
        return server.session_count() == 0 && server.stream_count() == 0 && server.pending_request_count() == 0;
    });
}

}  // namespace

int main() {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 0;  // every client comes from 127.0.0.1
    config.rate_limit.handshake_attempts_per_minute = 0;
    config.connection_limits.max_per_ip = 0;
    nettest::TestServer ts(config);
    ts.server->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(kEchoOp).add_param(reader.read_param_bytes()).build();
    });
    ts.start();
    std::printf("RSS before any connection: %ld KiB\n", rss_kib());
    if (!churn(ts)) {
        std::fprintf(stderr, "warm-up round failed\n");
        return 1;
    }
    std::printf("RSS after warm-up round: %ld KiB\n", rss_kib());

    std::vector<long> after;
    for (int round = 1; round <= kRounds; ++round) {
        if (!churn(ts)) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        after.push_back(rss_kib());
        std::printf("RSS after round %2d (%d connects and disconnects): %ld KiB (heap in use %zu KiB)\n", round,
                    kClients, after.back(), static_cast<std::size_t>(mallinfo2().uordblks) / 1024);
    }
    const long first = after.front();
    const long highest = *std::max_element(after.begin(), after.end());
    const double growth = first > 0 ? 100.0 * static_cast<double>(highest - first) / static_cast<double>(first) : 0.0;
    std::printf("highest round is %.1f%% above round 1 (limit 10%%)\n", growth);
    return growth <= 10.0 ? 0 : 1;
}
