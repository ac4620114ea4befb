#pragma once
// Many server processes acting as one for routing by identity, joined
// through a NATS bus.
//
// Attached to a server, the router announces every identity routed there,
// learns which node holds every other identity, and carries the server's
// by-identity operations to the node holding the identity's newest
// connection:
//   - local first: an identity routed on this server never touches the bus;
//   - newest wins across nodes, as on one node: a node whose connection of
//     an identity is superseded by a newer one elsewhere drops its route
//     (the older connection stays open) and claims it again once no node
//     holds the identity any more;
//   - no node holds the identity (or the bus is down, or the server
//     stopped): LogicError "Identity is not connected.", decided from this
//     node's own view, without waiting on the network;
//   - two sends from one node to one identity arrive in order;
//   - requests end as local ones do: the response, "Request timed out",
//     "Client disconnected" (also when the holding node dies or the bus is
//     lost), "Server is stopping", or errors the holding node met;
//   - a broadcast reaches every identity routed on any node once.
//
// Every message on the bus is sealed with the cluster key (SealedBus): a
// bus user without it cannot read, forge or replay them. Bus credentials and
// TLS come from ClusterConfig.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/bus.hpp"
#include "core/config.hpp"
#include "net/identity_router.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace cluster {

class RouterCore;

class NatsRouter : public net::IdentityRouter {
public:
    // Connects to the bus (waiting up to config.connect_timeout_ms) and
    // becomes `server`'s router; call before the server's run. Throws
    // InvalidArgument for an unusable configuration and RuntimeError
    // "Could not connect to the cluster bus: ..." when the bus cannot be
    // reached or refuses the credentials. Once connected, the router
    // reconnects by itself for as long as it lives.
    // Refuses (InvalidArgument) a configuration without a usable
    // `key_file`: every message on the bus is sealed with the cluster key.
    static std::shared_ptr<NatsRouter> attach(const std::shared_ptr<net::WsServerWrapper>& server,
                                              const ClusterConfig& config);
    // The same on another bus (`config.servers` unused): tests join
    // routers through a MemoryHub.
    static std::shared_ptr<NatsRouter> attach(const std::shared_ptr<net::WsServerWrapper>& server,
                                              const ClusterConfig& config, BusFactory make_bus);
    // Tells the other nodes this one is gone and leaves the bus.
    ~NatsRouter() override;
    NatsRouter(const NatsRouter&) = delete;
    NatsRouter& operator=(const NatsRouter&) = delete;

    // ---- what the node sees (any thread) ----

    const std::string& node_name() const;
    bool connected() const;
    // Names of the nodes this one hears from, itself included, sorted.
    std::vector<std::string> nodes() const;
    void fill_metrics(net::ServerMetricsSnapshot& out) const override;
    // The name of the node holding `identity`'s newest connection.
    std::optional<std::string> holder_of(const PublicKey& identity) const;
    // Waits until `condition` holds, checking it again whenever this node's
    // view changes (and at least once per heartbeat); false after `timeout`.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

    // ---- net::IdentityRouter ----

    void identity_routed(const PublicKey& identity, const net::connection_hdl& hdl) noexcept override;
    void identity_unrouted(const PublicKey& identity, const net::connection_hdl& hdl) noexcept override;
    void server_stopping() noexcept override;
    void send_to_remote_identity(const PublicKey& identity, const Payload& payload) override;
    std::future<Payload> request_to_remote_identity(const PublicKey& identity, const Payload& payload,
                                                    uint32_t timeout_ms) override;
    std::size_t broadcast_to_remote_identities(const Payload& payload) override;

private:
    explicit NatsRouter(std::shared_ptr<RouterCore> core);

    std::shared_ptr<RouterCore> core_;
    std::thread worker_;
};

}  // namespace cluster
}  // namespace Quorvane
