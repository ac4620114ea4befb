#include "net/responder.hpp"

#include "core/exceptions.hpp"

namespace Quorvane {
namespace net {

Responder::~Responder() {
    if (!answered_.load(std::memory_order_acquire) && release_) {
        release_();
    }
}

bool Responder::respond(const Payload& response) {
    if (answered_.exchange(true, std::memory_order_acq_rel)) {
        throw LogicError("This request was already answered.");
    }
    // The slot is freed even when sending throws: the request is answered
    // as far as this side can tell.
    struct Release {
        ReleaseFn& fn;
        ~Release() {
            if (fn) fn();
        }
    } release{release_};
    return send_ && send_(response);
}

bool DeferredSlots::try_take(uint32_t limit) {
    uint32_t current = in_use_.load(std::memory_order_acquire);
    do {
        if (limit != 0 && current >= limit) {
            return false;
        }
    } while (!in_use_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    return true;
}

}  // namespace net
}  // namespace Quorvane
