// WsServer: the Python face of net::WsServerWrapper.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "net/ws_server_wrapper.hpp"
#include "python/bindings.hpp"
#include "python/callback_adapters.hpp"
#include "python/cpp_payload_future.hpp"
#include "python/endpoint_lifetime.hpp"
#include "python/released.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

using Server = net::WsServerWrapper;
using Hdl = WsConnectionHdlWrapper;

// Every async request path in this file builds its CppPayloadFuture here, so each future from the
// server gets the same wrapping: future_of receives the server and its on_server_thread member
// along with the std::future.
CppPayloadFuture server_future(Server& s, std::future<Payload> future) {
    return future_of(s, std::move(future), &Server::on_server_thread);
}

// Adds construction, run and stop, the options that must be set before run, and the sending and
// request calls. A call that may wait on the endpoint runs through released or call_released,
// which run it without the interpreter lock, as in bind_stream.cpp.
void bind_lifecycle_and_sending(py::class_<Server, std::shared_ptr<Server>>& c) {
    // pybind11 converts a default argument to a Python object when def runs, so Config must
    // already be registered here. That is why bindings.hpp has bind_config run before bind_server.
    c.def(py::init(&make_server), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def("run", released(&Server::run), "Runs the server in a background thread.")
        .def("stop", released(&Server::stop), "Stops the server thread.")
        .def("set_reuse_port", &Server::set_reuse_port, py::arg("enabled"),
             "Before run: lets other processes listen on the same port (SO_REUSEPORT), so that the kernel "
             "spreads new connections among them.")
        .def("set_web_root", &Server::set_web_root, py::arg("directory"),
             "Before run: also answers plain HTTP GETs on the port with the regular files under `directory`; "
             "anything else gets 404.")
        .def("send", [](Server& s, const Hdl& h, const Payload& p) { s.send(h.hdl, p); },
             "Send a payload to a specific client.")
        .def("send_anonymous", [](Server& s, const Hdl& h, const Payload& p) { s.send_anonymous(h.hdl, p); },
             "Send a payload to an anonymous session.")
        .def("sync_request",
             [](Server& s, const Hdl& h, const Payload& p) {
                 // The lambda captures h and p by reference. This is sound because both are
                 // arguments of the enclosing call and outlive call_released. The returned Payload
                 // is converted to Python only after call_released returns.
                 return call_released([&] { return s.sync_request(h.hdl, p); });
             },
             "Sends a request to a client and returns a response.")
        .def("async_request",
             [](Server& s, const Hdl& h, const Payload& p) {
                 // Two async_request overloads share one name, and pybind11 tries them in the
                 // order they are defined. This overload has no py::arg names, so a call that
                 // passes keywords can only match the timeout overload below.
                 return call_released([&] { return server_future(s, s.async_request(h.hdl, p)); });
             },
             "Sends a request to a client and returns a pollable CppPayloadFuture that completes when the "
             "response arrives.")
        .def("async_request",
             [](Server& s, const Hdl& h, const Payload& p, uint32_t timeout_ms) {
                 // The timeout_ms value is passed straight to the endpoint. Per the docstring, 0
                 // means no limit. A negative Python int does not convert to uint32_t, so this
                 // overload does not match and the call raises TypeError.
                 return call_released([&] { return server_future(s, s.async_request(h.hdl, p, timeout_ms)); });
             },
             py::arg("hdl"), py::arg("payload"), py::arg("timeout_ms"),
             "Sends a request to a client and returns a pollable CppPayloadFuture, bounded by a timeout in "
             "milliseconds (0 = unlimited).")
        .def("deferred_request_count", &Server::deferred_request_count,
             "Requests taken by deferred handlers and neither answered nor dropped yet.")
        .def("start_stream",
             [](Server& s, const Hdl& h) { return call_released([&] { return s.start_stream(h.hdl); }); },
             py::arg("hdl"), "Start a new outgoing stream to a specific client.")
        .def("start_stream",
             [](Server& s, const Hdl& h, uint16_t op_code) {
                 // The op_code is bound as uint16_t, so a value outside 0 to 65535 matches neither
                 // start_stream overload, and pybind11 raises TypeError instead of truncating it.
                 return call_released([&] { return s.start_stream(h.hdl, op_code); });
             },
             py::arg("hdl"), py::arg("stream_op_code"),
             "Start a new outgoing stream to a specific client with a specific op_code.");
}

// Adds the calls that address clients by their verified identity public key. send_to_identity is
// bound directly, so it runs holding the interpreter lock. The request calls and
// broadcast_to_identities run without it.
void bind_identity(py::class_<Server, std::shared_ptr<Server>>& c) {
    // adapt turns each connection handle into a ConnectionHdl before the Python handler sees it.
    // The handler's bool result is passed back to the server unchanged.
    c.def("set_client_identity_handler",
          [](Server& s, PyIdentityHandler f) { s.set_client_identity_handler(adapt(std::move(f))); },
          "Sets a handler that is called when a client authenticates with an identity key.")
        .def("get_client_identity", [](Server& s, const Hdl& h) { return s.get_client_identity(h.hdl); },
             "Gets the verified identity public key for an authenticated session.")
        .def("send_to_identity", &Server::send_to_identity,
             "Send a payload to a specific client identified by their public key.")
        .def("sync_request_to_identity", released(&Server::sync_request_to_identity),
             "Sends a synchronous request to a specific client identified by their public key.")
        .def("async_request_to_identity",
             [](Server& s, const PublicKey& key, const Payload& p) {
                 // This follows the same route as async_request. The returned future comes from
                 // server_future, so it is wrapped the same way as the handle-addressed requests.
                 return call_released([&] { return server_future(s, s.async_request_to_identity(key, p)); });
             },
             "Sends a request to a specific client identified by their public key and returns a pollable "
             "CppPayloadFuture.")
        .def("broadcast_to_identities", released(&Server::broadcast_to_identities), py::arg("payload"),
             "Sends a payload to every client that connected with an identity (on every node of a cluster) and "
             "returns how many identities it was addressed to.");
}

// Adds every handler registration. Payload, request, identity and connection callbacks go through
// adapt, which is never empty and wraps handles and readers for Python. Stream handlers are
// already of the server's StreamHandler type, so shared_callable only holds them.
void bind_handlers(py::class_<Server, std::shared_ptr<Server>>& c) {
    c.def("register_op_handler",
          [](Server& s, uint16_t op, PyPayloadHandler f) { s.register_op_handler(op, adapt(std::move(f))); },
          "Register a handler for a specific opcode.")
        .def("register_request_handler",
             [](Server& s, uint16_t op, PyRequestHandler f) { s.register_request_handler(op, adapt(std::move(f))); },
             "Register a request handler for a specific opcode, expecting a Payload response.")
        .def("register_deferred_request_handler",
             [](Server& s, uint16_t op, PyDeferredRequestHandler f) {
                 // The Python handler receives the Responder as a shared pointer. It may keep the
                 // pointer and answer later from any thread, which is why the request outlives
                 // this call.
                 s.register_deferred_request_handler(op, adapt(std::move(f)));
             },
             py::arg("op_code"), py::arg("handler"),
             "Register a request handler that answers later: it is called as handler(hdl, reader, responder) "
             "and answers with responder.respond(payload), from any thread, once. Replaces the op code's "
             "request handler. A request never answered ends by the client's time limit.")
        .def("register_anon_deferred_request_handler",
             [](Server& s, uint16_t op, PyDeferredRequestHandler f) {
                 // This is the anonymous-session counterpart of the deferred registration above,
                 // adapted the same way.
                 s.register_anon_deferred_request_handler(op, adapt(std::move(f)));
             },
             py::arg("op_code"), py::arg("handler"),
             "Register a request handler for anonymous sessions that answers later, as "
             "register_deferred_request_handler.")
        .def("set_default_payload_handler",
             [](Server& s, PyPayloadHandler f) { s.set_default_payload_handler(adapt(std::move(f))); },
             "Sets the default handler for unhandled opcodes.")
        .def("register_anon_op_handler",
             [](Server& s, uint16_t op, PyPayloadHandler f) { s.register_anon_op_handler(op, adapt(std::move(f))); },
             "Register a handler for a specific opcode on anonymous sessions.")
        .def("register_anon_request_handler",
             [](Server& s, uint16_t op, PyRequestHandler f) {
                 s.register_anon_request_handler(op, adapt(std::move(f)));
             },
             "Register a request handler for anonymous sessions.")
        .def("set_anon_default_payload_handler",
             [](Server& s, PyPayloadHandler f) { s.set_anon_default_payload_handler(adapt(std::move(f))); },
             "Sets the default handler for unhandled opcodes from anonymous clients.")
        .def("set_on_open_callback",
             [](Server& s, PyConnectionCallback f) { s.set_on_open_callback(adapt(std::move(f))); },
             "Registers a callback called when a new WebSocket connection is opened.")
        .def("set_on_close_callback",
             [](Server& s, PyConnectionCallback f) { s.set_on_close_callback(adapt(std::move(f))); },
             "Registers a callback called when a WebSocket connection is closed.")
        .def("register_incoming_stream_handler",
             [](Server& s, Server::StreamHandler f) { s.register_incoming_stream_handler(shared_callable(std::move(f))); },
             "Register a handler for incoming streams from clients.")
        .def("register_stream_handler",
             [](Server& s, uint16_t op, Server::StreamHandler f) {
                 // pybind11's functional caster turns the Python callable into a
                 // Server::StreamHandler. shared_callable then holds it the way
                 // shared_callable.hpp describes.
                 s.register_stream_handler(op, shared_callable(std::move(f)));
             },
             py::arg("op_code"), py::arg("callback"),
             "Register a handler for incoming authenticated streams with a specific op_code.")
        .def("register_anon_stream_handler",
             [](Server& s, uint16_t op, Server::StreamHandler f) {
                 // Anonymous streams get their own table per op code, registered like the
                 // authenticated ones.
                 s.register_anon_stream_handler(op, shared_callable(std::move(f)));
             },
             py::arg("op_code"), py::arg("callback"),
             "Register a handler for incoming anonymous streams with a specific op_code.");
}

}  // namespace

// Registers WsServer with a shared_ptr holder. This lets Python and the server's own callbacks
// share one instance, and bind_metrics and bind_cluster later add members to the same class.
void bind_server(py::module_& m) {
    py::class_<Server, std::shared_ptr<Server>> c(m, "WsServer");
    bind_lifecycle_and_sending(c);
    // bind_with_block gives the class the `with` protocol. On leaving the block it calls stop, and
    // an exception raised inside the block still propagates.
    bind_with_block(c, &Server::stop,
                    "Stops the server when its `with` block ends; an exception from the block propagates.");
    bind_handlers(c);
    bind_identity(c);
}

}  // namespace Quorvane::python
