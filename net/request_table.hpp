#pragma once
// The requests one connection has sent to its peer and whose responses are
// still awaited, each with an optional deadline. Both endpoints keep one per
// connection: the server's sweep and the client's watchdog fail overdue
// requests through it, and a closing connection fails the rest.
//
// Not thread-safe: the owner guards it with its own lock. No call runs
// application code (completing a promise only wakes its waiter and hands the
// news to its settled listener, which must do no more than that).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/payload.hpp"
#include "net/metrics.hpp"

namespace Quorvane {
namespace net {

// The promise behind one pending request: a std::promise that can also
// tell one listener the moment it has been settled (value or error), so a
// request's outcome can be forwarded without a thread waiting on its future.
class RequestPromise {
public:
    // Called once, right after the outcome is stored, on whichever thread
    // settled it and possibly with an endpoint lock held: it must only hand
    // the news on, never call back into the endpoint.
    using SettledFn = std::function<void()>;

    RequestPromise() = default;
    explicit RequestPromise(SettledFn on_settled) : on_settled_(std::move(on_settled)) {}
    // As above, counting the request's outcome and latency in `meter`,
    // which belongs to the endpoint and outlives every request it settles.
    // A plain pointer: a shared one would bounce its count between the
    // thread that makes the request and the one that completes it.
    RequestPromise(SettledFn on_settled, RequestMeter* meter)
        : on_settled_(std::move(on_settled)), meter_(meter), started_(MetricClock::now()) {}

    std::future<Payload> get_future() { return promise_.get_future(); }

    void set_value(Payload value) {
        // Counted first, so a caller woken by the value finds it counted.
        if (meter_) meter_->settled(RequestMeter::ok, started_);
        promise_.set_value(std::move(value));
        settled();
    }

    // set_value in two steps, for settling a batch: every value is stored
    // first (store_value), then every listener told (notify_settled).
    void store_value(Payload value) {
        if (meter_) meter_->settled(RequestMeter::ok, started_);
        promise_.set_value(std::move(value));
    }
    void notify_settled() { settled(); }

    void set_exception(std::exception_ptr error) {
        if (meter_) meter_->failed(error, started_);
        promise_.set_exception(std::move(error));
        settled();
    }

private:
    void settled() {
        if (on_settled_) {
            SettledFn notify = std::move(on_settled_);
            on_settled_ = nullptr;
            notify();
        }
    }

    std::promise<Payload> promise_;
    SettledFn on_settled_;
    RequestMeter* meter_ = nullptr;
    MetricClock::time_point started_{};
};

class RequestTable {
public:
    using Clock = std::chrono::steady_clock;
    // The deadline of a request without a time limit.
    static constexpr Clock::time_point NO_DEADLINE{};

    // Stores the request under `id`, replacing a pending one with that id
    // (which only exists after the id counter wrapped; its future is then
    // broken). Returns true when `deadline` is now the earliest one, so a
    // timer sleeping until the previous earliest must be woken.
    bool add(uint32_t id, RequestPromise promise, Clock::time_point deadline);

    // Removes and returns the promise of `id`, or nothing if it is not pending.
    std::optional<RequestPromise> take(uint32_t id);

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
        RequestPromise promise;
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
