// The cluster when things break, with real processes: a node killed
// outright, the NATS server restarted under running nodes, nodes on
// different servers of a NATS cluster, and a bus locked down with
// credentials or TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "cluster/bus_messages.hpp"
#include "cluster/nats_bus.hpp"
#include "cluster_fixture.hpp"
#include "core/exceptions.hpp"
#include "diagnostic_lines.hpp"

namespace Quorvane {
namespace {

using clustertest::ChildProcess;
using clustertest::echo;
using clustertest::kEchoOp;
using clustertest::Member;
using clustertest::NatsServer;
using clustertest::Node;
using clustertest::TwoNodes;
using clustertest::VIEW_WAIT;
using e2e::error_of;
using e2e::text_payload;

// Member registers a request handler only for kEchoOp, so a request with this op reaches the
// client's default payload handler, which records it in `got` and sends nothing back.
constexpr uint16_t kUnansweredOp = 0x0E02;  // no client answers it

// The cast keeps the seed in 8 bits: key(1) asks for seed 0xA1 and key(10) for 0xAA, while n =
// 0x60 would wrap to 0x00. Each test passes its own n so that no two tests share an identity.
KeyPair key(uint8_t n) { return nettest::identity_keypair(static_cast<uint8_t>(0xA0 + n)); }

TEST(ClusterFailures, AKilledNodesIdentitiesAreUnreachableUntilTheyReconnectElsewhere) {
    NatsServer nats;
    Config unlimited = clustertest::node_config("a", {nats.url()});
    unlimited.timeouts.enabled = false;  // only the node's death can end the request
    Node a(unlimited), b("b", {nats.url()});
    // The port is picked before the spawn because the child listens on it and y must later connect
    // to the same number.
    const uint16_t port = nettest::free_port();
    // The victim runs as its own process so that SIGKILL can end it outright, with no chance to
    // announce that it is leaving, and without taking the test process down too.
    ChildProcess victim({QUORVANE_CLUSTER_TEST_NODE, "--port", std::to_string(port), "--bus", nats.url(), "--name",
                         "victim"});
    // wait_for_line also returns false if the child's output closes before it prints "ready"; the
    // captured output is attached to the failure.
    ASSERT_TRUE(victim.wait_for_line("ready", VIEW_WAIT)) << victim.output();

    Member y(key(1), "y");
    y.c.client->connect("ws://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(y.c.ready.take());
    // Seeing y held by "victim" shows that its claim crossed the bus before the kill, so a later
    // change in a's view is caused by the death.
    ASSERT_TRUE(a.sees(y.identity, "victim"));
    EXPECT_EQ(echo(a.server(), y.key(), "alive"), "y:alive");
    // A request that reached the client (which records it and never answers).
    std::future<Payload> waiting = a.server().async_request_to_identity(y.key(), Payload(kUnansweredOp, {}));
    // Taking the recorded request proves it reached y before the kill, so the future can only fail
    // because y's node disappeared.
    ASSERT_TRUE(y.got.take());

    // This sends SIGKILL, waits up to 10 s for the output pipe to close, and then reaps the child.
    victim.kill_now();
    // VIEW_WAIT (15 s) is far above kNodeTimeoutMs (1500 ms, or 5000 ms in sanitized builds),
    // leaving the others time to count the silent node as gone.
    ASSERT_EQ(waiting.wait_for(VIEW_WAIT), std::future_status::ready);
    EXPECT_EQ(error_of<RuntimeError>([&] { waiting.get(); }), "Client disconnected");
    ASSERT_TRUE(a.sees(y.identity, std::nullopt));
    // With the victim forgotten, only a and b remain in a's list of nodes.
    ASSERT_TRUE(a.sees_nodes(2));
    EXPECT_EQ(error_of<LogicError>([&] { a.server().send_to_identity(y.key(), Payload(1, {})); }),
              "Identity is not connected.");

    // Its client notices, reconnects to another node, and is reachable again.
    ASSERT_TRUE(y.c.disconnected.take());
    // y makes a fresh claim through b, and a must switch its route from nothing to "b".
    ASSERT_TRUE(y.join(b));
    ASSERT_TRUE(a.sees(y.identity, "b"));
    EXPECT_EQ(echo(a.server(), y.key(), "moved"), "y:moved");
}

TEST(ClusterFailures, NodesReconnectAndReannounceAfterTheNatsServerRestarts) {
    NatsServer nats;
    TwoNodes pair(nats.url(), nats.url(), key(2), key(3));
    ASSERT_TRUE(pair.joined());
    Node &a = pair.a, &b = pair.b;
    Member &x = pair.x, &y = pair.y;

    // The bus goes away under both nodes, and each router must notice that it lost its connection.
    nats.stop();
    for (Node* n : {&a, &b}) ASSERT_TRUE(n->router->wait_until([&] { return !n->router->connected(); }, VIEW_WAIT));
    // Without the bus, remote identities are out of reach, local ones not.
    EXPECT_EQ(error_of<LogicError>([&] { a.server().send_to_identity(y.key(), Payload(1, {})); }),
              "Identity is not connected.");
    // Long enough for each node to give the other up: everything the other
    // held has to be announced again.
    ASSERT_TRUE(a.sees_nodes(1));
    // Each node now sees only itself, so every claim the other held has been dropped.
    ASSERT_TRUE(b.sees_nodes(1));
    ASSERT_TRUE(a.sees(y.identity, std::nullopt));
    EXPECT_EQ(echo(a.server(), x.key(), "local"), "x:local");
    // Identities that come and go meanwhile are announced once it is back.
    Member z(key(4), "z");
    ASSERT_TRUE(z.join(a));
    Member gone(key(5), "gone");
    ASSERT_TRUE(gone.join(b));
    gone.c.client->disconnect();

    // After the restart both routers must reconnect by themselves, because nothing in the test
    // reattaches them.
    nats.start();
    for (Node* n : {&a, &b}) ASSERT_TRUE(n->router->wait_until([&] { return n->router->connected(); }, VIEW_WAIT));
    ASSERT_TRUE(a.sees(y.identity, "b"));
    ASSERT_TRUE(b.sees(x.identity, "a"));
    ASSERT_TRUE(b.sees(z.identity, "a"));
    // gone's short-lived claim on b was never sent over the bus, and it must not appear on a now.
    ASSERT_TRUE(a.sees(gone.identity, std::nullopt));
    EXPECT_EQ(echo(a.server(), y.key(), "back"), "y:back");
    EXPECT_EQ(echo(b.server(), z.key(), "new"), "z:new");
    b.server().send_to_identity(x.key(), text_payload(1, "after restart"));
    EXPECT_EQ(x.got.take(), std::optional<std::string>("after restart"));
}

TEST(ClusterFailures, NodesOnDifferentServersOfANatsClusterActAsOne) {
    NatsServer::Options first;
    first.clustered = true;
    NatsServer s1(first);
    NatsServer::Options second;
    second.clustered = true;
    second.routes_to = {&s1};
    NatsServer s2(second);
    // Both servers must log their route before the nodes join; otherwise a message published on
    // one server might not reach subscribers on the other.
    ASSERT_TRUE(s2.wait_for_line("Route connection created"));
    ASSERT_TRUE(s1.wait_for_line("Route connection created"));

    // a talks to s1 and b talks to s2, so all of their traffic crosses the route between the
    // servers.
    TwoNodes pair(s1.url(), s2.url(), key(6), key(7));
    ASSERT_TRUE(pair.joined());
    Node &a = pair.a, &b = pair.b;
    Member &x = pair.x, &y = pair.y;

    a.server().send_to_identity(y.key(), text_payload(1, "across the route"));
    EXPECT_EQ(y.got.take(), std::optional<std::string>("across the route"));
    EXPECT_EQ(echo(b.server(), x.key(), "back"), "x:back");
    EXPECT_EQ(echo(a.server(), y.key(), "there"), "y:there");
    // The count is 2 because b's broadcast reaches x on a as well as y on b, one identity for each
    // node.
    EXPECT_EQ(b.server().broadcast_to_identities(text_payload(1, "everyone")), 2u);
    EXPECT_EQ(x.got.take(), std::optional<std::string>("everyone"));
    EXPECT_EQ(y.got.take(), std::optional<std::string>("everyone"));
}

TEST(ClusterFailures, GarbageOnTheBusIsDroppedWithFewLogLinesAndHarmsNothing) {
    NatsServer nats;
    TwoNodes pair(nats.url(), nats.url(), key(9), key(10));
    ASSERT_TRUE(pair.joined());
    ClusterConfig raw;
    raw.servers = {nats.url()};
    // raw sets only `servers` and no key file, so junk publishes like an outside bus user.
    cluster::NatsBus junk(raw, "junk", {});
    const cluster::Subjects subjects(raw.subject_prefix);
    // The clock starts before the flood, and the elapsed time later bounds how many log lines are
    // allowed.
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
        // The first and last bytes vary with i: i = 300 gives {44, 0xFF, 0x00, 1}. Five subjects
        // times 1000 rounds makes 5000 publishes.
        const Bytes garbage{static_cast<uint8_t>(i), 0xFF, 0x00, static_cast<uint8_t>(i >> 8)};
        for (const std::string& subject : {subjects.nodes(), subjects.broadcast(), subjects.identity(pair.y.key().data),
                                           subjects.node(1), subjects.reply_wildcard(1)}) {
            junk.publish(subject, garbage);
        }
    }
    // The flush makes the bus server hold all 5000 messages before the echoes below are sent
    // behind them.
    ASSERT_TRUE(junk.flush(VIEW_WAIT.count()));
    // Both nodes still route, and have read everything sent before this.
    EXPECT_EQ(echo(pair.a.server(), pair.y.key(), "after"), "y:after");
    EXPECT_EQ(echo(pair.b.server(), pair.x.key(), "after"), "x:after");
    // Capture stops only after the echoes, so lines written while the nodes handled the garbage
    // are included.
    const std::string log = ::testing::internal::GetCapturedStderr();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t reports = 0;
    // Searching again from at + 1 moves past each match, so every occurrence is counted once.
    for (std::size_t at = log.find("[CLUSTER] Dropped a message"); at != std::string::npos;
         at = log.find("[CLUSTER] Dropped a message", at + 1)) {
        ++reports;
    }
    // Thousands of bad messages, at most one line a second from each node.
    EXPECT_GE(reports, 1u);
    // The limit is one line per second from each of the two nodes, plus a partial second: 2.4 s
    // elapsed gives 2 × 3.4 = 6.8, so at most 6 lines.
    EXPECT_LE(reports, static_cast<std::size_t>(2 * (seconds + 1))) << log.substr(0, 2000);
}

// The router's lines reach the diagnostic sink like the endpoints' own.
TEST(ClusterFailures, RouterLinesGoThroughTheDiagnosticSink) {
    NatsServer nats;
    testutil::DiagnosticLines lines;
    // The node is created after `lines`, so its router writes while the sink is collecting.
    Node node("solo", {nats.url()});
    ClusterConfig raw;
    raw.servers = {nats.url()};
    cluster::NatsBus junk(raw, "junk", {});
    const cluster::Subjects subjects(raw.subject_prefix);
    ::testing::internal::CaptureStderr();
    // Published again until the node, whose subscription may not have reached
    // the bus's server yet, reports it.
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + VIEW_WAIT;
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        junk.publish(subjects.nodes(), Bytes{0xFF, 0x00});
        // Each attempt waits at most 50 ms, so the loop publishes at most about 300 times within
        // VIEW_WAIT.
        reported = lines.wait_for("[CLUSTER] Dropped a message on ", std::chrono::milliseconds(50));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reported);
    // No "[CLUSTER]" text on stderr means the line went to the sink instead of the standard error
    // stream.
    EXPECT_EQ(err.find("[CLUSTER]"), std::string::npos) << err;
}

// Two nodes joined through `nats` with `credentials` applied to their
// configuration reach each other.
void expect_joined(NatsServer& nats, const std::function<void(ClusterConfig&)>& credentials) {
    Config ca = clustertest::node_config("a", {nats.url()});
    Config cb = clustertest::node_config("b", {nats.url()});
    // Both nodes get the same credentials, as they would on a locked bus.
    credentials(ca.cluster);
    credentials(cb.cluster);
    Node a(ca), b(cb);
    Member y(key(8), "y");
    ASSERT_TRUE(y.join(b));
    ASSERT_TRUE(a.sees(y.identity, "b"));
    EXPECT_EQ(echo(a.server(), y.key(), "authorised"), "y:authorised");
}

std::string refusal(NatsServer& nats, const std::function<void(ClusterConfig&)>& credentials) {
    Config config = clustertest::node_config("refused", {nats.url()});
    credentials(config.cluster);
    // The server is never started; only attach runs against it.
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), config);
    const std::string text = error_of<RuntimeError>([&] { cluster::NatsRouter::attach(server, config.cluster); });
    // A refused router leaves the server as it was.
    EXPECT_EQ(server->identity_router(), nullptr);
    return text;
}

TEST(ClusterFailures, TheBusCanRequireAUserAndPassword) {
    NatsServer::Options locked;
    locked.extra_args = {"--user", "quorvane", "--pass", "s3cret"};
    NatsServer nats(locked);
    expect_joined(nats, [](ClusterConfig& c) {
        c.user = "quorvane";
        c.password = "s3cret";
    });
    // rfind(prefix, 0) can match only at position 0, so a result of 0 means the message starts
    // with the prefix, and npos means it does not.
    const std::string prefix = "Could not connect to the cluster bus: ";
    EXPECT_EQ(refusal(nats, [](ClusterConfig& c) {
                  c.user = "quorvane";
                  c.password = "wrong";
              }).rfind(prefix, 0),
              0u);
    // A node that supplies no credentials at all is refused as well.
    EXPECT_EQ(refusal(nats, [](ClusterConfig&) {}).rfind(prefix, 0), 0u);
}

TEST(ClusterFailures, TheBusCanRequireAToken) {
    NatsServer::Options locked;
    locked.extra_args = {"--auth", "t0ken"};
    NatsServer nats(locked);
    expect_joined(nats, [](ClusterConfig& c) { c.token = "t0ken"; });
    EXPECT_EQ(refusal(nats, [](ClusterConfig& c) { c.token = "other"; }).rfind("Could not connect", 0), 0u);
}

// A throw-away certificate authority with a server and a client
// certificate, made with the openssl command in a private directory.
class Certificates {
public:
    Certificates() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-tls-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates the directory readable only by its
        // owner; data() is writable since C++17.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::ofstream(path("san.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        // The CA is self-signed, and it and both certificates are valid for two days.
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=quorvane test CA"});
        for (const char* who : {"server", "client"}) {
            const std::string name = who;
            run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
            // -CAcreateserial writes a serial file beside ca.pem on the first signing, and the
            // second signing reuses it.
            run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path("san.cnf")});
        }
    }
    ~Certificates() {
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, so the destructor never
        // throws.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& file) const { return (dir_ / file).string(); }

private:
    // args is taken by value, so inserting the openssl path leaves the caller's list unchanged.
    void run(std::vector<std::string> args) {
        args.insert(args.begin(), openssl());
        ChildProcess p(args);
        // wait_exit gives -1 after a timeout and otherwise the raw waitpid status, which is 0 only
        // for a normal exit with code 0.
        if (p.wait_exit(VIEW_WAIT) != 0) throw std::runtime_error("openssl failed:\n" + p.output());
    }
    static std::string openssl() {
        // Fixed paths are tried because posix_spawn, unlike posix_spawnp, does not search PATH.
        for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl", "/bin/openssl"}) {
            if (::access(candidate, X_OK) == 0) return candidate;
        }
        throw std::runtime_error("openssl not found; scripts/bootstrap.sh installs it");
    }
    std::filesystem::path dir_;
};

TEST(ClusterFailures, TheBusCanRequireTlsWithClientCertificates) {
    Certificates certs;
    NatsServer::Options locked;
    // --tlsverify makes the server demand a client certificate signed by ca.pem.
    locked.extra_args = {"--tlsverify", "--tlscert", certs.path("server.pem"), "--tlskey", certs.path("server.key"),
                         "--tlscacert", certs.path("ca.pem")};
    NatsServer nats(locked);
    expect_joined(nats, [&](ClusterConfig& c) {
        c.tls_ca_file = certs.path("ca.pem");
        c.tls_cert_file = certs.path("client.pem");
        c.tls_key_file = certs.path("client.key");
    });
    // Without a client certificate, or without trusting the bus's CA.
    EXPECT_EQ(refusal(nats, [&](ClusterConfig& c) { c.tls_ca_file = certs.path("ca.pem"); }).rfind("Could not", 0),
              0u);
    // This node presents a certificate but does not trust the bus's CA, so it cannot verify the
    // server.
    EXPECT_EQ(refusal(nats, [&](ClusterConfig& c) {
                  c.tls_cert_file = certs.path("client.pem");
                  c.tls_key_file = certs.path("client.key");
              }).rfind("Could not", 0),
              0u);
    // Half a client certificate is a configuration error, found before connecting.
    Config half = clustertest::node_config("half", {nats.url()});
    half.cluster.tls_cert_file = certs.path("client.pem");
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), half);
    // The check runs before any connection attempt, which is why a bus server that otherwise
    // accepts the node does not change the result.
    EXPECT_EQ(error_of<InvalidArgument>([&] { cluster::NatsRouter::attach(server, half.cluster); }),
              "Invalid cluster configuration: tls_cert_file and tls_key_file go together.");
}

TEST(ClusterFailures, UnusableConfigurationsAreRefusedBeforeConnecting) {
    auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), Config::with_defaults());
    // A default ClusterConfig lists no servers.
    ClusterConfig none;
    EXPECT_EQ(error_of<InvalidArgument>([&] { cluster::NatsRouter::attach(server, none); }),
              "Invalid cluster configuration: no bus server given.");
    ClusterConfig bad_prefix;
    bad_prefix.servers = {"nats://127.0.0.1:1"};
    bad_prefix.subject_prefix = "a.*";
    EXPECT_EQ(error_of<InvalidArgument>([&] { cluster::NatsRouter::attach(server, bad_prefix); }),
              "Invalid cluster configuration: subject_prefix 'a.*' is not a bus subject.");
    ClusterConfig bad_timing = bad_prefix;
    bad_timing.subject_prefix = "ok";
    // A node timeout equal to the heartbeat interval is refused.
    bad_timing.node_timeout_ms = bad_timing.heartbeat_ms;
    EXPECT_THROW(cluster::NatsRouter::attach(server, bad_timing), InvalidArgument);
    // Nobody listens there: refused within the connect timeout.
    ClusterConfig unreachable = bad_timing;
    // Timing is valid again, so the only fault left is that nothing listens at the address.
    unreachable.node_timeout_ms = 5000;
    unreachable.servers = {"nats://127.0.0.1:" + std::to_string(clustertest::free_loopback_port())};
    // A 500 ms connect timeout keeps the refusal quick.
    unreachable.connect_timeout_ms = 500;
    unreachable.key_file = clustertest::test_key_file();
    EXPECT_EQ(error_of<RuntimeError>([&] { cluster::NatsRouter::attach(server, unreachable); }).rfind(
                  "Could not connect to the cluster bus: ", 0),
              0u);
    // Even after four refused attaches, the server still has no router.
    EXPECT_EQ(server->identity_router(), nullptr);
}

}  // namespace
}  // namespace Quorvane
