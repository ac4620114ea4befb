#pragma once
// A real NATS server for the cluster tests, started on a free loopback port
// and awaited through its own "Server is ready" line, with optional routes
// to other such servers (a NATS cluster) and optional credentials or TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace Quorvane {
namespace clustertest {

constexpr std::chrono::milliseconds NATS_START_WAIT{15000};

// Where the bootstrap's Debian package puts the server (sbin is not on
// every user's PATH).
inline std::string nats_server_path() {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        std::size_t start = 0;
        while (start <= all.size()) {
            const std::size_t colon = all.find(':', start);
            dirs.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/local/bin", "/usr/bin"}) dirs.emplace_back(dir);
    for (const auto& dir : dirs) {
        const std::string candidate = dir + "/nats-server";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("nats-server not found; scripts/bootstrap.sh installs it");
}

// A TCP port free on 127.0.0.1 at the time of the call.
inline uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

class NatsServer;

struct NatsOptions {
    std::vector<std::string> extra_args;  // credentials, TLS
    bool clustered = false;               // listen for routes from other servers
    std::vector<const NatsServer*> routes_to;
};

class NatsServer {
public:
    using Options = NatsOptions;

    // A port free a moment ago can be taken by another test's outgoing
    // connection before the server binds it, so a first start that finds its
    // port in use tries fresh ports.
    explicit NatsServer(Options options = {}) : options_(std::move(options)) {
        for (int attempt = 1;; ++attempt) {
            port_ = free_loopback_port();
            if (options_.clustered) cluster_port_ = free_loopback_port();
            try {
                start();
                return;
            } catch (const std::runtime_error& e) {
                const bool port_taken = std::string(e.what()).find("address already in use") != std::string::npos;
                if (!port_taken || attempt == 10) throw;
            }
        }
    }
    ~NatsServer() { stop(); }
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    std::string url(const std::string& scheme = "nats") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    uint16_t port() const { return port_; }
    std::string route_url() const { return "nats://127.0.0.1:" + std::to_string(cluster_port_); }

    // Starts (again) on the same ports and waits until it is ready.
    void start() {
        std::vector<std::string> argv{nats_server_path(), "-a", "127.0.0.1", "-p", std::to_string(port_)};
        if (options_.clustered) {
            argv.insert(argv.end(), {"--cluster_name", "quorvane-test", "--cluster", route_url()});
            std::string routes;
            for (const NatsServer* other : options_.routes_to) {
                routes += (routes.empty() ? "" : ",") + other->route_url();
            }
            if (!routes.empty()) argv.insert(argv.end(), {"--routes", routes});
        }
        argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
        process_ = std::make_unique<ChildProcess>(argv);
        if (!process_->wait_for_line("Server is ready", NATS_START_WAIT)) {
            const std::string output = process_->output();
            process_.reset();
            throw std::runtime_error("nats-server did not start:\n" + output);
        }
    }

    void stop() {
        if (process_) process_->stop(SIGTERM);
        process_.reset();
    }

    bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = NATS_START_WAIT) {
        return process_ && process_->wait_for_line(text, timeout);
    }

private:
    Options options_;
    uint16_t port_ = 0;
    uint16_t cluster_port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace clustertest
}  // namespace Quorvane
