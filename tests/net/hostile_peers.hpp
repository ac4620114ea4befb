#pragma once
// Peers that speak only part of a protocol, from a chosen loopback address,
// and a server in a child process with a descriptor limit of its own, for
// the tests of what the server does before it admits a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net_test_util.hpp"

namespace Quorvane {
namespace hostile {

constexpr const char* ATTACKER = "127.0.0.2";
using Clock = std::chrono::steady_clock;

// A plain TCP socket from a chosen loopback address, for peers that speak
// only part of a protocol.
class RawSocket {
public:
    RawSocket(const char* source, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            abort();
        }
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& data) {
        return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Reads what has arrived; true once the server has closed its side.
    bool closed_by_server() {
        if (fd_ < 0) return true;
        if (closed_) return true;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
            return closed_;
        }
    }
    // Waits, bounded, until the server closes; what it sent is in received().
    bool wait_closed(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!closed_by_server()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        return true;
    }
    const std::string& received() const { return received_; }
    int fd() const { return fd_; }
    // Ends with a TCP reset.
    void abort() { nettest::close_with_reset(fd_); }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

inline std::string upgrade_request(uint16_t port) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Many connections of one attacker, each sent `opening` and then left alone.
struct Flood {
    std::vector<std::unique_ptr<RawSocket>> sockets;

    Flood(uint16_t port, int count, const std::string& opening, const std::string& source = ATTACKER) {
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<RawSocket>(source.c_str(), port));
            if (!opening.empty()) sockets.back()->send(opening);
        }
    }
    int connected() const {
        int n = 0;
        for (const auto& s : sockets) n += s->connected() ? 1 : 0;
        return n;
    }
    int closed() {
        int n = 0;
        for (const auto& s : sockets) n += s->closed_by_server() ? 1 : 0;
        return n;
    }
    // Waits, bounded, until at least `count` of them were closed by the server.
    int wait_closed(int count, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        int n = closed();
        while (n < count && Clock::now() < deadline) {
            std::vector<pollfd> fds;
            for (const auto& s : sockets) {
                if (!s->closed_by_server()) fds.push_back(pollfd{s->fd(), POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            n = closed();
        }
        return n;
    }
};

// Clock ticks of CPU the process has used.
inline long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

inline std::size_t line_count(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

// A server in a child process whose descriptor limit (hard and soft) is
// `limit`, its standard error in `log`; killed on destruction.
struct LimitedServer {
    pid_t pid = -1;
    uint16_t port = nettest::free_port();

    LimitedServer(rlim_t limit, const std::string& log, const Config& config) {
        pid = ::fork();
        if (pid != 0) return;
        // The child: nothing of the test runs here.
        std::FILE* out = std::fopen(log.c_str(), "w");
        if (out == nullptr) _exit(3);
        ::dup2(::fileno(out), 2);
        rlimit lowered{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(4);
        auto server = std::make_shared<net::WsServerWrapper>(nettest::server_keypair(), config);
        server->run(port);
        for (;;) ::pause();
    }
    ~LimitedServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace hostile
}  // namespace Quorvane
