#pragma once
// The server endpoint: listens for WebSocket connections, admits them, runs
// the server side of the handshake for each one, and then carries encrypted
// payloads, requests and streams to and from every connected client.
//
// Thread model: caller threads construct, run, stop, send, request, start
// streams and register handlers; one server thread (started by run) runs the
// event loop and with it every network callback, the timeout sweep and every
// user handler. Each connection's state lives in one ServerConnection with
// its own locks (server_connection.hpp); the tables below, each with its own
// mutex, only map handles and identities to connections. No operation holds
// two table locks at once, and no user handler is called with a lock held.
//
// The WebSocket library lives behind `Transport`, defined in the one source
// file that includes it, so users of this header do not compile it.
#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/payload.hpp"
#include "core/rate_limiter.hpp"
#include "core/session.hpp"
#include "core/stream.hpp"
#include "core/stream_table.hpp"
#include "net/identity_router.hpp"
#include "net/pending_admission.hpp"
#include "net/rate_refusals.hpp"
#include "net/identity_routes.hpp"
#include "net/metrics.hpp"
#include "net/request_table.hpp"
#include "net/responder.hpp"

namespace Quorvane {
namespace net {

class ServerConnection;
class FrameBucket;

// A weak reference to one server-side connection.
using connection_hdl = websocketpp::connection_hdl;

class WsServerWrapper : public std::enable_shared_from_this<WsServerWrapper> {
public:
    using PayloadHandler = std::function<void(connection_hdl, Payload)>;
    using RequestHandler = std::function<Payload(connection_hdl, PayloadReader&)>;
    // Takes the request and answers it through the Responder, now or later,
    // from any thread (responder.hpp).
    using DeferredRequestHandler = std::function<void(connection_hdl, PayloadReader&, std::shared_ptr<Responder>)>;
    using ConnectionCallback = std::function<void(connection_hdl)>;
    using IdentityHandler = std::function<bool(connection_hdl, PublicKey)>;
    using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

    // Always own the server through a shared pointer: streams refer back to
    // it weakly, and network callbacks keep it alive while they run.
    WsServerWrapper(KeyPair keypair, Config config);
    // Stops the server. Once destruction begins no handler or callback is
    // called any more, so it never waits on one that needs a lock held by
    // the destroying thread. Destroyed on the server thread itself (the last
    // owner let go inside a handler), the thread winds down on its own once
    // its connections are closed; program exit waits for it.
    ~WsServerWrapper();

    WsServerWrapper(const WsServerWrapper&) = delete;
    WsServerWrapper& operator=(const WsServerWrapper&) = delete;

    // ---- lifecycle ----

    // Starts the server thread, which listens on `port` (all addresses) and
    // runs the event loop; returns as soon as the port is bound, so clients
    // may connect right away. A listen failure is only a diagnostic line.
    // Throws LogicError when the server is already running or has been
    // stopped; after a thread that ended on its own (for example a port in
    // use) run may be called again.
    void run(uint16_t port);
    // Stops listening, fails pending requests, closes every connection and
    // joins the server thread (from a handler on that thread it returns
    // without joining). Idempotent.
    void stop();
    // A graceful stop: stops listening (a new connection is refused at TCP,
    // so a client with reconnect on moves to another server) and tells the
    // router the server is leaving, then keeps serving the connections it
    // has until none has a request in flight either way, a deferred
    // responder outstanding or a stream open, or `timeout_ms` passed; then
    // stops as stop() does. Throws LogicError on the server thread.
    void drain(uint32_t timeout_ms);
    // True from the start of a drain.
    bool draining() const { return draining_.load(); }

    // The TCP peer of a connection as "address:port" ("[address]:port" for
    // IPv6), or "unknown". Never throws.
    std::string get_remote_ip(connection_hdl hdl);

    // Set before run.
    void set_on_open_callback(ConnectionCallback callback);
    void set_on_close_callback(ConnectionCallback callback);

    // ---- handlers (any time, except the identity handler: before run) ----

    void register_op_handler(uint16_t op_code, PayloadHandler handler);
    void register_request_handler(uint16_t op_code, RequestHandler handler);
    // Shares its op code's slot with register_request_handler: the later
    // registration wins. Beyond max_deferred_requests unanswered ones on a
    // connection, further requests are dropped with one diagnostic line.
    void register_deferred_request_handler(uint16_t op_code, DeferredRequestHandler handler);
    void set_default_payload_handler(PayloadHandler handler);
    // Same slot as set_default_payload_handler.
    void set_on_payload_callback(PayloadHandler handler);
    void register_anon_op_handler(uint16_t op_code, PayloadHandler handler);
    void register_anon_request_handler(uint16_t op_code, RequestHandler handler);
    void register_anon_deferred_request_handler(uint16_t op_code, DeferredRequestHandler handler);
    void set_anon_default_payload_handler(PayloadHandler handler);
    void set_client_identity_handler(IdentityHandler handler);

    void register_stream_handler(uint16_t op_code, StreamHandler handler);
    void register_anon_stream_handler(uint16_t op_code, StreamHandler handler);
    // Set before run.
    void register_incoming_stream_handler(StreamHandler handler);

    // ---- sending and requests (any thread) ----

    void send(connection_hdl hdl, const Payload& payload);
    void send_anonymous(connection_hdl hdl, const Payload& payload);
    void send_response(connection_hdl hdl, uint32_t request_id, const Payload& response);

    std::future<Payload> async_request(connection_hdl hdl, const Payload& payload);
    std::future<Payload> async_request(connection_hdl hdl, const Payload& payload, uint32_t timeout_ms);
    // As above; `on_settled` runs once the future is ready (see
    // RequestPromise), so a caller can learn of it without a waiting thread.
    std::future<Payload> async_request(connection_hdl hdl, const Payload& payload, uint32_t timeout_ms,
                                       RequestPromise::SettledFn on_settled);
    // Blocking. Called on the server thread (from a handler) they throw
    // LogicError: that thread would deliver the response, and runs the sweep
    // that ends overdue requests.
    Payload sync_request(connection_hdl hdl, const Payload& payload);
    Payload sync_request(connection_hdl hdl, const Payload& payload, uint32_t timeout_ms);
    // timeout_ms, else the configured default when timeouts are enabled,
    // else 0 (no limit).
    uint32_t resolve_request_timeout(uint32_t timeout_ms) const;

    // ---- identity routing ----

    PublicKey get_client_identity(connection_hdl hdl);
    void send_to_identity(const PublicKey& identity, const Payload& payload);
    std::future<Payload> async_request_to_identity(const PublicKey& identity, const Payload& payload);
    Payload sync_request_to_identity(const PublicKey& identity, const Payload& payload);
    // Sends `payload` to every identity routed here and, with a router, on
    // the other servers too. Returns how many identities it was addressed to.
    std::size_t broadcast_to_identities(const Payload& payload);

    // ---- routing beyond this process (identity_router.hpp) ----

    // Set before run. By-identity operations whose identity has no route
    // here go to the router; without one they fail as they always have.
    void set_identity_router(std::shared_ptr<IdentityRouter> router);
    std::shared_ptr<IdentityRouter> identity_router() const { return router_; }
    // The by-identity operations restricted to routes on this server, never
    // handed to the router: how a router delivers what reached it for us.
    // request_to_local_identity's `on_settled` runs once the future is
    // ready (see RequestPromise).
    void send_to_local_identity(const PublicKey& identity, const Payload& payload);
    std::future<Payload> request_to_local_identity(const PublicKey& identity, const Payload& payload,
                                                   uint32_t timeout_ms, RequestPromise::SettledFn on_settled);
    std::size_t broadcast_to_local_identities(const Payload& payload);
    // Ends the route of `identity` if it still leads to `hdl`, because a
    // newer connection of that identity won elsewhere. The connection stays
    // open; the router is not told. Returns whether a route ended.
    bool release_identity_route(const PublicKey& identity, const connection_hdl& hdl);
    // Routes `identity` again to its newest connection here, after the
    // newer connection elsewhere that took its route is gone. Returns that
    // connection; nothing when the identity has no connection here or is
    // routed here already. The router is not told.
    std::optional<connection_hdl> restore_identity_route(const PublicKey& identity);

    // Set before run: let other processes listen on the same port
    // (SO_REUSEPORT), so that the kernel spreads new connections among them.
    void set_reuse_port(bool enabled);

    // Set before run: also answer plain HTTP GETs on the port with the
    // regular files under `directory` (net/static_files.hpp); anything else
    // is 404. Throws InvalidArgument when it is not a directory.
    void set_web_root(const std::string& directory);

    // ---- streams ----

    std::shared_ptr<Stream> start_stream(connection_hdl hdl);
    std::shared_ptr<Stream> start_stream(connection_hdl hdl, uint16_t stream_op_code);

    // ---- introspection (any thread; read-only snapshots) ----

    // Sessions whose handshake has completed, authenticated and anonymous.
    std::size_t session_count() const;
    // Streams open across all connections, in either direction.
    std::size_t stream_count() const;
    // Requests sent to clients whose response is still awaited.
    std::size_t pending_request_count() const;
    // Requests from clients taken by deferred handlers and not yet answered
    // (nor their Responder dropped).
    std::size_t deferred_request_count() const;
    // True on the server thread, where handlers and callbacks run. A wait
    // there for one of this server's responses blocks the very thread that
    // would deliver it, or fail it when overdue.
    bool on_server_thread() const;
    // Every counter and gauge of the server (net/metrics.hpp), read now.
    ServerMetricsSnapshot metrics() const;

    // ---- network callbacks (server thread only) ----

    void on_open(connection_hdl hdl);
    void on_close(connection_hdl hdl);

private:
    // The WebSocket library's server (ws_server_wrapper.cpp): Transport is
    // what the rest of the server uses, TransportOf each of the library's
    // configurations (plain, TLS) behind it.
    struct Transport;
    template <typename LibraryConfig>
    struct TransportOf;
    static std::shared_ptr<Transport> make_transport(const Config& config,
                                                     const std::shared_ptr<ServerCounters>& counters);
    using HdlLess = std::owner_less<connection_hdl>;
    using ConnectionPtr = std::shared_ptr<ServerConnection>;
    using RequestSlot = RequestHandlerSlot<RequestHandler, DeferredRequestHandler>;

    static int64_t now_ms();

    // The connection behind `hdl`, or null once it has closed (or before it
    // was admitted).
    ConnectionPtr find_connection(const connection_hdl& hdl) const;
    std::vector<ConnectionPtr> all_connections() const;
    // The one teardown of a connection, for its close, stop and the end of
    // the server alike: removes it from the tables, fails its pending
    // requests with `error`, drops its streams, and gives back its limiter
    // slot and identity route (telling the router when the route ended).
    void retire(const ConnectionPtr& connection, const std::exception_ptr& error);
    // Retires every connection, then tells the router the server is stopping.
    void retire_all(const std::exception_ptr& error);

    // ---- admission of accepted connections (server thread) ----

    // A connection just accepted at TCP from `address`: true when it may go
    // on to its TLS and WebSocket handshakes, counted as pending; false when
    // the server is stopping, the address is over its connection rate, or
    // the pending bounds are reached (the caller closes it at once).
    bool admit_accepted(const connection_hdl& hdl, const std::string& address);
    // The connection has finished the protocol handshake: it no longer
    // counts as pending. The one place a connection leaves that state alive.
    void mark_admitted(const connection_hdl& hdl);
    // The connection ended, pending or not.
    void leave_pending(const connection_hdl& hdl);
    // Sets the pending bounds from the configuration, the total kept to a
    // quarter of `descriptor_limit` (0: unknown) so established connections
    // and the process itself keep descriptors of their own.
    void set_pending_bounds(uint64_t descriptor_limit);

    // Message handling (server thread).
    void on_message(const connection_hdl& hdl, bool binary, const std::string& data);
    // One data packet of an established connection: counted against the
    // message rate, opened and dispatched.
    void handle_packet(const ConnectionPtr& connection, const std::string& data);
    void handle_handshake(const ConnectionPtr& connection, const std::string& data);
    // One ping, pong or continuation frame, counted once against the
    // connection's message rate (before its hello against `before_hello`,
    // a bucket of its own alike). Past the rate the connection is closed as
    // for data messages, and false returned.
    bool admit_frame(const ConnectionPtr& connection, FrameBucket& before_hello);
    // The client's first packet after a V1_2 ServerHello, which must be its
    // key confirmation.
    void handle_key_confirmation(const ConnectionPtr& connection, const std::string& data);
    // The connection becomes ready: the identity handler runs, the
    // connection is established (counted, routed by identity) or, when the
    // handler refuses it, closed. The one place a connection leaves the
    // handshake as a trusted peer: V1_0 and V1_1 right after the ServerHello,
    // V1_2 once the key confirmation verified.
    void complete_admission(const ConnectionPtr& connection, Session session, std::optional<PublicKey> identity);
    // `anonymous`: the connection's kind when the message arrived, which
    // picks the handler tables.
    void dispatch(const ConnectionPtr& connection, bool anonymous, const Payload& payload);
    void dispatch_payload(const ConnectionPtr& connection, bool anonymous, const Payload& payload);
    void dispatch_stream(const ConnectionPtr& connection, bool anonymous, const Payload& payload);
    // Answers a STREAM_START past max_streams with a cancel for its id;
    // returns whether it did.
    bool refuse_stream_over_cap(const ConnectionPtr& connection, bool anonymous, const Payload& start);
    void complete_request(ServerConnection& connection, const Payload& message);
    // Runs the handler of a request and sends its answer, now or through a
    // Responder.
    void answer_request(const ConnectionPtr& connection, bool anonymous, const RequestSlot& handler,
                        const Payload& payload);
    // The Responder of request `request_id`, which refers to the server and
    // the connection weakly; null when the connection has no slot left.
    std::shared_ptr<Responder> make_responder(const ConnectionPtr& connection, bool anonymous, uint32_t request_id);

    // Seals and queues `payload` for `connection` (null: a closed one).
    // `anonymous_only` accepts anonymous sessions alone. Throws LogicError
    // when the connection cannot send; a failure to seal is only logged, and
    // returns false.
    bool send_on(const ConnectionPtr& connection, const Payload& payload, bool anonymous_only);
    // The connection that carries `identity` here, if any.
    std::optional<connection_hdl> local_route(const PublicKey& identity);
    std::future<Payload> start_request(const connection_hdl& hdl, const Payload& payload, uint32_t timeout_ms,
                                       RequestPromise::SettledFn on_settled);
    std::shared_ptr<Stream> start_stream_impl(connection_hdl hdl, std::optional<uint16_t> stream_op_code);
    Stream::SendFn stream_send_fn(const ConnectionPtr& connection, bool anonymous);

    // Flow control (flow_control.hpp). Above its send limit a connection is
    // not read from, so TCP pushes back on a peer that sends requests but
    // does not read the answers; reading resumes once half the limit is
    // left. A stream's reader may pause its connection too (Stream::
    // pause_reading); reading resumes once every such pause is lifted and
    // the connection is within its limit. Called from the message handler,
    // on the server thread: pauses reading if either asks for it.
    void pause_if_asked(const ConnectionPtr& connection);
    // Has the server thread call resume_reading once the connection drained.
    void watch_drain(const ConnectionPtr& connection);
    // A stream's pause or resume of its connection (any thread).
    void pause_for_stream(const std::weak_ptr<ServerConnection>& connection, bool pause);
    Stream::PauseFn stream_pause_fn(const ConnectionPtr& connection);
    // Server thread: handles the packets read before the pause, then reads on.
    void resume_reading(const ConnectionPtr& connection);
    // Closes a connection the application sent too much to, or that has been
    // above its limit for too long, with 1008 and `reason`; its pending
    // requests fail. Any thread; once per connection.
    void close_for_send_limit(const ConnectionPtr& connection, const std::string& reason);

    // Timeout sweep (server thread).
    void schedule_timeout_check();
    void on_timeout_timer();
    void check_timeouts();

    // Thin calls into the WebSocket library, implemented beside Transport.
    // close_connection and send_binary throw the library's errors.
    void close_connection(const connection_hdl& hdl, uint16_t code, const std::string& reason);
    void close_quietly(const connection_hdl& hdl, uint16_t code, const std::string& reason) noexcept;
    void send_binary(const connection_hdl& hdl, const Bytes& data);
    // A connection object for an admitted connection, its frames drawn from
    // the transport's allocator.
    ConnectionPtr new_connection(const connection_hdl& hdl, std::string address);
    // Has the server thread hand the connection's queued frames to the
    // library once the current event has been handled.
    void schedule_flush(const ConnectionPtr& connection);
    // Hands the connection's queued frames to the library now (server
    // thread), so a close that follows goes out after them.
    void flush_now(ServerConnection& connection);
    static void flush_frames(Transport& t, ServerConnection& connection);
    // The key of the per-address rate limits: the peer's address without its
    // port ("127.0.0.1" for an IPv4 client), or "unknown".
    std::string address_key(connection_hdl hdl);
    // Joins the server thread, stopping its loop outright if the connections
    // do not finish closing within a grace period. Under lifecycle_mutex.
    void finish_server_thread();
    // Has the server thread close the listening socket; the connections
    // stay. Under lifecycle_mutex, with the thread running.
    void stop_listening_on_loop();

    // The event counters, shared with the transport's callbacks.
    const std::shared_ptr<ServerCounters> counters_ = std::make_shared<ServerCounters>();
    std::shared_ptr<Transport> transport;  // the WebSocket server and its timer
    const Config config;
    RateLimiter rate_limiter;
    // Accepted, not yet past the handshake. Set by run, then the server
    // thread's alone.
    PendingAdmission pending;
    RateRefusals rate_refusals;
    // Shared by every connection's Session instead of copied into each.
    const std::shared_ptr<const KeyPair> keypair;

    // Every admitted connection, from on_open until it is retired. Held only
    // to look up, insert or erase; the work happens on the copied pointer.
    mutable std::mutex connections_mutex;
    std::map<connection_hdl, ConnectionPtr, HdlLess> connections;

    // Which connection carries each client identity; the newest connection
    // with an identity wins, and when it is retired the route moves to the
    // newest one still open.
    std::mutex routes_mutex;
    IdentityRoutes identity_routes;

    std::mutex handlers_mutex;
    std::map<uint16_t, PayloadHandler> op_handlers;
    std::map<uint16_t, RequestSlot> request_handlers;
    PayloadHandler default_payload_handler;

    std::mutex anon_handlers_mutex;
    std::map<uint16_t, PayloadHandler> anon_op_handlers;
    std::map<uint16_t, RequestSlot> anon_request_handlers;
    PayloadHandler anon_default_payload_handler;

    // Serialises run and stop on caller threads (never taken on the server
    // thread, which they may join).
    std::mutex lifecycle_mutex;
    std::unique_ptr<std::thread> server_thread;
    std::atomic<std::thread::id> server_thread_id{};
    std::shared_future<void> server_thread_done;

    std::atomic<uint32_t> next_request_id{0};
    // Failed requests share these error objects, which live as long as the
    // server, so no error is destroyed on one thread while a caller that got
    // it from its future is still reading it on another.
    const std::exception_ptr timeout_error;
    const std::exception_ptr disconnected_error;
    const std::exception_ptr stopping_error;
    const std::exception_ptr not_reading_error;

    StreamHandler incoming_stream_handler;
    std::atomic<uint32_t> next_stream_seq{0};
    StreamHandlerTable stream_handlers;
    StreamHandlerTable anon_stream_handlers;

    IdentityHandler client_identity_handler;

    ConnectionCallback on_open_callback;
    ConnectionCallback on_close_callback;

    std::atomic<bool> stopping{false};
    std::atomic<bool> draining_{false};

    // Set before run, read-only afterwards.
    std::shared_ptr<IdentityRouter> router_;
};

}  // namespace net
}  // namespace Quorvane
