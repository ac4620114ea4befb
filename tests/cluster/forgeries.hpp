#pragma once
// What a bus user without the cluster key publishes to deceive the nodes,
// as the cluster's own messages would read in the clear, and the checks
// that none of it took: for a pair of nodes a and b with member x on a and
// y on b (TwoNodes, or the in-memory pair).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/bus_messages.hpp"
#include "cluster_fixture.hpp"

namespace Quorvane {
namespace clustertest {

constexpr cluster::NodeId kForger = 0x0BADC0DE;

// A broadcast "from" another node, which every client would get.
inline Bytes forged_broadcast() {
    return cluster::encode(cluster::Broadcast{kForger, e2e::text_payload(1, "forged")});
}

// A claim of `identity` newer than any real one: it would take the route.
inline Bytes forged_claim(const PublicKey& identity) {
    return cluster::encode(
        cluster::Presence{kForger, {cluster::PresenceChange{identity.data, ~uint64_t{0} >> 1, true}}});
}

// Once each node has handled the forgeries: both still route x on a and y
// on b, and the next broadcast and send reach the members as sent.
template <typename Pair>
void expect_nothing_forged_took(Pair& p) {
    // Each node handles its bus messages in order, so once these answers
    // are back it has handled everything the bus took before.
    EXPECT_EQ(echo(p.a.server(), p.y.key(), "after"), "y:after");
    EXPECT_EQ(echo(p.b.server(), p.x.key(), "after"), "x:after");
    EXPECT_EQ(p.a.router->holder_of(p.x.key()), std::optional<std::string>("a"));
    EXPECT_EQ(p.b.router->holder_of(p.x.key()), std::optional<std::string>("a"));
    EXPECT_EQ(p.a.router->nodes(), (std::vector<std::string>{"a", "b"}));
    // The first broadcast x and y get after the forged one is the real one.
    EXPECT_EQ(p.b.server().broadcast_to_identities(e2e::text_payload(1, "real")), 2u);
    EXPECT_EQ(p.x.got.take(), std::optional<std::string>("real"));
    EXPECT_EQ(p.y.got.take(), std::optional<std::string>("real"));
    p.b.server().send_to_identity(p.x.key(), e2e::text_payload(1, "still x"));
    EXPECT_EQ(p.x.got.take(), std::optional<std::string>("still x"));
}

}  // namespace clustertest
}  // namespace Quorvane
