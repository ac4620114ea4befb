#pragma once
// Adapters between Python callables and the endpoints' handler types.
//
// Every callable given to an endpoint is held as shared_callable.hpp
// describes. The server adapters also turn connection handles into ConnectionHdl
// objects, and every request handler's reader into a PayloadReader that owns
// what it reads, so a Python handler may keep it after returning.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "core/crypto.hpp"
#include "core/diagnostics.hpp"
#include "core/payload.hpp"
#include "core/stream.hpp"
#include "net/ws_server_wrapper.hpp"
#include "python/payload_reader_handle.hpp"
#include "python/shared_callable.hpp"
#include "python/thread_state.hpp"
#include "python/ws_connection_hdl_wrapper.hpp"

namespace Quorvane::python {

using PyConnectionCallback = std::function<void(WsConnectionHdlWrapper)>;
using PyPayloadHandler = std::function<void(WsConnectionHdlWrapper, Payload)>;
using PyRequestHandler = std::function<Payload(WsConnectionHdlWrapper, PayloadReaderHandle)>;
using PyIdentityHandler = std::function<bool(WsConnectionHdlWrapper, PublicKey)>;
using PyClientRequestHandler = std::function<Payload(PayloadReaderHandle)>;

// The client calls its disconnect callback without exception handling; an
// exception from a Python callback there would unwind through the client's
// event loop. It is reported as one diagnostic line instead.
inline std::function<void()> reporting_disconnect_callback(std::function<void()> f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))]() noexcept {
        keep_thread_state();
        try {
            (*held)();
        } catch (const std::exception& e) {
            log_line("[Quorvane] Warning: disconnect callback failed: ", e.what());
        } catch (...) {
            log_line("[Quorvane] Warning: disconnect callback failed: ", "unknown error");
        }
    };
}

// The server adapters are never empty, even around an empty Python-side
// function: calling that raises bad_function_call inside the endpoint,
// which handles it like any other failing handler.
inline net::WsServerWrapper::ConnectionCallback adapt(PyConnectionCallback f) {
    return [held = hold(std::move(f))](net::connection_hdl hdl) {
        keep_thread_state();
        (*held)(WsConnectionHdlWrapper{std::move(hdl)});
    };
}

inline net::WsServerWrapper::PayloadHandler adapt(PyPayloadHandler f) {
    return [held = hold(std::move(f))](net::connection_hdl hdl, Payload payload) {
        keep_thread_state();
        (*held)(WsConnectionHdlWrapper{std::move(hdl)}, std::move(payload));
    };
}

inline net::WsServerWrapper::RequestHandler adapt(PyRequestHandler f) {
    return [held = hold(std::move(f))](net::connection_hdl hdl, PayloadReader& reader) {
        keep_thread_state();
        return (*held)(WsConnectionHdlWrapper{std::move(hdl)}, PayloadReaderHandle::continuing(reader));
    };
}

inline net::WsServerWrapper::IdentityHandler adapt(PyIdentityHandler f) {
    return [held = hold(std::move(f))](net::connection_hdl hdl, PublicKey key) {
        keep_thread_state();
        return (*held)(WsConnectionHdlWrapper{std::move(hdl)}, std::move(key));
    };
}

// The client keeps an empty request handler empty ("drop quietly").
inline std::function<Payload(PayloadReader&)> adapt_client(PyClientRequestHandler f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))](PayloadReader& reader) {
        keep_thread_state();
        return (*held)(PayloadReaderHandle::continuing(reader));
    };
}

}  // namespace Quorvane::python
