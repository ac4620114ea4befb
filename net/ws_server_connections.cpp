// Admission of new connections, clean-up of closed ones, and the part of
// stop that fails pending requests and drops the sessions.
#include <ctime>

#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
constexpr uint16_t CLOSE_GOING_AWAY = 1001;
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;
}  // namespace

int64_t WsServerWrapper::now_ms() {
    // Read for every message (idle tracking), where millisecond accuracy is
    // plenty: the coarse monotonic clock (a few milliseconds' resolution) is
    // several times cheaper than the precise one.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void WsServerWrapper::set_on_open_callback(ConnectionCallback callback) {
    on_open_callback = std::move(callback);
}

void WsServerWrapper::set_on_close_callback(ConnectionCallback callback) {
    on_close_callback = std::move(callback);
}

void WsServerWrapper::on_open(connection_hdl hdl) {
    if (stopping.load()) {
        // Finished its opening handshake after stop began: nothing would
        // ever close it, and the event loop could not end.
        close_quietly(hdl, CLOSE_GOING_AWAY, "Server shutdown");
        return;
    }
    const std::string ip = address_key(hdl);

    if (config.rate_limit.enabled) {
        if (!rate_limiter.check_connection_rate(ip)) {
            close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Connection rate limit exceeded");
            return;
        }
        rate_limiter.record_connection(ip);
    }

    const auto& limits = config.connection_limits;
    if (limits.enabled && limits.max_total != 0 && rate_limiter.active_total() >= limits.max_total) {
        close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Max connections reached");
        return;
    }

    if (config.timeouts.enabled && config.timeouts.handshake_ms != 0) {
        std::lock_guard<std::mutex> lock(handshake_mutex);
        handshake_starts[hdl] = now_ms();
    }

    if (on_open_callback) {
        on_open_callback(hdl);
    }
}

void WsServerWrapper::on_close(connection_hdl hdl) {
    // Before clean-up, so the callback can still read the identity.
    if (on_close_callback) {
        on_close_callback(hdl);
    }

    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        for (auto* table : {&authenticated_sessions, &anonymous_sessions}) {
            auto it = table->find(hdl);
            if (it != table->end()) {
                rate_limiter.unregister_connection(it->second.conn_id, it->second.ip);
                table->erase(it);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(streams_mutex);
        streams.erase(hdl);
    }
    std::optional<PublicKey> unrouted;
    {
        std::lock_guard<std::mutex> lock(identities_mutex);
        auto it = connection_identities.find(hdl);
        if (it != connection_identities.end()) {
            // A newer connection with the same identity keeps its route.
            auto route = identity_connections.find(it->second);
            if (route != identity_connections.end() && !HdlLess()(route->second, hdl) &&
                !HdlLess()(hdl, route->second)) {
                identity_connections.erase(route);
                if (router_) unrouted = PublicKey{it->second};
            }
            connection_identities.erase(it);
        }
    }
    if (unrouted) router_->identity_unrouted(*unrouted, hdl);
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        auto it = pending_requests.find(hdl);
        if (it != pending_requests.end()) {
            // During stop the close handshakes may complete before stop's
            // caller fails the remaining requests; either way a request
            // pending across a stop ends with the stop's error.
            const std::exception_ptr& error = stopping.load() ? stopping_error : disconnected_error;
            for (auto& request : it->second) {
                request.second.set_exception(error);
            }
            pending_requests.erase(it);
        }
        request_deadlines.erase(hdl);
    }
    {
        std::lock_guard<std::mutex> lock(handshake_mutex);
        handshake_starts.erase(hdl);
    }
}

void WsServerWrapper::fail_pending_and_close_sessions() {
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        for (auto& connection : pending_requests) {
            for (auto& request : connection.second) {
                request.second.set_exception(stopping_error);
            }
        }
        pending_requests.clear();
        request_deadlines.clear();
    }
    {
        // The connections themselves are closed (1001 "Server shutdown") on
        // the server thread, which owns the library's connection state. The
        // limiter is not told: the later on_close of these connections finds
        // no session.
        std::lock_guard<std::mutex> lock(sessions_mutex);
        authenticated_sessions.clear();
        anonymous_sessions.clear();
    }
    {
        std::lock_guard<std::mutex> lock(identities_mutex);
        identity_connections.clear();
        connection_identities.clear();
    }
    if (router_) router_->server_stopping();
}

}  // namespace net
}  // namespace Quorvane
