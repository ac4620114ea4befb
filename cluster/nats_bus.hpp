#pragma once
// One connection to the NATS bus, set up from a ClusterConfig: servers,
// credentials, TLS, reconnection for as long as the object lives. The only
// file that knows the NATS C client; the router sees subjects and bytes.
//
// Messages and connection events arrive on the client library's threads
// through `Events`; the handlers must only queue work, never block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cluster/bus.hpp"
#include "core/config.hpp"
#include "core/payload.hpp"

namespace Quorvane {
namespace cluster {

class NatsBus : public Bus {
public:
    // Connects, waiting up to the configured connect timeout. Throws
    // InvalidArgument for an unusable configuration and RuntimeError
    // "Could not connect to the cluster bus: ..." when no server answers or
    // the credentials are refused.
    NatsBus(const ClusterConfig& config, const std::string& connection_name, Events events);
    // Closes the connection; no event is delivered once it returns.
    ~NatsBus() override;
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    Subscription subscribe(const std::string& subject) override;
    bool publish(const std::string& subject, const Bytes& data, const std::string& reply = std::string()) override;
    bool flush(int64_t timeout_ms) override;
    // As its server announced.
    std::size_t max_payload() const override { return max_payload_; }

    struct Shared;  // what the library's callbacks reach (nats_bus.cpp)

private:
    std::shared_ptr<Shared> shared_;
    uintptr_t token_ = 0;          // the callbacks' way to Shared
    void* connection_ = nullptr;   // natsConnection
    std::size_t max_payload_ = 0;
};

}  // namespace cluster
}  // namespace Quorvane
