#pragma once
// What the server keeps beside each of the WebSocket library's connections
// (the library's per-connection base class, see server_library_config.hpp):
// a count of the frames read that carry no message of their own (pings,
// pongs and continuation frames), each charged once against the
// connection's message rate, and the connection's pong slot.
//
// The library hands whole messages to the application and answers pings by
// itself, so a peer could otherwise make it parse endless empty
// continuation frames or queue a pong for every ping at no cost to itself.
// Used on the endpoint's event-loop thread alone.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/frame_scanner.hpp"
#include "net/pong_slot.hpp"

namespace Quorvane {
namespace net {

// A token bucket like the rate limiter's per connection, for a connection
// that has none there yet (before its hello).
class FrameBucket {
public:
    // `per_second` 0 = no limit; `burst` 0 = per_second.
    void configure(uint32_t per_second, uint32_t burst) {
        per_second_ = per_second;
        capacity_ = burst != 0 ? burst : per_second;
        tokens_ = static_cast<double>(capacity_);
    }

    // Takes one token at `now_us`; false when none is left.
    bool take(int64_t now_us) {
        if (per_second_ == 0) return true;
        if (last_us_ != 0 && now_us > last_us_) {
            tokens_ += static_cast<double>(now_us - last_us_) * per_second_ / 1e6;
            if (tokens_ > capacity_) tokens_ = capacity_;
        }
        last_us_ = now_us;
        if (tokens_ < 1.0) return false;
        tokens_ -= 1.0;
        return true;
    }

private:
    uint32_t per_second_ = 0;
    uint32_t capacity_ = 0;
    double tokens_ = 0.0;
    int64_t last_us_ = 0;
};

class FrameMeter {
public:
    // Told of each counted frame; returns false to stop counting (the
    // connection is being closed).
    using CountFn = std::function<bool()>;

    // Counting starts once the server has a connection to charge.
    void set_counter(CountFn count) { count_ = std::move(count); }

    // The bytes the library's frame reader has just consumed, in stream order.
    void consumed(const uint8_t* data, std::size_t size) {
        scanner_.scan(data, size, [this](const FrameHeader& header) {
            if (!counts(header.opcode) || !count_) return;
            ++counted_;
            if (!count_()) count_ = nullptr;
        });
    }

    static bool counts(uint8_t opcode) {
        return opcode == FrameScanner::OP_PING || opcode == FrameScanner::OP_PONG ||
               opcode == FrameScanner::OP_CONTINUATION;
    }

    uint64_t frames() const { return scanner_.frames(); }
    uint64_t counted() const { return counted_; }

    FrameBucket before_hello;
    PongSlot pongs;

private:
    FrameScanner scanner_;
    CountFn count_;
    uint64_t counted_ = 0;
};

// The WebSocket library's configuration `Base` with a FrameMeter beside
// every connection (as the connection's base class).
template <typename Base>
struct MeteredConfig : Base {
    typedef MeteredConfig type;
    typedef Base base;
    typedef FrameMeter connection_base;
};

}  // namespace net
}  // namespace Quorvane
