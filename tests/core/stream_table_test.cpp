/*
 * Checks how a connection's StreamTable handles stream traffic. A start creates and stores a
 * Stream and hands it to the handler registered for its op code, falling back to the incoming
 * handler. Data and end go to the stream's own handlers, and a cancel removes the entry before
 * calling its cancel handler. The StreamRouting fixture builds messages, classifies them with the
 * default ReservedOpcodes, routes them, and records every handover and every payload a stream
 * sends. Further tests cover reader errors, handlers that re-enter the tables, the storage calls,
 * and opening streams while routing on another thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_wait.hpp"
#include "core/handshake.hpp"
#include "core/protocol.hpp"
#include "core/stream_table.hpp"

using namespace Quorvane;
using protocol::MessageKind;

namespace {

// Built by the protocol's own start builder with the default reserved codes and V1_1. Leaving op
// empty gives a stream with no op code.
Payload start_message(uint32_t id, std::optional<uint16_t> op = std::nullopt) {
    return protocol::build_stream_start(ReservedOpcodes{}, id, op, V1_1);
}
// A stream id followed by a byte parameter, the same form a Stream produces when written to (see
// 551).
Payload data_message(uint32_t id, const Bytes& data) {
    return PayloadBuilder(0xFFFC).add_param(id).add_param(data).build();
}
Payload end_message(uint32_t id) { return PayloadBuilder(0xFFFB).add_param(id).build(); }
Payload cancel_message(uint32_t id) { return PayloadBuilder(0xFFFA).add_param(id).build(); }

// One connection's stream table with the handler tables an endpoint keeps,
// recording who was handed which stream and what the streams sent.
class StreamRouting : public ::testing::Test {
protected:
    // The kind comes from classify with the default reserved codes, and the table dispatches on
    // that kind.
    void route(const Payload& message) {
        table.route(protocol::classify(message.op_code, ReservedOpcodes{}), message, handlers, incoming, send_fn);
    }

    // Installs an incoming handler that records each stream under the tag "incoming".
    void record_incoming() {
        incoming = [this](std::shared_ptr<Stream> s) { handed.push_back({"incoming", s}); };
    }
    // Registers a handler for op that records each stream under the tag "op" followed by the
    // number.
    void record_op_handler(uint16_t op) {
        handlers.register_handler(op, [this, op](std::shared_ptr<Stream> s) {
            handed.push_back({"op" + std::to_string(op), s});
        });
    }

    struct Handover {
        std::string to;
        std::shared_ptr<Stream> stream;
    };

    StreamTable table;
    StreamHandlerTable handlers;
    StreamHandler incoming;
    std::vector<Payload> sent;
    // Streams created by routing send through this, so the vector shows what they wrote.
    Stream::SendFn send_fn = [this](Payload p) { sent.push_back(std::move(p)); };
    std::vector<Handover> handed;
};

}  // namespace

// ---- stream start ----

TEST_F(StreamRouting, StartStoresTheStreamBeforeHandingItOver) {
    std::shared_ptr<Stream> seen_in_table;
    // The handler looks the stream up in the table during its own call, which shows the stream is
    // stored before it is handed over.
    incoming = [&](std::shared_ptr<Stream> s) { seen_in_table = table.find(s->get_stream_id()); };
    route(start_message(5));
    ASSERT_NE(seen_in_table, nullptr);
    EXPECT_EQ(seen_in_table, table.find(5));
    EXPECT_EQ(seen_in_table->get_stream_id(), 5u);
    EXPECT_FALSE(seen_in_table->get_op_code().has_value());
}

TEST_F(StreamRouting, StartedStreamSendsThroughTheEndpoint) {
    route(start_message(3));
    const auto stream = table.find(3);
    ASSERT_NE(stream, nullptr);
    // A write and an end each send one message that carries the stream's id.
    stream->write(Bytes{'x'});
    stream->end();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], data_message(3, Bytes{'x'}));
    EXPECT_EQ(sent[1], end_message(3));
}

// When the op code has a handler, only that handler is called; the incoming handler is not.
TEST_F(StreamRouting, StartWithRegisteredOpCodeGoesOnlyToThatHandler) {
    record_incoming();
    record_op_handler(9);
    record_op_handler(10);
    route(start_message(1, uint16_t{9}));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].to, "op9");
    EXPECT_EQ(handed[0].stream->get_op_code(), std::optional<uint16_t>(9));
    EXPECT_EQ(handed[0].stream, table.find(1));
}

// An op code with no registered handler falls back to the incoming handler, and the stream keeps
// the op code.
TEST_F(StreamRouting, StartWithUnregisteredOpCodeGoesToTheIncomingHandler) {
    record_incoming();
    record_op_handler(10);
    route(start_message(1, uint16_t{9}));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].to, "incoming");
    EXPECT_EQ(handed[0].stream->get_op_code(), std::optional<uint16_t>(9));
}

// A start without an op code goes to the incoming handler even though a handler for op code 0
// exists, so 0 is not treated as a missing op code.
TEST_F(StreamRouting, StartWithoutOpCodeGoesToTheIncomingHandlerEvenWithOpHandlers) {
    record_incoming();
    record_op_handler(0);
    route(start_message(1));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].to, "incoming");
}

// A registered but empty entry stops the fallback to the incoming handler. The stream is still
// stored.
TEST_F(StreamRouting, EmptyOpHandlerEntryMeansNobodyIsTold) {
    record_incoming();
    handlers.register_handler(9, StreamHandler{});
    route(start_message(1, uint16_t{9}));
    EXPECT_TRUE(handed.empty());
    EXPECT_NE(table.find(1), nullptr);
}

// With no handlers anywhere, the starts are still stored.
TEST_F(StreamRouting, StartWithNoHandlerAtAllStaysStored) {
    route(start_message(1, uint16_t{9}));
    route(start_message(3));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.find(1)->get_op_code(), std::optional<uint16_t>(9));
}

TEST_F(StreamRouting, RegisteringAgainReplacesTheOpHandler) {
    record_incoming();
    record_op_handler(9);
    handlers.register_handler(9, [this](std::shared_ptr<Stream> s) { handed.push_back({"replacement", s}); });
    route(start_message(1, uint16_t{9}));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].to, "replacement");
}

// A second start for the same id replaces the stored stream. The old stream's handlers never fire
// again.
TEST_F(StreamRouting, StartForAnOpenIdReplacesTheOldStream) {
    route(start_message(4));
    const auto old_stream = table.find(4);
    int old_events = 0;
    old_stream->set_data_handler([&](Bytes) { ++old_events; });
    old_stream->set_end_handler([&] { ++old_events; });
    old_stream->set_cancel_handler([&] { ++old_events; });

    route(start_message(4, uint16_t{2}));
    const auto new_stream = table.find(4);
    ASSERT_NE(new_stream, old_stream);
    std::vector<Bytes> new_data;
    new_stream->set_data_handler([&](Bytes b) { new_data.push_back(std::move(b)); });
    route(data_message(4, Bytes{8}));
    route(end_message(4));
    route(cancel_message(4));
    EXPECT_EQ(old_events, 0);
    EXPECT_EQ(new_data, (std::vector<Bytes>{{8}}));
    // The final cancel removed the new stream, which leaves the table empty.
    EXPECT_EQ(table.size(), 0u);
}

// ---- data, end and cancel ----

TEST_F(StreamRouting, DataAndEndReachTheStreamAndTheEntryStays) {
    std::vector<std::string> events;
    incoming = [&](std::shared_ptr<Stream> s) {
        // Handlers are set inside the incoming-stream handler, before any data.
        s->set_data_handler([&](Bytes b) { events.push_back("data:" + std::string(b.begin(), b.end())); });
        s->set_end_handler([&] { events.push_back("end"); });
    };
    route(start_message(6));
    route(data_message(6, Bytes{'a'}));
    route(end_message(6));
    route(data_message(6, Bytes{'b'}));  // an end is a half-close: data still flows
    route(end_message(6));
    EXPECT_EQ(events, (std::vector<std::string>{"data:a", "end", "data:b", "end"}));
    // An end does not remove the entry.
    EXPECT_NE(table.find(6), nullptr);
}

TEST_F(StreamRouting, LocallyOpenedStreamsReceiveTraffic) {
    // Data routed to id 0 reaches this stream, so the id that client_stream_id(0) yields here is
    // 0.
    const auto mine = table.open(protocol::client_stream_id(0), send_fn, uint16_t{3});
    Bytes received;
    mine->set_data_handler([&](Bytes b) { received = std::move(b); });
    route(data_message(0, Bytes{1, 2, 3}));
    EXPECT_EQ(received, (Bytes{1, 2, 3}));
}

// The cancel handler sees the entry already gone. Later data, end and cancel messages for that id
// are dropped.
TEST_F(StreamRouting, CancelRemovesTheEntryBeforeCallingItsHandler) {
    route(start_message(8));
    const auto stream = table.find(8);
    bool in_table_during_cancel = true;
    int data_after_cancel = 0;
    stream->set_cancel_handler([&] { in_table_during_cancel = table.find(8) != nullptr; });
    stream->set_data_handler([&](Bytes) { ++data_after_cancel; });

    route(cancel_message(8));
    EXPECT_FALSE(in_table_during_cancel);
    EXPECT_EQ(table.find(8), nullptr);

    route(data_message(8, Bytes{1}));
    route(end_message(8));
    route(cancel_message(8));
    EXPECT_EQ(data_after_cancel, 0);
}

// Unknown ids and streams without handlers are skipped without throwing. Only a cancel for a
// stored id changes the size, and no routed message sends anything.
TEST_F(StreamRouting, UnknownIdsAndMissingHandlersAreDroppedSilently) {
    route(start_message(2));  // no handlers set on this stream
    EXPECT_NO_THROW(route(data_message(2, Bytes{1})));
    EXPECT_NO_THROW(route(end_message(2)));
    EXPECT_NO_THROW(route(data_message(99, Bytes{1})));
    EXPECT_NO_THROW(route(end_message(99)));
    EXPECT_NO_THROW(route(cancel_message(99)));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_NO_THROW(route(cancel_message(2)));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(sent.empty());
}

// The table acts on the kind it is given, not on the payload's op code, so a start payload routed
// as another kind does nothing.
TEST_F(StreamRouting, NonStreamKindsAreIgnored) {
    record_incoming();
    const Payload looks_like_start = start_message(1);
    table.route(MessageKind::Ordinary, looks_like_start, handlers, incoming, send_fn);
    table.route(MessageKind::Response, looks_like_start, handlers, incoming, send_fn);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(handed.empty());
}

TEST_F(StreamRouting, ConfiguredCodesDecideWhatIsStreamTraffic) {
    ReservedOpcodes custom;
    custom.STREAM_DATA = 0x0200;
    route(start_message(1));
    std::vector<Bytes> received;
    table.find(1)->set_data_handler([&](Bytes b) { received.push_back(std::move(b)); });

    // A Stream always sends 0xFFFC, which this configuration does not treat as data.
    const Payload default_data = data_message(1, Bytes{1});
    table.route(protocol::classify(default_data.op_code, custom), default_data, handlers, incoming, send_fn);
    Payload custom_data = data_message(1, Bytes{2});
    // The same message with its op code changed to the configured value is classified as data and
    // delivered.
    custom_data.op_code = 0x0200;
    table.route(protocol::classify(custom_data.op_code, custom), custom_data, handlers, incoming, send_fn);
    EXPECT_EQ(received, (std::vector<Bytes>{{2}}));
}

// ---- failures propagate to the endpoint ----

TEST_F(StreamRouting, MalformedMessagesThrowTheReaderErrors) {
    // Reader errors leave route as RuntimeError with the reader's exact message. Each case is a
    // payload whose parameters do not match the expected layout.
    record_incoming();
    const char* mismatch = "Invalid payload data: parameter size mismatch for the requested type.";
    struct Case {
        const char* what;
        Payload message;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"start with 2-byte id", PayloadBuilder(0xFFFD).add_param(uint16_t{1}).build(), mismatch},
        {"start with 1-byte op code", PayloadBuilder(0xFFFD).add_param(uint32_t{1}).add_param(uint8_t{1}).build(),
         mismatch},
        {"data without bytes", PayloadBuilder(0xFFFC).add_param(uint32_t{1}).build(),
         "Invalid payload data: not enough data for parameter length."},
        {"end with 8-byte id", PayloadBuilder(0xFFFB).add_param(uint64_t{1}).build(), mismatch},
        {"cancel without id", Payload(0xFFFA, {}), "Invalid payload data: not enough data for parameter length."},
    };
    for (const auto& c : cases) {
        // Each case has its own try block, so one failure does not hide the others.
        try {
            route(c.message);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
    // A start that failed to parse stored nothing and told nobody.
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(handed.empty());
}

// An exception from the incoming handler propagates, but the stream stays stored because it was
// stored before the handover.
TEST_F(StreamRouting, HandlerExceptionsPropagateAndTheStartedStreamStays) {
    incoming = [](std::shared_ptr<Stream>) { throw std::runtime_error("handler refused"); };
    EXPECT_THROW(route(start_message(1)), std::runtime_error);
    ASSERT_NE(table.find(1), nullptr);

    table.find(1)->set_cancel_handler([] { throw std::runtime_error("cancel failed"); });
    // A throwing cancel handler still propagates, and the entry is already removed when it throws.
    EXPECT_THROW(route(cancel_message(1)), std::runtime_error);
    EXPECT_EQ(table.find(1), nullptr);
}

// ---- handlers run without the table locks ----

TEST_F(StreamRouting, HandlersMayReenterTheTables) {
    // Every handler below touches the stream table or the handler table; with
    // a lock still held during the call this would never finish.
    incoming = [this](std::shared_ptr<Stream> s) {
        table.find(s->get_stream_id());
        table.open(1001, send_fn);
        handlers.register_handler(77, StreamHandler{});
        s->set_data_handler([this](Bytes) { table.open(1003, send_fn); });
        s->set_end_handler([this] { table.erase(1001); });
        s->set_cancel_handler([this] { table.insert(std::make_shared<Stream>(1005, send_fn)); });
    };
    // The handler for op 5 replaces itself with an empty entry during its own call.
    handlers.register_handler(5, [this](std::shared_ptr<Stream>) { handlers.register_handler(5, StreamHandler{}); });

    // A handler that re-entered a table whose lock is still held would block
    // forever; the bound turns that into a failure instead of a hang.
    bounded::finishes_within("routing with re-entering handlers", [this] {
        route(start_message(11));
        route(data_message(11, Bytes{}));
        route(end_message(11));
        route(cancel_message(11));
        route(start_message(13, uint16_t{5}));
    });
    // 11 was removed by its cancel. 1001 was opened at the start and erased at the end, 1003 was
    // opened by the data, and 1005 was inserted on cancel.
    EXPECT_EQ(table.find(11), nullptr);
    EXPECT_EQ(table.find(1001), nullptr);
    EXPECT_NE(table.find(1003), nullptr);
    EXPECT_NE(table.find(1005), nullptr);
    EXPECT_NE(table.find(13), nullptr);
    const auto replaced = handlers.find(5);
    ASSERT_NE(replaced, nullptr);
    EXPECT_FALSE(*replaced);  // the handler replaced itself with an empty entry
}

// ---- the tables themselves ----

TEST(StreamTableStorage, InsertReplacesEraseReturnsClearEmpties) {
    // insert with an existing id replaces the opened stream. erase returns the removed stream, and
    // a second erase returns nullptr.
    StreamTable table;
    auto first = table.open(1, Stream::SendFn{});
    auto second = std::make_shared<Stream>(1, Stream::SendFn{}, uint16_t{4});
    table.insert(second);
    EXPECT_EQ(table.find(1), second);
    EXPECT_EQ(table.size(), 1u);

    EXPECT_EQ(table.erase(1), second);
    EXPECT_EQ(table.erase(1), nullptr);
    EXPECT_EQ(table.find(1), nullptr);

    std::weak_ptr<Stream> watched = table.open(2, Stream::SendFn{});
    table.open(3, Stream::SendFn{});
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(watched.expired());  // the table held the only reference
}

// find returns nullptr for a missing op code, but returns an entry pointer holding an empty
// function for an empty registration.
TEST(StreamTableStorage, HandlerTableDistinguishesMissingFromEmpty) {
    StreamHandlerTable handlers;
    EXPECT_EQ(handlers.find(1), nullptr);
    handlers.register_handler(1, StreamHandler{});
    const auto entry = handlers.find(1);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(*entry);
    EXPECT_EQ(handlers.find(2), nullptr);
}

// Both loops add 500 streams. A final size of 1000 shows that no insert was lost and that the
// client and server ids do not collide.
TEST(StreamTableStorage, ConcurrentOpensAndRoutingKeepEveryStream) {
    // A caller thread opens streams while the network thread routes starts,
    // as happens when an application starts streams on a live connection.
    StreamTable table;
    StreamHandlerTable handlers;
    const StreamHandler incoming;
    const Stream::SendFn send_fn = [](Payload) {};
    constexpr uint32_t kEach = 500;
    std::thread opener([&] {
        for (uint32_t n = 0; n < kEach; ++n) table.open(protocol::client_stream_id(n), send_fn);
    });
    for (uint32_t n = 0; n < kEach; ++n) {
        const Payload start = start_message(protocol::server_stream_id(n));
        table.route(MessageKind::StreamStart, start, handlers, incoming, send_fn);
    }
    opener.join();
    EXPECT_EQ(table.size(), 2u * kEach);
    EXPECT_NE(table.find(protocol::client_stream_id(kEach - 1)), nullptr);
    EXPECT_NE(table.find(protocol::server_stream_id(kEach - 1)), nullptr);
}
