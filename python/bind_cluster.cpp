// NatsRouter: what a WsServer that joined a cluster sees of it
// (WsServer.cluster). Only in builds with the cluster module.
#ifdef QUORVANE_PY_WITH_CLUSTER
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>

#include "cluster/nats_router.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

// Adds a property to the WsServer class object already stored on the module, so this must run
// after WsServer is bound; otherwise m.attr("WsServer") raises AttributeError.
void bind_cluster(py::module_& m) {
    using cluster::NatsRouter;
    py::class_<NatsRouter, std::shared_ptr<NatsRouter>>(
        m, "NatsRouter", "The cluster as this server sees it; WsServer.cluster when the Config names a bus.")
        .def_property_readonly("node_name", &NatsRouter::node_name, "This node's name on the bus.")
        .def_property_readonly("connected", &NatsRouter::connected, "Whether the bus is reachable right now.")
        .def("nodes", &NatsRouter::nodes, "Names of the nodes this one hears from, itself included, sorted.")
        .def("holder_of", &NatsRouter::holder_of, py::arg("identity"),
             "The name of the node holding the identity's newest connection, or None.")
        .def(
            "wait_until",
            [](const NatsRouter& r, const std::function<bool()>& condition, uint32_t timeout_ms) {
                // timeout_ms arrives as uint32_t and is passed on as milliseconds. The call guard
                // releases the GIL for the wait; pybind11's std::function wrapper takes the GIL
                // again each time it calls the Python condition.
                return r.wait_until(condition, std::chrono::milliseconds(timeout_ms));
            },
            py::arg("condition"), py::arg("timeout_ms"), py::call_guard<py::gil_scoped_release>(),
            "Waits until condition() is true, trying again whenever this node's view of the cluster changes; "
            "False after timeout_ms.");

    // reinterpret_borrow wraps the existing class object without copying it, so the def below adds
    // to WsServer itself.
    auto server = py::reinterpret_borrow<py::class_<net::WsServerWrapper, std::shared_ptr<net::WsServerWrapper>>>(
        m.attr("WsServer"));
    server.def_property_readonly(
        "cluster",
        [](const net::WsServerWrapper& s) { return std::dynamic_pointer_cast<NatsRouter>(s.identity_router()); },
        "The NatsRouter of a server whose Config names a bus (cluster.servers), else None.");
}

}  // namespace Quorvane::python
#endif
