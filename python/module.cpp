// Module definition: exception classes and their translation, then every
// class group in dependency order.
#include <pybind11/pybind11.h>

#include "core/crypto.hpp"

#include "core/exceptions.hpp"
#include "python/bindings.hpp"
#include "python/connect_errors.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_quorvane, m) {
    m.doc() = "Python bindings for the Quorvane end-to-end-encrypted messaging library.";

    // Guarded memory needs libsodium initialised: without it the first
    // SecureBuffer allocation aborts the process. Python code may well build
    // a SecureBuffer or KeyPair before calling Crypto.init(), so initialise
    // here as well (idempotent; Crypto.init() still reports the state).
    if (Quorvane::Crypto::init() != 0) {
        throw py::import_error("libsodium failed to initialise");
    }

    // Translators are tried newest first, so the most derived library type is
    // registered last: a library InvalidArgument never surfaces as LogicError.
    py::register_exception<Quorvane::TimeoutError>(m, "TimeoutError", PyExc_TimeoutError);
    py::register_exception<Quorvane::LogicError>(m, "LogicError", PyExc_RuntimeError);
    py::register_exception<Quorvane::InvalidArgument>(m, "InvalidArgument", PyExc_ValueError);
    Quorvane::python::register_connect_errors(m);
    // The project's version, from the one VERSION file the build reads.
    m.attr("__version__") = QUORVANE_VERSION;

    using namespace Quorvane::python;
    bind_versions(m);
    bind_config(m);
    bind_keys(m);
    bind_handshake(m);
    bind_crypto(m);
    bind_payload(m);
    bind_stream(m);
    bind_role(m);
    bind_diagnostics(m);
#ifdef QUORVANE_PY_WITH_ENDPOINTS
    bind_endpoint_types(m);
    bind_server(m);
    bind_client(m);
    bind_metrics(m);
    bind_completion_queue(m);
#endif
#ifdef QUORVANE_PY_WITH_CLUSTER
    bind_cluster(m);
#endif
}
