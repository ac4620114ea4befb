// The pending requests of one client connection with their watchdog thread,
// and the outcome of the attempt that made the connection.
#include <utility>

#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"
#include "net/client_connection.hpp"
#include "net/thread_name.hpp"

namespace Quorvane {
namespace net {

ClientRequests::ClientRequests(std::exception_ptr timeout_error) : timeout_error_(std::move(timeout_error)) {}

ClientRequests::~ClientRequests() { stop_watchdog(); }

void ClientRequests::add(uint32_t id, RequestPromise promise, Clock::time_point deadline) {
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        earliest = table_.add(id, std::move(promise), deadline);
        if (deadline != RequestTable::NO_DEADLINE && !watchdog_.joinable() && !stopped_) {
            watchdog_ = std::thread([this] {
                name_current_thread("qv-watchdog");
                watch();
            });
        }
    }
    // The watchdog sleeps until the earliest deadline; it only needs waking
    // when this one comes first.
    if (earliest) {
        wake_.notify_all();
    }
}

std::optional<RequestPromise> ClientRequests::take(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.take(id);
}

void ClientRequests::fail(uint32_t id, const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::optional<RequestPromise> promise = table_.take(id)) {
        promise->set_exception(error);
    }
}

void ClientRequests::fail_all(const std::exception_ptr& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.fail_all(error);
    }
    wake_.notify_all();
}

void ClientRequests::stop_watchdog() {
    std::lock_guard<std::mutex> serial(stop_mutex_);
    std::thread watchdog;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        watchdog.swap(watchdog_);
    }
    wake_.notify_all();
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

void ClientRequests::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
        // A copy: the wait reads its time point again after relocking, when
        // a new request may have changed the table.
        const std::optional<Clock::time_point> earliest = table_.next_deadline();
        if (!earliest) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now < *earliest) {
            wake_.wait_until(lock, *earliest);
            continue;
        }
        table_.expire(now, timeout_error_);
    }
}

void ConnectAttempt::opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
}

void ConnectAttempt::note_failure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) {
        failure_ = std::move(failure);
    }
}

void ConnectAttempt::settle(std::exception_ptr outcome) {
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback.swap(callback_);
    }
    if (!callback) {
        return;
    }
    // Called with no lock held: the callback may call back into the client.
    try {
        callback(std::move(outcome));
    } catch (const std::exception& e) {
        log_line("Connect callback failed: ", e.what());
    }
}

void ConnectAttempt::settle_ended(const std::string& transport_error, uint16_t close_code,
                                  const std::string& close_reason) {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!callback_) {
            return;
        }
        if (failure_) {
            failure = failure_;
        } else if (!opened_) {
            failure = std::make_exception_ptr(ServerUnreachable("Server unreachable: " + transport_error));
        } else {
            failure = std::make_exception_ptr(ServerRefused(close_code, close_reason));
        }
    }
    settle(std::move(failure));
}

}  // namespace net
}  // namespace Quorvane
