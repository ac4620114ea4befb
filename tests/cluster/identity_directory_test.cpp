// The cluster view of who holds which identity: newest wins, only the
// exact claim is withdrawn, and the per-node fingerprints that heartbeats
// compare agree whenever two views hold the same claims.
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/identity_directory.hpp"

namespace Quorvane {
namespace cluster {
namespace {

Bytes id(uint8_t n) { return Bytes(32, n); }

TEST(IdentityDirectory, NewestClaimWinsAndReportsWhatItDisplaced) {
    IdentityDirectory d;
    bool taken = false;
    EXPECT_FALSE(d.claim(id(1), Claim{1, 100}, &taken));
    EXPECT_TRUE(taken);

    // Older, or equal: refused, nothing displaced.
    EXPECT_FALSE(d.claim(id(1), Claim{2, 99}, &taken));
    EXPECT_FALSE(taken);
    EXPECT_FALSE(d.claim(id(1), Claim{1, 100}, &taken));
    EXPECT_TRUE(taken);  // the same claim again is already there
    EXPECT_EQ(d.find(id(1)), std::optional<Claim>(Claim{1, 100}));

    auto displaced = d.claim(id(1), Claim{2, 101}, &taken);
    ASSERT_TRUE(displaced);
    EXPECT_TRUE(taken);
    EXPECT_EQ(displaced->identity, id(1));
    EXPECT_EQ(displaced->claim, (Claim{1, 100}));
    EXPECT_EQ(d.find(id(1)), std::optional<Claim>(Claim{2, 101}));
    EXPECT_EQ(d.summary(1), IdentityDirectory::Summary{});
    EXPECT_EQ(d.summary(2).claims, 1u);
}

TEST(IdentityDirectory, OnlyTheExactClaimIsWithdrawn) {
    IdentityDirectory d;
    d.claim(id(1), Claim{1, 100});
    d.claim(id(1), Claim{2, 200});
    // The displaced claim's late withdrawal must not remove the winner.
    EXPECT_FALSE(d.withdraw(id(1), Claim{1, 100}));
    EXPECT_FALSE(d.withdraw(id(1), Claim{2, 199}));
    EXPECT_EQ(d.find(id(1)), std::optional<Claim>(Claim{2, 200}));
    EXPECT_TRUE(d.withdraw(id(1), Claim{2, 200}));
    EXPECT_FALSE(d.find(id(1)));
    EXPECT_EQ(d.size(), 0u);
}

TEST(IdentityDirectory, FingerprintsAgreeForEqualClaimsWhateverTheOrder) {
    IdentityDirectory a, b;
    for (uint8_t n = 1; n <= 50; ++n) a.claim(id(n), Claim{7, 1000u + n});
    for (uint8_t n = 50; n >= 1; --n) b.claim(id(n), Claim{7, 1000u + n});
    EXPECT_EQ(a.summary(7), b.summary(7));
    EXPECT_EQ(a.summary(7).claims, 50u);

    // One different stamp, one missing claim: both show.
    IdentityDirectory c = a;
    c.withdraw(id(3), Claim{7, 1003});
    c.claim(id(3), Claim{7, 5000});
    EXPECT_EQ(c.summary(7).claims, 50u);
    EXPECT_NE(c.summary(7).digest, a.summary(7).digest);
    IdentityDirectory e = a;
    e.withdraw(id(9), Claim{7, 1009});
    EXPECT_NE(e.summary(7), a.summary(7));
    // Adding it back restores the fingerprint exactly.
    e.claim(id(9), Claim{7, 1009});
    EXPECT_EQ(e.summary(7), a.summary(7));
}

TEST(IdentityDirectory, ForgettingANodeDropsOnlyItsClaims) {
    IdentityDirectory d;
    d.claim(id(1), Claim{1, 10});
    d.claim(id(2), Claim{1, 11});
    d.claim(id(3), Claim{2, 12});
    EXPECT_EQ(d.count_except(1), 1u);
    EXPECT_EQ(d.count_except(2), 2u);
    EXPECT_EQ(d.forget_node(1), 2u);
    EXPECT_FALSE(d.find(id(1)));
    EXPECT_FALSE(d.find(id(2)));
    EXPECT_TRUE(d.find(id(3)));
    EXPECT_EQ(d.forget_node(1), 0u);
    EXPECT_EQ(d.size(), 1u);
}

TEST(IdentityDirectory, ReplacingANodesClaimsDropsTheUnlistedAndReportsDisplacedOnes) {
    IdentityDirectory d;
    d.claim(id(1), Claim{1, 10});  // node 1 no longer lists it
    d.claim(id(2), Claim{1, 11});  // listed again, same stamp
    d.claim(id(3), Claim{1, 12});  // listed with a newer stamp
    d.claim(id(4), Claim{2, 13});  // node 2's claim, older than node 1's listing
    d.claim(id(5), Claim{2, 99});  // node 2's claim, newer than node 1's listing

    const auto displaced = d.replace_node(1, {{id(2), 11}, {id(3), 20}, {id(4), 14}, {id(5), 50}});
    ASSERT_EQ(displaced.size(), 1u);
    EXPECT_EQ(displaced[0].identity, id(4));
    EXPECT_EQ(displaced[0].claim, (Claim{2, 13}));

    EXPECT_FALSE(d.find(id(1)));
    EXPECT_EQ(d.find(id(2)), std::optional<Claim>(Claim{1, 11}));
    EXPECT_EQ(d.find(id(3)), std::optional<Claim>(Claim{1, 20}));
    EXPECT_EQ(d.find(id(4)), std::optional<Claim>(Claim{1, 14}));
    EXPECT_EQ(d.find(id(5)), std::optional<Claim>(Claim{2, 99}));

    // The result is what a fresh view built from the same claims holds.
    IdentityDirectory fresh;
    fresh.claim(id(2), Claim{1, 11});
    fresh.claim(id(3), Claim{1, 20});
    fresh.claim(id(4), Claim{1, 14});
    EXPECT_EQ(d.summary(1), fresh.summary(1));
    auto listed = d.claims_of(1);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::pair<Bytes, Stamp>>{{id(2), 11}, {id(3), 20}, {id(4), 14}}));
}

TEST(IdentityDirectory, NextStampPassesEveryKnownClaim) {
    IdentityDirectory d;
    EXPECT_EQ(d.next_stamp(id(1), 500), 500u);
    // Another node's clock runs ahead: a later connection here still wins.
    d.claim(id(1), Claim{2, 9000});
    const Stamp next = d.next_stamp(id(1), 500);
    EXPECT_EQ(next, 9001u);
    EXPECT_TRUE(newer(Claim{1, next}, Claim{2, 9000}));
    EXPECT_EQ(d.next_stamp(id(1), 10000), 10000u);
}

}  // namespace
}  // namespace cluster
}  // namespace Quorvane
