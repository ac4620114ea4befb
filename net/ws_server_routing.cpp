// The server's side of routing by identity beyond this process: the
// router's hook, the local-only by-identity operations through which the
// router delivers, and the broadcast to every identity.
#include <vector>

#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

// Returns how many identities were addressed: the local sends that succeeded, plus whatever count
// the router reports for remote ones. With no router, only local identities count.
std::size_t WsServerWrapper::broadcast_to_identities(const Payload& payload) {
    std::size_t addressed = broadcast_to_local_identities(payload);
    // router_ is read here without the lifecycle lock. set_identity_router throws once the server
    // thread exists or stopping has begun, so after run the pointer no longer changes.
    if (router_) {
        addressed += router_->broadcast_to_remote_identities(payload);
    }
    return addressed;
}

void WsServerWrapper::set_identity_router(std::shared_ptr<IdentityRouter> router) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (server_thread || stopping.load()) {
        throw LogicError("Set the identity router before run.");
    }
    router_ = std::move(router);
}

void WsServerWrapper::send_to_local_identity(const PublicKey& identity, const Payload& payload) {
    // Only this process's routes are consulted, never the router. An identity with no local route
    // throws instead of being forwarded.
    std::optional<connection_hdl> hdl = local_route(identity);
    if (!hdl) {
        throw LogicError("Identity is not connected.");
    }
    send(*hdl, payload);
}

std::future<Payload> WsServerWrapper::request_to_local_identity(const PublicKey& identity, const Payload& payload,
                                                                uint32_t timeout_ms,
                                                                RequestPromise::SettledFn on_settled) {
    std::optional<connection_hdl> hdl = local_route(identity);
    if (!hdl) {
        throw LogicError("Identity is not connected.");
    }
    return start_request(*hdl, payload, timeout_ms, std::move(on_settled));
}

std::size_t WsServerWrapper::broadcast_to_local_identities(const Payload& payload) {
    std::vector<connection_hdl> routes;
    {
        std::lock_guard<std::mutex> lock(routes_mutex);
        // The routes are copied under the lock so that the sends below run without holding
        // routes_mutex.
        routes = identity_routes.routes();
    }
    std::size_t sent = 0;
    for (const auto& hdl : routes) {
        try {
            send(hdl, payload);
            // A send that throws LogicError is skipped and not counted. With three copied routes
            // and one closed in the meantime, the result is 2.
            ++sent;
        } catch (const LogicError&) {
            // Closed since the routes were copied.
        }
    }
    return sent;
}

bool WsServerWrapper::release_identity_route(const PublicKey& identity, const connection_hdl& hdl) {
    // Both route edits hold routes_mutex, as the broadcast's copy does, so none of them
    // interleaves with another.
    std::lock_guard<std::mutex> lock(routes_mutex);
    return identity_routes.release(identity.data, hdl);
}

std::optional<connection_hdl> WsServerWrapper::restore_identity_route(const PublicKey& identity) {
    std::lock_guard<std::mutex> lock(routes_mutex);
    return identity_routes.restore(identity.data);
}

}  // namespace net
}  // namespace Quorvane
