/*
 * Tests RateLimiter's three mechanisms: per-address sliding windows for connection and handshake
 * attempts, per-connection token buckets for messages, and counts of registered active connections
 * per address and in total. A ManualClock is handed to the limiter so time moves only when a test
 * advances it, which makes window edges and refill amounts exact to the millisecond. Parameterised
 * suites run one set of assertions against both attempt windows through member pointers, and check
 * a table of per-address and total caps. Registration ids, the active total and cleanup of tracked
 * addresses are also checked under concurrent use from several threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rate_limiter.hpp"

using namespace Quorvane;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A clock that only moves when the test says so; copies share the same time.
class ManualClock {
public:
    // The time lives behind a shared_ptr, so the copy passed into RateLimiter sees every advance
    // made through the test's copy. It starts one hour past the clock's zero point.
    ManualClock() : now_(std::make_shared<steady_clock::time_point>(steady_clock::time_point() +
                                                                      std::chrono::hours(1))) {}
    steady_clock::time_point operator()() const { return *now_; }
    void advance(milliseconds by) { *now_ += by; }
    void advance_us(int64_t us) { *now_ += std::chrono::microseconds(us); }

private:
    std::shared_ptr<steady_clock::time_point> now_;
};

// Sets only the two message-bucket fields; every other RateLimitConfig field keeps its default.
RateLimitConfig rates(uint32_t per_second, uint32_t burst) {
    RateLimitConfig config;
    config.messages_per_second = per_second;
    config.burst_size = burst;
    return config;
}

}  // namespace

// ---- SlidingWindow -------------------------------------------------------

TEST(SlidingWindow, CountsEntriesInsideTheWindowIncludingItsOldestEdge) {
    RateLimiter::SlidingWindow window;
    for (int64_t t : {100, 200, 300, 400}) window.add(t);
    // With now 400 and window 200 the edge is 400 - 200 = 200, so 200, 300 and 400 count. At 401
    // the edge moves to 201 and only 300 and 400 remain.
    EXPECT_EQ(window.count_last(400, 200), 3u);  // 200 sits exactly on the edge
    EXPECT_EQ(window.count_last(401, 200), 2u);
    EXPECT_EQ(window.count_last(10000, 200), 0u);
    EXPECT_EQ(window.count_last(400, 0), 0u);  // a zero window counts nothing
}

TEST(SlidingWindow, CountingStopsAtTheFirstOldEntryFromTheNewestEnd) {
    // Only the newest entries are visited: anything behind an old entry is
    // not looked at, even if it would match.
    RateLimiter::SlidingWindow window;
    for (int64_t t : {1000, 0, 1000}) window.add(t);
    // Walking back from the newest entry, 1000 counts, 0 is older than 990 and ends the walk, so
    // the first 1000 is never reached.
    EXPECT_EQ(window.count_last(1000, 10), 1u);
}

TEST(SlidingWindow, CleanDropsOnlyOldEntriesFromTheFront) {
    RateLimiter::SlidingWindow window;
    for (int64_t t : {100, 200, 300}) window.add(t);
    // The edge is 200, so only 100 goes; 200 on the edge stays. A zero window then clears every
    // entry.
    window.clean(400, 200);
    EXPECT_EQ(window.timestamps, (std::vector<int64_t>{200, 300}));
    window.clean(400, 0);
    EXPECT_TRUE(window.timestamps.empty());
}

// ---- Connection and handshake windows ------------------------------------

// Both per-address windows behave alike; each row names one of them.
struct WindowCase {
    const char* name;
    // Pointer to the config field holding this window's per-minute limit; check and record point
    // at the matching RateLimiter methods.
    uint32_t RateLimitConfig::*limit;
    bool (RateLimiter::*check)(const std::string&);
    void (RateLimiter::*record)(const std::string&);
};

class AddressWindow : public ::testing::TestWithParam<WindowCase> {
protected:
    std::unique_ptr<RateLimiter> limiter(uint32_t per_minute, bool enabled = true) {
        RateLimitConfig config;
        config.enabled = enabled;
        // Only the selected window's limit is set, so the other window keeps its default.
        config.*GetParam().limit = per_minute;
        return std::make_unique<RateLimiter>(config, ConnectionLimitConfig(), clock);
    }
    bool check(RateLimiter& l, const std::string& ip) { return (l.*GetParam().check)(ip); }
    void record(RateLimiter& l, const std::string& ip) { (l.*GetParam().record)(ip); }

    ManualClock clock;
};

TEST_P(AddressWindow, RefusesAnAddressAtItsLimitUntilTheOldestAttemptAges) {
    auto l = limiter(3);
    record(*l, "10.0.0.1");
    // Attempts land at 0 s and 10 s; the check after them sees 2 of the 3 allowed.
    clock.advance(milliseconds(10000));
    record(*l, "10.0.0.1");
    EXPECT_TRUE(check(*l, "10.0.0.1"));
    record(*l, "10.0.0.1");
    EXPECT_FALSE(check(*l, "10.0.0.1"));
    EXPECT_TRUE(check(*l, "10.0.0.2"));

    // The first attempt is exactly 60 s old: still inside the window.
    clock.advance(milliseconds(50000));
    EXPECT_FALSE(check(*l, "10.0.0.1"));
    // One more millisecond puts the attempt at 0 s outside the 60 s window, leaving the two at 10
    // s, below the limit of 3. Recording again brings the count back to 3.
    clock.advance(milliseconds(1));
    EXPECT_TRUE(check(*l, "10.0.0.1"));
    record(*l, "10.0.0.1");
    EXPECT_FALSE(check(*l, "10.0.0.1"));
}

// A limit of 0 is treated as no limit, and a disabled limiter ignores its limit of 1.
TEST_P(AddressWindow, ZeroLimitOrDisabledLimiterAlwaysAllows) {
    auto unlimited = limiter(0);
    auto disabled = limiter(1, false);
    for (int i = 0; i < 5; ++i) {
        record(*unlimited, "a");
        record(*disabled, "a");
    }
    EXPECT_TRUE(check(*unlimited, "a"));
    EXPECT_TRUE(check(*disabled, "a"));
    // A disabled limiter keeps no per-address state at all.
    EXPECT_EQ(disabled->tracked_addresses(), 0u);
}

TEST_P(AddressWindow, CleanupForgetsAnAddressOnceItsAttemptsAreOld) {
    auto l = limiter(5);
    EXPECT_TRUE(check(*l, "fresh"));  // a first check already creates state
    record(*l, "busy");
    EXPECT_EQ(l->tracked_addresses(), 2u);
    // Cleanup drops "fresh" because it has no attempts. "busy" stays because its attempt is still
    // inside the window.
    l->cleanup();
    EXPECT_EQ(l->tracked_addresses(), 1u);  // "fresh" had no attempts

    clock.advance(milliseconds(60000));
    l->cleanup();
    EXPECT_EQ(l->tracked_addresses(), 1u);  // exactly 60 s old is still kept
    // Past 60 s the single attempt of "busy" ages out, so cleanup forgets it too.
    clock.advance(milliseconds(1));
    l->cleanup();
    EXPECT_EQ(l->tracked_addresses(), 0u);
}

// Each row's name becomes its test name suffix, so failures say which window broke.
INSTANTIATE_TEST_SUITE_P(
    RateLimiter, AddressWindow,
    ::testing::Values(WindowCase{"connections", &RateLimitConfig::connections_per_minute,
                                 &RateLimiter::check_connection_rate,
                                 &RateLimiter::record_connection},
                      WindowCase{"handshakes", &RateLimitConfig::handshake_attempts_per_minute,
                                 &RateLimiter::check_handshake_rate,
                                 &RateLimiter::record_handshake}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// One recorded connection fills the connection window of "a", yet its handshake window is still
// empty.
TEST(RateLimiterWindows, ConnectionAndHandshakeWindowsAreSeparate) {
    ManualClock clock;
    RateLimitConfig config;
    config.connections_per_minute = 1;
    config.handshake_attempts_per_minute = 1;
    RateLimiter l(config, ConnectionLimitConfig(), clock);
    l.record_connection("a");
    EXPECT_FALSE(l.check_connection_rate("a"));
    EXPECT_TRUE(l.check_handshake_rate("a"));
}

// ---- Message token buckets -----------------------------------------------

class MessageBucket : public ::testing::Test {
protected:
    // The limiter keeps a copy of clock, which shares the fixture's time.
    RateLimiter make(uint32_t per_second, uint32_t burst) {
        return RateLimiter(rates(per_second, burst), ConnectionLimitConfig(), clock);
    }
    ManualClock clock;
};

// Capacity is 200 and the bucket starts full: checks take nothing, each record takes one token.
TEST_F(MessageBucket, FirstMessageComesFromAFullBucket) {
    RateLimiter l = make(100, 200);
    EXPECT_TRUE(l.check_message_rate(7));  // nothing recorded yet
    for (int i = 0; i < 199; ++i) l.record_message(7);
    EXPECT_TRUE(l.check_message_rate(7));  // one token left
    l.record_message(7);
    EXPECT_FALSE(l.check_message_rate(7));
    clock.advance(milliseconds(10));  // 100/s earns one token in 10 ms
    EXPECT_TRUE(l.check_message_rate(7));
}

// At 1 token per second, 999 ms earns 0.999 of a token, not enough; 1000 ms earns exactly one.
TEST_F(MessageBucket, SingleTokenBucketRefillsAfterOneSecond) {
    RateLimiter l = make(1, 1);
    l.record_message(1);
    EXPECT_FALSE(l.check_message_rate(1));
    clock.advance(milliseconds(999));
    EXPECT_FALSE(l.check_message_rate(1));
    clock.advance(milliseconds(1));
    EXPECT_TRUE(l.check_message_rate(1));
}

// With burst 0 the capacity is the rate, 5: four records leave 1 token, the fifth leaves 0.
TEST_F(MessageBucket, ZeroBurstMeansCapacityEqualsRate) {
    RateLimiter l = make(5, 0);
    for (int i = 0; i < 4; ++i) l.record_message(1);
    EXPECT_TRUE(l.check_message_rate(1));
    l.record_message(1);
    EXPECT_FALSE(l.check_message_rate(1));
}

// An hour at 10 per second would earn 36000 tokens, but the bucket stops at 10, so ten records
// empty it again.
TEST_F(MessageBucket, RefillNeverExceedsCapacity) {
    RateLimiter l = make(10, 10);
    for (int i = 0; i < 10; ++i) l.record_message(1);
    clock.advance(milliseconds(3600000));
    EXPECT_TRUE(l.check_message_rate(1));
    for (int i = 0; i < 10; ++i) l.record_message(1);
    EXPECT_FALSE(l.check_message_rate(1));
}

TEST_F(MessageBucket, CheckRefillsButNeverTakesAToken) {
    RateLimiter l = make(1, 2);
    l.record_message(1);  // 1 token left
    // Ten checks leave the single token in place, so the next record can still take it.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.check_message_rate(1));
    l.record_message(1);
    EXPECT_FALSE(l.check_message_rate(1));
}

TEST_F(MessageBucket, RecordOnAnEmptyBucketKeepsTheFractionEarned) {
    RateLimiter l = make(1, 1);
    l.record_message(1);  // 0 tokens
    clock.advance(milliseconds(500));
    l.record_message(1);  // 0.5 tokens: below one, nothing is taken
    // The half token earned before the second record is kept. Another 500 ms brings it to exactly
    // one token.
    clock.advance(milliseconds(500));
    EXPECT_TRUE(l.check_message_rate(1));
}

TEST_F(MessageBucket, BucketsArePerConnection) {
    RateLimiter l = make(1, 1);
    l.record_message(1);
    EXPECT_FALSE(l.check_message_rate(1));
    // Connection 2 has never recorded a message, so its bucket is still full.
    EXPECT_TRUE(l.check_message_rate(2));
}

TEST_F(MessageBucket, ZeroRateOrDisabledLimiterAlwaysAllows) {
    // A rate of 0 is treated as no limit.
    RateLimiter unlimited = make(0, 0);
    RateLimitConfig off = rates(1, 1);
    off.enabled = false;
    RateLimiter disabled(off, ConnectionLimitConfig(), clock);
    for (int i = 0; i < 5; ++i) {
        unlimited.record_message(1);
        disabled.record_message(1);
    }
    EXPECT_TRUE(unlimited.check_message_rate(1));
    EXPECT_TRUE(disabled.check_message_rate(1));
}

TEST_F(MessageBucket, UnregisterDropsTheBucket) {
    RateLimiter l = make(1, 1);
    const uint64_t id = l.register_connection("a");
    l.record_message(id);
    EXPECT_FALSE(l.check_message_rate(id));
    l.unregister_connection(id, "a");
    // With its bucket dropped, the id is answered as a new connection with a full bucket.
    EXPECT_TRUE(l.check_message_rate(id));
}

// ---- Registration and active connections ---------------------------------

TEST(RateLimiterRegistration, IdsCountUpAndAreNeverReusedEvenWhenDisabled) {
    RateLimitConfig config;
    config.enabled = false;
    RateLimiter l(config);
    // Ids start at 0 and count up across addresses. The active total is kept even with rate
    // limiting disabled.
    EXPECT_EQ(l.register_connection("a"), 0u);
    EXPECT_EQ(l.register_connection("a"), 1u);
    EXPECT_EQ(l.register_connection("b"), 2u);
    EXPECT_EQ(l.active_total(), 3u);
    l.unregister_connection(1, "a");
    EXPECT_EQ(l.active_total(), 2u);
    // Releasing id 1 does not free it for reuse; the next id is 3.
    EXPECT_EQ(l.register_connection("a"), 3u);
}

TEST(RateLimiterRegistration, UnregisterWithAnUnknownAddressStillReleasesTheConnection) {
    ManualClock clock;
    ConnectionLimitConfig limits;
    limits.max_per_ip = 1;
    RateLimiter l(rates(1, 1), limits, clock);
    const uint64_t id = l.register_connection("a");
    l.record_message(id);
    // The bucket is dropped by id and the total drops, but the per-address count of "a" stays at
    // 1. With max_per_ip 1, "a" is still refused.
    l.unregister_connection(id, "elsewhere");
    EXPECT_EQ(l.active_total(), 0u);
    EXPECT_TRUE(l.check_message_rate(id));        // bucket gone
    EXPECT_FALSE(l.check_active_connections("a"));  // "a" still counts its slot
}

TEST(RateLimiterRegistration, ExtraUnregisterDoesNotWrapTheTotal) {
    RateLimiter l{RateLimitConfig()};
    // Releasing with the total at 0 leaves it at 0 rather than wrapping the unsigned count, so one
    // registration then reads 1.
    l.unregister_connection(42, "a");
    EXPECT_EQ(l.active_total(), 0u);
    l.register_connection("a");
    EXPECT_EQ(l.active_total(), 1u);
}

TEST(RateLimiterRegistration, CleanupKeepsAddressesWithActiveConnections) {
    ManualClock clock;
    RateLimiter l(RateLimitConfig(), ConnectionLimitConfig(), clock);
    const uint64_t id = l.register_connection("a");
    // Two minutes without attempts would age out any window, but the open connection keeps "a"
    // tracked until it is released.
    clock.advance(milliseconds(120000));
    l.cleanup();
    EXPECT_EQ(l.tracked_addresses(), 1u);
    l.unregister_connection(id, "a");
    l.cleanup();
    EXPECT_EQ(l.tracked_addresses(), 0u);
}

TEST(RateLimiterRegistration, ConcurrentRegistrationsGetDistinctIds) {
    RateLimiter l{RateLimitConfig()};
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread also records messages and checks its window, so registration runs alongside
        // other updates of shared state.
        threads.emplace_back([&l, &ids, t] {
            const std::string ip = "10.0.0." + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(l.register_connection(ip));
                l.record_message(ids[t].back());
                l.check_connection_rate(ip);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<uint64_t> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    // 2000 distinct ids whose largest is 1999 can only be exactly 0 to 1999, with no gaps and no
    // duplicates.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*distinct.rbegin(), static_cast<uint64_t>(kThreads * kPerThread - 1));
    EXPECT_EQ(l.active_total(), static_cast<uint32_t>(kThreads * kPerThread));

    // Joined std::thread objects must be removed before the vector is filled again.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&l, &ids, t] {
            for (uint64_t id : ids[t]) l.unregister_connection(id, "10.0.0." + std::to_string(t));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(l.active_total(), 0u);
    // With every connection released and the windows still young, cleanup removes every address
    // anyway, so active connections and window entries both count only while present.
    l.cleanup();
    EXPECT_EQ(l.tracked_addresses(), 0u);
}

// check_active_connections answers "may this address open one more
// connection?" against max_per_ip and max_total.
struct ActiveCase {
    const char* name;
    bool rate_enabled;
    bool limits_enabled;
    uint32_t max_per_ip;
    uint32_t max_total;
    bool a_allowed;  // "a" holds two connections, "b" one
    bool c_allowed;  // "c" holds none
};

class ActiveConnections : public ::testing::TestWithParam<ActiveCase> {};

TEST_P(ActiveConnections, AppliesPerAddressAndTotalCaps) {
    const ActiveCase& c = GetParam();
    RateLimitConfig rate;
    rate.enabled = c.rate_enabled;
    ConnectionLimitConfig limits;
    limits.enabled = c.limits_enabled;
    limits.max_per_ip = c.max_per_ip;
    limits.max_total = c.max_total;
    // No clock is passed here; only connection counts are checked, so time does not matter.
    RateLimiter l(rate, limits);
    l.register_connection("a");
    l.register_connection("a");
    l.register_connection("b");
    EXPECT_EQ(l.check_active_connections("a"), c.a_allowed);
    EXPECT_EQ(l.check_active_connections("c"), c.c_allowed);
}

// "a" holds 2, "b" 1, total 3. With max_per_ip 2, "a" is at its cap while "c" at 0 may connect.
// With max_total 3 the total is full for every address. With caps 3 and 4, 2 < 3 and 3 < 4 allow
// both. Zero caps and either disabled flag allow everyone.
INSTANTIATE_TEST_SUITE_P(
    RateLimiter, ActiveConnections,
    ::testing::Values(ActiveCase{"UnderBothCaps", true, true, 3, 4, true, true},
                      ActiveCase{"PerAddressCapReached", true, true, 2, 10, false, true},
                      ActiveCase{"TotalCapReached", true, true, 10, 3, false, false},
                      ActiveCase{"ZeroMeansNoCap", true, true, 0, 0, true, true},
                      ActiveCase{"LimitsDisabled", true, false, 1, 1, true, true},
                      ActiveCase{"RateLimitingDisabled", false, true, 1, 1, true, true}),
    [](const ::testing::TestParamInfo<ActiveCase>& info) { return std::string(info.param.name); });

TEST(RateLimiterActive, ReleasingAConnectionFreesItsSlot) {
    ConnectionLimitConfig limits;
    limits.max_per_ip = 1;
    RateLimiter l(RateLimitConfig(), limits);
    // With max_per_ip 1, one open connection fills the address; releasing it frees the slot.
    const uint64_t id = l.register_connection("a");
    EXPECT_FALSE(l.check_active_connections("a"));
    l.unregister_connection(id, "a");
    EXPECT_TRUE(l.check_active_connections("a"));
}

TEST(RateLimiterActive, DefaultSettingsAllowAFreshAddress) {
    RateLimiter l{RateLimitConfig()};
    EXPECT_TRUE(l.check_active_connections("a"));
}
