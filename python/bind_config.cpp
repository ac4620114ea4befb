// The configuration records, Config and RateLimiter.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "core/config.hpp"
#include "core/rate_limiter.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

// Registers each configuration record as a Python class whose attributes are the C++ fields under
// the same names, then Config on top of them. The records come first, so Config's record-typed
// properties are defined after their Python classes exist and their signatures can name them.
void bind_records(py::module_& m) {
    // Every field is a plain read/write attribute, and assignment goes through pybind11's
    // conversion, so a value that does not fit the field's C++ type raises TypeError instead of
    // being truncated. defaults is bound as a static method, called on the class itself as
    // RateLimitConfig.defaults(), and each record below repeats this pattern.
    py::class_<RateLimitConfig>(m, "RateLimitConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &RateLimitConfig::enabled)
        .def_readwrite("messages_per_second", &RateLimitConfig::messages_per_second)
        .def_readwrite("burst_size", &RateLimitConfig::burst_size)
        .def_readwrite("handshake_attempts_per_minute", &RateLimitConfig::handshake_attempts_per_minute)
        .def_readwrite("connections_per_minute", &RateLimitConfig::connections_per_minute)
        .def_static("defaults", &RateLimitConfig::defaults);

    // The binding adds no checks between fields, so for example a max_pending_per_ip larger than
    // max_pending_total is stored as given.
    py::class_<ConnectionLimitConfig>(m, "ConnectionLimitConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &ConnectionLimitConfig::enabled)
        .def_readwrite("max_per_ip", &ConnectionLimitConfig::max_per_ip)
        .def_readwrite("max_total", &ConnectionLimitConfig::max_total)
        .def_readwrite("max_pending_total", &ConnectionLimitConfig::max_pending_total)
        .def_readwrite("max_pending_per_ip", &ConnectionLimitConfig::max_pending_per_ip)
        .def_static("defaults", &ConnectionLimitConfig::defaults);

    // No range checks happen here: whatever Python assigns, including zero, is stored as is.
    py::class_<MessageLimitConfig>(m, "MessageLimitConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &MessageLimitConfig::enabled)
        .def_readwrite("max_ws_frame_size", &MessageLimitConfig::max_ws_frame_size)
        .def_readwrite("max_decrypted_payload", &MessageLimitConfig::max_decrypted_payload)
        .def_readwrite("max_send_buffer", &MessageLimitConfig::max_send_buffer)
        .def_readwrite("send_stall_ms", &MessageLimitConfig::send_stall_ms)
        .def_readwrite("max_streams", &MessageLimitConfig::max_streams)
        .def_readwrite("max_deferred_requests", &MessageLimitConfig::max_deferred_requests)
        .def_static("defaults", &MessageLimitConfig::defaults);

    // The millisecond unit lives only in the *_ms field names; Python assigns plain numbers, with
    // no conversion from seconds or timedelta.
    py::class_<TimeoutConfig>(m, "TimeoutConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &TimeoutConfig::enabled)
        .def_readwrite("handshake_ms", &TimeoutConfig::handshake_ms)
        .def_readwrite("idle_ms", &TimeoutConfig::idle_ms)
        .def_readwrite("check_interval_ms", &TimeoutConfig::check_interval_ms)
        .def_readwrite("request_ms", &TimeoutConfig::request_ms)
        .def_static("defaults", &TimeoutConfig::defaults);

    // Attribute names keep the upper-case spelling of the C++ members, so Python reads
    // config.opcodes.STREAM_DATA. Unlike the other records there is no enabled flag, and the
    // values are ordinary writable fields, not constants.
    py::class_<ReservedOpcodes>(m, "ReservedOpcodes")
        .def(py::init<>())
        .def_readwrite("RESPONSE", &ReservedOpcodes::RESPONSE)
        .def_readwrite("STREAM_START", &ReservedOpcodes::STREAM_START)
        .def_readwrite("STREAM_DATA", &ReservedOpcodes::STREAM_DATA)
        .def_readwrite("STREAM_END", &ReservedOpcodes::STREAM_END)
        .def_readwrite("STREAM_CANCEL", &ReservedOpcodes::STREAM_CANCEL)
        .def_static("defaults", &ReservedOpcodes::defaults);

    // factor and jitter sit beside the millisecond delays; the binding stores each value as given
    // and computes no delay itself.
    py::class_<ReconnectConfig>(m, "ReconnectConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &ReconnectConfig::enabled)
        .def_readwrite("initial_delay_ms", &ReconnectConfig::initial_delay_ms)
        .def_readwrite("max_delay_ms", &ReconnectConfig::max_delay_ms)
        .def_readwrite("factor", &ReconnectConfig::factor)
        .def_readwrite("max_attempts", &ReconnectConfig::max_attempts)
        .def_readwrite("jitter", &ReconnectConfig::jitter)
        .def_static("defaults", &ReconnectConfig::defaults);

    py::class_<KeepaliveConfig>(m, "KeepaliveConfig")
        .def(py::init<>())
        .def_readwrite("enabled", &KeepaliveConfig::enabled)
        .def_readwrite("ping_interval_ms", &KeepaliveConfig::ping_interval_ms)
        .def_readwrite("pong_timeout_ms", &KeepaliveConfig::pong_timeout_ms)
        .def_static("defaults", &KeepaliveConfig::defaults);

    // Only file paths and two verification switches live here; the binding never opens or checks
    // the files, so a wrong path is stored without complaint.
    py::class_<TlsConfig>(m, "TlsConfig")
        .def(py::init<>())
        .def_readwrite("cert_file", &TlsConfig::cert_file)
        .def_readwrite("key_file", &TlsConfig::key_file)
        .def_readwrite("chain_file", &TlsConfig::chain_file)
        .def_readwrite("ca_file", &TlsConfig::ca_file)
        .def_readwrite("verify_peer", &TlsConfig::verify_peer)
        .def_readwrite("verify_hostname", &TlsConfig::verify_hostname)
        .def_static("defaults", &TlsConfig::defaults);

    // Here enabled is bound as a method, not as an attribute as on the other records, so Python
    // calls cluster.enabled(). Assigning to it does not switch clustering off, because its result
    // follows servers.
    py::class_<ClusterConfig>(m, "ClusterConfig",
                              "Joining other servers over a NATS bus; off while servers is empty.")
        .def(py::init<>())
        .def_readwrite("servers", &ClusterConfig::servers)
        .def_readwrite("node_name", &ClusterConfig::node_name)
        .def_readwrite("subject_prefix", &ClusterConfig::subject_prefix)
        .def_readwrite("user", &ClusterConfig::user)
        .def_readwrite("password", &ClusterConfig::password)
        .def_readwrite("token", &ClusterConfig::token)
        .def_readwrite("tls_ca_file", &ClusterConfig::tls_ca_file)
        .def_readwrite("tls_cert_file", &ClusterConfig::tls_cert_file)
        .def_readwrite("tls_key_file", &ClusterConfig::tls_key_file)
        .def_readwrite("key_file", &ClusterConfig::key_file,
                       "The cluster key's file: 64 hex digits, readable by its owner only. Required to join.")
        .def_readwrite("heartbeat_ms", &ClusterConfig::heartbeat_ms)
        .def_readwrite("node_timeout_ms", &ClusterConfig::node_timeout_ms)
        .def_readwrite("connect_timeout_ms", &ClusterConfig::connect_timeout_ms)
        .def_readwrite("reconnect_wait_ms", &ClusterConfig::reconnect_wait_ms)
        .def("enabled", &ClusterConfig::enabled, "True when servers names at least one bus URL.")
        .def_static("defaults", &ClusterConfig::defaults);

    // Record-typed properties are views into the Config (reference_internal
    // is def_readwrite's policy for class members); list properties copy.
    py::class_<Config>(m, "Config")
        .def(py::init<>())
        .def_readwrite("rate_limit", &Config::rate_limit)
        .def_readwrite("connection_limits", &Config::connection_limits)
        .def_readwrite("message_limits", &Config::message_limits)
        .def_readwrite("timeouts", &Config::timeouts)
        .def_readwrite("opcodes", &Config::opcodes)
        .def_readwrite("reconnect", &Config::reconnect)
        .def_readwrite("keepalive", &Config::keepalive)
        .def_readwrite("tls", &Config::tls)
        .def_readwrite("supported_versions", &Config::supported_versions)
        .def_readwrite("cluster", &Config::cluster)
        .def_static("from_yaml", &Config::from_yaml)
        .def_static("with_defaults", &Config::with_defaults);
}

// Exposes the limiter's check/record pairs: a caller asks check_* first and calls the matching
// record_* once it passes. register_connection returns the conn_id that check_message_rate,
// record_message and unregister_connection later take. None of these methods is wrapped in
// released, so each runs with the interpreter lock held.
void bind_rate_limiter(py::module_& m) {
    // The factory lambda returns a raw pointer that pybind11 takes ownership of through the
    // class's default holder, so the limiter lives as long as its Python object.
    py::class_<RateLimiter>(m, "RateLimiter")
        .def(py::init([](const RateLimitConfig& config) { return new RateLimiter(config); }),
             py::arg("config"), "Construct a rate limiter from a RateLimitConfig.")
        .def("check_connection_rate", &RateLimiter::check_connection_rate, py::arg("ip"),
             "Returns True if the connection rate for this IP is within limits.")
        .def("record_connection", &RateLimiter::record_connection, py::arg("ip"),
             "Record a connection attempt for this IP.")
        .def("check_handshake_rate", &RateLimiter::check_handshake_rate, py::arg("ip"),
             "Returns True if the handshake rate for this IP is within limits.")
        .def("record_handshake", &RateLimiter::record_handshake, py::arg("ip"),
             "Record a handshake attempt for this IP.")
        .def("check_message_rate", &RateLimiter::check_message_rate, py::arg("conn_id"),
             "Returns True if the message rate for this connection is within limits.")
        .def("record_message", &RateLimiter::record_message, py::arg("conn_id"),
             "Record a message for this connection (consumes a token).")
        .def("check_active_connections", &RateLimiter::check_active_connections, py::arg("ip"),
             "Returns True if the active connection limit for this IP is not exceeded.")
        .def("register_connection", &RateLimiter::register_connection, py::arg("ip"),
             "Register a new connection for this IP and return its connection ID.")
        .def("unregister_connection", &RateLimiter::unregister_connection, py::arg("conn_id"),
             py::arg("ip"), "Unregister a connection, releasing its tokens and active slot.")
        .def("active_total", &RateLimiter::active_total, "Returns the total number of active connections.")
        .def("cleanup", &RateLimiter::cleanup, "Expire stale sliding-window timestamps and drop idle per-IP state.");
}

}  // namespace

// The single non-anonymous function in this file, so callers reach both helpers through it.
void bind_config(py::module_& m) {
    // Records first: RateLimiter's constructor takes a RateLimitConfig, and registering that class
    // beforehand lets the constructor's signature name it.
    bind_records(m);
    bind_rate_limiter(m);
}

}  // namespace Quorvane::python
