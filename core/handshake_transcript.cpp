/*
 * Builds the byte strings a V1_2 handshake signs, hashes and confirms, and places the client's
 * identity proofs in a ClientHello. Every hash goes through labelled_hash, a BLAKE2b-256 of a
 * label followed by data, which is keyed only when session keys are derived. attach_identity and
 * bound_identity_proof decide the proof's slot with the same keeps_legacy_proof test, so a server
 * reads the V1_2 proof from the slot the client wrote it into. bind_session_keys consumes the
 * key-exchange keys and returns transcript-bound ones, and key_confirmation_payload and confirms
 * build and check the client's first packet from the same transcript hash.
 */
#include "core/handshake_transcript.hpp"

#include <sodium.h>

#include <algorithm>

namespace Quorvane {
namespace transcript {

namespace {

// A message that starts with `label` and has room for `rest` more bytes.
Bytes starting_with(std::string_view label, std::size_t rest) {
    // The label is copied without a terminator, because the string_view range stops before any
    // trailing NUL.
    Bytes out(label.begin(), label.end());
    // Reserving after the copy makes room for the label and `rest` together, so the appends that
    // follow do not reallocate.
    out.reserve(label.size() + rest);
    return out;
}

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_u16(Bytes& out, uint16_t value) {
    // Big-endian: 0x0102 is pushed as 0x01 then 0x02, the same encoding the hello uses for its
    // versions.
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// BLAKE2b-256 of `label || data`, keyed by `key` when it is not empty.
Bytes labelled_hash(std::string_view label, const Bytes& data, const Bytes& key = {}) {
    crypto_generichash_state state;
    // A null key of size zero selects the unkeyed hash, and HASH_SIZE fixes the output at 32
    // bytes.
    crypto_generichash_init(&state, key.empty() ? nullptr : key.data(), key.size(), HASH_SIZE);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_generichash_update(&state, data.data(), data.size());
    Bytes out(HASH_SIZE);
    crypto_generichash_final(&state, out.data(), out.size());
    // When the hash is keyed, the state can still hold key material, so it is wiped before
    // returning.
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace

bool offers(const std::vector<uint16_t>& versions, uint16_t version) {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

bool keeps_legacy_proof(const std::vector<uint16_t>& versions) {
    return offers(versions, V1_0) || offers(versions, V1_1);
}

Bytes hash_client_hello(const Bytes& hello_bytes) { return labelled_hash(TRANSCRIPT_LABEL, hello_bytes); }

Bytes hash_received(const ClientHello& hello) {
    // A parsed hello is hashed from the bytes that arrived, including any trailing proof or extra
    // bytes. A hello built in code has no such bytes and is hashed in its serialised form.
    return hash_client_hello(hello.received_bytes.empty() ? hello.serialize() : hello.received_bytes);
}

Bytes client_proof_message(const PublicKey& client_ephemeral, const PublicKey& server_key,
                           const std::vector<uint16_t>& versions) {
    // The reserve covers everything appended below. With two offered versions it is the label plus
    // 32 + 32 + 2 + 4 bytes.
    Bytes out = starting_with(CLIENT_PROOF_LABEL,
                              client_ephemeral.data.size() + server_key.data.size() + 2 + 2 * versions.size());
    append(out, client_ephemeral.data);
    append(out, server_key.data);
    // The same count and list as the hello's first bytes, low 16 bits included.
    append_u16(out, static_cast<uint16_t>(versions.size() & 0xFFFF));
    for (uint16_t version : versions) {
        append_u16(out, version);
    }
    return out;
}

Bytes server_proof_message(const Bytes& transcript_hash, const PublicKey& server_ephemeral, uint16_t version) {
    // TH comes first and the selected version last, in the order the header gives for the server
    // proof.
    Bytes out = starting_with(SERVER_PROOF_LABEL, transcript_hash.size() + server_ephemeral.data.size() + 2);
    append(out, transcript_hash);
    append(out, server_ephemeral.data);
    append_u16(out, version);
    return out;
}

// Worked cases: for {V1_1, V1_0}, only the older proof is made, into identity_sig. For {V1_2,
// V1_1}, both are made: the older proof in identity_sig and the V1_2 proof in bound_identity_sig.
// For {V1_2} alone, only the V1_2 proof is made, into identity_sig.
void attach_identity(ClientHello& hello, const KeyPair& identity, const PublicKey& server_key) {
    hello.has_client_identity = true;
    hello.identity_pk = identity.public_key;
    const bool bound = offers(hello.supported_versions, V1_2);
    const bool legacy = !bound || keeps_legacy_proof(hello.supported_versions);
    if (legacy) {
        // The older proof: the identity vouches for this connection's ephemeral key only.
        hello.identity_sig = Crypto::sign(hello.ephemeral_pk.data, identity.private_key);
    }
    if (bound) {
        Signature proof = Crypto::sign(client_proof_message(hello.ephemeral_pk, server_key, hello.supported_versions),
                                       identity.private_key);
        (legacy ? hello.bound_identity_sig : hello.identity_sig) = std::move(proof);
    }
}

const Signature& bound_identity_proof(const ClientHello& hello) {
    return keeps_legacy_proof(hello.supported_versions) ? hello.bound_identity_sig : hello.identity_sig;
}

Crypto::SessionKeys bind_session_keys(Crypto::SessionKeys kx_keys, bool client_side, const Bytes& transcript_hash) {
    // The client sends with tx and the server receives with rx, so picking by direction lets both
    // ends hash the same key under the same label.
    Bytes& c2s = client_side ? kx_keys.tx : kx_keys.rx;
    Bytes& s2c = client_side ? kx_keys.rx : kx_keys.tx;
    // Each direction's key-exchange key keys a hash of its own label and TH. The two ends derive
    // equal keys only when their transcript hashes match.
    Bytes bound_c2s = labelled_hash(C2S_KEY_LABEL, transcript_hash, c2s);
    Bytes bound_s2c = labelled_hash(S2C_KEY_LABEL, transcript_hash, s2c);
    // The wipes come after both derivations, because c2s and s2c refer into these same buffers.
    Crypto::wipe(kx_keys.rx);
    Crypto::wipe(kx_keys.tx);
    Crypto::SessionKeys keys;
    // Directions are mapped back per side: the client sends on client-to-server and receives on
    // server-to-client, and the server does the reverse.
    keys.tx = std::move(client_side ? bound_c2s : bound_s2c);
    keys.rx = std::move(client_side ? bound_s2c : bound_c2s);
    return keys;
}

Bytes key_confirmation(const Bytes& transcript_hash) {
    return labelled_hash(KEY_CONFIRMATION_LABEL, transcript_hash);
}

Payload key_confirmation_payload(const Bytes& transcript_hash) {
    // add_param writes the 32-byte C as the length bytes 0x00 0x20 followed by C, which is the
    // exact layout confirms accepts.
    return PayloadBuilder(KEY_CONFIRMATION_OPCODE).add_param(key_confirmation(transcript_hash)).build();
}

bool confirms(const Payload& payload, const Bytes& expected) {
    // One record: its 2-byte length (HASH_SIZE) and HASH_SIZE bytes, nothing after.
    const Bytes& p = payload.parameters;
    // The record length is big-endian, and 32 fits in one byte, so p[0] must be zero and p[1] 32.
    // The whole parameter buffer must be 34 bytes, with no second record.
    if (payload.op_code != KEY_CONFIRMATION_OPCODE || expected.size() != HASH_SIZE || p.size() != 2 + HASH_SIZE ||
        p[0] != 0 || p[1] != HASH_SIZE) {
        return false;
    }
    // sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(p.data() + 2, expected.data(), HASH_SIZE) == 0;
}

}  // namespace transcript
}  // namespace Quorvane
