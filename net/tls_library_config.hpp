#pragma once
// The WebSocket library's TLS configurations for both endpoints. They differ
// from the library's own in how long a closing connection waits for the
// peer's TLS close_notify: the library waits 5 s, and a peer that has already
// dropped its side (or never answers) would keep the connection, and a server
// stopping, that long. Each WebSocket close has already been handshaken by
// then, so nothing is lost by giving up sooner.
//
// The server also gives a TLS handshake a time limit of its own, shorter than
// the library's 5 s: a peer that starts handshakes and never finishes them
// holds a descriptor and OpenSSL's state for each until then.
#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace Quorvane {
namespace net {

template <typename Base, long HandshakeMs = Base::transport_config::timeout_socket_post_init>
struct BriefTlsShutdown : Base {
    typedef BriefTlsShutdown type;
    typedef Base base;

    struct transport_config : public Base::transport_config {
        static const long timeout_socket_shutdown = 200;  // ms
        // The TLS handshake is the transport's post-init stage.
        static const long timeout_socket_post_init = HandshakeMs;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

constexpr long SERVER_TLS_HANDSHAKE_MS = 3000;

using TlsServerLibraryConfig = BriefTlsShutdown<websocketpp::config::asio_tls, SERVER_TLS_HANDSHAKE_MS>;
using TlsClientLibraryConfig = BriefTlsShutdown<websocketpp::config::asio_tls_client>;

}  // namespace net
}  // namespace Quorvane
