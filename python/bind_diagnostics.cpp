// Routing the library's diagnostic lines to a Python callable (the quorvane
// package hands them to its `logging` logger).
//
// The sink runs on whichever thread writes a line: endpoint threads, or a
// Python thread inside a call that released the interpreter lock. It takes
// the lock for the call. The callable lives in a slot guarded by that lock
// rather than inside the sink, so replacing it never destroys a Python object
// on a thread without the lock. Once the interpreter finalises, taking the
// lock would end the writing thread, so lines go to standard error instead.
#include <pybind11/pybind11.h>

#include <string_view>

#include "core/diagnostics.hpp"
#include "python/bindings.hpp"
#include "python/thread_state.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Guarded by the interpreter lock; a strong reference, or null.
PyObject* diagnostic_handler = nullptr;

bool interpreter_usable() { return Py_IsInitialized() && !Py_IsFinalizing(); }

void to_python(std::string_view line) {
    if (!interpreter_usable()) {
        write_diagnostic_to_stderr(line);
        return;
    }
    keep_thread_state();
    py::gil_scoped_acquire locked;
    if (diagnostic_handler == nullptr) {
        write_diagnostic_to_stderr(line);
        return;
    }
    // A new reference: the handler may be replaced while it runs.
    const py::object handler = py::reinterpret_borrow<py::object>(diagnostic_handler);
    // Lines may quote bytes from the network that are not UTF-8.
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    if (text == nullptr) {
        PyErr_Clear();
        write_diagnostic_to_stderr(line);
        return;
    }
    try {
        handler(py::reinterpret_steal<py::object>(text));
    } catch (py::error_already_set& e) {
        // Reported the way Python reports an exception nobody can catch.
        e.discard_as_unraisable("quorvane diagnostic handler");
    }
}

void set_diagnostic_handler(const py::object& handler) {
    PyObject* previous = diagnostic_handler;
    if (handler.is_none()) {
        diagnostic_handler = nullptr;
        set_diagnostic_sink({});
    } else {
        diagnostic_handler = py::object(handler).release().ptr();
        set_diagnostic_sink(&to_python);
    }
    Py_XDECREF(previous);
}

}  // namespace

void bind_diagnostics(py::module_& m) {
    m.def("set_diagnostic_handler", &set_diagnostic_handler, py::arg("handler"),
          "Sends every later diagnostic line of the library to handler(line), called on the thread that wrote "
          "it with the interpreter lock held; None restores the default, standard error. An exception from "
          "the handler is reported as unraisable. Lines written while the interpreter finalises go to "
          "standard error.");
}

}  // namespace Quorvane::python
