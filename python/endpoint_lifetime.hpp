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

namespace Quorvane::python {

std::shared_ptr<net::WsServerWrapper> make_server(KeyPair keypair, Config config);
std::shared_ptr<net::WsClientWrapper> make_client(KeyPair keypair, Config config);

// Registers the exit hook with Python's atexit module (once, at import).
void install_endpoint_exit_hook();

}  // namespace Quorvane::python
