#pragma once
// How long the server stops accepting when the process has no descriptor
// left for a new connection. Retrying at once would spin the event loop at a
// full core on a kernel queue it cannot drain; a short pause that grows while
// the shortage lasts lets closing connections give descriptors back.
#include <algorithm>
#include <cstdint>

namespace Quorvane {
namespace net {

class AcceptBackoff {
public:
    static constexpr int64_t FIRST_MS = 10;
    static constexpr int64_t MAX_MS = 1000;

    // The pause after one more failure in a row: 10 ms, doubling up to 1 s.
    int64_t next_pause_ms() {
        pause_ms_ = pause_ms_ == 0 ? FIRST_MS : std::min(pause_ms_ * 2, MAX_MS);
        return pause_ms_;
    }
    // An accept worked: the next shortage starts from the shortest pause.
    void reset() { pause_ms_ = 0; }

private:
    int64_t pause_ms_ = 0;
};

}  // namespace net
}  // namespace Quorvane
