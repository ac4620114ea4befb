// Another user of the NATS bus, without the cluster key, against two nodes
// on a real NATS server: it reads what travels, publishes a broadcast of its
// own and claims an identity's route, over a raw protocol connection. None
// of it reaches the nodes' clients or changes their routes.
#include <gtest/gtest.h>

#include <string>

#include "cluster/bus_messages.hpp"
#include "cluster_fixture.hpp"
#include "forgeries.hpp"
#include "raw_nats_client.hpp"

namespace Quorvane {
namespace {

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

    // Forging: a broadcast "from" another node, and a newer claim of x's
    // route by a node of the intruder's.
    intruder.publish(subjects.broadcast(), clustertest::forged_broadcast());
    intruder.publish(subjects.nodes(), clustertest::forged_claim(pair.x.key()));
    ASSERT_TRUE(intruder.round_trip(VIEW_WAIT));
    // The bus took the forgeries before the checks' requests, and hands
    // each node its messages in order.
    clustertest::expect_nothing_forged_took(pair);
}

}  // namespace
}  // namespace Quorvane
