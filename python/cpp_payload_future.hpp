#pragma once
// CppPayloadFuture: the pending response of an asynchronous request. The
// future is single-use; once its result has been taken it reports "not
// ready" and further gets raise LogicError instead of touching a consumed
// shared state. Waiting for it on the thread of the endpoint that made it
// (inside one of its handlers) raises LogicError too: that thread is the
// one that would complete it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "core/exceptions.hpp"
#include "core/payload.hpp"

namespace Quorvane::python {

class CppPayloadFuture {
public:
    // `on_endpoint_thread` tells whether the calling thread is the one that
    // completes this future.
    CppPayloadFuture(std::future<Payload> future, std::function<bool()> on_endpoint_thread)
        : future_(std::move(future)), on_endpoint_thread_(std::move(on_endpoint_thread)) {}
    CppPayloadFuture(CppPayloadFuture&&) noexcept = default;
    CppPayloadFuture& operator=(CppPayloadFuture&&) noexcept = default;
    CppPayloadFuture(const CppPayloadFuture&) = delete;
    CppPayloadFuture& operator=(const CppPayloadFuture&) = delete;

    // True when a response or an error is stored; never blocks.
    bool ready() const {
        return future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Moves the shared state out, leaving this object consumed. Called with
    // the interpreter lock held, so two Python threads cannot both take it;
    // the caller then waits on the returned future without the lock. A
    // future that is ready can be taken anywhere, as nothing waits for it.
    std::future<Payload> take() {
        if (!future_.valid()) {
            throw LogicError("The response of this future was already retrieved.");
        }
        if (!ready() && on_endpoint_thread_ && on_endpoint_thread_()) {
            throw LogicError("get cannot wait for a response on its endpoint's own thread (in a handler or "
                             "callback): that thread delivers the response.");
        }
        return std::move(future_);
    }

private:
    std::future<Payload> future_;
    std::function<bool()> on_endpoint_thread_;
};

// The future of a request made by `endpoint`, whose get() refuses to wait on
// the thread that `on_own_thread` recognises. Refers to the endpoint weakly.
template <typename Endpoint>
CppPayloadFuture future_of(Endpoint& endpoint, std::future<Payload> future, bool (Endpoint::*on_own_thread)() const) {
    std::weak_ptr<Endpoint> weak = endpoint.weak_from_this();
    return CppPayloadFuture(std::move(future), [weak, on_own_thread] {
        std::shared_ptr<Endpoint> alive = weak.lock();
        return alive && ((*alive).*on_own_thread)();
    });
}

}  // namespace Quorvane::python
