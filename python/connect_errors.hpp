#pragma once
// The exceptions of the client's connect with a time limit, as Python
// classes, and the conversion of a stored library error into the Python
// exception object a bound call would have raised for it.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace Quorvane::python {

// ServerUnreachable, ServerVerificationError and ServerRefused (with `code`
// and `reason`) derive from the built-in RuntimeError, as the library errors
// they refine arrive in Python; ConnectTimeout derives from the module's
// TimeoutError. Call after the module's own exception classes exist.
void register_connect_errors(pybind11::module_& m);

// `bytes` as text, undecodable bytes replaced: a close reason is the peer's
// bytes, never to be trusted to be UTF-8. With the interpreter lock held.
pybind11::str lenient_text(const std::string& bytes);

// The exception object for `error`, translated as a bound call's exception
// would be. Call with the interpreter lock held.
pybind11::object python_exception(const std::exception_ptr& error);

}  // namespace Quorvane::python
