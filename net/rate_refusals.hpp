#pragma once
// Connections accepted over their address's connection rate. Such a
// connection is refused; one per address at a time is let through to its
// upgrade so that its client hears why (1008 "Connection rate limit
// exceeded"), and the rest are closed at accept, so an address that keeps
// opening connections holds at most one descriptor beyond its rate.
// Server thread only.
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include <websocketpp/common/connection_hdl.hpp>

namespace Quorvane {
namespace net {

class RateRefusals {
public:
    // Takes the refusal slot of `address` for `hdl`; false when another
    // connection of that address holds it.
    bool enter(const websocketpp::connection_hdl& hdl, const std::string& address) {
        if (!addresses_.insert(address).second) return false;
        of_.emplace(hdl, address);
        return true;
    }
    // Whether `hdl` holds a refusal slot; the slot is given up either way.
    bool leave(const websocketpp::connection_hdl& hdl) {
        auto it = of_.find(hdl);
        if (it == of_.end()) return false;
        addresses_.erase(it->second);
        of_.erase(it);
        return true;
    }

private:
    std::map<websocketpp::connection_hdl, std::string, std::owner_less<websocketpp::connection_hdl>> of_;
    std::unordered_set<std::string> addresses_;
};

}  // namespace net
}  // namespace Quorvane
