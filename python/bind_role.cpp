// Role, the enumeration of session sides; its members are also module attributes.
#include <pybind11/pybind11.h>

#include "core/session.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

void bind_role(py::module_& m) {
    py::enum_<Role>(m, "Role")
        .value("CLIENT", Role::CLIENT)
        .value("SERVER", Role::SERVER)
        .export_values();
}

}  // namespace Quorvane::python
