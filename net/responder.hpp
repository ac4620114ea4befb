#pragma once
// Answering a request after its handler has returned.
//
// A deferred request handler receives the request together with a Responder
// and may keep it: the response is sent when respond is called, from any
// thread, as the same RESPONSE message an ordinary handler's return value
// becomes. The handler thus never has to block its endpoint's thread while it
// waits on other work.
//
// Each connection counts the requests taken this way and not yet answered
// (DeferredSlots), so a peer cannot make the endpoint keep unbounded state for
// them: beyond the limit further deferred requests are dropped, and the peer's
// own request time limit ends them. A slot is freed when the request is
// answered or its Responder destroyed, and the count goes with the
// connection when it closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/payload.hpp"

namespace Quorvane {
namespace net {

class Responder {
public:
    // Puts the response on its way; false when it cannot go out any more (the
    // connection closed or the endpoint stopped). Safe from any thread.
    using SendFn = std::function<bool(const Payload& response)>;
    // Frees the request's slot in its connection's count; any thread, once.
    using ReleaseFn = std::function<void()>;

    Responder(SendFn send, ReleaseFn release) : send_(std::move(send)), release_(std::move(release)) {}
    // A request dropped unanswered sends nothing: the peer's request time
    // limit ends it. Its slot is freed here.
    ~Responder();

    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Sends `response` as the answer to the request. Returns true when it was
    // queued for sending, false when the connection has closed or the
    // endpoint stopped meanwhile (nothing is sent; that is no error, since
    // the application cannot prevent the race). A request is answered once:
    // a second call throws LogicError, whatever the first one returned.
    bool respond(const Payload& response);
    // Whether respond has been called.
    bool answered() const { return answered_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> answered_{false};
    SendFn send_;
    ReleaseFn release_;
};

// The count of one connection's requests awaiting a deferred answer.
class DeferredSlots {
public:
    // Takes a slot unless `limit` are in use (0: no limit).
    bool try_take(uint32_t limit);
    void give_back() { in_use_.fetch_sub(1, std::memory_order_acq_rel); }
    uint32_t in_use() const { return in_use_.load(std::memory_order_acquire); }
    // True the first time it is called: a connection reports reaching its
    // limit once, however often its peer goes on to hit it.
    bool first_refusal() { return !refused_.exchange(true, std::memory_order_acq_rel); }

private:
    std::atomic<uint32_t> in_use_{0};
    std::atomic<bool> refused_{false};
};

// One op code's request handler: an ordinary one that returns the response,
// or a deferred one that receives a Responder. Registering either replaces
// the other.
template <typename Immediate, typename Deferred>
struct RequestHandlerSlot {
    Immediate immediate;
    Deferred deferred;

    void swap(RequestHandlerSlot& other) noexcept {
        immediate.swap(other.immediate);
        deferred.swap(other.deferred);
    }
};

}  // namespace net
}  // namespace Quorvane
