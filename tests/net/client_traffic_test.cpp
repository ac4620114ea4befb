// Client requests (ids, completion, time limits, failures) and streams (ids,
// the stream-start layout per protocol version, routing of the server's
// stream messages) against a scripted server peer.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_fake_server.hpp"
#include "common/bounded_wait.hpp"
#include "core/exceptions.hpp"
#include "core/protocol.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace {

using nettest::error_of;
using test::ClientHarness;
using test::FakeServer;
using test::payload_of;

// An end marker: the server sends it after the messages under test, and each test that uses it
// stops collecting once its handler runs. This relies on the client handling the server's messages
// in the order they arrive.
constexpr uint16_t kSentinelOp = 99;

// In a request the client puts the request id before the application's parameters, and in stream
// messages the stream id comes first. So this reads whichever id the message carries.
uint32_t first_u32(const Payload& payload) {
    PayloadReader reader(payload);
    return reader.read_param<uint32_t>();
}

// ---- requests ----

TEST(ClientRequests, IdsCountFromZeroAndResponsesCompleteTheirFutures) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    std::vector<std::future<Payload>> futures;
    for (int i = 0; i < 3; ++i) {
        // Each call sends op 20 with the parameter "q0", "q1" or "q2" and keeps its future for the
        // response matched to its id.
        futures.push_back(harness.client->async_request(payload_of(20, "q" + std::to_string(i))));
    }
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto request = server.payloads().pop();
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->op_code, 20);
        PayloadReader reader(*request);
        // The id is read as the first parameter, before the application's own bytes.
        ids.push_back(reader.read_param<uint32_t>());
        // The application's parameters follow the id unchanged.
        EXPECT_EQ(reader.read_param_bytes(), Bytes({'q', static_cast<uint8_t>('0' + i)}));
        EXPECT_FALSE(reader.has_more());
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2}));
    // Answer out of order; each future gets its own response.
    for (uint32_t id : {2u, 0u, 1u}) {
        // build_response wraps the payload under the given id. Answering in the order 2, 0, 1
        // shows that responses are matched to futures by id, not by arrival order.
        server.send_payload(protocol::build_response(ReservedOpcodes(), id, payload_of(21, "r" + std::to_string(id))));
    }
    for (uint32_t id = 0; id < 3; ++id) {
        // Waiting with a limit before get() makes a missing response fail the test instead of
        // blocking it forever.
        ASSERT_EQ(futures[id].wait_for(test::kWait), std::future_status::ready);
        EXPECT_EQ(futures[id].get(), payload_of(21, "r" + std::to_string(id)));
    }
}

TEST(ClientRequests, SyncRequestReturnsTheResponse) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));
    // sync_request blocks the test thread, so the answer comes from a second thread that echoes
    // the request's own id back.
    std::thread answer([&server] {
        auto request = server.payloads().pop();
        if (request) {
            server.send_payload(protocol::build_response(ReservedOpcodes(), first_u32(*request), payload_of(5, "ok")));
        }
    });
    EXPECT_EQ(harness.client->sync_request(payload_of(4, "ping"), 10000), payload_of(5, "ok"));
    answer.join();
}

TEST(ClientRequests, WatchdogFailsOverdueRequestsAndLateResponsesAreReported) {
    FakeServer server;
    ClientHarness harness;
    harness.client->register_op_handler(kSentinelOp, [](Payload) {});
    ASSERT_TRUE(harness.connect(server.uri()));

    // Both requests get a 50 ms limit. The sync one throws, and the async one completes its future
    // with the same TimeoutError.
    EXPECT_EQ(error_of<TimeoutError>([&] { harness.client->sync_request(payload_of(4, "a"), 50); }),
              "Request timed out");
    std::future<Payload> async = harness.client->async_request(payload_of(4, "b"), 50);
    ASSERT_EQ(async.wait_for(test::kWait), std::future_status::ready);
    EXPECT_EQ(error_of<TimeoutError>([&] { async.get(); }), "Request timed out");

    // Both requests did reach the server, so the failures came from the client's time limit and
    // not from sending.
    ASSERT_TRUE(server.payloads().pop().has_value());
    ASSERT_TRUE(server.payloads().pop().has_value());
    // A response after the time-out finds nothing; the connection stays up.
    testing::internal::CaptureStderr();
    // Id 0 belongs to the sync request, which has already timed out.
    server.send_payload(protocol::build_response(ReservedOpcodes(), 0, payload_of(5, "late")));
    // The promise is held by shared_ptr, so the handler's copy keeps it alive for as long as the
    // client keeps the handler.
    auto echo = std::make_shared<std::promise<void>>();
    harness.client->register_op_handler(kSentinelOp, [echo](Payload) { echo->set_value(); });
    server.send_payload(payload_of(kSentinelOp, ""));
    // The sentinel only arrives after the late response has been handled. Stderr is read after
    // this wait, so the report is already there, and the wait also shows the connection is still
    // up.
    const bool sentinel = echo->get_future().wait_for(test::kWait) == std::future_status::ready;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Received response for unknown or already handled request ID: 0\n");
    EXPECT_TRUE(sentinel);
}

TEST(ClientRequests, AShorterLimitIssuedLaterExpiresFirstAndLeavesTheLongerOneAnswerable) {
    FakeServer server;
    ClientHarness harness;
    ASSERT_TRUE(harness.connect(server.uri()));

    // The watchdog is already asleep on the long deadline when the short one
    // arrives; it must wake for it and fail only the overdue request.
    std::future<Payload> patient = harness.client->async_request(payload_of(4, "long"), 600000);
    // 30 ms against 600000 ms.
    std::future<Payload> hasty = harness.client->async_request(payload_of(4, "short"), 30);
    ASSERT_EQ(hasty.wait_for(test::kWait), std::future_status::ready);
    EXPECT_EQ(error_of<TimeoutError>([&] { hasty.get(); }), "Request timed out");
    // A zero wait only checks that the long request is still pending after the short one failed.
    EXPECT_EQ(patient.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The long request was sent first, so it is the first payload, and its id is the one answered.
    auto first = server.payloads().pop();
    ASSERT_TRUE(first.has_value());
    server.send_payload(protocol::build_response(ReservedOpcodes(), first_u32(*first), payload_of(5, "late but fine")));
    ASSERT_EQ(patient.wait_for(test::kWait), std::future_status::ready);
    EXPECT_EQ(patient.get(), payload_of(5, "late but fine"));
}

TEST(ClientRequests, RequestsThatCannotBeSentFailAtOnceAndConsumeNoId) {
    FakeServer::Options options;
    // The server withholds its hello, so the client's session stays not ready until release_hello.
    options.hold_hello = true;
    FakeServer server(options);
    Config config = Config::with_defaults();
    // A limit of 64 decrypted bytes lets a request of "fits" through, but not 60 bytes of
    // parameters.
    config.message_limits.max_decrypted_payload = 64;
    ClientHarness harness(config);
    harness.client->connect(server.uri());
    // Popping the client's hello ensures the client is connected but not yet ready when the early
    // requests are tried.
    ASSERT_TRUE(server.hellos().pop().has_value());
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->async_request(payload_of(4, "early")); }),
              "Session not ready for sending requests.");
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->sync_request(payload_of(4, "early"), 50); }),
              "Session not ready for sending requests.");
    ASSERT_TRUE(server.release_hello());
    ASSERT_TRUE(harness.ready.pop().has_value());

    // 60 parameter bytes plus the 6-byte id record exceed the limit of 64.
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->async_request(Payload(4, Bytes(60, 1))); }),
              "Payload exceeds max_decrypted_payload limit.");
    harness.client->async_request(payload_of(4, "fits"));
    auto request = server.payloads().pop();
    ASSERT_TRUE(request.has_value());
    // The refused-before-ready requests took no id; the oversized one did.
    EXPECT_EQ(first_u32(*request), 1u);
}

TEST(ClientRequests, DisconnectReleasesAWaitingSyncRequest) {
    Config config = Config::with_defaults();
    config.timeouts.enabled = false;  // no limit: only the disconnect ends the wait
    FakeServer server;
    ClientHarness harness(config);
    ASSERT_TRUE(harness.connect(server.uri()));
    std::string outcome;
    // The blocking call runs inside the BoundedCall so this thread can still call disconnect.
    // finish then waits at most kWait for it to end.
    bounded::BoundedCall waiter("sync_request without a time limit", [&] {
        outcome = error_of<RuntimeError>([&] { harness.client->sync_request(payload_of(4, "x")); });
    });
    // Popping the request before disconnecting confirms it was sent. The result is asserted only
    // after finish, so the disconnect and the join always run.
    const bool sent = server.payloads().pop().has_value();
    harness.client->disconnect();  // even when the request never arrived, so the waiter can end
    waiter.finish(test::kWait);
    ASSERT_TRUE(sent);
    EXPECT_EQ(outcome, "Client disconnected");
}

// With limits enabled, a given value of 0 means "use request_ms" (30000), and any non-zero value
// wins (50). With limits disabled, 0 stays 0 (no limit), but an explicit 70 still applies. An
// enabled config with request_ms 0 resolves to 0.
TEST(ClientRequests, TimeLimitResolution) {
    struct Case {
        bool enabled;
        uint32_t request_ms;
        unsigned int given;
        unsigned int expected;
    };
    const Case cases[] = {{true, 30000, 0, 30000}, {true, 30000, 50, 50}, {false, 30000, 0, 0}, {false, 30000, 70, 70},
                          {true, 0, 0, 0}};
    for (const Case& c : cases) {
        Config config = Config::with_defaults();
        config.timeouts.enabled = c.enabled;
        config.timeouts.request_ms = c.request_ms;
        // The client is never connected, because resolving a limit depends only on the config and
        // the given value.
        net::WsClientWrapper client(test::trust_of(test::fake_server_key()), config);
        EXPECT_EQ(client.resolve_request_timeout(c.given), c.expected);
    }
}

// ---- streams ----

TEST(ClientStreams, OpenedStreamsUseEvenIdsAndAnnounceTheirOpCodeFromV1_1) {
    struct Case {
        std::vector<uint16_t> server_versions;
        bool op_code_on_wire;
    };
    // A server offering V1_1 is expected to get the op code in the stream start, while a V1_0-only
    // server gets the id alone.
    for (const Case& c : {Case{{V1_1, V1_0}, true}, Case{{V1_0}, false}}) {
        FakeServer::Options options;
        options.versions = c.server_versions;
        FakeServer server(options);
        ClientHarness harness;
        ASSERT_TRUE(harness.connect(server.uri()));
        auto plain = harness.client->start_stream();
        auto tagged = harness.client->start_stream(7);
        // Client-opened streams take even ids counting from 0, while the server's streams in later
        // tests use odd ids.
        EXPECT_EQ(plain->get_stream_id(), 0u);
        EXPECT_EQ(tagged->get_stream_id(), 2u);
        EXPECT_EQ(tagged->get_op_code(), std::optional<uint16_t>(7));

        auto first = server.payloads().pop();
        auto second = server.payloads().pop();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->op_code, 0xFFFD);
        // Only the parameters are compared, so the op code 0 given to the builder plays no part.
        // The stream without an op code carries just its u32 id.
        EXPECT_EQ(first->parameters, PayloadBuilder(0).add_param(uint32_t{0}).build().parameters);
        Payload expected = PayloadBuilder(0xFFFD).add_param(uint32_t{2}).build();
        if (c.op_code_on_wire) {
            // From V1_1 the u16 op code follows the id in the stream start.
            expected = PayloadBuilder(0xFFFD).add_param(uint32_t{2}).add_param(uint16_t{7}).build();
        }
        EXPECT_EQ(*second, expected);

        // The stream's own traffic goes out under the fixed stream op codes.
        tagged->write(Bytes{1, 2, 3});
        tagged->end();
        auto data = server.payloads().pop();
        auto end = server.payloads().pop();
        ASSERT_TRUE(data && end);
        // Data goes out under 0xFFFC as the id followed by the bytes, and the end goes out under
        // 0xFFFB as the id alone.
        EXPECT_EQ(*data, PayloadBuilder(0xFFFC).add_param(uint32_t{2}).add_param(Bytes{1, 2, 3}).build());
        EXPECT_EQ(*end, PayloadBuilder(0xFFFB).add_param(uint32_t{2}).build());
    }
}

TEST(ClientStreams, StartBeforeReadyThrowsButUsesItsId) {
    FakeServer::Options options;
    options.hold_hello = true;
    FakeServer server(options);
    ClientHarness harness;
    harness.client->connect(server.uri());
    ASSERT_TRUE(server.hellos().pop().has_value());
    // The failed start still consumed id 0, so the first stream opened once ready gets 2.
    EXPECT_EQ(error_of<LogicError>([&] { harness.client->start_stream(); }), "Session not ready for sending data.");
    ASSERT_TRUE(server.release_hello());
    ASSERT_TRUE(harness.ready.pop().has_value());
    EXPECT_EQ(harness.client->start_stream()->get_stream_id(), 2u);
}

// Records which stream handler received which stream id.
struct StreamRecorder {
    test::Inbox<std::string> events;
    // The returned lambda captures this, so the recorder must outlive the client. Each test
    // declares it before the server and harness, so it is destroyed after them.
    std::function<void(std::shared_ptr<Stream>)> handler(const std::string& name) {
        return [this, name](std::shared_ptr<Stream> stream) {
            events.push(name + ":" + std::to_string(stream->get_stream_id()));
        };
    }
};

TEST(ClientStreams, IncomingStreamsGoToTheirOpCodeHandlerElseTheGenericOne) {
    StreamRecorder recorder;
    FakeServer server;
    ClientHarness harness;
    harness.client->register_stream_handler(9, recorder.handler("op9"));
    // A null handler for op 8 claims that op, so the start of stream 7 reaches no handler at all,
    // not even the generic one.
    harness.client->register_stream_handler(8, nullptr);  // claims op 8 for nobody
    harness.client->register_incoming_stream_handler(recorder.handler("generic"));
    harness.client->register_op_handler(kSentinelOp, [&recorder](Payload) { recorder.events.push("sentinel"); });
    ASSERT_TRUE(harness.connect(server.uri()));

    const ReservedOpcodes ops;
    // Starts for 1 (op 9), 3 (op 6, no handler), 5 (no op code) and 7 (op 8) are expected to yield
    // "op9:1", "generic:3" and "generic:5" only.
    server.send_payload(protocol::build_stream_start(ops, 1, uint16_t{9}, V1_1));
    server.send_payload(protocol::build_stream_start(ops, 3, uint16_t{6}, V1_1));
    server.send_payload(protocol::build_stream_start(ops, 5, std::nullopt, V1_1));
    server.send_payload(protocol::build_stream_start(ops, 7, uint16_t{8}, V1_1));
    server.send_payload(payload_of(kSentinelOp, ""));
    std::vector<std::string> seen;
    while (auto event = recorder.events.pop()) {
        if (*event == "sentinel") {
            break;
        }
        seen.push_back(*event);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"op9:1", "generic:3", "generic:5"}));
}

TEST(ClientStreams, StartsPastTheStreamCapAreCancelled) {
    StreamRecorder recorder;
    FakeServer server;
    Config config = Config::with_defaults();
    // Only two streams may be open at once.
    config.message_limits.max_streams = 2;
    ClientHarness harness(config);
    harness.client->register_incoming_stream_handler(recorder.handler("in"));
    ASSERT_TRUE(harness.connect(server.uri()));

    const ReservedOpcodes ops;
    // Ids 1 and 3 fill the cap of 2, and 5 and 7 are past it.
    for (uint32_t id : {1u, 3u, 5u, 7u}) server.send_payload(protocol::build_stream_start(ops, id, std::nullopt, V1_1));
    // A hostile server's streams past the cap: each answered with a cancel.
    for (uint32_t id : {5u, 7u}) {
        std::optional<Payload> cancel = server.payloads().pop();
        ASSERT_TRUE(cancel.has_value());
        EXPECT_EQ(cancel->op_code, ops.STREAM_CANCEL);
        EXPECT_EQ(first_u32(*cancel), id);
    }
    // Only the accepted streams reach the handler, in their order of arrival.
    EXPECT_EQ(recorder.events.pop(), std::optional<std::string>("in:1"));
    EXPECT_EQ(recorder.events.pop(), std::optional<std::string>("in:3"));
}

TEST(ClientStreams, DataEndAndCancelReachTheStreamUntilItIsCancelled) {
    test::Inbox<std::string> events;
    FakeServer server;
    ClientHarness harness;
    harness.client->register_op_handler(kSentinelOp, [&events](Payload) { events.push("sentinel"); });
    ASSERT_TRUE(harness.connect(server.uri()));
    auto stream = harness.client->start_stream();
    stream->set_data_handler([&events](Bytes data) { events.push("data:" + std::string(data.begin(), data.end())); });
    stream->set_end_handler([&events] { events.push("end"); });
    stream->set_cancel_handler([&events] { events.push("cancel"); });
    // This pop takes the stream start the client sent, so later pops see nothing of it.
    ASSERT_TRUE(server.payloads().pop().has_value());

    auto data = [](uint32_t id, const std::string& text) {
        return PayloadBuilder(0xFFFC).add_param(id).add_param(text).build();
    };
    // The sequence checks that data after an end is still delivered, an unknown id (42) is
    // ignored, and the first cancel is delivered. The data and the second cancel that follow it
    // are dropped.
    server.send_payload(data(0, "one"));
    server.send_payload(PayloadBuilder(0xFFFB).add_param(uint32_t{0}).build());
    server.send_payload(data(0, "after end"));
    server.send_payload(data(42, "unknown id"));
    server.send_payload(PayloadBuilder(0xFFFA).add_param(uint32_t{0}).build());
    server.send_payload(data(0, "after cancel"));
    server.send_payload(PayloadBuilder(0xFFFA).add_param(uint32_t{0}).build());
    server.send_payload(payload_of(kSentinelOp, ""));
    std::vector<std::string> seen;
    while (auto event = events.pop()) {
        if (*event == "sentinel") {
            break;
        }
        seen.push_back(*event);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"data:one", "end", "data:after end", "cancel"}));
}

TEST(ClientStreams, AStreamThatOutlivesItsClientSendsNothing) {
    FakeServer server;
    auto harness = std::make_unique<ClientHarness>();
    ASSERT_TRUE(harness->connect(server.uri()));
    std::shared_ptr<Stream> stream = harness->client->start_stream();
    ASSERT_TRUE(server.payloads().pop().has_value());
    // The client is destroyed while the test still holds the stream through its shared_ptr.
    harness.reset();
    testing::internal::CaptureStderr();
    // Write, end and cancel must then print nothing to stderr, which the capture checks.
    stream->write(Bytes{1});
    stream->end();
    stream->cancel();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace Quorvane
