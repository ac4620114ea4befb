// Another user of the NATS bus, without the cluster key, against two nodes
// on a real NATS server: it reads what travels, publishes a broadcast of its
// own and claims an identity's route, over a raw protocol connection. None
// of it reaches the nodes' clients or changes their routes.
#include <gtest/gtest.h>

#include <string>

#include "cluster/bus_messages.hpp"
#include "cluster_fixture.hpp"
#include "raw_nats_client.hpp"

namespace Quorvane {
namespace {

using clustertest::echo;
using clustertest::NatsServer;
using clustertest::RawNatsClient;
using clustertest::TwoNodes;
using clustertest::VIEW_WAIT;
using e2e::text_payload;

KeyPair key(uint8_t n) { return nettest::identity_keypair(static_cast<uint8_t>(0x60 + n)); }

bool contains(const Bytes& data, const std::string& text) {
    return std::string(data.begin(), data.end()).find(text) != std::string::npos;
}

TEST(ClusterBusIntruder, ReadsNothingAndNeitherBroadcastsNorTakesARoute) {
    NatsServer nats;
    TwoNodes pair(nats.url(), nats.url(), key(1), key(2));
    ASSERT_TRUE(pair.joined());
    const cluster::Subjects subjects("quorvane");
    RawNatsClient intruder(nats.port());
    intruder.subscribe("quorvane.>", 1);
    ASSERT_TRUE(intruder.round_trip(VIEW_WAIT));

    // Reading: a broadcast and a send cross the bus; what the intruder sees
    // carries neither text nor the identity it went to.
    const std::string secret = "the secret of the broadcast";
    EXPECT_EQ(pair.a.server().broadcast_to_identities(text_payload(1, secret)), 2u);
    ASSERT_EQ(pair.y.got.take(), std::optional<std::string>(secret));
    ASSERT_EQ(pair.x.got.take(), std::optional<std::string>(secret));
    std::optional<RawNatsClient::Received> read;
    do {
        read = intruder.next(VIEW_WAIT);
        ASSERT_TRUE(read) << "the broadcast never crossed the bus";
        EXPECT_FALSE(contains(read->data, secret)) << read->subject;
        EXPECT_FALSE(contains(read->data, std::string(pair.x.key().data.begin(), pair.x.key().data.end())));
    } while (read->subject != subjects.broadcast());

    // Forging: a broadcast "from" node a, and a newer claim of x's route by
    // a node of the intruder's.
    const cluster::NodeId forger = 0x0BADC0DE;
    intruder.publish(subjects.broadcast(), cluster::encode(cluster::Broadcast{forger, text_payload(1, "forged")}));
    const cluster::Presence claim{forger, {cluster::PresenceChange{pair.x.key().data, ~uint64_t{0} >> 1, true}}};
    intruder.publish(subjects.nodes(), cluster::encode(claim));
    ASSERT_TRUE(intruder.round_trip(VIEW_WAIT));
    // The bus took the forgeries before these requests, and hands each node
    // its messages in order: once answered, both nodes have handled them.
    EXPECT_EQ(echo(pair.a.server(), pair.y.key(), "after"), "y:after");
    EXPECT_EQ(echo(pair.b.server(), pair.x.key(), "after"), "x:after");
    EXPECT_EQ(pair.a.router->holder_of(pair.x.key()), std::optional<std::string>("a"));
    EXPECT_EQ(pair.b.router->holder_of(pair.x.key()), std::optional<std::string>("a"));
    // The first broadcast the clients get after the forged one is the real one.
    EXPECT_EQ(pair.b.server().broadcast_to_identities(text_payload(1, "real")), 2u);
    EXPECT_EQ(pair.x.got.take(), std::optional<std::string>("real"));
    EXPECT_EQ(pair.y.got.take(), std::optional<std::string>("real"));
    pair.b.server().send_to_identity(pair.x.key(), text_payload(1, "still x"));
    EXPECT_EQ(pair.x.got.take(), std::optional<std::string>("still x"));
}

}  // namespace
}  // namespace Quorvane
