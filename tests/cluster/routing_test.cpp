// Nodes on one NATS server acting as one server for routing by identity:
// sends, requests and broadcasts in both directions between two and three
// nodes, ordering, newest-wins across nodes, and the errors a caller sees
// when nobody holds the identity or a request cannot be answered.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "cluster_fixture.hpp"
#include "core/exceptions.hpp"

namespace Quorvane {
namespace {

using clustertest::echo;
using clustertest::kEchoOp;
using clustertest::Member;
using clustertest::NatsServer;
using clustertest::Node;
using clustertest::TwoNodes;
using clustertest::VIEW_WAIT;
using e2e::error_of;
using e2e::Mailbox;
using e2e::text_payload;

KeyPair key(uint8_t n) { return nettest::identity_keypair(static_cast<uint8_t>(0x80 + n)); }

TEST(ClusterRouting, TwoNodesReachEachOthersIdentitiesBothWays) {
    NatsServer nats;
    TwoNodes pair(nats.url(), nats.url(), key(1), key(2));
    ASSERT_TRUE(pair.joined());
    Node &a = pair.a, &b = pair.b;
    Member &x = pair.x, &y = pair.y;
    EXPECT_EQ(a.router->nodes(), (std::vector<std::string>{"a", "b"}));

    a.server().send_to_identity(y.key(), text_payload(1, "a to y"));
    b.server().send_to_identity(x.key(), text_payload(1, "b to x"));
    EXPECT_EQ(y.got.take(), std::optional<std::string>("a to y"));
    EXPECT_EQ(x.got.take(), std::optional<std::string>("b to x"));

    EXPECT_EQ(echo(a.server(), y.key(), "ping"), "y:ping");
    EXPECT_EQ(echo(b.server(), x.key(), "pong"), "x:pong");
    std::future<Payload> pending = a.server().async_request_to_identity(y.key(), text_payload(kEchoOp, "async"));
    ASSERT_EQ(pending.wait_for(VIEW_WAIT), std::future_status::ready);
    EXPECT_EQ(e2e::first_text(pending.get()), "y:async");

    // Local first: the local identity is served without the bus, also
    // while the other node's identity is remote.
    EXPECT_EQ(echo(a.server(), x.key(), "local"), "x:local");
}

TEST(ClusterRouting, BroadcastReachesEveryIdentityOnEveryNodeOnce) {
    NatsServer nats;
    Node a("a", {nats.url()}), b("b", {nats.url()}), c("c", {nats.url()});
    Member on_a(key(3), "a1"), on_b(key(4), "b1"), also_on_b(key(5), "b2"), on_c(key(6), "c1");
    ASSERT_TRUE(on_a.join(a));
    ASSERT_TRUE(on_b.join(b));
    ASSERT_TRUE(also_on_b.join(b));
    ASSERT_TRUE(on_c.join(c));
    Mailbox<std::string> anonymous_got;  // outlives the client that fills it
    e2e::TestClient anonymous;
    anonymous.client->set_default_payload_handler([&](Payload p) { anonymous_got.put(e2e::first_text(p)); });
    ASSERT_TRUE(b.e.join(anonymous));
    for (Node* n : {&a, &b, &c}) {
        ASSERT_TRUE(n->sees(on_a.identity, "a"));
        ASSERT_TRUE(n->sees(also_on_b.identity, "b"));
        ASSERT_TRUE(n->sees(on_c.identity, "c"));
    }
    std::vector<Member*> everyone{&on_a, &on_b, &also_on_b, &on_c};

    for (Node* from : {&c, &a}) {
        const std::string text = "from " + from->name();
        EXPECT_EQ(from->server().broadcast_to_identities(text_payload(1, text)), 4u);
        for (Member* m : everyone) EXPECT_EQ(m->got.take(), std::optional<std::string>(text));
    }
    // A send after the broadcasts shows that nothing arrived twice.
    for (Member* m : everyone) {
        b.server().send_to_identity(m->key(), text_payload(1, "end"));
        EXPECT_EQ(m->got.take(), std::optional<std::string>("end"));
        EXPECT_EQ(m->got.size(), 3u);
    }
    EXPECT_EQ(anonymous_got.size(), 0u);
}

TEST(ClusterRouting, ThreeNodesEachReachEveryOther) {
    NatsServer nats;
    Node a("a", {nats.url()}), b("b", {nats.url()}), c("c", {nats.url()});
    Member ma(key(7), "ma"), mb(key(8), "mb"), mc(key(9), "mc");
    ASSERT_TRUE(ma.join(a));
    ASSERT_TRUE(mb.join(b));
    ASSERT_TRUE(mc.join(c));
    std::vector<std::pair<Node*, Member*>> pairs{{&a, &ma}, {&b, &mb}, {&c, &mc}};
    for (auto& [node, _] : pairs) {
        ASSERT_TRUE(node->sees_nodes(3));
        for (auto& [holder, member] : pairs) ASSERT_TRUE(node->sees(member->identity, holder->name()));
    }
    for (auto& [from, _] : pairs) {
        for (auto& [holder, to] : pairs) {
            const std::string text = from->name() + ">" + holder->name();
            from->server().send_to_identity(to->key(), text_payload(1, text));
            EXPECT_EQ(to->got.take(), std::optional<std::string>(text));
            EXPECT_EQ(echo(from->server(), to->key(), text), to->tag + ":" + text);
        }
    }
}

TEST(ClusterRouting, SendsFromOneNodeToOneIdentityArriveInOrder) {
    NatsServer nats;
    Node a("a", {nats.url()}), b("b", {nats.url()});
    Member y(key(10), "y");
    ASSERT_TRUE(y.join(b));
    ASSERT_TRUE(a.sees(y.identity, "b"));
    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i) a.server().send_to_identity(y.key(), text_payload(1, std::to_string(i)));
    for (int i = 0; i < kCount; ++i) {
        auto got = y.got.take();
        ASSERT_TRUE(got) << "after " << i;
        ASSERT_EQ(*got, std::to_string(i));
    }
}

TEST(ClusterRouting, NobodyHoldingTheIdentityIsTheUsualErrorAtOnce) {
    NatsServer nats;
    Node a("a", {nats.url()}), b("b", {nats.url()});
    const KeyPair nobody = key(11);
    for (Node* n : {&a, &b}) {
        EXPECT_EQ(error_of<LogicError>([&] { n->server().send_to_identity(nobody.public_key, Payload(1, {})); }),
                  "Identity is not connected.");
        EXPECT_EQ(error_of<LogicError>([&] { n->server().async_request_to_identity(nobody.public_key, Payload(1, {})); }),
                  "Identity is not connected.");
        EXPECT_EQ(error_of<LogicError>([&] { n->server().sync_request_to_identity(nobody.public_key, Payload(1, {})); }),
                  "Identity is not connected.");
    }

    // Once connected and gone again, it is nobody's again.
    Member y(key(12), "y");
    ASSERT_TRUE(y.join(b));
    ASSERT_TRUE(a.sees(y.identity, "b"));
    y.c.client->disconnect();
    ASSERT_TRUE(a.sees(y.identity, std::nullopt));
    EXPECT_EQ(error_of<LogicError>([&] { a.server().send_to_identity(y.key(), Payload(1, {})); }),
              "Identity is not connected.");
    EXPECT_EQ(a.server().broadcast_to_identities(Payload(1, {})), 0u);
}

TEST(ClusterRouting, RemoteRequestsFailAndTimeOutAsLocalOnesDo) {
    NatsServer nats;
    Config quick = clustertest::node_config("a", {nats.url()});
    quick.timeouts.request_ms = 300;
    Node a(quick), b("b", {nats.url()}), c("c", {nats.url()});
    Member silent(key(13), "s", false);  // answers nothing
    ASSERT_TRUE(silent.join(b));
    ASSERT_TRUE(a.sees(silent.identity, "b"));
    ASSERT_TRUE(c.sees(silent.identity, "b"));

    // The default limit is the asking node's, and the text is the local one.
    EXPECT_EQ(error_of<TimeoutError>([&] { echo(a.server(), silent.key(), "late"); }), "Request timed out");
    ASSERT_TRUE(b.router->wait_until([&] { return b.server().pending_request_count() == 0; }, VIEW_WAIT));

    // The client leaves while a request (with c's 30 s default) waits for it.
    std::future<Payload> orphan = c.server().async_request_to_identity(silent.key(), text_payload(kEchoOp, "x"));
    ASSERT_TRUE(b.router->wait_until([&] { return b.server().pending_request_count() == 1; }, VIEW_WAIT));
    silent.c.client->disconnect();
    ASSERT_EQ(orphan.wait_for(VIEW_WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { orphan.get(); }), "Client disconnected");
}

TEST(ClusterRouting, PendingRemoteRequestsFailWithTheHoldersStop) {
    NatsServer nats;
    Config unlimited = clustertest::node_config("a", {nats.url()});
    unlimited.timeouts.request_ms = 0;
    unlimited.timeouts.enabled = false;
    auto a = std::make_unique<Node>(unlimited);
    auto b = std::make_unique<Node>("b", std::vector<std::string>{nats.url()});
    Member silent(key(14), "s", false);
    ASSERT_TRUE(silent.join(*b));
    ASSERT_TRUE(a->sees(silent.identity, "b"));

    std::future<Payload> waiting = a->server().async_request_to_identity(silent.key(), text_payload(kEchoOp, "x"));
    // Make sure the request is pending at the holder before it stops.
    ASSERT_TRUE(b->router->wait_until([&] { return b->server().pending_request_count() == 1; }, VIEW_WAIT));
    b->server().stop();
    ASSERT_EQ(waiting.wait_for(VIEW_WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { waiting.get(); }), "Server is stopping");
    // A stopped node leaves at once: its identities are gone for the others.
    b.reset();
    ASSERT_TRUE(a->sees(silent.identity, std::nullopt));
    ASSERT_TRUE(a->sees_nodes(1));

    // And the asking node's own stop ends what it still waits for.
    Node c("c", {nats.url()});
    Member other(key(15), "o", false);
    ASSERT_TRUE(other.join(c));
    ASSERT_TRUE(a->sees(other.identity, "c"));
    std::future<Payload> mine = a->server().async_request_to_identity(other.key(), text_payload(kEchoOp, "y"));
    a->server().stop();
    ASSERT_EQ(mine.wait_for(VIEW_WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { mine.get(); }), "Server is stopping");
    EXPECT_EQ(error_of<LogicError>([&] { a->server().send_to_identity(other.key(), Payload(1, {})); }),
              "Identity is not connected.");
}

TEST(ClusterRouting, NewestConnectionWinsAcrossNodes) {
    NatsServer nats;
    Node a("a", {nats.url()}), b("b", {nats.url()}), c("c", {nats.url()});
    const KeyPair z = key(16);
    Member older(z, "older"), newer(z, "newer");
    const auto older_hdl = older.join(a);
    ASSERT_TRUE(older_hdl);
    ASSERT_TRUE(c.sees(z, "a"));
    ASSERT_TRUE(newer.join(b));
    for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->sees(z, "b"));

    // Every node, the older one's included, reaches the newer connection.
    for (Node* n : {&a, &b, &c}) {
        n->server().send_to_identity(z.public_key, text_payload(1, "via " + n->name()));
        EXPECT_EQ(newer.got.take(), std::optional<std::string>("via " + n->name()));
        EXPECT_EQ(echo(n->server(), z.public_key, "q"), "newer:q");
    }
    EXPECT_EQ(a.server().broadcast_to_identities(text_payload(1, "all")), 1u);
    EXPECT_EQ(newer.got.take(), std::optional<std::string>("all"));
    // The older connection is still open, but no longer the identity's route.
    a.server().send(*older_hdl, text_payload(1, "by handle"));
    EXPECT_EQ(older.got.take(), std::optional<std::string>("by handle"));
    EXPECT_EQ(older.got.size(), 1u);

    // When the newest leaves, the route goes back to the older connection,
    // still open on a, which a claims again for every node.
    newer.c.client->disconnect();
    for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->sees(z, "a"));
    for (Node* n : {&a, &b, &c}) EXPECT_EQ(echo(n->server(), z.public_key, "back"), "older:back");

    // A new connection, on the node of the older one, wins again.
    Member newest(z, "newest");
    ASSERT_TRUE(newest.join(a));
    for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->sees(z, "a"));
    EXPECT_EQ(echo(c.server(), z.public_key, "again"), "newest:again");
}

// Both connections of an identity on one node: when the newer closes, the
// node claims the identity again for the older, and the other node reaches it.
TEST(ClusterRouting, RouteMovesToTheRemainingConnectionOnItsNode) {
    NatsServer nats;
    TwoNodes pair(nats.url(), nats.url(), key(17), key(18));
    ASSERT_TRUE(pair.joined());
    Node &a = pair.a, &b = pair.b;
    Member newer(pair.x.identity, "newer");
    ASSERT_TRUE(newer.join(a));
    EXPECT_EQ(echo(b.server(), pair.x.key(), "q"), "newer:q");

    newer.c.client->disconnect();
    ASSERT_TRUE(a.e.closed.take());
    // Until a's new claim arrives, b may still send to a's stale one.
    const bool moved = b.router->wait_until(
        [&] {
            try {
                return echo(b.server(), pair.x.key(), "moved") == "x:moved";
            } catch (const std::exception&) {
                return false;
            }
        },
        VIEW_WAIT);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(b.sees(pair.x.identity, "a"));
    // The other node's own member is served as before.
    EXPECT_EQ(echo(a.server(), pair.y.key(), "still"), "y:still");
}

}  // namespace
}  // namespace Quorvane
