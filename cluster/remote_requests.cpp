/*
 * Keeps the pending remote requests in a map by id, beside an ordered set of (deadline, id) pairs
 * whose first element is always the earliest deadline. Every settling path holds the mutex, sets
 * the promise, records the outcome in the meter, and erases both the map entry and its deadline
 * pair. Because of that, an id settles at most once and any later call for it finds nothing and
 * does nothing.
 */
#include "cluster/remote_requests.hpp"

namespace Quorvane {
namespace cluster {

RemoteRequests::Added RemoteRequests::add(NodeId target, uint32_t timeout_ms) {
    Entry entry;
    entry.target = target;
    // A zero timeout leaves the deadline empty. Such a request ends only through complete, fail,
    // fail_node or fail_all.
    if (timeout_ms != 0) entry.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The future is taken before the entry moves into the map; the promise moves with the entry.
    std::future<Payload> future = entry.promise.get_future();
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1, so none equals the 0 that RouterCore's Outgoing uses for "no request".
    const uint64_t id = next_id_++;
    // Pairing each deadline with its id keeps two requests that share a deadline as distinct
    // elements of the set.
    if (entry.deadline) deadlines_.emplace(*entry.deadline, id);
    entries_.emplace(id, std::move(entry));
    return Added{id, std::move(future)};
}

RemoteRequests::Entries::iterator RemoteRequests::settle(Entries::iterator it, const std::exception_ptr& error) {
    meter_.failed(error, it->second.started);
    it->second.promise.set_exception(error);
    if (it->second.deadline) deadlines_.erase({*it->second.deadline, it->first});
    // Returns the next iterator, so fail_where can keep walking the map while erasing.
    return entries_.erase(it);
}

void RemoteRequests::complete(uint64_t id, Payload response) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    // An answer arriving after a timeout or a node loss finds no entry and is dropped.
    if (it == entries_.end()) return;
    meter_.settled(net::RequestMeter::ok, it->second.started);
    it->second.promise.set_value(std::move(response));
    if (it->second.deadline) deadlines_.erase({*it->second.deadline, id});
    entries_.erase(it);
}

void RemoteRequests::fail(uint64_t id, const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) settle(it, error);
}

template <typename Predicate>
void RemoteRequests::fail_where(Predicate matches, const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = matches(it->second) ? settle(it, error) : std::next(it);
    }
}

void RemoteRequests::fail_node(NodeId node, const std::exception_ptr& error) {
    fail_where([node](const Entry& e) { return e.target == node; }, error);
}

void RemoteRequests::fail_all(const std::exception_ptr& error) {
    fail_where([](const Entry&) { return true; }, error);
}

void RemoteRequests::fail_overdue(Clock::time_point now, const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walks the earliest deadlines first and stops at the first one still in the future. Example:
    // deadlines at 5, 8 and 12 ms with now at 9 settle the first two and stop at 12.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto it = entries_.find(deadlines_.begin()->second);
        // A pair without an entry is erased directly, so the loop still advances.
        if (it == entries_.end()) {
            deadlines_.erase(deadlines_.begin());
        } else {
            settle(it, error);
        }
    }
}

std::optional<RemoteRequests::Clock::time_point> RemoteRequests::next_deadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

std::size_t RemoteRequests::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace cluster
}  // namespace Quorvane
