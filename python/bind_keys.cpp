// Key containers: SecureBuffer, PublicKey, PrivateKey, KeyPair, Signature.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>

#include "core/crypto.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Copies the buffer into a new Python bytes object; an empty buffer gives b''.
py::bytes secure_bytes(const SecureBuffer& buffer) {
    return py::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Replaces the contents with a copy of `data`. The old block is wiped and
// released first, so a failed allocation leaves an empty buffer rather than
// stale secret bytes.
void secure_from_bytes(SecureBuffer& buffer, const std::string& data) {
    buffer.clear();
    // An empty argument stops here, after clear(), so from_bytes(b'') empties the buffer.
    if (data.empty()) {
        return;
    }
    // Resizing to exactly data.size() makes the copy fill the buffer with no leftover tail. data
    // is a std::string, so Python may pass bytes or a str, and a str is stored as its UTF-8
    // encoding.
    buffer.resize(data.size());
    std::copy(data.begin(), data.end(), buffer.begin());
}

void bind_secure_buffer(py::module_& m) {
    // No buffer protocol on purpose: bytes leave guarded memory only as copies.
    py::class_<SecureBuffer>(m, "SecureBuffer")
        .def(py::init<>(), "Construct an empty secure buffer.")
        .def(py::init<std::size_t>(), py::arg("size"),
             "Construct a secure buffer of the given size (zero-initialized).")
        .def("resize", &SecureBuffer::resize, py::arg("new_size"),
             "Resize the buffer, preserving as much data as fits.")
        .def("size", &SecureBuffer::size, "Returns the buffer size in bytes.")
        .def("empty", &SecureBuffer::empty, "Returns True if the buffer is empty.")
        .def("clear", &SecureBuffer::clear, "Securely zero (sodium_memzero) and free the buffer memory.")
        .def("to_bytes", &secure_bytes,
             "Returns a copy of the buffer contents as bytes. Safe: Python never gets a reference to the "
             "internal memory.")
        .def("from_bytes", &secure_from_bytes, py::arg("data"),
             "Replace the buffer contents with a copy of the given bytes.")
        .def("__bytes__", &secure_bytes, "Returns the buffer contents as bytes (copy).")
        .def("__len__", &SecureBuffer::size, "Returns the buffer size in bytes.");
}

// Value types for key material. Only PublicKey gets equality, hashing and a custom repr, so only
// PublicKey objects can serve as dict keys or set members by value.
void bind_public_values(py::module_& m) {
    py::class_<PublicKey>(m, "PublicKey")
        .def(py::init<>())
        .def_readwrite("data", &PublicKey::data)
        .def("__eq__", [](const PublicKey& a, const PublicKey& b) { return a == b; })
        .def("__hash__",
             [](const PublicKey& key) {
                 // The hash is taken over the key bytes as a bytes object, so two keys with the
                 // same bytes hash alike.
                 return py::hash(py::bytes(reinterpret_cast<const char*>(key.data.data()), key.data.size()));
             })
        // The key bytes are never shown.
        .def("__repr__", [](const PublicKey&) { return std::string("<quorvane.PublicKey>"); });

    // PrivateKey keeps the default repr and no equality; data is a plain read/write field.
    py::class_<PrivateKey>(m, "PrivateKey")
        .def(py::init<>())
        .def_readwrite("data", &PrivateKey::data);

    py::class_<KeyPair>(m, "KeyPair")
        .def(py::init<>())
        .def_readwrite("public_key", &KeyPair::public_key)
        .def_readwrite("private_key", &KeyPair::private_key);

    py::class_<Signature>(m, "Signature")
        .def(py::init<>())
        .def_readwrite("data", &Signature::data);
}

}  // namespace

void bind_keys(py::module_& m) {
    bind_secure_buffer(m);
    bind_public_values(m);
}

}  // namespace Quorvane::python
