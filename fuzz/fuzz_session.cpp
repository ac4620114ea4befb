// Feeds arbitrary bytes to a completed session, both as a raw packet and as
// the plaintext of a genuine packet, so that the authentication, counter and
// payload-parsing paths all see hostile input.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/session.hpp"

using namespace Quorvane;

namespace {

struct Pair {
    std::unique_ptr<Session> client;
    std::unique_ptr<Session> server;
};

Pair& pair() {
    static Pair p = [] {
        if (Crypto::init() != 0) std::abort();
        KeyPair server_keys = Crypto::generate_sign_keypair();
        KeyPair pinned;
        pinned.public_key = server_keys.public_key;
        Pair made;
        made.client = std::make_unique<Session>(Role::CLIENT, std::move(pinned), SUPPORTED_VERSIONS);
        made.server = std::make_unique<Session>(Role::SERVER, std::move(server_keys), SUPPORTED_VERSIONS);
        const ServerHello reply = made.server->server_respond_to_handshake(made.client->client_initiate_handshake());
        made.client->client_finalize_handshake(reply);
        return made;
    }();
    return p;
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
    return 0;
}
