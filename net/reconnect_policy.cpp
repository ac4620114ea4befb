#include "net/reconnect_policy.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>
#include <utility>

namespace Quorvane {
namespace net {

namespace {

constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;

// The server's 1008 closes that come from its load and time limits: the same
// client may well be admitted a little later.
constexpr std::string_view TRANSIENT_REFUSALS[] = {
    "Connection rate limit exceeded", "Max connections reached", "Handshake rate limit exceeded",
    "Message rate limit exceeded",    "Payload too large",       "Idle timeout",
    "Handshake timeout",
};

ReconnectConfig normalised(ReconnectConfig config) {
    // Comparisons with NaN are false, so NaN ends up at the safe end too.
    if (!(config.factor >= 1.0)) config.factor = 1.0;
    if (!(config.jitter >= 0.0)) config.jitter = 0.0;
    if (config.jitter > 1.0) config.jitter = 1.0;
    return config;
}

ReconnectPolicy::UniformRandom system_random() {
    std::mt19937_64 engine{std::random_device{}()};
    return [engine]() mutable { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); };
}

std::chrono::milliseconds at_least_min(double ms) {
    const auto whole = std::chrono::milliseconds(static_cast<int64_t>(ms));
    return std::max(whole, ReconnectPolicy::MIN_DELAY);
}

}  // namespace

bool is_final(const ConnectionEnd& end) {
    switch (end.cause) {
    case ConnectionEnd::Cause::closed_by_server:
        if (end.close_code != CLOSE_POLICY_VIOLATION) return false;
        return std::find(std::begin(TRANSIENT_REFUSALS), std::end(TRANSIENT_REFUSALS),
                         end.close_reason) == std::end(TRANSIENT_REFUSALS);
    case ConnectionEnd::Cause::lost:
    case ConnectionEnd::Cause::unreachable:
        return false;
    case ConnectionEnd::Cause::handshake_failed:
    case ConnectionEnd::Cause::certificate_rejected:
    case ConnectionEnd::Cause::invalid_uri:
        return true;
    }
    return true;  // not reached: every cause is listed above
}

ReconnectPolicy::ReconnectPolicy(const ReconnectConfig& config)
    : ReconnectPolicy(config, system_random()) {}

ReconnectPolicy::ReconnectPolicy(const ReconnectConfig& config, UniformRandom random)
    : config(normalised(config)), random(std::move(random)) {}

std::chrono::milliseconds ReconnectPolicy::base_delay(uint32_t attempt) const {
    const double cap = config.max_delay_ms;
    double delay = config.initial_delay_ms;
    // A zero first delay stays zero (before the floor) instead of 0 × ∞.
    if (delay > 0 && attempt > 1) delay *= std::pow(config.factor, static_cast<double>(attempt - 1));
    return at_least_min(std::min(delay, cap));
}

ReconnectPolicy::Decision ReconnectPolicy::next(const ConnectionEnd& end) {
    Decision decision;
    if (!config.enabled) return decision;
    if (is_final(end)) {
        decision.kind = Decision::Kind::final_end;
        return decision;
    }
    if (config.max_attempts != 0 && attempts >= config.max_attempts) {
        decision.kind = Decision::Kind::attempts_exhausted;
        return decision;
    }
    ++attempts;
    // Jitter only ever shortens a delay, so max_delay_ms stays a hard bound.
    const double draw = std::clamp(random(), 0.0, 1.0);
    const double base = static_cast<double>(base_delay(attempts).count());
    decision.kind = Decision::Kind::retry;
    decision.attempt = attempts;
    decision.delay = at_least_min(base * (1.0 - config.jitter * draw));
    return decision;
}

void ReconnectPolicy::connection_ready() { attempts = 0; }

}  // namespace net
}  // namespace Quorvane
