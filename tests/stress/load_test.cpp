// 200 clients at once, each making requests, answering the server's requests
// and streaming, for a configurable time (QUORVANE_STRESS_SECONDS, default
// 120 s): every response must come back, to the right caller, with the right
// contents, and every stream must echo its chunks complete and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::Mailbox;
using nettest::WAIT;
using namespace stress;

constexpr int kClients = 200;
constexpr int kDrivers = 4;
// Each client sends one request and one stream chunk per round: 10 messages
// a second, a tenth of the per-connection rate limit.
constexpr auto kRoundPeriod = std::chrono::milliseconds(200);

struct LoadClient {
    std::mutex mutex;
    std::vector<std::string> sent_chunks;
    std::vector<std::string> echoed_chunks;
    Mailbox<int> stream_ended;
    net::connection_hdl hdl;
    std::shared_ptr<Stream> stream;
    // Last, so the client (and any callback still running) goes first.
    std::unique_ptr<TestClient> endpoint = std::make_unique<TestClient>();
};

struct Tally {
    std::atomic<uint64_t> issued{0};
    std::atomic<uint64_t> matched{0};
    std::atomic<uint64_t> mismatched{0};
    std::atomic<uint64_t> lost{0};
};

// Waits for one response and checks it carries `expected`.
void settle(std::future<Payload>& future, const std::string& expected, uint16_t op, Tally& tally) {
    if (future.wait_for(WAIT) != std::future_status::ready) {
        ++tally.lost;
        return;
    }
    try {
        const Payload response = future.get();
        if (response.op_code == op && e2e::first_text(response) == expected) {
            ++tally.matched;
        } else {
            ++tally.mismatched;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request failed: %s\n", e.what());
        ++tally.lost;
    }
}

TEST(Load, TwoHundredClientsRequestAndStreamWithoutLossOrMixUp) {
    const auto duration = std::chrono::seconds(run_seconds(120));
    std::vector<std::unique_ptr<LoadClient>> clients;
    EndToEnd e(load_config());
    install_echo_service(*e.server());
    ASSERT_TRUE(e.start());

    for (int i = 0; i < kClients; ++i) {
        auto c = std::make_unique<LoadClient>();
        c->endpoint->client->register_request_handler(kAskOp, [](PayloadReader& reader) {
            return PayloadBuilder(kAskOp).add_param(reader.read_param_bytes()).build();
        });
        std::optional<net::connection_hdl> hdl = e.join(*c->endpoint);
        ASSERT_TRUE(hdl) << "client " << i << " did not connect";
        c->hdl = *hdl;
        LoadClient* raw = c.get();
        c->stream = c->endpoint->client->start_stream(kStreamOp);
        c->stream->set_data_handler([raw](Bytes data) {
            std::lock_guard<std::mutex> lock(raw->mutex);
            raw->echoed_chunks.push_back(text_of(data));
        });
        c->stream->set_end_handler([raw] { raw->stream_ended.put(1); });
        clients.push_back(std::move(c));
    }
    ASSERT_EQ(e.server()->session_count(), static_cast<std::size_t>(kClients));

    Tally client_requests;
    Tally server_requests;
    const auto until = std::chrono::steady_clock::now() + duration;

    // Each driver owns every kDrivers-th client and paces it round by round.
    auto drive = [&](int driver) {
        for (uint64_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
            const auto next = std::chrono::steady_clock::now() + kRoundPeriod;
            std::vector<std::pair<std::future<Payload>, std::string>> waiting;
            for (int i = driver; i < kClients; i += kDrivers) {
                LoadClient& c = *clients[i];
                const std::string tag = std::to_string(i) + ":" + std::to_string(round);
                waiting.emplace_back(c.endpoint->client->async_request(e2e::text_payload(kEchoOp, "req " + tag), 10000),
                                     "req " + tag);
                ++client_requests.issued;
                {
                    std::lock_guard<std::mutex> lock(c.mutex);
                    c.sent_chunks.push_back("chunk " + tag);
                }
                c.stream->write(bytes_of("chunk " + tag));
            }
            for (auto& w : waiting) {
                settle(w.first, w.second, kEchoOp, client_requests);
            }
            std::this_thread::sleep_until(next);
        }
    };
    // The server asks a rotating tenth of the clients each round.
    auto ask = [&] {
        for (uint64_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
            const auto next = std::chrono::steady_clock::now() + kRoundPeriod;
            std::vector<std::pair<std::future<Payload>, std::string>> waiting;
            for (int i = static_cast<int>(round % 10); i < kClients; i += 10) {
                const std::string text = "ask " + std::to_string(i) + ":" + std::to_string(round);
                waiting.emplace_back(e.server()->async_request(clients[i]->hdl, e2e::text_payload(kAskOp, text), 10000),
                                     text);
                ++server_requests.issued;
            }
            for (auto& w : waiting) {
                settle(w.first, w.second, kAskOp, server_requests);
            }
            std::this_thread::sleep_until(next);
        }
    };

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int d = 0; d < kDrivers; ++d) {
        threads.emplace_back(drive, d);
    }
    threads.emplace_back(ask);
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(client_requests.lost.load(), 0u);
    EXPECT_EQ(client_requests.mismatched.load(), 0u);
    EXPECT_EQ(client_requests.matched.load(), client_requests.issued.load());
    EXPECT_EQ(server_requests.lost.load(), 0u);
    EXPECT_EQ(server_requests.mismatched.load(), 0u);
    EXPECT_EQ(server_requests.matched.load(), server_requests.issued.load());
    EXPECT_GE(client_requests.issued.load(), static_cast<uint64_t>(kClients));

    // Ending each stream flushes it: the echo of the end arrives after the
    // echo of every chunk, so the two lists can be compared whole.
    for (auto& c : clients) {
        c->stream->end();
    }
    for (int i = 0; i < kClients; ++i) {
        LoadClient& c = *clients[i];
        ASSERT_TRUE(c.stream_ended.take()) << "stream of client " << i << " never ended";
        std::lock_guard<std::mutex> lock(c.mutex);
        EXPECT_EQ(c.echoed_chunks, c.sent_chunks) << "stream of client " << i;
    }

    std::printf("[stress] %d clients, %.1f s: %llu client requests, %llu server requests (%.0f requests/s)\n",
                kClients, seconds, static_cast<unsigned long long>(client_requests.issued.load()),
                static_cast<unsigned long long>(server_requests.issued.load()),
                static_cast<double>(client_requests.issued.load() + server_requests.issued.load()) / seconds);

    for (auto& c : clients) {
        c->endpoint->client->disconnect();
    }
    EXPECT_TRUE(nettest::wait_until([&] { return server_is_empty(*e.server()); }))
        << "sessions " << e.server()->session_count() << ", streams " << e.server()->stream_count()
        << ", pending " << e.server()->pending_request_count();
    clients.clear();
}

}  // namespace
}  // namespace Quorvane
