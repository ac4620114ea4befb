// CppStream: the Python face of Quorvane::Stream, held by shared pointer so
// that Python, the endpoints' stream tables and captured handlers share it.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "core/stream.hpp"
#include "python/bindings.hpp"
#include "python/released.hpp"
#include "python/shared_callable.hpp"

namespace py = pybind11;

namespace Quorvane::python {

void bind_stream(py::module_& m) {
    py::class_<Stream, std::shared_ptr<Stream>>(m, "CppStream")
        .def(py::init([](uint32_t stream_id, Stream::SendFn send_fn, std::optional<uint16_t> op_code) {
                 return std::make_shared<Stream>(stream_id, shared_callable(std::move(send_fn)), op_code);
             }),
             py::arg("stream_id"),
             py::arg("send_fn"), py::arg("op_code") = py::none(),
             "Constructor (stream_id, send_fn, op_code) - for testing. Use start_stream() in production.")
        .def("get_stream_id", &Stream::get_stream_id, "Returns the stream's unique ID.")
        .def("get_op_code", &Stream::get_op_code, "Returns the stream's optional op_code.")
        // The sending operations may wait for the endpoint (or call a Python
        // send function on this very thread), so they run without the
        // interpreter lock. The text is converted before the lock is dropped.
        .def("write",
             [](Stream& stream, const std::string& data) {
                 call_released([&] { stream.write(Bytes(data.begin(), data.end())); });
             },
             "Send a data chunk over the stream.")
        .def("end", released(&Stream::end), "Signal end of outgoing data (half-close).")
        .def("cancel", released(&Stream::cancel), "Abort the stream immediately.")
        // Neither waits: the endpoint's thread applies them.
        .def("pause_reading", &Stream::pause_reading,
             "Stop reading the stream's connection until resume_reading: no more of the peer's messages, on any "
             "stream, are handled meanwhile, and TCP holds the peer back. Ends with the stream.")
        .def("resume_reading", &Stream::resume_reading,
             "Lift this stream's pause; reading goes on once no other stream holds one.")
        .def("is_reading_paused", &Stream::is_reading_paused, "Whether this stream holds a pause on its connection.")
        // Handlers run on the endpoint's thread; see shared_callable.hpp.
        .def("set_data_handler",
             [](Stream& s, Stream::DataHandler f) { s.set_data_handler(shared_callable(std::move(f))); },
             "Register callback for incoming data chunks.")
        // The chunk as `bytes`, built once with the interpreter lock held:
        // cheaper and handier than the list of ints above.
        .def("set_bytes_data_handler",
             [](Stream& s, std::function<void(py::bytes)> f) {
                 if (!f) {
                     s.set_data_handler({});
                     return;
                 }
                 s.set_data_handler([held = hold(std::move(f))](Bytes data) {
                     keep_thread_state();
                     py::gil_scoped_acquire gil;
                     (*held)(py::bytes(reinterpret_cast<const char*>(data.data()), data.size()));
                 });
             },
             py::arg("handler"), "Register callback for incoming data chunks, each as bytes.")
        .def("set_end_handler",
             [](Stream& s, Stream::EndHandler f) { s.set_end_handler(shared_callable(std::move(f))); },
             "Register callback for remote end-of-stream.")
        .def("set_cancel_handler",
             [](Stream& s, Stream::CancelHandler f) { s.set_cancel_handler(shared_callable(std::move(f))); },
             "Register callback for remote stream cancel.")
        .def("set_closed_handler",
             [](Stream& s, Stream::ClosedHandler f) { s.set_closed_handler(shared_callable(std::move(f))); },
             "Register callback for the server retiring the stream's connection (its close, or stop).");
}

}  // namespace Quorvane::python
