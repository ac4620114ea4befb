#pragma once
// Which connection carries each client identity on one server. Every open
// connection of an identity is kept, oldest first; the newest one carries
// the route. When the route's connection closes, the route moves to the
// newest one still open, so an identity stays routable for as long as any
// of its connections lives. No locking: the server guards it.
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/payload.hpp"

namespace Quorvane {
namespace net {

class IdentityRoutes {
public:
    using Hdl = websocketpp::connection_hdl;

    // A newly admitted connection of `identity`: it takes the route.
    void add(const Bytes& identity, const Hdl& hdl) {
        Entry& entry = entries_[identity];
        entry.open.push_back(hdl);
        entry.routed = true;
    }

    // The connection the route of `identity` leads to, if any.
    std::optional<Hdl> route(const Bytes& identity) const {
        auto it = entries_.find(identity);
        if (it == entries_.end() || !it->second.routed) return std::nullopt;
        return it->second.open.back();
    }

    // Every route, one per routed identity.
    std::vector<Hdl> routes() const {
        std::vector<Hdl> out;
        out.reserve(entries_.size());
        for (const auto& entry : entries_) {
            if (entry.second.routed) out.push_back(entry.second.open.back());
        }
        return out;
    }

    struct Removal {
        bool held_route = false;      // the closed connection carried the route
        std::optional<Hdl> successor;  // where the route went, if it moved
    };
    // `hdl`, a connection of `identity`, closed.
    Removal remove(const Bytes& identity, const Hdl& hdl) {
        Removal removal;
        auto it = entries_.find(identity);
        if (it == entries_.end()) return removal;
        std::vector<Hdl>& open = it->second.open;
        auto found = std::find_if(open.begin(), open.end(), [&](const Hdl& h) { return same(h, hdl); });
        if (found == open.end()) return removal;
        removal.held_route = it->second.routed && found + 1 == open.end();
        open.erase(found);
        if (open.empty()) {
            entries_.erase(it);
        } else if (removal.held_route) {
            removal.successor = open.back();
        }
        return removal;
    }

    // The route of `identity` ends if it leads to `hdl`, because a newer
    // connection of that identity won elsewhere; its connections stay open
    // here, unrouted. Returns whether a route ended.
    bool release(const Bytes& identity, const Hdl& hdl) {
        auto it = entries_.find(identity);
        if (it == entries_.end() || !it->second.routed || !same(it->second.open.back(), hdl)) return false;
        it->second.routed = false;
        return true;
    }

    // Routes `identity` again to its newest open connection here after its
    // route was released and the connection that won it is gone. Returns
    // that connection; nothing when the identity has no connection here or
    // is routed here already.
    std::optional<Hdl> restore(const Bytes& identity) {
        auto it = entries_.find(identity);
        if (it == entries_.end() || it->second.routed) return std::nullopt;
        it->second.routed = true;
        return it->second.open.back();
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<Hdl> open;  // admission order, newest last
        bool routed = false;
    };

    static bool same(const Hdl& a, const Hdl& b) {
        std::owner_less<Hdl> less;
        return !less(a, b) && !less(b, a);
    }

    std::map<Bytes, Entry> entries_;
};

}  // namespace net
}  // namespace Quorvane
