#pragma once
// Which sealed messages are new: per sending node, the highest counter
// taken so far. A message whose counter is not above it (a copy replayed
// from the bus, or one overtaken by a later message of the same sender) is
// refused. The table is bounded: past `max_senders`, the sender heard from
// least recently is forgotten. A sender not in the table (new, or
// forgotten) is believed only for a message sent within `fresh_us` of this
// node's clock, so an old recording of a forgotten sender stays refused.
// No locking: the owner serialises access.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "cluster/bus_messages.hpp"

namespace Quorvane {
namespace cluster {

class ReplayGuard {
public:
    static constexpr std::size_t DEFAULT_MAX_SENDERS = 4096;
    static constexpr uint64_t DEFAULT_FRESH_US = 600ull * 1000 * 1000;  // ten minutes

    explicit ReplayGuard(std::size_t max_senders = DEFAULT_MAX_SENDERS, uint64_t fresh_us = DEFAULT_FRESH_US)
        : max_senders_(max_senders == 0 ? 1 : max_senders), fresh_us_(fresh_us) {}

    // Whether the message `counter` of `sender`, sent at `sent_us` (its
    // clock), is new; if so it is recorded.
    bool accept(NodeId sender, uint64_t counter, uint64_t sent_us, uint64_t now_us);
    std::size_t size() const { return senders_.size(); }

private:
    struct Sender {
        uint64_t counter = 0;
        uint64_t heard = 0;  // when last accepted, in accept calls
    };

    std::size_t max_senders_;
    uint64_t fresh_us_;
    uint64_t calls_ = 0;
    std::unordered_map<NodeId, Sender> senders_;
};

}  // namespace cluster
}  // namespace Quorvane
