#pragma once
// Real client endpoints against a real server endpoint on 127.0.0.1. The
// server learns each client's connection handle from a "hello" payload the
// client sends once ready: the server handles it only after it has stored
// the session, so requests and streams to that handle are safe from then on.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "net_test_util.hpp"

namespace Quorvane {
namespace e2e {

using nettest::error_of;
using nettest::Mailbox;
using nettest::release_client;
using nettest::WAIT;

constexpr uint16_t kHelloOp = 0x0A01;

// A client endpoint plus its callbacks recorded into mailboxes. The client
// is destroyed before the mailboxes.
struct TestClient {
    Mailbox<int> ready;
    Mailbox<int> disconnected;
    std::shared_ptr<net::WsClientWrapper> client;

    explicit TestClient(std::optional<KeyPair> identity = std::nullopt, Config config = Config::with_defaults()) {
        client = std::make_shared<net::WsClientWrapper>(nettest::server_trust(), std::move(config));
        if (identity) {
            client->set_client_identity(std::move(*identity));
        }
        client->set_on_ready_callback([this] { ready.put(1); });
        client->set_on_disconnect_callback([this] { disconnected.put(1); });
    }
    ~TestClient() { release_client(client); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
};

// A running server that records the handle of every client that said hello,
// separately for authenticated and anonymous sessions.
struct EndToEnd {
    Mailbox<net::connection_hdl> authenticated;
    Mailbox<net::connection_hdl> anonymous;
    Mailbox<net::connection_hdl> closed;
    nettest::TestServer ts;

    explicit EndToEnd(Config config = Config::with_defaults()) : ts(std::move(config)) {
        ts.server->set_on_close_callback([this](net::connection_hdl hdl) { closed.put(hdl); });
        ts.server->register_op_handler(kHelloOp, [this](net::connection_hdl hdl, Payload) { authenticated.put(hdl); });
        ts.server->register_anon_op_handler(kHelloOp, [this](net::connection_hdl hdl, Payload) { anonymous.put(hdl); });
    }

    std::shared_ptr<net::WsServerWrapper>& server() { return ts.server; }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(ts.port); }

    // Starts the server and returns once it accepts connections.
    bool start() {
        ts.start();
        nettest::RawPeer probe(ts.port);
        const bool listening = probe.ok();
        probe.abort();
        return listening;
    }

    // Connects `c`, waits for its handshake and for the server to see its
    // hello; returns the server's handle of that connection.
    std::optional<net::connection_hdl> join(TestClient& c, bool expect_identity = false) {
        try {
            c.client->connect(uri(), WAIT);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        c.client->send(Payload(kHelloOp, {}));
        return expect_identity ? authenticated.take() : anonymous.take();
    }
};

inline Payload text_payload(uint16_t op_code, const std::string& text) {
    return PayloadBuilder(op_code).add_param(text).build();
}

inline std::string first_text(const Payload& payload) {
    PayloadReader reader(payload);
    const Bytes bytes = reader.read_param_bytes();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace e2e
}  // namespace Quorvane
