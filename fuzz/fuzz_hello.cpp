// Parses arbitrary bytes as both handshake messages; whatever parses must
// serialise back to the bytes it was read from (up to ignored trailing data)
// and parse again to the same record. Every ClientHello that parses is then
// answered by a server session that speaks V1_2 beside the older versions,
// and every ServerHello is offered to a client session that does: under
// V1_2 the server must sign exactly the bytes it received and accept an
// identity only with a valid V1_2 proof.
#include <cstdint>
#include <cstdlib>

#include "core/handshake.hpp"
#include "core/handshake_transcript.hpp"
#include "core/session.hpp"

using namespace Quorvane;

namespace {

const std::vector<uint16_t> VERSIONS = {V1_2, V1_1, V1_0};

bool same(const ClientHello& a, const ClientHello& b) {
    return a.supported_versions == b.supported_versions && a.ephemeral_pk.data == b.ephemeral_pk.data &&
           a.has_client_identity == b.has_client_identity && a.identity_pk.data == b.identity_pk.data &&
           a.identity_sig.data == b.identity_sig.data && a.bound_identity_sig.data == b.bound_identity_sig.data;
}

// The seeds in corpus/hello were made for this key (seed of 32 bytes 0x11).
const KeyPair& server_key() {
    static const KeyPair key = [] {
        if (Crypto::init() != 0) std::abort();
        const Bytes seed(SIGN_SEED_SIZE, 0x11);
        return Crypto::keypair_from_seed(seed.data(), seed.size());
    }();
    return key;
}

void answer(const Bytes& input, const ClientHello& hello) {
    Session server(Role::SERVER, server_key(), VERSIONS);
    ServerHello reply;
    try {
        reply = server.server_respond_to_handshake(hello);
    } catch (const Exception&) {
        return;
    }
    if (reply.selected_version != V1_2) return;
    const Bytes signed_part =
        transcript::server_proof_message(transcript::hash_client_hello(input), reply.ephemeral_pk, V1_2);
    if (!Crypto::verify(reply.signature, signed_part, server_key().public_key)) std::abort();
    if (server.has_peer_identity()) {
        const Bytes proven =
            transcript::client_proof_message(hello.ephemeral_pk, server_key().public_key, hello.supported_versions);
        if (!Crypto::verify(transcript::bound_identity_proof(hello), proven, hello.identity_pk)) std::abort();
    }
}

void offer(const ServerHello& hello) {
    static Session client = [] {
        KeyPair trust;
        trust.public_key = server_key().public_key;
        Session made(Role::CLIENT, std::move(trust), VERSIONS);
        made.client_initiate_handshake();
        return made;
    }();
    try {
        client.client_finalize_handshake(hello);
    } catch (const Exception&) {
        return;
    }
    // Only a reply this client's server signed can complete it; fuzzed bytes never are.
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);

    try {
        const ClientHello hello = ClientHello::deserialize(input);
        const Bytes out = hello.serialize();
        if (out.size() > input.size()) std::abort();
        // The flag byte is normalised to 0x01 on writing; everything else is verbatim.
        const std::size_t flag_at = 2 + 2 * hello.supported_versions.size() + 32;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i == flag_at) {
                if ((out[i] != 0) != (input[i] != 0)) std::abort();
            } else if (out[i] != input[i]) {
                std::abort();
            }
        }
        if (!same(ClientHello::deserialize(out), hello)) std::abort();
        if (hello.received_bytes != input) std::abort();
        answer(input, hello);
    } catch (const RuntimeError&) {
    }

    try {
        const ServerHello hello = ServerHello::deserialize(input);
        const Bytes out = hello.serialize();
        if (out.size() != 98 || !std::equal(out.begin(), out.end(), input.begin())) std::abort();
        offer(hello);
    } catch (const RuntimeError&) {
        if (size >= 98) std::abort();
    }
    return 0;
}
