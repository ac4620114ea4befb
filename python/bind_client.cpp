// WsClient: the Python face of net::WsClientWrapper.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "net/ws_client_wrapper.hpp"
#include "python/bindings.hpp"
#include "python/callback_adapters.hpp"
#include "python/cpp_payload_future.hpp"
#include "python/endpoint_lifetime.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

using Client = net::WsClientWrapper;
using Unlocked = py::call_guard<py::gil_scoped_release>;
using Callback = std::function<void()>;

void bind_connection_and_requests(py::class_<Client, std::shared_ptr<Client>>& c) {
    c.def(py::init(&make_client), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def("connect", &Client::connect, Unlocked(), "Connects to the server and performs handshake.")
        .def("disconnect", &Client::disconnect, Unlocked(), "Disconnects from the server.")
        .def("get_close_code", &Client::get_close_code,
             "The close code of the last connection's end (1006 when it dropped without a close, 0 before any).")
        .def("get_close_reason", &Client::get_close_reason, "The close reason the server gave, if any.")
        .def("send", &Client::send, Unlocked(), "Sends a payload to the server.")
        .def("sync_request", py::overload_cast<const Payload&>(&Client::sync_request), Unlocked(),
             "Sends a request to the server and returns a response.")
        .def("sync_request", py::overload_cast<const Payload&, unsigned int>(&Client::sync_request),
             py::arg("payload"), py::arg("timeout_ms"), Unlocked(),
             "Sends a request to the server and returns a response, bounded by a timeout in milliseconds "
             "(0 = unlimited).")
        .def("async_request", [](Client& c, const Payload& p) { return CppPayloadFuture(c.async_request(p)); },
             Unlocked(),
             "Sends a request to the server and returns a pollable CppPayloadFuture that completes when the "
             "response arrives.")
        .def("async_request",
             [](Client& c, const Payload& p, unsigned int timeout_ms) {
                 return CppPayloadFuture(c.async_request(p, timeout_ms));
             },
             py::arg("payload"), py::arg("timeout_ms"), Unlocked(),
             "Sends a request to the server and returns a pollable CppPayloadFuture, bounded by a timeout in "
             "milliseconds (0 = unlimited).")
        .def("set_client_identity", &Client::set_client_identity,
             "Sets the client's Ed25519 identity keypair for authentication.")
        .def("start_stream", py::overload_cast<>(&Client::start_stream), Unlocked(),
             "Start a new outgoing stream to the server.")
        .def("start_stream", py::overload_cast<unsigned short>(&Client::start_stream), py::arg("stream_op_code"),
             Unlocked(), "Start a new outgoing stream to the server with a specific op_code.");
}

void bind_handlers(py::class_<Client, std::shared_ptr<Client>>& c) {
    c.def("set_on_ready_callback",
          [](Client& c, Callback f) { c.set_on_ready_callback(shared_callable(std::move(f))); })
        .def("set_on_disconnect_callback",
             [](Client& c, Callback f) { c.set_on_disconnect_callback(reporting_disconnect_callback(std::move(f))); })
        .def("register_op_handler",
             [](Client& c, unsigned short op, Client::OpHandler f) {
                 c.register_op_handler(op, shared_callable(std::move(f)));
             })
        .def("register_request_handler",
             [](Client& c, unsigned short op, PyClientRequestHandler f) {
                 c.register_request_handler(op, adapt_client(std::move(f)));
             },
             "Register a request handler for a specific opcode, expecting a Payload response.")
        .def("set_default_payload_handler",
             [](Client& c, Client::OpHandler f) { c.set_default_payload_handler(shared_callable(std::move(f))); })
        .def("register_incoming_stream_handler",
             [](Client& c, Client::StreamCallback f) {
                 c.register_incoming_stream_handler(shared_callable(std::move(f)));
             },
             "Register a handler for incoming streams from the server.")
        .def("register_stream_handler",
             [](Client& c, unsigned short op, Client::StreamCallback f) {
                 c.register_stream_handler(op, shared_callable(std::move(f)));
             },
             py::arg("op_code"), py::arg("callback"), "Register a handler for incoming streams with a specific op_code.");
}

}  // namespace

void bind_client(py::module_& m) {
    py::class_<Client, std::shared_ptr<Client>> c(m, "WsClient");
    bind_connection_and_requests(c);
    bind_handlers(c);
}

}  // namespace Quorvane::python
