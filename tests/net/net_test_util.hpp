#pragma once
// Shared helpers for the endpoint tests: free ports, bounded waits, key
// fixtures, and a bare WebSocket peer on plain POSIX sockets that can send
// anything (malformed hellos, tampered packets, text frames, oversized
// messages) from a chosen local port and report the close code and reason
// the server sends. Everything talks to 127.0.0.1 only, and every wait is
// bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/payload.hpp"
#include "core/session.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace nettest {

// Generous bound for anything the tests wait for.
constexpr std::chrono::milliseconds WAIT{10000};

// A port that is free on the IPv6 wildcard (which also covers 127.0.0.1) at
// the time of the call.
inline uint16_t free_port() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("could not find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin6_port);
}

// Polls `condition` until it holds or `timeout` passes; for state that no
// event announces.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A value one thread records and another awaits, with a bounded wait.
template <typename T>
class Mailbox {
public:
    // Notifies under the lock: once a taker has the item, put is done with
    // the mailbox, which may then be destroyed.
    void put(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(value));
        cv_.notify_all();
    }
    // The next item not yet taken, or nothing after `timeout`.
    std::optional<T> take(std::chrono::milliseconds timeout = WAIT) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return next_ < items_.size(); })) return std::nullopt;
        return items_[next_++];
    }
    // Every item put so far, taken or not.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    // The items put and not yet taken.
    std::size_t waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size() - next_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> items_;
    std::size_t next_ = 0;
};

// Releases a client and waits until it is really gone. It is disconnected
// first, which joins its I/O thread: a callback still running when the last
// reference went would otherwise finish on that thread with nothing this
// thread can wait on, while whatever it captured is being destroyed here.
// Any other holder keeps the client alive, and is waited for.
inline bool release_client(std::shared_ptr<net::WsClientWrapper>& client) {
    if (client) client->disconnect();
    std::weak_ptr<net::WsClientWrapper> weak = client;
    client.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.expired()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The text of the E that `action` throws, or "<no exception>".
template <typename E>
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

// ---- keys ----

inline KeyPair seeded_sign_keypair(uint8_t fill) {
    Crypto::init();
    std::vector<uint8_t> seed(SIGN_SEED_SIZE, fill);
    return Crypto::keypair_from_seed(seed.data(), seed.size());
}

inline KeyPair server_keypair() { return seeded_sign_keypair(0x11); }

// What a client holds of the server: its public key only.
inline KeyPair server_trust() {
    KeyPair trust;
    trust.public_key = server_keypair().public_key;
    return trust;
}

inline KeyPair identity_keypair(uint8_t n) { return seeded_sign_keypair(static_cast<uint8_t>(0x40 + n)); }

// ---- plain TCP ----

// One attempt to open a TCP connection to 127.0.0.1:`port`; the socket, or
// -1 if it could not be created or connected. The caller closes it.
inline int tcp_connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- a bare WebSocket peer ----

struct Frame {
    uint8_t opcode = 0;  // 1 text, 2 binary, 8 close
    Bytes data;
};

struct CloseInfo {
    uint16_t code = 0;
    std::string reason;
};

constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

// Closes `fd` (if open) with a TCP reset and marks it closed.
inline void close_with_reset(int& fd) {
    if (fd < 0) return;
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(fd);
    fd = -1;
}

class RawPeer {
public:
    // Connects to 127.0.0.1:`port` (retrying while the server is not yet
    // listening) from `local_port` (0 = any) and completes the WebSocket
    // opening handshake. ok() tells whether that worked.
    explicit RawPeer(uint16_t port, uint16_t local_port = 0) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
            fd_ = connect_once(port, local_port);
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd_ < 0) return;
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!write_all(reinterpret_cast<const uint8_t*>(request.data()), request.size())) return;
        // The response ends at the first blank line; frames may follow it.
        const auto until = std::chrono::steady_clock::now() + WAIT;
        while (true) {
            const std::string text(buffer_.begin(), buffer_.end());
            const auto end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                upgraded_ = text.compare(0, 12, "HTTP/1.1 101") == 0;
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4));
                return;
            }
            if (!fill(until)) return;
        }
    }

    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return fd_ >= 0 && upgraded_; }
    uint16_t local_port() const { return local_port_; }

    // One masked frame (as every client frame must be); a message's last
    // frame has `fin` set, a continuation frame has opcode 0.
    bool send_frame(uint8_t opcode, const Bytes& data, bool fin = true) {
        const Bytes frame = frame_bytes(opcode, data, fin);
        return write_all(frame.data(), frame.size());
    }
    // The bytes of such a frame, to be sent many at once with send_bytes.
    static Bytes frame_bytes(uint8_t opcode, const Bytes& data, bool fin = true) {
        Bytes frame;
        frame.push_back(static_cast<uint8_t>((fin ? 0x80 : 0x00) | opcode));
        const uint64_t n = data.size();
        if (n < 126) {
            frame.push_back(static_cast<uint8_t>(0x80 | n));
        } else if (n <= 0xFFFF) {
            frame.push_back(0x80 | 126);
            frame.push_back(static_cast<uint8_t>(n >> 8));
            frame.push_back(static_cast<uint8_t>(n));
        } else {
            frame.push_back(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(n >> shift));
        }
        const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.insert(frame.end(), mask, mask + 4);
        for (std::size_t i = 0; i < data.size(); ++i) frame.push_back(data[i] ^ mask[i % 4]);
        return frame;
    }
    // Writes `bytes` as they are, in one call where the socket takes them.
    bool send_bytes(const Bytes& bytes) { return write_all(bytes.data(), bytes.size()); }
    bool send_binary(const Bytes& data) { return send_frame(OP_BINARY, data); }
    bool send_text(const std::string& text) { return send_frame(OP_TEXT, Bytes(text.begin(), text.end())); }

    // The next text, binary or close frame (pings are answered); nothing
    // when the connection ends or `timeout` passes first.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = WAIT) { return next_frame(timeout, true); }
    // The same, but a ping is returned, unanswered, like any other frame.
    std::optional<Frame> read_frame_or_ping(std::chrono::milliseconds timeout = WAIT) {
        return next_frame(timeout, false);
    }

    std::optional<Frame> next_frame(std::chrono::milliseconds timeout, bool answer_pings) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            std::optional<Frame> frame = parse_frame();
            if (frame) {
                if (frame->opcode == OP_PING && answer_pings) {
                    send_frame(OP_PONG, frame->data);
                    continue;
                }
                if (frame->opcode == OP_PONG) continue;
                return frame;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The next frame of any kind, pings and pongs included, unanswered;
    // nothing when the connection ends or `timeout` passes first.
    std::optional<Frame> read_any_frame(std::chrono::milliseconds timeout = WAIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (std::optional<Frame> frame = parse_frame()) return frame;
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Skips data frames until the server's close frame, answers it, and
    // returns its code and reason.
    std::optional<CloseInfo> wait_close(std::chrono::milliseconds timeout = WAIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<Frame> frame = read_frame(left);
            if (!frame) return std::nullopt;
            if (frame->opcode != OP_CLOSE) continue;
            CloseInfo info;
            if (frame->data.size() >= 2) {
                info.code = static_cast<uint16_t>((frame->data[0] << 8) | frame->data[1]);
                info.reason.assign(frame->data.begin() + 2, frame->data.end());
            }
            send_frame(OP_CLOSE, Bytes(frame->data.begin(), frame->data.begin() + (frame->data.size() >= 2 ? 2 : 0)));
            return info;
        }
    }

    // True once the server has ended the TCP connection (EOF or reset)
    // within `timeout`; frames arriving before that are discarded.
    bool wait_disconnect(std::chrono::milliseconds timeout = WAIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) buffer_.clear();
        return eof_;
    }

    // Shuts both directions of the socket (any thread): a write blocked on
    // a peer that stopped reading returns at once.
    void shutdown_both() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    // Ends the connection with a TCP reset: no close handshake and no
    // TIME_WAIT, so the same local port can connect again at once.
    void abort() { close_with_reset(fd_); }

private:
    int connect_once(uint16_t port, uint16_t local_port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(local_port);
        sockaddr_in remote = local;
        remote.sin_port = htons(port);
        socklen_t len = sizeof(local);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            ::close(fd);
            return -1;
        }
        if (ntohs(local.sin_port) == port) {
            // Connecting to a port nobody listens on yet can pick that very
            // port as the source and connect the socket to itself.
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            ::close(fd);
            return -1;
        }
        local_port_ = ntohs(local.sin_port);
        return fd;
    }

    bool write_all(const uint8_t* data, std::size_t size) {
        if (fd_ < 0) return false;
        while (size > 0) {
            const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads more bytes into the buffer; false on EOF, error or deadline.
    // A signal (a profiler's or a fuzzer's timer) may interrupt the wait or
    // the read; that is retried until the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || eof_) return false;
        int ready = 0;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        uint8_t chunk[65536];
        ssize_t n = 0;
        do {
            n = ::recv(fd_, chunk, sizeof(chunk), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    std::optional<Frame> parse_frame() {
        if (buffer_.size() < 2) return std::nullopt;
        std::size_t pos = 2;
        uint64_t n = buffer_[1] & 0x7F;
        if (n == 126) {
            if (buffer_.size() < 4) return std::nullopt;
            n = (static_cast<uint64_t>(buffer_[2]) << 8) | buffer_[3];
            pos = 4;
        } else if (n == 127) {
            if (buffer_.size() < 10) return std::nullopt;
            n = 0;
            for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | buffer_[i];
            pos = 10;
        }
        if (buffer_.size() < pos + n) return std::nullopt;
        Frame frame;
        frame.opcode = buffer_[0] & 0x0F;
        frame.data.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(pos),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(pos + n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos + n));
        return frame;
    }

    int fd_ = -1;
    uint16_t local_port_ = 0;
    bool upgraded_ = false;
    bool eof_ = false;
    Bytes buffer_;
};

// A RawPeer that runs the client side of the handshake with its own Session
// and then exchanges encrypted payloads.
class SecurePeer {
public:
    explicit SecurePeer(uint16_t port, std::optional<KeyPair> identity = std::nullopt,
                        std::vector<uint16_t> versions = SUPPORTED_VERSIONS, uint16_t local_port = 0)
        : raw(port, local_port), session(Role::CLIENT, server_trust(), std::move(versions)) {
        if (identity) session.set_client_identity_key(std::move(*identity));
    }

    // Sends the ClientHello and finalises with the ServerHello; false if the
    // server did not answer with a valid one. Under V1_2 the key
    // confirmation follows unless `confirm` is false; it is then left in
    // the session for the test to send or withhold.
    bool handshake(bool confirm = true) {
        if (!raw.ok() || !raw.send_binary(session.client_initiate_handshake().serialize())) return false;
        std::optional<Frame> reply = raw.read_frame();
        if (!reply || reply->opcode != OP_BINARY) return false;
        try {
            session.client_finalize_handshake(ServerHello::deserialize(reply->data));
        } catch (const std::exception&) {
            return false;
        }
        if (confirm) {
            const Bytes confirmation = session.take_key_confirmation();
            if (!confirmation.empty() && !raw.send_binary(confirmation)) return false;
        }
        return session.is_handshake_complete();
    }

    Bytes seal(const Payload& payload) { return session.encrypt_payload(payload); }
    bool send(const Payload& payload) { return raw.send_binary(seal(payload)); }

    // The next payload the server sends, or nothing after `timeout`.
    std::optional<Payload> receive(std::chrono::milliseconds timeout = WAIT) {
        std::optional<Frame> frame = raw.read_frame(timeout);
        if (!frame || frame->opcode != OP_BINARY) return std::nullopt;
        return session.decrypt_packet(frame->data);
    }

    RawPeer raw;
    Session session;
};

// A server on a free port with the test key pair. start() runs it; the
// first peer's connect waits until it listens. Stopped on destruction, which
// still runs close callbacks: declare whatever the handlers capture before
// the TestServer, so it outlives the server thread.
struct TestServer {
    explicit TestServer(Config config = Config::with_defaults())
        : server(std::make_shared<net::WsServerWrapper>(server_keypair(), std::move(config))), port(free_port()) {}
    ~TestServer() {
        if (server) server->stop();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void start() { server->run(port); }

    std::shared_ptr<net::WsServerWrapper> server;
    uint16_t port;
};

}  // namespace nettest
}  // namespace Quorvane
