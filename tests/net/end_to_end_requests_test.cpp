// Client and server endpoints together: sessions of both kinds, payloads and
// requests in both directions, time limits on either side, the failures that
// end requests, handler precedence, admission refusals and reconnection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/bounded_wait.hpp"
#include "core/exceptions.hpp"
#include "core/protocol.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::error_of;
using e2e::first_text;
using e2e::Mailbox;
using e2e::TestClient;
using e2e::text_payload;

// Request op code used by the echo handlers below; it differs from the fixture's hello op code, so
// hello payloads never reach these handlers.
constexpr uint16_t kEchoOp = 0x0B01;

// Server request handlers that answer "<kind>:<text>", so a reply shows which
// handler table served it.
void install_echo(net::WsServerWrapper& server) {
    server.register_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
        // The reply keeps the request's op code and carries the handler's prefix followed by the
        // first parameter, so a request with "b" is answered with "auth:b".
        const Bytes text = reader.read_param_bytes();
        return text_payload(kEchoOp, "auth:" + std::string(text.begin(), text.end()));
    });
    // The same op code is registered again in the anonymous table, so each session kind has its
    // own handler for one code.
    server.register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
        const Bytes text = reader.read_param_bytes();
        return text_payload(kEchoOp, "anon:" + std::string(text.begin(), text.end()));
    });
}

TEST(EndToEndSessions, AnonymousAndIdentifiedClientsReachTheirOwnHandlers) {
    EndToEnd e;
    install_echo(*e.server());
    ASSERT_TRUE(e.start());
    const KeyPair identity = nettest::identity_keypair(1);
    TestClient anonymous;
    TestClient identified(identity);
    // An anonymous client's hello lands in the anonymous mailbox, so join is called with the
    // default flag; the identified client passes true to read the authenticated mailbox.
    auto anon_hdl = e.join(anonymous);
    auto auth_hdl = e.join(identified, true);
    ASSERT_TRUE(anon_hdl && auth_hdl);

    // The anonymous session is served by the anonymous table, so the reply to "a" is "anon:a";
    // 10000 is the time limit in milliseconds.
    EXPECT_EQ(first_text(anonymous.client->sync_request(text_payload(kEchoOp, "a"), 10000)), "anon:a");
    // The asynchronous form returns a future, which is waited on with the shared bound before get
    // so a lost reply fails the test instead of hanging it.
    std::future<Payload> reply = identified.client->async_request(text_payload(kEchoOp, "b"), 10000);
    ASSERT_EQ(reply.wait_for(e2e::WAIT), std::future_status::ready);
    EXPECT_EQ(first_text(reply.get()), "auth:b");

    // The server keeps the public key the client presented, so the identified handle maps back to
    // identity 1.
    EXPECT_EQ(e.server()->get_client_identity(*auth_hdl), identity.public_key);
    // The anonymous handle has no identity to report, so the lookup throws LogicError with this
    // message.
    EXPECT_EQ(error_of<LogicError>([&] { e.server()->get_client_identity(*anon_hdl); }),
              "Session not found for this connection.");
}

TEST(EndToEndRequests, ServerRequestsReachClientHandlersByConnectionAndIdentity) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    const KeyPair identity = nettest::identity_keypair(2);
    Mailbox<Payload> pushed;
    TestClient c(identity);
    // The client answers server requests with "client:" plus the text, mirroring the server-side
    // echo.
    c.client->register_request_handler(kEchoOp, [](PayloadReader& reader) {
        const Bytes text = reader.read_param_bytes();
        return text_payload(kEchoOp, "client:" + std::string(text.begin(), text.end()));
    });
    // Payloads with no op handler on the client land here; 0x0C01 and 0x0C02 have none, so both
    // pushes below arrive through this mailbox.
    c.client->set_default_payload_handler([&pushed](Payload p) { pushed.put(std::move(p)); });
    auto hdl = e.join(c, true);
    ASSERT_TRUE(hdl);

    EXPECT_EQ(first_text(e.server()->sync_request(*hdl, text_payload(kEchoOp, "x"), 10000)), "client:x");
    // Addressed by public key rather than handle, with no time limit argument, yet it reaches the
    // same client handler.
    std::future<Payload> by_identity = e.server()->async_request_to_identity(identity.public_key,
                                                                             text_payload(kEchoOp, "y"));
    ASSERT_EQ(by_identity.wait_for(e2e::WAIT), std::future_status::ready);
    EXPECT_EQ(first_text(by_identity.get()), "client:y");

    e.server()->send(*hdl, text_payload(0x0C01, "pushed"));
    e.server()->send_to_identity(identity.public_key, text_payload(0x0C02, "routed"));
    // Both pushes travel over the one connection, so they are expected in the order they were
    // sent.
    auto first = pushed.take();
    auto second = pushed.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, text_payload(0x0C01, "pushed"));
    EXPECT_EQ(*second, text_payload(0x0C02, "routed"));
    c.client->disconnect();
}

TEST(EndToEndRequests, HandlerPrecedenceOnBothSides) {
    Mailbox<std::string> server_calls;
    Mailbox<std::string> client_calls;
    EndToEnd e;
    // An op handler and a request handler share one op code; the expected calls show that a
    // request reaches the request handler and never the op handler.
    e.server()->register_anon_op_handler(kEchoOp, [&](net::connection_hdl, Payload) { server_calls.put("op"); });
    e.server()->register_anon_request_handler(kEchoOp, [&](net::connection_hdl, PayloadReader&) {
        server_calls.put("request");
        return text_payload(kEchoOp, "answered");
    });
    // Because 0x0D01 is claimed, the "dropped" payload does not fall through to the default
    // handler, so the next recorded call after "request" is "default:fallback".
    e.server()->register_anon_op_handler(0x0D01, nullptr);  // claims the op code for nobody
    e.server()->set_anon_default_payload_handler(
        [&](net::connection_hdl, Payload p) { server_calls.put("default:" + first_text(p)); });
    ASSERT_TRUE(e.start());

    TestClient c;
    c.client->register_op_handler(kEchoOp, [&](Payload) { client_calls.put("op"); });
    c.client->register_request_handler(kEchoOp, [&](PayloadReader&) {
        client_calls.put("request");
        return text_payload(kEchoOp, "client answered");
    });
    c.client->set_default_payload_handler([&](Payload p) { client_calls.put("default:" + first_text(p)); });
    auto hdl = e.join(c);
    ASSERT_TRUE(hdl);

    // The reply "answered" comes from the request handler; the op handler on the same code records
    // nothing.
    EXPECT_EQ(first_text(c.client->sync_request(text_payload(kEchoOp, "q"), 10000)), "answered");
    c.client->send(text_payload(0x0D01, "dropped"));
    c.client->send(text_payload(0x0D02, "fallback"));
    // The request was answered before the two sends, so its call is recorded first.
    EXPECT_EQ(server_calls.take(), std::optional<std::string>("request"));
    EXPECT_EQ(server_calls.take(), std::optional<std::string>("default:fallback"));

    // The precedence holds on the client too: the server's request is answered by the client's
    // request handler, not its op handler.
    EXPECT_EQ(first_text(e.server()->sync_request(*hdl, text_payload(kEchoOp, "q"), 10000)), "client answered");
    // No client handler claims 0x0D03, so this payload reaches the client's default handler.
    e.server()->send(*hdl, text_payload(0x0D03, "fallback"));
    EXPECT_EQ(client_calls.take(), std::optional<std::string>("request"));
    EXPECT_EQ(client_calls.take(), std::optional<std::string>("default:fallback"));
}

TEST(EndToEndTimeouts, UnansweredRequestsTimeOutOnEitherSide) {
    Config config = Config::with_defaults();
    // With a 20 ms sweep, the server notices a 50 ms limit soon after it passes rather than at the
    // default interval.
    config.timeouts.check_interval_ms = 20;  // a brisk server sweep
    EndToEnd e(config);
    ASSERT_TRUE(e.start());
    TestClient c;
    auto hdl = e.join(c);
    ASSERT_TRUE(hdl);

    // Nobody on the server answers op 0x0E01: the client's watchdog ends it.
    std::future<Payload> from_client = c.client->async_request(text_payload(0x0E01, "?"), 50);
    ASSERT_EQ(from_client.wait_for(e2e::WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<TimeoutError>([&] { from_client.get(); }), "Request timed out");

    // Nobody on the client answers either: the server's sweep ends it.
    std::future<Payload> from_server = e.server()->async_request(*hdl, text_payload(0x0E01, "?"), 50);
    ASSERT_EQ(from_server.wait_for(e2e::WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<TimeoutError>([&] { from_server.get(); }), "Request timed out");
    // The synchronous form throws the TimeoutError itself instead of through a future.
    EXPECT_EQ(error_of<TimeoutError>([&] { c.client->sync_request(text_payload(0x0E01, "?"), 50); }),
              "Request timed out");
}

TEST(EndToEndFailures, ClientDisconnectEndsRequestsOnBothSides) {
    Config config = Config::with_defaults();
    config.timeouts.enabled = false;  // only the disconnect can end them
    Mailbox<int> server_got_request;
    EndToEnd e(config);
    // Registered as an op handler, not a request handler, so the client's request is received but
    // never answered.
    e.server()->register_anon_op_handler(0x0F01, [&](net::connection_hdl, Payload) { server_got_request.put(1); });
    ASSERT_TRUE(e.start());
    // The client gets the same config, so its watchdog is off as well.
    TestClient c(std::nullopt, config);
    auto hdl = e.join(c);
    ASSERT_TRUE(hdl);

    std::future<Payload> client_side = c.client->async_request(text_payload(0x0F01, "?"));
    // The client has no handler for 0x0F02, so this request stays pending on the server.
    std::future<Payload> server_side = e.server()->async_request(*hdl, text_payload(0x0F02, "?"));
    // Waiting for the server to see the client's request makes sure it was actually sent before
    // the disconnect.
    ASSERT_TRUE(server_got_request.take());
    c.client->disconnect();
    // bounded::get_within waits a limited time for the future, so a request the disconnect fails
    // to end cannot hang the test.
    EXPECT_EQ(error_of<RuntimeError>([&] { bounded::get_within(client_side); }), "Client disconnected");
    ASSERT_EQ(server_side.wait_for(e2e::WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { server_side.get(); }), "Client disconnected");
    // A disconnect the application asked for is not reported as a lost connection.
    EXPECT_EQ(c.disconnected.size(), 0u);
}

TEST(EndToEndOrdering, PayloadsSentRightBeforeDisconnectArriveInOrderBeforeTheClose) {
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;  // the burst is far above the default message rate
    Mailbox<std::string> received;
    EndToEnd e(config);
    e.server()->register_anon_op_handler(0x0F04, [&](net::connection_hdl, Payload p) {
        received.put(e2e::first_text(p));
    });
    ASSERT_TRUE(e.start());
    TestClient c;
    ASSERT_TRUE(e.join(c));
    // Small frames (packed together on the way out) far beyond one batch,
    // with a large one (sent on its own) every so often.
    auto text_of = [](int i) { return std::to_string(i) + std::string(i % 50 == 49 ? 9000 : 0, 'L'); };
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) {
        c.client->send(text_payload(0x0F04, text_of(i)));
    }
    // The disconnect follows the last send at once, without waiting for anything to be written.
    c.client->disconnect();
    for (int i = 0; i < count; ++i) {
        // Every payload must arrive, and in exactly the order it was sent.
        ASSERT_EQ(received.take(), std::optional<std::string>(text_of(i)));
    }
    // The server reports the close only after all 3000 payloads were handled.
    EXPECT_TRUE(e.closed.take());
}

TEST(EndToEndOrdering, AnswersQueuedBeforeARateLimitCloseReachTheClientFirst) {
    Config config = Config::with_defaults();
    // A rate of one message per second is far too slow to refill the burst during the test.
    config.rate_limit.messages_per_second = 1;
    config.rate_limit.burst_size = 5;  // the hello and four requests
    EndToEnd e(config);
    install_echo(*e.server());
    ASSERT_TRUE(e.start());
    TestClient c(std::nullopt, config);
    ASSERT_TRUE(e.join(c));
    std::vector<std::future<Payload>> answers;
    for (int i = 0; i < 10; ++i) {
        try {
            // The hello and requests 0 to 3 use up the burst of five; request 4 exceeds it, and
            // the server closes with a policy code.
            answers.push_back(c.client->async_request(text_payload(kEchoOp, std::to_string(i)), 5000));
        } catch (const LogicError&) {
            // The close can arrive while later requests are still being
            // made (the fifth already triggers it); those are refused.
            ASSERT_GE(i, 5);
            break;
        }
    }
    // The close is reported through the client's disconnect callback.
    ASSERT_TRUE(c.disconnected.take());
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(c.client->get_close_code(), 1008);
    EXPECT_EQ(c.client->get_close_reason(), "Message rate limit exceeded");
    // Read before the close frame, so already complete when the client
    // reports the end of the connection.
    for (int i = 0; i < 4; ++i) {
        // A zero wait only checks whether the answer is already complete, without waiting for it;
        // answers 0 to 3 were sent within the burst.
        ASSERT_EQ(answers[i].wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << i;
        EXPECT_EQ(first_text(answers[i].get()), "anon:" + std::to_string(i));
    }
}

TEST(EndToEndOrdering, AnswersReadBeforeAServerMessageAreDeliveredBeforeItsHandlerRuns) {
    constexpr uint16_t kAskOp = 0x0F05;
    constexpr uint16_t kNoticeOp = 0x0F06;
    EndToEnd e;
    // An op handler that answers the request itself and follows the answer
    // with a notice, so both reach the client back to back.
    e.server()->register_anon_op_handler(kAskOp, [&](net::connection_hdl hdl, Payload p) {
        PayloadReader reader(p);
        // A request with no request handler reaches the op handler as a raw payload, so the
        // handler reads the request id to answer it itself.
        const uint32_t id = protocol::read_request_id(reader);
        e.server()->send_response(hdl, id, text_payload(kAskOp, "answer"));
        // The notice is sent right after the answer, on the same connection.
        e.server()->send(hdl, text_payload(kNoticeOp, "notice"));
    });
    ASSERT_TRUE(e.start());
    // Declared before the client, so they outlive its handler.
    std::promise<std::shared_future<Payload>> handoff;
    // The notice handler can run before async_request has returned to the test thread, so it
    // receives the answer's future through this promise instead of a shared variable.
    std::shared_future<std::shared_future<Payload>> handed = handoff.get_future().share();
    Mailbox<bool> answered_first;
    TestClient c;
    c.client->register_op_handler(kNoticeOp, [&](Payload) {
        // If the future is never handed over, false is recorded, so a missing handoff fails the
        // test instead of blocking it.
        if (handed.wait_for(e2e::WAIT) != std::future_status::ready) {
            answered_first.put(false);
            return;
        }
        // True only if the answer was already complete when the notice handler ran.
        answered_first.put(handed.get().wait_for(std::chrono::milliseconds(0)) == std::future_status::ready);
    });
    ASSERT_TRUE(e.join(c));
    std::shared_future<Payload> answer = c.client->async_request(text_payload(kAskOp, "?"), 10000).share();
    // Handing over the future lets the notice handler check it.
    handoff.set_value(answer);
    EXPECT_EQ(answered_first.take(), std::optional<bool>(true));
    EXPECT_EQ(first_text(bounded::get_within(answer)), "answer");
}

TEST(EndToEndFailures, ServerStopEndsItsRequestsAndTellsTheClient) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    TestClient c;
    auto hdl = e.join(c);
    ASSERT_TRUE(hdl);
    // The client has no handler for 0x0F03, so only the stop can end this request.
    std::future<Payload> pending = e.server()->async_request(*hdl, text_payload(0x0F03, "?"));
    e.server()->stop();
    // Stopping fails the server's pending requests with RuntimeError before the test's bound runs
    // out.
    EXPECT_EQ(error_of<RuntimeError>([&] { bounded::get_within(pending); }), "Server is stopping");
    ASSERT_TRUE(c.disconnected.take());
    // 1001 is the WebSocket close code for an endpoint going away.
    EXPECT_EQ(c.client->get_close_code(), 1001);
    EXPECT_EQ(c.client->get_close_reason(), "Server shutdown");
    // After the close, the client refuses to send with this LogicError.
    EXPECT_EQ(error_of<LogicError>([&] { c.client->send(text_payload(1, "x")); }),
              "Session not ready for sending data.");
}

TEST(EndToEndAdmission, ClientRefusedAtCapacitySeesTheCloseAndNeverBecomesReady) {
    Config config = Config::with_defaults();
    // One connection in total, which the first client takes up.
    config.connection_limits.max_total = 1;
    EndToEnd e(config);
    ASSERT_TRUE(e.start());
    TestClient first;
    ASSERT_TRUE(e.join(first));

    TestClient refused;
    // Connecting without the wait flag does not throw on refusal; the refusal shows only as a
    // disconnect.
    refused.client->connect(e.uri());
    ASSERT_TRUE(refused.disconnected.take());
    EXPECT_EQ(refused.ready.size(), 0u);
    EXPECT_EQ(refused.client->get_close_code(), 1008);
    EXPECT_EQ(refused.client->get_close_reason(), "Max connections reached");
    // Without a ready session, requests are refused at once with LogicError.
    EXPECT_EQ(error_of<LogicError>([&] { refused.client->async_request(text_payload(1, "x")); }),
              "Session not ready for sending requests.");
}

TEST(EndToEndAdmission, FailedHandshakesAreClosedWithTheirReason) {
    EndToEnd e;
    e.server()->set_client_identity_handler([](net::connection_hdl, PublicKey key) {
        // The identity handler returns false only for identity 9, so that client is refused after
        // presenting its key.
        return key != nettest::identity_keypair(9).public_key;
    });
    ASSERT_TRUE(e.start());
    struct Case {
        std::optional<KeyPair> identity;
        std::vector<uint16_t> versions;
        bool hello_received;
        std::string reason;
    };
    const Case cases[] = {
        {nettest::identity_keypair(9), SUPPORTED_VERSIONS, true, "Identity rejected"},
        {std::nullopt, {0x0200}, false, "Handshake error"},
    };
    for (const Case& c : cases) {
        Config client_config = Config::with_defaults();
        client_config.supported_versions = c.versions;
        TestClient refused(c.identity, client_config);
        // The refusals log to stderr; capturing it keeps the test output quiet, and the text is
        // then discarded.
        testing::internal::CaptureStderr();
        refused.client->connect(e.uri());
        const bool disconnected = refused.disconnected.take().has_value();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(disconnected) << c.reason;
        EXPECT_EQ(refused.client->get_close_code(), 1008) << c.reason;
        EXPECT_EQ(refused.client->get_close_reason(), c.reason);
        // A rejected identity still got a valid hello before the close.
        EXPECT_EQ(refused.ready.size(), c.hello_received ? 1u : 0u) << c.reason;
    }
}

TEST(EndToEndReconnect, SameClientObjectConnectsAgain) {
    EndToEnd e;
    install_echo(*e.server());
    ASSERT_TRUE(e.start());
    TestClient c;
    ASSERT_TRUE(e.join(c));
    EXPECT_EQ(first_text(c.client->sync_request(text_payload(kEchoOp, "1"), 10000)), "anon:1");
    // After an explicit disconnect, the same client object is joined again and served by the
    // anonymous handler.
    c.client->disconnect();
    ASSERT_TRUE(e.join(c));
    EXPECT_EQ(first_text(c.client->sync_request(text_payload(kEchoOp, "2"), 10000)), "anon:2");
    // Connecting while connected replaces the connection.
    ASSERT_TRUE(e.join(c));
    EXPECT_EQ(first_text(c.client->sync_request(text_payload(kEchoOp, "3"), 10000)), "anon:3");
}

TEST(EndToEndIdentity, ClosingAnOlderConnectionKeepsTheNewerRoute) {
    Mailbox<std::string> newer_got;
    EndToEnd e;
    ASSERT_TRUE(e.start());
    const KeyPair identity = nettest::identity_keypair(3);
    TestClient older(identity);
    TestClient newer(identity);
    newer.client->set_default_payload_handler([&](Payload p) { newer_got.put(first_text(p)); });
    // Both clients present identity 3; the newer join makes the newer connection the route for
    // that key.
    ASSERT_TRUE(e.join(older, true));
    ASSERT_TRUE(e.join(newer, true));

    older.client->disconnect();
    // The route must survive the older connection's clean-up.
    ASSERT_TRUE(e.closed.take());
    e.server()->send_to_identity(identity.public_key, text_payload(0x0C03, "to newest"));
    // The routed payload reaches the newer client's default handler.
    EXPECT_EQ(newer_got.take(), std::optional<std::string>("to newest"));
    newer.client->disconnect();
}

}  // namespace
}  // namespace Quorvane
