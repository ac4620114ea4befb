// Every line the endpoints write, their own and the WebSocket library's, goes
// through the diagnostic sink: an application that routes the lines
// elsewhere sees all of them, and nothing reaches standard error behind its
// back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "diagnostic_lines.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::TestServer;

struct SinkCase {
    const char* name;
    // Makes an endpoint write the line, on whichever thread it likes, and
    // waits until `lines` has it.
    std::function<void(const testutil::DiagnosticLines& lines)> cause;
    const char* expected;  // a part of the line
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

void bad_hello(const testutil::DiagnosticLines& lines) {
    TestServer ts;
    ts.start();
    nettest::RawPeer peer(ts.port);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_binary(Bytes{0xDE, 0xAD}));
    ASSERT_TRUE(lines.wait_for("Handshake failed"));
}

// The WebSocket library reports a connection that ends inside its opening
// HTTP request on its error log.
void truncated_upgrade_request(const testutil::DiagnosticLines& lines) {
    TestServer ts;
    ts.start();
    const int fd = nettest::tcp_connect_loopback(ts.port);
    ASSERT_GE(fd, 0);
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    ::close(fd);
    ASSERT_TRUE(lines.wait_for("handle_read_handshake"));
}

void client_connect_refused(const testutil::DiagnosticLines& lines) {
    auto client = std::make_shared<net::WsClientWrapper>(nettest::server_trust(), Config::with_defaults());
    client->connect("ws://127.0.0.1:" + std::to_string(nettest::free_port()));
    ASSERT_TRUE(lines.wait_for("async_connect"));
    client->disconnect();
}

void client_bad_uri(const testutil::DiagnosticLines&) {
    auto client = std::make_shared<net::WsClientWrapper>(nettest::server_trust(), Config::with_defaults());
    client->connect("not a uri");
}

// A connect callback that throws is reported, not propagated into the I/O
// thread.
void client_connect_callback_throws(const testutil::DiagnosticLines& lines) {
    auto client = std::make_shared<net::WsClientWrapper>(nettest::server_trust(), Config::with_defaults());
    client->begin_connect("ws://127.0.0.1:" + std::to_string(nettest::free_port()),
                          [](std::exception_ptr) { throw std::runtime_error("callback broke"); });
    ASSERT_TRUE(lines.wait_for("Connect callback failed: "));
    client->disconnect();
}

const SinkCase SINK_CASES[] = {
    {"ServerOwnLine", bad_hello, "Handshake failed: "},
    {"ServerLibraryLog", truncated_upgrade_request, "[error] handle_read_handshake error: "},
    {"ClientOwnLine", client_bad_uri, "Connection failed: "},
    {"ClientLibraryLog", client_connect_refused, "asio async_connect error: "},
    {"ClientConnectCallback", client_connect_callback_throws, "Connect callback failed: callback broke"},
};

class DiagnosticSinkRouting : public ::testing::TestWithParam<SinkCase> {};

TEST_P(DiagnosticSinkRouting, ReachesTheSinkAndNotStandardError) {
    ::testing::internal::CaptureStderr();
    std::vector<std::string> lines;
    {
        testutil::DiagnosticLines captured;
        GetParam().cause(captured);
        lines = captured.lines();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    bool found = false;
    for (const std::string& line : lines) {
        found = found || line.find(GetParam().expected) != std::string::npos;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << GetParam().expected;
}

INSTANTIATE_TEST_SUITE_P(Lines, DiagnosticSinkRouting, ::testing::ValuesIn(SINK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quorvane
