#pragma once
// A man in the middle for endpoint tests: a WebSocket relay on 127.0.0.1
// (port chosen by the OS) that opens its own connection to a server for
// every client that connects, passes every message through, and rewrites
// the first binary message of each direction (the two handshake hellos) with
// functions the test gives. Both of its WebSocket endpoints run on one event
// loop thread, so the rewrites and the relay's state need no lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/server.hpp>

#include "client_fake_server.hpp"

namespace Quorvane {
namespace test {

class HelloRelay {
public:
    using Rewrite = std::function<Bytes(const Bytes&)>;

    // `client_hello` rewrites what clients send first, `server_hello` what
    // the server answers first; either may be empty (passed unchanged).
    HelloRelay(uint16_t server_port, Rewrite client_hello, Rewrite server_hello = {})
        : server_uri_("ws://127.0.0.1:" + std::to_string(server_port)),
          rewrite_client_hello_(std::move(client_hello)),
          rewrite_server_hello_(std::move(server_hello)) {
        front_.init_asio(&io_);
        back_.init_asio(&io_);
        silence(front_);
        silence(back_);
        front_.set_open_handler([this](websocketpp::connection_hdl h) { on_client_open(h); });
        front_.set_message_handler([this](websocketpp::connection_hdl h, Front::message_ptr msg) {
            on_client_message(h, msg);
        });
        front_.set_close_handler([this](websocketpp::connection_hdl h) { on_client_close(h); });
        port_ = accept_on_loopback(front_);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~HelloRelay() {
        io_.stop();
        thread_.join();
    }

    HelloRelay(const HelloRelay&) = delete;
    HelloRelay& operator=(const HelloRelay&) = delete;

    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    // Every ServerHello the server sent, before any rewrite.
    Inbox<ServerHello>& server_hellos() { return server_hellos_; }

private:
    using Front = websocketpp::server<websocketpp::config::asio>;
    using Back = websocketpp::client<websocketpp::config::asio_client>;

    // One relayed connection: the client's side and the server's side.
    struct Link {
        websocketpp::connection_hdl front;
        websocketpp::connection_hdl back;
        bool back_open = false;
        bool back_closed = false;
        bool front_closed = false;
        bool client_hello_seen = false;
        bool server_hello_seen = false;
        std::vector<std::pair<Bytes, websocketpp::frame::opcode::value>> waiting;  // until the server side opens
    };
    using LinkPtr = std::shared_ptr<Link>;

    // Close codes that may not appear in a close frame are passed on as 1001.
    static uint16_t sendable(uint16_t code) {
        return websocketpp::close::status::invalid(code) || websocketpp::close::status::reserved(code)
                   ? websocketpp::close::status::going_away
                   : code;
    }

    void on_client_open(websocketpp::connection_hdl h) {
        auto link = std::make_shared<Link>();
        link->front = h;
        links_[h] = link;
        websocketpp::lib::error_code ec;
        Back::connection_ptr con = back_.get_connection(server_uri_, ec);
        if (ec) {
            front_.close(h, websocketpp::close::status::try_again_later, "relay: no server", ec);
            return;
        }
        link->back = con->get_handle();
        con->set_open_handler([this, link](websocketpp::connection_hdl) {
            link->back_open = true;
            if (link->front_closed) {
                websocketpp::lib::error_code ignored;
                back_.close(link->back, websocketpp::close::status::going_away, "", ignored);
                return;
            }
            for (auto& [bytes, opcode] : link->waiting) send_back(*link, bytes, opcode);
            link->waiting.clear();
        });
        con->set_message_handler([this, link](websocketpp::connection_hdl, Back::message_ptr msg) {
            Bytes bytes(msg->get_payload().begin(), msg->get_payload().end());
            if (msg->get_opcode() == websocketpp::frame::opcode::binary && !link->server_hello_seen) {
                link->server_hello_seen = true;
                try {
                    server_hellos_.push(ServerHello::deserialize(bytes));
                } catch (const std::exception&) {
                }
                if (rewrite_server_hello_) bytes = rewrite_server_hello_(bytes);
            }
            websocketpp::lib::error_code ignored;
            front_.send(link->front, bytes.data(), bytes.size(), msg->get_opcode(), ignored);
        });
        auto on_back_end = [this, link](websocketpp::connection_hdl hdl) {
            link->back_closed = true;
            websocketpp::lib::error_code ec;
            Back::connection_ptr ended = back_.get_con_from_hdl(hdl, ec);
            const uint16_t code = ec ? websocketpp::close::status::going_away : ended->get_remote_close_code();
            const std::string reason = ec ? std::string() : ended->get_remote_close_reason();
            if (!link->front_closed) front_.close(link->front, sendable(code), reason, ec);
        };
        con->set_close_handler(on_back_end);
        con->set_fail_handler(on_back_end);
        back_.connect(con);
    }

    void on_client_message(websocketpp::connection_hdl h, Front::message_ptr msg) {
        auto it = links_.find(h);
        if (it == links_.end()) return;
        Link& link = *it->second;
        Bytes bytes(msg->get_payload().begin(), msg->get_payload().end());
        if (msg->get_opcode() == websocketpp::frame::opcode::binary && !link.client_hello_seen) {
            link.client_hello_seen = true;
            if (rewrite_client_hello_) bytes = rewrite_client_hello_(bytes);
        }
        if (link.back_open) {
            send_back(link, bytes, msg->get_opcode());
        } else {
            link.waiting.emplace_back(std::move(bytes), msg->get_opcode());
        }
    }

    void on_client_close(websocketpp::connection_hdl h) {
        auto it = links_.find(h);
        if (it == links_.end()) return;
        LinkPtr link = it->second;
        links_.erase(it);
        link->front_closed = true;
        websocketpp::lib::error_code ec;
        Front::connection_ptr ended = front_.get_con_from_hdl(h, ec);
        const uint16_t code = ec ? websocketpp::close::status::going_away : ended->get_remote_close_code();
        if (!link->back_closed) back_.close(link->back, sendable(code), "", ec);
    }

    void send_back(Link& link, const Bytes& bytes, websocketpp::frame::opcode::value opcode) {
        websocketpp::lib::error_code ignored;
        back_.send(link.back, bytes.data(), bytes.size(), opcode, ignored);
    }

    const std::string server_uri_;
    Rewrite rewrite_client_hello_;
    Rewrite rewrite_server_hello_;
    Inbox<ServerHello> server_hellos_;

    asio::io_context io_;
    Front front_;
    Back back_;
    uint16_t port_ = 0;
    std::map<websocketpp::connection_hdl, LinkPtr, std::owner_less<websocketpp::connection_hdl>> links_;
    std::thread thread_;
};

}  // namespace test
}  // namespace Quorvane
