/*
 * Records each pending handle with its address, and a count per address that exists only while it
 * is above zero; leave undoes what one successful enter counted.
 */
#include "net/pending_admission.hpp"

namespace Quorvane {
namespace net {

void PendingAdmission::set_bounds(std::size_t max_total, std::size_t max_per_address) {
    max_total_ = max_total;
    max_per_address_ = max_per_address;
}

bool PendingAdmission::enter(const websocketpp::connection_hdl& hdl, const std::string& address) {
    if (max_total_ != 0 && of_.size() >= max_total_) return false;
    // operator[] inserts a zero count for a new address, hence the erase on refusal below.
    std::size_t& count = per_address_[address];
    if (max_per_address_ != 0 && count >= max_per_address_) {
        if (count == 0) per_address_.erase(address);
        return false;
    }
    // A handle already pending is not counted twice.
    if (!of_.emplace(hdl, address).second) return true;  // already pending
    ++count;
    return true;
}

void PendingAdmission::leave(const websocketpp::connection_hdl& hdl) {
    auto it = of_.find(hdl);
    if (it == of_.end()) return;
    auto count = per_address_.find(it->second);
    // Dropping a zero count keeps one entry per address with pending handles.
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    of_.erase(it);
}

std::size_t PendingAdmission::of_address(const std::string& address) const {
    auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

}  // namespace net
}  // namespace Quorvane
