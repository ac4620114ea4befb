/*
 * Keeps one claim per identity and, per node, the set of identities it holds with a count and an
 * XOR digest of claim fingerprints. Every change made through claim, withdraw and replace_node
 * goes through add and remove, which update both maps and the node's summary together. As a
 * result, each identity in a node's set has its claim in claims_ naming that node, and a node with
 * no identities has no entry. forget_node drops a node's entry whole.
 */
#include "cluster/identity_directory.hpp"

#include <algorithm>

namespace Quorvane {
namespace cluster {

// The result depends only on the identity bytes and the stamp, so XORing the same claim into a
// digest twice cancels it.
uint64_t IdentityDirectory::fingerprint(const std::string& identity, Stamp stamp) {
    // FNV-1a over the identity, then the stamp mixed in (splitmix64's
    // finaliser): well spread, and the same on every node.
    uint64_t h = 1469598103934665603ULL;
    for (char byte : identity) {
        h ^= static_cast<uint8_t>(byte);
        h *= 1099511628211ULL;
    }
    uint64_t z = h ^ (stamp + 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void IdentityDirectory::add(const std::string& k, const Claim& c) {
    claims_[k] = c;
    NodeClaims& node = nodes_[c.node];
    node.identities.insert(k);
    node.summary.claims += 1;
    node.summary.digest ^= fingerprint(k, c.stamp);
}

void IdentityDirectory::remove(const std::string& k, Claim c) {
    claims_.erase(k);
    auto node = nodes_.find(c.node);
    if (node == nodes_.end()) return;
    node->second.identities.erase(k);
    node->second.summary.claims -= 1;
    node->second.summary.digest ^= fingerprint(k, c.stamp);
    // Dropping the emptied node makes summary() return the default Summary for it.
    if (node->second.identities.empty()) nodes_.erase(node);
}

std::optional<IdentityDirectory::Displaced> IdentityDirectory::claim(const Bytes& identity, const Claim& c,
                                                                     bool* taken) {
    const std::string k = key(identity);
    auto current = claims_.find(k);
    // An equal claim is not newer, so repeating a recorded claim changes nothing yet sets taken to
    // true; an older claim sets it to false.
    if (current != claims_.end() && !newer(c, current->second)) {
        if (taken) *taken = current->second == c;
        return std::nullopt;
    }
    if (taken) *taken = true;
    std::optional<Displaced> displaced;
    if (current != claims_.end()) {
        // Copied before remove erases the entry it lives in.
        displaced = Displaced{identity, current->second};
        remove(k, current->second);
    }
    add(k, c);
    return displaced;
}

bool IdentityDirectory::withdraw(const Bytes& identity, const Claim& c) {
    const std::string k = key(identity);
    auto current = claims_.find(k);
    if (current == claims_.end() || current->second != c) return false;
    remove(k, c);
    return true;
}

std::optional<Claim> IdentityDirectory::find(const Bytes& identity) const {
    auto it = claims_.find(key(identity));
    if (it == claims_.end()) return std::nullopt;
    return it->second;
}

std::size_t IdentityDirectory::forget_node(NodeId node) {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return 0;
    const std::size_t count = it->second.identities.size();
    // Bypasses remove: the whole node entry, summary included, goes at once.
    for (const std::string& k : it->second.identities) claims_.erase(k);
    nodes_.erase(it);
    return count;
}

std::vector<IdentityDirectory::Displaced> IdentityDirectory::replace_node(
    NodeId node, const std::vector<std::pair<Bytes, Stamp>>& listed) {
    std::unordered_map<std::string, Stamp> wanted;
    wanted.reserve(listed.size());
    for (const auto& entry : listed) wanted[key(entry.first)] = entry.second;

    // The first pass forgets this node's claims that the list leaves out or restamps. The second
    // pass claims each listed entry, so unchanged ones compare equal and stay. For example, with
    // held {a:5, b:7} and listed {a:5, b:8, c:3}, b:7 is removed, a stays, and b:8 and c:3 are
    // recorded.
    auto held = nodes_.find(node);
    if (held != nodes_.end()) {
        std::vector<std::pair<std::string, Stamp>> stale;
        for (const std::string& k : held->second.identities) {
            const Stamp stamp = claims_.at(k).stamp;
            auto w = wanted.find(k);
            if (w == wanted.end() || w->second != stamp) stale.emplace_back(k, stamp);
        }
        // Removals are collected first because remove erases from the set being iterated.
        for (const auto& entry : stale) remove(entry.first, Claim{node, entry.second});
    }

    std::vector<Displaced> displaced;
    for (const auto& entry : listed) {
        if (auto lost = claim(entry.first, Claim{node, entry.second})) displaced.push_back(std::move(*lost));
    }
    return displaced;
}

IdentityDirectory::Summary IdentityDirectory::summary(NodeId node) const {
    auto it = nodes_.find(node);
    return it == nodes_.end() ? Summary{} : it->second.summary;
}

std::vector<std::pair<Bytes, Stamp>> IdentityDirectory::claims_of(NodeId node) const {
    std::vector<std::pair<Bytes, Stamp>> out;
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return out;
    out.reserve(it->second.identities.size());
    for (const std::string& k : it->second.identities) {
        out.emplace_back(Bytes(k.begin(), k.end()), claims_.at(k).stamp);
    }
    return out;
}

std::size_t IdentityDirectory::count_except(NodeId node) const {
    auto it = nodes_.find(node);
    return claims_.size() - (it == nodes_.end() ? 0 : it->second.identities.size());
}

Stamp IdentityDirectory::next_stamp(const Bytes& identity, Stamp now) const {
    auto it = claims_.find(key(identity));
    if (it == claims_.end()) return now;
    // With a known stamp of 100, a now of 90 gives 101 and a now of 200 gives 200.
    return std::max(now, it->second.stamp + 1);
}

}  // namespace cluster
}  // namespace Quorvane
