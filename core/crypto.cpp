/*
 * Wraps libsodium for the protocol: guarded key storage, key generation, signatures, session-key
 * derivation, and the sealing and opening of packets. SecureBuffer owns one sodium_malloc block
 * through allocate_guarded and release_guarded, and it wipes that block on every path that gives
 * it up. Crypto's functions share no state except g_initialised, which init() sets once libsodium
 * is ready. A packet from encrypt_into is a nonce, then a big-endian counter from write_counter,
 * then ciphertext and tag. decrypt uses the same offsets and reads the counter back with
 * read_counter only after the tag verifies.
 */
#include "core/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace Quorvane {

// Each assertion ties a header constant to the libsodium value it stands for, so a mismatch fails
// the build instead of overrunning a buffer at run time.
static_assert(crypto_kx_PUBLICKEYBYTES == KX_PUBLIC_KEY_SIZE, "kx public key size");
static_assert(crypto_kx_SECRETKEYBYTES == KX_PRIVATE_KEY_SIZE, "kx private key size");
static_assert(crypto_kx_SESSIONKEYBYTES == SESSION_KEY_SIZE, "session key size");
static_assert(crypto_sign_PUBLICKEYBYTES == SIGN_PUBLIC_KEY_SIZE, "sign public key size");
static_assert(crypto_sign_SECRETKEYBYTES == SIGN_PRIVATE_KEY_SIZE, "sign private key size");
static_assert(crypto_sign_SEEDBYTES == SIGN_SEED_SIZE, "seed size");
static_assert(crypto_sign_BYTES == SIGNATURE_SIZE, "signature size");
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == SESSION_KEY_SIZE, "aead key size");
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == NONCE_SIZE, "nonce size");
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == TAG_SIZE, "tag size");

namespace {

// A zeroed guarded block, or nullptr for size 0; throws bad_alloc on failure.
uint8_t* allocate_guarded(std::size_t size) {
    // Size 0 yields no block at all, which is why the copy and free paths below check the size or
    // the pointer before touching memory.
    if (size == 0) {
        return nullptr;
    }
    void* block = sodium_malloc(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // Zeroing here is what makes fresh buffers, and the bytes that resize adds, read as zero.
    sodium_memzero(block, size);
    return static_cast<uint8_t*>(block);
}

// A null block (size 0 or moved-from) is skipped; being noexcept lets destructors and move
// assignment call it.
void release_guarded(uint8_t* block, std::size_t size) noexcept {
    if (block != nullptr) {
        sodium_memzero(block, size);
        sodium_free(block);
    }
}

// Writes COUNTER_SIZE bytes, most significant first: counter 0x0102 becomes 00 00 00 00 00 00 01
// 02.
void write_counter(uint8_t* out, uint64_t counter) {
    for (std::size_t i = 0; i < COUNTER_SIZE; ++i) {
        out[i] = static_cast<uint8_t>(counter >> (8 * (COUNTER_SIZE - 1 - i)));
    }
}

// Shifting in each byte in order rebuilds the value, so the eight bytes above give back 0x0102.
uint64_t read_counter(const uint8_t* in) {
    uint64_t counter = 0;
    for (std::size_t i = 0; i < COUNTER_SIZE; ++i) {
        counter = (counter << 8) | in[i];
    }
    return counter;
}

// Set only after sodium_init succeeds, so a failed init leaves it false and the next call tries
// again; acquire and release order the flag with the setup it reports.
std::atomic<bool> g_initialised{false};

}  // namespace

// ---- SecureBuffer ----

SecureBuffer::SecureBuffer(std::size_t size) : data_(allocate_guarded(size)), size_(size) {}

// The block is allocated before anything is copied, so on bad_alloc no object exists; a size-0
// source gives a null block and skips memcpy.
SecureBuffer::SecureBuffer(const SecureBuffer& other)
    : data_(allocate_guarded(other.size_)), size_(other.size_) {
    if (size_ != 0) {
        std::memcpy(data_, other.data_, size_);
    }
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
    if (this != &other) {
        uint8_t* fresh = allocate_guarded(other.size_);
        if (other.size_ != 0) {
            std::memcpy(fresh, other.data_, other.size_);
        }
        release_guarded(data_, size_);
        data_ = fresh;
        size_ = other.size_;
    }
    return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
        release_guarded(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

SecureBuffer::~SecureBuffer() { release_guarded(data_, size_); }

// Equal sizes keep the block; otherwise a fresh block is always taken, even when shrinking, so the
// old one can be wiped whole. Example: 64 to 32 copies the first 32 bytes, then wipes and frees
// all 64 old ones.
void SecureBuffer::resize(std::size_t new_size) {
    if (new_size == size_) {
        return;
    }
    uint8_t* fresh = allocate_guarded(new_size);
    const std::size_t kept = std::min(size_, new_size);
    if (kept != 0) {
        std::memcpy(fresh, data_, kept);
    }
    release_guarded(data_, size_);
    data_ = fresh;
    size_ = new_size;
}

void SecureBuffer::clear() noexcept {
    release_guarded(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

// ---- Crypto ----

int Crypto::init() {
    if (g_initialised.load(std::memory_order_acquire)) {
        return 0;
    }
    // sodium_init returns 1 when already initialised; only negative is failure.
    if (sodium_init() < 0) {
        return -1;
    }
    g_initialised.store(true, std::memory_order_release);
    return 0;
}

// clear() keeps the vector's capacity, so the storage that stays allocated is the zeroed storage.
void Crypto::wipe(Bytes& bytes) noexcept {
    if (!bytes.empty()) {
        sodium_memzero(bytes.data(), bytes.size());
    }
    bytes.clear();
}

KeyPair Crypto::generate_kx_keypair() {
    KeyPair kp;
    kp.public_key.data.resize(KX_PUBLIC_KEY_SIZE);
    kp.private_key.data = SecureBuffer(KX_PRIVATE_KEY_SIZE);
    crypto_kx_keypair(kp.public_key.data.data(), kp.private_key.data.data());
    return kp;
}

KeyPair Crypto::generate_sign_keypair() {
    KeyPair kp;
    kp.public_key.data.resize(SIGN_PUBLIC_KEY_SIZE);
    kp.private_key.data = SecureBuffer(SIGN_PRIVATE_KEY_SIZE);
    crypto_sign_keypair(kp.public_key.data.data(), kp.private_key.data.data());
    return kp;
}

KeyPair Crypto::keypair_from_seed(const uint8_t* seed, std::size_t length) {
    if (length != SIGN_SEED_SIZE || seed == nullptr) {
        throw InvalidArgument("Seed must be exactly 32 bytes.");
    }
    KeyPair kp;
    kp.public_key.data.resize(SIGN_PUBLIC_KEY_SIZE);
    kp.private_key.data = SecureBuffer(SIGN_PRIVATE_KEY_SIZE);
    if (crypto_sign_seed_keypair(kp.public_key.data.data(), kp.private_key.data.data(), seed) != 0) {
        throw RuntimeError("Seed expansion failed.");
    }
    return kp;
}

// Only the length and pointer are checked; the 64-byte Ed25519 secret key already holds its public
// half, which is what comes back.
PublicKey Crypto::derive_public_key(const uint8_t* private_key, std::size_t length) {
    if (length != SIGN_PRIVATE_KEY_SIZE || private_key == nullptr) {
        throw InvalidArgument("Private key must be exactly 64 bytes.");
    }
    PublicKey pk;
    pk.data.resize(SIGN_PUBLIC_KEY_SIZE);
    crypto_sign_ed25519_sk_to_pk(pk.data.data(), private_key);
    return pk;
}

Signature Crypto::sign(const Bytes& message, const PrivateKey& private_key) {
    if (private_key.data.size() != SIGN_PRIVATE_KEY_SIZE) {
        throw InvalidArgument("Invalid private key size for signing.");
    }
    Signature sig;
    sig.data.resize(SIGNATURE_SIZE);
    crypto_sign_detached(sig.data.data(), nullptr, message.data(), message.size(),
                         private_key.data.data());
    return sig;
}

// Wrong sizes return false before libsodium sees the buffers, so a malformed signature from the
// wire is handled like a forged one.
bool Crypto::verify(const Signature& signature, const Bytes& message, const PublicKey& public_key) {
    if (signature.data.size() != SIGNATURE_SIZE || public_key.data.size() != SIGN_PUBLIC_KEY_SIZE) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data.data(), message.data(), message.size(),
                                       public_key.data.data()) == 0;
}

// The client's rx equals the server's tx from server_compute_session_keys and the other way round.
// A non-zero result, which libsodium gives for an unacceptable peer key, becomes RuntimeError.
Crypto::SessionKeys Crypto::client_compute_session_keys(const KeyPair& own, const PublicKey& server_public) {
    if (own.public_key.data.size() != KX_PUBLIC_KEY_SIZE || own.private_key.data.size() != KX_PRIVATE_KEY_SIZE ||
        server_public.data.size() != KX_PUBLIC_KEY_SIZE) {
        throw InvalidArgument("Invalid key sizes for client session key computation.");
    }
    SessionKeys keys;
    keys.rx.resize(SESSION_KEY_SIZE);
    keys.tx.resize(SESSION_KEY_SIZE);
    if (crypto_kx_client_session_keys(keys.rx.data(), keys.tx.data(), own.public_key.data.data(),
                                      own.private_key.data.data(), server_public.data.data()) != 0) {
        throw RuntimeError("Failed to compute client session keys.");
    }
    return keys;
}

Crypto::SessionKeys Crypto::server_compute_session_keys(const KeyPair& own, const PublicKey& client_public) {
    if (own.public_key.data.size() != KX_PUBLIC_KEY_SIZE || own.private_key.data.size() != KX_PRIVATE_KEY_SIZE ||
        client_public.data.size() != KX_PUBLIC_KEY_SIZE) {
        throw InvalidArgument("Invalid key sizes for server session key computation.");
    }
    SessionKeys keys;
    keys.rx.resize(SESSION_KEY_SIZE);
    keys.tx.resize(SESSION_KEY_SIZE);
    if (crypto_kx_server_session_keys(keys.rx.data(), keys.tx.data(), own.public_key.data.data(),
                                      own.private_key.data.data(), client_public.data.data()) != 0) {
        throw RuntimeError("Failed to compute server session keys.");
    }
    return keys;
}

Bytes Crypto::encrypt(const Payload& payload, uint64_t counter, const Bytes& key) {
    uint8_t nonce[NONCE_SIZE];
    // A fresh random nonce for each packet means callers need not track nonces for this entry
    // point.
    randombytes_buf(nonce, sizeof nonce);
    Bytes packet(packet_size(payload));
    encrypt_into(payload, counter, key, nonce, packet.data());
    return packet;
}

// Two op-code bytes, the parameters, and nonce, counter and tag: 5 parameter bytes give 2 + 5 + 36
// = 43.
std::size_t Crypto::packet_size(const Payload& payload) { return 2 + payload.parameters.size() + PACKET_OVERHEAD; }

void Crypto::encrypt_into(const Payload& payload, uint64_t counter, const Bytes& key, const uint8_t* fresh_nonce,
                          uint8_t* out) {
    if (key.size() != SESSION_KEY_SIZE) {
        throw InvalidArgument("Invalid key size for encryption.");
    }
    // The payload is serialised straight into the ciphertext area of the
    // output and sealed in place: no buffer besides the caller's.
    const std::size_t plain_size = 2 + payload.parameters.size();
    uint8_t* const nonce = out;
    uint8_t* const counter_bytes = nonce + NONCE_SIZE;
    uint8_t* const body = counter_bytes + COUNTER_SIZE;

    std::memcpy(nonce, fresh_nonce, NONCE_SIZE);
    write_counter(counter_bytes, counter);
    body[0] = static_cast<uint8_t>(payload.op_code >> 8);
    body[1] = static_cast<uint8_t>(payload.op_code & 0xFF);
    if (!payload.parameters.empty()) {
        std::memcpy(body + 2, payload.parameters.data(), payload.parameters.size());
    }

    // Sealing in place fills body with plain_size ciphertext bytes plus the 16-byte tag, ending
    // exactly at the packet's end. Passing counter_bytes as associated data authenticates the
    // counter without encrypting it.
    unsigned long long sealed_size = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(body, &sealed_size, body, plain_size, counter_bytes, COUNTER_SIZE,
                                              nullptr, nonce, key.data());
}

Crypto::DecryptedResult Crypto::decrypt(const Bytes& packet, const Bytes& key) {
    return decrypt(packet.data(), packet.size(), key);
}

Crypto::DecryptedResult Crypto::decrypt(const uint8_t* packet, std::size_t size, const Bytes& key) {
    if (key.size() != SESSION_KEY_SIZE) {
        throw InvalidArgument("Invalid key size for decryption.");
    }
    // Exactly PACKET_OVERHEAD bytes is accepted and opens to a zero-length plaintext.
    if (size < PACKET_OVERHEAD) {
        throw RuntimeError("Packet too small to be valid.");
    }
    const uint8_t* const nonce = packet;
    const uint8_t* const counter_bytes = nonce + NONCE_SIZE;
    const uint8_t* const sealed = counter_bytes + COUNTER_SIZE;
    // Everything after the counter is ciphertext and tag: a 43-byte packet leaves 23 sealed bytes
    // and a 7-byte plaintext.
    const std::size_t sealed_size = size - NONCE_SIZE - COUNTER_SIZE;

    // The plaintext is opened into the buffer that becomes the payload's
    // parameters; dropping the two op-code bytes afterwards is a short move,
    // cheaper than a second buffer.
    Bytes plain(sealed_size - TAG_SIZE);
    unsigned long long plain_size = 0;
    // A wrong key, a changed counter byte or any altered ciphertext byte makes this fail, so
    // nothing from an unauthenticated packet is returned.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed, sealed_size,
                                                  counter_bytes, COUNTER_SIZE, nonce, key.data()) != 0) {
        throw RuntimeError("Failed to decrypt message. Authentication tag may be invalid.");
    }
    DecryptedResult result;
    result.payload = Payload::deserialize(std::move(plain));
    // Crypto keeps no record of counters, so rejecting a repeated or old one is up to the caller.
    result.counter = read_counter(counter_bytes);
    return result;
}

}  // namespace Quorvane
