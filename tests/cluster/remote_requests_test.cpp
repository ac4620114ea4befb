// Requests waiting for another node's answer: each ends exactly once, by
// its answer or by the failure that reaches it first.
#include <gtest/gtest.h>

#include <string>

#include "cluster/remote_requests.hpp"
#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {
namespace {

using Clock = RemoteRequests::Clock;

// Calls get(), so the future is spent afterwards; returns the exception's text, or "<answered>"
// when it holds a value, so a failed expectation shows how the request ended.
std::string error_text(std::future<Payload>& f) {
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<answered>";
}

// A zero wait never blocks: ready only if the request was already settled.
bool ready(std::future<Payload>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

TEST(RemoteRequests, AnAnswerCompletesOnlyItsOwnRequestAndOnlyOnce) {
    RemoteRequests table;
    // The second argument 0 gives no deadline, as the last test shows.
    auto first = table.add(1, 0);
    auto second = table.add(1, 0);
    EXPECT_NE(first.id, second.id);
    table.complete(second.id, Payload(7, {}));
    EXPECT_FALSE(ready(first.future));
    EXPECT_EQ(second.future.get(), Payload(7, {}));
    // Late news about a settled request changes nothing.
    table.fail(second.id, std::make_exception_ptr(RuntimeError("late")));
    table.complete(second.id, Payload(8, {}));
    // Only first is left: completing second removed it, so the later fail and complete found
    // nothing.
    EXPECT_EQ(table.size(), 1u);
}

TEST(RemoteRequests, NodeFailureEndsOnlyThatNodesRequests) {
    RemoteRequests table;
    auto to_one = table.add(1, 0);
    auto to_two = table.add(2, 0);
    table.fail_node(1, std::make_exception_ptr(RuntimeError("Client disconnected")));
    EXPECT_EQ(error_text(to_one.future), "Client disconnected");
    EXPECT_FALSE(ready(to_two.future));
    table.fail_all(std::make_exception_ptr(RuntimeError("Server is stopping")));
    EXPECT_EQ(error_text(to_two.future), "Server is stopping");
    EXPECT_EQ(table.size(), 0u);
}

TEST(RemoteRequests, DeadlinesFailInTheirOrderAndRequestsWithoutOneWait) {
    RemoteRequests table;
    const auto start = Clock::now();
    auto unlimited = table.add(1, 0);
    auto later = table.add(1, 60000);
    auto sooner = table.add(1, 1000);
    ASSERT_TRUE(table.next_deadline());
    EXPECT_LE(*table.next_deadline(), Clock::now() + std::chrono::milliseconds(1000));
    // The deadline is sooner's 1000 ms, counted from a clock reading taken inside add, between
    // start and this line.
    EXPECT_GE(*table.next_deadline(), start + std::chrono::milliseconds(1000));

    const auto timeout = std::make_exception_ptr(TimeoutError("Request timed out"));
    // At start no deadline has passed yet, so all three stay.
    table.fail_overdue(start, timeout);
    EXPECT_EQ(table.size(), 3u);
    // At start + 2 s only sooner's 1000 ms has passed; later's 60000 ms has not.
    table.fail_overdue(start + std::chrono::seconds(2), timeout);
    EXPECT_EQ(error_text(sooner.future), "Request timed out");
    EXPECT_FALSE(ready(later.future));
    // An answered request leaves the deadline order too.
    table.complete(later.id, Payload());
    // unlimited has no deadline, so none is left.
    EXPECT_FALSE(table.next_deadline());
    // Even a day later the request without a deadline keeps waiting.
    table.fail_overdue(start + std::chrono::hours(24), timeout);
    EXPECT_FALSE(ready(unlimited.future));
    EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace cluster
}  // namespace Quorvane
