"""Quorvane's metrics in the Prometheus text format.

``ServerCollector`` and ``ClientCollector`` are custom collectors for the
``prometheus-client`` package (the ``metrics`` extra: ``pip install
quorvane[metrics]``): each turns an endpoint's ``metrics()`` snapshot into
metric families when scraped, so an application adds Quorvane's metrics to
its own registry::

    from prometheus_client import REGISTRY
    from quorvane.metrics import ServerCollector
    REGISTRY.register(ServerCollector(server))

``MetricsListener`` serves ``GET /metrics`` and ``GET /healthz`` (200 while
serving, 503 while draining) on a listener of its own, as ``quorvane serve
--metrics HOST:PORT`` does. docs/operations.md lists every metric.
"""

from __future__ import annotations

import http.server
import socket
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import Any

# The extra is optional, so a type check of the package alone may not see it.
try:
    from prometheus_client.core import (  # type: ignore[import-not-found, unused-ignore]
        CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily, Metric)
    from prometheus_client.registry import CollectorRegistry  # type: ignore[import-not-found, unused-ignore]
    from prometheus_client.exposition import (  # type: ignore[import-not-found, unused-ignore]
        CONTENT_TYPE_LATEST, generate_latest)
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("quorvane.metrics needs the prometheus-client package: pip install quorvane[metrics]") from e

PREFIX = "quorvane_"


def _counter(name: str, doc: str, values: dict[str, int] | int, label: str | None = None) -> CounterMetricFamily:
    if label is None:
        family = CounterMetricFamily(PREFIX + name, doc)
        assert isinstance(values, int)
        family.add_metric([], values)
        return family
    family = CounterMetricFamily(PREFIX + name, doc, labels=[label])
    assert isinstance(values, dict)
    for value, count in sorted(values.items()):
        family.add_metric([value], count)
    return family


def _gauge(name: str, doc: str, value: float, labels: dict[str, float] | None = None,
           label: str | None = None) -> GaugeMetricFamily:
    if labels is None:
        return GaugeMetricFamily(PREFIX + name, doc, value=value)
    family = GaugeMetricFamily(PREFIX + name, doc, labels=[label or "kind"])
    for key, v in labels.items():
        family.add_metric([key], v)
    return family


def _histogram(name: str, doc: str, snapshot: dict[str, Any]) -> HistogramMetricFamily:
    buckets = [(repr(float(bound)), count) for bound, count in snapshot["buckets"]]
    buckets.append(("+Inf", snapshot["count"]))
    return HistogramMetricFamily(PREFIX + name, doc, buckets=buckets, sum_value=snapshot["sum"])


def server_families(m: dict[str, Any]) -> Iterator[Metric]:
    """The metric families of one server's metrics() snapshot."""
    yield _gauge("connections_open", "Connections open, by kind.", 0, m["connections_open"], "kind")
    yield _counter("connections_accepted_total", "Connections accepted at TCP and admitted to their handshake.",
                   m["connections_accepted"])
    yield _counter("connections_refused_total", "Connections turned away before they became sessions, by reason.",
                   m["connections_refused"], "reason")
    yield _counter("handshakes_total", "Protocol handshakes, by outcome.", m["handshakes"], "outcome")
    yield _counter("handshake_versions_total", "Completed handshakes, by negotiated protocol version.",
                   m["handshake_versions"], "version")
    yield _counter("messages_received_total", "WebSocket data messages received.", m["messages_in"])
    yield _counter("messages_sent_total", "WebSocket data messages sent.", m["messages_out"])
    yield _counter("received_bytes_total", "Bytes of data messages received.", m["bytes_in"])
    yield _counter("sent_bytes_total", "Bytes of data messages sent.", m["bytes_out"])
    yield _counter("requests_handled_total", "Requests from clients the server handled, by outcome.",
                   m["requests_handled"], "outcome")
    yield _histogram("request_handling_seconds", "Time from a client's request to the server's answer.",
                     m["requests_handled_latency"])
    yield _counter("requests_sent_total", "Requests the server sent to clients, by outcome.",
                   m["requests_sent"], "outcome")
    yield _histogram("request_sent_seconds", "Time from a request to a client until it settled.",
                     m["requests_sent_latency"])
    yield _gauge("deferred_requests", "Requests taken by deferred handlers and not answered yet.",
                 m["deferred_requests"])
    yield _gauge("streams_open", "Streams open, in either direction.", m["streams_open"])
    yield _gauge("send_queue_bytes", "Bytes sealed for all connections and not yet written.", m["send_queue_bytes"])
    yield _gauge("send_queue_max_bytes", "The most bytes waiting to be written to any one connection.",
                 m["send_queue_bytes_max"])
    yield _gauge("connections_paused", "Connections not read from (flow control or a paused stream).",
                 m["connections_paused"])
    yield _counter("closes_total", "Connections the server closed, by its close reason.", m["closes"], "reason")
    yield _counter("keepalive_timeouts_total", "Connections closed for a missing pong.", m["keepalive_timeouts"])
    yield _gauge("draining", "1 while the server drains.", 1 if m["draining"] else 0)
    cluster = m.get("cluster")
    if cluster is not None:
        yield _gauge("cluster_bus_connected", "1 while the cluster bus is connected.",
                     1 if cluster["bus_connected"] else 0)
        yield _gauge("cluster_nodes", "Cluster nodes this one hears from, itself included.", cluster["nodes"])
        yield _counter("cluster_remote_requests_total", "Requests to identities on other nodes, by outcome.",
                       _settled(cluster["remote_requests"]), "outcome")
        yield _gauge("cluster_router_queue_bytes", "Bytes waiting in the router's queue to the bus.",
                     cluster["router_queue_bytes"])


_CLIENT_STATES = ("connected", "reconnecting", "disconnected")


def _settled(outcomes: dict[str, int]) -> dict[str, int]:
    """The outcomes a request someone sent can have ("refused" and "dropped"
    belong to requests a server handles)."""
    return {k: v for k, v in outcomes.items() if k in ("ok", "error", "timeout")}


def client_families(m: dict[str, Any]) -> Iterator[Metric]:
    """The metric families of one client's metrics() snapshot."""
    yield _gauge("client_state", "1 for the client's current state.", 0,
                 {s: 1 if m["state"] == s else 0 for s in _CLIENT_STATES}, "state")
    yield _counter("client_reconnects_total", "Reconnect attempts.", m["reconnects"])
    yield _counter("client_requests_total", "Requests the client sent, by outcome.", _settled(m["requests"]),
                   "outcome")
    yield _histogram("client_request_seconds", "Time from a client's request until it settled.",
                     m["request_latency"])


# A collector is any object with collect(); the registry asks nothing more.
class ServerCollector:
    """Collects a WsServer's metrics() on each scrape."""

    def __init__(self, server: Any) -> None:
        self._server = server

    def collect(self) -> Iterable[Metric]:
        return list(server_families(self._server.metrics()))


class ClientCollector:
    """Collects a WsClient's metrics() on each scrape."""

    def __init__(self, client: Any) -> None:
        self._client = client

    def collect(self) -> Iterable[Metric]:
        return list(client_families(self._client.metrics()))


def registry_of(*collectors: Any) -> CollectorRegistry:
    """A registry of its own holding just `collectors`."""
    registry = CollectorRegistry()
    for collector in collectors:
        registry.register(collector)
    return registry


class MetricsListener:
    """GET /metrics (the registry in the text format) and GET /healthz on a
    listener of its own. ``healthy()`` says whether /healthz answers 200
    ("serving") or 503 ("draining")."""

    def __init__(self, registry: CollectorRegistry, host: str, port: int,
                 healthy: Callable[[], bool]) -> None:
        self._registry = registry
        self._healthy = healthy
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 - the library's name
                path = self.path.split("?", 1)[0]
                if path == "/metrics":
                    outer._reply(self, 200, CONTENT_TYPE_LATEST, generate_latest(outer._registry))
                elif path == "/healthz":
                    ok = outer._healthy()
                    outer._reply(self, 200 if ok else 503, "text/plain; charset=utf-8",
                                 b"serving\n" if ok else b"draining\n")
                else:
                    outer._reply(self, 404, "text/plain; charset=utf-8", b"not found\n")

            def log_message(self, format: str, *args: Any) -> None:
                pass  # a scrape every few seconds is not worth a log line

        server_class = http.server.ThreadingHTTPServer
        if ":" in host:
            class V6Server(http.server.ThreadingHTTPServer):
                address_family = socket.AF_INET6
            server_class = V6Server
        self._http = server_class((host, port), Handler)
        self._http.daemon_threads = True
        self._thread = threading.Thread(target=self._http.serve_forever, name="qv-metrics", daemon=True)

    @staticmethod
    def _reply(handler: http.server.BaseHTTPRequestHandler, status: int, content_type: str, body: bytes) -> None:
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    @property
    def port(self) -> int:
        return int(self._http.server_address[1])

    def start(self) -> "MetricsListener":
        self._thread.start()
        return self

    def close(self) -> None:
        self._http.shutdown()
        self._http.server_close()
        self._thread.join(timeout=5)
