#pragma once
// Server nodes joined through a real NATS server, in this process, with
// clients that record what reaches them and answer echo requests. Nodes
// use short heartbeats so that a node's silence is noticed within a second
// or two; every wait is bounded.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/nats_router.hpp"
#include "nats_fixture.hpp"
#include "test_key_file.hpp"
#include "net/end_to_end_fixture.hpp"

namespace Quorvane {
namespace clustertest {

using e2e::first_text;
using e2e::Mailbox;
using e2e::text_payload;

constexpr std::chrono::milliseconds VIEW_WAIT{15000};

// Sanitized builds run several times slower, and on a loaded machine a
// router's thread can be held back past a second and a half: there a node
// must be silent longer before the others count it gone.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kNodeTimeoutMs = 5000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr uint32_t kNodeTimeoutMs = 5000;
#else
constexpr uint32_t kNodeTimeoutMs = 1500;
#endif
#else
constexpr uint32_t kNodeTimeoutMs = 1500;
#endif
constexpr uint16_t kEchoOp = 0x0E01;

inline Config node_config(const std::string& name, const std::vector<std::string>& bus) {
    Config c = Config::with_defaults();
    c.cluster.key_file = test_key_file();
    c.cluster.servers = bus;
    c.cluster.node_name = name;
    c.cluster.heartbeat_ms = 100;
    c.cluster.node_timeout_ms = kNodeTimeoutMs;
    c.cluster.reconnect_wait_ms = 100;
    c.timeouts.check_interval_ms = 50;
    c.rate_limit.enabled = false;  // the tests send bursts
    return c;
}

// A running server with a router on the bus.
struct Node {
    e2e::EndToEnd e;
    std::shared_ptr<cluster::NatsRouter> router;

    Node(const std::string& name, const std::vector<std::string>& bus) : Node(node_config(name, bus)) {}
    explicit Node(const Config& config) : e(config) {
        router = cluster::NatsRouter::attach(e.server(), config.cluster);
        if (!e.start()) throw std::runtime_error("node did not start listening");
    }
    // On another bus than NATS (a MemoryHub's).
    Node(const Config& config, const cluster::BusFactory& bus) : e(config) {
        router = cluster::NatsRouter::attach(e.server(), config.cluster, bus);
        if (!e.start()) throw std::runtime_error("node did not start listening");
    }

    net::WsServerWrapper& server() { return *e.server(); }
    const std::string& name() const { return router->node_name(); }

    // Waits until this node believes `holder` holds `identity` (nothing:
    // until no node does).
    bool sees(const KeyPair& identity, const std::optional<std::string>& holder) {
        return router->wait_until([&] { return router->holder_of(identity.public_key) == holder; }, VIEW_WAIT);
    }
    bool sees_nodes(std::size_t count) {
        return router->wait_until([&] { return router->nodes().size() == count; }, VIEW_WAIT);
    }
};

// A client with an identity that records every payload it receives and
// answers echo requests with "<tag>:<text>".
struct Member {
    Mailbox<std::string> got;
    e2e::TestClient c;
    KeyPair identity;
    std::string tag;

    Member(const KeyPair& key, const std::string& tag_in, bool answers = true)
        : c(key), identity(key), tag(tag_in) {
        c.client->set_default_payload_handler([this](Payload p) { got.put(first_text(p)); });
        if (answers) {
            c.client->register_request_handler(kEchoOp, [tag = tag](PayloadReader& reader) {
                const Bytes text = reader.read_param_bytes();
                return text_payload(kEchoOp, tag + ":" + std::string(text.begin(), text.end()));
            });
        }
    }

    // Connects to `node` and waits until the node has its session.
    std::optional<net::connection_hdl> join(Node& node) { return node.e.join(c, true); }
    const PublicKey& key() const { return identity.public_key; }
};

// Nodes "a" and "b" (on the given bus servers) with member "x" on a and "y"
// on b, once joined() each node seeing the other's member.
struct TwoNodes {
    Node a, b;
    Member x, y;

    TwoNodes(const std::string& bus_a, const std::string& bus_b, const KeyPair& key_x, const KeyPair& key_y)
        : a("a", {bus_a}), b("b", {bus_b}), x(key_x, "x"), y(key_y, "y") {}

    bool joined() { return x.join(a) && y.join(b) && a.sees(y.identity, "b") && b.sees(x.identity, "a"); }
};

inline std::string echo(net::WsServerWrapper& server, const PublicKey& to, const std::string& text) {
    return first_text(server.sync_request_to_identity(to, text_payload(kEchoOp, text)));
}

}  // namespace clustertest
}  // namespace Quorvane
