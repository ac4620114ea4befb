#pragma once
// The promise behind one pending request: a std::promise that can also
// tell one listener the moment it has been settled (value or error), so a
// request's outcome can be forwarded without a thread waiting on its future.
#include <exception>
#include <functional>
#include <future>
#include <utility>

#include "core/payload.hpp"

namespace Quorvane {
namespace net {

class RequestPromise {
public:
    // Called once, right after the outcome is stored, on whichever thread
    // settled it and possibly with an endpoint lock held: it must only hand
    // the news on, never call back into the endpoint.
    using SettledFn = std::function<void()>;

    RequestPromise() = default;
    explicit RequestPromise(SettledFn on_settled) : on_settled_(std::move(on_settled)) {}

    std::future<Payload> get_future() { return promise_.get_future(); }

    void set_value(Payload value) {
        promise_.set_value(std::move(value));
        settled();
    }

    void set_exception(std::exception_ptr error) {
        promise_.set_exception(std::move(error));
        settled();
    }

private:
    void settled() {
        if (on_settled_) {
            SettledFn notify = std::move(on_settled_);
            on_settled_ = nullptr;
            notify();
        }
    }

    std::promise<Payload> promise_;
    SettledFn on_settled_;
};

}  // namespace net
}  // namespace Quorvane
