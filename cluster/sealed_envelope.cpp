/*
 * Builds and opens the sealed envelope: a random nonce, then the XChaCha20-Poly1305 ciphertext of
 * a 24-byte header (sender, counter, send time) followed by the payload, then the tag. The subject
 * and reply are not encrypted. They are bound in as associated data, so seal and open must build
 * them identically. The header layout is also shared by both functions, so a change to one must be
 * matched in the other.
 */
#include "cluster/sealed_envelope.hpp"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace Quorvane {
namespace cluster {

namespace {

constexpr std::size_t NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_SIZE = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Three big-endian 64-bit fields: sender, counter, sent_us.
constexpr std::size_t HEADER_SIZE = 24;
// 24 + 24 + 16 = 64 bytes added to every payload.
static_assert(ENVELOPE_OVERHEAD == NONCE_SIZE + HEADER_SIZE + TAG_SIZE, "envelope size");
static_assert(ClusterKey::SIZE == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "key size");

// Names the format, so a key shared with some other use of this AEAD
// cannot make messages that open here.
constexpr std::string_view AD_LABEL = "quorvane cluster bus 1";

// Big-endian: the lowest byte goes last. For example, 0x0102 ends with out[6]=1 and out[7]=2.
void put64(uint8_t* out, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Reads back what put64 wrote, most significant byte first.
uint64_t get64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

// The label, the subject's length, the subject, then the reply subject:
// the length keeps (subject, reply) pairs from running into each other.
Bytes associated_data(const std::string& subject, const std::string& reply) {
    // The reply's length is not written because it runs to the end. For example, subject "a" with
    // reply "bc" and subject "ab" with reply "c" concatenate alike, but carry lengths 1 and 2.
    Bytes ad(AD_LABEL.size() + 8 + subject.size() + reply.size());
    uint8_t* at = ad.data();
    std::memcpy(at, AD_LABEL.data(), AD_LABEL.size());
    at += AD_LABEL.size();
    put64(at, subject.size());
    at += 8;
    if (!subject.empty()) std::memcpy(at, subject.data(), subject.size());
    at += subject.size();
    if (!reply.empty()) std::memcpy(at, reply.data(), reply.size());
    return ad;
}

}  // namespace

Bytes seal(const ClusterKey& key, const EnvelopeHeader& header, const std::string& subject,
           const std::string& reply, const Bytes& data) {
    Bytes plain(HEADER_SIZE + data.size());
    put64(plain.data(), header.sender);
    put64(plain.data() + 8, header.counter);
    put64(plain.data() + 16, header.sent_us);
    std::copy(data.begin(), data.end(), plain.begin() + HEADER_SIZE);
    const Bytes ad = associated_data(subject, reply);

    Bytes out(NONCE_SIZE + plain.size() + TAG_SIZE);
    // A fresh random nonce for each message, stored in front so open can read it back.
    randombytes_buf(out.data(), NONCE_SIZE);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + NONCE_SIZE, &written, plain.data(), plain.size(),
                                               ad.data(), ad.size(), nullptr, out.data(), key.bytes.data());
    // written counts the ciphertext plus the tag, so the size is nonce + header + data + tag.
    out.resize(NONCE_SIZE + static_cast<std::size_t>(written));
    // Wipes the plaintext copy before it is freed.
    sodium_memzero(plain.data(), plain.size());
    return out;
}

std::optional<Opened> open(const ClusterKey& key, const std::string& subject, const std::string& reply,
                           const Bytes& sealed) {
    // Anything shorter than 64 bytes cannot hold a nonce, header and tag. Rejecting it also keeps
    // the subtraction below from wrapping, and ensures that a successful decrypt leaves at least
    // 24 bytes of header.
    if (sealed.size() < ENVELOPE_OVERHEAD) return std::nullopt;
    const Bytes ad = associated_data(subject, reply);
    Bytes plain(sealed.size() - NONCE_SIZE - TAG_SIZE);
    unsigned long long written = 0;
    // Fails on a different key, altered bytes, or a subject or reply other than the one sealed
    // with.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + NONCE_SIZE,
                                                   sealed.size() - NONCE_SIZE, ad.data(), ad.size(),
                                                   sealed.data(), key.bytes.data()) != 0) {
        return std::nullopt;
    }
    Opened opened;
    opened.header.sender = get64(plain.data());
    opened.header.counter = get64(plain.data() + 8);
    opened.header.sent_us = get64(plain.data() + 16);
    // The payload is everything after the header, up to the decrypted length.
    opened.data.assign(plain.begin() + HEADER_SIZE, plain.begin() + static_cast<std::ptrdiff_t>(written));
    return opened;
}

}  // namespace cluster
}  // namespace Quorvane
