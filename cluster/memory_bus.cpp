/*
 * Simulates a subject-based bus in memory. MemoryBus::publish queues a message on the hub; the
 * hub's thread pops it, matches it against every registered interest and calls each receiving
 * endpoint's handler outside the hub lock. Subjects and patterns are split on dots and matched
 * token by token, with * and a trailing > as wildcards. A subscription handle removes its interest
 * when destroyed, and a bus's endpoint is marked closed when the bus goes, so later deliveries to
 * it are ignored.
 */
#include "cluster/memory_bus.hpp"

#include <chrono>

namespace Quorvane {
namespace cluster {

namespace {

// Empty pieces are kept: "a..b" gives three tokens, and "" gives one empty token.
std::vector<std::string> tokens(const std::string& subject) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = subject.find('.', start);
        out.push_back(subject.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return out;
        start = dot + 1;
    }
}

// `*` matches one token, a final `>` one or more.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& subject) {
    // For example, a.> matches a.b and a.b.c but not a, while a.* matches a.b only.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == ">" && i + 1 == pattern.size()) return subject.size() > i;
        if (i >= subject.size()) return false;
        if (pattern[i] != "*" && pattern[i] != subject[i]) return false;
    }
    // Without a trailing >, the lengths must agree, so a.b does not match a.b.c.
    return pattern.size() == subject.size();
}

class MemoryInterest : public Bus::Interest {
public:
    MemoryInterest(uint64_t id, std::function<void(uint64_t)> drop) : id_(id), drop_(std::move(drop)) {}
    // Removes the interest from the hub as the handle is destroyed.
    ~MemoryInterest() override { drop_(id_); }
    MemoryInterest(const MemoryInterest&) = delete;
    MemoryInterest& operator=(const MemoryInterest&) = delete;

private:
    uint64_t id_;
    std::function<void(uint64_t)> drop_;
};

}  // namespace

// Recursive: a handler may release the last hold on its own bus.
struct MemoryHub::Endpoint {
    std::recursive_mutex mutex;
    Bus::Events events;
    bool closed = false;

    void message(BusMessage m) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Holding the endpoint lock makes the bus destructor wait out a running handler; once
        // closed is set, no handler runs.
        if (!closed && events.on_message) events.on_message(std::move(m));
    }
};

MemoryHub::MemoryHub(std::size_t max_payload) : max_payload_(max_payload) {
    thread_ = std::thread([this] { run(); });
}

MemoryHub::~MemoryHub() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so run sees it; run then returns even if messages are still queued,
        // so those are never delivered.
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void MemoryHub::inject(const std::string& subject, const Bytes& data, const std::string& reply) {
    publish(nullptr, subject, data, reply);
}

void MemoryHub::set_tap(std::function<bool(const BusMessage&)> tap) {
    std::lock_guard<std::mutex> lock(mutex_);
    tap_ = std::move(tap);
}

bool MemoryHub::flush(int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = published_;
    // Waits only for messages published before the call. Withheld messages count as delivered too,
    // because run increments delivered_ after deliver returns, whatever the tap decided.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return delivered_ >= target; });
}

BusFactory MemoryHub::factory(const std::shared_ptr<MemoryHub>& hub) {
    return [hub](const std::string&, Bus::Events events) -> std::unique_ptr<Bus> {
        return std::make_unique<MemoryBus>(hub, std::move(events));
    };
}

void MemoryHub::publish(const Endpoint* from, const std::string& subject, const Bytes& data,
                        const std::string& reply) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        queue_.push_back(Queued{BusMessage{subject, reply, data, false}, from});
        ++published_;
    }
    cv_.notify_all();
}

uint64_t MemoryHub::subscribe(const std::shared_ptr<Endpoint>& endpoint, const std::string& subject) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    interests_.push_back(Interest{id, tokens(subject), endpoint});
    return id;
}

void MemoryHub::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = interests_.begin(); it != interests_.end(); ++it) {
        if (it->id == id) {
            interests_.erase(it);
            return;
        }
    }
}

void MemoryHub::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during delivery so handlers can publish, subscribe or unsubscribe without
        // blocking on mutex_.
        lock.unlock();
        deliver(next);
        lock.lock();
        ++delivered_;
        cv_.notify_all();
    }
}

void MemoryHub::deliver(const Queued& q) {
    std::function<bool(const BusMessage&)> tap;
    std::vector<std::shared_ptr<Endpoint>> to;
    std::vector<std::shared_ptr<Endpoint>> answer_to;
    const std::vector<std::string> subject = tokens(q.message.subject);
    const std::vector<std::string> reply = tokens(q.message.reply);
    bool anyone = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tap and receivers are copied under the lock, so delivery works from a snapshot; an
        // interest dropped meanwhile still receives this message.
        tap = tap_;
        for (const Interest& i : interests_) {
            // The publisher's own interest does not count: it asked not to
            // hear itself.
            if (i.endpoint.get() == q.from || !matches(i.pattern, subject)) continue;
            anyone = true;
            to.push_back(i.endpoint);
        }
        // The no-responders answer goes to every interest matching the reply subject, the
        // publisher's own included, and only when no other interest matched the subject.
        if (!anyone && !q.message.reply.empty()) {
            for (const Interest& i : interests_) {
                if (matches(i.pattern, reply)) answer_to.push_back(i.endpoint);
            }
        }
    }
    // A tap returning false withholds both the message and any no-responders answer.
    if (tap && !tap(q.message)) return;
    for (const auto& endpoint : to) endpoint->message(q.message);
    for (const auto& endpoint : answer_to) endpoint->message(BusMessage{q.message.reply, std::string(), {}, true});
}

MemoryBus::MemoryBus(std::shared_ptr<MemoryHub> hub, Events events)
    : hub_(std::move(hub)), endpoint_(std::make_shared<MemoryHub::Endpoint>()) {
    endpoint_->events = std::move(events);
}

MemoryBus::~MemoryBus() {
    // On another thread this waits for a running handler to finish; the recursive lock lets a
    // handler destroy its own bus on the same thread.
    std::lock_guard<std::recursive_mutex> lock(endpoint_->mutex);
    endpoint_->closed = true;
}

Bus::Subscription MemoryBus::subscribe(const std::string& subject) {
    const uint64_t id = hub_->subscribe(endpoint_, subject);
    std::shared_ptr<MemoryHub> hub = hub_;
    // The hub outlives the subscription.
    return std::make_unique<MemoryInterest>(id, [hub](uint64_t dropped) { hub->unsubscribe(dropped); });
}

bool MemoryBus::publish(const std::string& subject, const Bytes& data, const std::string& reply) {
    // An oversized payload is not queued, and the call returns false.
    if (data.size() > hub_->max_payload()) return false;
    hub_->publish(endpoint_.get(), subject, data, reply);
    return true;
}

}  // namespace cluster
}  // namespace Quorvane
