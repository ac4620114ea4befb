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
#include <string>
#include <utility>

#include "core/crypto.hpp"
#include "core/diagnostics.hpp"
#include "core/payload.hpp"
#include "core/stream.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "python/connect_errors.hpp"
#include "python/payload_reader_handle.hpp"
#include "python/response_payload.hpp"
#include "python/shared_callable.hpp"
#include "python/thread_state.hpp"
#include "python/ws_connection_hdl_wrapper.hpp"

namespace Quorvane::python {

using PyConnectionCallback = std::function<void(WsConnectionHdlWrapper)>;
using PyPayloadHandler = std::function<void(WsConnectionHdlWrapper, Payload)>;
using PyRequestHandler = std::function<ResponsePayload(WsConnectionHdlWrapper, PayloadReaderHandle)>;
using PyIdentityHandler = std::function<bool(WsConnectionHdlWrapper, PublicKey)>;
using PyClientRequestHandler = std::function<ResponsePayload(PayloadReaderHandle)>;
using ResponderPtr = std::shared_ptr<net::Responder>;
using PyDeferredRequestHandler = std::function<void(WsConnectionHdlWrapper, PayloadReaderHandle, ResponderPtr)>;
using PyClientDeferredRequestHandler = std::function<void(PayloadReaderHandle, ResponderPtr)>;

// Runs a Python callback whose failure nobody could catch: it is reported as
// one warning line naming the callback instead.
template <typename Call>
void reporting_failure(const char* callback_name, Call&& call) noexcept {
    try {
        call();
    } catch (const std::exception& e) {
        log_line(std::string("[Quorvane] Warning: ") + callback_name + " callback failed: ", e.what());
    } catch (...) {
        log_line(std::string("[Quorvane] Warning: ") + callback_name + " callback failed: ", "unknown error");
    }
}

// The client calls its disconnect callback without exception handling; an
// exception from a Python callback there would unwind through the client's
// event loop. It is reported as one diagnostic line instead.
inline std::function<void()> reporting_disconnect_callback(std::function<void()> f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))]() noexcept {
        keep_thread_state();
        reporting_failure("disconnect", [&] { (*held)(); });
    };
}

// The state callback, likewise reported rather than thrown into the loop.
inline net::WsClientWrapper::StateCallback reporting_state_callback(
    std::function<void(net::WsClientWrapper::ConnectionState)> f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))](const net::WsClientWrapper::ConnectionState& state) noexcept {
        keep_thread_state();
        reporting_failure("state", [&] { (*held)(state); });
    };
}

// The outcome of begin_connect, handed to Python as None or as the exception
// object that connect with a time limit would raise for it.
inline net::WsClientWrapper::ConnectCallback adapt_connect_outcome(std::function<void(pybind11::object)> f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))](std::exception_ptr error) noexcept {
        keep_thread_state();
        reporting_failure("connect", [&] {
            pybind11::gil_scoped_acquire locked;
            (*held)(error ? python_exception(error) : pybind11::object(pybind11::none()));
        });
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
        return (*held)(WsConnectionHdlWrapper{std::move(hdl)}, PayloadReaderHandle::continuing(reader)).value;
    };
}

inline net::WsServerWrapper::DeferredRequestHandler adapt(PyDeferredRequestHandler f) {
    return [held = hold(std::move(f))](net::connection_hdl hdl, PayloadReader& reader, ResponderPtr responder) {
        keep_thread_state();
        (*held)(WsConnectionHdlWrapper{std::move(hdl)}, PayloadReaderHandle::continuing(reader), std::move(responder));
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
        return (*held)(PayloadReaderHandle::continuing(reader)).value;
    };
}

// As adapt_client: an empty handler stays empty.
inline net::WsClientWrapper::DeferredRequestHandler adapt_client(PyClientDeferredRequestHandler f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))](PayloadReader& reader, ResponderPtr responder) {
        keep_thread_state();
        (*held)(PayloadReaderHandle::continuing(reader), std::move(responder));
    };
}

}  // namespace Quorvane::python
