// Peers that die abruptly (a TCP reset, no close handshake) in the middle of
// requests and streams, in both directions: the server must let go of every
// session, stream and pending request they had, fail the requests it was
// waiting on, and keep serving everyone else.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol.hpp"
#include "stress_support.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::Mailbox;
using nettest::SecurePeer;
using nettest::WAIT;
using namespace stress;

constexpr uint16_t kSlowOp = 0x0B10;
constexpr int kPeersPerKind = 40;

enum class Kind { AwaitedByServer, OwnStreamOpen, ServerStreamOpen, RequestsInFlight };
constexpr Kind kKinds[] = {Kind::AwaitedByServer, Kind::OwnStreamOpen, Kind::ServerStreamOpen, Kind::RequestsInFlight};

// A raw peer that has said hello, with the server's handle for it.
struct Peer {
    std::unique_ptr<SecurePeer> wire;
    net::connection_hdl hdl;
};

std::optional<Peer> join_peer(EndToEnd& e) {
    Peer p{std::make_unique<SecurePeer>(e.ts.port), {}};
    if (!p.wire->handshake() || !p.wire->send(Payload(e2e::kHelloOp, {}))) {
        return std::nullopt;
    }
    std::optional<net::connection_hdl> hdl = e.anonymous.take();
    if (!hdl) {
        return std::nullopt;
    }
    p.hdl = *hdl;
    return p;
}

// A fresh client still gets its requests answered.
void expect_still_serving(EndToEnd& e) {
    TestClient client;
    ASSERT_TRUE(e.join(client));
    const Payload answer = client.client->sync_request(e2e::text_payload(kEchoOp, "still here"), 10000);
    EXPECT_EQ(e2e::first_text(answer), "still here");
    client.client->disconnect();
}

TEST(KilledPeers, MidRequestAndMidStreamLeaveNothingBehind) {
    EndToEnd e(load_config());
    install_echo_service(*e.server());
    ASSERT_TRUE(e.start());

    std::vector<Peer> peers;
    std::vector<std::future<Payload>> awaited;
    std::vector<std::shared_ptr<Stream>> server_streams;
    for (int i = 0; i < kPeersPerKind; ++i) {
        for (Kind kind : kKinds) {
            std::optional<Peer> p = join_peer(e);
            ASSERT_TRUE(p) << "peer " << peers.size() << " did not join";
            SecurePeer& wire = *p->wire;
            switch (kind) {
                case Kind::AwaitedByServer:
                    // The peer never answers these.
                    for (int n = 0; n < 3; ++n) {
                        awaited.push_back(e.server()->async_request(p->hdl, e2e::text_payload(kAskOp, "q"), 60000));
                    }
                    break;
                case Kind::OwnStreamOpen:
                    ASSERT_TRUE(wire.send(protocol::build_stream_start(ReservedOpcodes::defaults(), 0, kStreamOp,
                                                                       wire.session.get_selected_version())));
                    for (int n = 0; n < 3; ++n) {
                        ASSERT_TRUE(wire.send(
                            PayloadBuilder(STREAM_DATA_OPCODE).add_param(uint32_t{0}).add_param(bytes_of("chunk")).build()));
                    }
                    break;
                case Kind::ServerStreamOpen: {
                    std::shared_ptr<Stream> s = e.server()->start_stream(p->hdl, kStreamOp);
                    s->write(bytes_of("to a peer about to die"));
                    server_streams.push_back(s);
                    break;
                }
                case Kind::RequestsInFlight:
                    // Requests whose answers the peer never reads.
                    for (uint32_t n = 0; n < 20; ++n) {
                        ASSERT_TRUE(wire.send(protocol::build_request(e2e::text_payload(kEchoOp, "x"), n)));
                    }
                    break;
            }
            peers.push_back(std::move(*p));
        }
    }

    // Everything is in place before anyone dies.
    auto& server = *e.server();
    const std::size_t peer_count = peers.size();
    ASSERT_TRUE(nettest::wait_until([&] {
        return server.session_count() == peer_count && server.stream_count() == 2u * kPeersPerKind &&
               server.pending_request_count() == 3u * kPeersPerKind;
    })) << "sessions " << server.session_count() << ", streams " << server.stream_count() << ", pending "
        << server.pending_request_count();

    for (Peer& p : peers) {
        p.wire->raw.abort();
    }
    EXPECT_TRUE(nettest::wait_until([&] { return server_is_empty(server); }))
        << "sessions " << server.session_count() << ", streams " << server.stream_count() << ", pending "
        << server.pending_request_count();
    for (auto& f : awaited) {
        ASSERT_EQ(f.wait_for(WAIT), std::future_status::ready);
        EXPECT_EQ(e2e::error_of<RuntimeError>([&] { f.get(); }), "Client disconnected");
    }
    // Writing on a stream whose connection is gone is only reported.
    for (auto& s : server_streams) {
        s->write(bytes_of("late"));
    }
    expect_still_serving(e);
}

TEST(KilledPeers, DeathWhileTheServerIsAnsweringLeavesNothingBehind) {
    Mailbox<int> entered;
    Mailbox<int> release;
    EndToEnd e(load_config());
    install_echo_service(*e.server());
    // Holds the server thread inside the handler while the peer dies, so the
    // answer goes to a connection that no longer exists.
    e.server()->register_anon_request_handler(kSlowOp, [&](net::connection_hdl, PayloadReader& reader) {
        entered.put(1);
        release.take();
        return PayloadBuilder(kSlowOp).add_param(reader.read_param_bytes()).build();
    });
    ASSERT_TRUE(e.start());

    for (int round = 0; round < 20; ++round) {
        std::optional<Peer> p = join_peer(e);
        ASSERT_TRUE(p);
        // A stream and a request of the server's own are open as well.
        std::shared_ptr<Stream> s = e.server()->start_stream(p->hdl);
        std::future<Payload> awaited = e.server()->async_request(p->hdl, e2e::text_payload(kAskOp, "q"), 60000);
        ASSERT_TRUE(p->wire->send(protocol::build_request(e2e::text_payload(kSlowOp, "slow"), 1)));
        ASSERT_TRUE(entered.take());
        p->wire->raw.abort();
        release.put(1);

        ASSERT_EQ(awaited.wait_for(WAIT), std::future_status::ready);
        EXPECT_EQ(e2e::error_of<RuntimeError>([&] { awaited.get(); }), "Client disconnected");
        ASSERT_TRUE(nettest::wait_until([&] { return server_is_empty(*e.server()); })) << "round " << round;
    }
    expect_still_serving(e);
}

}  // namespace
}  // namespace Quorvane
