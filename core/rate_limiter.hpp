#pragma once
// The server's admission-control bookkeeping: per-address sliding windows of
// connection and handshake attempts, a per-connection token bucket for
// messages, and counts of active connections. Safe to call from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"

namespace Quorvane {

class RateLimiter {
public:
    // Source of the current time. Tests inject a manual clock; the default is
    // the steady, monotonic clock.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Length of every sliding window.
    static constexpr int64_t WINDOW_MS = 60000;

    // Timestamps (milliseconds) in the order they were added; a monotonic
    // clock keeps them non-decreasing.
    struct SlidingWindow {
        std::vector<int64_t> timestamps;

        void add(int64_t t);
        // Entries with t >= now - window, counted from the newest end; 0 when
        // window is 0.
        std::size_t count_last(int64_t now, int64_t window) const;
        // Drops entries older than now - window from the oldest end; window 0
        // drops everything.
        void clean(int64_t now, int64_t window);
    };

    struct IpState {
        SlidingWindow connections;
        SlidingWindow handshakes;
        uint32_t active_connections = 0;
    };

    struct TokenBucket {
        double tokens = 0.0;
        int64_t last_refill_us = 0;
    };

    // `limits` only feeds check_active_connections; no other operation reads it.
    explicit RateLimiter(const RateLimitConfig& config,
                         const ConnectionLimitConfig& limits = ConnectionLimitConfig(),
                         Clock clock = Clock());

    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Checks answer true when the attempt may proceed; records note that it
    // happened. With rate limiting disabled, checks are true and records no-ops.
    bool check_connection_rate(const std::string& address);
    void record_connection(const std::string& address);
    bool check_handshake_rate(const std::string& address);
    void record_handshake(const std::string& address);
    // Refills the connection's bucket but never takes a token.
    bool check_message_rate(uint64_t conn_id);
    // Takes one token (the first message starts from a full bucket).
    void record_message(uint64_t conn_id);

    // True while `address` may hold one more connection: its active count is
    // below max_per_ip and the total below max_total (0 = no cap for either).
    // True whenever rate limiting or connection limits are disabled.
    bool check_active_connections(const std::string& address) const;

    // Counts a connection of `address` and returns its id (0, 1, 2, ...; never
    // reused). Works whether or not rate limiting is enabled.
    uint64_t register_connection(const std::string& address);
    // Releases the connection's active slot and its message bucket.
    void unregister_connection(uint64_t conn_id, const std::string& address);

    uint32_t active_total() const;

    // Expires timestamps older than the window and drops per-address state
    // that has neither an active connection nor a recent attempt.
    void cleanup();

    // Number of addresses with per-address state; shows what cleanup() frees.
    std::size_t tracked_addresses() const;

private:
    int64_t now_ms() const;
    int64_t now_us() const;
    double capacity() const;
    // Adds the tokens earned since the last refill, up to the capacity.
    void refill(TokenBucket& bucket, int64_t now) const;
    bool check_window(const std::string& address, SlidingWindow IpState::*window,
                      uint32_t per_minute);
    void record_window(const std::string& address, SlidingWindow IpState::*window);

    const RateLimitConfig config;
    const ConnectionLimitConfig limits;
    const Clock clock;

    mutable std::mutex lock;
    std::unordered_map<std::string, IpState> ip_states;
    std::unordered_map<uint64_t, TokenBucket> buckets;
    std::unordered_map<uint64_t, std::string> conn_ips;
    std::atomic<uint32_t> active_total_{0};
    uint64_t next_conn_id = 0;
};

}  // namespace Quorvane
