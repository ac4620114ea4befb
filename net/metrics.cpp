/*
 * Turns the server's atomic counters into a metrics snapshot: latencies go into bucketed
 * histograms, failed requests are sorted by the exception they carry, and enum-indexed counters
 * get the string names the snapshot maps use. Every counter is read with relaxed ordering, so each
 * figure is current but a snapshot is not taken at one instant.
 */
#include "net/metrics.hpp"

#include <algorithm>

#include "core/exceptions.hpp"
#include "core/handshake.hpp"

namespace Quorvane {
namespace net {

void LatencyHistogram::observe(MetricClock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // lower_bound puts a time equal to a bound into that bound's bucket and one above every bound
    // at index BOUNDS.size(), the overflow bucket. With bounds 0.1 and 0.5, for example, 0.1 s
    // goes to bucket 0, 0.3 s to bucket 1 and 2.0 s to bucket 2.
    const auto bucket = static_cast<std::size_t>(std::lower_bound(BOUNDS.begin(), BOUNDS.end(), seconds) - BOUNDS.begin());
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // A negative elapsed time adds nothing rather than wrapping the unsigned sum.
    sum_ns_.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
    Snapshot out;
    uint64_t running = 0;
    // Buckets are summed into running totals, one per bound; the overflow bucket appears only in
    // the total count.
    for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        out.cumulative.push_back(running);
    }
    out.count = running + buckets_[BOUNDS.size()].load(std::memory_order_relaxed);
    out.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return out;
}

const char* RequestMeter::name(Outcome outcome) {
    // Indexed by the enum value with no range check, so this order must follow Outcome's.
    static const char* const names[] = {"ok", "error", "timeout", "refused", "dropped"};
    return names[outcome];
}

void RequestMeter::failed(const std::exception_ptr& error, MetricClock::time_point started) {
    Outcome outcome = Outcome::error;
    // A null error, like any exception other than TimeoutError, is counted as a plain error.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        outcome = Outcome::timeout;
    } catch (...) {
    }
    settled(outcome, started);
}

std::map<std::string, uint64_t> outcomes_of(const RequestMeter& meter) {
    std::map<std::string, uint64_t> out;
    for (std::size_t i = 0; i < RequestMeter::OUTCOMES; ++i) {
        const auto outcome = static_cast<RequestMeter::Outcome>(i);
        out[RequestMeter::name(outcome)] = meter.value(outcome);
    }
    return out;
}

const std::vector<std::string>& CloseReasons::names() {
    // The reasons the server closes connections with, and "other" last.
    static const std::vector<std::string> reasons = {
        "Server shutdown",   "Connection rate limit exceeded", "Max connections reached",
        "Handshake rate limit exceeded", "Handshake error",
        "Identity rejected", "Handshake timeout",       "Message rate limit exceeded",   "Payload too large",
        "Idle timeout",      "Keepalive timeout",       "Send limit exceeded",           "Send stalled",
        "other"};
    return reasons;
}

std::size_t CloseReasons::index(const std::string& reason) {
    const auto& reasons = names();
    // The search stops short of "other", so an unknown reason ends at the last index and counts as
    // "other". For example, "Payload too large" gives 8 and any unlisted reason gives 13.
    const auto it = std::find(reasons.begin(), reasons.end() - 1, reason);
    return static_cast<std::size_t>(it - reasons.begin());
}

const char* refusal_name(Refusal refusal) {
    // Must follow the order of Refusal's values.
    static const char* const names[] = {"stopping", "connection_rate", "pending_limit", "max_connections"};
    return names[static_cast<std::size_t>(refusal)];
}

const char* handshake_outcome_name(HandshakeOutcome outcome) {
    // Must follow the order of HandshakeOutcome's values.
    static const char* const names[] = {"ok", "error", "identity_rejected", "rate_limited", "timeout"};
    return names[static_cast<std::size_t>(outcome)];
}

namespace {
const char* const VERSION_NAMES[] = {"1.0", "1.1", "1.2"};
}  // namespace

void ServerCounters::version(uint16_t negotiated) {
    // A negotiated version other than these three is not counted.
    if (negotiated == V1_0) versions.add(0);
    if (negotiated == V1_1) versions.add(1);
    if (negotiated == V1_2) versions.add(2);
}

void ServerCounters::fill(ServerMetricsSnapshot& out) const {
    out.connections_accepted = accepted.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < static_cast<std::size_t>(Refusal::COUNT); ++i) {
        out.connections_refused[refusal_name(static_cast<Refusal>(i))] = refused.value(i);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(HandshakeOutcome::COUNT); ++i) {
        out.handshakes[handshake_outcome_name(static_cast<HandshakeOutcome>(i))] = handshakes.value(i);
    }
    // Three, one per entry of VERSION_NAMES, in the slots version() fills.
    for (std::size_t i = 0; i < 3; ++i) {
        out.handshake_versions[VERSION_NAMES[i]] = versions.value(i);
    }
    out.messages_in = messages_in.load(std::memory_order_relaxed);
    out.messages_out = messages_out.load(std::memory_order_relaxed);
    out.bytes_in = bytes_in.load(std::memory_order_relaxed);
    out.bytes_out = bytes_out.load(std::memory_order_relaxed);
    out.requests_handled = outcomes_of(handled);
    out.requests_handled_latency = handled.latency.snapshot();
    out.requests_sent = outcomes_of(sent);
    out.requests_sent_latency = sent.latency.snapshot();
    const auto& reasons = CloseReasons::names();
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        out.closes[reasons[i]] = closes.value(i);
    }
    out.keepalive_timeouts = keepalive_timeouts.load(std::memory_order_relaxed);
}

}  // namespace net
}  // namespace Quorvane
