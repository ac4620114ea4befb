// WsServer.metrics(), WsClient.metrics() and WsServer.drain(): the snapshots
// as plain dicts, which quorvane.metrics turns into Prometheus families.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "net/metrics.hpp"
#include "net/ws_client_wrapper.hpp"
#include "net/ws_server_wrapper.hpp"
#include "python/bindings.hpp"
#include "python/released.hpp"

namespace py = pybind11;

namespace Quorvane::python {

namespace {

using Server = net::WsServerWrapper;
using Client = net::WsClientWrapper;

// Pairs each upper bound with its cumulative count. For example, BOUNDS [0.01, 0.1] and cumulative
// [3, 7] give [(0.01, 3), (0.1, 7)]. The loop indexes BOUNDS by positions in cumulative, so
// cumulative must be no longer than BOUNDS.
py::dict histogram(const net::LatencyHistogram::Snapshot& h) {
    py::list buckets;
    for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
        buckets.append(py::make_tuple(net::LatencyHistogram::BOUNDS[i], h.cumulative[i]));
    }
    py::dict out;
    out["buckets"] = buckets;
    out["count"] = h.count;
    out["sum"] = h.sum_seconds;
    return out;
}

py::dict server_metrics(const net::ServerMetricsSnapshot& s) {
    py::dict d;
    // Open connections are split into authenticated, anonymous and pending, nested under
    // connections_open and not spread over three top-level keys.
    py::dict open;
    open["authenticated"] = s.connections_authenticated;
    open["anonymous"] = s.connections_anonymous;
    open["pending"] = s.connections_pending;
    d["connections_open"] = open;
    d["connections_accepted"] = s.connections_accepted;
    d["connections_refused"] = s.connections_refused;
    d["handshakes"] = s.handshakes;
    d["handshake_versions"] = s.handshake_versions;
    d["messages_in"] = s.messages_in;
    d["messages_out"] = s.messages_out;
    d["bytes_in"] = s.bytes_in;
    d["bytes_out"] = s.bytes_out;
    d["requests_handled"] = s.requests_handled;
    d["requests_handled_latency"] = histogram(s.requests_handled_latency);
    d["requests_sent"] = s.requests_sent;
    d["requests_sent_latency"] = histogram(s.requests_sent_latency);
    d["deferred_requests"] = s.deferred_requests;
    d["streams_open"] = s.streams_open;
    d["send_queue_bytes"] = s.send_queue_bytes;
    d["send_queue_bytes_max"] = s.send_queue_bytes_max;
    d["connections_paused"] = s.connections_paused;
    d["closes"] = s.closes;
    d["keepalive_timeouts"] = s.keepalive_timeouts;
    d["draining"] = s.draining;
    // The cluster key is always present: it holds a dict of bus and routing figures when the
    // snapshot is from a clustered server, and None otherwise.
    if (s.cluster) {
        py::dict cluster;
        cluster["bus_connected"] = s.bus_connected;
        cluster["nodes"] = s.cluster_nodes;
        cluster["remote_requests"] = s.remote_requests;
        cluster["router_queue_bytes"] = s.router_queue_bytes;
        d["cluster"] = cluster;
    } else {
        d["cluster"] = py::none();
    }
    return d;
}

py::dict client_metrics(const net::ClientMetricsSnapshot& s) {
    py::dict d;
    d["state"] = s.state;
    d["reconnects"] = s.reconnects;
    d["requests"] = s.requests;
    d["request_latency"] = histogram(s.request_latency);
    return d;
}

}  // namespace

void bind_metrics(py::module_& m) {
    // Adds methods to the WsServer class already registered on the module. m.attr throws if
    // WsServer is not yet bound, so this must run after the endpoint classes.
    auto server = py::reinterpret_borrow<py::class_<Server, std::shared_ptr<Server>>>(m.attr("WsServer"));
    // metrics takes the snapshot inside call_released and builds the dict only after that returns,
    // because creating Python objects needs the interpreter lock. drain is wrapped in released,
    // while draining is called directly.
    server
        .def("metrics", [](const Server& s) { return server_metrics(call_released([&] { return s.metrics(); })); },
             "A snapshot of the server's counters and gauges as a dict (see quorvane.metrics).")
        .def("drain", released(&Server::drain), py::arg("timeout_ms"),
             "Stops accepting connections and leaves the cluster, serves the open connections until their "
             "requests, deferred responders and streams have finished or `timeout_ms` passed, then stops.")
        .def("draining", &Server::draining, "True once a drain has begun.");
    // Same pattern for WsClient, whose snapshot carries only state, reconnects, requests and
    // request latency.
    auto client = py::reinterpret_borrow<py::class_<Client, std::shared_ptr<Client>>>(m.attr("WsClient"));
    client.def("metrics", [](const Client& c) { return client_metrics(call_released([&] { return c.metrics(); })); },
               "A snapshot of the client's state, reconnect attempts and requests as a dict.");
}

}  // namespace Quorvane::python
