// The server's hook for routing by identity beyond this process, driven by a
// recording router: which routes it is told about, which operations reach
// it (and which stay local), the local-only operations a router delivers
// through, releasing a route that lost to a newer connection elsewhere, the
// broadcast to every identity, and sharing a port between two servers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::error_of;
using e2e::first_text;
using e2e::Mailbox;
using e2e::TestClient;
using e2e::text_payload;

constexpr uint16_t kEchoOp = 0x0D01;

bool same_connection(const net::connection_hdl& a, const net::connection_hdl& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Records every notification and operation; remote operations answer from
// what the test configured.
class RecordingRouter : public net::IdentityRouter {
public:
    struct Route {
        std::string event;  // "routed" or "unrouted"
        Bytes identity;
        net::connection_hdl hdl;
    };

    void identity_routed(const PublicKey& identity, const net::connection_hdl& hdl) noexcept override {
        routes.put(Route{"routed", identity.data, hdl});
    }
    void identity_unrouted(const PublicKey& identity, const net::connection_hdl& hdl) noexcept override {
        routes.put(Route{"unrouted", identity.data, hdl});
    }
    void server_stopping() noexcept override { stopping.put(1); }

    void send_to_remote_identity(const PublicKey& identity, const Payload& payload) override {
        if (!knows_everyone) throw LogicError("Identity is not connected.");
        remote_sends.put(std::make_pair(identity.data, first_text(payload)));
    }
    std::future<Payload> request_to_remote_identity(const PublicKey& identity, const Payload& payload,
                                                    uint32_t timeout_ms) override {
        remote_requests.put(std::make_pair(identity.data, timeout_ms));
        std::promise<Payload> answer;
        answer.set_value(text_payload(payload.op_code, "remote answer"));
        return answer.get_future();
    }
    std::size_t broadcast_to_remote_identities(const Payload& payload) override {
        remote_broadcasts.put(first_text(payload));
        return 5;
    }

    bool knows_everyone = true;
    Mailbox<Route> routes;
    Mailbox<int> stopping;
    Mailbox<std::pair<Bytes, std::string>> remote_sends;
    Mailbox<std::pair<Bytes, uint32_t>> remote_requests;
    Mailbox<std::string> remote_broadcasts;
};

// A server with a recording router and an echo handler for identified
// clients, whose payload handlers record what each client receives.
struct RoutedServer {
    std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
    EndToEnd e;

    explicit RoutedServer(Config config = Config::with_defaults()) : e(std::move(config)) {
        e.server()->set_identity_router(router);
    }
    bool start() { return e.start(); }
    net::WsServerWrapper& server() { return *e.server(); }
};

// Whether `route` is the notification `event` for `identity` on `hdl`.
::testing::AssertionResult is_route(const std::optional<RecordingRouter::Route>& route, const std::string& event,
                                    const KeyPair& identity, const net::connection_hdl& hdl) {
    if (!route) return ::testing::AssertionFailure() << "no notification";
    if (route->event != event || route->identity != identity.public_key.data || !same_connection(route->hdl, hdl)) {
        return ::testing::AssertionFailure() << "got " << route->event << " for another identity or connection";
    }
    return ::testing::AssertionSuccess();
}

void record_payloads(TestClient& c, Mailbox<std::string>& got) {
    c.client->set_default_payload_handler([&got](Payload p) { got.put(first_text(p)); });
}

// A client with an identity that records what it receives and answers
// echo requests with "client:<text>".
struct Echoer {
    Mailbox<std::string> got;  // outlives the client, whose thread fills it
    TestClient client;

    explicit Echoer(const KeyPair& identity) : client(identity) {
        record_payloads(client, got);
        client.client->register_request_handler(kEchoOp, [](PayloadReader& reader) {
            const Bytes text = reader.read_param_bytes();
            return text_payload(kEchoOp, "client:" + std::string(text.begin(), text.end()));
        });
    }
};

TEST(ServerIdentityRouter, IsToldOfEveryRouteAndOnlyOfTheRouteThatEnds) {
    RoutedServer s;
    ASSERT_TRUE(s.start());
    const KeyPair identity = nettest::identity_keypair(1);
    TestClient anonymous;
    ASSERT_TRUE(s.e.join(anonymous));
    TestClient older(identity);
    const auto older_hdl = s.e.join(older, true);
    ASSERT_TRUE(older_hdl);
    TestClient newer(identity);
    const auto newer_hdl = s.e.join(newer, true);
    ASSERT_TRUE(newer_hdl);

    auto first = s.router->routes.take();
    auto second = s.router->routes.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->event, "routed");
    EXPECT_EQ(first->identity, identity.public_key.data);
    EXPECT_TRUE(same_connection(first->hdl, *older_hdl));
    EXPECT_EQ(second->event, "routed");
    EXPECT_TRUE(same_connection(second->hdl, *newer_hdl));

    // The older connection no longer holds the route: its close ends none.
    older.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    newer.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    EXPECT_TRUE(is_route(s.router->routes.take(), "unrouted", identity, *newer_hdl));
    // The anonymous client's close is no route; nothing else was reported.
    anonymous.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    EXPECT_EQ(s.router->routes.size(), 3u);
}

// The route holder closes while an older connection of its identity is
// still open: the route moves there, and the router is told of it as of any
// new route (so other servers route to it), not that the route ended.
TEST(ServerIdentityRouter, IsToldWhereTheRouteMovesWhenItsHolderCloses) {
    RoutedServer s;
    ASSERT_TRUE(s.start());
    const KeyPair identity = nettest::identity_keypair(1);
    Echoer older(identity), newer(identity);
    const auto older_hdl = s.e.join(older.client, true);
    ASSERT_TRUE(older_hdl);
    ASSERT_TRUE(s.e.join(newer.client, true));
    ASSERT_TRUE(s.router->routes.take() && s.router->routes.take());

    newer.client.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    EXPECT_TRUE(is_route(s.router->routes.take(), "routed", identity, *older_hdl));
    s.server().send_to_identity(identity.public_key, text_payload(1, "moved"));
    EXPECT_EQ(older.got.take(), std::optional<std::string>("moved"));
    EXPECT_EQ(s.router->remote_sends.size(), 0u);

    older.client.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    EXPECT_TRUE(is_route(s.router->routes.take(), "unrouted", identity, *older_hdl));
}

TEST(ServerIdentityRouter, LocalIdentitiesStayLocalAndMissesGoToTheRouter) {
    Config config = Config::with_defaults();
    config.timeouts.request_ms = 4321;
    RoutedServer s(config);
    ASSERT_TRUE(s.start());
    const KeyPair here = nettest::identity_keypair(2);
    const KeyPair elsewhere = nettest::identity_keypair(3);
    Echoer client(here);
    ASSERT_TRUE(s.e.join(client.client, true));

    s.server().send_to_identity(here.public_key, text_payload(1, "local"));
    EXPECT_EQ(client.got.take(), std::optional<std::string>("local"));
    EXPECT_EQ(first_text(s.server().sync_request_to_identity(here.public_key, text_payload(kEchoOp, "hi"))),
              "client:hi");

    s.server().send_to_identity(elsewhere.public_key, text_payload(1, "far"));
    auto sent = s.router->remote_sends.take();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->first, elsewhere.public_key.data);
    EXPECT_EQ(sent->second, "far");
    // The router's future is the caller's, with the default limit resolved.
    EXPECT_EQ(first_text(s.server().sync_request_to_identity(elsewhere.public_key, text_payload(kEchoOp, "x"))),
              "remote answer");
    auto asked = s.router->remote_requests.take();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->first, elsewhere.public_key.data);
    EXPECT_EQ(asked->second, 4321u);
    // Nothing local went to the router.
    EXPECT_EQ(s.router->remote_sends.size(), 1u);
    EXPECT_EQ(s.router->remote_requests.size(), 1u);

    // The router's verdict is the caller's.
    s.router->knows_everyone = false;
    EXPECT_EQ(error_of<LogicError>([&] { s.server().send_to_identity(elsewhere.public_key, Payload(1, {})); }),
              "Identity is not connected.");
}

TEST(ServerIdentityRouter, LocalOnlyOperationsNeverReachTheRouter) {
    Mailbox<int> settled;  // outlives the server thread that fills it
    RoutedServer s;
    ASSERT_TRUE(s.start());
    const KeyPair here = nettest::identity_keypair(4);
    const KeyPair elsewhere = nettest::identity_keypair(5);
    Echoer client(here);
    ASSERT_TRUE(s.e.join(client.client, true));

    s.server().send_to_local_identity(here.public_key, text_payload(1, "delivered"));
    EXPECT_EQ(client.got.take(), std::optional<std::string>("delivered"));

    std::future<Payload> reply = s.server().request_to_local_identity(here.public_key, text_payload(kEchoOp, "q"),
                                                                      10000, [&settled] { settled.put(1); });
    ASSERT_TRUE(settled.take());
    // Settled means ready: the future no longer waits.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(first_text(reply.get()), "client:q");

    EXPECT_EQ(error_of<LogicError>([&] { s.server().send_to_local_identity(elsewhere.public_key, Payload(1, {})); }),
              "Identity is not connected.");
    EXPECT_EQ(error_of<LogicError>([&] {
                  s.server().request_to_local_identity(elsewhere.public_key, Payload(1, {}), 0, nullptr);
              }),
              "Identity is not connected.");
    EXPECT_EQ(s.router->remote_sends.size(), 0u);
    EXPECT_EQ(s.router->remote_requests.size(), 0u);
}

TEST(ServerIdentityRouter, SettledIsAlsoToldOfFailures) {
    Mailbox<int> timed_out, dropped;  // outlive the server thread that fills them
    Config config = Config::with_defaults();
    config.timeouts.check_interval_ms = 20;
    RoutedServer s(config);
    ASSERT_TRUE(s.start());
    const KeyPair here = nettest::identity_keypair(6);
    TestClient client(here);  // answers nothing
    ASSERT_TRUE(s.e.join(client, true));

    std::future<Payload> late = s.server().request_to_local_identity(here.public_key, Payload(kEchoOp, {}), 30,
                                                                     [&timed_out] { timed_out.put(1); });
    ASSERT_TRUE(timed_out.take());
    EXPECT_EQ(error_of<TimeoutError>([&] { late.get(); }), "Request timed out");

    std::future<Payload> orphan = s.server().request_to_local_identity(here.public_key, Payload(kEchoOp, {}), 0,
                                                                       [&dropped] { dropped.put(1); });
    client.client->disconnect();
    ASSERT_TRUE(dropped.take());
    EXPECT_EQ(error_of<RuntimeError>([&] { orphan.get(); }), "Client disconnected");
}

TEST(ServerIdentityRouter, ReleasedRouteSendsByIdentityElsewhereAndKeepsTheConnection) {
    RoutedServer s;
    ASSERT_TRUE(s.start());
    const KeyPair identity = nettest::identity_keypair(7);
    Mailbox<std::string> got;
    TestClient client(identity);
    record_payloads(client, got);
    const auto hdl = s.e.join(client, true);
    ASSERT_TRUE(hdl);

    // A handle that is not the route releases nothing.
    TestClient other;
    const auto other_hdl = s.e.join(other);
    ASSERT_TRUE(other_hdl);
    EXPECT_FALSE(s.server().release_identity_route(identity.public_key, *other_hdl));
    s.server().send_to_identity(identity.public_key, text_payload(1, "still local"));
    EXPECT_EQ(got.take(), std::optional<std::string>("still local"));

    EXPECT_TRUE(s.server().release_identity_route(identity.public_key, *hdl));
    EXPECT_FALSE(s.server().release_identity_route(identity.public_key, *hdl));
    s.server().send_to_identity(identity.public_key, text_payload(1, "to the newer one"));
    auto sent = s.router->remote_sends.take();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->second, "to the newer one");

    // The connection itself is untouched, and its close ends no route.
    s.server().send(*hdl, text_payload(1, "by handle"));
    EXPECT_EQ(got.take(), std::optional<std::string>("by handle"));
    client.client->disconnect();
    ASSERT_TRUE(s.e.closed.take());
    ASSERT_TRUE(s.router->routes.take());  // the routed notice
    EXPECT_EQ(s.router->routes.size(), 1u);
}

TEST(ServerIdentityRouter, BroadcastReachesEachRoutedIdentityOnceAndCountsTheRemoteOnes) {
    RoutedServer s;
    ASSERT_TRUE(s.start());
    const KeyPair one = nettest::identity_keypair(8);
    const KeyPair two = nettest::identity_keypair(9);
    Mailbox<std::string> first_got, second_got, anonymous_got;  // outlive the clients that fill them
    TestClient first(one), second(two), anonymous;
    record_payloads(first, first_got);
    record_payloads(second, second_got);
    record_payloads(anonymous, anonymous_got);
    ASSERT_TRUE(s.e.join(first, true));
    ASSERT_TRUE(s.e.join(second, true));
    ASSERT_TRUE(s.e.join(anonymous));

    EXPECT_EQ(s.server().broadcast_to_identities(text_payload(1, "all")), 2u + 5u);
    EXPECT_EQ(first_got.take(), std::optional<std::string>("all"));
    EXPECT_EQ(second_got.take(), std::optional<std::string>("all"));
    EXPECT_EQ(s.router->remote_broadcasts.take(), std::optional<std::string>("all"));

    EXPECT_EQ(s.server().broadcast_to_local_identities(text_payload(1, "here only")), 2u);
    EXPECT_EQ(first_got.take(), std::optional<std::string>("here only"));
    EXPECT_EQ(second_got.take(), std::optional<std::string>("here only"));
    EXPECT_EQ(s.router->remote_broadcasts.size(), 1u);
    // A payload after both shows nothing else arrived, at either client.
    s.server().send_to_identity(one.public_key, text_payload(1, "end"));
    EXPECT_EQ(first_got.take(), std::optional<std::string>("end"));
    EXPECT_EQ(first_got.size(), 3u);
    EXPECT_EQ(second_got.size(), 2u);
    EXPECT_EQ(anonymous_got.size(), 0u);
}

TEST(ServerIdentityRouter, BroadcastWithoutRouterCountsLocalIdentities) {
    EndToEnd e;
    ASSERT_TRUE(e.start());
    EXPECT_EQ(e.server()->broadcast_to_identities(Payload(1, {})), 0u);
    Mailbox<std::string> got;
    TestClient client(nettest::identity_keypair(10));
    record_payloads(client, got);
    ASSERT_TRUE(e.join(client, true));
    EXPECT_EQ(e.server()->broadcast_to_identities(text_payload(1, "one")), 1u);
    EXPECT_EQ(got.take(), std::optional<std::string>("one"));
}

TEST(ServerIdentityRouter, StopTellsTheRouterOnceAndTheRouterMustComeBeforeRun) {
    RoutedServer s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(error_of<LogicError>([&] { s.server().set_identity_router(nullptr); }),
              "Set the identity router before run.");
    EXPECT_EQ(error_of<LogicError>([&] { s.server().set_reuse_port(true); }), "Set reuse-port before run.");
    s.server().stop();
    s.server().stop();
    EXPECT_TRUE(s.router->stopping.take());
    EXPECT_EQ(s.router->stopping.size(), 1u);
}

std::shared_ptr<net::WsServerWrapper> echo_server(bool reuse_port) {
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
    server->set_reuse_port(reuse_port);
    server->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader&) {
        return text_payload(kEchoOp, "served");
    });
    return server;
}

// Runs `server` on `port`; whatever its thread reported to standard error.
std::string run_reporting(net::WsServerWrapper& server, uint16_t port) {
    ::testing::internal::CaptureStderr();
    server.run(port);
    return ::testing::internal::GetCapturedStderr();
}

bool served_on(uint16_t port) {
    TestClient client;
    client.client->connect("ws://127.0.0.1:" + std::to_string(port));
    if (!client.ready.take()) return false;
    const bool served = first_text(client.client->sync_request(Payload(kEchoOp, {}), 10000)) == "served";
    client.client->disconnect();
    return served;
}

TEST(ServerReusePort, ServersShareOnePortAndEachServesAlone) {
    const uint16_t port = nettest::free_port();
    auto first = echo_server(true);
    auto second = echo_server(true);
    EXPECT_EQ(run_reporting(*first, port), "");
    EXPECT_EQ(run_reporting(*second, port), "");
    // With the first gone, the port is still served: the second listened.
    first->stop();
    EXPECT_TRUE(served_on(port));
    // And the other way round, with a third joining the second.
    auto third = echo_server(true);
    EXPECT_EQ(run_reporting(*third, port), "");
    second->stop();
    EXPECT_TRUE(served_on(port));
    third->stop();
}

// Whether a socket with SO_REUSEPORT can bind the IPv6 wildcard address on
// `port` beside the server listening there: only if the server set it too.
bool shares_port(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

TEST(ServerReusePort, OnlyAServerThatAsksForItSharesItsPort) {
    for (bool reuse : {false, true}) {
        const uint16_t port = nettest::free_port();
        auto server = echo_server(reuse);
        EXPECT_EQ(run_reporting(*server, port), "");
        ASSERT_TRUE(served_on(port));
        EXPECT_EQ(shares_port(port), reuse);
        server->stop();
    }
}

}  // namespace
}  // namespace Quorvane
