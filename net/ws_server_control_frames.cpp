// Frames that carry no message of their own: pings, pongs and continuation
// frames, counted against the message rate like data messages.
#include <chrono>

#include "net/frame_meter.hpp"
#include "net/server_connection.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;
}  // namespace

bool WsServerWrapper::admit_frame(const ConnectionPtr& connection, FrameBucket& before_hello) {
    bool allowed = true;
    switch (connection->kind()) {
    case ServerConnection::Kind::Closed:
        return false;
    case ServerConnection::Kind::Handshaking: {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        allowed = before_hello.take(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        break;
    }
    case ServerConnection::Kind::Authenticated:
    case ServerConnection::Kind::Anonymous:
        allowed = rate_limiter.check_message_rate(connection->limiter_id());
        if (allowed) rate_limiter.record_message(connection->limiter_id());
        break;
    }
    if (allowed) return true;
    // As for a data message past the rate: answers already queued leave
    // before the close.
    flush_now(*connection);
    close_quietly(connection->hdl, CLOSE_POLICY_VIOLATION, "Message rate limit exceeded");
    return false;
}

}  // namespace net
}  // namespace Quorvane
