/*
 * Exercises ReconnectPolicy: which connection endings is_final treats as final, how the delay
 * grows, is capped, is shortened by jitter and is held above a floor, and which decision next()
 * returns as attempts are spent and connection_ready() restores them. The helpers build ends and
 * configurations; playback replaces the random source so every jittered delay is exact; delays_of
 * drives next() with a lost connection and checks that each call is a retry numbered one after the
 * last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "net/reconnect_policy.hpp"

using namespace Quorvane;
using namespace Quorvane::net;
using std::chrono::milliseconds;
using Kind = ReconnectPolicy::Decision::Kind;
using Cause = ConnectionEnd::Cause;

namespace {

// Every end built here comes from the server closing the connection, so the cases below differ
// only in close code and reason.
ConnectionEnd closed(uint16_t code, std::string reason) {
    return ConnectionEnd{Cause::closed_by_server, code, std::move(reason)};
}

// A dropped connection with close code 1006 and no reason; the FinalEnds cases show it is never
// final, so delays_of can call next() with it repeatedly.
const ConnectionEnd LOST{Cause::lost, 1006, ""};

// max_attempts defaults to 0, which ZeroAttemptsMeansRetryingForever shows means no limit on
// retries.
ReconnectConfig enabled_config(uint32_t initial_ms, uint32_t max_ms, double factor, double jitter,
                               uint32_t max_attempts = 0) {
    ReconnectConfig config;
    config.enabled = true;
    config.initial_delay_ms = initial_ms;
    config.max_delay_ms = max_ms;
    config.factor = factor;
    config.jitter = jitter;
    config.max_attempts = max_attempts;
    return config;
}

// A random source that plays back the given values in a loop.
ReconnectPolicy::UniformRandom playback(std::vector<double> values) {
    // The index lives in the mutable lambda, so draws cycle: with {0.0, 0.5, 1.0} the fourth draw
    // is 0.0 again.
    std::size_t next = 0;
    return [values, next]() mutable { return values[next++ % values.size()]; };
}

std::vector<int64_t> delays_of(ReconnectPolicy& policy, int count) {
    std::vector<int64_t> delays;
    for (int i = 0; i < count; ++i) {
        // A non-retry decision or a skipped attempt number fails the calling test here, not just
        // its delay comparison.
        const ReconnectPolicy::Decision d = policy.next(LOST);
        EXPECT_EQ(d.kind, Kind::retry);
        EXPECT_EQ(d.attempt, static_cast<uint32_t>(i + 1));
        delays.push_back(d.delay.count());
    }
    return delays;
}

}  // namespace

// ---- Which endings are final ---------------------------------------------------

struct EndCase {
    const char* name;
    ConnectionEnd end;
    bool final_end;
};

class FinalEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(FinalEnds, ClassifiedAsDocumented) {
    EXPECT_EQ(is_final(GetParam().end), GetParam().final_end);
}

// The cases show the close code is read before the reason: 1008 is final unless its reason is
// exactly one of the load or time limits listed ("idle timeout" in lower case stays final), while
// 1001 is never final even with a refusal reason.
INSTANTIATE_TEST_SUITE_P(
    ReconnectPolicy, FinalEnds,
    ::testing::Values(
        // Refusals of this client by policy, and the client refusing the server.
        EndCase{"IdentityRejected", closed(1008, "Identity rejected"), true},
        EndCase{"HandshakeError", closed(1008, "Handshake error"), true},
        EndCase{"UnknownPolicyClose", closed(1008, "Banned"), true},
        EndCase{"PolicyCloseWithoutReason", closed(1008, ""), true},
        EndCase{"ReasonsAreMatchedExactly", closed(1008, "idle timeout"), true},
        EndCase{"WrongServerKey",
                {Cause::handshake_failed, 0, "Server's signature for its ephemeral key is invalid."},
                true},
        EndCase{"CertificateRejected", {Cause::certificate_rejected, 0, "certificate has expired"}, true},
        EndCase{"InvalidUri", {Cause::invalid_uri, 0, "invalid uri"}, true},
        // The server's load and time limits: the client may be admitted later.
        EndCase{"ConnectionRate", closed(1008, "Connection rate limit exceeded"), false},
        EndCase{"MaxConnections", closed(1008, "Max connections reached"), false},
        EndCase{"HandshakeRate", closed(1008, "Handshake rate limit exceeded"), false},
        EndCase{"MessageRate", closed(1008, "Message rate limit exceeded"), false},
        EndCase{"PayloadTooLarge", closed(1008, "Payload too large"), false},
        EndCase{"IdleTimeout", closed(1008, "Idle timeout"), false},
        EndCase{"HandshakeTimeout", closed(1008, "Handshake timeout"), false},
        // Servers going away and networks failing.
        EndCase{"ServerShutdown", closed(1001, "Server shutdown"), false},
        EndCase{"GoingAwayWithAnyReason", closed(1001, "Identity rejected"), false},
        EndCase{"NormalClose", closed(1000, ""), false},
        EndCase{"InternalError", closed(1011, "oops"), false},
        EndCase{"TryAgainLater", closed(1013, ""), false},
        EndCase{"Lost", LOST, false},
        EndCase{"Unreachable", {Cause::unreachable, 0, "Connection refused"}, false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---- Backoff ---------------------------------------------------------------------

TEST(ReconnectBackoff, GrowsByTheFactorUpToTheMaximum) {
    // Jitter is 0, so the draw of 0.7 has no effect: 500 doubles to 16000, and the next step,
    // 32000, is cut to the 30000 maximum.
    ReconnectPolicy policy(enabled_config(500, 30000, 2.0, 0.0), playback({0.7}));
    EXPECT_EQ(delays_of(policy, 9),
              (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(ReconnectBackoff, FractionalFactorRoundsDown) {
    ReconnectPolicy policy(enabled_config(1000, 5000, 1.5, 0.0), playback({0.0}));
    // 1000 times 1.5 gives 1500, 2250 and 3375; the next product, 5062.5, is cut to the 5000
    // maximum.
    EXPECT_EQ(delays_of(policy, 6), (std::vector<int64_t>{1000, 1500, 2250, 3375, 5000, 5000}));
}

struct JitterCase {
    double jitter;
    double draw;
    // Worked as 4000 × (1 − jitter × draw): jitter 0.5 with draw 0.75 gives 4000 × 0.625 = 2500.
    int64_t expected_ms;  // from a base of 4000 ms
};

class Jitter : public ::testing::TestWithParam<JitterCase> {};

TEST_P(Jitter, ShortensTheDelayByUpToItsFraction) {
    ReconnectPolicy policy(enabled_config(4000, 60000, 2.0, GetParam().jitter), playback({GetParam().draw}));
    EXPECT_EQ(policy.next(LOST).delay, milliseconds(GetParam().expected_ms));
}

INSTANTIATE_TEST_SUITE_P(
    ReconnectPolicy, Jitter,
    ::testing::Values(JitterCase{0.5, 0.0, 4000}, JitterCase{0.5, 0.5, 3000}, JitterCase{0.5, 0.75, 2500},
                      JitterCase{1.0, 0.25, 3000}, JitterCase{0.0, 0.9, 4000},
                      // Out-of-range settings and draws are brought into range.
                      JitterCase{3.0, 0.5, 2000}, JitterCase{-1.0, 0.9, 4000},
                      JitterCase{std::nan(""), 0.9, 4000}, JitterCase{0.5, 2.0, 2000},
                      JitterCase{0.5, -1.0, 4000}));

TEST(ReconnectBackoff, EachRetryDrawsAgain) {
    // Initial and maximum are both 1000, so the base stays fixed and only the draws vary: 1000 ×
    // (1 − 0.5 × 0.5) = 750, then 1000 × 0.5 = 500, then the cycle restarts at 1000.
    ReconnectPolicy policy(enabled_config(1000, 1000, 2.0, 0.5), playback({0.0, 0.5, 1.0}));
    EXPECT_EQ(delays_of(policy, 4), (std::vector<int64_t>{1000, 750, 500, 1000}));
}

TEST(ReconnectBackoff, DefaultRandomSourceStaysInsideTheJitterBand) {
    // With a base fixed at 30000 and jitter 0.5, every delay must fall between 30000 × 0.5 and
    // 30000.
    ReconnectPolicy policy(enabled_config(30000, 30000, 2.0, 0.5));
    std::set<int64_t> seen;
    for (int64_t delay : delays_of(policy, 50)) {
        EXPECT_GE(delay, 15000);
        EXPECT_LE(delay, 30000);
        seen.insert(delay);
    }
    EXPECT_GT(seen.size(), 1u) << "every delay was the same: no jitter applied";
}

TEST(ReconnectBackoff, NoDelayIsShorterThanTheFloor) {
    // Zero delays would make a refusing server a busy loop for the client.
    ReconnectPolicy zero(enabled_config(0, 0, 2.0, 1.0), playback({0.99}));
    // A base of 0 with full jitter would give 0 ms; each delay is raised to MIN_DELAY instead.
    for (int64_t delay : delays_of(zero, 5)) EXPECT_EQ(milliseconds(delay), ReconnectPolicy::MIN_DELAY);

    // Half of 150 is below the floor; half of 300 and 600 are not.
    ReconnectPolicy small(enabled_config(150, 10000, 2.0, 1.0), playback({0.5}));
    // The floor applies after jitter: 150 × 0.5 = 75 is raised to 100, while 300 and 600 halve to
    // 150 and 300, both above it.
    EXPECT_EQ(delays_of(small, 3), (std::vector<int64_t>{100, 150, 300}));
}

struct BaseCase {
    const char* name;
    ReconnectConfig config;
    uint32_t attempt;
    int64_t expected_ms;
};

class BaseDelay : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseDelay, IsBoundedWhateverTheSettings) {
    // base_delay is const and takes no draw, so it shows the delay for a given attempt before
    // jitter and without advancing the policy.
    const ReconnectPolicy policy(GetParam().config, playback({0.0}));
    EXPECT_EQ(policy.base_delay(GetParam().attempt), milliseconds(GetParam().expected_ms));
}

// The maximum wins over a larger initial delay; a factor below 1 or NaN keeps the initial delay at
// any attempt; huge or infinite factors stop at the maximum; the last uint32 attempt with factor 2
// stays at the uint32 maximum without wrapping; a zero initial delay stays at the 100 ms floor
// even at that attempt.
INSTANTIATE_TEST_SUITE_P(
    ReconnectPolicy, BaseDelay,
    ::testing::Values(
        BaseCase{"FirstAttemptIsTheInitialDelay", enabled_config(700, 9000, 3.0, 0), 1, 700},
        BaseCase{"MaximumBelowInitial", enabled_config(5000, 2000, 2.0, 0), 1, 2000},
        BaseCase{"FactorBelowOneKeepsTheDelay", enabled_config(800, 9000, 0.5, 0), 5, 800},
        BaseCase{"NaNFactorKeepsTheDelay", enabled_config(800, 9000, std::nan(""), 0), 5, 800},
        BaseCase{"HugeFactorHitsTheMaximum", enabled_config(800, 9000, 1e300, 0), 3, 9000},
        BaseCase{"InfiniteFactorHitsTheMaximum",
                 enabled_config(800, 9000, std::numeric_limits<double>::infinity(), 0), 2, 9000},
        BaseCase{"LastAttemptDoesNotOverflow", enabled_config(4000000000u, 4294967295u, 2.0, 0),
                 4294967295u, 4294967295},
        BaseCase{"ZeroInitialStaysAtTheFloor", enabled_config(0, 9000, 2.0, 0), 4294967295u, 100}),
    [](const ::testing::TestParamInfo<BaseCase>& info) { return std::string(info.param.name); });

// ---- Decisions -------------------------------------------------------------------

TEST(ReconnectDecision, DisabledNeverRetries) {
    ReconnectConfig config = enabled_config(100, 1000, 2.0, 0);
    config.enabled = false;
    // Disabling is checked before the end is classified: a lost connection and a server shutdown,
    // both retried when enabled, get disabled here.
    ReconnectPolicy policy(config, playback({0.0}));
    EXPECT_EQ(policy.next(LOST).kind, Kind::disabled);
    EXPECT_EQ(policy.next(closed(1001, "Server shutdown")).kind, Kind::disabled);
}

TEST(ReconnectDecision, DefaultConfigurationIsDisabled) {
    // Built without a random source, and a value-initialized ReconnectConfig does not enable
    // reconnecting.
    ReconnectPolicy policy(ReconnectConfig{});
    EXPECT_EQ(policy.next(LOST).kind, Kind::disabled);
}

TEST(ReconnectDecision, FinalEndStopsAndSpendsNoAttempt) {
    ReconnectPolicy policy(enabled_config(100, 1000, 2.0, 0, 2), playback({0.0}));
    // A final end takes none of the two attempts, so the next lost connection is still attempt 1
    // with the initial 100 ms delay.
    EXPECT_EQ(policy.next(closed(1008, "Identity rejected")).kind, Kind::final_end);
    const ReconnectPolicy::Decision d = policy.next(LOST);
    EXPECT_EQ(d.kind, Kind::retry);
    EXPECT_EQ(d.attempt, 1u);
    EXPECT_EQ(d.delay, milliseconds(100));
}

TEST(ReconnectDecision, AttemptBudgetEndsRetriesUntilAConnectionIsReady) {
    ReconnectPolicy policy(enabled_config(100, 10000, 2.0, 0, 3), playback({0.0}));
    EXPECT_EQ(delays_of(policy, 3), (std::vector<int64_t>{100, 200, 400}));
    EXPECT_EQ(policy.next(LOST).kind, Kind::attempts_exhausted);
    // Once the three attempts are spent, every end gets attempts_exhausted, even one that would
    // otherwise be retried, until connection_ready() is called.
    EXPECT_EQ(policy.next(closed(1001, "Server shutdown")).kind, Kind::attempts_exhausted);

    // A ready connection restores the budget and the first delay.
    policy.connection_ready();
    EXPECT_EQ(delays_of(policy, 3), (std::vector<int64_t>{100, 200, 400}));
}

TEST(ReconnectDecision, ReadyConnectionRestartsTheBackoff) {
    ReconnectPolicy policy(enabled_config(100, 10000, 2.0, 0), playback({0.0}));
    EXPECT_EQ(delays_of(policy, 4), (std::vector<int64_t>{100, 200, 400, 800}));
    // connection_ready() resets the attempt count to 1 as well as the delay to the initial value.
    policy.connection_ready();
    EXPECT_EQ(delays_of(policy, 2), (std::vector<int64_t>{100, 200}));
}

TEST(ReconnectDecision, ZeroAttemptsMeansRetryingForever) {
    ReconnectPolicy policy(enabled_config(100, 2000, 2.0, 0, 0), playback({0.0}));
    ReconnectPolicy::Decision d;
    // Ten thousand retries with no limit: the attempt count keeps rising while the delay stays at
    // the 2000 ms maximum.
    for (int i = 0; i < 10000; ++i) d = policy.next(LOST);
    EXPECT_EQ(d.kind, Kind::retry);
    EXPECT_EQ(d.attempt, 10000u);
    EXPECT_EQ(d.delay, milliseconds(2000));
}
