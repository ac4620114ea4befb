// The periodic sweep on the server thread: closes idle connections and
// unfinished handshakes, fails overdue requests and lets the rate limiter
// drop stale state.
#include <chrono>

#include "net/server_connection.hpp"
#include "net/test_hooks.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;
}  // namespace

void WsServerWrapper::on_timeout_timer() {
    if (stopping.load()) {
        return;
    }
    check_timeouts();
    // One period after this sweep ended, not after it began.
    schedule_timeout_check();
}

void WsServerWrapper::check_timeouts() {
    const int64_t now = now_ms();
    const auto steady_now = RequestTable::Clock::now();
    const auto& timeouts = config.timeouts;
    const auto& limits = config.message_limits;
    const std::chrono::milliseconds stall_limit(limits.enabled ? limits.send_stall_ms : 0);

    for (const ConnectionPtr& connection : all_connections()) {
        const ServerConnection::Kind kind = connection->kind();
        if (kind == ServerConnection::Kind::Handshaking) {
            const int64_t started = connection->handshake_started_ms;
            if (timeouts.handshake_ms != 0 && started != 0 &&
                now - started > static_cast<int64_t>(timeouts.handshake_ms)) {
                counters_->handshake(HandshakeOutcome::timeout);
                close_quietly(connection->hdl, CLOSE_POLICY_VIOLATION, "Handshake timeout");
                connection->handshake_started_ms = 0;
            }
            continue;
        }
        if (kind == ServerConnection::Kind::Closed) {
            continue;
        }
        const int64_t last = connection->last_activity_ms;
        // While a stream's reader holds reading paused, the peer's silence
        // cannot be told from the server not reading.
        if (timeouts.idle_ms != 0 && last > 0 && connection->stream_pauses == 0 &&
            now - last > static_cast<int64_t>(timeouts.idle_ms)) {
            // The connection is retired once this close completes; frames
            // already queued for it go out first.
            test_hooks::run(test_hooks::before_idle_close, connection->hdl);
            flush_now(*connection);
            close_quietly(connection->hdl, CLOSE_POLICY_VIOLATION, "Idle timeout");
        }
        if (stall_limit != std::chrono::milliseconds::zero() &&
            connection->send_budget->time_over_limit() > stall_limit) {
            close_for_send_limit(connection, "Send stalled");
            continue;
        }
        connection->expire_requests(steady_now, timeout_error);
    }

    rate_limiter.cleanup();
}

}  // namespace net
}  // namespace Quorvane
