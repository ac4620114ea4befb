#pragma once
// What the nodes of a cluster say to each other on the bus, and on which
// subjects. Every message is one NATS message: a kind byte, the kind's
// fixed fields (big-endian), then, for the kinds that carry an application
// payload, that payload's wire form (op code and parameters) to the end.
// Decoding checks every length and throws RuntimeError "Malformed cluster
// message." rather than read past the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/payload.hpp"

namespace Quorvane {
namespace cluster {

// A node's id: random per process start, so a restarted node is a new one.
using NodeId = uint64_t;
// A claim's position in time: microseconds since the epoch, raised past
// every claim the claiming node has seen for that identity.
using Stamp = uint64_t;

// A node's claim to an identity: it holds that identity's newest connection.
struct Claim {
    NodeId node = 0;
    Stamp stamp = 0;
    bool operator==(const Claim& other) const { return node == other.node && stamp == other.stamp; }
    bool operator!=(const Claim& other) const { return !(*this == other); }
};

// The newer claim wins; equal stamps are settled by node id, so that every
// node picks the same winner.
inline bool newer(const Claim& a, const Claim& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.node > b.node;
}

// ---- messages on an identity's subject ----

// A payload for the identity, meant for the connection `target` names.
struct Deliver {
    Claim target;
    Payload payload;
};

// A request for the identity; the answer goes to the NATS reply subject.
struct Request {
    Claim target;
    uint32_t timeout_ms = 0;  // 0 = no limit
    Payload payload;
};

// ---- answers to a Request ----

// Which of the library's exceptions a failed request carries.
enum class ErrorKind : uint8_t { Logic = 1, Runtime = 2, Timeout = 3, InvalidArgument = 4 };

struct Reply {
    bool ok = false;
    Payload payload;                       // when ok
    ErrorKind error = ErrorKind::Runtime;  // otherwise
    std::string text;
};

// ---- to every node ----

struct Broadcast {
    NodeId origin = 0;
    Payload payload;
};

// Identities a node gained (up) or lost (down).
struct PresenceChange {
    Bytes identity;
    Stamp stamp = 0;
    bool up = false;
};

struct Presence {
    NodeId node = 0;
    std::vector<PresenceChange> changes;
};

// "I am alive, and this is a fingerprint of the claims I hold."
struct Heartbeat {
    NodeId node = 0;
    std::string name;
    uint32_t claims = 0;
    uint64_t digest = 0;
    bool joining = false;  // just (re)connected: answer with your own heartbeat
};

// A node that stops says so, so others need not wait for its silence.
struct Leave {
    NodeId node = 0;
};

// ---- to one node ----

// "Send me every claim you hold."
struct SyncRequest {
    NodeId requester = 0;
};

// One part of a node's claims; the part with `last` set completes it.
struct Snapshot {
    NodeId node = 0;
    uint64_t id = 0;
    bool last = false;
    std::vector<std::pair<Bytes, Stamp>> claims;
};

using Message = std::variant<Deliver, Request, Reply, Broadcast, Presence, Heartbeat, Leave, SyncRequest, Snapshot>;

Bytes encode(const Message& message);
Message decode(const uint8_t* data, std::size_t size);

// The encoded size of a Deliver or Request for `payload`, without encoding.
std::size_t deliver_size(const Payload& payload);
std::size_t request_size(const Payload& payload);
// Encoded size of a Presence or Snapshot with no entries, and of each entry.
std::size_t presence_overhead();
std::size_t presence_change_size(const PresenceChange& change);
std::size_t snapshot_overhead();
std::size_t snapshot_entry_size(const Bytes& identity);

// ---- subjects ----

class Subjects {
public:
    explicit Subjects(std::string prefix) : prefix_(std::move(prefix)) {}

    // Where the node holding the identity listens.
    std::string identity(const Bytes& identity) const;
    // Presence, heartbeats and leaves: every node listens.
    std::string nodes() const { return prefix_ + ".nodes"; }
    std::string broadcast() const { return prefix_ + ".broadcast"; }
    // Sync requests and snapshots for one node.
    std::string node(NodeId node) const;
    // Answers to a node's requests: one subject per request under the
    // node's reply wildcard.
    std::string reply(NodeId node, uint64_t request_id) const;
    std::string reply_wildcard(NodeId node) const;

    // The identity bytes named by an identity subject, or nothing.
    std::optional<Bytes> identity_of(const std::string& subject) const;
    // The request id at the end of a reply subject, or nothing.
    static std::optional<uint64_t> request_of(const std::string& subject);

    // Whether `prefix` is usable: dot-separated tokens of letters, digits,
    // '-' and '_'.
    static bool valid_prefix(const std::string& prefix);

private:
    std::string prefix_;
};

}  // namespace cluster
}  // namespace Quorvane
