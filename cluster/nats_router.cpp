/*
 * Ties a RouterCore to a server and keeps it running. attach builds the core with a bus factory
 * and connects it. It then wraps the core in a router, whose constructor starts a worker thread
 * that runs the core's loop, and registers that router with the server. Every query and
 * by-identity operation is passed straight to the core. The server's noexcept notifications
 * swallow exceptions so none reaches the server. Destruction asks the core to shut down, then
 * joins or detaches the worker.
 */
#include "cluster/nats_router.hpp"

#include "cluster/nats_bus.hpp"
#include "cluster/router_core.hpp"
#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"
#include "net/thread_name.hpp"

namespace Quorvane {
namespace cluster {

std::shared_ptr<NatsRouter> NatsRouter::attach(const std::shared_ptr<net::WsServerWrapper>& server,
                                               const ClusterConfig& config) {
    // Checked before any bus is built, because only the NATS factory reads `servers`; the factory
    // overload skips this check.
    if (config.servers.empty()) throw InvalidArgument("Invalid cluster configuration: no bus server given.");
    // The lambda holds its own copy of config, so the factory stays usable after the caller's
    // config is gone; the core calls it with the node name and the event handlers.
    return attach(server, config, [config](const std::string& name, Bus::Events events) -> std::unique_ptr<Bus> {
        return std::make_unique<NatsBus>(config, name, std::move(events));
    });
}

std::shared_ptr<NatsRouter> NatsRouter::attach(const std::shared_ptr<net::WsServerWrapper>& server,
                                               const ClusterConfig& config, BusFactory make_bus) {
    auto core = std::make_shared<RouterCore>(server, config, std::move(make_bus));
    // Connecting comes before the worker starts, so run's first heartbeat finds a bus. If the
    // connection fails, this throws and no router or thread ever exists.
    core->connect();
    // Plain new rather than make_shared, because the constructor is private.
    std::shared_ptr<NatsRouter> router(new NatsRouter(std::move(core)));
    // The router is registered only once the core is connected and its thread runs, so every
    // notification the server sends finds a bus.
    server->set_identity_router(router);
    return router;
}

NatsRouter::NatsRouter(std::shared_ptr<RouterCore> core) : core_(std::move(core)) {
    // The thread shares the core, so it can finish even if the router is
    // released on it.
    std::shared_ptr<RouterCore> shared = core_;
    worker_ = std::thread([shared] {
        net::name_current_thread("qv-cluster");
        try {
            shared->run();
        } catch (const std::exception& e) {
            log_line("[CLUSTER] Router thread failed: ", e.what());
        }
    });
}

NatsRouter::~NatsRouter() {
    // shutdown only sets a flag and wakes the loop. run then handles the leftover events and says
    // farewell before the thread ends, so the join below waits for the goodbye.
    core_->shutdown();
    // If the last owner drops the router on the worker thread itself, joining would wait on that
    // same thread. Detaching is enough there, because the thread's own copy of the core keeps it
    // alive until run returns.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();  // released on its own thread: it ends by itself
    } else if (worker_.joinable()) {
        worker_.join();
    }
}

const std::string& NatsRouter::node_name() const { return core_->name(); }
bool NatsRouter::connected() const { return core_->connected(); }
std::vector<std::string> NatsRouter::nodes() const { return core_->nodes(); }

std::optional<std::string> NatsRouter::holder_of(const PublicKey& identity) const {
    return core_->holder_of(identity);
}

bool NatsRouter::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    return core_->wait_until(condition, timeout);
}

// The core only queues the notice, so the one failure expected here is allocation.
void NatsRouter::identity_routed(const PublicKey& identity, const net::connection_hdl& hdl) noexcept {
    try {
        core_->routed(identity, hdl);
    } catch (...) {
        // Only an allocation failure gets here; the notice is lost with it.
    }
}

void NatsRouter::identity_unrouted(const PublicKey& identity, const net::connection_hdl& hdl) noexcept {
    try {
        core_->unrouted(identity, hdl);
    } catch (...) {
    }
}

void NatsRouter::fill_metrics(net::ServerMetricsSnapshot& out) const { core_->fill_metrics(out); }

void NatsRouter::server_stopping() noexcept {
    try {
        core_->stopping();
    } catch (...) {
    }
}

void NatsRouter::send_to_remote_identity(const PublicKey& identity, const Payload& payload) {
    core_->send(identity, payload);
}

std::future<Payload> NatsRouter::request_to_remote_identity(const PublicKey& identity, const Payload& payload,
                                                            uint32_t timeout_ms) {
    return core_->request(identity, payload, timeout_ms);
}

std::size_t NatsRouter::broadcast_to_remote_identities(const Payload& payload) {
    return core_->broadcast(payload);
}

}  // namespace cluster
}  // namespace Quorvane
