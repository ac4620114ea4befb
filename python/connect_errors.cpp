#include "python/connect_errors.hpp"

#include <pybind11/detail/exception_translation.h>

#include <string>

#include "core/exceptions.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Set once at import and kept for the life of the process, like pybind11's
// own storage for the classes it registers.
PyObject* server_refused_class = nullptr;

void translate_server_refused(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ServerRefused& e) {
        py::object instance = py::reinterpret_borrow<py::object>(server_refused_class)(lenient_text(e.what()));
        instance.attr("code") = e.code();
        instance.attr("reason") = lenient_text(e.reason());
        PyErr_SetObject(server_refused_class, instance.ptr());
    }
}

}  // namespace

void register_connect_errors(py::module_& m) {
    // Registered after the library's own classes: translators are consulted
    // newest first, and ConnectTimeout must be found before TimeoutError.
    auto unreachable = py::register_exception<ServerUnreachable>(m, "ServerUnreachable", PyExc_RuntimeError);
    // After its base, so that it is the one found for a rejected certificate.
    py::register_exception<CertificateRejected>(m, "CertificateRejected", unreachable);
    py::register_exception<ServerVerificationError>(m, "ServerVerificationError", PyExc_RuntimeError);
    server_refused_class = py::register_exception<ServerRefused>(m, "ServerRefused", PyExc_RuntimeError).ptr();
    py::register_exception_translator(&translate_server_refused);
    py::register_exception<ConnectTimeout>(m, "ConnectTimeout", m.attr("TimeoutError"));
}

py::str lenient_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

py::object python_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
}

}  // namespace Quorvane::python
