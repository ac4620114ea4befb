#include "python/endpoint_lifetime.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "python/released.hpp"
#include "core/exceptions.hpp"
#ifdef QUORVANE_PY_WITH_CLUSTER
#include "cluster/nats_router.hpp"
#endif

namespace py = pybind11;

namespace Quorvane::python {

namespace {

template <typename Endpoint>
void delete_without_lock(Endpoint* endpoint) {
    if (PyGILState_Check()) {
        call_released([endpoint] { delete endpoint; });
    } else {
        delete endpoint;
    }
}

// Weak references to every endpoint made from Python, for the exit hook.
struct LiveEndpoints {
    std::mutex mutex;
    std::vector<std::weak_ptr<net::WsServerWrapper>> servers;
    std::vector<std::weak_ptr<net::WsClientWrapper>> clients;
};

LiveEndpoints& live() {
    static auto* endpoints = new LiveEndpoints();  // never destroyed: used up to process exit
    return *endpoints;
}

template <typename Endpoint>
void remember(std::vector<std::weak_ptr<Endpoint>>& list, const std::shared_ptr<Endpoint>& endpoint) {
    std::vector<std::weak_ptr<Endpoint>> kept;
    for (auto& weak : list) {
        if (!weak.expired()) {
            kept.push_back(std::move(weak));
        }
    }
    kept.push_back(endpoint);
    list = std::move(kept);
}

template <typename Endpoint>
std::vector<std::shared_ptr<Endpoint>> alive(std::vector<std::weak_ptr<Endpoint>>& list) {
    std::vector<std::shared_ptr<Endpoint>> result;
    for (auto& weak : list) {
        if (auto endpoint = weak.lock()) {
            result.push_back(std::move(endpoint));
        }
    }
    list.clear();
    return result;
}

void stop_all_endpoints() {
    // Remembered so that, once the interpreter finalises, other threads
    // coming back from a released call keep away from it (released.hpp).
    mark_interpreter_exiting();
    std::vector<std::shared_ptr<net::WsServerWrapper>> servers;
    std::vector<std::shared_ptr<net::WsClientWrapper>> clients;
    {
        std::lock_guard<std::mutex> lock(live().mutex);
        servers = alive(live().servers);
        clients = alive(live().clients);
    }
    call_released([&] {
        for (auto& client : clients) {
            client->disconnect();
        }
        for (auto& server : servers) {
            server->stop();
        }
        // Dropped without the lock: these may be the last references.
        clients.clear();
        servers.clear();
    });
}

}  // namespace

std::shared_ptr<net::WsServerWrapper> make_server(KeyPair keypair, Config config) {
    const ClusterConfig cluster_config = config.cluster;
    std::shared_ptr<net::WsServerWrapper> server(
        new net::WsServerWrapper(std::move(keypair), std::move(config)),
        &delete_without_lock<net::WsServerWrapper>);
    if (cluster_config.enabled()) {
        // A Config that names a bus joins the cluster (connecting may take
        // up to its connect timeout, without the interpreter lock).
#ifdef QUORVANE_PY_WITH_CLUSTER
        call_released([&] { cluster::NatsRouter::attach(server, cluster_config); });
#else
        throw LogicError("This build of Quorvane has no cluster support.");
#endif
    }
    std::lock_guard<std::mutex> lock(live().mutex);
    remember(live().servers, server);
    return server;
}

std::shared_ptr<net::WsClientWrapper> make_client(KeyPair keypair, Config config) {
    std::shared_ptr<net::WsClientWrapper> client(
        new net::WsClientWrapper(std::move(keypair), std::move(config)),
        &delete_without_lock<net::WsClientWrapper>);
    std::lock_guard<std::mutex> lock(live().mutex);
    remember(live().clients, client);
    return client;
}

void install_endpoint_exit_hook() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_all_endpoints));
}

}  // namespace Quorvane::python
