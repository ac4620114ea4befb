#pragma once
// What the router needs of a message bus: subjects and bytes, published and
// subscribed to, and the bus's connection state. NatsBus is the real one;
// MemoryBus joins routers inside one process (for tests); SealedBus wraps
// either so that only holders of the cluster key can read or write.
//
// Messages and state changes arrive on the bus's own threads through
// `Events`; the handlers must only queue work, never block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/payload.hpp"

namespace Quorvane {
namespace cluster {

struct BusMessage {
    std::string subject;
    std::string reply;   // empty when none
    Bytes data;
    bool no_responders;  // the bus's own answer: nobody listens on a request's subject
};

enum class BusState { Reconnected, Disconnected, Closed };

class Bus {
public:
    struct Events {
        std::function<void(BusMessage)> on_message;
        std::function<void(BusState)> on_state;
    };

    // One subscription's hold on the bus: unsubscribed when destroyed.
    class Interest {
    public:
        virtual ~Interest() = default;
    };
    using Subscription = std::unique_ptr<Interest>;

    virtual ~Bus() = default;

    // Subjects are dot-separated tokens; `*` stands for one token and a
    // final `>` for one or more.
    virtual Subscription subscribe(const std::string& subject) = 0;
    // False when the message could not be queued (closed, or the buffer kept
    // while reconnecting is full).
    virtual bool publish(const std::string& subject, const Bytes& data, const std::string& reply = std::string()) = 0;
    // Waits up to `timeout_ms` until everything published reached the bus.
    virtual bool flush(int64_t timeout_ms) = 0;
    // Largest message the bus takes.
    virtual std::size_t max_payload() const = 0;
};

// Makes a connected bus that reports to `events`; `connection_name` names
// the node to the bus's operators. Throws as the bus's constructor does.
using BusFactory = std::function<std::unique_ptr<Bus>(const std::string& connection_name, Bus::Events events)>;

}  // namespace cluster
}  // namespace Quorvane
