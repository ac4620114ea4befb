// Key containers, signatures, session-key derivation and the packet format.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/crypto.hpp"
#include "core_test_util.hpp"

namespace Quorvane {
namespace {

using coretest::SodiumEnvironment;
using coretest::throws_with;

// Registering at namespace scope makes gtest call SodiumEnvironment::SetUp before any test in this
// program runs; the pointer is kept only so that the call happens during static initialisation.
const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

// Decodes hex two characters at a time, so "0aff" gives {0x0a, 0xff}; because the size is halved
// with rounding down, an odd trailing character is dropped.
Bytes from_hex(const std::string& hex) {
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

// Copies a SecureBuffer into plain Bytes so that EXPECT_EQ can compare it with a Bytes literal and
// print both on failure.
Bytes bytes_of(const SecureBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// The empty check keeps memcpy away from a null data pointer, which, as the tests below show, is
// what an empty SecureBuffer returns.
SecureBuffer buffer_of(const Bytes& bytes) {
    SecureBuffer buffer(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
    }
    return buffer;
}

// ---- SecureBuffer ----

TEST(SecureBufferTest, ConstructionGivesZeroedBlockOrNothing) {
    // Default-constructed and zero-sized buffers both report null data, so data() of an empty
    // buffer must never be dereferenced.
    SecureBuffer none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.data(), nullptr);

    SecureBuffer zero_sized(0);
    EXPECT_TRUE(zero_sized.empty());
    EXPECT_EQ(zero_sized.data(), nullptr);

    // A fresh block starts zeroed, so four bytes compare equal to Bytes(4, 0).
    SecureBuffer four(4);
    EXPECT_FALSE(four.empty());
    EXPECT_EQ(bytes_of(four), Bytes(4, 0));
}

TEST(SecureBufferTest, CopyIsIndependentGuardedBlock) {
    // The copy must own its own block: the same bytes at a different address, and writing 9 into
    // the copy leaves the original's first byte at 1.
    SecureBuffer original = buffer_of({1, 2, 3});
    SecureBuffer copy(original);
    EXPECT_EQ(bytes_of(copy), (Bytes{1, 2, 3}));
    EXPECT_NE(copy.data(), original.data());
    copy[0] = 9;
    EXPECT_EQ(original[0], 1);

    // Copying an empty buffer yields another empty buffer with null data, not a zero-length
    // allocation.
    SecureBuffer empty_copy{SecureBuffer()};
    EXPECT_TRUE(empty_copy.empty());
    EXPECT_EQ(empty_copy.data(), nullptr);
}

TEST(SecureBufferTest, CopyAssignmentReplacesContents) {
    SecureBuffer target = buffer_of({7, 7, 7, 7, 7});
    const SecureBuffer source = buffer_of({1, 2});
    // Assigning a 2-byte source over a 5-byte target leaves exactly {1, 2} in a block separate
    // from the source.
    target = source;
    EXPECT_EQ(bytes_of(target), (Bytes{1, 2}));
    EXPECT_NE(target.data(), source.data());

    target = SecureBuffer();
    EXPECT_TRUE(target.empty());

    // self aliases target, so the assignment two lines down copies the buffer onto itself, and the
    // {4} written just before it must survive.
    SecureBuffer& self = target;
    target = buffer_of({4});
    target = self;  // self-assignment keeps the contents
    EXPECT_EQ(bytes_of(target), (Bytes{4}));
}

TEST(SecureBufferTest, MoveTakesBlockAndEmptiesSource) {
    SecureBuffer source = buffer_of({5, 6});
    // The block address is recorded so the move can be checked to hand over the pointer rather
    // than copy bytes.
    const uint8_t* block = source.data();
    SecureBuffer moved(std::move(source));
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(bytes_of(moved), (Bytes{5, 6}));
    // The moved-from buffer must be empty with null data; the lint marker silences the
    // use-after-move warning that this deliberate check triggers.
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.data(), nullptr);

    SecureBuffer target = buffer_of({1, 1, 1});
    // Move assignment drops target's three bytes and takes over the same block, leaving moved
    // empty.
    target = std::move(moved);
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(bytes_of(target), (Bytes{5, 6}));
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecureBufferTest, ResizeKeepsPrefixAndZeroFillsGrowth) {
    SecureBuffer buffer = buffer_of({1, 2, 3, 4});
    // Growing 4 to 8 keeps {1,2,3,4} and zero-fills four bytes; shrinking to 2 and regrowing to 4
    // shows the dropped 3 and 4 come back as zeros.
    buffer.resize(8);
    EXPECT_EQ(bytes_of(buffer), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));

    buffer.resize(2);
    EXPECT_EQ(bytes_of(buffer), (Bytes{1, 2}));
    buffer.resize(4);
    EXPECT_EQ(bytes_of(buffer), (Bytes{1, 2, 0, 0}));

    const uint8_t* block = buffer.data();
    // Resizing to the current size must keep the same block address.
    buffer.resize(4);  // same size: untouched
    EXPECT_EQ(buffer.data(), block);

    // Resizing to 0 behaves like clear, with null data, and growing again from there gives zeroed
    // bytes.
    buffer.resize(0);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);

    buffer.resize(3);
    EXPECT_EQ(bytes_of(buffer), Bytes(3, 0));
}

TEST(SecureBufferTest, ClearLeavesEmptyBuffer) {
    SecureBuffer buffer = buffer_of({1, 2, 3});
    // Clearing releases the block to null data; a second clear on the empty buffer must not fail.
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.clear();  // clearing an empty buffer is harmless
    EXPECT_TRUE(buffer.empty());
}

TEST(KeyPairTest, CopyDuplicatesPrivateKeyIntoFreshMemory) {
    // The copied private key compares equal byte for byte yet lives at a different address, so
    // copying a KeyPair duplicates the secret instead of sharing its memory.
    const KeyPair original = Crypto::generate_sign_keypair();
    KeyPair copy = original;
    EXPECT_EQ(copy.public_key, original.public_key);
    EXPECT_EQ(bytes_of(copy.private_key.data), bytes_of(original.private_key.data));
    EXPECT_NE(copy.private_key.data.data(), original.private_key.data.data());
}

// ---- Key generation and signatures ----

TEST(CryptoTest, InitIsRepeatable) {
    // The global environment has already called init once, so these are repeat calls, and each
    // must still return 0.
    EXPECT_EQ(Crypto::init(), 0);
    EXPECT_EQ(Crypto::init(), 0);
}

TEST(CryptoTest, GeneratedKeyPairsHaveProtocolSizes) {
    // Key-exchange pairs are 32/32 bytes while signing pairs carry a 64-byte private key; a second
    // kx pair differing shows that each call draws new randomness.
    const KeyPair kx = Crypto::generate_kx_keypair();
    EXPECT_EQ(kx.public_key.data.size(), 32u);
    EXPECT_EQ(kx.private_key.data.size(), 32u);

    const KeyPair sign = Crypto::generate_sign_keypair();
    EXPECT_EQ(sign.public_key.data.size(), 32u);
    EXPECT_EQ(sign.private_key.data.size(), 64u);

    EXPECT_NE(Crypto::generate_kx_keypair().public_key, kx.public_key);
}

TEST(CryptoTest, SeedGivesKnownDeterministicKeyPair) {
    // Ed25519 test vector 1 of RFC 8032.
    const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes expected_public = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes expected_signature = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

    // The same 32-byte seed must give identical pairs; the 64-byte private key then derives back
    // to the same public key, and signing the empty message must reproduce the vector's signature
    // exactly.
    const KeyPair first = Crypto::keypair_from_seed(seed.data(), seed.size());
    const KeyPair second = Crypto::keypair_from_seed(seed.data(), seed.size());
    EXPECT_EQ(first.public_key.data, expected_public);
    EXPECT_EQ(first.public_key, second.public_key);
    EXPECT_EQ(bytes_of(first.private_key.data), bytes_of(second.private_key.data));

    const PublicKey derived = Crypto::derive_public_key(first.private_key.data.data(), first.private_key.data.size());
    EXPECT_EQ(derived, first.public_key);

    EXPECT_EQ(Crypto::sign(Bytes{}, first.private_key).data, expected_signature);
}

TEST(CryptoTest, SizeChecksOnKeysAndSeeds) {
    // Both 31 and 33 bytes are refused with one message, so the seed check demands an exact
    // length, not a minimum.
    const Bytes short_seed(31, 1);
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::keypair_from_seed(short_seed.data(), short_seed.size()); },
                                             "Seed must be exactly 32 bytes."));
    const Bytes long_seed(33, 1);
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::keypair_from_seed(long_seed.data(), long_seed.size()); },
                                             "Seed must be exactly 32 bytes."));

    const Bytes short_private(63, 1);
    EXPECT_TRUE(throws_with<InvalidArgument>(
        [&] { Crypto::derive_public_key(short_private.data(), short_private.size()); },
        "Private key must be exactly 64 bytes."));

    const KeyPair kx = Crypto::generate_kx_keypair();  // 32-byte private key: not a signing key
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::sign(Bytes{1}, kx.private_key); },
                                             "Invalid private key size for signing."));
    // An empty default PrivateKey hits the same size check as the 32-byte kx key.
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::sign(Bytes{1}, PrivateKey{}); },
                                             "Invalid private key size for signing."));
}

TEST(CryptoTest, SignatureVerifiesOnlyForItsMessageAndKey) {
    const KeyPair signer = Crypto::generate_sign_keypair();
    const Bytes message{1, 2, 3, 4};
    // A 64-byte signature must fail verification for a one-byte message change, another signer's
    // key, or one flipped bit at byte 10.
    const Signature sig = Crypto::sign(message, signer.private_key);
    ASSERT_EQ(sig.data.size(), 64u);

    EXPECT_TRUE(Crypto::verify(sig, message, signer.public_key));
    EXPECT_FALSE(Crypto::verify(sig, Bytes{1, 2, 3, 5}, signer.public_key));
    EXPECT_FALSE(Crypto::verify(sig, message, Crypto::generate_sign_keypair().public_key));

    Signature flipped = sig;
    flipped.data[10] ^= 0x01;
    EXPECT_FALSE(Crypto::verify(flipped, message, signer.public_key));
}

TEST(CryptoTest, VerifyWithWrongSizesIsFalseNotError) {
    const KeyPair signer = Crypto::generate_sign_keypair();
    const Bytes message{9};
    Signature sig = Crypto::sign(message, signer.private_key);

    // Dropping the last byte of the signature or the key, or passing both empty, gives false
    // rather than an exception, so callers can check malformed input with a plain boolean.
    Signature short_sig = sig;
    short_sig.data.pop_back();
    EXPECT_FALSE(Crypto::verify(short_sig, message, signer.public_key));

    PublicKey short_key = signer.public_key;
    short_key.data.pop_back();
    EXPECT_FALSE(Crypto::verify(sig, message, short_key));
    EXPECT_FALSE(Crypto::verify(Signature{}, message, PublicKey{}));
}

// ---- Session keys ----

TEST(CryptoTest, ClientAndServerKeysMirrorEachOther) {
    const KeyPair client = Crypto::generate_kx_keypair();
    const KeyPair server = Crypto::generate_kx_keypair();
    // Each side combines its own pair with the other's public key; the client's rx equals the
    // server's tx and vice versa, and the two directions get different keys.
    const Crypto::SessionKeys client_keys = Crypto::client_compute_session_keys(client, server.public_key);
    const Crypto::SessionKeys server_keys = Crypto::server_compute_session_keys(server, client.public_key);

    EXPECT_EQ(client_keys.rx.size(), 32u);
    EXPECT_EQ(client_keys.tx.size(), 32u);
    EXPECT_EQ(client_keys.rx, server_keys.tx);
    EXPECT_EQ(client_keys.tx, server_keys.rx);
    EXPECT_NE(client_keys.rx, client_keys.tx);
}

TEST(CryptoTest, SessionKeyComputationRejectsBadKeys) {
    const KeyPair own = Crypto::generate_kx_keypair();
    const PublicKey peer = Crypto::generate_kx_keypair().public_key;
    const KeyPair signing = Crypto::generate_sign_keypair();  // 64-byte private key
    // short_peer and short_public are cut to 31 bytes and signing has a 64-byte private key; each
    // bad input is refused by both functions, with a message naming the side.
    PublicKey short_peer = peer;
    short_peer.data.resize(31);
    KeyPair short_public = own;
    short_public.public_key.data.resize(31);

    const std::string client_size = "Invalid key sizes for client session key computation.";
    const std::string server_size = "Invalid key sizes for server session key computation.";
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::client_compute_session_keys(own, short_peer); }, client_size));
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::client_compute_session_keys(signing, peer); }, client_size));
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::client_compute_session_keys(short_public, peer); }, client_size));
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::server_compute_session_keys(own, short_peer); }, server_size));
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::server_compute_session_keys(signing, peer); }, server_size));
    EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::server_compute_session_keys(short_public, peer); }, server_size));

    // An all-zero peer key is a low-order point: the key exchange refuses it.
    const PublicKey zero_peer{Bytes(32, 0)};
    // Here every size is right, so the refusal surfaces as RuntimeError with a compute-failure
    // message instead of the InvalidArgument size message.
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::client_compute_session_keys(own, zero_peer); },
                                          "Failed to compute client session keys."));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::server_compute_session_keys(own, zero_peer); },
                                          "Failed to compute server session keys."));
}

// ---- Packets ----

class PacketTest : public ::testing::Test {
protected:
    // Each test gets two fresh random 32-byte keys, so decrypting with other_key must fail with
    // the shared authentication message.
    PacketTest() : key(32), other_key(32) {
        randombytes_buf(key.data(), key.size());
        randombytes_buf(other_key.data(), other_key.size());
    }
    Bytes key;
    Bytes other_key;
    const std::string auth_failure = "Failed to decrypt message. Authentication tag may be invalid.";
};

TEST_F(PacketTest, RoundTripKeepsPayloadAndCounter) {
    const Payload payload = PayloadBuilder(0xBEEF).add_param(std::string("hello")).add_param(uint32_t{7}).build();
    // The 36 extra bytes are a 12-byte nonce at offset 0, the 8-byte counter at 12..19 and a
    // 16-byte tag after the ciphertext that starts at 20.
    const Bytes packet = Crypto::encrypt(payload, 0x0102030405060708ULL, key);
    ASSERT_EQ(packet.size(), payload.serialize().size() + 36);

    // The counter travels in the clear, big-endian, at offsets 12..19.
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 20), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    const Crypto::DecryptedResult result = Crypto::decrypt(packet, key);
    EXPECT_EQ(result.payload, payload);
    EXPECT_EQ(result.counter, 0x0102030405060708ULL);
}

TEST_F(PacketTest, LayoutOpensWithPlainAeadAndCounterAsAssociatedData) {
    const Payload payload(0x0102, Bytes{0, 3, 'a', 'b', 'c'});
    const Bytes packet = Crypto::encrypt(payload, 42, key);
    Bytes plain(packet.size() - 36);
    unsigned long long plain_size = 0;
    // Plain libsodium ChaCha20-Poly1305 IETF decryption succeeds when given the data from offset
    // 20, the counter bytes as associated data and the first 12 bytes as nonce, so the counter is
    // authenticated but left unencrypted.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, packet.data() + 20,
                                                        packet.size() - 20, packet.data() + 12, 8, packet.data(),
                                                        key.data()),
              0);
    EXPECT_EQ(plain, payload.serialize());
}

TEST_F(PacketTest, EmptyPayloadGives38BytePacket) {
    // 38 = 36 overhead + 2: with no parameters, the serialized payload is just the 2-byte op code.
    const Payload empty(0x0007, Bytes{});
    const Bytes packet = Crypto::encrypt(empty, 1, key);
    EXPECT_EQ(packet.size(), 38u);
    const Crypto::DecryptedResult result = Crypto::decrypt(packet, key);
    EXPECT_EQ(result.payload.op_code, 0x0007);
    EXPECT_TRUE(result.payload.parameters.empty());
    EXPECT_EQ(result.counter, 1u);
}

TEST_F(PacketTest, LargestCounterSurvivesRoundTrip) {
    // UINT64_MAX round-trips, so no step narrows the counter.
    const Bytes packet = Crypto::encrypt(Payload(1, Bytes{}), UINT64_MAX, key);
    EXPECT_EQ(Crypto::decrypt(packet, key).counter, UINT64_MAX);
}

TEST_F(PacketTest, SameInputTwiceGivesDifferentPacketsBothValid) {
    const Payload payload(5, Bytes{0, 1, 9});
    // The same payload and counter give different first 12 bytes, so the nonce is drawn fresh on
    // each call and not derived from the counter; both packets still decrypt.
    const Bytes first = Crypto::encrypt(payload, 3, key);
    const Bytes second = Crypto::encrypt(payload, 3, key);
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    EXPECT_NE(first, second);
    EXPECT_EQ(Crypto::decrypt(first, key).payload, payload);
    EXPECT_EQ(Crypto::decrypt(second, key).payload, payload);
}

TEST_F(PacketTest, AnyChangedByteFailsAuthentication) {
    const Bytes packet = Crypto::encrypt(Payload(9, Bytes{0, 2, 'h', 'i'}), 77, key);
    // Flipping bit 0x40 in every byte in turn, whether nonce, counter, ciphertext or tag, must
    // raise the authentication error; the byte index is reported on failure.
    for (std::size_t i = 0; i < packet.size(); ++i) {
        Bytes tampered = packet;
        tampered[i] ^= 0x40;
        EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(tampered, key); }, auth_failure))
            << "byte " << i;
    }
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(packet, other_key); }, auth_failure));

    Bytes truncated = packet;
    // Dropping one tag byte leaves 37 bytes, above the minimum, so it fails authentication rather
    // than the size check.
    truncated.pop_back();
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(truncated, key); }, auth_failure));
}

TEST_F(PacketTest, SizeLimitsOfPacket) {
    // 36 bytes, nonce plus counter plus tag with empty ciphertext, is the smallest accepted
    // length: 35 and 0 fail the size check, while 36 and 37 pass it and fail authentication.
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(Bytes(35, 0), key); }, "Packet too small to be valid."));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(Bytes{}, key); }, "Packet too small to be valid."));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(Bytes(36, 0), key); }, auth_failure));
    EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(Bytes(37, 0), key); }, auth_failure));
}

TEST_F(PacketTest, AuthenticPlaintextTooShortForOpCodeIsRefused) {
    for (std::size_t plain_size : {0u, 1u}) {
        // The packet is built by hand with a valid tag over 0 or 1 plaintext bytes, so it
        // authenticates but cannot hold the 2-byte op code, and decrypt must report a payload
        // error.
        Bytes packet(36 + plain_size, 0);
        randombytes_buf(packet.data(), 12);
        // The counter is big-endian, so its last byte set to 1 means counter 1.
        packet[19] = 1;  // counter 1
        const Bytes plain(plain_size, 0xAB);
        // This mirrors the layout decrypt expects: ciphertext and tag written from offset 20, the
        // counter as associated data and the random first 12 bytes as nonce.
        crypto_aead_chacha20poly1305_ietf_encrypt(packet.data() + 20, nullptr, plain.data(), plain.size(),
                                                  packet.data() + 12, 8, nullptr, packet.data(), key.data());
        EXPECT_TRUE(throws_with<RuntimeError>([&] { Crypto::decrypt(packet, key); },
                                              "Data too small to be a valid payload."))
            << plain_size << "-byte plaintext";
    }
}

TEST_F(PacketTest, WrongKeySizesAreRefused) {
    const Payload payload(1, Bytes{});
    // Key sizes 0, 31 and 33 are refused by both calls; the 40-byte packet clears the 36-byte
    // minimum, so only the key size is wrong.
    for (std::size_t size : {0u, 31u, 33u}) {
        const Bytes bad_key(size, 1);
        EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::encrypt(payload, 1, bad_key); },
                                                 "Invalid key size for encryption."));
        EXPECT_TRUE(throws_with<InvalidArgument>([&] { Crypto::decrypt(Bytes(40, 0), bad_key); },
                                                 "Invalid key size for decryption."));
    }
}

}  // namespace
}  // namespace Quorvane
