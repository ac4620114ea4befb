#pragma once
// A bus user speaking the NATS text protocol over a plain TCP socket, with
// nothing of the cluster: what another local user could run against the
// bus. Publishes what it is given, reads what its subscriptions receive;
// every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/payload.hpp"

namespace Quorvane {
namespace clustertest {

class RawNatsClient {
public:
    struct Received {
        std::string subject;
        Bytes data;
    };

    // Connects and says hello with `connect_json` (the CONNECT options).
    explicit RawNatsClient(uint16_t port, const std::string& connect_json = "{\"verbose\":false}") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            throw std::runtime_error("cannot reach the bus");
        }
        if (line(std::chrono::seconds(10)).rfind("INFO ", 0) != 0) throw std::runtime_error("no INFO from the bus");
        send("CONNECT " + connect_json + "\r\n");
    }
    ~RawNatsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawNatsClient(const RawNatsClient&) = delete;
    RawNatsClient& operator=(const RawNatsClient&) = delete;

    void subscribe(const std::string& subject, int sid) { send("SUB " + subject + " " + std::to_string(sid) + "\r\n"); }
    void publish(const std::string& subject, const Bytes& data) {
        send("PUB " + subject + " " + std::to_string(data.size()) + "\r\n" + std::string(data.begin(), data.end()) +
             "\r\n");
    }
    // True once the bus answered a PING sent after everything before it:
    // the bus has taken every earlier message.
    bool round_trip(std::chrono::milliseconds timeout) {
        send("PING\r\n");
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string l = line(remaining(deadline));
            if (l == "PONG") return true;
            if (l.rfind("MSG ", 0) == 0) read_message(l, deadline);
            if (l.rfind("-ERR", 0) == 0) return false;
        }
        return false;
    }
    // The next message of a subscription, or nothing (also when the bus
    // ended the connection, saying why in `error`).
    std::optional<Received> next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string l = line(remaining(deadline));
            if (l.rfind("MSG ", 0) == 0) return read_message(l, deadline);
            if (l == "PING") send("PONG\r\n");
            if (l.rfind("-ERR", 0) == 0) {
                error = l;
                return std::nullopt;
            }
            if (closed_) return std::nullopt;
        }
        return std::nullopt;
    }

    std::string error;

private:
    static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    }
    void send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the bus closed us; reads say so
            sent += static_cast<std::size_t>(n);
        }
    }
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (timeout.count() <= 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // One protocol line without its CRLF; empty after `timeout`.
    std::string line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return l;
            }
            if (closed_ || !fill(remaining(deadline))) return std::string();
        }
    }
    // "MSG <subject> <sid> [reply] <size>", then the data and a CRLF.
    std::optional<Received> read_message(const std::string& header, std::chrono::steady_clock::time_point deadline) {
        const std::size_t subject_end = header.find(' ', 4);
        const std::size_t size_at = header.rfind(' ');
        Received r;
        r.subject = header.substr(4, subject_end - 4);
        const std::size_t size = std::stoul(header.substr(size_at + 1));
        while (buffer_.size() < size + 2) {
            if (closed_ || !fill(remaining(deadline))) return std::nullopt;
        }
        r.data.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
        buffer_.erase(0, size + 2);
        return r;
    }

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace clustertest
}  // namespace Quorvane
