// Requests answered after their handler returned, through a Responder, on
// both endpoints: from another thread, twice, never, after the connection
// closed, and with the per-connection bound reached.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "common/bounded_wait.hpp"
#include "core/exceptions.hpp"
#include "diagnostic_lines.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::error_of;
using e2e::first_text;
using e2e::Mailbox;
using e2e::TestClient;
using e2e::text_payload;
using ResponderPtr = std::shared_ptr<net::Responder>;

// Both deferred handlers below are registered under this one opcode, so a request with it reaches
// `keep` through the authenticated or the anonymous registration alike.
constexpr uint16_t kLaterOp = 0x0C01;

// A request a deferred handler took, shared with the test (the mailbox keeps
// what passed through it, so the test drops a responder by resetting it here).
struct Taken {
    std::string text;  // the request's
    // Holding this pointer keeps the request open; resetting it without responding is how a test
    // drops the request, after which the server's deferred count falls.
    ResponderPtr responder;
};

// A server whose deferred handler hands every responder, with the request's
// text, to the test.
struct DeferringServer {
    EndToEnd e;
    // Filled by the handler on the server's side and drained by next() on the test's thread, one
    // Taken per request a handler took.
    Mailbox<std::shared_ptr<Taken>> taken;

    explicit DeferringServer(Config config = Config::with_defaults()) : e(std::move(config)) {
        // The handler reads the request's one parameter, stores it with the responder and returns
        // without answering, so the request stays open until the test responds or drops it.
        auto keep = [this](net::connection_hdl, PayloadReader& reader, ResponderPtr responder) {
            const Bytes text = reader.read_param_bytes();
            taken.put(std::make_shared<Taken>(Taken{std::string(text.begin(), text.end()), std::move(responder)}));
        };
        e.server()->register_deferred_request_handler(kLaterOp, keep);
        e.server()->register_anon_deferred_request_handler(kLaterOp, keep);
    }

    // Starts the server and connects `client` to it.
    bool start_with(TestClient& client) { return e.start() && e.join(client).has_value(); }

    // The next request a handler took, or null when none came in time.
    std::shared_ptr<Taken> next(std::chrono::milliseconds timeout = e2e::WAIT) {
        // take() gives nothing on timeout; that becomes a null pointer so callers can ASSERT_TRUE
        // on the result.
        std::optional<std::shared_ptr<Taken>> box = taken.take(timeout);
        return box ? *box : nullptr;
    }
};

TEST(DeferredResponses, AnsweredFromAnotherThreadOnceAndOnlyOnce) {
    DeferringServer s;
    TestClient client;
    ASSERT_TRUE(s.start_with(client));

    // A 10000 ms limit keeps the client from ending this future by timeout during the test, so
    // only the responder can complete it.
    std::future<Payload> reply = client.client->async_request(text_payload(kLaterOp, "ping"), 10000);
    const std::shared_ptr<Taken> taken = s.next();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->text, "ping");
    // The count is 1 even though the handler has returned, because the held responder keeps the
    // request open.
    EXPECT_EQ(s.e.server()->deferred_request_count(), 1u);
    // The handler has returned: the request is still open until answered.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    ResponderPtr responder = taken->responder;
    bool sent = false;
    // Joining makes the write to `sent` visible here and shows respond() may be called off the
    // server's thread; it returns true when the answer was sent.
    std::thread([&] { sent = responder->respond(text_payload(kLaterOp, "pong")); }).join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(responder->answered());
    EXPECT_EQ(first_text(bounded::get_within(reply)), "pong");
    EXPECT_EQ(s.e.server()->deferred_request_count(), 0u);

    // A second respond() throws LogicError instead of returning false, so the first answer stays
    // the only one sent.
    EXPECT_EQ(error_of<LogicError>([&] { responder->respond(text_payload(kLaterOp, "again")); }),
              "This request was already answered.");
    // The connection goes on serving requests.
    std::future<Payload> next = client.client->async_request(text_payload(kLaterOp, "more"), 10000);
    const std::shared_ptr<Taken> second = s.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->responder->respond(text_payload(kLaterOp, "done")));
    EXPECT_EQ(first_text(bounded::get_within(next)), "done");
}

TEST(DeferredResponses, NeverAnsweredEndsByThePeersTimeLimitAndFreesItsSlot) {
    DeferringServer s;
    TestClient client;
    ASSERT_TRUE(s.start_with(client));

    std::future<Payload> reply = client.client->async_request(text_payload(kLaterOp, "lost"), 200);
    const std::shared_ptr<Taken> taken = s.next();
    ASSERT_TRUE(taken);
    EXPECT_EQ(bounded::failure_of<TimeoutError>(reply), "Request timed out");
    // The client's 200 ms limit has ended its future, yet the server still counts the request as
    // open: a client-side timeout does not free the slot, only letting go of the responder does.
    EXPECT_EQ(s.e.server()->deferred_request_count(), 1u);
    taken->responder.reset();  // dropped unanswered
    EXPECT_EQ(s.e.server()->deferred_request_count(), 0u);
}

TEST(DeferredResponses, AnswerAfterTheConnectionClosedOrTheServerWentIsNotSent) {
    DeferringServer s;
    TestClient client;
    ASSERT_TRUE(s.start_with(client));
    std::future<Payload> first = client.client->async_request(text_payload(kLaterOp, "a"), 10000);
    std::future<Payload> second = client.client->async_request(text_payload(kLaterOp, "b"), 10000);
    const std::shared_ptr<Taken> a = s.next();
    const std::shared_ptr<Taken> b = s.next();
    ASSERT_TRUE(a && b);

    client.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    // After the close respond() returns false rather than throwing, yet still marks the request
    // answered, so the next call throws.
    EXPECT_FALSE(a->responder->respond(text_payload(kLaterOp, "late")));
    EXPECT_EQ(error_of<LogicError>([&] { a->responder->respond(text_payload(kLaterOp, "late")); }),
              "This request was already answered.");
    // Both open requests of the closed connection leave the count although neither responder was
    // dropped.
    EXPECT_EQ(s.e.server()->deferred_request_count(), 0u);

    s.e.server()->stop();
    // The responder outlives the server object destroyed here; respond() on it then returns false.
    s.e.server().reset();
    EXPECT_FALSE(b->responder->respond(text_payload(kLaterOp, "later still")));
}

TEST(DeferredResponses, BoundReachedDropsFurtherRequestsWithOneLineUntilASlotIsFree) {
    Config config = Config::with_defaults();
    // With a bound of 2, requests a and b fill both slots and c and d are dropped, so their 300 ms
    // limits run out on the client.
    config.message_limits.max_deferred_requests = 2;
    DeferringServer s(config);
    TestClient client;
    ASSERT_TRUE(s.start_with(client));
    testutil::DiagnosticLines lines;

    std::future<Payload> a = client.client->async_request(text_payload(kLaterOp, "a"), 10000);
    std::future<Payload> b = client.client->async_request(text_payload(kLaterOp, "b"), 10000);
    std::future<Payload> over = client.client->async_request(text_payload(kLaterOp, "c"), 300);
    std::future<Payload> over_again = client.client->async_request(text_payload(kLaterOp, "d"), 300);
    const std::shared_ptr<Taken> ta = s.next();
    const std::shared_ptr<Taken> tb = s.next();
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(bounded::failure_of<TimeoutError>(over), "Request timed out");
    EXPECT_EQ(bounded::failure_of<TimeoutError>(over_again), "Request timed out");
    // A zero timeout only checks that no third request reached the handler.
    EXPECT_FALSE(s.next(std::chrono::milliseconds(0)));
    const std::string line = "[SERVER] Too many requests awaiting an answer; dropping request ID: ";
    EXPECT_TRUE(lines.wait_for(line));
    int reported = 0;
    // Two requests were dropped, but exactly one matching line is expected.
    for (const std::string& l : lines.lines()) reported += l.find(line) != std::string::npos;
    EXPECT_EQ(reported, 1);

    EXPECT_TRUE(ta->responder->respond(text_payload(kLaterOp, "A")));
    EXPECT_EQ(first_text(bounded::get_within(a)), "A");
    // Answering a freed a slot, so with b still open e is accepted: one open plus e stays within
    // the bound of 2.
    std::future<Payload> e = client.client->async_request(text_payload(kLaterOp, "e"), 10000);
    const std::shared_ptr<Taken> te = s.next();
    ASSERT_TRUE(te);
    EXPECT_EQ(te->text, "e");
    EXPECT_TRUE(te->responder->respond(text_payload(kLaterOp, "E")));
    EXPECT_TRUE(tb->responder->respond(text_payload(kLaterOp, "B")));
    EXPECT_EQ(first_text(bounded::get_within(e)), "E");
    EXPECT_EQ(first_text(bounded::get_within(b)), "B");
}

TEST(DeferredResponses, ClientAnswersTheServerLaterOnlyOnTheConnectionItCameOn) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    TestClient client;
    Mailbox<ResponderPtr> taken;
    client.client->register_deferred_request_handler(kLaterOp, [&](PayloadReader& reader, ResponderPtr responder) {
        reader.read_param_bytes();
        taken.put(std::move(responder));
    });
    auto hdl = e.join(client);
    ASSERT_TRUE(hdl);

    // The server sends this request to the client through the handle join() returned for the first
    // connection.
    std::future<Payload> reply = e.server()->async_request(*hdl, text_payload(kLaterOp, "q"), 10000);
    auto responder = taken.take();
    ASSERT_TRUE(responder);
    bool sent = false;
    std::thread([&] { sent = (*responder)->respond(text_payload(kLaterOp, "answer")); }).join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(first_text(bounded::get_within(reply)), "answer");
    EXPECT_EQ(error_of<LogicError>([&] { (*responder)->respond(text_payload(kLaterOp, "x")); }),
              "This request was already answered.");

    // A request of the first connection is not answered on the next one.
    std::future<Payload> stale = e.server()->async_request(*hdl, text_payload(kLaterOp, "old"), 10000);
    auto old_responder = taken.take();
    ASSERT_TRUE(old_responder);
    client.client->disconnect();
    // join() connects the same client again over a new connection, so old_responder belongs to a
    // connection that no longer exists.
    ASSERT_TRUE(e.join(client));
    EXPECT_FALSE((*old_responder)->respond(text_payload(kLaterOp, "too late")));
    // The server's future for the stale request fails with RuntimeError when the client
    // disconnects, not by timeout.
    EXPECT_EQ(bounded::failure_of<RuntimeError>(stale), "Client disconnected");
}

}  // namespace
}  // namespace Quorvane
