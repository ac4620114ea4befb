// Read-only counts of the server's tables, for monitoring and for tests that
// check nothing is left behind when connections end. Each count copies the
// connections out of the table and then asks each one, like every other
// server operation.
#include <algorithm>

#include "net/server_connection.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

std::size_t WsServerWrapper::session_count() const {
    std::size_t total = 0;
    for (const ConnectionPtr& connection : all_connections()) {
        total += connection->is_established() ? 1 : 0;
    }
    return total;
}

std::size_t WsServerWrapper::stream_count() const {
    std::size_t total = 0;
    for (const ConnectionPtr& connection : all_connections()) {
        total += connection->streams.size();
    }
    return total;
}

std::size_t WsServerWrapper::pending_request_count() const {
    std::size_t total = 0;
    for (const ConnectionPtr& connection : all_connections()) {
        total += connection->pending_request_count();
    }
    return total;
}

std::size_t WsServerWrapper::deferred_request_count() const {
    std::size_t total = 0;
    for (const ConnectionPtr& connection : all_connections()) {
        total += connection->deferred.in_use();
    }
    return total;
}

ServerMetricsSnapshot WsServerWrapper::metrics() const {
    ServerMetricsSnapshot out;
    counters_->fill(out);
    out.connections_pending = counters_->pending.load(std::memory_order_relaxed);
    for (const ConnectionPtr& connection : all_connections()) {
        const ServerConnection::Kind kind = connection->kind();
        if (kind == ServerConnection::Kind::Authenticated) ++out.connections_authenticated;
        if (kind == ServerConnection::Kind::Anonymous) ++out.connections_anonymous;
        out.streams_open += connection->streams.size();
        out.deferred_requests += connection->deferred.in_use();
        const uint64_t queued = connection->send_budget->queued();
        out.send_queue_bytes += queued;
        out.send_queue_bytes_max = std::max(out.send_queue_bytes_max, queued);
        out.connections_paused += connection->reading_paused.load(std::memory_order_relaxed) ? 1 : 0;
    }
    out.draining = draining_.load();
    if (router_) {
        out.cluster = true;
        router_->fill_metrics(out);
    }
    return out;
}

}  // namespace net
}  // namespace Quorvane
