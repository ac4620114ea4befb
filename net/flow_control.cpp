#include "net/flow_control.hpp"

#include <cstring>
#include <utility>

namespace Quorvane {
namespace net {

// The deleter of a counted message: gives back what was charged to it. The
// charge is read from the deleter stored with the message (std::get_deleter),
// so it grows as frames are packed in.
struct SendBudget::Release {
    std::shared_ptr<SendBudget> budget;
    std::size_t charged = 0;
    std::function<void()> freed;

    void operator()(FrameMessage* message) const {
        delete message;
        if (charged != 0) budget->release(charged);
        if (freed) freed();
    }
};

FramePtr SendBudget::new_message(const std::shared_ptr<SendBudget>& budget, FrameAllocator& allocator,
                                 std::size_t capacity) {
    return FramePtr(new FrameMessage(allocator.shared_from_this(), websocketpp::frame::opcode::binary, capacity),
                    Release{budget, 0, {}});
}

FramePtr SendBudget::new_message(const std::shared_ptr<SendBudget>& budget, FrameAllocator& allocator,
                                 std::size_t capacity, std::function<void()> on_freed) {
    return FramePtr(new FrameMessage(allocator.shared_from_this(), websocketpp::frame::opcode::binary, capacity),
                    Release{budget, 0, std::move(on_freed)});
}

FramePtr SendBudget::control_frame(const std::shared_ptr<SendBudget>& budget, FrameAllocator& allocator,
                                   websocketpp::frame::opcode::value opcode, const std::string& payload,
                                   const uint8_t* mask, std::function<void()> on_freed) {
    namespace frame = websocketpp::frame;
    // A control frame carries at most 125 bytes; a longer ping was refused
    // by the frame reader already.
    const std::string body = payload.substr(0, frame::limits::payload_size_basic);
    FramePtr message = new_message(budget, allocator, body.size(), std::move(on_freed));
    message->set_opcode(opcode);
    frame::basic_header header(opcode, body.size(), /*fin=*/true, /*mask=*/mask != nullptr);
    std::string& raw = message->get_raw_payload();
    raw = body;
    if (mask == nullptr) {
        message->set_header(frame::prepare_header(header, frame::extended_header(body.size())));
    } else {
        frame::masking_key_type key;
        std::memcpy(key.c, mask, 4);
        message->set_header(frame::prepare_header(header, frame::extended_header(body.size(), key.i)));
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(raw[i] ^ mask[i % 4]);
    }
    message->set_prepared(true);
    budget->charge(message, message->get_header().size() + raw.size());
    return message;
}

void SendBudget::charge(const FramePtr& message, std::size_t bytes) {
    if (Release* release = std::get_deleter<Release>(message)) {
        release->charged += bytes;
    } else {
        return;  // not a counted message: it gives nothing back, so it takes nothing
    }
    const std::size_t before = queued_.fetch_add(bytes);
    if (limit_ != 0 && before <= limit_ && before + bytes > limit_) {
        int64_t expected = 0;
        const int64_t now = Clock::now().time_since_epoch().count();
        over_since_.compare_exchange_strong(expected, now == 0 ? 1 : now);
    }
}

void SendBudget::release(std::size_t bytes) {
    const std::size_t before = queued_.fetch_sub(bytes);
    const std::size_t after = before - bytes;
    if (limit_ == 0 || before <= limit_ / 2) {
        return;
    }
    if (after <= limit_) {
        over_since_.store(0, std::memory_order_release);
        if (waiters_.load() != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            room_.notify_all();
        }
    }
    if (after <= limit_ / 2 && drain_wanted_.exchange(false)) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook.swap(drained_hook_);
        }
        if (hook) hook();
    }
}

SendBudget::Clock::duration SendBudget::time_over_limit() const {
    // A charge and a release racing at the limit may leave a stale mark, or
    // clear the mark of a budget that is over its limit again. The latter
    // would hide a stall for good (nothing more is charged or released while
    // the peer reads nothing), so the clock starts now instead.
    if (!over_limit()) return Clock::duration::zero();
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t since = over_since_.load(std::memory_order_acquire);
    if (since == 0) {
        over_since_.compare_exchange_strong(since, now == 0 ? 1 : now);
        return Clock::duration::zero();
    }
    return Clock::duration(now - since);
}

void SendBudget::when_drained(std::function<void()> hook) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drained_hook_ = std::move(hook);
    }
    drain_wanted_.store(true);
    // Drained before the request was in place: no release would call it.
    if (queued() <= limit_ / 2 && drain_wanted_.exchange(false)) {
        std::function<void()> now;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now.swap(drained_hook_);
        }
        if (now) now();
    }
}

bool SendBudget::wait_for_room(std::chrono::milliseconds timeout) {
    if (!over_limit()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_.fetch_add(1);
    const bool room = room_.wait_for(lock, timeout, [this] { return !over_limit(); });
    waiters_.fetch_sub(1);
    return room;
}

}  // namespace net
}  // namespace Quorvane
