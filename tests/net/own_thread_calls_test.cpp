// Calls made from an endpoint's own handlers, on the thread that runs its
// event loop: blocking requests there could never be answered and fail at
// once; connect refuses; disconnect closes without waiting for itself.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/exceptions.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::error_of;
using e2e::Mailbox;
using e2e::TestClient;
using e2e::text_payload;

constexpr uint16_t kPokeOp = 0x0C01;
constexpr uint16_t kEchoOp = 0x0C02;

// A server that answers kEchoOp, a client joined to it, and the server's
// handle of that client.
struct Pair {
    EndToEnd e;
    TestClient c;
    net::connection_hdl hdl;

    explicit Pair(std::optional<KeyPair> identity = std::nullopt) : c(std::move(identity)) {
        auto echo = [](net::connection_hdl, PayloadReader& reader) {
            const Bytes text = reader.read_param_bytes();
            return text_payload(kEchoOp, std::string(text.begin(), text.end()));
        };
        e.server()->register_request_handler(kEchoOp, echo);
        e.server()->register_anon_request_handler(kEchoOp, echo);
    }

    bool start(bool identified = false) {
        if (!e.start()) return false;
        auto joined = e.join(c, identified);
        if (!joined) return false;
        hdl = *joined;
        return true;
    }

    // Runs `action` inside the client's handler for a payload the server
    // sends, and returns what it reported.
    std::string in_client_handler(std::function<std::string()> action) {
        // Shared: the handler may still be inside put() when take() returns.
        auto report = std::make_shared<Mailbox<std::string>>();
        c.client->register_op_handler(kPokeOp, [report, action](Payload) { report->put(action()); });
        e.server()->send(hdl, Payload(kPokeOp, {}));
        return report->take().value_or("<handler did not run>");
    }
};

TEST(ClientOwnThread, BlockingRequestsFromAHandlerFailAtOnce) {
    Pair p;
    ASSERT_TRUE(p.start());
    auto& client = *p.c.client;
    const std::string expected = "sync_request cannot be called from the client's own handlers.";
    EXPECT_EQ(p.in_client_handler([&] {
        return error_of<LogicError>([&] { client.sync_request(text_payload(kEchoOp, "x")); });
    }), expected);
    EXPECT_EQ(p.in_client_handler([&] {
        return error_of<LogicError>([&] { client.sync_request(text_payload(kEchoOp, "x"), 60000); });
    }), expected);
    // Nothing was sent and the client is unharmed: other threads still wait
    // for their answers as before.
    EXPECT_EQ(e2e::first_text(client.sync_request(text_payload(kEchoOp, "after"), 10000)), "after");
    EXPECT_EQ(client.on_io_thread(), false);
}

TEST(ClientOwnThread, ConnectFromAHandlerIsRefusedAndTheConnectionStays) {
    Pair p;
    ASSERT_TRUE(p.start());
    auto& client = *p.c.client;
    const std::string uri = p.e.uri();
    const std::string refused = "connect cannot be called from the client's own handlers.";
    EXPECT_EQ(p.in_client_handler([&] {
        return error_of<LogicError>([&] { client.connect(uri, std::chrono::milliseconds(1000)); });
    }), refused);
    EXPECT_EQ(p.in_client_handler([&] {
        return error_of<LogicError>([&] { client.begin_connect(uri, [](std::exception_ptr) {}); });
    }), refused);
    testing::internal::CaptureStderr();
    p.in_client_handler([&] {
        client.connect(uri);  // the form without a limit only reports
        return std::string();
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection failed: " + refused + "\n");
    EXPECT_EQ(e2e::first_text(client.sync_request(text_payload(kEchoOp, "still"), 10000)), "still");
    EXPECT_EQ(p.c.disconnected.size(), 0u);
}

TEST(ClientOwnThread, DisconnectFromAHandlerClosesFailsRequestsAndAllowsAReconnect) {
    Pair p;
    ASSERT_TRUE(p.start());
    auto& client = *p.c.client;
    // A request nobody answers, pending while the handler disconnects.
    std::future<Payload> pending = client.async_request(text_payload(0x0C03, "unanswered"));
    p.in_client_handler([&] {
        client.disconnect();
        return std::string();
    });
    ASSERT_EQ(pending.wait_for(e2e::WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { pending.get(); }), "Client disconnected");
    ASSERT_TRUE(p.e.closed.take().has_value());
    // The application asked for this close: the disconnect callback stays quiet.
    EXPECT_EQ(p.c.disconnected.size(), 0u);
    EXPECT_EQ(error_of<LogicError>([&] { client.send(text_payload(kEchoOp, "x")); }),
              "Session not ready for sending data.");
    // A later disconnect joins the finished thread; a new connect works.
    client.disconnect();
    ASSERT_TRUE(p.e.join(p.c));
    EXPECT_EQ(e2e::first_text(client.sync_request(text_payload(kEchoOp, "again"), 10000)), "again");
}

TEST(ServerOwnThread, BlockingRequestsFromAHandlerFailAtOnce) {
    const KeyPair identity = nettest::identity_keypair(3);
    Pair p(identity);
    p.c.client->register_request_handler(kEchoOp, [](PayloadReader& reader) {
        const Bytes text = reader.read_param_bytes();
        return text_payload(kEchoOp, std::string(text.begin(), text.end()));
    });
    Mailbox<std::string> reports;
    net::WsServerWrapper* server = p.e.server().get();  // a handler must not own its server
    server->register_op_handler(kPokeOp, [&reports, server, identity](net::connection_hdl hdl, Payload) {
        reports.put(error_of<LogicError>([&] { server->sync_request(hdl, text_payload(kEchoOp, "x")); }));
        reports.put(error_of<LogicError>([&] { server->sync_request(hdl, text_payload(kEchoOp, "x"), 60000); }));
        reports.put(error_of<LogicError>(
            [&] { server->sync_request_to_identity(identity.public_key, text_payload(kEchoOp, "x")); }));
        reports.put(server->on_server_thread() ? "on the server thread" : "elsewhere");
    });
    ASSERT_TRUE(p.start(/*identified=*/true));
    p.c.client->send(Payload(kPokeOp, {}));
    EXPECT_EQ(reports.take(), "sync_request cannot be called from the server's own handlers.");
    EXPECT_EQ(reports.take(), "sync_request cannot be called from the server's own handlers.");
    EXPECT_EQ(reports.take(), "sync_request_to_identity cannot be called from the server's own handlers.");
    EXPECT_EQ(reports.take(), "on the server thread");
    // From another thread the same calls work as before.
    EXPECT_FALSE(server->on_server_thread());
    EXPECT_EQ(e2e::first_text(server->sync_request(p.hdl, text_payload(kEchoOp, "out"), 10000)), "out");
    EXPECT_EQ(e2e::first_text(server->sync_request_to_identity(identity.public_key, text_payload(kEchoOp, "id"))),
              "id");
}

}  // namespace
}  // namespace Quorvane
