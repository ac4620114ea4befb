// Protocol-version constants and VersionNegotiator.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/handshake.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

void bind_versions(py::module_& m) {
    m.attr("V1_0") = V1_0;
    m.attr("V1_1") = V1_1;
    m.attr("V1_2") = V1_2;
    // A fresh list: Python code may change it without touching the library's.
    m.attr("SUPPORTED_VERSIONS") = py::cast(SUPPORTED_VERSIONS);

    // No constructor is bound, so instantiating it raises TypeError.
    py::class_<VersionNegotiator>(m, "VersionNegotiator")
        .def_static("negotiate", &VersionNegotiator::negotiate);
}

}  // namespace Quorvane::python
