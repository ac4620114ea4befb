#pragma once
// ConnectionHdl: carries a server-side connection handle through Python. The
// handle is a weak reference, so holding one never keeps a connection open;
// once the connection is gone the server treats it as having no session.
#include "net/ws_server_wrapper.hpp"

namespace Quorvane::python {

struct WsConnectionHdlWrapper {
    net::connection_hdl hdl;  // empty when created from Python
};

}  // namespace Quorvane::python
