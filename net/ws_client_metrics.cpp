// The client's metrics snapshot.
#include "net/client_connection.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace net {

// A live ready connection wins over whatever state was last reported. Each atomic is loaded
// relaxed and on its own, so state and reconnects may come from slightly different moments.
ClientMetricsSnapshot WsClientWrapper::metrics() const {
    ClientMetricsSnapshot out;
    if (ready_connection()) {
        out.state = "connected";
    } else if (last_state_.load(std::memory_order_relaxed) == static_cast<int>(ConnectionState::Kind::reconnecting)) {
        out.state = "reconnecting";
    } else {
        out.state = "disconnected";
    }
    out.reconnects = reconnects_.load(std::memory_order_relaxed);
    out.requests = outcomes_of(request_meter_);
    out.request_latency = request_meter_.latency.snapshot();
    return out;
}

}  // namespace net
}  // namespace Quorvane
