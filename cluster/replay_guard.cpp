#include "cluster/replay_guard.hpp"

#include <algorithm>

namespace Quorvane {
namespace cluster {

bool ReplayGuard::accept(NodeId sender, uint64_t counter, uint64_t sent_us, uint64_t now_us) {
    ++calls_;
    auto it = senders_.find(sender);
    if (it != senders_.end()) {
        if (counter <= it->second.counter) return false;
        it->second = Sender{counter, calls_};
        return true;
    }
    const uint64_t age = now_us > sent_us ? now_us - sent_us : sent_us - now_us;
    if (age > fresh_us_) return false;
    if (senders_.size() >= max_senders_) {
        // New senders are rare (a node's id lives as long as its process),
        // so a scan for the stalest is cheap enough.
        auto stalest = std::min_element(senders_.begin(), senders_.end(), [](const auto& a, const auto& b) {
            return a.second.heard < b.second.heard;
        });
        senders_.erase(stalest);
    }
    senders_.emplace(sender, Sender{counter, calls_});
    return true;
}

}  // namespace cluster
}  // namespace Quorvane
