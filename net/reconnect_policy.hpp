#pragma once
// Whether and when a client whose connection ended tries again: which endings
// are final, the exponential backoff with jitter, and the attempt budget.
// Pure logic without sockets or timers, so the client's reconnect loop and
// the tests share one definition of the rule.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/config.hpp"

namespace Quorvane {
namespace net {

// How a connection, or an attempt at one, ended.
struct ConnectionEnd {
    enum class Cause {
        closed_by_server,      // a close frame arrived: close_code and close_reason say why
        lost,                  // an open connection dropped without a close (reset, no pong)
        unreachable,           // nothing came up: name lookup, refused, timed out, opening failed
        handshake_failed,      // the server's hello did not verify or offered no common version
        certificate_rejected,  // the server's TLS certificate did not verify
        invalid_uri,           // the URI cannot be connected to at all
    };
    Cause cause = Cause::lost;
    uint16_t close_code = 0;
    std::string close_reason;  // the server's reason, or the local error text
};

// True when trying again cannot help: the server refused this client by
// policy ("Identity rejected", "Handshake error", or any 1008 close whose
// reason is not one of the server's load or time limits), or the client
// refuses the server (its key, its version or its certificate), or the URI is
// unusable. Everything else (server shutdown, rate and connection limits,
// idle and handshake timeouts, lost or unreachable servers) is transient.
bool is_final(const ConnectionEnd& end);

class ReconnectPolicy {
public:
    // Uniformly distributed in [0, 1); injected so that tests are deterministic.
    using UniformRandom = std::function<double()>;

    // No retry comes sooner than this, whatever the configuration says, so a
    // zero delay cannot turn a refusing server into a busy loop.
    static constexpr std::chrono::milliseconds MIN_DELAY{100};

    struct Decision {
        enum class Kind {
            retry,               // connect again after `delay`
            disabled,            // reconnecting is not configured
            final_end,           // is_final(end): retrying cannot help
            attempts_exhausted,  // max_attempts retries since the last ready connection
        };
        Kind kind = Kind::disabled;
        uint32_t attempt = 0;  // retry: its number since the last ready connection, from 1
        std::chrono::milliseconds delay{0};
    };

    explicit ReconnectPolicy(const ReconnectConfig& config);
    ReconnectPolicy(const ReconnectConfig& config, UniformRandom random);

    // Called whenever a connection or an attempt ends.
    Decision next(const ConnectionEnd& end);
    // Called when a connection becomes ready: the next loss starts again from
    // the first delay with the whole attempt budget.
    void connection_ready();

    // The delay before retry `attempt` (from 1) without jitter:
    // initial_delay_ms × factor^(attempt − 1), at most max_delay_ms, at least MIN_DELAY.
    std::chrono::milliseconds base_delay(uint32_t attempt) const;

private:
    ReconnectConfig config;  // factor and jitter normalised into their ranges
    UniformRandom random;
    uint32_t attempts = 0;  // retries since the last ready connection
};

}  // namespace net
}  // namespace Quorvane
