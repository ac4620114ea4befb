#pragma once
// CompletionQueue: requests whose outcomes an event loop learns of through one
// file descriptor, for the asyncio face.
//
// Each request started through the queue gets a token. When its outcome is
// stored, on whatever thread settles it and possibly under an endpoint lock,
// the token is appended to a list and, if the list was empty, an eventfd is
// signalled: nothing there touches Python. The loop watches the descriptor
// and takes every settled outcome in one call, so a burst of responses costs
// one wake-up of the loop, not one per response.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/payload.hpp"
#include "net/request_table.hpp"

namespace Quorvane::python {

class CompletionQueue {
public:
    struct Settled {
        uint64_t token;
        std::future<Payload> future;  // ready
    };

    // Throws LogicError when no eventfd can be made.
    CompletionQueue();

    // The descriptor that becomes readable when outcomes wait to be taken.
    int fileno() const;

    // Registers a request about to start: its token, and the listener to
    // hand to the endpoint's request call. `adopt` stores the future the
    // call returned.
    uint64_t next_token();
    net::RequestPromise::SettledFn listener(uint64_t token) const;
    void adopt(uint64_t token, std::future<Payload> future);

    // Every request settled since the last call, oldest first. A token
    // whose request failed to start (no future adopted) is skipped.
    std::vector<Settled> take();

    // Requests started and not yet taken.
    std::size_t pending() const;

    // For a client's send buffer (WsClientWrapper::when_send_room): a hook
    // that raises the room flag and makes the descriptor readable, touching
    // no Python and taking no lock a sender may hold; and whether the flag
    // was raised since the last call, which lowers it.
    std::function<void()> room_listener() const;
    bool take_room();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    uint64_t next_token_ = 1;
};

}  // namespace Quorvane::python
