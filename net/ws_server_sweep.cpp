// The periodic sweep on the server thread: closes idle connections and
// unfinished handshakes, fails overdue requests and lets the rate limiter
// drop stale state.
#include <vector>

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
    const auto& timeouts = config.timeouts;

    if (timeouts.idle_ms != 0) {
        std::vector<connection_hdl> idle;
        {
            std::lock_guard<std::mutex> lock(sessions_mutex);
            for (const auto* table : {&authenticated_sessions, &anonymous_sessions}) {
                for (const auto& entry : *table) {
                    const int64_t last = entry.second.last_activity_ms;
                    if (last > 0 && now - last > static_cast<int64_t>(timeouts.idle_ms)) {
                        idle.push_back(entry.first);
                    }
                }
            }
        }
        // on_close removes the sessions once these closes complete.
        for (const auto& hdl : idle) {
            close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Idle timeout");
        }
    }

    if (timeouts.handshake_ms != 0) {
        std::lock_guard<std::mutex> lock(handshake_mutex);
        for (auto it = handshake_starts.begin(); it != handshake_starts.end();) {
            if (now - it->second > static_cast<int64_t>(timeouts.handshake_ms)) {
                close_quietly(it->first, CLOSE_POLICY_VIOLATION, "Handshake timeout");
                it = handshake_starts.erase(it);
            } else {
                ++it;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        if (!request_deadlines.empty()) {
            const auto steady_now = std::chrono::steady_clock::now();
            for (auto conn = request_deadlines.begin(); conn != request_deadlines.end();) {
                auto pending = pending_requests.find(conn->first);
                for (auto deadline = conn->second.begin(); deadline != conn->second.end();) {
                    if (deadline->second > steady_now) {
                        ++deadline;
                        continue;
                    }
                    if (pending != pending_requests.end()) {
                        auto request = pending->second.find(deadline->first);
                        if (request != pending->second.end()) {
                            request->second.set_exception(timeout_error);
                            pending->second.erase(request);
                        }
                    }
                    deadline = conn->second.erase(deadline);
                }
                conn = conn->second.empty() ? request_deadlines.erase(conn) : std::next(conn);
            }
        }
    }

    rate_limiter.cleanup();
}

}  // namespace net
}  // namespace Quorvane
