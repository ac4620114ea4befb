#pragma once
// CppPayloadFuture: the pending response of an asynchronous request. The
// future is single-use; once its result has been taken it reports "not
// ready" and further gets raise LogicError instead of touching a consumed
// shared state.
#include <chrono>
#include <future>
#include <utility>

#include "core/exceptions.hpp"
#include "core/payload.hpp"

namespace Quorvane::python {

class CppPayloadFuture {
public:
    explicit CppPayloadFuture(std::future<Payload> future) : future_(std::move(future)) {}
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
    // the caller then waits on the returned future without the lock.
    std::future<Payload> take() {
        if (!future_.valid()) {
            throw LogicError("The response of this future was already retrieved.");
        }
        return std::move(future_);
    }

private:
    std::future<Payload> future_;
};

}  // namespace Quorvane::python
