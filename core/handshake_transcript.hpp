#pragma once
// What a V1_2 handshake binds, byte for byte. Under V1_0 and V1_1 each side
// signs only its own ephemeral key, so a relay can swap or strip the client's
// identity, or edit the version list, without either side noticing. Under
// V1_2:
//
//   transcript hash  TH = BLAKE2b-256(TRANSCRIPT_LABEL || ClientHello bytes)
//                    over the hello exactly as sent (client) or received
//                    (server), trailing bytes included;
//   client proof     Ed25519 by the identity key over
//                    CLIENT_PROOF_LABEL || client ephemeral key (32)
//                    || server long-term public key the client expects (32)
//                    || N (2, big-endian) || the N offered versions (2 each);
//   server proof     Ed25519 by the server's long-term key over
//                    SERVER_PROOF_LABEL || TH (32) || server ephemeral key (32)
//                    || selected version (2, big-endian);
//   session keys     the key-exchange keys (one per direction), each then
//                    keyed into BLAKE2b-256 over a direction label and TH:
//                    client-to-server = BLAKE2b-256(key = kx c2s key,
//                                         C2S_KEY_LABEL || TH),
//                    server-to-client = BLAKE2b-256(key = kx s2c key,
//                                         S2C_KEY_LABEL || TH);
//   key confirmation C = BLAKE2b-256(KEY_CONFIRMATION_LABEL || TH), sent by
//                    the client as its first packet (counter 1, client-to-
//                    server key): a Payload of op code 0 holding exactly one
//                    32-byte record, C. The server admits the connection only
//                    once it arrives, so a peer that replays someone else's
//                    hello, and so lacks the session keys, is never admitted.
//
// The labels are ASCII without terminator and differ from one another before
// either ends, and every message is longer than the 32-byte messages the older
// versions sign, so no signature of one kind verifies as another.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/payload.hpp"

namespace Quorvane {
namespace transcript {

constexpr std::string_view TRANSCRIPT_LABEL = "Quorvane V1_2 transcript";
constexpr std::string_view CLIENT_PROOF_LABEL = "Quorvane V1_2 client identity";
constexpr std::string_view SERVER_PROOF_LABEL = "Quorvane V1_2 server hello";
constexpr std::string_view C2S_KEY_LABEL = "Quorvane V1_2 client-to-server key";
constexpr std::string_view S2C_KEY_LABEL = "Quorvane V1_2 server-to-client key";
constexpr std::string_view KEY_CONFIRMATION_LABEL = "Quorvane V1_2 key confirmation";
constexpr uint16_t KEY_CONFIRMATION_OPCODE = 0x0000;

constexpr std::size_t HASH_SIZE = 32;

// Whether `versions` lists `version`.
bool offers(const std::vector<uint16_t>& versions, uint16_t version);
// Whether a hello offering `versions` must keep the older identity proof in
// identity_sig (it lists V1_0 or V1_1), so its V1_2 proof travels after it.
bool keeps_legacy_proof(const std::vector<uint16_t>& versions);

// TH of a ClientHello in its wire form.
Bytes hash_client_hello(const Bytes& hello_bytes);
// TH of the bytes a server received, or of the serialised hello when it was
// built in code rather than parsed.
Bytes hash_received(const ClientHello& hello);

Bytes client_proof_message(const PublicKey& client_ephemeral, const PublicKey& server_key,
                           const std::vector<uint16_t>& versions);
Bytes server_proof_message(const Bytes& transcript_hash, const PublicKey& server_ephemeral, uint16_t version);

// Fills the identity fields of `hello` (whose versions and ephemeral key are
// set) with the proofs its version list calls for. `server_key` is the
// server's long-term public key the client expects; it matters only when the
// hello offers V1_2.
void attach_identity(ClientHello& hello, const KeyPair& identity, const PublicKey& server_key);
// The proof a V1_2 server checks: the trailing one when the hello keeps the
// older proof in identity_sig, else identity_sig itself.
const Signature& bound_identity_proof(const ClientHello& hello);

// Turns key-exchange keys into V1_2 session keys bound to `transcript_hash`.
// `client_side` says which of rx and tx is the client-to-server direction.
// The key-exchange keys are wiped.
Crypto::SessionKeys bind_session_keys(Crypto::SessionKeys kx_keys, bool client_side, const Bytes& transcript_hash);

// C for the handshake whose transcript hash is `transcript_hash`.
Bytes key_confirmation(const Bytes& transcript_hash);
// The payload the client seals as its first packet: op code 0, one record C.
Payload key_confirmation_payload(const Bytes& transcript_hash);
// Whether `payload` is exactly that payload for `expected` (a C), compared
// in constant time.
bool confirms(const Payload& payload, const Bytes& expected);

}  // namespace transcript
}  // namespace Quorvane
