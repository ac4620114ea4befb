// The echo example programs as separate processes: the server prints its key,
// the client trusts exactly that key and runs its round trips against it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "net_test_util.hpp"

// The parent's environment, passed unchanged to each spawned child.
extern char** environ;

namespace Quorvane {
namespace {

#if defined(QUORVANE_ECHO_SERVER) && defined(QUORVANE_ECHO_CLIENT)

// Two lowercase hex digits per byte, high nibble first: the byte 0x7A becomes "7a", so 32 bytes
// give 64 characters, the form the key comparison below uses.
std::string hex_of(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// A child process whose standard output is read through a pipe.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the pipe's write end and the read end is closed,
        // so only the parent reads the pipe.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // posix_spawn takes argv[0] as a path without searching PATH; argv points into `args`,
        // which lives until the constructor returns. On failure pid_ is -1 and started() is false.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end so that read() returns 0 once the child's
        // end closes, letting read_all() finish before its deadline.
        close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        // exit_code_ is set only once wait() has reaped or killed the child, so the destructor
        // kills only a child nothing has waited for.
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0 && fd_ >= 0; }

    // The next line of the child's output; empty if none comes within `timeout`.
    std::string read_line(std::chrono::milliseconds timeout = nettest::WAIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (!fill(deadline)) {
                return "";
            }
        }
    }
    // What the child wrote until it closed its output (call after wait()).
    std::string read_all() {
        const auto deadline = std::chrono::steady_clock::now() + nettest::WAIT;
        while (fill(deadline)) {
        }
        return std::exchange(buffer_, std::string());
    }

    // The exit status, or nothing if the child did not end within `timeout`
    // (it is then killed by the destructor).
    std::optional<int> wait(std::chrono::milliseconds timeout = nettest::WAIT) {
        const pid_t pid = pid_;
        // waitpid has no timeout, so it blocks on a helper thread while this thread waits up to
        // `timeout` for it.
        auto waiter = std::async(std::launch::async, [pid] {
            int status = 0;
            waitpid(pid, &status, 0);
            return status;
        });
        if (waiter.wait_for(timeout) != std::future_status::ready) {
            // After SIGKILL the helper's waitpid returns and reaps the child; exit_code_ = -1
            // keeps the destructor from signalling a reaped pid.
            kill(pid_, SIGKILL);
            waiter.wait();
            exit_code_ = -1;
            return std::nullopt;
        }
        const int status = waiter.get();
        // A child ended by a signal reports 128 plus its number: SIGTERM, 15, gives 143. The
        // test's expected 0 after terminate() thus requires the server to exit normally on
        // SIGTERM.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
    }
    void terminate() {
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGTERM);
        }
    }

private:
    // Reads what is available into the buffer; false at end of output or deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        // The remaining time is truncated to whole milliseconds; under 1 ms counts as the deadline
        // having passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fd_ < 0 || left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // poll() returning 0 is a timeout and below 0 an error; both end the read as if the output
        // had ended.
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof(chunk));
        // 0 means every writer has closed the pipe.
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::optional<int> exit_code_;
};

TEST(EndToEndExamples, EchoClientRoundTripsAgainstEchoServer) {
    const std::string seed(64, '7');
    Bytes seed_bytes(32, 0x77);
    Crypto::init();
    // The 64 hex digits of `seed` spell the 32 bytes 0x77 held in seed_bytes, so the public key
    // derived here is the one the server must print.
    const std::string expected_key = hex_of(Crypto::keypair_from_seed(seed_bytes.data(), 32).public_key.data);
    const uint16_t port = nettest::free_port();

    Child server({QUORVANE_ECHO_SERVER, "--port", std::to_string(port), "--seed", seed});
    ASSERT_TRUE(server.started());
    // The server's first line of output must be its public key in hex.
    const std::string server_key = server.read_line();
    ASSERT_EQ(server_key, expected_key);
    {
        nettest::RawPeer probe(port);  // returns once the server listens
        ASSERT_TRUE(probe.ok());
    }

    const std::string uri = "ws://127.0.0.1:" + std::to_string(port);
    const std::vector<std::vector<std::string>> runs = {
        {QUORVANE_ECHO_CLIENT, uri, "--server-pk", server_key},
        {QUORVANE_ECHO_CLIENT, uri, "--server-pk", server_key, "--identity-seed", std::string(64, 'a')},
    };
    // The second run adds an identity seed; both must exit with 0 and print the request echo and
    // both stream echoes.
    for (const auto& args : runs) {
        Child client(args);
        ASSERT_TRUE(client.started());
        const std::optional<int> code = client.wait();
        // Read after wait(), as read_all() expects, so the whole output is already in the pipe.
        const std::string output = client.read_all();
        EXPECT_EQ(code, std::optional<int>(0)) << output;
        EXPECT_NE(output.find("request echo: hello, echo\n"), std::string::npos) << output;
        EXPECT_NE(output.find("stream echo: first chunk\nstream echo: second chunk\n"), std::string::npos) << output;
    }

    // A malformed key is refused before any connection is made.
    Child refused({QUORVANE_ECHO_CLIENT, uri, "--server-pk", "abc"});
    ASSERT_TRUE(refused.started());
    EXPECT_EQ(refused.wait(), std::optional<int>(2));

    // SIGTERM first, then wait() reaps the server and records its status.
    server.terminate();
    EXPECT_EQ(server.wait(), std::optional<int>(0));
}

#else

// Without both example paths defined at build time the test is reported as skipped instead of
// missing.
TEST(EndToEndExamples, EchoClientRoundTripsAgainstEchoServer) {
    GTEST_SKIP() << "built without the example programs";
}

#endif

}  // namespace
}  // namespace Quorvane
