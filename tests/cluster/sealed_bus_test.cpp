// The sealed bus, on the in-memory bus: what a bus user without the cluster
// key can do (nothing that reaches a router), copies and reorderings of
// sealed messages, the key file's checks, and routing between nodes joined
// through a MemoryHub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/bus_messages.hpp"
#include "cluster/cluster_key.hpp"
#include "cluster/memory_bus.hpp"
#include "cluster/replay_guard.hpp"
#include "cluster/sealed_bus.hpp"
#include "cluster/sealed_envelope.hpp"
#include "cluster_fixture.hpp"
#include "forgeries.hpp"
#include "core/exceptions.hpp"

namespace Quorvane {
namespace {

using cluster::BusMessage;
using cluster::ClusterKey;
using cluster::MemoryHub;
using cluster::SealedBus;
using clustertest::echo;
using clustertest::Member;
using clustertest::Node;
using e2e::error_of;
using e2e::Mailbox;
using e2e::text_payload;

constexpr int64_t FLUSH_MS = 10000;

KeyPair key(uint8_t n) { return nettest::identity_keypair(static_cast<uint8_t>(0x50 + n)); }

ClusterKey cluster_key(uint8_t fill) {
    ClusterKey k;
    k.bytes.fill(fill);
    return k;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A SealedBus on `hub` whose opened messages land in `got`.
struct Station {
    Mailbox<BusMessage> got;
    SealedBus bus;
    cluster::Bus::Subscription everything;

    Station(const std::shared_ptr<MemoryHub>& hub, const ClusterKey& k, cluster::NodeId id)
        : bus(k, id, "station", events(got), MemoryHub::factory(hub)), everything(bus.subscribe(">")) {}

    static cluster::Bus::Events events(Mailbox<BusMessage>& got) {
        cluster::Bus::Events e;
        e.on_message = [&got](BusMessage m) { got.put(std::move(m)); };
        e.on_state = [](cluster::BusState) {};
        return e;
    }
};

// Two stations with the same key, and every message the hub carries.
struct SealedPair {
    std::shared_ptr<MemoryHub> hub = std::make_shared<MemoryHub>();
    Station a{hub, cluster_key(1), 11}, b{hub, cluster_key(1), 12};
    std::vector<BusMessage> seen;  // on the hub's thread, read after a flush
    bool deliver = true;

    SealedPair() {
        hub->set_tap([this](const BusMessage& m) {
            seen.push_back(m);
            return deliver;
        });
    }
    // Everything delivered so far; what reached `to` since the last drain.
    std::vector<std::string> drain(Station& to) {
        EXPECT_TRUE(hub->flush(FLUSH_MS));
        std::vector<std::string> texts;
        while (to.got.waiting() != 0) texts.push_back(text_of(to.got.take()->data));
        return texts;
    }
};

TEST(SealedBus, MessagesTravelSealedAndOpenForHoldersOfTheKey) {
    SealedPair p;
    ASSERT_TRUE(p.a.bus.publish("q.broadcast", bytes_of("hello"), "q.reply.1"));
    EXPECT_EQ(p.drain(p.b), std::vector<std::string>{"hello"});
    ASSERT_EQ(p.seen.size(), 1u);
    // On the bus: neither the text nor anything readable, and larger by the envelope.
    const std::string wire = text_of(p.seen[0].data);
    EXPECT_EQ(wire.find("hello"), std::string::npos);
    EXPECT_EQ(p.seen[0].data.size(), 5 + cluster::ENVELOPE_OVERHEAD);
    EXPECT_EQ(p.a.bus.max_payload(), p.hub->max_payload() - cluster::ENVELOPE_OVERHEAD);
    // The publisher does not hear itself.
    EXPECT_EQ(p.drain(p.a), std::vector<std::string>{});
}

TEST(SealedBus, ForgedCopiedMovedAndReorderedMessagesAreDropped) {
    SealedPair p;
    ASSERT_TRUE(p.a.bus.publish("q.nodes", bytes_of("first")));
    ASSERT_EQ(p.drain(p.b), std::vector<std::string>{"first"});
    const BusMessage recorded = p.seen.back();

    struct Case {
        const char* what;
        std::string subject;
        std::string reply;
        Bytes data;
    };
    Bytes flipped = recorded.data;
    flipped[flipped.size() / 2] ^= 0x01;
    Bytes truncated(recorded.data.begin(), recorded.data.end() - 1);
    const std::vector<Case> cases{
        {"unsealed", "q.nodes", "", bytes_of("plain text as a bus user writes it")},
        {"empty", "q.nodes", "", {}},
        {"shorter than an envelope", "q.nodes", "", Bytes(cluster::ENVELOPE_OVERHEAD - 1, 0)},
        {"copied", recorded.subject, recorded.reply, recorded.data},
        {"moved to another subject", "q.broadcast", recorded.reply, recorded.data},
        {"given a reply subject", recorded.subject, "q.reply.9.1", recorded.data},
        {"altered", recorded.subject, recorded.reply, flipped},
        {"truncated", recorded.subject, recorded.reply, truncated},
    };
    for (const Case& c : cases) p.hub->inject(c.subject, c.data, c.reply);
    EXPECT_EQ(p.drain(p.b), std::vector<std::string>{});

    // Held back on the bus and released in the other order: the older one
    // arrives after a newer one of the same sender and is dropped.
    p.deliver = false;
    ASSERT_TRUE(p.a.bus.publish("q.nodes", bytes_of("second")));
    ASSERT_TRUE(p.a.bus.publish("q.nodes", bytes_of("third")));
    ASSERT_TRUE(p.hub->flush(FLUSH_MS));
    p.deliver = true;
    const BusMessage second = p.seen[p.seen.size() - 2], third = p.seen.back();
    p.hub->inject(third.subject, third.data);
    p.hub->inject(second.subject, second.data);
    EXPECT_EQ(p.drain(p.b), std::vector<std::string>{"third"});
    // The sender goes on as before.
    ASSERT_TRUE(p.a.bus.publish("q.nodes", bytes_of("fourth")));
    EXPECT_EQ(p.drain(p.b), std::vector<std::string>{"fourth"});
}

TEST(SealedBus, ANodeWithAnotherKeyIsNeitherHeardNorHears) {
    SealedPair p;
    Station stranger(p.hub, cluster_key(2), 13);
    ASSERT_TRUE(stranger.bus.publish("q.broadcast", bytes_of("from the stranger")));
    ASSERT_TRUE(p.a.bus.publish("q.broadcast", bytes_of("from a")));
    EXPECT_EQ(p.drain(p.b), std::vector<std::string>{"from a"});
    EXPECT_EQ(p.drain(stranger), std::vector<std::string>{});
}

TEST(SealedBus, TheBussOwnNoRespondersAnswerPassesUnsealed) {
    SealedPair p;
    ASSERT_TRUE(p.a.bus.publish("q.id.nobody", bytes_of("request"), "q.reply.11.1"));
    ASSERT_TRUE(p.hub->flush(FLUSH_MS));
    // Every subscription is ">", so b heard the request; nobody else listens.
    EXPECT_EQ(p.drain(p.b), std::vector<std::string>{"request"});
    std::shared_ptr<MemoryHub> lonely = std::make_shared<MemoryHub>();
    Station alone(lonely, cluster_key(1), 14);
    ASSERT_TRUE(alone.bus.publish("q.id.nobody", bytes_of("request"), "q.reply.14.1"));
    ASSERT_TRUE(lonely->flush(FLUSH_MS));
    std::optional<BusMessage> answer = alone.got.take();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->no_responders);
    EXPECT_EQ(answer->subject, "q.reply.14.1");
}

TEST(ReplayGuard, CountersRiseBySenderAndTheTableStaysBounded) {
    const uint64_t now = 1'000'000'000'000'000;
    const uint64_t fresh = 60'000'000;
    cluster::ReplayGuard guard(3, fresh);
    EXPECT_TRUE(guard.accept(1, 5, now, now));
    EXPECT_FALSE(guard.accept(1, 5, now, now));  // a copy
    EXPECT_FALSE(guard.accept(1, 4, now, now));  // overtaken
    EXPECT_TRUE(guard.accept(1, 9, now, now));   // gaps are fine: lost messages
    EXPECT_TRUE(guard.accept(2, 1, now, now));   // counters are per sender
    // A sender not yet known is believed only for a fresh message.
    EXPECT_FALSE(guard.accept(3, 1, now - fresh - 1, now));
    EXPECT_FALSE(guard.accept(3, 1, now + fresh + 1, now));
    EXPECT_TRUE(guard.accept(3, 1, now - fresh, now));
    // Full: the sender heard from least recently (2) makes room.
    EXPECT_TRUE(guard.accept(1, 10, now, now));
    EXPECT_TRUE(guard.accept(3, 2, now, now));
    EXPECT_TRUE(guard.accept(4, 1, now, now));
    EXPECT_EQ(guard.size(), 3u);
    EXPECT_FALSE(guard.accept(1, 10, now, now));  // still known
    // The forgotten sender's old recordings are stale by then.
    EXPECT_FALSE(guard.accept(2, 2, now, now + 2 * fresh));
}

TEST(ClusterKeyFile, OnlyAPrivateFileOfSixtyFourHexDigitsIsAKey) {
    const std::string hex = cluster::new_cluster_key_hex();
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_NE(hex, cluster::new_cluster_key_hex());
    const ClusterKey loaded = cluster::load_cluster_key(clustertest::write_key_file("  " + hex + "  "));
    EXPECT_EQ(cluster::load_cluster_key(clustertest::write_key_file(hex)).bytes, loaded.bytes);

    const std::string prefix = "Invalid cluster configuration: key_file ";
    struct Case {
        std::string contents;
        mode_t mode;
        std::string ends_with;
    };
    const std::vector<Case> refused{
        {hex, 0644, "is open to its group or others (mode 0644); make it 0600."},
        {hex, 0640, "is open to its group or others (mode 0640); make it 0600."},
        {hex, 0602, "is open to its group or others (mode 0602); make it 0600."},
        {hex.substr(2), 0600, "must hold the key as 64 hex digits."},
        {hex + "00", 0600, "must hold the key as 64 hex digits."},
        {"zz" + hex.substr(2), 0600, "must hold the key as 64 hex digits."},
        {std::string(5000, 'a'), 0600, "must hold the key as 64 hex digits."},
    };
    for (const Case& c : refused) {
        const std::string path = clustertest::write_key_file(c.contents, c.mode);
        const std::string text = error_of<InvalidArgument>([&] { cluster::load_cluster_key(path); });
        EXPECT_EQ(text.rfind(prefix + "'" + path + "' ", 0), 0u) << text;
        EXPECT_NE(text.find(c.ends_with), std::string::npos) << text;
    }
    EXPECT_NE(error_of<InvalidArgument>([] { cluster::load_cluster_key("/nonexistent/cluster.key"); })
                  .find("cannot be read"),
              std::string::npos);
    EXPECT_NE(error_of<InvalidArgument>([] { cluster::load_cluster_key("/tmp"); }).find("is not a regular file"),
              std::string::npos);
}

TEST(ClusterKeyFile, ANodeWithoutAUsableKeyFileIsRefused) {
    auto hub = std::make_shared<MemoryHub>();
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
    Config config = clustertest::node_config("keyless", {});
    config.cluster.key_file.clear();
    EXPECT_EQ(error_of<InvalidArgument>(
                  [&] { cluster::NatsRouter::attach(server, config.cluster, MemoryHub::factory(hub)); }),
              "Invalid cluster configuration: key_file is required (every bus message is sealed with the cluster "
              "key).");
    config.cluster.key_file = clustertest::write_key_file(clustertest::kTestClusterKeyHex, 0644);
    EXPECT_NE(error_of<InvalidArgument>(
                  [&] { cluster::NatsRouter::attach(server, config.cluster, MemoryHub::factory(hub)); })
                  .find("is open to its group or others"),
              std::string::npos);
    // Also before any bus is tried.
    config.cluster.servers = {"nats://127.0.0.1:" + std::to_string(clustertest::free_loopback_port())};
    EXPECT_THROW(cluster::NatsRouter::attach(server, config.cluster), InvalidArgument);
    EXPECT_EQ(server->identity_router(), nullptr);
}

// Nodes "a" and "b" on one MemoryHub with member x on a and y on b.
struct MemoryPair {
    std::shared_ptr<MemoryHub> hub = std::make_shared<MemoryHub>();
    Node a{clustertest::node_config("a", {}), MemoryHub::factory(hub)};
    Node b{clustertest::node_config("b", {}), MemoryHub::factory(hub)};
    Member x{key(1), "x"}, y{key(2), "y"};
    cluster::Subjects subjects{"quorvane"};

    bool joined() { return x.join(a) && y.join(b) && a.sees(y.identity, "b") && b.sees(x.identity, "a"); }
};

TEST(ClusterOnMemoryBus, NodesRouteSendsRequestsAndBroadcasts) {
    MemoryPair p;
    ASSERT_TRUE(p.joined());
    EXPECT_EQ(p.a.router->nodes(), (std::vector<std::string>{"a", "b"}));
    p.a.server().send_to_identity(p.y.key(), text_payload(1, "a to y"));
    EXPECT_EQ(p.y.got.take(), std::optional<std::string>("a to y"));
    EXPECT_EQ(echo(p.b.server(), p.x.key(), "ping"), "x:ping");
    EXPECT_EQ(p.a.server().broadcast_to_identities(text_payload(1, "all")), 2u);
    EXPECT_EQ(p.x.got.take(), std::optional<std::string>("all"));
    EXPECT_EQ(p.y.got.take(), std::optional<std::string>("all"));
}

// What a bus user without the key tried on today's unsealed bus: a
// broadcast of its own, and a presence claim that takes x's route.
TEST(ClusterOnMemoryBus, ABusUserWithoutTheKeyCannotBroadcastOrTakeARoute) {
    MemoryPair p;
    ASSERT_TRUE(p.joined());
    for (int i = 0; i < 3; ++i) {
        p.hub->inject(p.subjects.broadcast(), clustertest::forged_broadcast());
        p.hub->inject(p.subjects.nodes(), clustertest::forged_claim(p.x.key()));
    }
    ASSERT_TRUE(p.hub->flush(FLUSH_MS));
    clustertest::expect_nothing_forged_took(p);
}

}  // namespace
}  // namespace Quorvane
