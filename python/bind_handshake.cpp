// The clear-text handshake messages ClientHello and ServerHello.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/handshake.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

// Both hello messages are plain records with a serialize instance method and a static deserialize,
// so a round trip reads ClientHello.deserialize(hello.serialize()).
void bind_handshake(py::module_& m) {
    // has_client_identity is a flag separate from identity_pk and identity_sig; the binding does
    // not tie them together, so Python must set all three consistently.
    py::class_<ClientHello>(m, "ClientHello")
        .def(py::init<>())
        .def_readwrite("supported_versions", &ClientHello::supported_versions)
        .def_readwrite("ephemeral_pk", &ClientHello::ephemeral_pk)
        .def_readwrite("has_client_identity", &ClientHello::has_client_identity)
        .def_readwrite("identity_pk", &ClientHello::identity_pk)
        .def_readwrite("identity_sig", &ClientHello::identity_sig)
        .def("serialize", &ClientHello::serialize)
        .def_static("deserialize", &ClientHello::deserialize);

    py::class_<ServerHello>(m, "ServerHello")
        .def(py::init<>())
        .def_readwrite("selected_version", &ServerHello::selected_version)
        .def_readwrite("ephemeral_pk", &ServerHello::ephemeral_pk)
        .def_readwrite("signature", &ServerHello::signature)
        .def("serialize", &ServerHello::serialize)
        .def_static("deserialize", &ServerHello::deserialize);
}

}  // namespace Quorvane::python
