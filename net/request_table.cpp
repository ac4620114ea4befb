#include "net/request_table.hpp"

#include <algorithm>
#include <functional>

namespace Quorvane {
namespace net {

namespace {
// std::greater turns the standard max-heap algorithms into a min-heap.
using Later = std::greater<std::pair<RequestTable::Clock::time_point, uint32_t>>;
}  // namespace

bool RequestTable::add(uint32_t id, RequestPromise promise, Clock::time_point deadline) {
    bool earliest = false;
    if (deadline != NO_DEADLINE) {
        // Most requests share one time limit, so their deadlines arrive in
        // order and are rarely the earliest.
        earliest = deadlines_.empty() || deadline < deadlines_.front().first;
        deadlines_.emplace_back(deadline, id);
        std::push_heap(deadlines_.begin(), deadlines_.end(), Later());
    }
    // insert_or_assign: a default-made entry would allocate a promise state
    // of its own only to be overwritten.
    pending_.insert_or_assign(id, Entry{std::move(promise), deadline});
    return earliest;
}

std::optional<RequestPromise> RequestTable::take(uint32_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        return std::nullopt;
    }
    std::optional<RequestPromise> promise(std::move(it->second.promise));
    pending_.erase(it);
    return promise;
}

void RequestTable::expire(Clock::time_point now, const std::exception_ptr& error) {
    // Everything due by now comes off the heap. A mark whose request is gone
    // (answered, failed to send, or ended by a close) or now has a later
    // deadline or none (the id was reused after the counter wrapped) is
    // stale and dropped.
    expired_.clear();
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
        const uint32_t id = deadlines_.front().second;
        std::pop_heap(deadlines_.begin(), deadlines_.end(), Later());
        deadlines_.pop_back();
        auto pending = pending_.find(id);
        if (pending != pending_.end() && pending->second.deadline != NO_DEADLINE &&
            pending->second.deadline <= now) {
            expired_.push_back(id);
        }
    }
    std::sort(expired_.begin(), expired_.end());
    expired_.erase(std::unique(expired_.begin(), expired_.end()), expired_.end());
    for (const uint32_t id : expired_) {
        auto pending = pending_.find(id);
        pending->second.promise.set_exception(error);
        pending_.erase(pending);
    }
}

void RequestTable::fail_all(const std::exception_ptr& error) {
    for (auto& entry : pending_) {
        entry.second.promise.set_exception(error);
    }
    pending_.clear();
    deadlines_.clear();
}

std::optional<RequestTable::Clock::time_point> RequestTable::next_deadline() const {
    if (deadlines_.empty()) {
        return std::nullopt;
    }
    return deadlines_.front().first;
}

}  // namespace net
}  // namespace Quorvane
