#pragma once
// Shared pieces of the load and fault tests: a server configuration that
// lets hundreds of peers from 127.0.0.1 in, the run length taken from the
// environment, latency percentiles, and an echo service the clients drive.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/payload.hpp"
#include "core/stream.hpp"
#include "net/end_to_end_fixture.hpp"

namespace Quorvane {
namespace stress {

constexpr uint16_t kEchoOp = 0x0B01;    // request: answered with its own text
constexpr uint16_t kAskOp = 0x0B02;     // server-to-client request, echoed by the client
constexpr uint16_t kStreamOp = 0x0B03;  // stream: every chunk echoed, end answered with end

// Every peer of these tests comes from 127.0.0.1, so the per-address
// admission limits are lifted; the per-connection message rate limit stays
// at its default, as a real deployment has it.
inline Config load_config() {
    Config config = Config::with_defaults();
    config.rate_limit.connections_per_minute = 0;
    config.rate_limit.handshake_attempts_per_minute = 0;
    config.connection_limits.max_per_ip = 0;
    return config;
}

// Seconds the long-running load test lasts: QUORVANE_STRESS_SECONDS, else
// `fallback`. Clamped to [1, 3600] so a typo cannot make an endless run.
inline int run_seconds(int fallback) {
    const char* text = std::getenv("QUORVANE_STRESS_SECONDS");
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') {
        return fallback;
    }
    return static_cast<int>(std::clamp<long>(value, 1, 3600));
}

using Millis = std::chrono::duration<double, std::milli>;

// The q-th quantile (0..1) of the samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) {
        return 0.0;
    }
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Echoes every chunk of a stream back and ends its side when the peer ends.
inline void echo_stream(const std::shared_ptr<Stream>& stream) {
    std::weak_ptr<Stream> weak = stream;
    stream->set_data_handler([weak](Bytes data) {
        if (auto s = weak.lock()) {
            s->write(data);
        }
    });
    stream->set_end_handler([weak] {
        if (auto s = weak.lock()) {
            s->end();
        }
    });
}

// Anonymous echo request and stream handlers on `server`.
inline void install_echo_service(net::WsServerWrapper& server) {
    server.register_anon_request_handler(kEchoOp, [](net::connection_hdl, PayloadReader& reader) {
        return PayloadBuilder(kEchoOp).add_param(reader.read_param_bytes()).build();
    });
    server.register_anon_stream_handler(kStreamOp, [](std::shared_ptr<Stream> s) { echo_stream(s); });
}

// True once the server holds no session, stream or pending request.
inline bool server_is_empty(net::WsServerWrapper& server) {
    return server.session_count() == 0 && server.stream_count() == 0 && server.pending_request_count() == 0;
}

}  // namespace stress
}  // namespace Quorvane
