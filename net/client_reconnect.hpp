#pragma once
// The client's automatic reconnection, shared between the client object and
// the thread that makes the attempts. The thread holds this state, not the
// client: it takes the client only for the moment of an attempt, so the
// client may be destroyed at any time, even by that very thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/config.hpp"
#include "net/reconnect_policy.hpp"

namespace Quorvane {
namespace net {

struct ClientReconnect {
    using Clock = std::chrono::steady_clock;

    explicit ClientReconnect(const ReconnectConfig& config) : enabled(config.enabled), policy(config) {}

    const bool enabled;

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    ReconnectPolicy policy;
    // Set when a connection became ready, cleared when the application
    // connects or disconnects, or when reconnecting gives up: losses are
    // only retried while it holds, so a first connect that fails is not.
    bool armed = false;
    // Raised by every connect and disconnect of the application; a
    // connection, and an attempt scheduled for it, belong to the generation
    // they were made in, and are not retried in a later one.
    uint64_t generation = 0;
    // When the next attempt is due, and where it goes.
    std::optional<Clock::time_point> due;
    std::string uri;
    // The client is being destroyed: the thread ends.
    bool stopping = false;
    // Started by the first attempt; joined (or, on itself, detached) by the
    // client's destructor.
    std::thread thread;
};

}  // namespace net
}  // namespace Quorvane
