#pragma once
// Small operations on the WebSocket library's connection behind a handle,
// shared by the server and the client (plain or TLS). Each is a no-op once
// the connection is gone. Used on the endpoint's own event-loop thread.
#include <memory>

#include <asio/ip/tcp.hpp>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/common/system_error.hpp>

namespace Quorvane {
namespace net {

// The library's connection behind `hdl`, or null once it is gone.
template <typename Endpoint>
typename Endpoint::connection_ptr connection_of(Endpoint& endpoint, const websocketpp::connection_hdl& hdl) {
    websocketpp::lib::error_code ec;
    typename Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
    return ec ? nullptr : con;
}

// Requests and responses are small messages: without TCP_NODELAY a
// pipelined burst waits on the peer's delayed acknowledgement.
template <typename Endpoint>
void set_no_delay(Endpoint& endpoint, const websocketpp::connection_hdl& hdl) {
    if (auto con = connection_of(endpoint, hdl)) {
        asio::error_code ignored;
        con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
}

// Stops reading, from inside the message handler: clearing the read flag
// there means the handler issues no further read, so none is outstanding
// when resume_reading starts one (the library's pause_reading would only
// post the change, after the next read began). The connection's pongs cannot
// be heard meanwhile, so its keepalive pauses too. Returns the connection,
// which the caller must hold while paused: the library keeps a connection
// alive only through its pending operations, and with no read pending and
// every write done nothing else would. Null when it is gone.
template <typename Endpoint, typename Keepalive>
std::shared_ptr<void> pause_reading_now(Endpoint& endpoint, Keepalive& keepalive,
                                        const websocketpp::connection_hdl& hdl) {
    auto con = connection_of(endpoint, hdl);
    if (!con) return nullptr;
    con->handle_pause_reading();
    keepalive.set_reading_paused(hdl, true);
    return con;
}

template <typename Endpoint, typename Keepalive>
void resume_reading(Endpoint& endpoint, Keepalive& keepalive, const websocketpp::connection_hdl& hdl) {
    keepalive.set_reading_paused(hdl, false);
    if (auto con = connection_of(endpoint, hdl)) con->resume_reading();
}

}  // namespace net
}  // namespace Quorvane
