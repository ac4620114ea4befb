// A client whose server stops reading: sends and stream writes from
// application threads wait for room, for a bounded time, instead of queueing
// without limit; the client's own thread never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/exceptions.hpp"
#include "diagnostic_lines.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::TestClient;
using nettest::Mailbox;

constexpr uint16_t HOLD_OP = 0x0B01;
constexpr uint16_t BULK_OP = 0x0B02;

Config client_config() {
    Config config = Config::with_defaults();
    config.message_limits.max_send_buffer = 64 * 1024;
    config.message_limits.send_stall_ms = 300;
    return config;
}

TEST(ClientSendLimit, SendsWaitForRoomThenTimeOut) {
    // Declared before the server, whose handlers use them.
    Mailbox<int> held;
    Mailbox<int> release;
    Mailbox<int> cancelled;
    testutil::DiagnosticLines lines;
    Config server_config = Config::with_defaults();
    server_config.rate_limit.enabled = false;
    e2e::EndToEnd fixture(server_config);
    // Holds the server thread, so the server reads nothing until released.
    fixture.server()->register_anon_op_handler(HOLD_OP, [&](net::connection_hdl, Payload) {
        held.put(1);
        release.take();
    });
    fixture.server()->register_anon_stream_handler(BULK_OP, [&](std::shared_ptr<Stream> stream) {
        stream->set_cancel_handler([&] { cancelled.put(1); });
    });
    ASSERT_TRUE(fixture.start());
    TestClient c(std::nullopt, client_config());
    ASSERT_TRUE(fixture.join(c).has_value());
    std::shared_ptr<Stream> stream = c.client->start_stream(BULK_OP);
    c.client->send(Payload(HOLD_OP, {}));
    ASSERT_TRUE(held.take().has_value());

    // Far more than the socket buffers hold: the sends must stop somewhere.
    const Payload bulk = PayloadBuilder(0x0B03).add_param(Bytes(32000, 0x42)).build();
    std::string error = "<no exception>";
    for (int i = 0; i < 5000 && error == "<no exception>"; ++i) {
        error = nettest::error_of<TimeoutError>([&] { c.client->send(bulk); });
    }
    EXPECT_EQ(error, "Send timed out: the server is not reading");

    // A stream write never throws: it reports the time-out and cancels the
    // stream, so the server never takes a stream with a hole for whole.
    stream->write(Bytes(32000, 0x43));
    EXPECT_TRUE(lines.wait_for("Stream::write failed: Send timed out: the server is not reading"));

    release.put(1);
    EXPECT_TRUE(cancelled.take().has_value());
    // Everything before the cancel has been read: sends go out at once again.
    EXPECT_EQ(nettest::error_of<TimeoutError>([&] { c.client->send(bulk); }), "<no exception>");
}

}  // namespace
}  // namespace Quorvane
