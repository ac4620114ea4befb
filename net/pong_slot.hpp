#pragma once
// The one pong a connection may have waiting. A peer may send pings faster
// than it reads, and the WebSocket protocol asks for an answer to the most
// recent ping only, so a connection keeps at most one pong in the WebSocket
// library's send queue; a ping that arrives meanwhile only replaces the
// payload to answer next, which goes out once the waiting pong has been
// written. A flood of pings thus holds one pong and one payload (at most 125
// bytes), however fast it comes. Used on the endpoint's event-loop thread
// alone.
#include <optional>
#include <string>

namespace Quorvane {
namespace net {

class PongSlot {
public:
    // A ping with `payload` arrived. True when its pong is to be sent now
    // (nothing waits); otherwise the payload is kept, replacing an older one.
    bool ping(const std::string& payload) {
        if (!waiting_) {
            waiting_ = true;
            return true;
        }
        next_ = payload;
        return false;
    }

    // The waiting pong has been written, or dropped. Returns the payload to
    // answer now, if a ping came meanwhile; its pong then waits in turn.
    std::optional<std::string> written() {
        waiting_ = next_.has_value();
        std::optional<std::string> next;
        next.swap(next_);
        return next;
    }

    bool waiting() const { return waiting_; }

private:
    bool waiting_ = false;
    std::optional<std::string> next_;
};

}  // namespace net
}  // namespace Quorvane
