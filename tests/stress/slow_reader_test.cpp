// A soak with a peer that reads far slower than it asks: it sends requests
// with large answers as fast as the server takes them and reads the answers
// at a trickle. The server stops reading from it whenever its answers pile
// up and reads on as they drain, so every answer still arrives, complete and
// in order, and an honest client beside it is served throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/protocol.hpp"
#include "net/end_to_end_fixture.hpp"
#include "net/net_test_util.hpp"
#include "stress_support.hpp"

namespace Quorvane {
namespace {

constexpr uint16_t kBigOp = 0x0B10;
constexpr std::size_t kAnswerBytes = 32000;

TEST(SlowReader, EveryAnswerArrivesAndOthersAreServed) {
    Config config = stress::load_config();
    config.rate_limit.enabled = false;  // the peer asks as fast as TCP lets it
    config.message_limits.max_send_buffer = 256 * 1024;
    e2e::EndToEnd e(config);
    stress::install_echo_service(*e.server());
    e.server()->register_anon_request_handler(kBigOp, [](net::connection_hdl, PayloadReader&) {
        return PayloadBuilder(kBigOp).add_param(Bytes(kAnswerBytes, 0x77)).build();
    });
    ASSERT_TRUE(e.start());

    nettest::SecurePeer slow(e.ts.port);
    ASSERT_TRUE(slow.handshake());
    e2e::TestClient honest;
    ASSERT_TRUE(e.join(honest).has_value());

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(30, stress::run_seconds(30)));
    std::atomic<uint32_t> asked{0};
    std::atomic<uint32_t> received{0};
    std::atomic<bool> asking{true};
    // The writer may block in send while the server does not read: the
    // reader keeps draining, which unblocks it. It keeps at most 1000
    // questions open (32 MB of answers, far past the send limit), so the
    // answers left to read at the end stay bounded.
    std::thread writer([&] {
        while (std::chrono::steady_clock::now() < until) {
            if (asked.load() - received.load() >= 1000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (!slow.send(protocol::build_request(Payload(kBigOp, {}), asked.load()))) break;
            ++asked;
        }
        asking = false;
    });

    bool in_order = true;
    std::thread reader([&] {
        while (asking.load() || received < asked.load()) {
            std::optional<Payload> answer = slow.receive(std::chrono::seconds(20));
            if (!answer) break;
            in_order = in_order && protocol::parse_response(*answer).request_id == received.load();
            ++received;
            // About 3 MB/s while the peer asks: a trickle beside what it asks for.
            if (asking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    int served = 0;
    while (std::chrono::steady_clock::now() < until) {
        const Payload answer = honest.client->sync_request(e2e::text_payload(stress::kEchoOp, "ping"), 5000);
        EXPECT_EQ(e2e::first_text(answer), "ping");
        ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    writer.join();
    reader.join();
    EXPECT_GT(asked.load(), 0u);
    EXPECT_EQ(received.load(), asked.load());
    EXPECT_TRUE(in_order);
    EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace Quorvane
