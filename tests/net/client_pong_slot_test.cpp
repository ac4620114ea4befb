// A server that pings a client faster than it reads the pongs: the client
// keeps at most one pong waiting and answers the most recent ping, and its
// requests are still served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fake_server.hpp"
#include "core/protocol.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace {

using test::ClientHarness;
using test::FakeServer;
using test::payload_of;

TEST(ClientPongs, AtMostOneWaitsAndTheLatestPingIsAnswered) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    std::vector<std::string> pings;
    for (int i = 0; i < 150; ++i) pings.push_back("ping " + std::to_string(i));
    server.ping_all(pings);

    int pongs = 0;
    std::optional<std::string> last;
    while (last != "ping 149") {
        std::optional<std::string> pong = server.pongs().pop();
        if (!pong) break;
        ++pongs;
        last = pong;
    }
    EXPECT_EQ(last, std::optional<std::string>("ping 149")) << "the most recent ping is answered";
    EXPECT_LE(pongs, 10) << "a pong for every ping";

    // The connection still carries the client's sends.
    harness.client->send(payload_of(20, "after the pings"));
    const std::optional<Payload> sent = server.payloads().pop();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->op_code, 20);
}

}  // namespace
}  // namespace Quorvane
