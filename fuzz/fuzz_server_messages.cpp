// Drives a running server over loopback with arbitrary WebSocket traffic:
// hellos made of fuzz bytes, and after a genuine handshake a sequence of
// encrypted payloads, forged packets, replays, text frames, packets split
// over several frames, frames over the size limit, and floods of pings,
// pongs and empty continuation frames (alone or inside a fragmented packet). After each input a
// separate, long-lived client must still get its request answered, so a
// crash, a hang or a server that stops serving others is a finding.
//
// The first byte of an input picks the server: one with every admission
// limit off, or (bit 0x40) one with the rate, size, stream and send limits
// on and small, so that inputs reach the paths that refuse and close.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/config.hpp"
#include "core/payload.hpp"
#include "tests/net/net_test_util.hpp"

using namespace Quorvane;
using namespace Quorvane::nettest;

namespace {

constexpr uint16_t OP_ECHO = 1;
constexpr uint16_t OP_NOTIFY = 2;
constexpr uint16_t OP_STREAM_BACK = 3;
constexpr std::chrono::milliseconds SHORT{2000};

Payload echo_rest(PayloadReader& reader, uint16_t op) {
    PayloadBuilder out(op);
    while (reader.has_more()) out.add_param(reader.read_param_bytes());
    return out.build();
}

struct Harness {
    TestServer server;
    std::unique_ptr<SecurePeer> observer;
    uint32_t next_probe = 0;
    MessageLimitConfig limits;

    static Config open_config() {
        Config c = Config::with_defaults();
        c.rate_limit.enabled = false;  // the fuzzer opens connections quickly
        c.connection_limits.enabled = false;
        c.timeouts.enabled = false;
        c.timeouts.idle_ms = 0;
        c.message_limits.max_decrypted_payload = 4096;
        return c;
    }

    static Config limited_config() {
        Config c = Config::with_defaults();
        // Message rates per connection on; the per-address connection and
        // handshake rates off, since the fuzzer opens connections quickly.
        c.rate_limit.messages_per_second = 500;
        c.rate_limit.burst_size = 40;
        c.rate_limit.connections_per_minute = 0;
        c.rate_limit.handshake_attempts_per_minute = 0;
        c.connection_limits.max_total = 8;
        c.timeouts.handshake_ms = 2000;
        c.timeouts.check_interval_ms = 100;
        c.message_limits.max_ws_frame_size = 8192;
        c.message_limits.max_decrypted_payload = 4096;
        c.message_limits.max_send_buffer = 16384;
        c.message_limits.send_stall_ms = 300;
        c.message_limits.max_streams = 3;
        return c;
    }

    explicit Harness(Config config) : server(config), limits(config.message_limits) {
        auto& s = *server.server;
        std::weak_ptr<net::WsServerWrapper> weak = server.server;
        for (bool anon : {false, true}) {
            auto echo = [](net::connection_hdl, PayloadReader& r) { return echo_rest(r, OP_ECHO); };
            auto notify = [weak](net::connection_hdl hdl, Payload p) {
                if (auto srv = weak.lock()) srv->send(hdl, p);
            };
            auto stream_back = [weak](net::connection_hdl hdl, PayloadReader& r) {
                if (auto srv = weak.lock()) {
                    auto stream = srv->start_stream(hdl, 9);
                    while (r.has_more()) stream->write(r.read_param_bytes());
                    stream->end();
                }
                return Payload(OP_STREAM_BACK, {});
            };
            auto on_stream = [](std::shared_ptr<Stream> stream) {
                std::weak_ptr<Stream> w = stream;
                stream->set_data_handler([w](Bytes data) {
                    if (auto st = w.lock()) st->write(data);
                });
                stream->set_end_handler([w] {
                    if (auto st = w.lock()) st->end();
                });
            };
            if (anon) {
                s.register_anon_request_handler(OP_ECHO, echo);
                s.register_anon_op_handler(OP_NOTIFY, notify);
                s.register_anon_request_handler(OP_STREAM_BACK, stream_back);
                s.register_anon_stream_handler(9, on_stream);
            } else {
                s.register_request_handler(OP_ECHO, echo);
                s.register_op_handler(OP_NOTIFY, notify);
                s.register_request_handler(OP_STREAM_BACK, stream_back);
                s.register_stream_handler(9, on_stream);
            }
        }
        s.register_incoming_stream_handler([](std::shared_ptr<Stream> stream) { stream->cancel(); });
        server.start();
        observer = std::make_unique<SecurePeer>(server.port);
        if (!observer->handshake()) std::abort();
    }

    // The server still answers a client that did nothing wrong.
    void check_alive() {
        const uint32_t marker = next_probe++;
        const Payload request = PayloadBuilder(OP_ECHO).add_param(uint32_t{0}).add_param(marker).build();
        if (!observer->send(request)) std::abort();
        for (int i = 0; i < 4; ++i) {
            std::optional<Payload> reply = observer->receive(std::chrono::milliseconds(5000));
            if (!reply) {
                std::printf("the server stopped answering: %zu sessions, %zu streams\n",
                            server.server->session_count(), server.server->stream_count());
                std::fflush(stdout);
                std::abort();
            }
            PayloadReader reader(*reply);
            reader.read_param<uint32_t>();  // response id
            const Bytes inner = reader.read_param_bytes();
            const Payload echoed = Payload::deserialize(inner);
            PayloadReader echoed_reader(echoed);
            if (echoed_reader.read_param<uint32_t>() == marker) return;
        }
        std::abort();
    }
};

Harness& harness(bool limited) {
    // Never destroyed: the server threads keep running until the process ends.
    static Harness* open = nullptr;
    static Harness* with_limits = nullptr;
    Harness*& h = limited ? with_limits : open;
    if (h == nullptr) h = new Harness(limited ? Harness::limited_config() : Harness::open_config());
    return *h;
}

// Splits the input into (kind, bytes) records: 1 byte kind, 2 bytes length.
struct Cursor {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;

    bool next(uint8_t& kind, Bytes& out) {
        if (pos + 3 > size) return false;
        kind = data[pos];
        std::size_t len = static_cast<std::size_t>((data[pos + 1] << 8) | data[pos + 2]);
        pos += 3;
        if (len > size - pos) len = size - pos;
        out.assign(data + pos, data + pos + len);
        pos += len;
        return true;
    }
};

void run_raw_hello(Harness& h, const uint8_t* data, std::size_t size) {
    RawPeer peer(h.server.port);
    if (!peer.ok()) std::abort();
    peer.send_binary(Bytes(data, data + size));
    // Either a ServerHello or a close: both are acceptable answers.
    (void)peer.read_frame(SHORT);
    peer.abort();
}

// Records whose kind has the high bit: frames that carry no message of
// their own, alone or inside a fragmented message, written in one go as a
// flooder would.
void send_control_frames(SecurePeer& peer, uint8_t kind, const Bytes& chunk) {
    const uint8_t count = chunk.empty() ? 1 : chunk[0];
    const Bytes body(chunk.begin() + (chunk.empty() ? 0 : 1),
                     chunk.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(chunk.size(), 126)));
    Bytes wire;
    auto add = [&wire](uint8_t opcode, const Bytes& data, bool fin) {
        const Bytes frame = RawPeer::frame_bytes(opcode, data, fin);
        wire.insert(wire.end(), frame.begin(), frame.end());
    };
    switch (kind % 4) {
        case 0:  // pings with the fuzz payload, as many as its first byte says
            for (int i = 0; i <= count; ++i) add(OP_PING, body, true);
            break;
        case 1:  // unsolicited pongs
            for (int i = 0; i <= count; ++i) add(OP_PONG, body, true);
            break;
        case 2:  // a genuine packet in fragments, with pings and empty continuations between
            if (chunk.size() >= 3) {
                const Bytes packet = peer.seal(Payload::deserialize(Bytes(chunk.begin() + 1, chunk.end())));
                const std::size_t step = packet.size() / (1 + count % 8) + 1;
                for (std::size_t at = 0; at < packet.size(); at += step) {
                    const std::size_t end = std::min(packet.size(), at + step);
                    add(at == 0 ? OP_BINARY : 0, Bytes(packet.begin() + at, packet.begin() + end), false);
                    for (int i = 0; i < count % 5; ++i) add(0, Bytes(), false);
                    if (count & 0x20) add(OP_PING, Bytes(1, static_cast<uint8_t>(at)), true);
                }
                add(0, Bytes(), true);
            }
            break;
        case 3:  // the fuzz bytes as frames of their own, written as they stand
            wire = chunk;
            break;
    }
    peer.raw.send_bytes(wire);
}

void run_session(Harness& h, uint8_t flags, const uint8_t* data, std::size_t size) {
    std::optional<KeyPair> identity;
    if (flags & 0x01) identity = identity_keypair(1);
    std::vector<uint16_t> versions = (flags & 0x02) ? std::vector<uint16_t>{V1_0} : SUPPORTED_VERSIONS;
    SecurePeer peer(h.server.port, std::move(identity), versions);
    if (!peer.handshake()) {
        std::optional<CloseInfo> close = peer.raw.wait_close(std::chrono::milliseconds(100));
        std::printf("handshake failed: peer %s, close %u '%s', %zu sessions on the server\n",
                    peer.raw.ok() ? "connected" : "not connected", close ? close->code : 0u,
                    close ? close->reason.c_str() : "", h.server.server->session_count());
        std::fflush(stdout);
        std::abort();
    }

    Cursor cursor{data, size};
    uint8_t kind = 0;
    Bytes chunk;
    Bytes last_packet;
    while (cursor.next(kind, chunk)) {
        if (kind & 0x80) {
            send_control_frames(peer, static_cast<uint8_t>(kind & 0x7F), chunk);
            continue;
        }
        switch (kind % 7) {
            case 0:  // a genuine packet around fuzz plaintext
                if (chunk.size() >= 2) {
                    last_packet = peer.seal(Payload::deserialize(chunk));
                    peer.raw.send_binary(last_packet);
                }
                break;
            case 1:  // arbitrary bytes where a packet belongs
                peer.raw.send_binary(chunk);
                break;
            case 2:  // a genuine packet with one byte flipped
                if (chunk.size() >= 3) {
                    Bytes packet = peer.seal(Payload::deserialize(Bytes(chunk.begin() + 1, chunk.end())));
                    packet[chunk[0] % packet.size()] ^= 0x01;
                    peer.raw.send_binary(packet);
                }
                break;
            case 3:  // replay
                if (!last_packet.empty()) peer.raw.send_binary(last_packet);
                break;
            case 4:
                peer.raw.send_text(std::string(chunk.begin(), chunk.end()));
                break;
            case 5:  // a genuine packet split over frames, at cut points the fuzz bytes pick
                if (chunk.size() >= 3) {
                    const Bytes packet = peer.seal(Payload::deserialize(Bytes(chunk.begin() + 1, chunk.end())));
                    const std::size_t pieces = 1 + chunk[0] % 4;
                    const std::size_t step = packet.size() / pieces + 1;
                    for (std::size_t at = 0; at < packet.size(); at += step) {
                        const std::size_t end = std::min(packet.size(), at + step);
                        peer.raw.send_frame(at == 0 ? OP_BINARY : 0, Bytes(packet.begin() + at, packet.begin() + end),
                                            end == packet.size());
                    }
                }
                break;
            case 6:  // the fuzz bytes repeated past the frame size limit
                if (!chunk.empty()) {
                    Bytes big;
                    const std::size_t target = (h.limits.max_ws_frame_size != 0 ? h.limits.max_ws_frame_size : 65536) + 1;
                    while (big.size() < target) big.insert(big.end(), chunk.begin(), chunk.end());
                    peer.raw.send_binary(big);
                }
                break;
        }
    }
    // Wait until the server has worked through everything: its answer to a
    // final request, or its close.
    if (peer.send(PayloadBuilder(OP_ECHO).add_param(uint32_t{0xFFFFFFFFu}).build())) {
        while (true) {
            std::optional<Frame> frame = peer.raw.read_frame(SHORT);
            if (!frame || frame->opcode == OP_CLOSE) break;
            if (frame->opcode != OP_BINARY) continue;
            try {
                Payload p = peer.session.decrypt_packet(frame->data);
                if (p.op_code == 0xFFFF) {
                    PayloadReader r(p);
                    if (r.read_param<uint32_t>() == 0xFFFFFFFFu) break;
                }
            } catch (const std::exception&) {
                break;
            }
        }
    }
    peer.raw.abort();
}

// Every connection of the input has ended: nothing of it may stay behind.
void check_nothing_left(Harness& h) {
    auto& s = *h.server.server;
    const bool clean = wait_until([&] {
        return s.session_count() == 1 && s.stream_count() == 0 && s.pending_request_count() == 0;
    }, std::chrono::milliseconds(5000));
    if (!clean) {
        std::printf("left behind: %zu sessions, %zu streams, %zu pending requests\n", s.session_count(),
                    s.stream_count(), s.pending_request_count());
        std::fflush(stdout);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    Harness& h = harness((flags & 0x40) != 0);
    if (flags & 0x80) {
        run_raw_hello(h, data + 1, size - 1);
    } else {
        run_session(h, flags, data + 1, size - 1);
    }
    check_nothing_left(h);
    h.check_alive();
    return 0;
}
