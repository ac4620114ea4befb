#pragma once
// Every tunable of the library in one plain, copyable record, with the
// defaults of each group and a loader for a small line-oriented YAML file.
#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {

// Admission control applied by the server's RateLimiter.
struct RateLimitConfig {
    bool enabled = true;
    uint32_t messages_per_second = 100;           // bucket refill rate; 0 = no message limit
    uint32_t burst_size = 200;                    // bucket capacity; 0 = messages_per_second
    uint32_t handshake_attempts_per_minute = 10;  // per address; 0 = unchecked
    uint32_t connections_per_minute = 30;         // per address; 0 = unchecked

    static RateLimitConfig defaults() { return RateLimitConfig(); }
};

// Caps on simultaneous connections.
struct ConnectionLimitConfig {
    bool enabled = true;
    uint32_t max_per_ip = 10;
    uint32_t max_total = 1000;  // 0 = no cap
    // Connections accepted at TCP (TLS included) that have not finished the
    // protocol handshake, in total and per address; one over either bound is
    // closed at once. The total never exceeds a quarter of the process's
    // descriptor limit. 0 = no bound of its own.
    uint32_t max_pending_total = 512;
    uint32_t max_pending_per_ip = 64;

    static ConnectionLimitConfig defaults() { return ConnectionLimitConfig(); }
};

// Size limits on incoming (and, on the client, outgoing) messages.
struct MessageLimitConfig {
    bool enabled = true;
    uint32_t max_ws_frame_size = 1048576;    // 0 = transport default
    uint32_t max_decrypted_payload = 65535;  // 0 = no limit
    // Bytes sealed for one connection and not yet written to its socket
    // (queued here or in the WebSocket library). Past it the server stops
    // reading from the connection, and a client's sends wait; past twice it
    // the server closes the connection. 0 = no limit.
    uint32_t max_send_buffer = 4194304;
    // How long a connection may stay above max_send_buffer: the server then
    // closes it, and a client's send waits at most this long. 0 = the server
    // never closes for it and client sends do not wait.
    uint32_t send_stall_ms = 30000;
    // Streams one connection may hold that its peer started; a start past it
    // is answered with a cancel for that stream. 0 = no limit.
    uint32_t max_streams = 1024;
    // Requests per connection taken by a deferred handler and not yet
    // answered; further ones are dropped (the peer's time limit ends them).
    uint32_t max_deferred_requests = 1024;  // 0 = no limit

    static MessageLimitConfig defaults() { return MessageLimitConfig(); }
};

// Time limits, all in milliseconds.
struct TimeoutConfig {
    bool enabled = true;
    uint32_t handshake_ms = 10000;  // 0 = no limit
    uint32_t idle_ms = 300000;
    uint32_t check_interval_ms = 5000;
    uint32_t request_ms = 30000;  // 0 = no limit

    static TimeoutConfig defaults() { return TimeoutConfig(); }
};

// Automatic reconnection of a client whose connection ended. Delays grow
// from initial_delay_ms by `factor` per attempt up to max_delay_ms; `jitter`
// (0 to 1) shortens each delay by a random fraction of up to that much, so
// many clients cut off together do not return together.
struct ReconnectConfig {
    bool enabled = false;
    uint32_t initial_delay_ms = 500;
    uint32_t max_delay_ms = 30000;
    double factor = 2.0;        // values below 1 count as 1
    uint32_t max_attempts = 0;  // attempts after each loss; 0 = no end
    double jitter = 0.5;

    static ReconnectConfig defaults() { return ReconnectConfig(); }
};

// WebSocket pings every ping_interval_ms on each open connection (while the
// previous one has been answered), on both endpoints; a peer that leaves a
// ping unanswered for pong_timeout_ms is closed.
struct KeepaliveConfig {
    bool enabled = false;
    uint32_t ping_interval_ms = 20000;  // 0 = no pings
    uint32_t pong_timeout_ms = 10000;   // 0 = no deadline: pings only keep the path warm

    static KeepaliveConfig defaults() { return KeepaliveConfig(); }
};

// TLS (wss://). The server serves TLS when given a certificate and key file;
// a client uses it for wss:// URIs, checking the server's certificate against
// ca_file (the system trust store when empty) and its name against the host.
struct TlsConfig {
    std::string cert_file;   // server: PEM certificate, optionally followed by its chain
    std::string key_file;    // server: PEM private key, unencrypted
    std::string chain_file;  // server: optional PEM intermediates sent after the certificate
    std::string ca_file;     // client: PEM trust anchors; empty = system trust store
    bool verify_peer = true;      // client: refuse a certificate that does not verify
    bool verify_hostname = true;  // client: refuse a certificate issued for another host

    static TlsConfig defaults() { return TlsConfig(); }
};

// Operation codes reserved for protocol traffic (0xFFFE is unassigned).
struct ReservedOpcodes {
    uint16_t RESPONSE = 0xFFFF;
    uint16_t STREAM_START = 0xFFFD;
    uint16_t STREAM_DATA = 0xFFFC;
    uint16_t STREAM_END = 0xFFFB;
    uint16_t STREAM_CANCEL = 0xFFFA;

    static ReservedOpcodes defaults() { return ReservedOpcodes(); }
};

// Joining other server processes over a NATS bus, so that by-identity
// operations reach identities connected to any of them (the cluster module).
// Off while `servers` is empty: a server without it needs no NATS.
struct ClusterConfig {
    std::vector<std::string> servers;          // NATS URLs (nats://host:port, tls://host:port)
    std::string node_name;                     // empty = host name and process id
    std::string subject_prefix = "quorvane";   // separates clusters sharing one bus
    std::string user;                          // user and password, or token, for the bus
    std::string password;
    std::string token;
    std::string tls_ca_file;                   // any of the three turns on TLS to the bus
    std::string tls_cert_file;                 // client certificate, with tls_key_file
    std::string tls_key_file;
    std::string key_file;                      // the cluster key (64 hex digits, mode 0600): required
    uint32_t heartbeat_ms = 1000;              // how often a node tells the others it is alive
    uint32_t node_timeout_ms = 5000;           // silence after which a node counts as gone
    uint32_t connect_timeout_ms = 5000;        // first connection to the bus
    uint32_t reconnect_wait_ms = 500;          // between reconnection attempts

    bool enabled() const { return !servers.empty(); }
    static ClusterConfig defaults() { return ClusterConfig(); }
};

struct Config {
    RateLimitConfig rate_limit;
    ConnectionLimitConfig connection_limits;
    MessageLimitConfig message_limits;
    TimeoutConfig timeouts;
    ReservedOpcodes opcodes;
    ReconnectConfig reconnect;
    KeepaliveConfig keepalive;
    TlsConfig tls;
    // Empty when default-constructed: a session with no versions completes no
    // handshake, so endpoints normally start from with_defaults().
    std::vector<uint16_t> supported_versions;
    ClusterConfig cluster;

    // Default records plus every protocol version this library speaks.
    static Config with_defaults();

    // Loads settings from a YAML-subset file on top of a default-constructed
    // Config. Never throws for a missing file or a bad value: it writes a
    // "[Quorvane] Warning: " line to standard error and keeps the previous value.
    // The keys of the reconnect, keepalive and tls sections count only inside
    // their own section; every older key counts wherever it appears.
    static Config from_yaml(const std::string& path);
};

bool operator==(const RateLimitConfig& a, const RateLimitConfig& b);
bool operator==(const ConnectionLimitConfig& a, const ConnectionLimitConfig& b);
bool operator==(const MessageLimitConfig& a, const MessageLimitConfig& b);
bool operator==(const TimeoutConfig& a, const TimeoutConfig& b);
bool operator==(const ReservedOpcodes& a, const ReservedOpcodes& b);
bool operator==(const ReconnectConfig& a, const ReconnectConfig& b);
bool operator==(const KeepaliveConfig& a, const KeepaliveConfig& b);
bool operator==(const TlsConfig& a, const TlsConfig& b);
bool operator==(const ClusterConfig& a, const ClusterConfig& b);
bool operator==(const Config& a, const Config& b);

inline bool operator!=(const RateLimitConfig& a, const RateLimitConfig& b) { return !(a == b); }
inline bool operator!=(const ConnectionLimitConfig& a, const ConnectionLimitConfig& b) { return !(a == b); }
inline bool operator!=(const MessageLimitConfig& a, const MessageLimitConfig& b) { return !(a == b); }
inline bool operator!=(const TimeoutConfig& a, const TimeoutConfig& b) { return !(a == b); }
inline bool operator!=(const ReservedOpcodes& a, const ReservedOpcodes& b) { return !(a == b); }
inline bool operator!=(const ReconnectConfig& a, const ReconnectConfig& b) { return !(a == b); }
inline bool operator!=(const KeepaliveConfig& a, const KeepaliveConfig& b) { return !(a == b); }
inline bool operator!=(const TlsConfig& a, const TlsConfig& b) { return !(a == b); }
inline bool operator!=(const ClusterConfig& a, const ClusterConfig& b) { return !(a == b); }
inline bool operator!=(const Config& a, const Config& b) { return !(a == b); }

}  // namespace Quorvane
