// Payload, PayloadBuilder and PayloadReader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "core/payload.hpp"
#include "python/bindings.hpp"
#include "python/payload_reader_handle.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Size-driven reads: the width comes from the next record's length prefix.
// An unsupported width is reported before anything is consumed.
py::int_ read_int(PayloadReader& r) {
    const uint16_t size = r.peek_next_param_size();
    switch (size) {
        case 1: return py::int_(r.read_param<int8_t>());
        case 2: return py::int_(r.read_param<int16_t>());
        case 4: return py::int_(r.read_param<int32_t>());
        case 8: return py::int_(r.read_param<int64_t>());
        default:
            throw std::runtime_error("Invalid size for a signed integer parameter: " + std::to_string(size));
    }
}

py::int_ read_uint(PayloadReader& r) {
    const uint16_t size = r.peek_next_param_size();
    switch (size) {
        case 1: return py::int_(r.read_param<uint8_t>());
        case 2: return py::int_(r.read_param<uint16_t>());
        case 4: return py::int_(r.read_param<uint32_t>());
        case 8: return py::int_(r.read_param<uint64_t>());
        default:
            throw std::runtime_error("Invalid size for an unsigned integer parameter: " + std::to_string(size));
    }
}

double read_float(PayloadReader& r) {
    const uint16_t size = r.peek_next_param_size();
    switch (size) {
        case 4: return static_cast<double>(r.read_param<float>());
        case 8: return r.read_param<double>();
        default:
            throw std::runtime_error("Invalid size for a float/double parameter: " + std::to_string(size));
    }
}

template <typename T>
PayloadBuilder& add(PayloadBuilder& b, T value) {
    return b.add_param(value);
}

}  // namespace

void bind_payload(py::module_& m) {
    py::class_<Payload>(m, "Payload")
        .def(py::init<>(), "Default constructor")
        .def_readwrite("op_code", &Payload::op_code, "The operation code.")
        .def_readwrite("parameters", &Payload::parameters, "The raw parameters data.")
        .def("serialize", &Payload::serialize, "Serializes the payload into a single byte vector.")
        .def_static("deserialize", py::overload_cast<const Bytes&>(&Payload::deserialize),
                    "Deserializes a byte vector into a Payload object.");

    // Overload order decides which record a Python value becomes: ints land
    // in the narrowest integer kind that holds them (signed first), a float in
    // single precision, str/bytes as text, other sequences as bytes.
    // add_param returns the builder it was called on (the same Python
    // object), so chained calls all append to one builder and nothing added
    // along a chain is lost.
    py::class_<PayloadBuilder>(m, "PayloadBuilder")
        .def(py::init<uint16_t>(), "Constructor that takes an opcode.")
        .def("add_param", &add<const Bytes&>)
        .def("add_param", &add<const std::string&>)
        .def("add_param",
             [](PayloadBuilder& b, const char* value) -> PayloadBuilder& {
                 // The conversion pass offers None here as a null pointer, which
                 // the library must never see; None is simply not a value.
                 if (value == nullptr) {
                     throw py::type_error("add_param(): None is not a parameter value");
                 }
                 return b.add_param(value);
             })
        .def("add_param", &add<bool>)
        .def("add_param", &add<int8_t>)
        .def("add_param", &add<uint8_t>)
        .def("add_param", &add<int16_t>)
        .def("add_param", &add<uint16_t>)
        .def("add_param", &add<int32_t>)
        .def("add_param", &add<uint32_t>)
        .def("add_param", &add<int64_t>)
        .def("add_param", &add<uint64_t>)
        .def("add_param", &add<float>)
        .def("add_param", &add<double>)
        .def("build", &PayloadBuilder::build, "Builds the final Payload object.");

    py::class_<PayloadReaderHandle>(m, "PayloadReader")
        .def(py::init<const Payload&>(), "Constructor that takes a payload to read from.")
        .def("has_more", [](PayloadReaderHandle& h) { return h.reader().has_more(); },
             "Returns true if there are more parameters to read.")
        .def("peek_next_param_size", [](PayloadReaderHandle& h) { return h.reader().peek_next_param_size(); },
             "Returns the size of the next parameter in bytes without advancing the reader.")
        .def("read_string",
             [](PayloadReaderHandle& h) {
                 // Consumed first, decoded second: bad UTF-8 still skips the record.
                 const Bytes bytes = h.reader().read_param_bytes();
                 return std::string(bytes.begin(), bytes.end());
             },
             "Reads a string parameter.")
        .def("read_bytes", [](PayloadReaderHandle& h) { return h.reader().read_param_bytes(); },
             "Reads a bytes parameter.")
        .def("read_bool", [](PayloadReaderHandle& h) { return h.reader().read_param<bool>(); },
             "Reads a boolean parameter.")
        .def("read_int", [](PayloadReaderHandle& h) { return read_int(h.reader()); },
             "Reads a signed integer, determining its size from the packet.")
        .def("read_uint", [](PayloadReaderHandle& h) { return read_uint(h.reader()); },
             "Reads an unsigned integer, determining its size from the packet.")
        .def("read_float", [](PayloadReaderHandle& h) { return read_float(h.reader()); },
             "Reads a float or double, determining its size from the packet and returning it as a double.");
}

}  // namespace Quorvane::python
