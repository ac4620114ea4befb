// A peer that goes on sending after the server has begun closing it must not
// make the server write a line of output per frame: under a flood that
// output would cost the server thread more than the frames themselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/protocol.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace {

using nettest::SecurePeer;
using nettest::TestServer;

// Sends standard error to a temporary file until stop(), which returns what
// was written.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(2);
        if (file_ != nullptr && saved_ >= 0) {
            ::dup2(::fileno(file_), 2);
        }
    }
    ~StderrCapture() { stop(); }
    std::string stop() {
        std::string text;
        if (saved_ < 0 || file_ == nullptr) return text;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof(chunk), file_)) > 0) text.append(chunk, n);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST(ServerFloodLog, FramesAfterTheRateLimitCloseAreDroppedSilently) {
    Config config = Config::with_defaults();
    config.rate_limit.messages_per_second = 1;
    config.rate_limit.burst_size = 1;
    nettest::Mailbox<int> entered;
    nettest::Mailbox<int> release;
    TestServer ts(config);
    // Holds the server thread so the frames sent meanwhile arrive together.
    ts.server->register_anon_op_handler(0x0C02, [&](net::connection_hdl, Payload) {
        entered.put(1);
        release.take();
    });
    ts.start();
    SecurePeer peer(ts.port);
    ASSERT_TRUE(peer.handshake());

    StderrCapture capture;
    ASSERT_TRUE(peer.send(Payload(0x0C02, {})));
    ASSERT_TRUE(entered.take());
    // The first of these is over the limit and closes the connection; the
    // 300 after it are read in the same pass, by a connection already closing.
    const Payload noise(0x0C01, {});
    for (int i = 0; i < 301; ++i) {
        ASSERT_TRUE(peer.send(noise));
    }
    release.put(1);
    EXPECT_TRUE(peer.raw.wait_disconnect());
    ts.server->stop();
    const std::string output = capture.stop();

    // A line per frame would be over 15 KB; a few lines of shutdown are fine.
    EXPECT_LT(output.size(), 2000u) << output.substr(0, 500);
}

}  // namespace
}  // namespace Quorvane
