#pragma once
// The server's hook for routing by identity beyond this process.
//
// A server with a router tells it when an identity becomes routable here
// (its newest connection finished the handshake, or the route moved to the
// newest connection left when its holder closed) and when that route ends,
// and hands it every by-identity operation whose identity has no route on
// this server. Without a router the server behaves as if it stood alone.
//
// The server calls the notifications from its own thread (`identity_unrouted`
// and `server_stopping` also from stop's caller, which retires the remaining
// connections before it says the server is stopping); they must neither throw
// nor wait on the network.
// The by-identity operations run on the caller's thread, which may be the
// server's: they must not wait on the network either.
#include <cstdint>
#include <cstddef>
#include <future>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/crypto.hpp"
#include "core/payload.hpp"
#include "net/metrics.hpp"

namespace Quorvane {
namespace net {

class IdentityRouter {
public:
    virtual ~IdentityRouter() = default;

    // `identity` is now routed to `hdl` on this server: a newer connection
    // of it, or the newest one still open after the route's connection
    // closed. Either replaces the route already held here.
    virtual void identity_routed(const PublicKey& identity, const websocketpp::connection_hdl& hdl) noexcept = 0;
    // The route of `identity` to `hdl` ended (the connection closed).
    virtual void identity_unrouted(const PublicKey& identity, const websocketpp::connection_hdl& hdl) noexcept = 0;
    // The server began to stop: every route here is gone and no more
    // operations will be handed over.
    virtual void server_stopping() noexcept = 0;

    // By-identity operations for an identity with no route here. Each throws
    // LogicError "Identity is not connected." when no other server holds it.
    virtual void send_to_remote_identity(const PublicKey& identity, const Payload& payload) = 0;
    // `timeout_ms` is already resolved (0 = no limit). The future completes
    // as a local request's would: response, "Request timed out",
    // "Client disconnected", "Server is stopping".
    virtual std::future<Payload> request_to_remote_identity(const PublicKey& identity, const Payload& payload,
                                                            uint32_t timeout_ms) = 0;
    // Delivers `payload` to every identity routed on other servers; returns
    // how many identities it was addressed to.
    virtual std::size_t broadcast_to_remote_identities(const Payload& payload) = 0;

    // Adds the router's own figures (bus, nodes, remote requests, queued
    // bytes) to a metrics snapshot. Any thread.
    virtual void fill_metrics(ServerMetricsSnapshot&) const {}
};

}  // namespace net
}  // namespace Quorvane
