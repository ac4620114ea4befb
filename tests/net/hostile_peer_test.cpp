// Peers that misbehave against a real server: one that sends requests and
// never reads the answers, a slow consumer of what the application sends,
// a flood of packets that do not open, a flood of streams. Each costs the
// server bounded memory and a few diagnostic lines, and the other clients
// are served throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/bounded_wait.hpp"
#include "core/protocol.hpp"
#include "diagnostic_lines.hpp"
#include "hook_set.hpp"
#include "net/test_hooks.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::TestServer;

constexpr uint16_t ANSWER_OP = 0x0A01;
constexpr uint16_t STREAM_CANCEL = 0xFFFA;
constexpr std::size_t ANSWER_BYTES = 32000;

// Connections the server stopped reading from, told by its hook.
Mailbox<net::connection_hdl>* g_paused = nullptr;
void note_paused(const net::connection_hdl& hdl) { g_paused->put(hdl); }

Config hostile_config() {
    Config config = Config::with_defaults();
    config.message_limits.max_send_buffer = 256 * 1024;
    config.message_limits.send_stall_ms = 0;
    config.timeouts.check_interval_ms = 50;
    return config;
}

class HostilePeers : public ::testing::Test {
protected:
    void start(Config config) {
        ts = std::make_unique<TestServer>(std::move(config));
        ts->server->register_incoming_stream_handler([this](std::shared_ptr<Stream>) { ++streams_started; });
        ts->server->set_on_open_callback([this](net::connection_hdl hdl) { opened.put(hdl); });
        ts->server->set_on_close_callback([this](net::connection_hdl) { closed.put(1); });
        ts->server->register_anon_request_handler(ANSWER_OP, [this](net::connection_hdl, PayloadReader&) {
            ++answered;
            return PayloadBuilder(ANSWER_OP).add_param(Bytes(ANSWER_BYTES, 0x5A)).build();
        });
        ts->start();
    }

    // Connects a peer; `hdl` is then its connection on the server.
    std::unique_ptr<SecurePeer> connect(net::connection_hdl* hdl = nullptr) {
        auto peer = std::make_unique<SecurePeer>(ts->port);
        std::optional<net::connection_hdl> opened_hdl = opened.take();
        EXPECT_TRUE(opened_hdl.has_value());
        if (hdl != nullptr && opened_hdl) *hdl = *opened_hdl;
        EXPECT_TRUE(peer->handshake());
        return peer;
    }

    static bool ask(SecurePeer& peer, uint32_t id) {
        return peer.send(protocol::build_request(Payload(ANSWER_OP, {}), id));
    }

    // A fresh, honest client: its request is answered.
    bool another_client_is_served() {
        std::unique_ptr<SecurePeer> honest = connect();
        if (!ask(*honest, 7)) return false;
        std::optional<Payload> answer = honest->receive();
        return answer && protocol::parse_response(*answer).request_id == 7;
    }

    // Declared before the server, which their handlers outlive.
    Mailbox<net::connection_hdl> opened;
    Mailbox<net::connection_hdl> paused;
    Mailbox<int> closed;
    std::atomic<int> answered{0};
    std::atomic<int> streams_started{0};
    testutil::DiagnosticLines lines;
    std::unique_ptr<TestServer> ts;
};

TEST_F(HostilePeers, ANonReaderIsNoLongerReadUntilItReadsAgain) {
    Config config = hostile_config();
    config.rate_limit.enabled = false;
    g_paused = &paused;
    nettest::HookSet<net::test_hooks::ConnectionHook> hook(net::test_hooks::reading_paused, note_paused);
    start(config);
    net::connection_hdl greedy_hdl;
    std::unique_ptr<SecurePeer> greedy = connect(&greedy_hdl);
    // 48 MB of answers: far more than the socket buffers between the two hold.
    constexpr int requests = 1500;
    for (uint32_t id = 0; id < requests; ++id) ASSERT_TRUE(ask(*greedy, id)) << id;

    // The server stops reading from the peer while answers are still owed.
    const std::optional<net::connection_hdl> first_pause = paused.take();
    ASSERT_TRUE(first_pause.has_value()) << "the server kept reading a peer that does not read";
    EXPECT_TRUE(!first_pause->owner_before(greedy_hdl) && !greedy_hdl.owner_before(*first_pause));
    EXPECT_LT(answered.load(), requests) << "the server answered everything before it paused";
    EXPECT_TRUE(another_client_is_served());

    // Reading again, the peer gets every answer, in order.
    for (uint32_t id = 0; id < requests; ++id) {
        std::optional<Payload> answer = greedy->receive();
        ASSERT_TRUE(answer.has_value()) << "answer " << id;
        ASSERT_EQ(protocol::parse_response(*answer).request_id, id);
    }
    EXPECT_EQ(answered.load(), requests + 1);  // and the other client's
}

TEST_F(HostilePeers, ANonReaderIsClosedOnceItHasStalledTooLong) {
    Config config = hostile_config();
    config.rate_limit.enabled = false;
    config.message_limits.send_stall_ms = 200;
    start(config);
    std::unique_ptr<SecurePeer> greedy = connect();
    for (uint32_t id = 0; id < 1500; ++id) ASSERT_TRUE(ask(*greedy, id));

    EXPECT_TRUE(closed.take().has_value());
    EXPECT_TRUE(lines.wait_for("Send stalled"));
    EXPECT_EQ(ts->server->session_count(), 0u);
    EXPECT_TRUE(another_client_is_served());
}

TEST_F(HostilePeers, ASlowConsumerOfTheApplicationsSendsIsClosed) {
    start(hostile_config());
    net::connection_hdl slow_hdl;
    std::unique_ptr<SecurePeer> slow = connect(&slow_hdl);
    net::connection_hdl reader_hdl;
    std::unique_ptr<SecurePeer> reader = connect(&reader_hdl);
    std::future<Payload> pending = ts->server->async_request(slow_hdl, Payload(0x0A02, {}), 0);

    // A broadcast the slow peer never reads: past twice its send limit (and
    // whatever the socket buffers hold) its connection is closed, and sends
    // to it fail like sends to any closed connection.
    const Payload news = PayloadBuilder(0x0A03).add_param(Bytes(ANSWER_BYTES, 0x11)).build();
    int sent = 0;
    for (; sent < 5000; ++sent) {
        try {
            ts->server->send(slow_hdl, news);
        } catch (const LogicError&) {
            break;
        }
    }
    EXPECT_LT(sent, 5000) << "the server queued without limit for a peer that does not read";
    EXPECT_EQ(bounded::failure_of<RuntimeError>(pending), "Client is not reading");
    EXPECT_TRUE(closed.take().has_value());
    EXPECT_TRUE(lines.wait_for("Send limit exceeded"));

    // The reading peer is still served, by the application and by requests.
    ts->server->send(reader_hdl, news);
    std::optional<Payload> got = reader->receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->op_code, 0x0A03);
    EXPECT_TRUE(another_client_is_served());
}

TEST_F(HostilePeers, AJunkFloodIsClosedByTheMessageRateAndWritesAFewLines) {
    Config config = hostile_config();  // the default rate: 100 a second, bursts of 200
    start(config);
    std::unique_ptr<SecurePeer> junk = connect();
    for (int i = 0; i < 1000; ++i) {
        if (!junk->raw.send_binary(Bytes(200, static_cast<uint8_t>(i)))) break;  // closed meanwhile
    }
    const std::optional<nettest::CloseInfo> close = junk->raw.wait_close();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, 1008);
    EXPECT_EQ(close->reason, "Message rate limit exceeded");

    int decrypt_lines = 0;
    for (const std::string& line : lines.lines()) {
        if (line.find("Decryption failed") != std::string::npos) ++decrypt_lines;
    }
    EXPECT_GT(decrypt_lines, 0);
    EXPECT_LE(decrypt_lines, 10) << "one line per bad packet";
    EXPECT_TRUE(another_client_is_served());
}

TEST_F(HostilePeers, AJunkFloodUnderNoRateLimitWritesAFewLines) {
    Config config = hostile_config();
    config.rate_limit.enabled = false;
    start(config);
    std::unique_ptr<SecurePeer> junk = connect();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(junk->raw.send_binary(Bytes(200, static_cast<uint8_t>(i))));
    // Packets are handled in order: once this one is answered, every bad one
    // before it has been seen.
    ASSERT_TRUE(ask(*junk, 1));
    ASSERT_TRUE(junk->receive().has_value());
    EXPECT_LE(lines.lines().size(), 12u);
    EXPECT_TRUE(lines.wait_for("Too many diagnostics"));
    EXPECT_TRUE(another_client_is_served());
}

TEST_F(HostilePeers, StreamsPastTheCapAreCancelledAndReportedOnce) {
    Config config = hostile_config();
    config.message_limits.max_streams = 4;
    start(config);
    std::unique_ptr<SecurePeer> flood = connect();
    for (uint32_t id = 0; id < 20; id += 2) {
        ASSERT_TRUE(flood->send(protocol::build_stream_start(config.opcodes, id, std::nullopt, std::nullopt)));
    }
    // Ids 8 to 18 are past the cap: each is cancelled.
    for (uint32_t id = 8; id < 20; id += 2) {
        std::optional<Payload> cancel = flood->receive();
        ASSERT_TRUE(cancel.has_value());
        EXPECT_EQ(cancel->op_code, STREAM_CANCEL);
        EXPECT_EQ(protocol::parse_stream_id(*cancel), id);
    }
    EXPECT_EQ(streams_started.load(), 4);
    EXPECT_EQ(ts->server->stream_count(), 4u);
    int refusals = 0;
    for (const std::string& line : lines.lines()) {
        if (line.find("Refusing streams") != std::string::npos) ++refusals;
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_TRUE(another_client_is_served());
}

}  // namespace
}  // namespace Quorvane
