#pragma once
// Key containers and the stateless cryptographic operations of the protocol:
// key pairs, signatures, session-key derivation and the encrypted packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/exceptions.hpp"
#include "core/payload.hpp"

namespace Quorvane {

// A block of guarded memory (sodium_malloc) that is zeroed when obtained and
// wiped before it is given back, on every path that releases it.
class SecureBuffer {
public:
    SecureBuffer() noexcept = default;
    // A zeroed block of `size` bytes; no block at all for size 0.
    explicit SecureBuffer(std::size_t size);

    SecureBuffer(const SecureBuffer& other);
    SecureBuffer(SecureBuffer&& other) noexcept;
    // Copy assignment allocates before it wipes: on bad_alloc the old
    // contents are still there.
    SecureBuffer& operator=(const SecureBuffer& other);
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    ~SecureBuffer();

    // Keeps the first min(old, new) bytes; new bytes are zero.
    void resize(std::size_t new_size);
    // Wipes and frees the block, leaving the buffer empty.
    void clear() noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    uint8_t* begin() noexcept { return data_; }
    uint8_t* end() noexcept { return data_ + size_; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct PublicKey {
    Bytes data;

    bool operator==(const PublicKey& other) const { return data == other.data; }
    bool operator!=(const PublicKey& other) const { return !(*this == other); }
};

struct PrivateKey {
    SecureBuffer data;
};

struct Signature {
    Bytes data;

    bool operator==(const Signature& other) const { return data == other.data; }
    bool operator!=(const Signature& other) const { return !(*this == other); }
};

// Copying copies the private key into fresh guarded memory; destroying or
// overwriting a key pair wipes its private key.
struct KeyPair {
    PublicKey public_key;
    PrivateKey private_key;
};

// Sizes of the primitives in bytes.
constexpr std::size_t KX_PUBLIC_KEY_SIZE = 32;
constexpr std::size_t KX_PRIVATE_KEY_SIZE = 32;
constexpr std::size_t SIGN_PUBLIC_KEY_SIZE = 32;
constexpr std::size_t SIGN_PRIVATE_KEY_SIZE = 64;
constexpr std::size_t SIGN_SEED_SIZE = 32;
constexpr std::size_t SIGNATURE_SIZE = 64;
constexpr std::size_t SESSION_KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t COUNTER_SIZE = 8;
// Nonce, counter and tag around the ciphertext of every packet.
constexpr std::size_t PACKET_OVERHEAD = NONCE_SIZE + COUNTER_SIZE + TAG_SIZE;

// Stateless facade over libsodium. Every operation is safe to call from any
// thread at the same time. Call init() once before anything else.
class Crypto {
public:
    Crypto() = delete;

    // Directional keys of one side: rx opens what the peer sent, tx seals
    // what this side sends. Ordinary memory: the owner wipes them.
    struct SessionKeys {
        Bytes rx;
        Bytes tx;
    };

    struct DecryptedResult {
        Payload payload;
        uint64_t counter = 0;
    };

    // 0 once libsodium is ready, -1 if it failed (a later call retries).
    static int init();

    // Overwrites key material held in ordinary memory with zeros (in a way
    // the compiler cannot drop) and empties the vector.
    static void wipe(Bytes& bytes) noexcept;

    static KeyPair generate_kx_keypair();
    static KeyPair generate_sign_keypair();
    // Deterministic Ed25519 key pair from a 32-byte seed.
    static KeyPair keypair_from_seed(const uint8_t* seed, std::size_t length);
    // Public half of a 64-byte Ed25519 private key.
    static PublicKey derive_public_key(const uint8_t* private_key, std::size_t length);

    static Signature sign(const Bytes& message, const PrivateKey& private_key);
    // Wrong sizes give false; never throws.
    static bool verify(const Signature& signature, const Bytes& message, const PublicKey& public_key);

    static SessionKeys client_compute_session_keys(const KeyPair& own, const PublicKey& server_public);
    static SessionKeys server_compute_session_keys(const KeyPair& own, const PublicKey& client_public);

    // Packet: 12-byte random nonce, 8-byte big-endian counter, then the
    // AEAD ciphertext of the serialised payload with its 16-byte tag. The
    // counter bytes are the associated data.
    static Bytes encrypt(const Payload& payload, uint64_t counter, const Bytes& key);
    // The size of the packet that seals `payload`.
    static std::size_t packet_size(const Payload& payload);
    // Seals `payload` into `out` (packet_size(payload) bytes) with a nonce
    // the caller drew: NONCE_SIZE random bytes never used twice under one key.
    static void encrypt_into(const Payload& payload, uint64_t counter, const Bytes& key, const uint8_t* nonce,
                             uint8_t* out);
    static DecryptedResult decrypt(const Bytes& packet, const Bytes& key);
    // The same over bytes the caller holds elsewhere (a network buffer), so
    // a received packet is opened without first being copied.
    static DecryptedResult decrypt(const uint8_t* packet, std::size_t size, const Bytes& key);
};

}  // namespace Quorvane
