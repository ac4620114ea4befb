#pragma once
// Which node holds each identity, as far as this node knows: one claim per
// identity, the newest winning, and per node a count and a fingerprint of
// the claims it holds, which heartbeats compare to find nodes whose view
// drifted apart (for example after messages were lost while the bus was
// down). No locking: the owner serialises access.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/bus_messages.hpp"

namespace Quorvane {
namespace cluster {

class IdentityDirectory {
public:
    struct Summary {
        uint32_t claims = 0;
        uint64_t digest = 0;
        bool operator==(const Summary& other) const { return claims == other.claims && digest == other.digest; }
        bool operator!=(const Summary& other) const { return !(*this == other); }
    };

    // A claim that lost its identity to a newer one.
    struct Displaced {
        Bytes identity;
        Claim claim;
    };

    // Records `claim` unless an equal or newer claim is known. Returns the
    // claim it displaced, if any. `taken` tells whether it was recorded.
    std::optional<Displaced> claim(const Bytes& identity, const Claim& claim, bool* taken = nullptr);
    // Forgets the identity's claim if it is exactly `claim`.
    bool withdraw(const Bytes& identity, const Claim& claim);
    std::optional<Claim> find(const Bytes& identity) const;

    // Forgets every claim of `node`; returns how many there were.
    std::size_t forget_node(NodeId node);
    // Makes `node`'s claims what `claims` says: its claims missing from the
    // list are forgotten, the listed ones recorded as `claim` would. Returns
    // the claims of other nodes that the list displaced.
    std::vector<Displaced> replace_node(NodeId node, const std::vector<std::pair<Bytes, Stamp>>& claims);

    Summary summary(NodeId node) const;
    // Every identity `node` holds, with its stamp.
    std::vector<std::pair<Bytes, Stamp>> claims_of(NodeId node) const;
    // Identities held by nodes other than `node`.
    std::size_t count_except(NodeId node) const;
    std::size_t size() const { return claims_.size(); }

    // A stamp for a new claim of `identity` by this node: `now`, but past
    // every claim known for it, so a connection made after another was
    // seen always wins, whatever the two nodes' clocks say.
    Stamp next_stamp(const Bytes& identity, Stamp now) const;

    // The fingerprint of one claim; a node's digest is the XOR of its
    // claims' fingerprints, so it changes by one XOR per change.
    static uint64_t fingerprint(const std::string& identity, Stamp stamp);

private:
    struct NodeClaims {
        Summary summary;
        std::unordered_set<std::string> identities;
    };

    static std::string key(const Bytes& identity) { return std::string(identity.begin(), identity.end()); }
    void add(const std::string& key, const Claim& claim);
    // By value: callers pass claims that live in the map being erased from.
    void remove(const std::string& key, Claim claim);

    std::unordered_map<std::string, Claim> claims_;
    std::unordered_map<NodeId, NodeClaims> nodes_;
};

}  // namespace cluster
}  // namespace Quorvane
