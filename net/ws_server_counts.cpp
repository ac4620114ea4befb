// Read-only counts of the server's tables, for monitoring and for tests that
// check nothing is left behind when connections end. Each count takes one
// table lock at a time, like every other server operation.
#include <memory>
#include <vector>

#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

std::size_t WsServerWrapper::session_count() const {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    return authenticated_sessions.size() + anonymous_sessions.size();
}

std::size_t WsServerWrapper::stream_count() const {
    // Copy the tables out first: a table's own lock is never taken while
    // streams_mutex is held.
    std::vector<std::shared_ptr<StreamTable>> tables;
    {
        std::lock_guard<std::mutex> lock(streams_mutex);
        tables.reserve(streams.size());
        for (const auto& entry : streams) {
            tables.push_back(entry.second);
        }
    }
    std::size_t total = 0;
    for (const auto& table : tables) {
        total += table->size();
    }
    return total;
}

std::size_t WsServerWrapper::pending_request_count() const {
    std::lock_guard<std::mutex> lock(pending_mutex);
    std::size_t total = 0;
    for (const auto& connection : pending_requests) {
        total += connection.second.size();
    }
    return total;
}

}  // namespace net
}  // namespace Quorvane
