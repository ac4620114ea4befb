// Client requests: the pending-request table, completion by the server's
// responses, time limits resolved against the configuration, and the watchdog
// thread that fails overdue requests.
#include <algorithm>
#include <functional>
#include <iostream>
#include <utility>

#include "core/exceptions.hpp"
#include "net/thread_name.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace net {

unsigned int WsClientWrapper::resolve_request_timeout(unsigned int timeout_ms) const {
    if (timeout_ms != 0) {
        return timeout_ms;
    }
    return config.timeouts.enabled ? config.timeouts.request_ms : 0;
}

std::future<Payload> WsClientWrapper::async_request(const Payload& payload) { return async_request(payload, 0); }

std::future<Payload> WsClientWrapper::async_request(const Payload& payload, unsigned int timeout_ms) {
    if (!is_ready()) {
        throw LogicError("Session not ready for sending requests.");
    }
    const uint32_t id = next_request_id.fetch_add(1);
    const Payload request = protocol::build_request(payload, id);
    PendingRequest entry;
    std::future<Payload> future = entry.promise.get_future();
    const unsigned int limit = resolve_request_timeout(timeout_ms);
    bool earliest = false;
    if (limit != 0) {
        entry.deadline = Clock::now() + std::chrono::milliseconds(limit);
    }
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        if (limit != 0) {
            // The watchdog sleeps until the earliest deadline; it only needs
            // waking when this one comes first. Most requests share one limit,
            // so their deadlines arrive in order and nobody is woken.
            earliest = deadline_heap.empty() || entry.deadline < deadline_heap.front().first;
            deadline_heap.emplace_back(entry.deadline, id);
            std::push_heap(deadline_heap.begin(), deadline_heap.end(), std::greater<DeadlineMark>());
        }
        // A same-id entry exists only after the counter wrapped; replacing it
        // breaks that older future.
        // insert_or_assign: a default-made entry would allocate a promise
        // state of its own only to be overwritten.
        pending_requests.insert_or_assign(id, std::move(entry));
    }
    if (limit != 0) {
        ensure_watchdog();
        if (earliest) {
            pending_cv.notify_all();
        }
    }
    try {
        send(request);
    } catch (...) {
        std::lock_guard<std::mutex> lock(pending_mutex);
        auto failed = pending_requests.find(id);
        if (failed != pending_requests.end()) {
            failed->second.promise.set_exception(std::current_exception());
            pending_requests.erase(failed);
        }
        throw;
    }
    return future;
}

Payload WsClientWrapper::sync_request(const Payload& payload) { return sync_request(payload, 0); }

Payload WsClientWrapper::sync_request(const Payload& payload, unsigned int timeout_ms) {
    if (on_io_thread()) {
        throw LogicError("sync_request cannot be called from the client's own handlers.");
    }
    std::future<Payload> future = async_request(payload, timeout_ms);
    const unsigned int limit = resolve_request_timeout(timeout_ms);
    if (limit != 0) {
        // Slightly after the watchdog's deadline, which normally fails the
        // request first; either way the caller sees the same error.
        if (future.wait_until(Clock::now() + std::chrono::milliseconds(limit)) == std::future_status::timeout) {
            throw TimeoutError("Request timed out");
        }
    }
    return future.get();
}

void WsClientWrapper::complete_response(const Payload& message) {
    protocol::ParsedResponse response = protocol::parse_response(message);
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        auto entry = pending_requests.find(response.request_id);
        if (entry == pending_requests.end()) {
            std::cerr << "Received response for unknown or already handled request ID: " << response.request_id
                      << '\n';
            std::cerr.flush();
            return;
        }
        // The answer is handed over once the responses that arrived together
        // have all been read: a waiting caller is then woken once per batch
        // instead of once per response, and the I/O thread is not preempted
        // by it in between. The deadline's heap mark stays; the watchdog
        // drops it when it falls due.
        answered.emplace_back(std::move(entry->second.promise), std::move(response.payload));
        pending_requests.erase(entry);
    }
    if (answered.size() == 1) {
        post_to_loop([this] { deliver_answered(); });
    }
}

void WsClientWrapper::deliver_answered() {
    // I/O thread, or a caller once no I/O thread runs. set_value may wake a
    // caller that immediately asks for more, so the batch is taken first.
    // The two vectors trade places, so both keep their capacity.
    answered.swap(answered_delivering);
    for (auto& entry : answered_delivering) {
        entry.first.set_value(std::move(entry.second));
    }
    answered_delivering.clear();
}

void WsClientWrapper::ensure_watchdog() {
    bool expected = false;
    if (!watchdog_running.compare_exchange_strong(expected, true)) {
        return;
    }
    std::lock_guard<std::mutex> lock(watchdog_mutex);
    watchdog_stop.store(false);
    watchdog_thread = std::make_unique<std::thread>([this] {
        name_current_thread("qv-watchdog");
        watchdog_loop();
    });
}

void WsClientWrapper::stop_watchdog() {
    std::unique_lock<std::mutex> lock(watchdog_mutex);
    if (watchdog_thread && watchdog_thread->joinable()) {
        {
            std::lock_guard<std::mutex> pending(pending_mutex);
            watchdog_stop.store(true);
        }
        pending_cv.notify_all();
        lock.unlock();
        watchdog_thread->join();
        lock.lock();
        watchdog_thread.reset();
    } else {
        watchdog_thread.reset();
    }
    watchdog_running.store(false);
}

void WsClientWrapper::watchdog_loop() {
    const auto later = std::greater<DeadlineMark>();
    std::vector<uint32_t> expired;
    std::unique_lock<std::mutex> lock(pending_mutex);
    while (!watchdog_stop.load()) {
        const Clock::time_point now = Clock::now();
        if (deadline_heap.empty()) {
            pending_cv.wait(lock);
            continue;
        }
        // A copy: the wait reads its time point again after relocking, when
        // a new request may have moved the heap's storage.
        const Clock::time_point earliest = deadline_heap.front().first;
        if (now < earliest) {
            pending_cv.wait_until(lock, earliest);
            continue;
        }
        // Everything due by now, taken off the heap. A mark whose request
        // is gone (answered, failed to send, or ended by a disconnect) or now
        // has a later deadline or none (the id was reused after the counter
        // wrapped) is stale and dropped.
        expired.clear();
        while (!deadline_heap.empty() && deadline_heap.front().first <= now) {
            const uint32_t id = deadline_heap.front().second;
            std::pop_heap(deadline_heap.begin(), deadline_heap.end(), later);
            deadline_heap.pop_back();
            auto pending = pending_requests.find(id);
            if (pending != pending_requests.end() && pending->second.deadline != Clock::time_point() &&
                pending->second.deadline <= now) {
                expired.push_back(id);
            }
        }
        // Every expired request fails, in id order, with the client's one
        // timeout error object (see the constructor).
        std::sort(expired.begin(), expired.end());
        expired.erase(std::unique(expired.begin(), expired.end()), expired.end());
        for (const uint32_t id : expired) {
            auto pending = pending_requests.find(id);
            if (pending != pending_requests.end()) {
                pending->second.promise.set_exception(timeout_error);
                pending_requests.erase(pending);
            }
        }
    }
}

}  // namespace net
}  // namespace Quorvane
