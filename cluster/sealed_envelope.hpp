#pragma once
// The sealed form of every message on the bus:
//
//   nonce (24 random bytes) || XChaCha20-Poly1305 ciphertext and tag (16)
//
// of  sender node id (8) || counter (8) || send time (8, microseconds since
// the epoch, big-endian) || the message,  with the subject and the reply
// subject as associated data, so that a sealed message cannot be moved to
// another subject or given another reply subject. Only holders of the
// cluster key can make or read one; the counter lets the receiver drop
// copies (ReplayGuard).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cluster/bus_messages.hpp"
#include "cluster/cluster_key.hpp"
#include "core/payload.hpp"

namespace Quorvane {
namespace cluster {

struct EnvelopeHeader {
    NodeId sender = 0;
    uint64_t counter = 0;
    uint64_t sent_us = 0;
};

struct Opened {
    EnvelopeHeader header;
    Bytes data;
};

// Bytes a sealed message has beyond the message itself.
constexpr std::size_t ENVELOPE_OVERHEAD = 24 + 24 + 16;

Bytes seal(const ClusterKey& key, const EnvelopeHeader& header, const std::string& subject,
           const std::string& reply, const Bytes& data);
// Nothing when the message was not sealed with `key` for this subject and
// reply subject, or was altered.
std::optional<Opened> open(const ClusterKey& key, const std::string& subject, const std::string& reply,
                           const Bytes& sealed);

}  // namespace cluster
}  // namespace Quorvane
