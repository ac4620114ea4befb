// Read-only counts of the server's tables, for monitoring and for tests that
// check nothing is left behind when connections end. Each count copies the
// connections out of the table and then asks each one, like every other
// server operation.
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

}  // namespace net
}  // namespace Quorvane
