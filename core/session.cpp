/*
 * Runs one connection's handshake and packet protection. The client builds a hello with
 * client_initiate_handshake. The server answers with server_respond_to_handshake, which negotiates
 * the version, checks an optional client identity, signs a fresh ephemeral key, derives the
 * session keys and marks the session complete. The client then verifies that signature in
 * client_finalize_handshake and derives the matching keys. Under V1_2 both sides bind their keys
 * and signatures to a hash of the client's hello. The client seals a key confirmation under send
 * counter 1, and the server must open it as the first packet through
 * server_check_key_confirmation. After that, packets are sealed with the tx key under rising
 * counters and opened with the rx key.
 */
#include "core/session.hpp"

#include <algorithm>
#include <utility>

#include "core/handshake_transcript.hpp"

namespace Quorvane {

Session::Session(Role role, KeyPair key_pair, std::vector<uint16_t> supported_versions)
    : Session(role, std::make_shared<const KeyPair>(std::move(key_pair)), std::move(supported_versions)) {}

Session::Session(Role role, std::shared_ptr<const KeyPair> key_pair, std::vector<uint16_t> supported_versions)
    : role_(role), supported_versions_(std::move(supported_versions)), key_pair_(std::move(key_pair)) {}

Session::~Session() { wipe_keys(); }

Session::Session(Session&& other) noexcept
    : role_(other.role_),
      handshake_complete_(other.handshake_complete_.load(std::memory_order_acquire)),
      selected_version_(other.selected_version_.load(std::memory_order_acquire)),
      supported_versions_(std::move(other.supported_versions_)),
      key_pair_(std::move(other.key_pair_)),
      ephemeral_key_pair_(std::move(other.ephemeral_key_pair_)),
      session_keys_(std::move(other.session_keys_)),
      client_identity_key_(std::move(other.client_identity_key_)),
      peer_identity_(std::move(other.peer_identity_)),
      transcript_hash_(std::move(other.transcript_hash_)),
      key_confirmation_(std::move(other.key_confirmation_)),
      expected_confirmation_(std::move(other.expected_confirmation_)),
      nonces_(std::move(other.nonces_)),
      send_counter_(other.send_counter_),
      recv_counter_(other.recv_counter_) {
    // The source no longer holds keys, so it must not claim to be usable.
    other.handshake_complete_.store(false, std::memory_order_release);
    // Moving from a std::optional leaves it engaged, so these are reset explicitly. Otherwise the
    // source would still report a peer identity.
    other.client_identity_key_.reset();
    other.peer_identity_.reset();
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // This object's own secrets are wiped through Crypto::wipe first, rather than only
        // released by the assignments below.
        wipe_keys();
        role_ = other.role_;
        handshake_complete_.store(other.handshake_complete_.load(std::memory_order_acquire),
                                  std::memory_order_release);
        selected_version_.store(other.selected_version_.load(std::memory_order_acquire),
                                std::memory_order_release);
        supported_versions_ = std::move(other.supported_versions_);
        key_pair_ = std::move(other.key_pair_);
        ephemeral_key_pair_ = std::move(other.ephemeral_key_pair_);
        session_keys_ = std::move(other.session_keys_);
        client_identity_key_ = std::move(other.client_identity_key_);
        peer_identity_ = std::move(other.peer_identity_);
        transcript_hash_ = std::move(other.transcript_hash_);
        key_confirmation_ = std::move(other.key_confirmation_);
        expected_confirmation_ = std::move(other.expected_confirmation_);
        nonces_ = std::move(other.nonces_);
        send_counter_ = other.send_counter_;
        // The counters travel with the keys and nonce pool. A moved-to session therefore continues
        // the sequence instead of reusing counters under the same keys.
        recv_counter_ = other.recv_counter_;
        other.handshake_complete_.store(false, std::memory_order_release);
        other.client_identity_key_.reset();
        other.peer_identity_.reset();
    }
    return *this;
}

void Session::set_client_identity_key(KeyPair identity) {
    if (role_ != Role::CLIENT) {
        throw LogicError("Only clients can set an identity key.");
    }
    // Assigning over an earlier pair wipes its private key.
    client_identity_key_ = std::move(identity);
}

ClientHello Session::client_initiate_handshake() {
    if (role_ != Role::CLIENT) {
        throw LogicError("Only clients can initiate a handshake.");
    }
    // Replacing the unique_ptr destroys (and so wipes) any earlier pair.
    ephemeral_key_pair_ = std::make_unique<KeyPair>(Crypto::generate_kx_keypair());

    ClientHello hello;
    hello.supported_versions = supported_versions_;
    hello.ephemeral_pk = ephemeral_key_pair_->public_key;
    if (client_identity_key_) {
        // attach_identity also receives key_pair_'s public key, which on a client is the server's
        // long-term key.
        transcript::attach_identity(hello, *client_identity_key_, key_pair_->public_key);
    }
    // Serialising is deterministic, so this is the hash of the bytes the
    // endpoint sends; a V1_2 server must sign the same.
    transcript_hash_.clear();
    if (transcript::offers(supported_versions_, V1_2)) {
        transcript_hash_ = transcript::hash_client_hello(hello.serialize());
    }
    return hello;
}

ServerHello Session::server_respond_to_handshake(const ClientHello& hello) {
    if (role_ != Role::SERVER) {
        throw LogicError("Only servers can respond to a handshake.");
    }
    // Client's list first: the client's order of preference decides.
    const std::optional<uint16_t> version = VersionNegotiator::negotiate(hello.supported_versions, supported_versions_);
    if (!version) {
        throw RuntimeError("Client and server have no supported protocol versions in common.");
    }
    selected_version_.store(*version, std::memory_order_release);
    // Only V1_2 binds to the transcript. V1_0 and V1_1 sign and prove over the bare ephemeral key
    // bytes.
    const bool bound = *version == V1_2;

    if (hello.has_client_identity) {
        // Under V1_2 the proof covers the client's ephemeral key, this server's public key and the
        // versions offered. A failure throws before any ephemeral key or session key is made.
        const bool proven =
            bound ? Crypto::verify(transcript::bound_identity_proof(hello),
                                   transcript::client_proof_message(hello.ephemeral_pk, key_pair_->public_key,
                                                                    hello.supported_versions),
                                   hello.identity_pk)
                  : Crypto::verify(hello.identity_sig, hello.ephemeral_pk.data, hello.identity_pk);
        if (!proven) {
            throw RuntimeError("Client identity signature verification failed.");
        }
        peer_identity_ = hello.identity_pk;
    }

    ephemeral_key_pair_ = std::make_unique<KeyPair>(Crypto::generate_kx_keypair());
    // The transcript hash is computed from the hello as received, and is empty for older versions.
    const Bytes transcript_hash = bound ? transcript::hash_received(hello) : Bytes();
    Signature signature = Crypto::sign(
        bound ? transcript::server_proof_message(transcript_hash, ephemeral_key_pair_->public_key, *version)
              : ephemeral_key_pair_->public_key.data,
        key_pair_->private_key);
    Crypto::SessionKeys kx_keys = Crypto::server_compute_session_keys(*ephemeral_key_pair_, hello.ephemeral_pk);
    install_session_keys(bound ? transcript::bind_session_keys(std::move(kx_keys), false, transcript_hash)
                               : std::move(kx_keys));
    // Any confirmation expected by an earlier handshake is wiped. Under older versions it stays
    // empty, so awaits_key_confirmation() is false.
    Crypto::wipe(expected_confirmation_);
    if (bound) {
        expected_confirmation_ = transcript::key_confirmation(transcript_hash);
    }

    ServerHello reply;
    reply.selected_version = *version;
    reply.ephemeral_pk = ephemeral_key_pair_->public_key;
    reply.signature = std::move(signature);
    // The ephemeral private key has done its one job, deriving the session
    // keys; wiping it now also frees its guarded block (several pages) for
    // the rest of the connection's life.
    ephemeral_key_pair_->private_key.data.clear();
    ephemeral_key_pair_.reset();
    // Last step, with release ordering: whoever sees the flag sees the keys.
    handshake_complete_.store(true, std::memory_order_release);
    return reply;
}

void Session::client_finalize_handshake(const ServerHello& hello) {
    if (role_ != Role::CLIENT) {
        throw LogicError("Only clients can finalize a handshake.");
    }
    if (!ephemeral_key_pair_) {
        throw LogicError("client_initiate_handshake must be called first.");
    }
    if (std::find(supported_versions_.begin(), supported_versions_.end(), hello.selected_version) ==
        supported_versions_.end()) {
        // Rejecting a version the client never listed also means a V1_2 choice implies the client
        // offered V1_2. In that case client_initiate_handshake stored transcript_hash_.
        throw RuntimeError("Server selected a protocol version that the client does not support.");
    }
    selected_version_.store(hello.selected_version, std::memory_order_release);
    const bool bound = hello.selected_version == V1_2;

    // The server proves its long-term identity by signing its ephemeral key;
    // under V1_2 together with the hello this client sent and the version.
    const Bytes signed_part =
        bound ? transcript::server_proof_message(transcript_hash_, hello.ephemeral_pk, hello.selected_version)
              : hello.ephemeral_pk.data;
    if (!Crypto::verify(hello.signature, signed_part, key_pair_->public_key)) {
        throw RuntimeError("Server's signature for its ephemeral key is invalid.");
    }
    Crypto::SessionKeys kx_keys = Crypto::client_compute_session_keys(*ephemeral_key_pair_, hello.ephemeral_pk);
    // The binding flag is true on the client and false on the server, as the two sides must derive
    // their keys in matching directions.
    install_session_keys(bound ? transcript::bind_session_keys(std::move(kx_keys), true, transcript_hash_)
                               : std::move(kx_keys));
    key_confirmation_.clear();
    if (bound) {
        const Payload confirmation = transcript::key_confirmation_payload(transcript_hash_);
        // seal_into is used because handshake_complete_ is still false. The confirmation takes
        // send counter 1, so application packets start at 2.
        key_confirmation_.resize(packet_size(confirmation));
        seal_into(confirmation, key_confirmation_.data());
    }
    handshake_complete_.store(true, std::memory_order_release);
}

Bytes Session::take_key_confirmation() {
    Bytes out = std::move(key_confirmation_);
    // A moved-from vector is only valid but unspecified, so clearing guarantees the next call
    // returns empty.
    key_confirmation_.clear();
    return out;
}

void Session::server_check_key_confirmation(const uint8_t* packet, std::size_t size) {
    if (role_ != Role::SERVER || !awaits_key_confirmation()) {
        throw LogicError("No key confirmation is awaited.");
    }
    // Whatever happens, this was the one chance.
    Bytes expected = std::move(expected_confirmation_);
    expected_confirmation_.clear();
    const bool first = recv_counter_ == 0;
    const Payload payload = decrypt_packet(packet, size);
    // The packet must be the first accepted and carry counter 1. A packet with counter 3 may open,
    // but it is not the one the client sealed first, so it fails.
    const bool confirmed = first && recv_counter_ == 1 && transcript::confirms(payload, expected);
    // The expected value is wiped before the outcome is reported, on success or failure alike.
    Crypto::wipe(expected);
    if (!confirmed) {
        throw RuntimeError("Key confirmation failed.");
    }
}

bool Session::is_handshake_complete() const { return handshake_complete_.load(std::memory_order_acquire); }

std::optional<uint16_t> Session::get_selected_version() const {
    const uint32_t version = selected_version_.load(std::memory_order_acquire);
    // NO_VERSION is 0x10000, one past the largest uint16_t, so no real version can equal it.
    if (version == NO_VERSION) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(version);
}

bool Session::has_peer_identity() const { return peer_identity_.has_value(); }

std::optional<PublicKey> Session::get_peer_identity() const { return peer_identity_; }

Bytes Session::encrypt_payload(const Payload& payload) {
    Bytes packet(packet_size(payload));
    encrypt_payload_into(payload, packet.data());
    return packet;
}

std::size_t Session::packet_size(const Payload& payload) { return Crypto::packet_size(payload); }

void Session::encrypt_payload_into(const Payload& payload, uint8_t* out) {
    if (!is_handshake_complete()) {
        throw LogicError("Handshake must be complete before sending data.");
    }
    seal_into(payload, out);
}

void Session::seal_into(const Payload& payload, uint8_t* out) {
    if (!session_keys_) {
        throw LogicError("Session keys have been wiped.");
    }
    if (!nonces_) {
        // The pool is built on first use, so a session that never sends draws no random block.
        nonces_ = std::make_unique<RandomPool>(NONCE_SIZE, NONCES_PER_BLOCK, MAX_NONCES_PER_BLOCK);
    }
    uint8_t nonce[NONCE_SIZE];
    nonces_->next(nonce);
    // The counter is used up even if encryption fails, so no value repeats.
    ++send_counter_;
    Crypto::encrypt_into(payload, send_counter_, session_keys_->tx, nonce, out);
}

Payload Session::decrypt_packet(const Bytes& packet) { return decrypt_packet(packet.data(), packet.size()); }

Payload Session::decrypt_packet(const uint8_t* packet, std::size_t size) {
    if (!is_handshake_complete()) {
        throw LogicError("Handshake must be complete before receiving data.");
    }
    if (!session_keys_) {
        throw LogicError("Session keys have been wiped.");
    }
    Crypto::DecryptedResult result = Crypto::decrypt(packet, size, session_keys_->rx);
    // Counters must rise strictly; gaps are allowed, repeats and going back are not.
    if (result.counter <= recv_counter_) {
        throw RuntimeError("Counter mismatch. Possible replay attack.");
    }
    recv_counter_ = result.counter;
    return std::move(result.payload);
}

void Session::install_session_keys(Crypto::SessionKeys keys) {
    // The new keys are built before the old ones are dropped. If allocation throws, the installed
    // keys stay intact.
    auto fresh = std::make_unique<Crypto::SessionKeys>(std::move(keys));
    drop_session_keys();
    session_keys_ = std::move(fresh);
}

void Session::drop_session_keys() noexcept {
    if (session_keys_) {
        Crypto::wipe(session_keys_->rx);
        Crypto::wipe(session_keys_->tx);
        session_keys_.reset();
    }
}

void Session::wipe_keys() {
    drop_session_keys();
    Crypto::wipe(key_confirmation_);
    Crypto::wipe(expected_confirmation_);
    if (ephemeral_key_pair_) {
        // The private key bytes are cleared before the pair is released, as in
        // server_respond_to_handshake.
        ephemeral_key_pair_->private_key.data.clear();
        ephemeral_key_pair_.reset();
    }
    // Dropping the pool discards the nonces it has not yet handed out.
    nonces_.reset();
}

}  // namespace Quorvane
