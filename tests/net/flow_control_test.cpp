// The send budget: what a connection's queued frames charge to it, what they
// give back once the WebSocket library lets them go, and the waits and hooks
// built on that count; and the batches the frame queue packs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/flow_control.hpp"
#include "net/sealed_frame.hpp"

namespace Quorvane {
namespace {

using net::FramePtr;
using net::FrameQueue;
using net::SealedFrame;
using net::SendBudget;

SealedFrame small_frame(std::size_t bytes) {
    SealedFrame frame;
    frame.small.assign(bytes, 'x');
    return frame;
}

struct Queue {
    explicit Queue(std::size_t limit)
        : budget(std::make_shared<SendBudget>(limit)),
          queue(std::make_shared<net::FrameAllocator>(), budget) {}

    void append(std::size_t bytes, int times = 1) {
        for (int i = 0; i < times; ++i) {
            SealedFrame frame = small_frame(bytes);
            queue.append(frame);
        }
    }
    std::vector<FramePtr> take() {
        std::vector<FramePtr> out;
        queue.take(out);
        return out;
    }

    std::shared_ptr<SendBudget> budget;
    FrameQueue queue;
};

TEST(SendBudget, QueuedBytesAreChargedUntilTheLastHolderLetsGo) {
    Queue q(0);
    q.append(1000, 3);
    EXPECT_EQ(q.budget->queued(), 3000u);
    std::vector<FramePtr> taken = q.take();
    ASSERT_EQ(taken.size(), 1u);  // one batch
    // Handed on (to the library, in the endpoints): still not written.
    FramePtr in_flight = taken[0];
    taken.clear();
    EXPECT_EQ(q.budget->queued(), 3000u);
    in_flight.reset();
    EXPECT_EQ(q.budget->queued(), 0u);
    EXPECT_FALSE(q.budget->over_limit()) << "no limit: never over";
}

TEST(SendBudget, LimitHardCapAndDrainHook) {
    Queue q(10000);
    q.append(4000, 2);
    EXPECT_FALSE(q.budget->over_limit());
    q.append(4000, 1);
    EXPECT_TRUE(q.budget->over_limit());
    EXPECT_FALSE(q.budget->over_hard_cap());
    q.append(4000, 3);
    EXPECT_TRUE(q.budget->over_hard_cap());

    std::atomic<int> drained{0};
    q.budget->when_drained([&] { ++drained; });
    EXPECT_EQ(drained.load(), 0);
    std::vector<FramePtr> taken = q.take();
    taken.clear();  // everything written
    EXPECT_EQ(drained.load(), 1);
    // Already drained: the hook runs at once, and only once per request.
    q.budget->when_drained([&] { ++drained; });
    EXPECT_EQ(drained.load(), 2);
    q.append(4000, 4);
    q.take().clear();
    EXPECT_EQ(drained.load(), 2);
}

TEST(SendBudget, WaitForRoomEndsWhenBytesAreWrittenOrTheTimeRunsOut) {
    Queue q(1000);
    q.append(2000);
    EXPECT_FALSE(q.budget->wait_for_room(std::chrono::milliseconds(20)));
    std::vector<FramePtr> taken = q.take();
    std::thread writer([&taken] { taken.clear(); });
    EXPECT_TRUE(q.budget->wait_for_room(std::chrono::seconds(10)));
    writer.join();
}

TEST(FrameQueue, ABatchNeverOutgrowsItsReservation) {
    Queue q(0);
    // Fill a batch to just below the point where it closes, then add the
    // largest small frame there is: a client's, with length and mask.
    const std::size_t largest = FrameQueue::SMALL_FRAME_BYTES + FrameQueue::SMALL_HEADER_BYTES;
    q.append(largest, 14);
    q.append(FrameQueue::BATCH_BYTES - FrameQueue::SMALL_FRAME_BYTES - 14 * largest);
    q.append(largest);
    for (const FramePtr& batch : q.take()) {
        EXPECT_LE(batch->get_payload().size(), FrameQueue::BATCH_BYTES);
    }
}

TEST(SendBudgetControlFrames, APongIsChargedUntilFreedAndThenTellsItsOwner) {
    auto budget = std::make_shared<SendBudget>(100);
    auto allocator = std::make_shared<net::FrameAllocator>();
    int freed = 0;
    const uint8_t mask[4] = {1, 2, 3, 4};
    struct Case {
        const uint8_t* mask;
        std::size_t header;
    };
    for (const Case& c : {Case{nullptr, 2}, Case{mask, 6}}) {
        FramePtr pong = SendBudget::control_frame(budget, *allocator, websocketpp::frame::opcode::pong,
                                                  std::string(200, 'p'), c.mask, [&freed] { ++freed; });
        // A control frame carries at most 125 bytes.
        EXPECT_EQ(pong->get_header().size(), c.header);
        EXPECT_EQ(pong->get_payload().size(), 125u);
        EXPECT_EQ(static_cast<uint8_t>(pong->get_header()[0]), 0x8A) << "a final pong";
        EXPECT_EQ(budget->queued(), c.header + 125);
        EXPECT_TRUE(budget->over_limit()) << "a pong meets the send limit like any frame";
        const int before = freed;
        pong.reset();
        EXPECT_EQ(budget->queued(), 0u);
        EXPECT_EQ(freed, before + 1);
    }
}

}  // namespace
}  // namespace Quorvane
