// Feeds arbitrary bytes to a completed session, both as a raw packet and as
// the plaintext of a genuine packet, so that the authentication, counter and
// payload-parsing paths all see hostile input. The same bytes then script a
// peer that holds the sending key and chooses every counter itself: replays,
// reordered packets, jumps, zero, values near 2^64 and forged counter bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/session.hpp"

using namespace Quorvane;

namespace {

struct Pair {
    std::unique_ptr<Session> client;
    std::unique_ptr<Session> server;
};

const KeyPair& server_keys() {
    static const KeyPair keys = [] {
        if (Crypto::init() != 0) std::abort();
        return Crypto::generate_sign_keypair();
    }();
    return keys;
}

Pair& pair() {
    static Pair p = [] {
        KeyPair pinned;
        pinned.public_key = server_keys().public_key;
        Pair made;
        made.client = std::make_unique<Session>(Role::CLIENT, std::move(pinned), SUPPORTED_VERSIONS);
        made.server = std::make_unique<Session>(Role::SERVER, server_keys(), SUPPORTED_VERSIONS);
        const ServerHello reply = made.server->server_respond_to_handshake(made.client->client_initiate_handshake());
        made.client->client_finalize_handshake(reply);
        return made;
    }();
    return p;
}

// A server session fresh from its handshake with a peer that ran the client
// side by hand, so the peer holds the key the server opens packets with and
// can seal any counter. Fresh for every input: the counter only rises, and a
// session left near 2^64 by one input would refuse everything the next sends.
struct HostilePeer {
    Session server{Role::SERVER, server_keys(), SUPPORTED_VERSIONS};
    Bytes sending_key;

    HostilePeer() {
        // One ephemeral key for every input: the server's half is fresh
        // each time, so the session keys are too.
        static const KeyPair ephemeral = Crypto::generate_kx_keypair();
        ClientHello hello;
        hello.supported_versions = SUPPORTED_VERSIONS;
        hello.ephemeral_pk = ephemeral.public_key;
        const ServerHello reply = server.server_respond_to_handshake(hello);
        sending_key = Crypto::client_compute_session_keys(ephemeral, reply.ephemeral_pk).tx;
    }
};

// Reads the script; past the end every read gives zeros.
class Script {
public:
    Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint64_t u64() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
        return value;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

constexpr std::size_t COUNTER_OFFSET = 12;  // after the nonce
constexpr std::size_t MAX_STEPS = 64;
constexpr std::size_t MAX_KEPT = 16;

struct Sealed {
    Bytes packet;
    uint64_t counter;
    Payload payload;
};

// Delivers one packet; the session must accept it exactly when its counter
// is above every counter accepted so far, and then hand back what was sealed.
void deliver(Session& server, const Sealed& sealed, uint64_t& accepted) {
    const bool fresh = sealed.counter > accepted;
    try {
        const Payload opened = server.decrypt_packet(sealed.packet);
        if (!fresh || opened != sealed.payload) std::abort();
        accepted = sealed.counter;
    } catch (const RuntimeError& e) {
        if (fresh || std::string(e.what()) != "Counter mismatch. Possible replay attack.") std::abort();
    }
}

void run_counter_script(const uint8_t* data, std::size_t size) {
    HostilePeer peer;
    Script script(data, size);
    uint64_t accepted = 0;   // the highest counter the session took
    uint64_t next = 1;       // an honest sender's next counter
    std::vector<Sealed> kept;  // sealed packets, delivered or held back
    auto seal = [&](uint64_t counter, std::size_t step) {
        const Payload payload(static_cast<uint16_t>(step), Bytes{static_cast<uint8_t>(counter)});
        Sealed sealed{Crypto::encrypt(payload, counter, peer.sending_key), counter, payload};
        if (kept.size() < MAX_KEPT) kept.push_back(sealed);
        return sealed;
    };
    for (std::size_t step = 0; step < MAX_STEPS && !script.done(); ++step) {
        const uint8_t op = script.byte();
        switch (op % 10) {
            case 0:  // honest: one above the last one sent
                deliver(peer.server, seal(next++, step), accepted);
                break;
            case 1:  // sealed now, delivered later (out of order) or never
                seal(next++, step);
                break;
            case 2:  // a packet seen before, or one held back, sent again
                if (!kept.empty()) deliver(peer.server, kept[script.byte() % kept.size()], accepted);
                break;
            case 3:  // the counter the session last accepted, in a new packet
                deliver(peer.server, seal(accepted, step), accepted);
                break;
            case 4: {  // a jump forwards, wrapping past 2^64 for large ones
                const uint64_t counter = accepted + 1 + script.u64();
                deliver(peer.server, seal(counter, step), accepted);
                next = counter + 1;
                break;
            }
            case 5:  // any counter at all
                deliver(peer.server, seal(script.u64(), step), accepted);
                break;
            case 6:  // zero, never valid
                deliver(peer.server, seal(0, step), accepted);
                break;
            case 7:  // the last few counters before the wrap
                deliver(peer.server, seal(UINT64_MAX - script.byte() % 4, step), accepted);
                break;
            case 8:  // backwards from the last accepted
                deliver(peer.server, seal(accepted - script.byte(), step), accepted);
                break;
            case 9: {  // a kept packet with its counter bytes rewritten: the
                       // counter is authenticated, so it no longer opens
                if (kept.empty()) break;
                Sealed forged = kept[script.byte() % kept.size()];
                const uint64_t counter = script.u64();
                for (int i = 0; i < 8; ++i) {
                    forged.packet[COUNTER_OFFSET + static_cast<std::size_t>(i)] =
                        static_cast<uint8_t>(counter >> (56 - 8 * i));
                }
                if (counter == forged.counter) {
                    deliver(peer.server, forged, accepted);
                    break;
                }
                try {
                    (void)peer.server.decrypt_packet(forged.packet);
                    std::abort();
                } catch (const RuntimeError& e) {
                    if (std::string(e.what()) != "Failed to decrypt message. Authentication tag may be invalid.")
                        std::abort();
                }
                break;
            }
        }
    }
    // Whatever came before, an honest packet above everything accepted still
    // opens (unless the counter space is used up).
    if (accepted < UINT64_MAX) deliver(peer.server, seal(accepted + 1, MAX_STEPS), accepted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Pair& p = pair();
    const Bytes input(data, data + size);

    // Arbitrary bytes never authenticate.
    try {
        (void)p.server->decrypt_packet(input);
        std::abort();
    } catch (const RuntimeError&) {
    }

    // A genuine packet around arbitrary plaintext decrypts to the same payload.
    if (size >= 2) {
        const Payload sent = Payload::deserialize(input);
        const Bytes packet = p.client->encrypt_payload(sent);
        if (packet.size() != size + 36) std::abort();
        if (p.server->decrypt_packet(packet) != sent) std::abort();
        // ... and is refused when replayed.
        try {
            (void)p.server->decrypt_packet(packet);
            std::abort();
        } catch (const RuntimeError&) {
        }
    }

    // Genuine packets under counters the input chooses.
    run_counter_script(data, size);
    return 0;
}
