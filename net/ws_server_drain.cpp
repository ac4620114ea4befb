// The graceful stop: the server stops taking new connections and leaves the
// cluster, finishes the work its connections have in flight, then stops.
#include <chrono>
#include <thread>

#include "core/exceptions.hpp"
#include "net/server_connection.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
// How often a drain looks whether the work in flight has finished: the
// counts live in each connection, not behind one event to wait on.
constexpr auto DRAIN_POLL = std::chrono::milliseconds(10);
}  // namespace

void WsServerWrapper::drain(uint32_t timeout_ms) {
    if (on_server_thread()) {
        throw LogicError("drain cannot be called from the server's own handlers.");
    }
    if (!draining_.exchange(true)) {
        std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
        if (server_thread && !stopping.load()) {
            stop_listening_on_loop();
        }
        if (router_) router_->server_stopping();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline && !stopping.load()) {
        bool busy = false;
        for (const ConnectionPtr& connection : all_connections()) {
            if (connection->pending_request_count() != 0 || connection->deferred.in_use() != 0 ||
                connection->streams.size() != 0) {
                busy = true;
                break;
            }
        }
        if (!busy) break;
        std::this_thread::sleep_for(DRAIN_POLL);
    }
    stop();
}

}  // namespace net
}  // namespace Quorvane
