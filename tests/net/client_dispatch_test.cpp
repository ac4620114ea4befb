// Client dispatch of the server's payloads: handler lookup order, empty
// entries, the shared default slot, responses to the server's requests, and
// every processing failure ending the connection.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_fake_server.hpp"
#include "core/exceptions.hpp"
#include "core/protocol.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace {

using test::ClientHarness;
using test::FakeServer;
using test::payload_of;

// kOp is the op code each case targets; kSentinelOp differs from it, so registrations on kOp leave
// the sentinel handler in place.
constexpr uint16_t kOp = 7;
constexpr uint16_t kSentinelOp = 99;

// A connected client whose handlers record their names; a sentinel payload
// with its own op handler marks that everything sent before it was dispatched.
struct DispatchFixture {
    // Handlers push their names here from the client's thread, and the test thread pops them with
    // a bounded wait.
    test::Inbox<std::string> calls;
    FakeServer server;
    // Declared last so it is destroyed first: the client goes away while the server and the calls
    // inbox that its handlers push to still exist.
    ClientHarness harness;

    DispatchFixture() {
        // Registered before any case setup runs, so each case finds the sentinel already in place;
        // the handler captures this, and member order keeps the fixture alive for as long as the
        // client is.
        harness.client->register_op_handler(kSentinelOp, [this](Payload) { calls.push("sentinel"); });
    }
    std::function<void(Payload)> recorder(const std::string& name) {
        // The name is captured by value because the argument is often a temporary string literal
        // conversion that ends before the handler runs.
        return [this, name](Payload) { calls.push(name); };
    }
    bool connect() { return harness.connect(server.uri()); }
    // Sends the sentinel and returns every handler call up to it.
    std::vector<std::string> calls_until_sentinel() {
        // The sentinel is sent after the traffic under test on the same connection, and the tests
        // rely on payloads being dispatched in the order they were sent. Any call caused by
        // earlier payloads is therefore already in calls before "sentinel" arrives.
        server.send_payload(payload_of(kSentinelOp, "end"));
        std::vector<std::string> seen;
        // pop gives up after kWait, so a sentinel that never arrives ends the loop instead of
        // hanging the test.
        while (auto call = calls.pop()) {
            if (*call == "sentinel") {
                return seen;
            }
            seen.push_back(*call);
        }
        // The marker makes the comparison with the expected list fail with a readable entry.
        seen.push_back("<sentinel lost>");
        return seen;
    }
};

// One op code has both handlers: the request handler takes the payload, and its returned Payload
// goes back wrapped in a response.
TEST(ClientDispatch, RequestHandlerWinsAndItsResultIsSentBackUnderTheSameId) {
    DispatchFixture f;
    f.harness.client->register_op_handler(kOp, f.recorder("op"));
    f.harness.client->register_request_handler(kOp, [](PayloadReader& reader) {
        // Reads the first parameter, "hi" from payload_of, so the reply's parameter becomes
        // "echo:hi".
        const Bytes text = reader.read_param_bytes();
        return PayloadBuilder(9).add_param("echo:" + std::string(text.begin(), text.end())).build();
    });
    ASSERT_TRUE(f.connect());
    // build_request wraps the payload together with request id 1234.
    f.server.send_payload(protocol::build_request(payload_of(kOp, "hi"), 1234));
    auto reply = f.server.payloads().pop();
    ASSERT_TRUE(reply.has_value());
    // Responses travel under op code 0xFFFF, and parse_response unpacks the id and the inner
    // payload from them.
    EXPECT_EQ(reply->op_code, 0xFFFF);
    const protocol::ParsedResponse response = protocol::parse_response(*reply);
    EXPECT_EQ(response.request_id, 1234u);
    EXPECT_EQ(response.payload, payload_of(9, "echo:hi"));
    // The empty list shows that the op handler on kOp was never called.
    EXPECT_TRUE(f.calls_until_sentinel().empty());
}

// Each case gets a fresh fixture and connection, so no registration carries over into the next
// case.
TEST(ClientDispatch, LookupOrderAndEmptyEntries) {
    struct Case {
        const char* name;
        std::function<void(DispatchFixture&)> setup;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"op handler over default",
         [](DispatchFixture& f) {
             f.harness.client->register_op_handler(kOp, f.recorder("op"));
             f.harness.client->set_default_payload_handler(f.recorder("default"));
         },
         {"op"}},
        {"default when nothing else",
         [](DispatchFixture& f) { f.harness.client->set_default_payload_handler(f.recorder("default")); },
         {"default"}},
        {"empty request handler claims the op code",
         [](DispatchFixture& f) {
             // A null request handler still claims kOp: the payload is consumed without calling
             // either the op handler or the default.
             f.harness.client->register_request_handler(kOp, nullptr);
             f.harness.client->register_op_handler(kOp, f.recorder("op"));
             f.harness.client->set_default_payload_handler(f.recorder("default"));
         },
         {}},
        {"empty op handler claims the op code",
         [](DispatchFixture& f) {
             // A null op handler hides the default handler in the same way.
             f.harness.client->register_op_handler(kOp, nullptr);
             f.harness.client->set_default_payload_handler(f.recorder("default"));
         },
         {}},
        {"no handler at all", [](DispatchFixture&) {}, {}},
        {"registration replaces",
         [](DispatchFixture& f) {
             f.harness.client->register_op_handler(kOp, f.recorder("first"));
             f.harness.client->register_op_handler(kOp, f.recorder("second"));
         },
         {"second"}},
        {"on_payload callback and default handler are one slot",
         [](DispatchFixture& f) {
             // Whichever of these two setters runs last wins, in either order, which shows that
             // they write one shared slot.
             f.harness.client->set_default_payload_handler(f.recorder("default"));
             f.harness.client->set_on_payload_callback(f.recorder("callback"));
         },
         {"callback"}},
        {"default handler replaces the on_payload callback",
         [](DispatchFixture& f) {
             f.harness.client->set_on_payload_callback(f.recorder("callback"));
             f.harness.client->set_default_payload_handler(f.recorder("default"));
         },
         {"default"}},
    };
    for (const Case& c : cases) {
        DispatchFixture f;
        c.setup(f);
        ASSERT_TRUE(f.connect()) << c.name;
        // Capture starts after connect, so only output caused by dispatching the payload is
        // checked.
        testing::internal::CaptureStderr();
        f.server.send_payload(payload_of(kOp, "x"));
        EXPECT_EQ(f.calls_until_sentinel(), c.expected) << c.name;
        // Dropping a payload is silent.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

// The second payload reaches the replacement handler, so registering from inside a running handler
// neither blocks nor is lost.
TEST(ClientDispatch, HandlersMayReplaceThemselvesWhileRunning) {
    DispatchFixture f;
    f.harness.client->register_op_handler(kOp, [&f](Payload) {
        f.calls.push("first");
        // Runs on the client's thread while this same handler is executing.
        f.harness.client->register_op_handler(kOp, f.recorder("second"));
    });
    ASSERT_TRUE(f.connect());
    f.server.send_payload(payload_of(kOp, "a"));
    f.server.send_payload(payload_of(kOp, "b"));
    EXPECT_EQ(f.calls_until_sentinel(), (std::vector<std::string>{"first", "second"}));
}

TEST(ClientDispatch, PassiveTrafficKeepsTheConnection) {
    DispatchFixture f;
    f.harness.client->set_default_payload_handler(f.recorder("default"));
    ASSERT_TRUE(f.connect());
    testing::internal::CaptureStderr();
    // A text frame is ignored and calls no handler.
    f.server.send_text("ignored");
    // A response for id 77 has no pending request behind it: it only logs the line checked below
    // and does not end the connection.
    f.server.send_payload(protocol::build_response(ReservedOpcodes(), 77, payload_of(1, "late")));
    // Exactly max_decrypted_payload parameter bytes is still accepted.
    f.server.send_payload(Payload(kOp, Bytes(65535, 0x11)));
    // Only the kOp payload reaches the default handler; the text frame and the stray response call
    // nothing.
    EXPECT_EQ(f.calls_until_sentinel(), std::vector<std::string>{"default"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Received response for unknown or already handled request ID: 77\n");
    // The send succeeds and arrives at the server, which shows the connection survived all of the
    // above.
    f.harness.client->send(payload_of(1, "still here"));
    EXPECT_TRUE(f.server.payloads().pop().has_value());
}

// For every case the outcome is the same: the pending request fails with "Client disconnected",
// the server sees close code 1001, stderr has the case's line, and the disconnect callback runs.
TEST(ClientDispatch, ProcessingFailuresEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(DispatchFixture&)> provoke;
        std::string line;
    };
    const std::string prefix = "Message processing failed: ";
    const Case cases[] = {
        {"request id of the wrong width",
         [](DispatchFixture& f) {
             f.harness.client->register_request_handler(kOp, [](PayloadReader&) { return Payload(); });
             // With a request handler registered, the client reads the first parameter as the
             // request id; here it is a two-byte value, and the read fails with a size mismatch.
             f.server.send_payload(PayloadBuilder(kOp).add_param(uint16_t{5}).build());
         },
         prefix + "Invalid payload data: parameter size mismatch for the requested type."},
        {"handler throws",
         [](DispatchFixture& f) {
             f.harness.client->register_op_handler(kOp, [](Payload) { throw std::runtime_error("boom"); });
             f.server.send_payload(payload_of(kOp, "x"));
         },
         prefix + "boom"},
        {"tampered packet",
         [](DispatchFixture& f) {
             Bytes packet = f.server.seal(payload_of(kOp, "x"));
             // Flipping one bit of the last byte makes authentication fail when the packet is
             // decrypted.
             packet.back() ^= 0x01;
             f.server.send_raw(packet);
         },
         prefix + "Failed to decrypt message. Authentication tag may be invalid."},
        {"replayed packet",
         [](DispatchFixture& f) {
             const Bytes packet = f.server.seal(payload_of(kOp, "x"));
             // The first copy is accepted; the second carries a counter the client's session has
             // already moved past.
             f.server.send_raw(packet);
             f.server.send_raw(packet);
         },
         prefix + "Counter mismatch. Possible replay attack."},
        {"short packet", [](DispatchFixture& f) { f.server.send_raw(Bytes(10, 0)); },
         prefix + "Packet too small to be valid."},
        {"malformed response",
         [](DispatchFixture& f) { f.server.send_payload(PayloadBuilder(0xFFFF).add_param(uint16_t{1}).build()); },
         prefix + "Invalid payload data: parameter size mismatch for the requested type."},
        {"oversized payload", [](DispatchFixture& f) { f.server.send_payload(Payload(kOp, Bytes(65536, 0))); },
         "Received payload exceeds max_decrypted_payload limit."},
    };
    for (const Case& c : cases) {
        DispatchFixture f;
        ASSERT_TRUE(f.connect()) << c.name;
        // Issued before the fault is provoked, so each case also shows that outstanding requests
        // fail when the connection ends.
        std::future<Payload> pending = f.harness.client->async_request(payload_of(3, "q"));
        // Waiting until the server has decrypted the request makes sure it is pending before the
        // fault.
        ASSERT_TRUE(f.server.payloads().pop().has_value()) << c.name;
        testing::internal::CaptureStderr();
        c.provoke(f);
        // The close code and the captured stderr are collected before any ASSERT, so an early
        // return cannot leave stderr capture switched on.
        const bool failed = pending.wait_for(test::kWait) == std::future_status::ready;
        auto code = f.server.closes().pop();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(failed) << c.name;
        try {
            pending.get();
            ADD_FAILURE() << c.name << ": request completed";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Client disconnected") << c.name;
        }
        ASSERT_TRUE(code.has_value()) << c.name;
        EXPECT_EQ(*code, 1001) << c.name;
        // find is used rather than equality because other lines may be logged around the expected
        // one.
        EXPECT_NE(err.find(c.line + "\n"), std::string::npos) << c.name << ": " << err;
        // The connection ended without the application asking: its
        // disconnect callback says so.
        EXPECT_TRUE(f.harness.disconnected.pop().has_value()) << c.name;
    }
}

}  // namespace
}  // namespace Quorvane
