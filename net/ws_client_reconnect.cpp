// The client's connection states and automatic reconnection: how a
// connection ended, the state callback, and the thread that makes the
// attempts the reconnect policy asks for.
#include <string>
#include <utility>

#include "core/diagnostics.hpp"
#include "net/client_connection.hpp"
#include "net/client_reconnect.hpp"
#include "net/thread_name.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
// 1006 is the WebSocket close code for a connection that ended with no close frame.
constexpr uint16_t CLOSE_ABNORMAL = 1006;

std::string describe(const ConnectionEnd& end) {
    switch (end.cause) {
    case ConnectionEnd::Cause::closed_by_server: {
        std::string text = "Closed by the server (" + std::to_string(end.close_code);
        if (!end.close_reason.empty()) text += " " + end.close_reason;
        return text + ")";
    }
    case ConnectionEnd::Cause::lost:
        return end.close_reason.empty() ? "Connection lost" : "Connection lost: " + end.close_reason;
    case ConnectionEnd::Cause::unreachable:
        return "Server unreachable: " + end.close_reason;
    case ConnectionEnd::Cause::handshake_failed:
        return "Server verification failed";
    case ConnectionEnd::Cause::certificate_rejected:
        return "Server certificate rejected: " + end.close_reason;
    case ConnectionEnd::Cause::invalid_uri:
        return "Invalid URI: " + end.close_reason;
    }
    // Reached only for a cause value outside the listed ones.
    return end.close_reason;
}
}  // namespace

void WsClientWrapper::set_on_state_callback(StateCallback callback) { on_state_callback = std::move(callback); }

// The kind is stored, and reconnecting attempts are counted, before the callback runs, so
// metrics() reflects the state even when the callback throws. The exception is logged and does not
// reach the I/O or reconnect thread.
void WsClientWrapper::report_state(const ConnectionState& state) {
    last_state_.store(static_cast<int>(state.kind), std::memory_order_relaxed);
    if (state.kind == ConnectionState::Kind::reconnecting) reconnects_.fetch_add(1, std::memory_order_relaxed);
    if (!on_state_callback) return;
    try {
        on_state_callback(state);
    } catch (const std::exception& e) {
        log_line("State callback failed: ", e.what());
    }
}

// Raising the generation makes note_ready, note_ended and attempt_reconnect ignore any connection
// or attempt started under the old value.
uint64_t WsClientWrapper::stop_reconnecting() {
    std::lock_guard<std::mutex> lock(reconnect->mutex);
    reconnect->armed = false;
    reconnect->due.reset();
    return ++reconnect->generation;
}

void WsClientWrapper::end_reconnect_thread() {
    {
        std::lock_guard<std::mutex> lock(reconnect->mutex);
        reconnect->stopping = true;
        reconnect->armed = false;
        reconnect->due.reset();
        ++reconnect->generation;
    }
    // The notify comes after the lock is released, and it wakes a waiting reconnect_loop so that
    // it sees stopping and leaves.
    reconnect->wake.notify_all();
    if (!reconnect->thread.joinable()) return;
    if (reconnect->thread.get_id() == std::this_thread::get_id()) {
        // The attempt that thread made held the last reference: the thread
        // owns its state and ends once this returns.
        reconnect->thread.detach();
    } else {
        reconnect->thread.join();
    }
}

// The checks run in priority order: a certificate rejection, then a failed handshake, then a
// WebSocket that never opened. A close code of 1006 or 0 means the link was lost; any other code
// means the server closed it.
ConnectionEnd WsClientWrapper::end_of(const ClientConnection& c, const std::string& transport_error) const {
    ConnectionEnd end;
    if (!c.certificate_rejection.empty()) {
        end.cause = ConnectionEnd::Cause::certificate_rejected;
        end.close_reason = c.certificate_rejection;
    } else if (c.handshake_rejected) {
        end.cause = ConnectionEnd::Cause::handshake_failed;
    } else if (!c.websocket_opened) {
        end.cause = ConnectionEnd::Cause::unreachable;
        end.close_reason = transport_error;
    } else if (get_close_code() == CLOSE_ABNORMAL || get_close_code() == 0) {
        end.cause = ConnectionEnd::Cause::lost;
        if (c.keepalive_timed_out) end.close_reason = "Keepalive timeout";
    } else {
        end.cause = ConnectionEnd::Cause::closed_by_server;
        end.close_code = get_close_code();
        end.close_reason = get_close_reason();
    }
    return end;
}

void WsClientWrapper::note_ready(const ClientConnection& c) {
    {
        std::lock_guard<std::mutex> lock(reconnect->mutex);
        // Retries are armed only for a connection of the current generation. A connection from
        // before a stop_reconnecting call leaves them off.
        if (reconnect->enabled && c.generation == reconnect->generation && !reconnect->stopping) {
            reconnect->armed = true;
            reconnect->policy.connection_ready();
        }
    }
    report_state(ConnectionState{ConnectionState::Kind::ready, "", 0, {}});
}

// The disconnected state is always reported, while the follow-up state only when retries are armed
// for this connection's generation.
void WsClientWrapper::note_ended(const ClientConnection& c, const std::string& transport_error) {
    const ConnectionEnd end = end_of(c, transport_error);
    report_state(ConnectionState{ConnectionState::Kind::disconnected, describe(end), 0, {}});
    ConnectionState next;
    {
        std::lock_guard<std::mutex> lock(reconnect->mutex);
        if (!reconnect->armed || c.generation != reconnect->generation || reconnect->stopping) return;
        const ReconnectPolicy::Decision decision = reconnect->policy.next(end);
        if (decision.kind == ReconnectPolicy::Decision::Kind::retry) {
            reconnect->due = ClientReconnect::Clock::now() + decision.delay;
            // The reconnect thread is started lazily, on the first retry that falls due, and then
            // reused.
            if (!reconnect->thread.joinable()) {
                reconnect->thread = std::thread(&WsClientWrapper::reconnect_loop, reconnect, weak_from_this());
            }
            next = ConnectionState{ConnectionState::Kind::reconnecting, "", decision.attempt, decision.delay};
        } else {
            reconnect->armed = false;
            const std::string why = decision.kind == ReconnectPolicy::Decision::Kind::attempts_exhausted
                                        ? "No connection after " + std::to_string(config.reconnect.max_attempts) +
                                              " attempts; last: " + describe(end)
                                        : describe(end);
            next = ConnectionState{ConnectionState::Kind::gave_up, why, 0, {}};
        }
    }
    report_state(next);
    // Waking the loop makes it recompute its wait against the new due time.
    reconnect->wake.notify_all();
}

// The loop holds the shared reconnect state but only a weak reference to the client, so a pending
// retry does not keep the client alive.
void WsClientWrapper::reconnect_loop(std::shared_ptr<ClientReconnect> state, std::weak_ptr<WsClientWrapper> weak) {
    name_current_thread("qv-reconnect");
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        if (!state->due) {
            state->wake.wait(lock);
            continue;
        }
        // Waits are re-checked at the loop head because a wake may be spurious or due may have
        // been reset or moved.
        if (ClientReconnect::Clock::now() < *state->due) {
            state->wake.wait_until(lock, *state->due);
            continue;
        }
        state->due.reset();
        const uint64_t generation = state->generation;
        const std::string uri = state->uri;
        // The generation and URI are copied first, and the mutex is released during the attempt so
        // that other threads calling note_ended, note_ready or stop_reconnecting can take it.
        lock.unlock();
        {
            // Only for the attempt: if this was the last reference, the
            // client is destroyed here, and the loop then sees `stopping`.
            std::shared_ptr<WsClientWrapper> client = weak.lock();
            if (client) client->attempt_reconnect(uri, generation);
        }
        lock.lock();
    }
}

// A failed attempt gives up only if its generation is still current and retries are still armed.
// Otherwise a newer connection or a stop has taken over, and nothing is reported.
void WsClientWrapper::attempt_reconnect(const std::string& uri, uint64_t generation) {
    try {
        open_connection(uri, {}, generation);
    } catch (const std::exception& e) {
        // The URI worked before, so this is not expected; give up rather
        // than retry what cannot change.
        log_line("Reconnect failed: ", e.what());
        {
            std::lock_guard<std::mutex> lock(reconnect->mutex);
            if (generation != reconnect->generation || !reconnect->armed) return;
            reconnect->armed = false;
        }
        report_state(ConnectionState{ConnectionState::Kind::gave_up, e.what(), 0, {}});
    }
}

}  // namespace net
}  // namespace Quorvane
