#pragma once
// The security state of one connection: the handshake, the two directional
// session keys and the counters that refuse replayed packets.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/random_pool.hpp"
#include "core/payload.hpp"

namespace Quorvane {

enum class Role { CLIENT = 0, SERVER = 1 };

// Thread rules: the session has no lock. Calls to encrypt_payload must not
// overlap one another, nor calls to decrypt_packet; the handshake calls must
// not overlap anything. Once the handshake is complete, one thread may
// encrypt while another decrypts. is_handshake_complete may be called from
// any thread at any time; a thread that sees true also sees the keys.
class Session {
public:
    // SERVER: key_pair is the long-term Ed25519 signing pair. CLIENT: only
    // its public key is used, the server's long-term key to verify against.
    Session(Role role, KeyPair key_pair, std::vector<uint16_t> supported_versions);
    // The same with a key pair shared by many sessions (a server's one
    // long-term pair), so that each session does not hold a guarded copy.
    Session(Role role, std::shared_ptr<const KeyPair> key_pair, std::vector<uint16_t> supported_versions);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Moving transfers the keys; the source keeps nothing to wipe.
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;

    // CLIENT only; used by the next client_initiate_handshake.
    void set_client_identity_key(KeyPair identity);

    ClientHello client_initiate_handshake();
    ServerHello server_respond_to_handshake(const ClientHello& hello);
    // Under V1_2 this also seals the key confirmation (counter 1) before the
    // session is marked complete, so no application packet can take its
    // counter; collect it with take_key_confirmation and send it first.
    void client_finalize_handshake(const ServerHello& hello);

    // CLIENT: the sealed key confirmation to send before any other packet,
    // once; empty when the version has none (V1_0, V1_1) or it was taken.
    Bytes take_key_confirmation();
    // SERVER: whether the handshake waits for the client's key confirmation
    // (V1_2) before the peer may be trusted.
    bool awaits_key_confirmation() const { return !expected_confirmation_.empty(); }
    // SERVER: opens the client's first packet, which must be its key
    // confirmation. Throws RuntimeError when it does not open, is not the
    // first packet or does not confirm; either way nothing is awaited after.
    void server_check_key_confirmation(const uint8_t* packet, std::size_t size);

    bool is_handshake_complete() const;
    std::optional<uint16_t> get_selected_version() const;
    bool has_peer_identity() const;
    std::optional<PublicKey> get_peer_identity() const;

    // Seals the payload under the next send counter (the first is 1).
    Bytes encrypt_payload(const Payload& payload);
    // The size of the packet encrypt_payload makes of `payload`.
    static std::size_t packet_size(const Payload& payload);
    // encrypt_payload into a buffer the caller provides (packet_size bytes),
    // such as a network message being assembled.
    void encrypt_payload_into(const Payload& payload, uint8_t* out);
    // Opens a packet whose counter must be above every counter accepted so far.
    Payload decrypt_packet(const Bytes& packet);
    // The same over a packet held in another buffer (no copy is made).
    Payload decrypt_packet(const uint8_t* packet, std::size_t size);

    // Wipes and drops the session keys and the ephemeral key pair.
    void wipe_keys();

private:
    // Replaces the session keys, wiping any earlier ones.
    void install_session_keys(Crypto::SessionKeys keys);
    // Seals under the next send counter without the completeness check.
    void seal_into(const Payload& payload, uint8_t* out);
    void drop_session_keys() noexcept;

    Role role_;
    std::atomic<bool> handshake_complete_{false};
    // The negotiated version, or NO_VERSION. Atomic because an endpoint may
    // ask for it from a caller thread while its network thread completes the
    // handshake.
    static constexpr uint32_t NO_VERSION = 0x10000;
    std::atomic<uint32_t> selected_version_{NO_VERSION};
    std::vector<uint16_t> supported_versions_;
    std::shared_ptr<const KeyPair> key_pair_;
    std::unique_ptr<KeyPair> ephemeral_key_pair_;
    std::unique_ptr<Crypto::SessionKeys> session_keys_;
    std::optional<KeyPair> client_identity_key_;
    std::optional<PublicKey> peer_identity_;
    // CLIENT offering V1_2: the hash of the last hello it built, which a
    // V1_2 server's signature must cover. Empty otherwise.
    Bytes transcript_hash_;
    // CLIENT: the sealed confirmation not yet taken. SERVER: the C the
    // client's confirmation must hold, until it arrived.
    Bytes key_confirmation_;
    Bytes expected_confirmation_;
    // Packet nonces, drawn from the system's generator a block at a time
    // (one system call per block instead of per packet). Created by the first
    // encryption, so sessions that never send (and the many idle ones a
    // server holds) carry no block.
    static constexpr std::size_t NONCES_PER_BLOCK = 32;
    // A busy session's blocks grow to this many (3 KiB), see RandomPool.
    static constexpr std::size_t MAX_NONCES_PER_BLOCK = 256;
    std::unique_ptr<RandomPool> nonces_;
    uint64_t send_counter_ = 0;
    uint64_t recv_counter_ = 0;
};

}  // namespace Quorvane
