// Peers that flood frames carrying no message of their own against a real
// server: pings (read slowly or not at all), unsolicited pongs, and a message
// split into endless empty continuation frames, before the hello and after
// it. Each is closed as a data flood is, by the message rate, a pinger gets
// at most one waiting pong, and another client is served throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/protocol.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::OP_BINARY;
using nettest::OP_PING;
using nettest::OP_PONG;
using nettest::RawPeer;
using nettest::SecurePeer;
using nettest::TestServer;

constexpr uint16_t ANSWER_OP = 0x0A01;
constexpr uint8_t OP_CONTINUATION = 0x0;
// Well past the default burst of 200 messages.
constexpr int FLOOD_FRAMES = 5000;
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(5000);

class ControlFrameFloods : public ::testing::Test {
protected:
    void start(Config config = Config::with_defaults()) {
        ts = std::make_unique<TestServer>(std::move(config));
        ts->server->register_anon_request_handler(ANSWER_OP, [this](net::connection_hdl, PayloadReader&) {
            ++answered;
            return PayloadBuilder(ANSWER_OP).add_param(std::string("answer")).build();
        });
        ts->start();
    }

    static bool ask(SecurePeer& peer, uint32_t id) {
        return peer.send(protocol::build_request(Payload(ANSWER_OP, {}), id));
    }

    // A fresh, honest client: its request is answered.
    bool another_client_is_served() {
        SecurePeer honest(ts->port);
        if (!honest.handshake() || !ask(honest, 7)) return false;
        std::optional<Payload> answer = honest.receive();
        return answer && protocol::parse_response(*answer).request_id == 7;
    }

    std::atomic<int> answered{0};
    std::unique_ptr<TestServer> ts;
};

// One flood: `frames` as bytes, written in one go and repeated, never read.
struct Flood {
    const char* name;
    bool after_hello;
    Bytes (*frames)();
};

Bytes many(uint8_t opcode, const Bytes& data, int count) {
    Bytes out;
    const Bytes one = RawPeer::frame_bytes(opcode, data, opcode != OP_CONTINUATION);
    for (int i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

Bytes pings() { return many(OP_PING, Bytes(16, 0x70), FLOOD_FRAMES); }
Bytes pongs() { return many(OP_PONG, Bytes(16, 0x71), FLOOD_FRAMES); }
// A binary message begun and never finished: endless empty continuations.
Bytes continuations() {
    Bytes out = RawPeer::frame_bytes(OP_BINARY, Bytes(), /*fin=*/false);
    const Bytes rest = many(OP_CONTINUATION, Bytes(), FLOOD_FRAMES);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST_F(ControlFrameFloods, EachFloodIsClosedByTheMessageRateAndOthersAreServed) {
    const Flood floods[] = {
        {"pings before the hello", false, pings},
        {"pings after the hello", true, pings},
        {"pongs before the hello", false, pongs},
        {"pongs after the hello", true, pongs},
        {"empty continuation frames before the hello", false, continuations},
        {"empty continuation frames after the hello", true, continuations},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        start();  // a server each, so no flood inherits another's rate state
        SecurePeer peer(ts->port);
        ASSERT_TRUE(peer.raw.ok());
        if (flood.after_hello) {
            ASSERT_TRUE(peer.handshake());
        }
        // Written without reading anything, as a flooder does; the server
        // may close before it has all of it.
        peer.raw.send_bytes(flood.frames());
        const std::optional<nettest::CloseInfo> close = peer.raw.wait_close(CLOSE_WAIT);
        EXPECT_TRUE(close.has_value()) << "the flood was never closed";
        if (close) {
            EXPECT_EQ(close->code, 1008);
            EXPECT_EQ(close->reason, "Message rate limit exceeded");
        }
        EXPECT_TRUE(another_client_is_served());
        ts.reset();
    }
}

TEST_F(ControlFrameFloods, FramesWithinTheRateAreServed) {
    // A message in many small fragments and a few pings, well within the
    // rate: nothing is closed, and the request in the fragments is answered.
    start();
    SecurePeer peer(ts->port);
    ASSERT_TRUE(peer.handshake());
    const Bytes packet = peer.seal(protocol::build_request(Payload(ANSWER_OP, {}), 3));
    Bytes wire;
    for (int i = 0; i < 20; ++i) {
        const Bytes ping = RawPeer::frame_bytes(OP_PING, Bytes(1, static_cast<uint8_t>(i)));
        wire.insert(wire.end(), ping.begin(), ping.end());
    }
    const std::size_t piece = packet.size() / 4 + 1;
    for (std::size_t at = 0; at < packet.size(); at += piece) {
        const std::size_t end = std::min(packet.size(), at + piece);
        const Bytes fragment = RawPeer::frame_bytes(at == 0 ? OP_BINARY : OP_CONTINUATION,
                                                    Bytes(packet.begin() + at, packet.begin() + end),
                                                    end == packet.size());
        wire.insert(wire.end(), fragment.begin(), fragment.end());
    }
    ASSERT_TRUE(peer.raw.send_bytes(wire));
    std::optional<Payload> answer = peer.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(protocol::parse_response(*answer).request_id, 3u);
    EXPECT_TRUE(another_client_is_served());
}

TEST_F(ControlFrameFloods, APingerGetsAtMostOneWaitingPongAndTheLatestIsAnswered) {
    start();
    SecurePeer peer(ts->port);
    ASSERT_TRUE(peer.handshake());
    // 150 pings (within the burst) in one write, then a request: the server
    // reads them in one pass and answers the first at once and the last
    // once that first pong is written; those between are never answered.
    constexpr int PINGS = 150;
    Bytes wire;
    for (int i = 0; i < PINGS; ++i) {
        const std::string text = "ping " + std::to_string(i);
        const Bytes ping = RawPeer::frame_bytes(OP_PING, Bytes(text.begin(), text.end()));
        wire.insert(wire.end(), ping.begin(), ping.end());
    }
    ASSERT_TRUE(peer.raw.send_bytes(wire));
    ASSERT_TRUE(ask(peer, 9));

    int pongs_seen = 0;
    std::string last_pong;
    bool answered_request = false;
    const auto deadline = std::chrono::steady_clock::now() + nettest::WAIT;
    while (std::chrono::steady_clock::now() < deadline && (!answered_request || last_pong != "ping 149")) {
        std::optional<nettest::Frame> frame = peer.raw.read_any_frame(std::chrono::milliseconds(2000));
        if (!frame) break;
        if (frame->opcode == OP_PONG) {
            ++pongs_seen;
            last_pong.assign(frame->data.begin(), frame->data.end());
        } else if (frame->opcode == OP_BINARY) {
            answered_request = protocol::parse_response(peer.session.decrypt_packet(frame->data)).request_id == 9;
        }
    }
    EXPECT_TRUE(answered_request);
    EXPECT_EQ(last_pong, "ping 149") << "the most recent ping is answered";
    EXPECT_LE(pongs_seen, 10) << "a pong for every ping";
    EXPECT_TRUE(another_client_is_served());
}

}  // namespace
}  // namespace Quorvane
