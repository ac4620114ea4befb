/*
 * Encodes and decodes the two handshake messages and picks the protocol version. Each hello is a
 * flat byte string of big-endian 16-bit fields and fixed-size keys and signatures. It is built
 * with put_u16 and append, and read back with get_u16 and slice after a length check for each
 * field in turn. ClientHello carries a version list, an ephemeral kx key and optionally an
 * identity key with one or two signatures; ServerHello carries the chosen version, its ephemeral
 * key and a signature.
 */
#include "core/handshake.hpp"

#include <algorithm>

namespace Quorvane {

namespace {

void put_u16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// A big-endian read of two bytes; callers check first that offset + 1 is in range.
uint16_t get_u16(const Bytes& in, std::size_t offset) {
    return static_cast<uint16_t>((in[offset] << 8) | in[offset + 1]);
}

// There is no bounds check here; each caller has verified that offset + size fits.
Bytes slice(const Bytes& in, std::size_t offset, std::size_t size) {
    const auto first = in.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(first, first + static_cast<std::ptrdiff_t>(size));
}

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes ClientHello::serialize() const {
    const std::size_t count = supported_versions.size();
    Bytes out;
    out.reserve(2 + 2 * count + ephemeral_pk.data.size() + 1 +
                (has_client_identity
                     ? identity_pk.data.size() + identity_sig.data.size() + bound_identity_sig.data.size()
                     : 0));
    // The count field holds the low 16 bits of the list size.
    put_u16(out, static_cast<uint16_t>(count & 0xFFFF));
    for (uint16_t version : supported_versions) {
        put_u16(out, version);
    }
    append(out, ephemeral_pk.data);
    // The flag is written as exactly 0x01 or 0x00, while deserialize accepts any non-zero value as
    // set.
    out.push_back(has_client_identity ? 0x01 : 0x00);
    if (has_client_identity) {
        append(out, identity_pk.data);
        append(out, identity_sig.data);
        append(out, bound_identity_sig.data);
    }
    return out;
}

ClientHello ClientHello::deserialize(const Bytes& data) {
    if (data.size() < 2) {
        throw RuntimeError("Invalid ClientHello data: too short for version count.");
    }
    const std::size_t count = get_u16(data, 0);
    // k is where the ephemeral key starts: with 2 versions, k = 6.
    const std::size_t k = 2 + 2 * count;
    if (data.size() < k) {
        throw RuntimeError("Invalid ClientHello data: too short for versions.");
    }
    ClientHello hello;
    // The exact bytes received are kept alongside the parsed fields.
    hello.received_bytes = data;
    hello.supported_versions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        hello.supported_versions.push_back(get_u16(data, 2 + 2 * i));
    }
    if (data.size() < k + KX_PUBLIC_KEY_SIZE) {
        throw RuntimeError("Invalid ClientHello data: too short for public key.");
    }
    hello.ephemeral_pk.data = slice(data, k, KX_PUBLIC_KEY_SIZE);
    if (data.size() < k + KX_PUBLIC_KEY_SIZE + 1) {
        throw RuntimeError("Invalid ClientHello data: too short for identity flag.");
    }
    // Any non-zero flag means the identity follows; trailing bytes are ignored.
    hello.has_client_identity = data[k + KX_PUBLIC_KEY_SIZE] != 0;
    if (!hello.has_client_identity) {
        return hello;
    }
    // Continuing the 2-version example: the flag is at 38, the identity key at 39 to 70 and the
    // signature at 71 to 134. A second signature is read only if the data has at least 199 bytes.
    const std::size_t identity_at = k + KX_PUBLIC_KEY_SIZE + 1;
    if (data.size() < identity_at + SIGN_PUBLIC_KEY_SIZE) {
        throw RuntimeError("Invalid ClientHello data: too short for identity public key.");
    }
    hello.identity_pk.data = slice(data, identity_at, SIGN_PUBLIC_KEY_SIZE);
    if (data.size() < identity_at + SIGN_PUBLIC_KEY_SIZE + SIGNATURE_SIZE) {
        throw RuntimeError("Invalid ClientHello data: too short for identity signature.");
    }
    hello.identity_sig.data = slice(data, identity_at + SIGN_PUBLIC_KEY_SIZE, SIGNATURE_SIZE);
    // A second proof may follow (see the header); anything beyond it, or
    // fewer than 64 bytes, is ignored.
    const std::size_t bound_at = identity_at + SIGN_PUBLIC_KEY_SIZE + SIGNATURE_SIZE;
    if (data.size() >= bound_at + SIGNATURE_SIZE) {
        hello.bound_identity_sig.data = slice(data, bound_at, SIGNATURE_SIZE);
    }
    return hello;
}

// No sizes are checked here; with the usual field sizes the result is 2 + 32 + 64 = 98 bytes.
Bytes ServerHello::serialize() const {
    Bytes out;
    out.reserve(2 + ephemeral_pk.data.size() + signature.data.size());
    put_u16(out, selected_version);
    append(out, ephemeral_pk.data);
    append(out, signature.data);
    return out;
}

ServerHello ServerHello::deserialize(const Bytes& data) {
    if (data.size() < 2) {
        throw RuntimeError("Invalid ServerHello data: too short for version.");
    }
    ServerHello hello;
    hello.selected_version = get_u16(data, 0);
    if (data.size() < 2 + KX_PUBLIC_KEY_SIZE) {
        throw RuntimeError("Invalid ServerHello data: too short for public key.");
    }
    hello.ephemeral_pk.data = slice(data, 2, KX_PUBLIC_KEY_SIZE);
    if (data.size() < 2 + KX_PUBLIC_KEY_SIZE + SIGNATURE_SIZE) {
        throw RuntimeError("Invalid ServerHello data: too short for signature.");
    }
    // Bytes after the signature are ignored.
    hello.signature.data = slice(data, 2 + KX_PUBLIC_KEY_SIZE, SIGNATURE_SIZE);
    return hello;
}

std::optional<uint16_t> VersionNegotiator::negotiate(const std::vector<uint16_t>& client_versions,
                                                     const std::vector<uint16_t>& server_versions) {
    // The client's order of preference decides.
    for (uint16_t version : client_versions) {
        // Example: client {3, 2} and server {1, 2} give 2, while lists with no common version give
        // nullopt.
        if (std::find(server_versions.begin(), server_versions.end(), version) != server_versions.end()) {
            return version;
        }
    }
    return std::nullopt;
}

}  // namespace Quorvane
