#pragma once
// A scripted server peer for client tests: a bare WebSocket server on
// 127.0.0.1 (port chosen by the OS) that answers the client's hello with a
// server-role Session and then lets the test read every decrypted payload the
// client sends and push arbitrary traffic back (encrypted payloads, raw or
// tampered packets, text frames). One client connection at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "core/crypto.hpp"
#include "core/handshake.hpp"
#include "core/payload.hpp"
#include "core/session.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace test {

constexpr std::chrono::seconds kWait{10};

// Deterministic long-term server key used by the client tests.
inline KeyPair fake_server_key() { return nettest::seeded_sign_keypair(0x5A); }

// What a client needs to trust `server_key`: its public half only.
inline KeyPair trust_of(const KeyPair& server_key) {
    KeyPair trust;
    trust.public_key = server_key.public_key;
    return trust;
}

// A flag one thread raises and another waits for, with a bounded wait.
class Signal {
public:
    // Notifies under the lock: once a waiter sees the flag, raise is done
    // with the signal, which may then be destroyed.
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return raised_; });
    }
    bool raised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// Items handed from one thread to another, popped with a bounded wait: a
// Mailbox whose size counts only the items not yet popped.
template <typename T>
class Inbox {
public:
    void push(T item) { box_.put(std::move(item)); }
    std::optional<T> pop(std::chrono::milliseconds timeout = kWait) { return box_.take(timeout); }
    std::size_t size() { return box_.waiting(); }

private:
    nettest::Mailbox<T> box_;
};

// Switches off a WebSocket endpoint's own log lines.
template <typename Endpoint>
void silence(Endpoint& endpoint) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
}

// Starts `server` accepting on 127.0.0.1 at a port the OS picks; returns it.
inline uint16_t accept_on_loopback(websocketpp::server<websocketpp::config::asio>& server) {
    server.set_reuse_addr(true);
    server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::error_code ec;
    const uint16_t port = server.get_local_endpoint(ec).port();
    server.start_accept();
    return port;
}

struct FakeServerOptions {
    std::vector<uint16_t> versions = SUPPORTED_VERSIONS;
    // Sign the hello with a different key than the one the client trusts.
    bool forge_signature = false;
    // Announce this version instead of the negotiated one (the signature
    // does not cover it, so the hello stays valid otherwise).
    std::optional<uint16_t> announce_version;
    // Keep the client waiting for the hello until release_hello().
    bool hold_hello = false;
    // Send only this many bytes of the hello.
    std::optional<std::size_t> truncate_hello;
};

class FakeServer {
public:
    using Server = websocketpp::server<websocketpp::config::asio>;

    using Options = FakeServerOptions;

    explicit FakeServer(Options options = {}) : options_(std::move(options)), key_(fake_server_key()) {
        server_.init_asio();
        silence(server_);
        server_.set_open_handler([this](websocketpp::connection_hdl h) {
            std::lock_guard<std::mutex> lock(mutex_);
            hdl_ = h;
            session_ = std::make_unique<Session>(Role::SERVER, key_, options_.versions);
            ++connections_;
        });
        server_.set_close_handler([this](websocketpp::connection_hdl h) {
            Server::connection_ptr con = server_.get_con_from_hdl(h);
            closes_.push(con->get_remote_close_code());
        });
        server_.set_pong_handler([this](websocketpp::connection_hdl, std::string payload) {
            pongs_.push(std::move(payload));
        });
        server_.set_message_handler([this](websocketpp::connection_hdl h, Server::message_ptr msg) {
            on_message(h, msg);
        });
        port_ = accept_on_loopback(server_);
        thread_ = std::thread([this] { server_.run(); });
    }

    ~FakeServer() {
        // Stopping the loop is the one call that is safe from another thread;
        // the acceptor and connections go away with the server object.
        server_.stop();
        thread_.join();
    }

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t port() const { return port_; }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    const KeyPair& key() const { return key_; }

    // The hellos the client sent, one per connection.
    Inbox<ClientHello>& hellos() { return hellos_; }
    // Every payload the client sent after the handshake, decrypted.
    Inbox<Payload>& payloads() { return payloads_; }
    // WebSocket close codes the client sent, one per closed connection.
    Inbox<uint16_t>& closes() { return closes_; }
    int connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    std::optional<uint16_t> selected_version() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_ ? session_->get_selected_version() : std::nullopt;
    }

    // Encrypts under the server session's next counter (not sent).
    Bytes seal(const Payload& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_->encrypt_payload(payload);
    }
    void send_payload(const Payload& payload) { send_raw(seal(payload)); }
    void send_raw(const Bytes& bytes) {
        server_.send(current(), bytes.data(), bytes.size(), websocketpp::frame::opcode::binary);
    }
    void send_text(const std::string& text) { server_.send(current(), text, websocketpp::frame::opcode::text); }
    void close(uint16_t code, const std::string& reason) { server_.close(current(), code, reason); }

    // Pings with these payloads, queued in one event of the server's loop,
    // so they leave in one write.
    void ping_all(std::vector<std::string> payloads) {
        websocketpp::connection_hdl h = current();
        asio::post(server_.get_io_service(), [this, h, payloads] {
            for (const std::string& payload : payloads) {
                websocketpp::lib::error_code ignored;
                server_.ping(h, payload, ignored);
            }
        });
    }
    // The payloads of the client's pongs, in order.
    Inbox<std::string>& pongs() { return pongs_; }

    // Drops the TCP connection without any closing handshake.
    void drop() {
        websocketpp::connection_hdl h = current();
        asio::post(server_.get_io_service(), [this, h] {
            websocketpp::lib::error_code ec;
            Server::connection_ptr con = server_.get_con_from_hdl(h, ec);
            if (!ec && con) {
                asio::error_code ignored;
                con->get_socket().close(ignored);
            }
        });
    }

    // Sends the hello held back by Options::hold_hello once it is ready.
    bool release_hello() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!held_cv_.wait_for(lock, kWait, [this] { return !held_reply_.empty(); })) {
            return false;
        }
        const Bytes bytes = std::move(held_reply_);
        held_reply_.clear();
        websocketpp::connection_hdl h = hdl_;
        lock.unlock();
        server_.send(h, bytes.data(), bytes.size(), websocketpp::frame::opcode::binary);
        return true;
    }

private:
    websocketpp::connection_hdl current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hdl_;
    }

    void on_message(websocketpp::connection_hdl h, Server::message_ptr msg) {
        if (msg->get_opcode() != websocketpp::frame::opcode::binary) {
            return;
        }
        try {
            handle_binary(h, Bytes(msg->get_payload().begin(), msg->get_payload().end()));
        } catch (const std::exception&) {
            // A broken client message is the client's test failure to report;
            // the peer just drops it.
        }
    }

    void handle_binary(websocketpp::connection_hdl h, const Bytes& data) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!session_->is_handshake_complete()) {
            const ClientHello hello = ClientHello::deserialize(data);
            ServerHello reply = session_->server_respond_to_handshake(hello);
            if (options_.forge_signature) {
                const KeyPair other = Crypto::generate_sign_keypair();
                reply.signature = Crypto::sign(reply.ephemeral_pk.data, other.private_key);
            }
            if (options_.announce_version) {
                reply.selected_version = *options_.announce_version;
            }
            Bytes reply_bytes = reply.serialize();
            if (options_.truncate_hello) {
                reply_bytes.resize(*options_.truncate_hello);
            }
            if (options_.hold_hello) {
                held_reply_ = reply_bytes;
                lock.unlock();
                held_cv_.notify_all();
                hellos_.push(hello);
                return;
            }
            lock.unlock();
            hellos_.push(hello);
            server_.send(h, reply_bytes.data(), reply_bytes.size(), websocketpp::frame::opcode::binary);
            return;
        }
        Payload payload = session_->decrypt_packet(data);
        lock.unlock();
        payloads_.push(std::move(payload));
    }

    Options options_;
    KeyPair key_;
    Server server_;
    uint16_t port_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    websocketpp::connection_hdl hdl_;
    std::unique_ptr<Session> session_;
    int connections_ = 0;
    Bytes held_reply_;
    std::condition_variable held_cv_;

    Inbox<ClientHello> hellos_;
    Inbox<Payload> payloads_;
    Inbox<uint16_t> closes_;
    Inbox<std::string> pongs_;
};

using nettest::release_client;

// A client that trusts the fake server's key and reports its ready and
// disconnect callbacks into inboxes. The client is destroyed first.
struct ClientHarness {
    Inbox<int> ready;
    Inbox<int> disconnected;
    std::shared_ptr<net::WsClientWrapper> client;

    explicit ClientHarness(Config config = Config::with_defaults()) {
        client = std::make_shared<net::WsClientWrapper>(trust_of(fake_server_key()), std::move(config));
        client->set_on_ready_callback([this] { ready.push(1); });
        client->set_on_disconnect_callback([this] { disconnected.push(1); });
    }
    ~ClientHarness() { release_client(client); }

    // Connects and waits for the handshake; false if it did not complete.
    bool connect(const std::string& uri) {
        try {
            client->connect(uri, kWait);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline uint16_t unused_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

inline Payload payload_of(uint16_t op_code, const std::string& text) {
    return PayloadBuilder(op_code).add_param(text).build();
}

}  // namespace test
}  // namespace Quorvane
