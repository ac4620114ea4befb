#pragma once
// WebSocket pings on every open connection of one endpoint of the WebSocket
// library (server or client, plain or TLS), and the verdict on a peer that
// leaves one unanswered. Used only on the endpoint's own event-loop thread,
// so it needs no lock.
//
// A ping goes out every ping_interval_ms while no earlier ping awaits its
// pong, so a peer that stops answering is found at most ping_interval_ms +
// pong_timeout_ms after it stopped. Only sealed packets count as a
// connection's activity elsewhere; pings and pongs never keep a quiet
// connection from its idle limit.
//
// With keepalive off nothing is kept and no timer runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/common/system_error.hpp>

#include "core/config.hpp"
#include "net/library_connection.hpp"

namespace Quorvane {
namespace net {

template <typename Endpoint>
class KeepalivePings {
public:
    using Hdl = websocketpp::connection_hdl;
    // Told of a connection whose pong did not come in time, after which the
    // connection is being closed.
    using TimeoutFn = std::function<void(const Hdl&)>;

    KeepalivePings(Endpoint& endpoint, const KeepaliveConfig& config, TimeoutFn on_timeout = {})
        : endpoint_(endpoint),
          interval_ms_(config.enabled ? config.ping_interval_ms : 0),
          timeout_ms_(config.pong_timeout_ms),
          on_timeout_(std::move(on_timeout)) {}

    KeepalivePings(const KeepalivePings&) = delete;
    KeepalivePings& operator=(const KeepalivePings&) = delete;

    bool enabled() const { return interval_ms_ != 0; }

    // The connection opened: its pings begin.
    void start(const Hdl& hdl) {
        if (!enabled()) return;
        auto con = connection_of(endpoint_, hdl);
        if (!con) return;
        if (timeout_ms_ != 0) {
            con->set_pong_timeout(timeout_ms_);
            con->set_pong_timeout_handler([this](Hdl h, std::string) { timed_out(h); });
        }
        con->set_pong_handler([this](Hdl h, std::string) {
            const auto found = pings_.find(h);
            if (found != pings_.end()) found->second.awaiting_pong = false;
        });
        pings_[hdl] = Ping{};
        schedule(hdl);
    }

    // Reading from the connection paused or resumed. Its pongs cannot be
    // heard while paused, so meanwhile no ping goes out and an unanswered
    // one does not end the connection.
    void set_reading_paused(const Hdl& hdl, bool paused) {
        const auto found = pings_.find(hdl);
        if (found != pings_.end()) found->second.reading_paused = paused;
    }

    // The connection ended: its timer stops, so it keeps no loop running.
    void stop(const Hdl& hdl) {
        const auto found = pings_.find(hdl);
        if (found == pings_.end()) return;
        if (found->second.timer) found->second.timer->cancel();
        pings_.erase(found);
    }

private:
    struct Ping {
        typename Endpoint::timer_ptr timer;
        bool awaiting_pong = false;
        bool reading_paused = false;
    };

    void schedule(const Hdl& hdl) {
        const auto found = pings_.find(hdl);
        if (found == pings_.end()) return;
        found->second.timer =
            endpoint_.set_timer(static_cast<long>(interval_ms_), [this, hdl](const websocketpp::lib::error_code& ec) {
                if (!ec) tick(hdl);
            });
    }

    void tick(const Hdl& hdl) {
        const auto found = pings_.find(hdl);
        if (found == pings_.end()) return;
        if (!found->second.awaiting_pong && !found->second.reading_paused) {
            auto con = connection_of(endpoint_, hdl);
            if (!con) return;
            websocketpp::lib::error_code ec;
            con->ping("", ec);
            if (ec) return;  // closing already
            // Without a deadline a ping never awaits its pong.
            found->second.awaiting_pong = timeout_ms_ != 0;
        }
        schedule(hdl);
    }

    void timed_out(const Hdl& hdl) {
        const auto found = pings_.find(hdl);
        if (found != pings_.end() && found->second.reading_paused) {
            found->second.awaiting_pong = false;  // the pong may be waiting unread
            return;
        }
        stop(hdl);
        if (on_timeout_) on_timeout_(hdl);
        websocketpp::lib::error_code ignored;
        endpoint_.close(hdl, CLOSE_GOING_AWAY, "Keepalive timeout", ignored);
    }

    static constexpr uint16_t CLOSE_GOING_AWAY = 1001;

    Endpoint& endpoint_;
    const uint32_t interval_ms_;
    const uint32_t timeout_ms_;
    const TimeoutFn on_timeout_;
    std::map<Hdl, Ping, std::owner_less<Hdl>> pings_;
};

}  // namespace net
}  // namespace Quorvane
