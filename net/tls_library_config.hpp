#pragma once
// The WebSocket library's TLS configurations for both endpoints. They differ
// from the library's own only in how long a closing connection waits for the
// peer's TLS close_notify: the library waits 5 s, and a peer that has already
// dropped its side (or never answers) would keep the connection, and a server
// stopping, that long. Each WebSocket close has already been handshaken by
// then, so nothing is lost by giving up sooner.
#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace Quorvane {
namespace net {

template <typename Base>
struct BriefTlsShutdown : Base {
    typedef BriefTlsShutdown type;
    typedef Base base;

    struct transport_config : public Base::transport_config {
        static const long timeout_socket_shutdown = 200;  // ms
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using TlsServerLibraryConfig = BriefTlsShutdown<websocketpp::config::asio_tls>;
using TlsClientLibraryConfig = BriefTlsShutdown<websocketpp::config::asio_tls_client>;

}  // namespace net
}  // namespace Quorvane
