// Keepalive pings on both endpoints: a peer that stops answering is closed
// within the ping interval plus the pong deadline, a peer that answers stays,
// and pongs are not activity for the server's idle limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::TestClient;
using nettest::SecurePeer;
using Clock = std::chrono::steady_clock;

// Both times are in milliseconds, so a silent peer should be closed within 150 + 250 = 400 ms; the
// waits below add kSlack, giving a bound of 3400 ms.
constexpr uint32_t kInterval = 150;
constexpr uint32_t kPongTimeout = 250;
// Room for a loaded machine on top of interval plus deadline.
constexpr std::chrono::milliseconds kSlack{3000};

// Takes the config by value, so a test can switch keepalive on over a config it has already
// changed, as the idle-limit test does.
Config with_keepalive(Config config = Config::with_defaults()) {
    config.keepalive.enabled = true;
    config.keepalive.ping_interval_ms = kInterval;
    config.keepalive.pong_timeout_ms = kPongTimeout;
    return config;
}

// Whole milliseconds since `start`; duration_cast truncates, so 399.9 ms reads as 399.
std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(ServerKeepalive, PeerThatNeverReadsIsClosedWithinIntervalPlusDeadline) {
    EndToEnd e2e(with_keepalive());
    ASSERT_TRUE(e2e.start());
    SecurePeer peer(e2e.ts.port);
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(nettest::wait_until([&] { return e2e.server()->session_count() == 1; }));
    // From here the peer reads nothing, so it answers no ping.
    const auto start = Clock::now();
    // The session count drops to 0 only when the server drops the session, here within 400 + 3000
    // = 3400 ms of the check above.
    ASSERT_TRUE(nettest::wait_until([&] { return e2e.server()->session_count() == 0; },
                                    std::chrono::milliseconds(kInterval + kPongTimeout) + kSlack));
    // A lower bound as well: a close earlier than one pong deadline would mean the server never
    // waited for a pong.
    EXPECT_GE(since(start).count(), kPongTimeout);
    const auto close = peer.raw.wait_close();
    ASSERT_TRUE(close.has_value());
    // 1001 is the WebSocket close code for "going away".
    EXPECT_EQ(close->code, 1001);
    EXPECT_EQ(close->reason, "Keepalive timeout");
}

TEST(ServerKeepalive, APeerThatAnswersEveryPingStaysAcrossMany) {
    EndToEnd e2e(with_keepalive());
    ASSERT_TRUE(e2e.start());
    SecurePeer peer(e2e.ts.port);
    ASSERT_TRUE(peer.handshake());
    // Each ping is answered at once; more of them than fit in one pong
    // deadline come, and the connection is still open after the last.
    constexpr int kPings = 6;
    // 6 × 150 = 900 ms against 2 × 250 = 500 ms, checked at compile time, so a server that ignored
    // pongs would have closed the peer before the loop ended.
    static_assert(kPings * kInterval > 2 * kPongTimeout, "the pings span more than one deadline");
    for (int seen = 0; seen < kPings; ++seen) {
        const std::optional<nettest::Frame> frame =
            peer.raw.read_frame_or_ping(std::chrono::milliseconds(kInterval + kPongTimeout) + kSlack);
        ASSERT_TRUE(frame.has_value()) << "no ping came after " << seen;
        ASSERT_EQ(frame->opcode, nettest::OP_PING) << "after " << seen << " pings";
        // The pong echoes the ping's data, as WebSocket requires of a reply to a ping.
        ASSERT_TRUE(peer.raw.send_frame(nettest::OP_PONG, frame->data));
    }
    EXPECT_EQ(e2e.server()->session_count(), 1u);
    // A message after the last pong shows the session still serves requests, not merely that it is
    // counted.
    ASSERT_TRUE(peer.send(Payload(e2e::kHelloOp, {})));
    EXPECT_TRUE(e2e.anonymous.take().has_value());
}

TEST(ServerKeepalive, PongsDoNotCountAsActivityForTheIdleLimit) {
    Config config = with_keepalive();
    // The idle limit of 600 ms spans four ping intervals. If pongs reset the idle clock, this
    // client would never be idle, because it sends nothing after joining. Its close with 1008
    // "Idle timeout" therefore shows that pongs are not counted as activity.
    config.timeouts.idle_ms = 600;
    config.timeouts.check_interval_ms = 50;
    EndToEnd e2e(config);
    ASSERT_TRUE(e2e.start());
    TestClient c;
    ASSERT_TRUE(e2e.join(c).has_value());
    ASSERT_TRUE(c.disconnected.take().has_value());
    EXPECT_EQ(c.client->get_close_code(), 1008);
    EXPECT_EQ(c.client->get_close_reason(), "Idle timeout");
}

// A listener that completes the WebSocket opening handshake of one client
// and then never reads again, like a server whose process has stopped.
class SilentServer {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // The backlog of 1 suffices because only one client is served.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down before the join lets a poll in serve() that still waits on it
    // return early, instead of waiting out nettest::WAIT.
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        // The accepted socket stays open until destruction, so the client sees silence rather than
        // a close.
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
    }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    // Each poll is bounded by nettest::WAIT. On a timeout, an error or an early EOF, serve returns
    // without answering, and the client's upgrade then fails.
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(nettest::WAIT.count())) <= 0) return;
        peer_ = ::accept(fd_, nullptr, nullptr);
        if (peer_ < 0) return;
        std::string request;
        char buf[1024];
        // The request is complete once the blank line ending the HTTP headers has arrived, which
        // may take several reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{peer_, POLLIN, 0};
            if (::poll(&q, 1, static_cast<int>(nettest::WAIT.count())) <= 0) return;
            const ssize_t n = ::read(peer_, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: " +
                                     accept_key(request) + "\r\n\r\n";
        if (::write(peer_, response.data(), response.size()) != static_cast<ssize_t>(response.size())) return;
        // From here on nothing is read: pings go unanswered.
    }

    // The accept value is the Base64 of the SHA-1 of the client's key joined to the fixed
    // WebSocket GUID.
    static std::string accept_key(const std::string& request) {
        static const std::string header = "Sec-WebSocket-Key: ";
        const auto at = request.find(header);
        if (at == std::string::npos) return "";
        const auto end = request.find("\r\n", at);
        const std::string key =
            request.substr(at + header.size(), end - at - header.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
        // A 20-byte SHA-1 digest encodes to 28 Base64 characters plus the terminating NUL that
        // EVP_EncodeBlock writes, well within 64 bytes.
        unsigned char encoded[64];
        const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
        return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
    }

    int fd_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(ClientKeepalive, ServerThatStopsAnsweringIsReportedWithinIntervalPlusDeadline) {
    SilentServer server;
    TestClient c(std::nullopt, with_keepalive());
    const auto start = Clock::now();
    c.client->connect(server.uri());
    // The disconnect must come within 400 + 3000 = 3400 ms of connecting.
    ASSERT_TRUE(c.disconnected.take(std::chrono::milliseconds(kInterval + kPongTimeout) + kSlack).has_value());
    EXPECT_GE(since(start).count(), kPongTimeout);
    // `ready` never fires because nothing is sent after the upgrade, so no session past the
    // WebSocket handshake is ever set up.
    EXPECT_EQ(c.ready.size(), 0u);
}

TEST(ClientKeepalive, WithoutKeepaliveASilentServerIsNotDetected) {
    SilentServer server;
    TestClient c;
    c.client->connect(server.uri());
    // The wait is three times the keepalive bound, 1200 ms. With keepalive off, nothing in that
    // time reveals that the server is silent.
    EXPECT_FALSE(c.disconnected.take(std::chrono::milliseconds(3 * (kInterval + kPongTimeout))).has_value());
}

}  // namespace
}  // namespace Quorvane
