/*
 * Implements the limiter's checks and records over three maps guarded by one mutex: per-address
 * sliding windows of connection and handshake attempts, per-connection token buckets for messages,
 * and per-address active-connection counts. The global active total is an atomic kept outside the
 * lock. Each check only reads, and the message check refills without taking a token, so a caller
 * pairs every check with its record once the attempt goes ahead. Windows hold milliseconds and
 * buckets microseconds, both read from the one clock. Old timestamps leave only through cleanup(),
 * which also erases addresses left with nothing to track.
 */
#include "core/rate_limiter.hpp"

#include <algorithm>

namespace Quorvane {

void RateLimiter::SlidingWindow::add(int64_t t) { timestamps.push_back(t); }

std::size_t RateLimiter::SlidingWindow::count_last(int64_t now, int64_t window) const {
    if (window == 0) return 0;
    const int64_t oldest_kept = now - window;
    // Newest entries sit at the back; stop at the first one outside the window
    // so the cost follows the recent traffic, not the whole history.
    std::size_t n = 0;
    // Example: now 100000, window 60000, so oldest_kept is 40000; with timestamps [30000, 45000,
    // 90000] the loop counts 90000 and 45000 and stops at 30000, giving 2. An entry of exactly
    // 40000 would still count.
    for (auto it = timestamps.rbegin(); it != timestamps.rend() && *it >= oldest_kept; ++it) ++n;
    return n;
}

void RateLimiter::SlidingWindow::clean(int64_t now, int64_t window) {
    if (window == 0) {
        timestamps.clear();
        return;
    }
    const int64_t oldest_kept = now - window;
    auto first_kept = timestamps.begin();
    while (first_kept != timestamps.end() && *first_kept < oldest_kept) ++first_kept;
    timestamps.erase(timestamps.begin(), first_kept);
}

RateLimiter::RateLimiter(const RateLimitConfig& config, const ConnectionLimitConfig& limits,
                         Clock clock)
    : config(config),
      limits(limits),
      clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

int64_t RateLimiter::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(clock().time_since_epoch()).count();
}

int64_t RateLimiter::now_us() const {
    using namespace std::chrono;
    return duration_cast<microseconds>(clock().time_since_epoch()).count();
}

double RateLimiter::capacity() const {
    // A burst_size of 0 makes the bucket hold one second's worth of messages: with 10 per second
    // and no burst, at most 10 tokens.
    return config.burst_size != 0 ? config.burst_size : config.messages_per_second;
}

void RateLimiter::refill(TokenBucket& bucket, int64_t now) const {
    // A clock never runs backwards here, but an injected one might; earning
    // negative tokens would be wrong either way.
    const int64_t elapsed_us = std::max<int64_t>(0, now - bucket.last_refill_us);
    const double elapsed = static_cast<double>(elapsed_us) / 1000000.0;
    // Example: 10 messages per second, 0.2 tokens left, 50000 us elapsed, which is 0.05 s and
    // earns 0.5, giving 0.7. That is still below 1, so check_message_rate answers false.
    bucket.tokens = std::min(capacity(), bucket.tokens + config.messages_per_second * elapsed);
    bucket.last_refill_us = now;
}

bool RateLimiter::check_window(const std::string& address, SlidingWindow IpState::*window,
                               uint32_t per_minute) {
    // A per_minute of 0 switches this window's limit off.
    if (!config.enabled || per_minute == 0) return true;
    std::size_t recent;
    {
        std::lock_guard<std::mutex> guard(lock);
        // operator[] creates an empty state for an unseen address. cleanup() erases it again if
        // nothing is ever recorded for it.
        recent = (ip_states[address].*window).count_last(now_ms(), WINDOW_MS);
    }
    // With per_minute 5 and five attempts recorded in the last minute, this answers false. A sixth
    // is refused until the oldest leaves the window.
    return recent < per_minute;
}

void RateLimiter::record_window(const std::string& address, SlidingWindow IpState::*window) {
    if (!config.enabled) return;
    std::lock_guard<std::mutex> guard(lock);
    // Old entries stay until cleanup(), which the server runs periodically.
    (ip_states[address].*window).add(now_ms());
}

bool RateLimiter::check_connection_rate(const std::string& address) {
    return check_window(address, &IpState::connections, config.connections_per_minute);
}

void RateLimiter::record_connection(const std::string& address) {
    record_window(address, &IpState::connections);
}

bool RateLimiter::check_handshake_rate(const std::string& address) {
    return check_window(address, &IpState::handshakes, config.handshake_attempts_per_minute);
}

void RateLimiter::record_handshake(const std::string& address) {
    record_window(address, &IpState::handshakes);
}

bool RateLimiter::check_message_rate(uint64_t conn_id) {
    if (!config.enabled || config.messages_per_second == 0) return true;
    std::lock_guard<std::mutex> guard(lock);
    auto found = buckets.find(conn_id);
    // No message recorded yet: the bucket would start full.
    if (found == buckets.end()) return true;
    refill(found->second, now_us());
    return found->second.tokens >= 1.0;
}

void RateLimiter::record_message(uint64_t conn_id) {
    if (!config.enabled) return;
    std::lock_guard<std::mutex> guard(lock);
    const int64_t now = now_us();
    auto found = buckets.find(conn_id);
    if (found == buckets.end()) {
        const double full = capacity();
        // The first message of a connection starts from a full bucket minus the token it spends.
        // It is stored at 0 only when the capacity is 0.
        buckets.emplace(conn_id, TokenBucket{full > 0 ? full - 1.0 : 0.0, now});
        return;
    }
    TokenBucket& bucket = found->second;
    refill(bucket, now);
    // An empty bucket gives nothing and is never driven below zero. An over-rate message shows up
    // only as a false from the next check.
    if (bucket.tokens >= 1.0) bucket.tokens -= 1.0;
}

bool RateLimiter::check_active_connections(const std::string& address) const {
    if (!config.enabled || !limits.enabled) return true;
    // The total comes from the atomic without the lock, and the cap on it is tested before the
    // per-address count.
    if (limits.max_total != 0 && active_total() >= limits.max_total) return false;
    if (limits.max_per_ip == 0) return true;
    uint32_t active = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = ip_states.find(address);
        if (found != ip_states.end()) active = found->second.active_connections;
    }
    return active < limits.max_per_ip;
}

uint64_t RateLimiter::register_connection(const std::string& address) {
    // The total is counted before the lock is taken. check_active_connections reads it without the
    // lock.
    active_total_.fetch_add(1);
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t id = next_conn_id++;
    ++ip_states[address].active_connections;
    conn_ips[id] = address;
    return id;
}

void RateLimiter::unregister_connection(uint64_t conn_id, const std::string& address) {
    // Saturate at zero: a stray extra unregister must not wrap the total to
    // four billion and lock every later connection out of a capped server.
    uint32_t current = active_total_.load();
    // On a failed exchange, current is reloaded with the value now stored, and the loop retries.
    // It gives up only when that value reaches zero.
    while (current != 0 && !active_total_.compare_exchange_weak(current, current - 1)) {
    }
    std::lock_guard<std::mutex> guard(lock);
    auto found = ip_states.find(address);
    if (found != ip_states.end() && found->second.active_connections > 0)
        --found->second.active_connections;
    conn_ips.erase(conn_id);
    buckets.erase(conn_id);
}

uint32_t RateLimiter::active_total() const { return active_total_.load(); }

void RateLimiter::cleanup() {
    std::lock_guard<std::mutex> guard(lock);
    const int64_t now = now_ms();
    for (auto it = ip_states.begin(); it != ip_states.end();) {
        IpState& state = it->second;
        state.connections.clean(now, WINDOW_MS);
        state.handshakes.clean(now, WINDOW_MS);
        // An address is erased only when it has no active connection and both windows are empty
        // after expiring. A connected address keeps its state.
        if (state.active_connections == 0 && state.connections.timestamps.empty() &&
            state.handshakes.timestamps.empty())
            it = ip_states.erase(it);
        else
            ++it;
    }
}

std::size_t RateLimiter::tracked_addresses() const {
    std::lock_guard<std::mutex> guard(lock);
    return ip_states.size();
}

}  // namespace Quorvane
