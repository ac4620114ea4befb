// The bookkeeping of connections accepted and not yet past the handshake,
// and the pause after an accept that found no descriptor.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/accept_backoff.hpp"
#include "net/pending_admission.hpp"

namespace Quorvane {
namespace {

using net::AcceptBackoff;
using net::PendingAdmission;

struct Handles {
    std::vector<std::shared_ptr<int>> owners;
    websocketpp::connection_hdl next() {
        owners.push_back(std::make_shared<int>(0));
        return owners.back();
    }
};

TEST(PendingAdmission, BoundsTheTotalAndEachAddress) {
    Handles h;
    PendingAdmission pending;
    pending.set_bounds(3, 2);
    const auto a1 = h.next(), a2 = h.next(), a3 = h.next(), b1 = h.next(), c1 = h.next();
    EXPECT_TRUE(pending.enter(a1, "a"));
    EXPECT_TRUE(pending.enter(a2, "a"));
    EXPECT_FALSE(pending.enter(a3, "a"));  // past the address's bound
    EXPECT_TRUE(pending.enter(b1, "b"));
    EXPECT_FALSE(pending.enter(c1, "c"));  // past the total
    EXPECT_EQ(pending.total(), 3u);
    EXPECT_EQ(pending.of_address("a"), 2u);
    EXPECT_EQ(pending.of_address("c"), 0u);

    // Admitted or closed, a connection gives its place back, once.
    pending.leave(a1);
    pending.leave(a1);
    pending.leave(a3);  // never entered
    EXPECT_EQ(pending.total(), 2u);
    EXPECT_EQ(pending.of_address("a"), 1u);
    EXPECT_TRUE(pending.enter(a3, "a"));
    pending.leave(a2);
    pending.leave(a3);
    pending.leave(b1);
    EXPECT_EQ(pending.total(), 0u);
    EXPECT_EQ(pending.of_address("a"), 0u);
}

TEST(PendingAdmission, ZeroBoundsAdmitEverything) {
    Handles h;
    PendingAdmission pending;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(pending.enter(h.next(), "a"));
    EXPECT_EQ(pending.of_address("a"), 100u);
}

TEST(AcceptBackoff, GrowsToItsMaximumAndStartsOverAfterAnAccept) {
    AcceptBackoff backoff;
    std::vector<int64_t> pauses;
    for (int i = 0; i < 9; ++i) pauses.push_back(backoff.next_pause_ms());
    EXPECT_EQ(pauses, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
    backoff.reset();
    EXPECT_EQ(backoff.next_pause_ms(), 10);
}

}  // namespace
}  // namespace Quorvane
