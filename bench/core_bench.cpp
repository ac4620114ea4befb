// Throughput of payload encoding, packet encryption and the session, beside
// the raw AEAD calls that bound them, and the cost of one full handshake.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <iostream>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/handshake_transcript.hpp"
#include "core/payload.hpp"
#include "core/session.hpp"

namespace {

using namespace Quorvane;

// Draws every byte from libsodium's generator; each benchmark calls it only after main has
// initialised the library.
Bytes random_bytes(std::size_t size) {
    Bytes out(size);
    randombytes_buf(out.data(), out.size());
    return out;
}

// One parameter record of `size` bytes.
Payload payload_of(std::size_t size) { return PayloadBuilder(0x0042).add_param(random_bytes(size)).build(); }

// Each size becomes state.range(0) for one run of the benchmark it is applied to, giving four runs
// from 64 bytes up to 65535.
void apply_sizes(benchmark::internal::Benchmark* b) {
    for (int size : {64, 1024, 16384, 65535}) {
        b->Arg(size);
    }
}

// Counts only the payload's data bytes, not framing or tag overhead. For example, 1000 iterations
// at 1024 give 1,024,000 bytes, so bytes_per_second compares directly across benchmarks of the
// same size.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Two sessions that have finished a handshake with each other, ready to seal and open packets.
struct ConnectedPair {
    Session client;
    Session server;
};

// The client gets only the server's public key with an empty private key, the way a client trusts
// a server; the server holds the full pair.
ConnectedPair connected_pair() {
    KeyPair server_keys = Crypto::generate_sign_keypair();
    ConnectedPair pair{Session(Role::CLIENT, KeyPair{server_keys.public_key, PrivateKey{}}, SUPPORTED_VERSIONS),
                       Session(Role::SERVER, server_keys, SUPPORTED_VERSIONS)};
    // The nested calls run from the inside out: the client initiates, the server responds to that
    // hello, and the client finalises with the reply. The objects are handed over directly,
    // without the wire form.
    pair.client.client_finalize_handshake(pair.server.server_respond_to_handshake(pair.client.client_initiate_handshake()));
    return pair;
}

// Building and serialising both happen inside the loop, so the allocations for the payload and the
// wire bytes count in each iteration.
void BM_PayloadBuildSerialize(benchmark::State& state) {
    const Bytes data = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes wire = PayloadBuilder(0x0042).add_param(data).build().serialize();
        benchmark::DoNotOptimize(wire.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_PayloadBuildSerialize)->Apply(apply_sizes);

void BM_PayloadRead(benchmark::State& state) {
    // A serialise and deserialise round trip gives the payload the form it has after arriving from
    // the wire; only the reader's work is inside the loop.
    const Payload payload = Payload::deserialize(payload_of(static_cast<std::size_t>(state.range(0))).serialize());
    for (auto _ : state) {
        PayloadReader reader(payload);
        Bytes value = reader.read_param_bytes();
        benchmark::DoNotOptimize(value.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_PayloadRead)->Apply(apply_sizes);

void BM_CryptoEncrypt(benchmark::State& state) {
    const Payload payload = payload_of(static_cast<std::size_t>(state.range(0)));
    const Bytes key = random_bytes(32);
    // Pre-incremented, so the counters passed to encrypt start at 1 and differ from packet to
    // packet.
    uint64_t counter = 0;
    for (auto _ : state) {
        Bytes packet = Crypto::encrypt(payload, ++counter, key);
        benchmark::DoNotOptimize(packet.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_CryptoEncrypt)->Apply(apply_sizes);

void BM_CryptoDecrypt(benchmark::State& state) {
    const Bytes key = random_bytes(32);
    // Encrypted once with counter 1 outside the loop; each iteration decrypts that same packet.
    const Bytes packet = Crypto::encrypt(payload_of(static_cast<std::size_t>(state.range(0))), 1, key);
    for (auto _ : state) {
        Crypto::DecryptedResult result = Crypto::decrypt(packet, key);
        benchmark::DoNotOptimize(result.payload.parameters.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_CryptoDecrypt)->Apply(apply_sizes);

// Client seals, server opens: the per-packet cost of an established session.
void BM_SessionEncryptDecrypt(benchmark::State& state) {
    const Payload payload = payload_of(static_cast<std::size_t>(state.range(0)));
    // The handshake runs once, before the loop, so the loop measures only the per-packet work.
    ConnectedPair pair = connected_pair();
    for (auto _ : state) {
        // The inner call runs first: the client's sealed packet goes straight into the server's
        // decrypt, with no copy to a socket in between.
        Payload opened = pair.server.decrypt_packet(pair.client.encrypt_payload(payload));
        benchmark::DoNotOptimize(opened.parameters.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_SessionEncryptDecrypt)->Apply(apply_sizes);

// The ceiling: the AEAD alone, into buffers allocated once.
void BM_RawAeadEncrypt(benchmark::State& state) {
    const Bytes plain = random_bytes(static_cast<std::size_t>(state.range(0)));
    const Bytes key = random_bytes(32);
    // The IETF ChaCha20-Poly1305 construction takes a 12-byte nonce and a 32-byte key; the 8 bytes
    // of additional data are arbitrary.
    const Bytes nonce = random_bytes(12);
    const Bytes ad = random_bytes(8);
    // Room for the ciphertext plus the 16-byte Poly1305 tag that the IETF encrypt appends.
    Bytes sealed(plain.size() + 16);
    for (auto _ : state) {
        // The key, nonce and buffers are the same on every iteration, so nothing but the cipher
        // call is measured.
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), ad.data(),
                                                  ad.size(), nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(sealed.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_RawAeadEncrypt)->Apply(apply_sizes);

void BM_RawAeadDecrypt(benchmark::State& state) {
    const Bytes plain = random_bytes(static_cast<std::size_t>(state.range(0)));
    const Bytes key = random_bytes(32);
    const Bytes nonce = random_bytes(12);
    const Bytes ad = random_bytes(8);
    Bytes sealed(plain.size() + 16);
    // Sealed once before the loop, so the loop measures only the open.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), ad.data(),
                                              ad.size(), nullptr, nonce.data(), key.data());
    Bytes opened(plain.size());
    for (auto _ : state) {
        // A non-zero return means the tag did not verify; the run is then marked as failed and the
        // loop is left instead of timing a failed call.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                                      ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
            state.SkipWithError("raw decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_RawAeadDecrypt)->Apply(apply_sizes);

// Raw seal then open, to compare with BM_SessionEncryptDecrypt.
void BM_RawAeadEncryptDecrypt(benchmark::State& state) {
    const Bytes plain = random_bytes(static_cast<std::size_t>(state.range(0)));
    const Bytes key = random_bytes(32);
    const Bytes nonce = random_bytes(12);
    const Bytes ad = random_bytes(8);
    Bytes sealed(plain.size() + 16);
    Bytes opened(plain.size());
    for (auto _ : state) {
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), ad.data(),
                                                  ad.size(), nullptr, nonce.data(), key.data());
        // Opens exactly what the previous call sealed, with the same additional data and nonce, so
        // a failure here means the seal and the open disagree.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                                      ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
            state.SkipWithError("raw decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    set_bytes(state);
}
BENCHMARK(BM_RawAeadEncryptDecrypt)->Apply(apply_sizes);

// The fresh random nonce every packet needs: part of the per-packet floor
// that raw AEAD calls with a fixed nonce do not pay.
void BM_RandomNonce(benchmark::State& state) {
    uint8_t nonce[NONCE_SIZE];
    for (auto _ : state) {
        // Only the random fill is timed; NONCE_SIZE comes from the library, not from the AEAD's
        // own constant.
        randombytes_buf(nonce, sizeof nonce);
        benchmark::DoNotOptimize(nonce);
    }
}
BENCHMARK(BM_RandomNonce);

// Initiate, respond and finalise, including the key generation on both
// sides, through the wire form as the endpoints run it. One version list per
// variant, anonymous or with a client identity, so the cost of the V1_2
// transcript binding against V1_1 is read off one run.
void BM_FullHandshake(benchmark::State& state, std::vector<uint16_t> versions, bool with_identity) {
    KeyPair server_keys = Crypto::generate_sign_keypair();
    const KeyPair trusted{server_keys.public_key, PrivateKey{}};
    // The client identity is generated once, outside the loop; only its use in the handshake is
    // timed.
    const KeyPair identity = Crypto::generate_sign_keypair();
    for (auto _ : state) {
        // Both sessions are constructed inside the loop, so their setup and any key generation
        // they do count in each handshake.
        Session client(Role::CLIENT, trusted, versions);
        if (with_identity) {
            client.set_client_identity_key(identity);
        }
        Session server(Role::SERVER, server_keys, versions);
        // Each hello goes through serialize and deserialize, so building and parsing the wire form
        // are part of the measured cost.
        const Bytes hello = client.client_initiate_handshake().serialize();
        const Bytes reply = server.server_respond_to_handshake(ClientHello::deserialize(hello)).serialize();
        client.client_finalize_handshake(ServerHello::deserialize(reply));
        benchmark::DoNotOptimize(client.is_handshake_complete());
    }
}
// Each capture adds a run named after its second argument, with that version list and the identity
// flag passed to BM_FullHandshake.
BENCHMARK_CAPTURE(BM_FullHandshake, v1_1_anonymous, std::vector<uint16_t>{V1_1, V1_0}, false);
BENCHMARK_CAPTURE(BM_FullHandshake, v1_2_anonymous, std::vector<uint16_t>{V1_2}, false);
BENCHMARK_CAPTURE(BM_FullHandshake, v1_1_identity, std::vector<uint16_t>{V1_1, V1_0}, true);
BENCHMARK_CAPTURE(BM_FullHandshake, v1_2_identity, std::vector<uint16_t>{V1_2}, true);
// A client that also lists V1_1 signs twice (both proofs travel).
BENCHMARK_CAPTURE(BM_FullHandshake, v1_2_beside_v1_1_identity, std::vector<uint16_t>{V1_2, V1_1, V1_0}, true);

// The work V1_2 adds to a handshake beyond V1_1, on both sides together and
// without the signatures it shares with V1_1: each side hashes the hello,
// builds the server's signed message and binds its two keys to the hash.
void BM_TranscriptBindingOnly(benchmark::State& state) {
    KeyPair server_keys = Crypto::generate_sign_keypair();
    Session client(Role::CLIENT, KeyPair{server_keys.public_key, PrivateKey{}}, {V1_2});
    client.set_client_identity_key(Crypto::generate_sign_keypair());
    // The hello is built once from a V1_2 client with an identity, so the hash input matches a
    // real identity hello.
    const Bytes hello = client.client_initiate_handshake().serialize();
    const KeyPair client_kx = Crypto::generate_kx_keypair();
    const KeyPair server_kx = Crypto::generate_kx_keypair();
    // The key exchange runs once, outside the loop; the loop then measures only the transcript
    // steps added on top of these keys.
    const Crypto::SessionKeys kx = Crypto::client_compute_session_keys(client_kx, server_kx.public_key);
    for (auto _ : state) {
        // Runs once as the client and once as the server, so one iteration holds both sides' work;
        // only bind_session_keys is told which side it is on.
        for (bool client_side : {true, false}) {
            const Bytes th = transcript::hash_client_hello(hello);
            Bytes signed_part = transcript::server_proof_message(th, server_kx.public_key, V1_2);
            Crypto::SessionKeys keys = transcript::bind_session_keys(kx, client_side, th);
            benchmark::DoNotOptimize(signed_part.data());
            benchmark::DoNotOptimize(keys.tx.data());
        }
    }
}
BENCHMARK(BM_TranscriptBindingOnly);

}  // namespace

int main(int argc, char** argv) {
    // Every benchmark calls libsodium, so a non-zero result from init stops the program before any
    // of them runs.
    if (Crypto::init() != 0) {
        std::cerr << "libsodium failed to initialise\n";
        return EXIT_FAILURE;
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the benchmark's own flags, so whatever is left in argv is an
    // unknown argument and ends the run with failure.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
