// Runs the handshake between a client Session and a server Session in memory,
// once anonymously and once with a client identity, exchanges encrypted
// payloads both ways and shows that a replayed packet is refused.
// Exits non-zero if anything does not go as expected.
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/payload.hpp"
#include "core/session.hpp"

using namespace Quorvane;

namespace {

// Set by any failed check and never reset, so main reports failure if either run had one.
bool failed = false;

void check(bool ok, const std::string& what) {
    std::cout << (ok ? "  ok:     " : "  FAILED: ") << what << '\n';
    failed = failed || !ok;
}

std::string version_text(const std::optional<uint16_t>& version) {
    if (!version) {
        return "none";
    }
    // The high byte is the major number and the low byte the minor, so 0x0102 (258) prints as
    // "1.2".
    return std::to_string(*version >> 8) + "." + std::to_string(*version & 0xFF);
}

Payload message(uint16_t op_code, const std::string& text) { return PayloadBuilder(op_code).add_param(text).build(); }

// Reads only the first parameter; message() puts the text there.
std::string text_of(const Payload& payload) {
    PayloadReader reader(payload);
    const Bytes bytes = reader.read_param_bytes();
    return std::string(bytes.begin(), bytes.end());
}

void run(const std::string& title, const KeyPair& server_keys, const KeyPair* identity) {
    std::cout << title << '\n';
    // The client knows only the server's public signing key.
    Session client(Role::CLIENT, KeyPair{server_keys.public_key, PrivateKey{}}, SUPPORTED_VERSIONS);
    Session server(Role::SERVER, server_keys, SUPPORTED_VERSIONS);
    if (identity != nullptr) {
        client.set_client_identity_key(*identity);
    }

    // The two hellos travel in their wire form, as they would over a socket.
    const Bytes client_hello = client.client_initiate_handshake().serialize();
    // Each hello is rebuilt from its serialized bytes before use, so the run also exercises the
    // wire format, not only the in-memory objects.
    const Bytes server_hello = server.server_respond_to_handshake(ClientHello::deserialize(client_hello)).serialize();
    client.client_finalize_handshake(ServerHello::deserialize(server_hello));
    std::cout << "  ClientHello " << client_hello.size() << " bytes, ServerHello " << server_hello.size()
              << " bytes, version " << version_text(client.get_selected_version()) << '\n';
    check(client.is_handshake_complete() && server.is_handshake_complete(), "both sides completed the handshake");
    check(client.get_selected_version() == server.get_selected_version(), "both sides agree on the version");

    if (identity != nullptr) {
        check(server.get_peer_identity() == std::optional<PublicKey>(identity->public_key),
              "server sees the client's identity key");
    } else {
        check(!server.has_peer_identity(), "server treats the client as anonymous");
    }

    // The packet is kept in up so that it can be sent again below as a replay.
    const Bytes up = client.encrypt_payload(message(1, "hello server"));
    const Payload received = server.decrypt_packet(up);
    check(text_of(received) == "hello server", "server read \"" + text_of(received) + "\" from a " +
                                                   std::to_string(up.size()) + "-byte packet");

    const Payload reply = client.decrypt_packet(server.encrypt_payload(message(2, "hello client")));
    check(text_of(reply) == "hello client", "client read \"" + text_of(reply) + "\"");

    // Decrypting the same packet a second time must throw RuntimeError with this exact text. Any
    // other wording fails the check, and any other exception type ends both runs through main's
    // handler.
    try {
        server.decrypt_packet(up);
        check(false, "a replayed packet was accepted");
    } catch (const RuntimeError& e) {
        check(std::string(e.what()) == "Counter mismatch. Possible replay attack.",
              std::string("replayed packet refused: ") + e.what());
    }
    // A fresh packet after the refused replay must still decrypt, so the refusal must not leave
    // the server unable to read later traffic.
    check(text_of(server.decrypt_packet(client.encrypt_payload(message(1, "still here")))) == "still here",
          "the next fresh packet is accepted");
}

}  // namespace

int main() {
    // Crypto::init must succeed before any key is generated; a nonzero result ends the program
    // before either run.
    if (Crypto::init() != 0) {
        std::cerr << "libsodium failed to initialise\n";
        return EXIT_FAILURE;
    }
    try {
        // Both runs use the same server key pair. The identity pair is generated up front even
        // though only the second run uses it.
        const KeyPair server_keys = Crypto::generate_sign_keypair();
        const KeyPair identity = Crypto::generate_sign_keypair();
        run("Anonymous client:", server_keys, nullptr);
        run("Client with an identity key:", server_keys, &identity);
    } catch (const std::exception& e) {
        std::cout << "unexpected error: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
    std::cout << (failed ? "Something went wrong." : "All as expected.") << '\n';
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
