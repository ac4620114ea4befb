// Cost of the admission checks the server makes on every connection and
// every message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/rate_limiter.hpp"

using namespace Quorvane;

namespace {

// A clock the benchmark moves by hand, so the windows hold exactly what the
// benchmark put there.
struct SharedClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
    std::chrono::steady_clock::time_point operator()() const { return *now; }
};

}  // namespace

// Per data message: check, then record, on one connection.
static void BM_MessageCheckAndRecord(benchmark::State& state) {
    RateLimitConfig config;
    config.messages_per_second = 1000000;
    config.burst_size = 1000000;
    RateLimiter limiter(config);
    const uint64_t id = limiter.register_connection("10.0.0.1");
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.check_message_rate(id));
        limiter.record_message(id);
    }
}
BENCHMARK(BM_MessageCheckAndRecord);

// A connection check behind an address whose window holds range(0) attempts
// older than a minute (no sweep yet): the walk stops at the first old entry,
// so the cost should not grow with that history.
static void BM_ConnectionCheckWithOldHistory(benchmark::State& state) {
    SharedClock clock;
    RateLimitConfig config;
    config.connections_per_minute = 30;
    RateLimiter limiter(config, ConnectionLimitConfig(), clock);
    for (int64_t i = 0; i < state.range(0); ++i) limiter.record_connection("10.0.0.1");
    *clock.now += std::chrono::minutes(2);
    for (int i = 0; i < 5; ++i) limiter.record_connection("10.0.0.1");
    for (auto _ : state) benchmark::DoNotOptimize(limiter.check_connection_rate("10.0.0.1"));
}
BENCHMARK(BM_ConnectionCheckWithOldHistory)->Arg(10)->Arg(1000)->Arg(100000);

// A periodic sweep over many idle addresses, each with one expired attempt.
static void BM_CleanupManyAddresses(benchmark::State& state) {
    SharedClock clock;
    RateLimiter limiter(RateLimitConfig(), ConnectionLimitConfig(), clock);
    for (auto _ : state) {
        state.PauseTiming();
        for (int64_t i = 0; i < state.range(0); ++i) limiter.record_connection(std::to_string(i));
        *clock.now += std::chrono::minutes(2);
        state.ResumeTiming();
        limiter.cleanup();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CleanupManyAddresses)->Arg(1000)->Arg(10000);

BENCHMARK_MAIN();
