// A client whose server vanishes (its connection dropped without a close
// handshake, or the whole server gone) with many requests outstanding: the
// disconnect callback fires, requests with a time limit end with "Request
// timed out", and those without one end at disconnect with "Client
// disconnected". The same client object then connects again, round after
// round.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/bounded_wait.hpp"
#include "net/client_fake_server.hpp"

namespace Quorvane {
namespace {

using bounded::failure_of;
using test::ClientHarness;
using test::FakeServer;
using test::kWait;

constexpr int kRounds = 10;
constexpr int kRequestsEach = 25;  // with a time limit, and as many without
constexpr uint16_t kOp = 0x0B20;

TEST(VanishedServer, PendingRequestsEndByTimeLimitOrAtDisconnect) {
    Config config = Config::with_defaults();
    config.timeouts.request_ms = 0;  // a request without its own limit has none
    ClientHarness harness(config);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto server = std::make_unique<FakeServer>();
        ASSERT_TRUE(harness.connect(server->uri()));

        std::vector<std::future<Payload>> limited;
        std::vector<std::future<Payload>> unlimited;
        for (int i = 0; i < kRequestsEach; ++i) {
            limited.push_back(harness.client->async_request(test::payload_of(kOp, "limited"), 300));
            unlimited.push_back(harness.client->async_request(test::payload_of(kOp, "unlimited"), 0));
        }
        // The server has them all before it goes.
        for (int i = 0; i < 2 * kRequestsEach; ++i) {
            ASSERT_TRUE(server->payloads().pop()) << "request " << i << " never reached the server";
        }
        if (round % 2 == 0) {
            server->drop();  // the connection is cut
        } else {
            server.reset();  // the whole server is gone
        }
        ASSERT_TRUE(harness.disconnected.pop()) << "no disconnect callback";

        for (auto& f : limited) {
            ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
            EXPECT_EQ(failure_of<TimeoutError>(f), "Request timed out");
        }
        // Nothing but disconnect can end a request without a limit.
        for (auto& f : unlimited) {
            EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        }
        harness.client->disconnect();
        for (auto& f : unlimited) {
            ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
            EXPECT_EQ(failure_of<RuntimeError>(f), "Client disconnected");
        }
    }
}

}  // namespace
}  // namespace Quorvane
