// Streams on server connections: started by the server, started by the
// peer, and the routing of the peer's data, end and cancel messages.
#include <gtest/gtest.h>

#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

// Op codes of the stream control frames as the peer sees them. The helpers below build expected
// frames with them, so frames the server sends can be compared with EXPECT_EQ.
constexpr uint16_t STREAM_START = 0xFFFD;
constexpr uint16_t STREAM_DATA = 0xFFFC;
constexpr uint16_t STREAM_END = 0xFFFB;
constexpr uint16_t STREAM_CANCEL = 0xFFFA;

// The id always goes in, and the op code only when given, so start_message(5) and start_message(5,
// 7) are different frames; the V1_0 expectation relies on the short form.
Payload start_message(uint32_t id, std::optional<uint16_t> op = std::nullopt) {
    PayloadBuilder builder(STREAM_START);
    builder.add_param(id);
    if (op) builder.add_param(*op);
    return builder.build();
}

Payload data_message(uint32_t id, const Bytes& data) {
    return PayloadBuilder(STREAM_DATA).add_param(id).add_param(data).build();
}

// End and cancel frames share this shape: the op code and the stream id alone.
Payload id_message(uint16_t op, uint32_t id) { return PayloadBuilder(op).add_param(id).build(); }

class ServerStreams : public ::testing::Test {
protected:
    // Both hooks go in before any test calls ts.start(), so no connection or stream can arrive
    // unseen. A stream that no registered handler takes lands here tagged "incoming:" and is
    // watched, so its later data, end and cancel reach events.
    ServerStreams() {
        ts.server->set_on_open_callback([this](net::connection_hdl hdl) { opened.put(hdl); });
        ts.server->register_incoming_stream_handler(
            [this](std::shared_ptr<Stream> s) { arrived.put("incoming:" + describe(*s)); watch(s); });
    }

    static std::string describe(const Stream& s) {
        // Gives "id/op" or just "id": stream 4 with op 9 is "4/9", and without an op it is "4".
        // The start cases compare against these strings.
        const auto op = s.get_op_code();
        return std::to_string(s.get_stream_id()) + (op ? "/" + std::to_string(*op) : "");
    }

    // Records the stream's events in `events`.
    void watch(const std::shared_ptr<Stream>& s) {
        // The handlers capture the id as a string, not the stream. Events then read like "3 data
        // ok" or "3 end".
        const std::string id = std::to_string(s->get_stream_id());
        s->set_data_handler([this, id](Bytes b) { events.put(id + " data " + std::string(b.begin(), b.end())); });
        s->set_end_handler([this, id] { events.put(id + " end"); });
        s->set_cancel_handler([this, id] { events.put(id + " cancel"); });
    }

    std::pair<std::unique_ptr<SecurePeer>, net::connection_hdl> connect(
        std::optional<KeyPair> identity = {}, std::vector<uint16_t> versions = SUPPORTED_VERSIONS) {
        // Constructing the peer connects, and the open callback then puts the server's handle into
        // opened for take() to wait on. With no identity the peer connects without one, as the
        // anonymous start cases use it. On failure the EXPECTs mark the test failed, but a default
        // handle is still returned.
        auto peer = std::make_unique<SecurePeer>(ts.port, std::move(identity), std::move(versions));
        std::optional<net::connection_hdl> hdl = opened.take();
        EXPECT_TRUE(hdl.has_value());
        EXPECT_TRUE(peer->handshake());
        return {std::move(peer), hdl.value_or(net::connection_hdl())};
    }

    // Declared before ts, so C++ destroys them after ts; the server callbacks set up in the
    // constructor capture this and put into them.
    Mailbox<net::connection_hdl> opened;
    Mailbox<std::string> arrived;
    Mailbox<std::string> events;
    TestServer ts;
};

TEST_F(ServerStreams, ServerStreamsGetOddIdsAndAnnounceTheirOpCodeFromV1_1) {
    ts.start();
    auto [modern, modern_hdl] = connect();
    auto [old, old_hdl] = connect(std::nullopt, {V1_0});

    // Server-started ids are odd and keep counting across both connections: 1 and 3 on the modern
    // peer, then 5 on the old one.
    std::shared_ptr<Stream> first = ts.server->start_stream(modern_hdl);
    std::shared_ptr<Stream> second = ts.server->start_stream(modern_hdl, 7);
    std::shared_ptr<Stream> third = ts.server->start_stream(old_hdl, 7);
    EXPECT_EQ(first->get_stream_id(), 1u);
    EXPECT_EQ(second->get_stream_id(), 3u);
    EXPECT_EQ(third->get_stream_id(), 5u);
    // The stream keeps its op code locally even though the V1_0 peer is never told it.
    EXPECT_EQ(third->get_op_code(), std::optional<uint16_t>(7));

    EXPECT_EQ(modern->receive(), start_message(1));
    EXPECT_EQ(modern->receive(), start_message(3, 7));
    EXPECT_EQ(old->receive(), start_message(5));  // V1_0 peers never see stream op codes

    second->write(Bytes{'x', 'y'});
    second->end();
    EXPECT_EQ(modern->receive(), data_message(3, Bytes{'x', 'y'}));
    EXPECT_EQ(modern->receive(), id_message(STREAM_END, 3));

    // The peer's traffic on a server-started stream reaches its handlers.
    watch(second);
    // The handlers were set after the server sent end on stream 3, and the peer's data still
    // reaches them.
    ASSERT_TRUE(modern->send(data_message(3, Bytes{'o', 'k'})));
    EXPECT_EQ(events.take(), "3 data ok");
}

// Whether the peer brings an identity, the op code in its start frame, and the describe() string
// expected from whichever handler takes stream 4.
struct StartCase {
    const char* name;
    bool authenticated;
    std::optional<uint16_t> op;
    const char* receiver;
};

// Makes gtest print a case by its name rather than its raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ServerStreamStart : public ServerStreams, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ServerStreamStart, GoesToTheHandlerOfItsOpCodeInItsKindsTable) {
    // Op 9 goes in the authenticated table and op 8 in the anonymous one. Per the cases, only the
    // table matching the peer's kind is consulted, and any miss falls to the incoming handler.
    ts.server->register_stream_handler(9, [this](std::shared_ptr<Stream> s) { arrived.put("auth9:" + describe(*s)); });
    ts.server->register_anon_stream_handler(
        8, [this](std::shared_ptr<Stream> s) { arrived.put("anon8:" + describe(*s)); });
    ts.start();
    std::optional<KeyPair> identity;
    if (GetParam().authenticated) identity = nettest::identity_keypair(1);
    auto [peer, hdl] = connect(std::move(identity));

    ASSERT_TRUE(peer->send(start_message(4, GetParam().op)));
    EXPECT_EQ(arrived.take(), std::string(GetParam().receiver));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ServerStreamStart,
    ::testing::Values(StartCase{"AuthRegistered", true, 9, "auth9:4/9"},
                      StartCase{"AuthUnregistered", true, 8, "incoming:4/8"},
                      StartCase{"AuthWithoutOpCode", true, std::nullopt, "incoming:4"},
                      StartCase{"AnonRegistered", false, 8, "anon8:4/8"},
                      StartCase{"AnonIgnoresAuthTable", false, 9, "incoming:4/9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerStreams, EmptyRegisteredHandlerSwallowsTheStream) {
    // A null handler still counts as registered, so stream 2 reaches neither it nor the incoming
    // handler. Because frames are handled in order, stream 4 arriving shows stream 2 was already
    // dealt with.
    ts.server->register_anon_stream_handler(6, nullptr);
    ts.start();
    auto [peer, hdl] = connect();
    ASSERT_TRUE(peer->send(start_message(2, 6)));
    ASSERT_TRUE(peer->send(start_message(4)));
    EXPECT_EQ(arrived.take(), "incoming:4");  // and nothing for stream 2
}

TEST_F(ServerStreams, DataAfterEndStillArrivesButNotAfterCancel) {
    ts.start();
    auto [peer, hdl] = connect();
    ASSERT_TRUE(peer->send(start_message(2)));
    ASSERT_EQ(arrived.take(), "incoming:2");

    ASSERT_TRUE(peer->send(data_message(2, Bytes{'a'})));
    ASSERT_TRUE(peer->send(id_message(STREAM_END, 2)));
    ASSERT_TRUE(peer->send(data_message(2, Bytes{'b'})));
    ASSERT_TRUE(peer->send(id_message(STREAM_CANCEL, 2)));
    ASSERT_TRUE(peer->send(data_message(2, Bytes{'c'})));
    ASSERT_TRUE(peer->send(id_message(STREAM_END, 2)));
    ASSERT_TRUE(peer->send(data_message(99, Bytes{'?'})));  // never opened
    // A marker stream shows that everything before it was handled.
    ASSERT_TRUE(peer->send(start_message(6)));
    ASSERT_EQ(arrived.take(), "incoming:6");

    // Data after end is still delivered and the cancel arrives. After the cancel, data c, the
    // second end and stream 99 yield nothing.
    for (const char* expected : {"2 data a", "2 end", "2 data b", "2 cancel"}) {
        EXPECT_EQ(events.take(), std::string(expected));
    }
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(ServerStreams, RestartingAnOpenIdReplacesTheStreamSilently) {
    ts.start();
    auto [peer, hdl] = connect();
    ASSERT_TRUE(peer->send(start_message(2)));
    ASSERT_EQ(arrived.take(), "incoming:2");
    // Reusing id 2 makes a new stream with op 5 that goes to the incoming handler. Data z reaches
    // only the new stream's handlers.
    ASSERT_TRUE(peer->send(start_message(2, 5)));
    ASSERT_EQ(arrived.take(), "incoming:2/5");
    ASSERT_TRUE(peer->send(data_message(2, Bytes{'z'})));
    // One event: the new stream's data. The old one got neither end nor cancel.
    EXPECT_EQ(events.take(), "2 data z");
    ASSERT_TRUE(peer->send(start_message(8)));
    ASSERT_EQ(arrived.take(), "incoming:8");
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(ServerStreams, StartingOnAConnectionWithoutSessionFails) {
    ts.start();
    // RawPeer connects without a handshake, so the server has the connection but no session. Each
    // start_stream overload is expected to throw its own message.
    nettest::RawPeer raw(ts.port);
    std::optional<net::connection_hdl> hdl = opened.take();
    ASSERT_TRUE(hdl.has_value());
    try {
        ts.server->start_stream(*hdl);
        FAIL() << "no exception";
    } catch (const LogicError& e) {
        EXPECT_STREQ(e.what(), "Session not ready for sending data.");
    }
    try {
        ts.server->start_stream(*hdl, 3);
        FAIL() << "no exception";
    } catch (const LogicError& e) {
        EXPECT_STREQ(e.what(), "Session not found for this connection.");
    }
}

TEST_F(ServerStreams, StreamOutlivingItsConnectionFailsQuietly) {
    ts.start();
    auto [peer, hdl] = connect();
    std::shared_ptr<Stream> stream = ts.server->start_stream(hdl);
    ASSERT_EQ(peer->receive(), start_message(1));
    // The peer drops its link. The server sends a probe until it throws, which marks the session
    // as removed.
    peer->raw.abort();
    ASSERT_TRUE(nettest::wait_until([&] {
        try {
            ts.server->send(hdl, Payload(1, {}));
            return false;
        } catch (const LogicError&) {
            return true;  // the session is gone
        }
    }));
    ::testing::internal::CaptureStderr();
    // The write does not throw; it reports the failure on stderr.
    stream->write(Bytes{1});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Stream::write failed: Session not ready for sending data.\n");

    // Once the server is gone the stream sends nothing and says nothing.
    ts.server->stop();
    // With the server stopped and destroyed, the stream's write must neither throw nor print.
    ts.server.reset();
    ::testing::internal::CaptureStderr();
    stream->write(Bytes{1});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace Quorvane
