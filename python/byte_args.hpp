#pragma once
// Byte lists (Quorvane::Bytes) as Python arguments: taken from a bytes object
// as well as from any sequence of ints (a list, a tuple, a bytearray), and
// still returned as a list of ints, so code written for lists keeps working.
//
// Every file that converts Bytes must see this caster (bindings.hpp includes
// it), or the module would hold two conversions of one type.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace pybind11::detail {

template <>
struct type_caster<std::vector<uint8_t>> : list_caster<std::vector<uint8_t>, uint8_t> {
    bool load(handle src, bool convert) {
        if (PyBytes_Check(src.ptr())) {
            char* data = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(src.ptr(), &data, &length) != 0) {
                PyErr_Clear();
                return false;
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(data);
            value.assign(bytes, bytes + length);
            return true;
        }
        return list_caster<std::vector<uint8_t>, uint8_t>::load(src, convert);
    }
};

}  // namespace pybind11::detail
