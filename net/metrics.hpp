#pragma once
// The endpoints' counters: plain relaxed atomics, bumped where the event
// happens and read on demand into a snapshot. They are always on; each event
// costs one or two uncontended atomic adds (and two clock reads for a timed
// request), which the pipelined benchmark shows to be lost in the noise.
//
// Nothing here is labelled by peer address or identity: every label is one of
// a small fixed set, so a scraper's series stay bounded whoever connects.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane {
namespace net {

using MetricClock = std::chrono::steady_clock;

// A latency histogram with fixed bucket bounds in seconds.
class LatencyHistogram {
public:
    static constexpr std::array<double, 14> BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
    struct Snapshot {
        // Cumulative counts per bound in BOUNDS, then the total count.
        std::vector<uint64_t> cumulative;
        uint64_t count = 0;
        double sum_seconds = 0;
    };

    void observe(MetricClock::duration elapsed);
    void observe_since(MetricClock::time_point started) { observe(MetricClock::now() - started); }
    Snapshot snapshot() const;

private:
    std::array<std::atomic<uint64_t>, BOUNDS.size() + 1> buckets_{};
    std::atomic<uint64_t> sum_ns_{0};
};

// One kind of request and how each ended: counted by outcome, timed.
class RequestMeter {
public:
    enum Outcome : std::size_t { ok, error, timeout, refused, dropped, OUTCOMES };
    static const char* name(Outcome outcome);

    void settled(Outcome outcome, MetricClock::time_point started) {
        count(outcome);
        latency.observe_since(started);
    }
    // The outcome of a request that failed with `error`: timeout for a
    // TimeoutError, error otherwise.
    void failed(const std::exception_ptr& error, MetricClock::time_point started);
    void count(Outcome outcome) { outcomes_[outcome].fetch_add(1, std::memory_order_relaxed); }
    uint64_t value(Outcome outcome) const { return outcomes_[outcome].load(std::memory_order_relaxed); }

    LatencyHistogram latency;

private:
    std::array<std::atomic<uint64_t>, OUTCOMES> outcomes_{};
};

// A counter per label out of a fixed list of label values.
template <std::size_t N>
class LabelledCounter {
public:
    void add(std::size_t index, uint64_t n = 1) { values_[index].fetch_add(n, std::memory_order_relaxed); }
    uint64_t value(std::size_t index) const { return values_[index].load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<uint64_t>, N> values_{};
};

// The server's close reasons, the label values of its closes.
struct CloseReasons {
    static const std::vector<std::string>& names();
    // The index of `reason` in names(); unknown reasons count as "other".
    static std::size_t index(const std::string& reason);
    static constexpr std::size_t COUNT = 14;
};

// Why an accepted TCP connection was turned away before it was a session.
enum class Refusal : std::size_t { stopping, connection_rate, pending_limit, max_connections, COUNT };
const char* refusal_name(Refusal refusal);

// How a handshake ended.
enum class HandshakeOutcome : std::size_t { ok, error, identity_rejected, rate_limited, timeout, COUNT };
const char* handshake_outcome_name(HandshakeOutcome outcome);

// A snapshot of every counter and gauge of one server.
struct ServerMetricsSnapshot {
    uint64_t connections_authenticated = 0;
    uint64_t connections_anonymous = 0;
    uint64_t connections_pending = 0;
    uint64_t connections_accepted = 0;
    std::map<std::string, uint64_t> connections_refused;  // by reason
    std::map<std::string, uint64_t> handshakes;           // by outcome
    std::map<std::string, uint64_t> handshake_versions;   // by negotiated version, "1.0" ...
    uint64_t messages_in = 0;
    uint64_t messages_out = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    std::map<std::string, uint64_t> requests_handled;  // by outcome
    LatencyHistogram::Snapshot requests_handled_latency;
    std::map<std::string, uint64_t> requests_sent;  // by outcome
    LatencyHistogram::Snapshot requests_sent_latency;
    uint64_t deferred_requests = 0;
    uint64_t streams_open = 0;
    uint64_t send_queue_bytes = 0;
    uint64_t send_queue_bytes_max = 0;
    uint64_t connections_paused = 0;
    std::map<std::string, uint64_t> closes;  // by the server's close reason
    uint64_t keepalive_timeouts = 0;
    bool draining = false;
    // With a cluster router.
    bool cluster = false;
    bool bus_connected = false;
    uint64_t cluster_nodes = 0;
    std::map<std::string, uint64_t> remote_requests;  // by outcome
    uint64_t router_queue_bytes = 0;
};

// The server's event counters; the gauges are read from its tables when a
// snapshot is taken.
struct ServerCounters {
    std::atomic<uint64_t> accepted{0};
    LabelledCounter<static_cast<std::size_t>(Refusal::COUNT)> refused;
    LabelledCounter<static_cast<std::size_t>(HandshakeOutcome::COUNT)> handshakes;
    LabelledCounter<3> versions;  // V1_0, V1_1, V1_2
    std::atomic<uint64_t> messages_in{0};
    std::atomic<uint64_t> messages_out{0};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    RequestMeter handled;
    RequestMeter sent;
    LabelledCounter<CloseReasons::COUNT> closes;
    std::atomic<uint64_t> keepalive_timeouts{0};
    // A copy of the pending admissions' total, which only the server
    // thread may read.
    std::atomic<uint64_t> pending{0};

    void refuse(Refusal why) { refused.add(static_cast<std::size_t>(why)); }
    void handshake(HandshakeOutcome outcome) { handshakes.add(static_cast<std::size_t>(outcome)); }
    void version(uint16_t negotiated);
    void close(const std::string& reason) { closes.add(CloseReasons::index(reason)); }
    void message_in(std::size_t bytes) {
        messages_in.fetch_add(1, std::memory_order_relaxed);
        bytes_in.fetch_add(bytes, std::memory_order_relaxed);
    }
    void messages_sent(std::size_t count, std::size_t bytes) {
        messages_out.fetch_add(count, std::memory_order_relaxed);
        bytes_out.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Fills the counters' part of `out`.
    void fill(ServerMetricsSnapshot& out) const;
};

// A snapshot of one client.
struct ClientMetricsSnapshot {
    // "connected", "reconnecting" or "disconnected".
    std::string state;
    uint64_t reconnects = 0;
    std::map<std::string, uint64_t> requests;  // by outcome
    LatencyHistogram::Snapshot request_latency;
};

std::map<std::string, uint64_t> outcomes_of(const RequestMeter& meter);

}  // namespace net
}  // namespace Quorvane
