#pragma once
// The connections the server has accepted at TCP (TLS handshake included)
// that have not yet finished the protocol handshake, counted in total and per
// address. A peer that opens connections and never completes them would
// otherwise hold every descriptor of the process until the transport's time
// limits end them; past either bound a new connection is closed at once.
//
// A connection enters at accept and leaves once admitted (the handshake is
// done) or closed, whichever comes first. Server thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <websocketpp/common/connection_hdl.hpp>

namespace Quorvane {
namespace net {

class PendingAdmission {
public:
    // 0 for either bound: no bound.
    void set_bounds(std::size_t max_total, std::size_t max_per_address);

    // Counts `hdl` as pending for `address`; false, counting nothing, when
    // that would pass a bound.
    bool enter(const websocketpp::connection_hdl& hdl, const std::string& address);
    // `hdl` is no longer pending; a no-op when it was not.
    void leave(const websocketpp::connection_hdl& hdl);

    std::size_t total() const { return of_.size(); }
    std::size_t of_address(const std::string& address) const;

private:
    std::size_t max_total_ = 0;
    std::size_t max_per_address_ = 0;
    std::map<websocketpp::connection_hdl, std::string, std::owner_less<websocketpp::connection_hdl>> of_;
    std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace net
}  // namespace Quorvane
