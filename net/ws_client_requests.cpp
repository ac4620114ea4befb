// Client requests: sending them into the current connection's pending table,
// their completion by the server's responses, and time limits resolved
// against the configuration. The table and its watchdog are the
// connection's (client_connection.hpp).
#include <string>
#include <utility>

#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"
#include "net/client_connection.hpp"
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
    return async_request(payload, timeout_ms, nullptr);
}

std::future<Payload> WsClientWrapper::async_request(const Payload& payload, unsigned int timeout_ms,
                                                    RequestPromise::SettledFn on_settled) {
    return start_request(payload, timeout_ms, std::move(on_settled), WhenFull::wait);
}

std::future<Payload> WsClientWrapper::try_async_request(const Payload& payload, unsigned int timeout_ms,
                                                        RequestPromise::SettledFn on_settled) {
    return start_request(payload, timeout_ms, std::move(on_settled), WhenFull::refuse);
}

std::future<Payload> WsClientWrapper::start_request(const Payload& payload, unsigned int timeout_ms,
                                                    RequestPromise::SettledFn on_settled, WhenFull when_full) {
    const ConnectionPtr current = ready_connection();
    if (!current) {
        throw LogicError("Session not ready for sending requests.");
    }
    const uint32_t id = current->next_request_id.fetch_add(1);
    const Payload request = protocol::build_request(payload, id);
    RequestPromise promise(std::move(on_settled), &request_meter_);
    std::future<Payload> future = promise.get_future();
    const unsigned int limit = resolve_request_timeout(timeout_ms);
    const Clock::time_point deadline =
        limit != 0 ? Clock::now() + std::chrono::milliseconds(limit) : RequestTable::NO_DEADLINE;
    // A same-id entry exists only after the counter wrapped; replacing it
    // breaks that older future.
    current->requests.add(id, std::move(promise), deadline);
    try {
        send_payload(request, when_full);
    } catch (...) {
        current->requests.fail(id, std::current_exception());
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

void WsClientWrapper::complete_response(ClientConnection& c, const Payload& message) {
    protocol::ParsedResponse response = protocol::parse_response(message);
    std::optional<RequestPromise> promise = c.requests.take(response.request_id);
    if (!promise) {
        log_line("Received response for unknown or already handled request ID: ",
                 std::to_string(response.request_id));
        return;
    }
    // The answer is handed over once the responses that arrived together
    // have all been read: a waiting caller is then woken once per batch
    // instead of once per response, and the I/O thread is not preempted by
    // it in between.
    c.answered.emplace_back(std::move(*promise), std::move(response.payload));
    if (c.answered.size() == 1) {
        ClientConnection* const connection_ptr = &c;
        post_to_loop(c, [this, connection_ptr] { deliver_answered(*connection_ptr); });
    }
}

void WsClientWrapper::deliver_answered(ClientConnection& c) {
    // I/O thread, or a caller once no I/O thread runs. Storing a value may
    // wake a caller that immediately asks for more, so the batch is taken
    // first.
    c.answered.swap(c.answered_delivering);
    // Newest first: a caller collecting its futures in order waits on the
    // oldest, so it is woken once, by the last store, and then finds the
    // rest of the batch ready. In order, it would wake at the first store and
    // usually catch up with this loop, sleeping and being woken again for
    // nearly every response. The listeners are still told oldest first.
    for (auto entry = c.answered_delivering.rbegin(); entry != c.answered_delivering.rend(); ++entry) {
        entry->first.store_value(std::move(entry->second));
    }
    for (auto& entry : c.answered_delivering) {
        entry.first.notify_settled();
    }
    c.answered_delivering.clear();
}

}  // namespace net
}  // namespace Quorvane
