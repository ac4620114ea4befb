#pragma once
// The requests one connection has sent to its peer and whose responses are
// still awaited, each with an optional deadline. Both endpoints keep one per
// connection: the server's sweep and the client's watchdog fail overdue
// requests through it, and a closing connection fails the rest.
//
// Not thread-safe: the owner guards it with its own lock. No call runs
// application code (completing a promise only wakes its waiter).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/payload.hpp"

namespace Quorvane {
namespace net {

class RequestTable {
public:
    using Clock = std::chrono::steady_clock;
    // The deadline of a request without a time limit.
    static constexpr Clock::time_point NO_DEADLINE{};

    // Stores the request under `id`, replacing a pending one with that id
    // (which only exists after the id counter wrapped; its future is then
    // broken). Returns true when `deadline` is now the earliest one, so a
    // timer sleeping until the previous earliest must be woken.
    bool add(uint32_t id, std::promise<Payload> promise, Clock::time_point deadline);

    // Removes and returns the promise of `id`, or nothing if it is not pending.
    std::optional<std::promise<Payload>> take(uint32_t id);

    // Fails every request whose deadline has come by `now`, in id order.
    void expire(Clock::time_point now, const std::exception_ptr& error);

    // Fails every request, in id order, and empties the table.
    void fail_all(const std::exception_ptr& error);

    // The earliest deadline still to come, or nothing when no request has
    // one. May belong to a request that has ended since; expire skips those.
    std::optional<Clock::time_point> next_deadline() const;

    std::size_t size() const { return pending_.size(); }
    bool empty() const { return pending_.empty(); }

private:
    struct Entry {
        std::promise<Payload> promise;
        Clock::time_point deadline = NO_DEADLINE;
    };
    std::map<uint32_t, Entry> pending_;

    // The deadlines as a min-heap on time, so the earliest is found without
    // walking the table. The mark of a request that ended otherwise stays
    // until it comes due and is then dropped.
    using Mark = std::pair<Clock::time_point, uint32_t>;
    std::vector<Mark> deadlines_;
    std::vector<uint32_t> expired_;  // scratch for expire, kept for its capacity
};

}  // namespace net
}  // namespace Quorvane
