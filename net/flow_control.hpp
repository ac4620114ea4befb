#pragma once
// How many bytes one connection has sealed and not yet seen written to its
// socket, and what follows from that number.
//
// Every frame message a connection queues is charged to its SendBudget as
// bytes are packed into it, and the message gives them back when it is
// freed: the WebSocket library frees a message once its write has completed
// (or the connection is gone), so the count covers our own queue and the
// library's alike, and the release is the one completion signal the library
// offers. No timer and no polling are involved.
//
// The server pauses reading from a connection above its limit and resumes it
// when the count falls back to half the limit (the drained hook); a client's
// sending threads wait for room. Thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <websocketpp/frame.hpp>

#include "net/frame_message.hpp"

namespace Quorvane {
namespace net {

class SendBudget {
public:
    using Clock = std::chrono::steady_clock;

    // `limit` in bytes; 0 = no limit (nothing is ever over it).
    explicit SendBudget(std::size_t limit) : limit_(limit) {}

    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t queued() const { return queued_.load(); }
    bool over_limit() const { return limit_ != 0 && queued() > limit_; }
    // Twice the limit: what a server allows its application before it closes
    // the connection.
    bool over_hard_cap() const { return limit_ != 0 && queued() > 2 * limit_; }
    // How long the count has been above the limit without a break (zero when
    // it is not).
    Clock::duration time_over_limit() const;

    // Adds `bytes` to the count and to what `message` gives back when freed.
    // `message` must come from new_message.
    void charge(const FramePtr& message, std::size_t bytes);
    // A message for a frame or a batch of frames whose release gives its
    // charge back to `budget`.
    static FramePtr new_message(const std::shared_ptr<SendBudget>& budget, FrameAllocator& allocator,
                                std::size_t capacity);
    // The same, calling `on_freed` once the message has been freed and its
    // charge given back (where the library frees it, or where the last
    // reference goes).
    static FramePtr new_message(const std::shared_ptr<SendBudget>& budget, FrameAllocator& allocator,
                                std::size_t capacity, std::function<void()> on_freed);
    // A control frame (a pong) from `opcode` and `payload`, charged to
    // `budget` until written; `mask` as for sealed frames (nullptr for a
    // server's frames). `on_freed` as above.
    static FramePtr control_frame(const std::shared_ptr<SendBudget>& budget, FrameAllocator& allocator,
                                  websocketpp::frame::opcode::value opcode, const std::string& payload,
                                  const uint8_t* mask, std::function<void()> on_freed);

    // Calls `hook` (once, from the thread that frees the message) when the
    // count next falls to half the limit or below; at once when it already
    // is. Replaces an earlier request.
    void when_drained(std::function<void()> hook);

    // Waits while the count is above the limit, at most `timeout`. Returns
    // whether there is room.
    bool wait_for_room(std::chrono::milliseconds timeout);

private:
    struct Release;
    void release(std::size_t bytes);

    const std::size_t limit_;
    std::atomic<std::size_t> queued_{0};
    mutable std::atomic<int64_t> over_since_{0};  // Clock ticks since epoch; 0 = not over
    std::atomic<bool> drain_wanted_{false};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;  // guards the hook; the waiters' condition
    std::condition_variable room_;
    std::function<void()> drained_hook_;
};

}  // namespace net
}  // namespace Quorvane
