// WsClient: the Python face of net::WsClientWrapper.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "core/exceptions.hpp"
#include "net/ws_client_wrapper.hpp"
#include "python/bindings.hpp"
#include "python/callback_adapters.hpp"
#include "python/connect_errors.hpp"
#include "python/cpp_payload_future.hpp"
#include "python/endpoint_lifetime.hpp"
#include "python/released.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

using Client = net::WsClientWrapper;
using Callback = std::function<void()>;
using State = Client::ConnectionState;

// Every async_request future passes through here: future_of receives the client and a pointer to
// Client::on_io_thread along with the std::future, so the CppPayloadFuture it returns stays tied
// to this client.
CppPayloadFuture client_future(Client& c, std::future<Payload> future) {
    return future_of(c, std::move(future), &Client::on_io_thread);
}

// A connect time limit in seconds, as Python code writes it, in whole
// milliseconds (rounded up, so a tiny positive limit still waits a little).
std::chrono::milliseconds connect_limit(double seconds) {
    // The isfinite test is what rejects NaN, since NaN <= 0 is false; with it, infinities, zero
    // and negatives all raise InvalidArgument before any arithmetic runs.
    if (!std::isfinite(seconds) || seconds <= 0) {
        throw InvalidArgument("Connect timeout must be a positive number of seconds.");
    }
    // Example: 0.0004 s is 0.4 ms, and ceil makes it 1 ms; 2.5 s stays 2500 ms. The 1e12 cap keeps
    // a very large finite input such as 1e300 within range of the integer rep before the cast
    // below.
    const double limit_ms = std::min(std::ceil(seconds * 1000.0), 1e12);
    // limit_ms is already a whole number no larger than 1e12, so this cast drops nothing.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(limit_ms));
}

// Registers the constructor and the connection lifecycle: connect with no limit or with a timeout
// in seconds, begin_connect, disconnect, the last close code and reason, and the identity keypair.
void bind_connection(py::class_<Client, std::shared_ptr<Client>>& c) {
    // The default Config::with_defaults() is built once, when this definition runs, and pybind11
    // keeps it as the argument's default from then on.
    c.def(py::init(&make_client), py::arg("keypair"), py::arg("config") = Config::with_defaults())
        .def("connect", released(py::overload_cast<const std::string&>(&Client::connect)),
             "Connects to the server and performs handshake.")
        .def("connect",
             [](Client& c, const std::string& uri, double timeout) {
                 // The timeout is checked before call_released, so a bad value raises
                 // InvalidArgument without any connect being started.
                 const std::chrono::milliseconds limit = connect_limit(timeout);
                 // The lambda captures uri and limit by reference; call_released runs it before
                 // returning, so those references stay valid for the whole connect.
                 call_released([&] { c.connect(uri, limit); });
             },
             py::arg("uri"), py::arg("timeout"),
             "Connects and returns once the handshake has completed, within `timeout` seconds. Otherwise the "
             "client is disconnected and the cause raised: ServerUnreachable (CertificateRejected when a wss:// "
             "server's certificate does not verify), ServerRefused (with the close `code` and `reason`), "
             "ServerVerificationError, or ConnectTimeout.")
        .def("begin_connect",
             [](Client& c, const std::string& uri, std::function<void(py::object)> on_outcome) {
                 // The Python outcome callback is adapted before the call, so begin_connect stores
                 // the adapted callable rather than the raw Python function; per the docstring, it
                 // gets None on success or the exception that connect(uri, timeout) would raise.
                 auto outcome = adapt_connect_outcome(std::move(on_outcome));
                 // call_released returns as soon as begin_connect returns, and the docstring says
                 // that happens at once rather than after the handshake.
                 call_released([&] { c.begin_connect(uri, std::move(outcome)); });
             },
             py::arg("uri"), py::arg("on_outcome"),
             "Starts connecting and returns at once. `on_outcome` is called once, on the client's thread: with "
             "None when the client is ready, or with the exception connect(uri, timeout) would raise.")
        .def("disconnect", released(&Client::disconnect), "Disconnects from the server.")
        .def("get_close_code", &Client::get_close_code,
             "The close code of the last connection's end (1006 when it dropped without a close, 0 before any).")
        .def("get_close_reason", &Client::get_close_reason, "The close reason the server gave, if any.")
        .def("set_client_identity", &Client::set_client_identity,
             "Sets the client's Ed25519 identity keypair for authentication.");
}

// Registers the outgoing side: send, try_send, sync and async requests with or without a
// millisecond limit, and outgoing streams with or without an op code.
void bind_sending(py::class_<Client, std::shared_ptr<Client>>& c) {
    c.def("send", released(&Client::send), "Sends a payload to the server.")
        .def("try_send", released(&Client::try_send), py::arg("payload"),
             "Sends a payload without ever waiting for room: raises SendBufferFull, with nothing sent, while "
             "more than max_send_buffer bytes wait to be written.")
        .def("sync_request", released(py::overload_cast<const Payload&>(&Client::sync_request)),
             "Sends a request to the server and returns a response.")
        .def("sync_request", released(py::overload_cast<const Payload&, unsigned int>(&Client::sync_request)),
             py::arg("payload"), py::arg("timeout_ms"),
             "Sends a request to the server and returns a response, bounded by a timeout in milliseconds "
             "(0 = unlimited).")
        .def("async_request",
             [](Client& c, const Payload& p) {
                 // The request is sent and its future wrapped inside one call_released, so the
                 // Python caller gets the CppPayloadFuture back only after both steps.
                 return call_released([&] { return client_future(c, c.async_request(p)); });
             },
             "Sends a request to the server and returns a pollable CppPayloadFuture that completes when the "
             "response arrives.")
        .def("async_request",
             [](Client& c, const Payload& p, unsigned int timeout_ms) {
                 // Same as the overload above, except that timeout_ms reaches async_request; per
                 // the docstring, 0 means no limit.
                 return call_released([&] { return client_future(c, c.async_request(p, timeout_ms)); });
             },
             py::arg("payload"), py::arg("timeout_ms"),
             "Sends a request to the server and returns a pollable CppPayloadFuture, bounded by a timeout in "
             "milliseconds (0 = unlimited).")
        .def("start_stream", released(py::overload_cast<>(&Client::start_stream)),
             "Start a new outgoing stream to the server.")
        .def("start_stream", released(py::overload_cast<unsigned short>(&Client::start_stream)),
             py::arg("stream_op_code"), "Start a new outgoing stream to the server with a specific op_code.");
}

// Every callable given here is wrapped before the client stores it: shared_callable for the plain
// handlers, the reporting_* adapters for the disconnect and state callbacks, and adapt_client for
// request handlers.
void bind_handlers(py::class_<Client, std::shared_ptr<Client>>& c) {
    c.def("set_on_ready_callback",
          [](Client& c, Callback f) { c.set_on_ready_callback(shared_callable(std::move(f))); })
        .def("set_on_disconnect_callback",
             [](Client& c, Callback f) { c.set_on_disconnect_callback(reporting_disconnect_callback(std::move(f))); })
        .def("set_on_state_callback",
             [](Client& c, std::function<void(State)> f) { c.set_on_state_callback(reporting_state_callback(std::move(f))); },
             py::arg("callback"),
             "Called with a ConnectionState at every change of the connection: 'ready', 'disconnected' (with the "
             "reason), and with reconnect enabled 'reconnecting' (attempt and delay) or 'gave_up'. Set before "
             "connect.")
        .def("register_op_handler",
             [](Client& c, unsigned short op, Client::OpHandler f) {
                 c.register_op_handler(op, shared_callable(std::move(f)));
             })
        .def("register_request_handler",
             [](Client& c, unsigned short op, PyClientRequestHandler f) {
                 // adapt_client converts the Python handler, which returns a Payload, into the
                 // client's request handler type for this op code.
                 c.register_request_handler(op, adapt_client(std::move(f)));
             },
             "Register a request handler for a specific opcode, expecting a Payload response.")
        .def("register_deferred_request_handler",
             [](Client& c, unsigned short op, PyClientDeferredRequestHandler f) {
                 // Per the docstring, this replaces any request handler already registered for the
                 // same op code, so the deferred handler and the plain one are not kept side by
                 // side.
                 c.register_deferred_request_handler(op, adapt_client(std::move(f)));
             },
             py::arg("op_code"), py::arg("handler"),
             "Register a request handler that answers later: it is called as handler(reader, responder) and "
             "answers with responder.respond(payload), from any thread, once, on the connection the request "
             "came on. Replaces the op code's request handler.")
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

// The switch covers the four named kinds; both the kind property and __repr__ take their text from
// here.
const char* kind_name(State::Kind kind) {
    switch (kind) {
    case State::Kind::ready:
        return "ready";
    case State::Kind::disconnected:
        return "disconnected";
    case State::Kind::reconnecting:
        return "reconnecting";
    case State::Kind::gave_up:
        return "gave_up";
    }
    // Reached only by a Kind value outside the four cases above.
    return "unknown";
}

void bind_connection_state(py::module_& m) {
    py::class_<State>(m, "ConnectionState", "A change of a WsClient's connection, as its state callback reports it.")
        .def_property_readonly("kind", [](const State& s) { return kind_name(s.kind); },
                               "'ready', 'disconnected', 'reconnecting' or 'gave_up'.")
        .def_property_readonly("reason", [](const State& s) { return lenient_text(s.reason); },
                               "Why the connection ended, or why reconnecting gave up; else empty.")
        .def_property_readonly("attempt", [](const State& s) { return s.attempt; },
                               "For 'reconnecting': the number of the attempt that follows, from 1.")
        .def_property_readonly("delay", [](const State& s) { return static_cast<double>(s.delay.count()) / 1000.0; },
                               "For 'reconnecting': seconds until that attempt.")
        .def("__repr__", [](const State& s) {
            // Example: reconnecting with reason "timeout", attempt 2 and a 1500 ms delay gives
            // "ConnectionState(reconnecting, timeout, attempt 2 in 1500 ms)".
            std::string text = std::string("ConnectionState(") + kind_name(s.kind);
            // An empty reason adds nothing, so a plain ready state prints as
            // "ConnectionState(ready)".
            if (!s.reason.empty()) text += ", " + s.reason;
            if (s.kind == State::Kind::reconnecting) {
                text += ", attempt " + std::to_string(s.attempt) + " in " + std::to_string(s.delay.count()) + " ms";
            }
            return lenient_text(text + ")");
        });
}

}  // namespace

// ConnectionState is registered before WsClient, so pybind11 already knows the type when the state
// callback's signature is generated.
void bind_client(py::module_& m) {
    bind_connection_state(m);
    py::class_<Client, std::shared_ptr<Client>> c(m, "WsClient");
    bind_connection(c);
    // The `with` support uses Client::disconnect on exit and is bound once the connection methods
    // exist.
    bind_with_block(c, &Client::disconnect,
                    "Disconnects the client when its `with` block ends; an exception from the block propagates.");
    bind_sending(c);
    bind_handlers(c);
}

}  // namespace Quorvane::python
