// Peers that attack the server before they are admitted: connections that
// never finish their upgrade or their TLS handshake, floods that use up the
// process's descriptors, and requests that only make the transport write
// lines. Each attack comes from 127.0.0.2 while an honest client on
// 127.0.0.1 must still be served.
#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostic_lines.hpp"
#include "end_to_end_fixture.hpp"
#include "net/hostile_peers.hpp"
#include "net_test_util.hpp"
#include "support/test_certificates.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::SecurePeer;
using nettest::TestServer;
using nettest::WAIT;
using hostile::ATTACKER;
using hostile::Clock;
using hostile::Flood;
using hostile::RawSocket;
constexpr uint16_t kEchoOp = 0x0B01;

// An honest client completes its handshake and gets its hello through.
void expect_served(EndToEnd& server) {
    TestClient honest;
    const auto start = Clock::now();
    EXPECT_TRUE(server.join(honest).has_value()) << "the honest client was not served";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// ---- connections that never upgrade ----------------------------------------

struct HeldCase {
    const char* name;
    uint32_t connections_per_minute;  // at accept, per address
    int held_at_most;                 // what one address can hold pending
};

class NeverUpgraded : public ::testing::TestWithParam<HeldCase> {};

TEST_P(NeverUpgraded, AreClosedAtOncePastTheBoundOfTheirAddress) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = GetParam().connections_per_minute;
    EndToEnd server(config);
    ASSERT_TRUE(server.start());

    constexpr int FLOOD = 200;
    Flood flood(server.ts.port, FLOOD, "");
    ASSERT_EQ(flood.connected(), FLOOD);
    // Those past the bound are closed as soon as they are accepted, long
    // before the transport's upgrade time limit would end them.
    EXPECT_GE(flood.wait_closed(FLOOD - GetParam().held_at_most, std::chrono::milliseconds(2000)),
              FLOOD - GetParam().held_at_most);
    expect_served(server);
}

// Past the rate, one connection of the address at a time is let on to its
// upgrade to hear why it is refused: 30 within the rate, and that one.
INSTANTIATE_TEST_SUITE_P(HostileAdmission, NeverUpgraded,
                         ::testing::Values(HeldCase{"PendingPerAddress", 0, 64},
                                           HeldCase{"ConnectionRateAtAccept", 30, 31}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// ---- TLS handshakes that never finish ----------------------------------------

const testsupport::TestCertificates& certificates() {
    static const testsupport::TestCertificates made;
    return made;
}

TEST(HostileAdmission, StalledTlsHandshakesAreBoundedAndTimedOut) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 0;
    config.tls.cert_file = certificates().good().cert_file;
    config.tls.key_file = certificates().good().key_file;
    EndToEnd server(config);
    server.ts.server->register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(kEchoOp).add_param(reader.read_param_bytes()).build();
    });
    server.ts.start();

    constexpr int FLOOD = 200;
    constexpr int PER_ADDRESS = 64;  // the default pending bound of one address
    const auto flood_start = Clock::now();
    // The start of a TLS record announcing a ClientHello that never comes.
    Flood flood(server.ts.port, FLOOD, std::string("\x16\x03\x01\x02\x00", 5));
    ASSERT_EQ(flood.connected(), FLOOD);
    EXPECT_GE(flood.wait_closed(FLOOD - PER_ADDRESS, std::chrono::milliseconds(2000)), FLOOD - PER_ADDRESS);

    Config client_config = Config::with_defaults();
    client_config.tls.ca_file = certificates().ca_file();
    TestClient honest(std::nullopt, client_config);
    honest.client->connect("wss://127.0.0.1:" + std::to_string(server.ts.port), e2e::WAIT);
    const Payload answer = honest.client->sync_request(e2e::text_payload(kEchoOp, "still served"), 10000);
    EXPECT_EQ(e2e::first_text(answer), "still served");

    // The held handshakes end at the TLS handshake's own time limit (3 s),
    // before the transport's general one (5 s).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(flood_start +
                                                                           std::chrono::milliseconds(4500) - Clock::now());
    EXPECT_EQ(flood.wait_closed(FLOOD, left), FLOOD);
}

// ---- descriptor exhaustion ----------------------------------------------------

TEST(HostileAdmission, OutOfDescriptorsAcceptingPausesAndResumes) {
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("quorvane-emfile-" + std::to_string(::getpid()) + ".log"))
                                .string();
    Config config = Config::with_defaults();
    config.rate_limit.enabled = false;
    config.connection_limits.enabled = false;
    hostile::LimitedServer child(48, log, config);
    ASSERT_GT(child.pid, 0);
    {
        SecurePeer first(child.port);  // waits until the child listens
        ASSERT_TRUE(first.handshake());
    }

    // More connections than the child has descriptors: the rest wait in the
    // kernel's queue, and every accept fails for lack of a descriptor.
    auto flood = std::make_unique<Flood>(child.port, 120, "");
    ASSERT_EQ(flood->connected(), 120);
    const std::size_t lines_before = hostile::line_count(log);
    const long ticks_before = hostile::cpu_ticks(child.pid);
    // A window to measure over: one second of the shortage.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long ticks = hostile::cpu_ticks(child.pid) - ticks_before;
    const std::size_t lines = hostile::line_count(log) - lines_before;
    // One line per pause, and pauses that grow: a handful of lines, and the
    // loop mostly idle instead of retrying at a full core.
    EXPECT_LE(lines, 20u);
    EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 4);

    // Once the attacker lets go, accepting resumes and an honest client is served.
    flood.reset();
    SecurePeer honest(child.port);
    EXPECT_TRUE(honest.handshake());
    std::filesystem::remove(log);
}

// ---- lines before admission ------------------------------------------------------

struct LinesCase {
    const char* name;
    // One attacking connection; what the server writes for it is the line
    // being flooded.
    void (*attack)(uint16_t port);
    // Whether every attack surely makes a line (a reset may also land after
    // the server has given up on the close).
    bool line_each;
};

void plain_get(uint16_t port) {
    RawSocket s(ATTACKER, port);
    s.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    s.wait_closed(std::chrono::milliseconds(2000));
}

// Upgrades, is refused (the server is full), and resets instead of closing.
void refused_then_reset(uint16_t port) {
    RawSocket s(ATTACKER, port);
    s.send(hostile::upgrade_request(port));
    const auto deadline = Clock::now() + std::chrono::milliseconds(2000);
    while (s.received().find("\x88") == std::string::npos && !s.closed_by_server() && Clock::now() < deadline) {
        pollfd p{s.fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    s.abort();
}

class TransportLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TransportLines, AreBudgetedPerSourceAddress) {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 0;
    config.connection_limits.max_total = 1;
    testutil::DiagnosticLines captured;
    EndToEnd server(config);
    ASSERT_TRUE(server.start());
    TestClient honest;  // holds the one session the server admits
    ASSERT_TRUE(server.join(honest).has_value());

    constexpr int FLOOD = 150;
    const auto flood_start = Clock::now();
    for (int i = 0; i < FLOOD; ++i) GetParam().attack(server.ts.port);
    // The flood's lines end in a note that more are being dropped.
    if (GetParam().line_each) {
        EXPECT_TRUE(captured.wait_for("Too many diagnostics from 127.0.0.2", std::chrono::milliseconds(2000)));
    }
    const std::size_t flood_lines = captured.lines().size();
    // Ten at once and the note, the honest probe's reset, and for every
    // second the flood took one more line with its count of those dropped.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_start).count() + 1;
    EXPECT_LE(flood_lines, 12u + 2u * static_cast<std::size_t>(seconds));

    // The honest address has a budget of its own: its line still appears.
    RawSocket mistaken("127.0.0.1", server.ts.port);
    mistaken.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(mistaken.wait_closed(WAIT));
    EXPECT_TRUE(captured.wait_for_more_than(flood_lines, std::chrono::milliseconds(2000)));
    // And the admitted client is served as before.
    const Payload hello(e2e::kHelloOp, {});
    honest.client->send(hello);
    EXPECT_TRUE(server.anonymous.take().has_value());
}

INSTANTIATE_TEST_SUITE_P(HostileAdmission, TransportLines,
                         ::testing::Values(LinesCase{"PlainHttpGets", &plain_get, true},
                                           LinesCase{"RefusedConnectionsThatReset", &refused_then_reset, false}),
                         [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quorvane
