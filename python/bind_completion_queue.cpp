// CompletionQueue: the Python face of completion_queue.hpp, used by
// quorvane.aio.
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "python/bindings.hpp"
#include "python/completion_queue.hpp"
#include "python/connect_errors.hpp"
#include "python/released.hpp"
#include "python/ws_connection_hdl_wrapper.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Starts a request through `start(listener)`, which returns its future.
template <typename Start>
uint64_t start_request(CompletionQueue& queue, Start&& start) {
    // The token is taken and its listener created before the request starts, so a response that
    // arrives early already has a listener waiting for it.
    const uint64_t token = queue.next_token();
    auto listener = queue.listener(token);
    // start is moved the listener and returns the request's future; the request is started under
    // call_released.
    std::future<Payload> future = call_released([&] { return start(std::move(listener)); });
    // Storing the future under its token is what lets take() later return the outcome paired with
    // the same token the caller got.
    queue.adopt(token, std::move(future));
    return token;
}

// future.get() rethrows a failed request's error. The catch turns that error, or a failure to
// convert the payload, into a Python exception object, so one bad entry does not lose the other
// settled outcomes.
py::list take_settled(CompletionQueue& queue) {
    py::list outcomes;
    for (CompletionQueue::Settled& settled : queue.take()) {
        try {
            py::object payload = py::cast(settled.future.get());
            outcomes.append(py::make_tuple(settled.token, std::move(payload), py::none()));
        } catch (...) {
            outcomes.append(py::make_tuple(settled.token, py::none(), python_exception(std::current_exception())));
        }
    }
    return outcomes;
}

}  // namespace

void bind_completion_queue(py::module_& m) {
    // SendBufferFull becomes a Python subclass of RuntimeError, which is what try_send and
    // client_try_request raise when the buffer is full.
    py::register_exception<net::SendBufferFull>(m, "SendBufferFull", PyExc_RuntimeError);
    py::class_<CompletionQueue>(m, "CompletionQueue",
                                "Requests whose outcomes an event loop learns of through one file descriptor. "
                                "Start requests and take outcomes on one thread (the loop's).")
        .def(py::init<>())
        .def("fileno", &CompletionQueue::fileno,
             "The descriptor that becomes readable when outcomes wait to be taken.")
        .def("client_request",
             [](CompletionQueue& q, net::WsClientWrapper& client, const Payload& payload, unsigned int timeout_ms) {
                 // The listener is handed to the client's async_request so it can report the
                 // request's settling to this queue.
                 return start_request(q, [&](net::RequestPromise::SettledFn listener) {
                     return client.async_request(payload, timeout_ms, std::move(listener));
                 });
             },
             py::arg("client"), py::arg("payload"), py::arg("timeout_ms"),
             "Sends a request as WsClient.async_request does and returns its token.")
        .def("client_try_request",
             [](CompletionQueue& q, net::WsClientWrapper& client, const Payload& payload, unsigned int timeout_ms) {
                 return start_request(q, [&](net::RequestPromise::SettledFn listener) {
                     return client.try_async_request(payload, timeout_ms, std::move(listener));
                 });
             },
             py::arg("client"), py::arg("payload"), py::arg("timeout_ms"),
             "As client_request, but never waits for room in the send buffer: raises SendBufferFull instead, "
             "with nothing sent.")
        .def("client_wait_room",
             [](CompletionQueue& q, net::WsClientWrapper& client) {
                 // Takes a client lock, under which a diagnostic line may
                 // wait for the interpreter lock.
                 auto listener = q.room_listener();
                 // The room listener is taken from the queue before the release; when_send_room's
                 // bool result is returned to Python as True or False.
                 return call_released([&] { return client.when_send_room(std::move(listener)); });
             },
             py::arg("client"),
             "True when the client's send buffer has room now (or the client has no ready connection). "
             "Otherwise False: the descriptor becomes readable once the buffer has drained to half of "
             "max_send_buffer, and take_room() then returns True.")
        .def("take_room", &CompletionQueue::take_room,
             "Whether a client_wait_room signalled room since the last call; never blocks.")
        .def("server_request",
             [](CompletionQueue& q, net::WsServerWrapper& server, const WsConnectionHdlWrapper& hdl,
                const Payload& payload, uint32_t timeout_ms) {
                 return start_request(q, [&](net::RequestPromise::SettledFn listener) {
                     // hdl.hdl is the connection handle that the wrapper holds, and it picks the
                     // connection the server sends this request on.
                     return server.async_request(hdl.hdl, payload, timeout_ms, std::move(listener));
                 });
             },
             py::arg("server"), py::arg("hdl"), py::arg("payload"), py::arg("timeout_ms"),
             "Sends a request as WsServer.async_request does and returns its token.")
        .def("take", &take_settled,
             "Every request settled since the last call, as (token, response, None) or (token, None, "
             "exception); never blocks.")
        .def("pending", &CompletionQueue::pending, "Requests started and not yet taken.");
}

}  // namespace Quorvane::python
