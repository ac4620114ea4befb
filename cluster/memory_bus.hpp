#pragma once
// A bus inside one process, for tests of routing, sealing, forgery and
// replay without a NATS server. A MemoryHub stands for the bus server: it
// delivers every message on one thread of its own, in publishing order, to
// every matching subscription except the publisher's own (as a node's NATS
// connection, which asks not to hear its own messages), and answers a
// request nobody listens to with "no responders". A test can publish on it
// as any bus client could, and watch or hold back what travels.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/bus.hpp"

namespace Quorvane {
namespace cluster {

class MemoryHub {
public:
    explicit MemoryHub(std::size_t max_payload = 1024 * 1024);
    ~MemoryHub();
    MemoryHub(const MemoryHub&) = delete;
    MemoryHub& operator=(const MemoryHub&) = delete;

    // A message from a client that is not one of the buses (a test acting
    // as another user of the bus).
    void inject(const std::string& subject, const Bytes& data, const std::string& reply = std::string());
    // Sees every message before it is delivered (on the hub's thread);
    // returning false withholds it. Empty: deliver everything.
    void set_tap(std::function<bool(const BusMessage&)> tap);
    // Waits until every message published so far has been delivered.
    bool flush(int64_t timeout_ms);
    std::size_t max_payload() const { return max_payload_; }

    // Makes MemoryBus clients of `hub`.
    static BusFactory factory(const std::shared_ptr<MemoryHub>& hub);

    struct Endpoint;  // one MemoryBus, as the hub reaches it

private:
    friend class MemoryBus;
    struct Queued {
        BusMessage message;
        const Endpoint* from;  // null: injected
    };
    struct Interest {
        uint64_t id;
        std::vector<std::string> pattern;
        std::shared_ptr<Endpoint> endpoint;
    };

    void publish(const Endpoint* from, const std::string& subject, const Bytes& data, const std::string& reply);
    uint64_t subscribe(const std::shared_ptr<Endpoint>& endpoint, const std::string& subject);
    void unsubscribe(uint64_t id);
    void run();
    void deliver(const Queued& q);

    const std::size_t max_payload_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    std::vector<Interest> interests_;
    std::function<bool(const BusMessage&)> tap_;
    uint64_t next_id_ = 1;
    uint64_t published_ = 0;
    uint64_t delivered_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

class MemoryBus : public Bus {
public:
    MemoryBus(std::shared_ptr<MemoryHub> hub, Events events);
    // No event is delivered once it returns.
    ~MemoryBus() override;
    MemoryBus(const MemoryBus&) = delete;
    MemoryBus& operator=(const MemoryBus&) = delete;

    Subscription subscribe(const std::string& subject) override;
    bool publish(const std::string& subject, const Bytes& data, const std::string& reply = std::string()) override;
    bool flush(int64_t timeout_ms) override { return hub_->flush(timeout_ms); }
    std::size_t max_payload() const override { return hub_->max_payload(); }

private:
    std::shared_ptr<MemoryHub> hub_;
    std::shared_ptr<MemoryHub::Endpoint> endpoint_;
};

}  // namespace cluster
}  // namespace Quorvane
