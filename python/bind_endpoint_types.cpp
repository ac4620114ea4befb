// ConnectionHdl, CppPayloadFuture and Responder, the binding-only classes.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/responder.hpp"
#include "python/bindings.hpp"
#include "python/cpp_payload_future.hpp"
#include "python/endpoint_lifetime.hpp"
#include "python/released.hpp"
#include "python/ws_connection_hdl_wrapper.hpp"

namespace py = pybind11;

namespace Quorvane::python {

// Registers the three classes and then installs the endpoint exit hook, so the hook is in place
// once this binding has run.
void bind_endpoint_types(py::module_& m) {
    // No __eq__/__hash__: two wrappers of one connection are distinct objects.
    py::class_<WsConnectionHdlWrapper>(m, "ConnectionHdl")
        .def(py::init<>())
        .def("__repr__", [](const WsConnectionHdlWrapper& self) {
            // The wrapper's own address, printed as a decimal integer, tells two wrappers of one
            // connection apart.
            return "<quorvane.ConnectionHdl at " + std::to_string(reinterpret_cast<std::uintptr_t>(&self)) + ">";
        });

    // No constructor: only the asynchronous request methods make these.
    py::class_<CppPayloadFuture>(m, "CppPayloadFuture")
        .def("ready", &CppPayloadFuture::ready, "Returns True if the response is available (non-blocking).")
        .def("get",
             [](CppPayloadFuture& self) {
                 // take() hands back the std::future by value, so the wait happens on a local
                 // object and not on the one inside self.
                 std::future<Payload> future = self.take();
                 // get() can block for as long as the response takes, so the wait runs through
                 // call_released. An exception stored in the future is thrown by future.get() and
                 // leaves through this call.
                 return call_released([&] { return future.get(); });
             },
             "Blocks until the response is available and returns the response Payload.")
        .def("__repr__", [](const CppPayloadFuture& self) {
            // ready() is read at call time, so the repr reflects the moment it was printed.
            return std::string("<quorvane.CppPayloadFuture ready=") + (self.ready() ? "True" : "False") + ">";
        });

    // No constructor: deferred request handlers receive these.
    py::class_<net::Responder, std::shared_ptr<net::Responder>>(m, "Responder")
        .def("respond", released(&net::Responder::respond), py::arg("payload"),
             "Sends `payload` as the answer to the request, from any thread. Returns True when it was queued, "
             "False when the connection has closed or the endpoint stopped meanwhile. A request is answered "
             "once: a second call raises LogicError.")
        .def_property_readonly("answered", &net::Responder::answered, "Whether respond has been called.")
        .def("__repr__", [](const net::Responder& self) {
            return std::string("<quorvane.Responder answered=") + (self.answered() ? "True" : "False") + ">";
        });

    install_endpoint_exit_hook();
}

}  // namespace Quorvane::python
