#pragma once
// A Bus that seals every message it publishes with the cluster key and
// passes on only the messages that open with it, each once and in its
// sender's order (sealed_envelope.hpp, replay_guard.hpp). What fails is
// dropped under the bounded "[CLUSTER] Dropped a message" log. Whoever
// reaches the bus without the key sees subjects, sizes and timing, and
// nothing it publishes reaches the router.
#include <memory>
#include <mutex>
#include <string>

#include "cluster/bus.hpp"
#include "cluster/bus_messages.hpp"
#include "cluster/cluster_key.hpp"

namespace Quorvane {
namespace cluster {

class SealedBus : public Bus {
public:
    // Builds the inner bus through `inner`, reporting opened messages from
    // it to `events`. `self` goes into every message sealed here.
    SealedBus(const ClusterKey& key, NodeId self, const std::string& connection_name, Events events,
              const BusFactory& inner);
    ~SealedBus() override;
    SealedBus(const SealedBus&) = delete;
    SealedBus& operator=(const SealedBus&) = delete;

    Subscription subscribe(const std::string& subject) override { return inner_->subscribe(subject); }
    bool publish(const std::string& subject, const Bytes& data, const std::string& reply = std::string()) override;
    bool flush(int64_t timeout_ms) override { return inner_->flush(timeout_ms); }
    // The inner bus's limit less the envelope.
    std::size_t max_payload() const override;

    struct Opener;  // the inner bus's callbacks reach it (sealed_bus.cpp)

private:
    std::shared_ptr<Opener> opener_;
    std::unique_ptr<Bus> inner_;
    const NodeId self_;
    // Counters go out in the order they are given: one publisher at a time.
    std::mutex publish_mutex_;
    uint64_t counter_ = 0;
};

}  // namespace cluster
}  // namespace Quorvane
