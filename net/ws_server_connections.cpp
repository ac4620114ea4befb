// Admission of new connections, the table of connections, and the one
// teardown every connection goes through when it closes or the server stops.
#include <algorithm>
#include <ctime>

#include "net/server_connection.hpp"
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

WsServerWrapper::ConnectionPtr WsServerWrapper::find_connection(const connection_hdl& hdl) const {
    std::lock_guard<std::mutex> lock(connections_mutex);
    auto it = connections.find(hdl);
    return it == connections.end() ? nullptr : it->second;
}

std::vector<WsServerWrapper::ConnectionPtr> WsServerWrapper::all_connections() const {
    std::vector<ConnectionPtr> all;
    std::lock_guard<std::mutex> lock(connections_mutex);
    all.reserve(connections.size());
    for (const auto& entry : connections) {
        all.push_back(entry.second);
    }
    return all;
}

bool WsServerWrapper::admit_accepted(const connection_hdl& hdl, const std::string& address) {
    if (stopping.load() || draining_.load()) {
        counters_->refuse(Refusal::stopping);
        return false;
    }
    // The connection rate is counted at accept: a peer that opens
    // connections and never upgrades them is held to it as well. One
    // connection over the rate per address at a time goes on to its upgrade,
    // to be refused there with the reason; the others are closed now.
    if (config.rate_limit.enabled) {
        if (!rate_limiter.check_connection_rate(address)) {
            counters_->refuse(Refusal::connection_rate);
            if (!rate_refusals.enter(hdl, address)) return false;
            if (pending.enter(hdl, address)) {
                counters_->pending.store(pending.total(), std::memory_order_relaxed);
                return true;
            }
            rate_refusals.leave(hdl);
            return false;
        }
        rate_limiter.record_connection(address);
    }
    if (!pending.enter(hdl, address)) {
        counters_->refuse(Refusal::pending_limit);
        return false;
    }
    counters_->pending.store(pending.total(), std::memory_order_relaxed);
    counters_->accepted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void WsServerWrapper::mark_admitted(const connection_hdl& hdl) { leave_pending(hdl); }

void WsServerWrapper::leave_pending(const connection_hdl& hdl) {
    pending.leave(hdl);
    rate_refusals.leave(hdl);
    counters_->pending.store(pending.total(), std::memory_order_relaxed);
}

void WsServerWrapper::set_pending_bounds(uint64_t descriptor_limit) {
    const auto& limits = config.connection_limits;
    if (!limits.enabled) {
        pending.set_bounds(0, 0);
        return;
    }
    uint64_t total = limits.max_pending_total;
    if (descriptor_limit != 0) {
        const uint64_t quarter = std::max<uint64_t>(descriptor_limit / 4, 1);
        total = total == 0 ? quarter : std::min(total, quarter);
    }
    pending.set_bounds(static_cast<std::size_t>(total), limits.max_pending_per_ip);
}

void WsServerWrapper::on_open(connection_hdl hdl) {
    if (stopping.load()) {
        // Finished its opening handshake after stop began: nothing would
        // ever close it, and the event loop could not end.
        close_quietly(hdl, CLOSE_GOING_AWAY, "Server shutdown");
        return;
    }
    // The connection rate was checked when the connection was accepted.
    if (rate_refusals.leave(hdl)) {
        close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Connection rate limit exceeded");
        return;
    }
    std::string ip = address_key(hdl);

    const auto& limits = config.connection_limits;
    if (limits.enabled && limits.max_total != 0 && rate_limiter.active_total() >= limits.max_total) {
        counters_->refuse(Refusal::max_connections);
        close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Max connections reached");
        return;
    }

    ConnectionPtr connection = new_connection(hdl, std::move(ip));
    if (config.timeouts.enabled && config.timeouts.handshake_ms != 0) {
        connection->handshake_started_ms = now_ms();
    }
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        connections[hdl] = std::move(connection);
    }

    if (on_open_callback) {
        on_open_callback(hdl);
    }
}

void WsServerWrapper::on_close(connection_hdl hdl) {
    // Before clean-up, so the callback can still read the identity. A
    // callback that throws still gets its connection cleaned up (else its
    // limiter slot would stay taken for good); its error is reported after.
    std::exception_ptr callback_error;
    if (on_close_callback) {
        try {
            on_close_callback(hdl);
        } catch (...) {
            callback_error = std::current_exception();
        }
    }
    if (ConnectionPtr connection = find_connection(hdl)) {
        // During stop the close handshakes may complete before stop's caller
        // fails the remaining requests; either way a request pending across
        // a stop ends with the stop's error.
        retire(connection, stopping.load() ? stopping_error : disconnected_error);
    }
    if (callback_error) {
        std::rethrow_exception(callback_error);
    }
}

void WsServerWrapper::retire(const ConnectionPtr& connection, const std::exception_ptr& error) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        auto it = connections.find(connection->hdl);
        if (it != connections.end() && it->second == connection) {
            connections.erase(it);
        }
    }
    const std::optional<ServerConnection::Registration> registration = connection->retire(error);
    if (!registration) {
        return;  // never established, or retired before
    }
    rate_limiter.unregister_connection(registration->limiter_id, connection->address);
    if (!registration->identity) {
        return;
    }
    IdentityRoutes::Removal removal;
    {
        std::lock_guard<std::mutex> lock(routes_mutex);
        // A newer connection with the same identity keeps its route, and a
        // route already released for a newer connection elsewhere is gone.
        // When this one carried the route, it moves to the newest
        // connection of the identity still open.
        removal = identity_routes.remove(registration->identity->data, connection->hdl);
    }
    if (!removal.held_route || !router_) return;
    if (removal.successor) {
        // Claimed anew for the remaining connection, which other servers
        // then route to as to any newer connection.
        router_->identity_routed(*registration->identity, *removal.successor);
    } else {
        router_->identity_unrouted(*registration->identity, connection->hdl);
    }
}

void WsServerWrapper::retire_all(const std::exception_ptr& error) {
    for (const ConnectionPtr& connection : all_connections()) {
        retire(connection, error);
    }
    if (router_) router_->server_stopping();
}

}  // namespace net
}  // namespace Quorvane
