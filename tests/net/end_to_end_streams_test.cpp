// Streams between the client and server endpoints, opened from either side,
// with and without an op code depending on the negotiated protocol version.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::Mailbox;
using e2e::TestClient;

// Converts byte vectors to text and back, byte for byte.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Echoes every chunk back upper-cased and ends its own side when the peer ends.
void echo_upper(const std::shared_ptr<Stream>& stream) {
    // A weak reference keeps the stream's own handlers from keeping the stream alive; once the
    // stream is gone, a late chunk is dropped.
    std::weak_ptr<Stream> weak = stream;
    stream->set_data_handler([weak](Bytes data) {
        for (auto& b : data) {
            // Data arrives by value, so upper-casing it in place changes only this copy, which is
            // then written back.
            b = static_cast<uint8_t>(std::toupper(b));
        }
        if (auto s = weak.lock()) {
            s->write(data);
        }
    });
    stream->set_end_handler([weak] {
        if (auto s = weak.lock()) {
            // The stream ends its own side only after the peer ends, so the echo chunks go out
            // before the end.
            s->end();
        }
    });
}

// Collects what arrives on a stream into one mailbox of events.
void record(const std::shared_ptr<Stream>& stream, Mailbox<std::string>& events) {
    // The handlers keep a reference to the mailbox, so it must outlive the stream.
    stream->set_data_handler([&events](Bytes data) { events.put("data:" + text_of(data)); });
    stream->set_end_handler([&events] { events.put("end"); });
    stream->set_cancel_handler([&events] { events.put("cancel"); });
}

TEST(EndToEndStreams, ClientOpenedStreamsCarryTheirOpCodeOnlyFromV1_1) {
    struct Case {
        std::vector<uint16_t> client_versions;
        std::optional<uint16_t> seen_by_server;
    };
    // With all supported versions the server sees op code 7 and uses its op-7 handler; with only
    // V1_0 no op code arrives, so the generic handler takes the stream.
    for (const Case& c : {Case{SUPPORTED_VERSIONS, uint16_t{7}}, Case{{V1_0}, std::nullopt}}) {
        Mailbox<std::string> server_side;
        Mailbox<std::string> events;
        EndToEnd e;
        e.server()->register_anon_stream_handler(7, [&server_side](std::shared_ptr<Stream> s) {
            server_side.put("op7:" + std::to_string(s->get_stream_id()));
            echo_upper(s);
        });
        e.server()->register_incoming_stream_handler([&server_side](std::shared_ptr<Stream> s) {
            server_side.put("generic:" + std::to_string(s->get_stream_id()));
            echo_upper(s);
        });
        ASSERT_TRUE(e.start());
        Config config = Config::with_defaults();
        config.supported_versions = c.client_versions;
        TestClient client(std::nullopt, config);
        ASSERT_TRUE(e.join(client));

        std::shared_ptr<Stream> stream = client.client->start_stream(7);
        record(stream, events);
        // The client's own stream object reports op code 7 even when the negotiated version does
        // not send it.
        EXPECT_EQ(stream->get_op_code(), std::optional<uint16_t>(7));
        stream->write(bytes_of("hello"));
        stream->write(bytes_of("world"));
        stream->end();

        // The first stream the client opens has id 0, and it is reported by the handler the case
        // expects.
        EXPECT_EQ(server_side.take(), std::optional<std::string>(c.seen_by_server ? "op7:0" : "generic:0"));
        // Each chunk is echoed on its own and in order, then the end follows.
        EXPECT_EQ(events.take(), std::optional<std::string>("data:HELLO"));
        EXPECT_EQ(events.take(), std::optional<std::string>("data:WORLD"));
        EXPECT_EQ(events.take(), std::optional<std::string>("end"));
        client.client->disconnect();
    }
}

TEST(EndToEndStreams, ServerOpenedStreamsReachTheClientHandlers) {
    Mailbox<std::string> server_events;
    Mailbox<std::string> routed;
    Mailbox<std::string> client_events;
    EndToEnd e;
    ASSERT_TRUE(e.start());
    TestClient client;
    client.client->register_stream_handler(9, [&](std::shared_ptr<Stream> s) {
        routed.put("op9:" + std::to_string(s->get_stream_id()));
        echo_upper(s);
    });
    client.client->register_incoming_stream_handler([&](std::shared_ptr<Stream> s) {
        routed.put("generic:" + std::to_string(s->get_stream_id()));
        record(s, client_events);
    });
    client.client->set_default_payload_handler([&](Payload) { client_events.put("payload"); });
    auto hdl = e.join(client);
    ASSERT_TRUE(hdl);

    // The server's first stream gets id 1; client-opened streams here take even ids and
    // server-opened ones odd.
    std::shared_ptr<Stream> tagged = e.server()->start_stream(*hdl, 9);
    record(tagged, server_events);
    tagged->write(bytes_of("abc"));
    tagged->end();
    // Op code 9 selects the client's op-9 handler rather than the generic one.
    EXPECT_EQ(routed.take(), std::optional<std::string>("op9:1"));
    EXPECT_EQ(server_events.take(), std::optional<std::string>("data:ABC"));
    EXPECT_EQ(server_events.take(), std::optional<std::string>("end"));

    // A stream with no op code falls to the client's generic handler; as the server's second
    // stream it gets id 3.
    std::shared_ptr<Stream> plain = e.server()->start_stream(*hdl);
    plain->write(bytes_of("one"));
    plain->cancel();
    // This write comes after the cancel and must not reach the client.
    plain->write(bytes_of("after cancel"));
    EXPECT_EQ(routed.take(), std::optional<std::string>("generic:3"));
    EXPECT_EQ(client_events.take(), std::optional<std::string>("data:one"));
    EXPECT_EQ(client_events.take(), std::optional<std::string>("cancel"));
    // The cancel removed the client's stream: the late chunk finds nothing
    // and the next thing the client sees is the payload sent after it.
    e.server()->send(*hdl, Payload(0x0C01, {}));
    EXPECT_EQ(client_events.take(), std::optional<std::string>("payload"));
    client.client->disconnect();
}

TEST(EndToEndStreams, LargeChunksArriveIntactAndInOrder) {
    Mailbox<Bytes> received;
    EndToEnd e;
    e.server()->register_incoming_stream_handler([&received](std::shared_ptr<Stream> s) {
        s->set_data_handler([&received](Bytes data) { received.put(std::move(data)); });
    });
    ASSERT_TRUE(e.start());
    TestClient client;
    ASSERT_TRUE(e.join(client));
    std::shared_ptr<Stream> stream = client.client->start_stream();
    // The largest chunk whose data message still fits max_decrypted_payload.
    const std::size_t chunk = 65535 - 6 - 2;
    for (uint8_t i = 0; i < 8; ++i) {
        // Each chunk is filled with its own index, so a lost or reordered chunk shows up in the
        // comparison.
        stream->write(Bytes(chunk, i));
    }
    for (uint8_t i = 0; i < 8; ++i) {
        auto data = received.take();
        ASSERT_TRUE(data.has_value());
        // The chunks arrive whole, one data call each, in the order they were written.
        EXPECT_EQ(*data, Bytes(chunk, i));
    }
    client.client->disconnect();
}

}  // namespace
}  // namespace Quorvane

namespace Quorvane {
namespace {

// A stream still open when its connection ends tells the server's closed
// handler when the server retires the connection; one the peer cancelled
// first does not.
TEST(EndToEndStreams, ConnectionEndTellsTheClosedHandlersOfOpenStreams) {
    e2e::Mailbox<std::string> events;
    EndToEnd e;
    e.server()->register_anon_stream_handler(7, [&events](std::shared_ptr<Stream> s) {
        const std::string name = "server" + std::to_string(s->get_stream_id());
        s->set_cancel_handler([&events, name] { events.put(name + ":cancel"); });
        s->set_closed_handler([&events, name] { events.put(name + ":closed"); });
        events.put(name + ":open");
    });
    ASSERT_TRUE(e.start());
    TestClient client;
    ASSERT_TRUE(e.join(client));

    // The client's first stream has id 0 and the second has id 2, matching the server names
    // checked below.
    std::shared_ptr<Stream> cancelled = client.client->start_stream(7);
    EXPECT_EQ(events.take(), std::optional<std::string>("server0:open"));
    cancelled->cancel();
    // The cancel reaches the server's cancel handler, and the test expects no closed event for
    // this stream at any point.
    EXPECT_EQ(events.take(), std::optional<std::string>("server0:cancel"));
    std::shared_ptr<Stream> open = client.client->start_stream(7);
    EXPECT_EQ(events.take(), std::optional<std::string>("server2:open"));

    client.client->disconnect();
    // Only the stream still open when the connection ended gets a closed event.
    EXPECT_EQ(events.take(), std::optional<std::string>("server2:closed"));
    // A 50 ms take that returns nothing shows that stream 0 gets no closed event.
    EXPECT_FALSE(events.take(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace Quorvane
