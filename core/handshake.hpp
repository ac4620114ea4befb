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

// Newest first.
inline const std::vector<uint16_t> SUPPORTED_VERSIONS = {V1_1, V1_0};

// Layout: N (2, big-endian), N versions (2 each, big-endian), ephemeral key
// (32), identity flag (1), and only when the flag is non-zero the identity
// key (32) and its signature over the ephemeral key (64).
struct ClientHello {
    std::vector<uint16_t> supported_versions;
    PublicKey ephemeral_pk;
    bool has_client_identity = false;
    PublicKey identity_pk;
    Signature identity_sig;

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
