#pragma once
// The two clear-text handshake messages, their byte layouts, the protocol
// version constants and the choice of a common version.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/payload.hpp"

namespace Quorvane {

// Major version in the high byte, minor in the low byte.
constexpr uint16_t V1_0 = 0x0100;
constexpr uint16_t V1_1 = 0x0101;
// Binds both signatures and the session keys to the ClientHello as sent
// (core/handshake_transcript.hpp). Spoken only where it is listed.
constexpr uint16_t V1_2 = 0x0102;

// Newest first. V1_2 is not here: a deployment turns it on by listing it.
inline const std::vector<uint16_t> SUPPORTED_VERSIONS = {V1_1, V1_0};

// Layout: N (2, big-endian), N versions (2 each, big-endian), ephemeral key
// (32), identity flag (1), and only when the flag is non-zero the identity
// key (32) and its proof (64). Under V1_0 and V1_1 the proof signs the
// ephemeral key alone. A hello that offers V1_2 beside V1_0 or V1_1 keeps
// that proof and carries its V1_2 proof in 64 more bytes after it, where
// servers of the older versions stop reading; a hello that offers V1_2 but
// neither older version carries its V1_2 proof in the identity_sig slot.
struct ClientHello {
    std::vector<uint16_t> supported_versions;
    PublicKey ephemeral_pk;
    bool has_client_identity = false;
    PublicKey identity_pk;
    Signature identity_sig;
    // The trailing V1_2 proof described above; empty when absent. Read
    // whenever 64 bytes follow identity_sig; only a V1_2 server uses it.
    Signature bound_identity_sig;
    // The bytes this hello was parsed from, so that a V1_2 server binds
    // exactly what arrived (trailing bytes included). Empty for a hello
    // built in code, which is then bound in its serialised form.
    Bytes received_bytes;

    // Writes the fields as they are, without checking their sizes.
    Bytes serialize() const;
    // Throws RuntimeError naming the first field that does not fit.
    static ClientHello deserialize(const Bytes& data);
};

// Layout: selected version (2, big-endian), ephemeral key (32), signature
// over the ephemeral key (64): 98 bytes.
struct ServerHello {
    uint16_t selected_version = 0;
    PublicKey ephemeral_pk;
    Signature signature;

    Bytes serialize() const;
    static ServerHello deserialize(const Bytes& data);
};

class VersionNegotiator {
public:
    VersionNegotiator() = delete;

    // The first of the client's versions, in the client's order, that the
    // server also lists; none if there is no such version.
    static std::optional<uint16_t> negotiate(const std::vector<uint16_t>& client_versions,
                                             const std::vector<uint16_t>& server_versions);
};

}  // namespace Quorvane
