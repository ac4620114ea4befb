#pragma once
// Requests this node sent to identities on other nodes, awaiting their
// answer: each with the caller's promise, the node it went to and its
// deadline. Every request ends exactly once: answered, or failed by its
// deadline, its node's departure, the loss of the bus, or a stop.
// Thread-safe: callers add, the router's thread settles.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "cluster/bus_messages.hpp"
#include "core/payload.hpp"
#include "net/metrics.hpp"

namespace Quorvane {
namespace cluster {

class RemoteRequests {
public:
    using Clock = std::chrono::steady_clock;

    struct Added {
        uint64_t id;
        std::future<Payload> future;
    };

    // `timeout_ms` 0 means no deadline.
    Added add(NodeId target, uint32_t timeout_ms);

    // Settle one request; an id no longer pending is ignored.
    void complete(uint64_t id, Payload response);
    void fail(uint64_t id, const std::exception_ptr& error);
    // Settle every request sent to `node`, or every request at all.
    void fail_node(NodeId node, const std::exception_ptr& error);
    void fail_all(const std::exception_ptr& error);
    // Fail every request whose deadline is at or before `now`.
    void fail_overdue(Clock::time_point now, const std::exception_ptr& error);

    std::optional<Clock::time_point> next_deadline() const;
    std::size_t size() const;
    // How the requests ended, and how long they took.
    const net::RequestMeter& meter() const { return meter_; }

private:
    struct Entry {
        std::promise<Payload> promise;
        net::MetricClock::time_point started = net::MetricClock::now();
        NodeId target = 0;
        std::optional<Clock::time_point> deadline;
    };

    using Entries = std::unordered_map<uint64_t, Entry>;

    // Settles and forgets one entry; under mutex_.
    Entries::iterator settle(Entries::iterator it, const std::exception_ptr& error);
    template <typename Predicate>
    void fail_where(Predicate matches, const std::exception_ptr& error);

    mutable std::mutex mutex_;
    net::RequestMeter meter_;
    Entries entries_;
    std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;  // ordered for fail_overdue
    uint64_t next_id_ = 1;
};

}  // namespace cluster
}  // namespace Quorvane
