#pragma once
// Answers pings for one endpoint of the WebSocket library whose connections
// carry a FrameMeter (server_library_config.hpp), in place of the library's
// own answer: through the connection's PongSlot, so at most one pong waits
// per connection, and charged to the connection's send budget, so what a
// non-reading pinger makes the server queue counts toward the budget's pause
// and hard cap like everything else it is sent. Event-loop thread only.
#include <memory>
#include <string>

#include <sodium.h>

#include <asio/post.hpp>
#include <websocketpp/common/connection_hdl.hpp>

#include "net/flow_control.hpp"
#include "net/library_connection.hpp"

namespace Quorvane {
namespace net {

template <typename Endpoint>
class PongSender {
public:
    // `masked`: the endpoint is a client, whose frames carry a fresh random
    // mask each.
    PongSender(Endpoint& endpoint, std::shared_ptr<FrameAllocator> frames, bool masked)
        : endpoint_(endpoint), frames_(std::move(frames)), masked_(masked) {}

    PongSender(const PongSender&) = delete;
    PongSender& operator=(const PongSender&) = delete;

    // A ping with `payload` arrived on `hdl`, whose queued bytes `budget`
    // counts.
    void ping(const websocketpp::connection_hdl& hdl, const std::string& payload,
              const std::shared_ptr<SendBudget>& budget) {
        auto con = connection_of(endpoint_, hdl);
        if (con && con->pongs.ping(payload)) send(*con, hdl, payload, budget);
    }

private:
    template <typename Connection>
    void send(Connection& con, const websocketpp::connection_hdl& hdl, const std::string& payload,
              const std::shared_ptr<SendBudget>& budget) {
        // Once written (or dropped with the connection), the pong answering
        // the latest ping since goes out, as an event of its own: the library
        // frees a message inside its write handler. Nothing is posted once
        // this sender is gone (the endpoint is being destroyed).
        std::weak_ptr<int> alive = alive_;
        PongSender* const self = this;
        uint8_t mask[MASK_BYTES];
        if (masked_) randombytes_buf(mask, sizeof mask);
        FramePtr pong = SendBudget::control_frame(
            budget, *frames_, websocketpp::frame::opcode::pong, payload, masked_ ? mask : nullptr,
            [alive, self, hdl, budget] {
                if (!alive.lock()) return;
                asio::post(self->endpoint_.get_io_service(), [alive, self, hdl, budget] {
                    if (!alive.lock()) return;
                    auto con = connection_of(self->endpoint_, hdl);
                    if (!con) return;
                    if (auto next = con->pongs.written()) self->send(*con, hdl, *next, budget);
                });
            });
        con.send(pong);  // a closing connection refuses it, and it is freed
    }

    static constexpr std::size_t MASK_BYTES = 4;

    Endpoint& endpoint_;
    std::shared_ptr<FrameAllocator> frames_;
    const bool masked_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace net
}  // namespace Quorvane
