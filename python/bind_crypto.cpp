// Crypto (static functions only) and its two result records.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "core/crypto.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Only a real bytes object is accepted (py::bytes does not convert), and its
// bytes are handed over in place; the library checks the length.
template <typename Result, Result (*derive)(const uint8_t*, std::size_t)>
Result from_bytes_arg(const py::bytes& value) {
    // PyBytes_AsStringAndSize points data at the bytes object's own storage, so nothing is copied;
    // the pointer stays valid because value is held for the whole call.
    char* data = nullptr;
    Py_ssize_t length = 0;
    // A non-zero result means a Python exception is already set, and error_already_set carries
    // that exception out unchanged.
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &length) != 0) {
        throw py::error_already_set();
    }
    // length is never negative after a successful call, so the cast to size_t keeps its value; an
    // empty bytes object reaches derive with length 0.
    return derive(reinterpret_cast<const uint8_t*>(data), static_cast<std::size_t>(length));
}

}  // namespace

// Most functions bind directly. Only keypair_from_seed and derive_public_key go through
// from_bytes_arg, and decrypt needs overload_cast to pick its two-Bytes overload from the other
// one.
void bind_crypto(py::module_& m) {
    // No constructor: a namespace of static functions.
    py::class_<Crypto>(m, "Crypto")
        .def_static("init", &Crypto::init)
        .def_static("generate_kx_keypair", &Crypto::generate_kx_keypair)
        .def_static("generate_sign_keypair", &Crypto::generate_sign_keypair)
        .def_static("sign", &Crypto::sign)
        .def_static("verify", &Crypto::verify)
        .def_static("client_compute_session_keys", &Crypto::client_compute_session_keys)
        .def_static("server_compute_session_keys", &Crypto::server_compute_session_keys)
        .def_static("keypair_from_seed", &from_bytes_arg<KeyPair, &Crypto::keypair_from_seed>, py::arg("seed"),
                    "Deterministically derives an Ed25519 key pair from a 32-byte seed (RFC 8032). Raises "
                    "InvalidArgument (a ValueError) if the seed length is not exactly 32 bytes.")
        .def_static("derive_public_key", &from_bytes_arg<PublicKey, &Crypto::derive_public_key>,
                    py::arg("private_key"),
                    "Derives the Ed25519 public key from a 64-byte private key (seed || public). Raises "
                    "InvalidArgument (a ValueError) if the private key length is not exactly 64 bytes.")
        .def_static("encrypt", &Crypto::encrypt)
        .def_static("decrypt", py::overload_cast<const Bytes&, const Bytes&>(&Crypto::decrypt));

    // SessionKeys and DecryptedResult are result records: default-constructible, with plain
    // read/write fields.
    py::class_<Crypto::SessionKeys>(m, "SessionKeys")
        .def(py::init<>())
        .def_readwrite("rx", &Crypto::SessionKeys::rx)
        .def_readwrite("tx", &Crypto::SessionKeys::tx);

    py::class_<Crypto::DecryptedResult>(m, "DecryptedResult")
        .def(py::init<>())
        .def_readwrite("payload", &Crypto::DecryptedResult::payload)
        .def_readwrite("counter", &Crypto::DecryptedResult::counter);
}

}  // namespace Quorvane::python
