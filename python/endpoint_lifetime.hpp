#pragma once
// Lifetime rules shared by the two endpoint bindings.
//
// Destroying an endpoint stops it and joins its I/O thread. If that happens
// while this thread holds the interpreter lock and the I/O thread is waiting
// for the lock to run a Python callback, neither can proceed. So endpoints
// are owned through a deleter that drops the interpreter lock first.
// Endpoints still alive when the interpreter exits are stopped by an exit
// hook, which runs while the I/O threads can still take the lock.
#include <pybind11/pybind11.h>

#include <memory>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "python/released.hpp"

namespace Quorvane::python {

std::shared_ptr<net::WsServerWrapper> make_server(KeyPair keypair, Config config);
std::shared_ptr<net::WsClientWrapper> make_client(KeyPair keypair, Config config);

// Registers the exit hook with Python's atexit module (once, at import).
void install_endpoint_exit_hook();

// Makes the endpoint class a context manager: `with` gives the endpoint
// itself, and leaving the block calls `end` (stop or disconnect) without the
// interpreter lock, whether or not the block raised; an exception propagates.
template <typename Endpoint>
void bind_with_block(pybind11::class_<Endpoint, std::shared_ptr<Endpoint>>& c, void (Endpoint::*end)(),
                     const char* doc) {
    c.def("__enter__", [](pybind11::object self) { return self; })
        .def("__exit__",
             [end](Endpoint& endpoint, const pybind11::handle&, const pybind11::handle&, const pybind11::handle&) {
                 call_released([&] { (endpoint.*end)(); });
             },
             pybind11::arg("exc_type"), pybind11::arg("exc_value"), pybind11::arg("traceback"), doc);
}

}  // namespace Quorvane::python
