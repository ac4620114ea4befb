#pragma once
// The cluster key: 32 bytes every node of one cluster shares, which seal
// every message on the bus. Kept in a file of its own (`cluster.key_file`)
// as 64 hex digits, readable by its owner only.
#include <array>
#include <cstdint>
#include <string>

namespace Quorvane {
namespace cluster {

struct ClusterKey {
    static constexpr std::size_t SIZE = 32;
    std::array<uint8_t, SIZE> bytes{};
};

// Reads the key from `path`. Throws InvalidArgument "Invalid cluster
// configuration: ..." when no path is given, the file cannot be read, is
// open to its group or to others, or does not hold exactly 64 hex digits
// (surrounding white space allowed).
ClusterKey load_cluster_key(const std::string& path);

// 64 hex digits of a fresh random key, as a key file holds them.
std::string new_cluster_key_hex();

}  // namespace cluster
}  // namespace Quorvane
