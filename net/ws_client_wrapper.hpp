#pragma once
// The client endpoint: one WebSocket connection to one server, one secure
// Session over it, requests with a timeout watchdog, handlers per operation
// code and bidirectional streams.
//
// Threads: caller threads use the public operations; one I/O thread per
// connection runs the WebSocket event loop and with it every handler and
// callback; a watchdog thread, started by the first request with a time
// limit, fails overdue requests. No handler is ever called with a client
// lock held.
//
// Each connection's state lives in one ClientConnection (client_connection.hpp),
// and the WebSocket library behind its Transport (defined in the .cpp), so
// this header stays cheap to include.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/exceptions.hpp"
#include "core/payload.hpp"
#include "core/protocol.hpp"
#include "core/stream.hpp"
#include "core/stream_table.hpp"
#include "net/metrics.hpp"
#include "net/request_table.hpp"
#include "net/responder.hpp"

namespace Quorvane {
namespace net {

struct ClientConnection;
struct ClientReconnect;
struct ConnectionEnd;

// What the non-waiting sends (try_send, try_async_request) throw, with
// nothing sent, while more than max_send_buffer bytes wait to be written.
class SendBufferFull : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

class WsClientWrapper : public std::enable_shared_from_this<WsClientWrapper> {
public:
    using OpHandler = std::function<void(Payload)>;
    using RequestHandler = std::function<Payload(PayloadReader&)>;
    // Takes the request and answers it through the Responder, now or later,
    // from any thread (responder.hpp).
    using DeferredRequestHandler = std::function<void(PayloadReader&, std::shared_ptr<Responder>)>;
    using StreamCallback = std::function<void(std::shared_ptr<Stream>)>;

    // `keypair.public_key` is the server's long-term signing key that the
    // server's hello must be signed with; the private key may be empty.
    WsClientWrapper(KeyPair keypair, Config config);
    // Disconnects (failing pending requests) and joins the I/O thread. When
    // the last owner lets go while one of this client's callbacks is running,
    // destruction happens on the I/O thread as that callback returns.
    ~WsClientWrapper();

    WsClientWrapper(const WsClientWrapper&) = delete;
    WsClientWrapper& operator=(const WsClientWrapper&) = delete;
    WsClientWrapper(WsClientWrapper&&) = delete;
    WsClientWrapper& operator=(WsClientWrapper&&) = delete;

    // ---- lifecycle ----

    // Identity presented at the next connection opening. Set before connect.
    void set_client_identity(KeyPair identity);
    // Called on the I/O thread once the handshake has completed. Set before connect.
    void set_on_ready_callback(std::function<void()> callback);
    // Called on the I/O thread when the connection closes or fails. Set before connect.
    void set_on_disconnect_callback(std::function<void()> callback);

    // A change of the client's connection, as the state callback reports it.
    struct ConnectionState {
        enum class Kind {
            ready,         // the handshake completed (after the ready callback)
            disconnected,  // a connection or an attempt ended, not by disconnect(); `reason` says why
            reconnecting,  // attempt number `attempt` (from 1) follows in `delay`
            gave_up,       // no more attempts: the end was final or the attempts ran out; `reason` says why
        };
        Kind kind = Kind::disconnected;
        std::string reason;
        uint32_t attempt = 0;
        std::chrono::milliseconds delay{0};
    };
    using StateCallback = std::function<void(const ConnectionState&)>;
    // Called at every change, on the I/O thread of the connection concerned
    // (gave_up after an attempt that could not even start: on the thread
    // that makes the attempts). Set before connect.
    //
    // With reconnect enabled in the configuration, a connection that was
    // ready and then ends other than by disconnect() is followed by fresh
    // connections to the same URI, as the reconnect policy says (backoff with
    // jitter; final refusals are not retried), until one is ready again. A
    // first connect that fails is not retried: its caller hears of it. Every
    // connect and disconnect ends any reconnecting. The client must be owned
    // by a shared pointer for it.
    void set_on_state_callback(StateCallback callback);

    // Starts connecting and returns at once; readiness is reported through the
    // ready callback. Failures are reported as diagnostic lines, never thrown.
    // Calling it again on the same object first ends the earlier connection
    // and then connects afresh (new session, counters and stream table); it
    // must not overlap other calls on the object. Called from one of the
    // client's own handlers it only reports an error.
    void connect(const std::string& uri);

    // The outcome of one connection attempt: null once the client is ready,
    // otherwise why it never got there (ServerUnreachable, ServerRefused,
    // ServerVerificationError, or RuntimeError "Client disconnected" when
    // the application disconnected first).
    using ConnectCallback = std::function<void(std::exception_ptr)>;
    // Starts connecting like connect(uri) and calls `on_outcome` exactly
    // once: on the I/O thread after the ready callback, after the disconnect
    // callback when the attempt fails, or on the thread that disconnects.
    // An unusable URI, or a call from the client's own handlers, throws here;
    // so does a configuration with no supported_versions (LogicError).
    void begin_connect(const std::string& uri, ConnectCallback on_outcome);
    // Connects and returns once the client is ready. Otherwise disconnects
    // and throws what begin_connect reports, or ConnectTimeout when `timeout`
    // passes first. Throws LogicError on the client's own thread and
    // InvalidArgument for a timeout that is not positive.
    void connect(const std::string& uri, std::chrono::milliseconds timeout);
    // Stops the event loop, fails pending requests with "Client disconnected",
    // closes the connection and joins the I/O thread. Safe to call twice, on a
    // never-connected client, and from the client's own handlers (the I/O
    // thread is then not joined here but by a later disconnect or the destructor).
    void disconnect();

    // How the last connection ended: the close code and reason the server
    // sent (1006 and an empty reason for a failed or dropped connection);
    // 0 while no connection has ended since the last connect.
    uint16_t get_close_code() const;
    std::string get_close_reason() const;

    // Encrypts and sends one payload. Throws LogicError when the client is not
    // ready or the payload exceeds max_decrypted_payload; transport failures
    // are only reported as diagnostic lines. From an application thread, while
    // more than max_send_buffer bytes wait to be written, it waits for room
    // up to send_stall_ms, then throws TimeoutError("Send timed out: the
    // server is not reading") and sends nothing.
    void send(const Payload& payload);
    // As send, but never waits for room: throws SendBufferFull instead, with
    // nothing sent, for callers that must not block (an event loop).
    void try_send(const Payload& payload);
    // Calls `hook` once the current connection's send buffer has drained to
    // half of max_send_buffer, from whichever thread frees the bytes (it
    // must not block or take a lock a sender may hold), and returns false.
    // Returns true without keeping `hook` when there is room now, or no
    // ready connection whose room could be waited for. One hook at a time:
    // a later one replaces it.
    bool when_send_room(std::function<void()> hook);

    // ---- dispatch of incoming payloads ----

    void register_op_handler(unsigned short op_code, OpHandler handler);
    void register_request_handler(unsigned short op_code, RequestHandler handler);
    // Shares its op code's slot with register_request_handler: the later
    // registration wins. The answer goes out only on the connection the
    // request came on; beyond max_deferred_requests unanswered ones, further
    // requests are dropped with one diagnostic line per connection.
    void register_deferred_request_handler(unsigned short op_code, DeferredRequestHandler handler);
    void set_default_payload_handler(OpHandler handler);
    // Same slot as set_default_payload_handler.
    void set_on_payload_callback(OpHandler callback);
    // Sends the RESPONSE message answering `request_id`.
    void send_response(unsigned int request_id, const Payload& response);

    // ---- requests ----

    std::future<Payload> async_request(const Payload& payload);
    std::future<Payload> async_request(const Payload& payload, unsigned int timeout_ms);
    // As above; `on_settled` runs once the future is ready (see
    // RequestPromise), so a caller can learn of it without a waiting thread.
    std::future<Payload> async_request(const Payload& payload, unsigned int timeout_ms,
                                       RequestPromise::SettledFn on_settled);
    // As above, but sent as try_send sends: SendBufferFull instead of a wait.
    std::future<Payload> try_async_request(const Payload& payload, unsigned int timeout_ms,
                                           RequestPromise::SettledFn on_settled);
    // Called on the client's own thread (from a handler or callback) these
    // throw LogicError: the response could only be processed by the very
    // thread that would wait for it.
    Payload sync_request(const Payload& payload);
    Payload sync_request(const Payload& payload, unsigned int timeout_ms);
    // timeout_ms if non-zero, else the configured request_ms when timeouts are
    // enabled, else 0 (no limit).
    unsigned int resolve_request_timeout(unsigned int timeout_ms) const;

    // ---- streams ----

    std::shared_ptr<Stream> start_stream();
    std::shared_ptr<Stream> start_stream(unsigned short op_code);
    void register_stream_handler(unsigned short op_code, StreamCallback callback);
    // Read by the I/O thread without a lock: set it before connect.
    void register_incoming_stream_handler(StreamCallback callback);

    // True on this client's I/O thread, where its handlers and callbacks run.
    // A wait there for one of this client's responses blocks the very thread
    // that would deliver it.
    bool on_io_thread() const;
    // The client's state, reconnect attempts and requests by outcome with
    // their latency (net/metrics.hpp), read now. Any thread.
    ClientMetricsSnapshot metrics() const;

private:
    // Its transport delivers the library's callbacks to this object.
    friend struct ClientConnection;
    using Clock = std::chrono::steady_clock;
    using ConnectionPtr = std::shared_ptr<ClientConnection>;

    // A fresh connection object with its own transport (not yet current).
    ConnectionPtr new_connection(const std::string& uri);
    // The current connection, or null between connections.
    ConnectionPtr current_connection() const;
    // The current connection if its handshake has completed and it is
    // still open, else null.
    ConnectionPtr ready_connection() const;

    // WebSocket callbacks, all on the connection's I/O thread.
    void on_open(ClientConnection& connection, std::weak_ptr<void> hdl);
    // transport_error: why a connection that never opened failed.
    void on_connection_ended(ClientConnection& connection, const std::string& transport_error);
    void record_close(std::pair<uint16_t, std::string> info);
    void on_message(ClientConnection& connection, bool binary, const std::string& bytes);
    // One message from the server, once established or not.
    void handle_message(ClientConnection& connection, const std::string& bytes);
    void run_client(ClientConnection& connection);

    // What a send does while the send buffer is over its limit.
    enum class WhenFull {
        wait,    // an application thread waits for room (send)
        queue,   // queued anyway: the cancel of a stream whose chunk could not be sent
        refuse,  // SendBufferFull, nothing sent (try_send)
    };
    // send, with the `when_full` behaviour, and restricted to `only` when
    // given: LogicError unless it is the current connection and ready. False
    // when sealing failed (logged).
    bool send_payload(const Payload& payload, WhenFull when_full, const ClientConnection* only = nullptr);
    std::future<Payload> start_request(const Payload& payload, unsigned int timeout_ms,
                                       RequestPromise::SettledFn on_settled, WhenFull when_full);
    void flush_outbox(ClientConnection& connection);
    void finish_handshake(ClientConnection& connection, const Bytes& server_hello);
    void dispatch(ClientConnection& connection, const Payload& payload);
    void dispatch_ordinary(ClientConnection& connection, Payload payload);
    // The Responder of request `request_id` on `connection`; null when it has
    // no slot left.
    std::shared_ptr<Responder> make_responder(ClientConnection& connection, uint32_t request_id);
    void complete_response(ClientConnection& connection, const Payload& message);
    void deliver_answered(ClientConnection& connection);
    // Queues a task on the connection's event loop; it is skipped if the
    // client is being destroyed by then.
    void post_to_loop(ClientConnection& connection, std::function<void()> task);
    Stream::SendFn make_stream_send_fn();
    // Flow control for stream readers (Stream::pause_reading): the pause
    // function of a stream on `connection` (the current one), a pause
    // or resume from any thread, and the pause itself, taken at the end of
    // a message and lifted once no stream holds it (I/O thread).
    Stream::PauseFn make_stream_pause_fn(ClientConnection& connection);
    void pause_for_stream(const std::weak_ptr<ClientConnection>& connection, bool pause);
    void pause_if_asked(ClientConnection& connection);
    void resume_reading(ClientConnection& connection);
    std::shared_ptr<Stream> open_stream(std::optional<uint16_t> op_code);

    // Starts closing the current connection, failing its pending requests.
    // by_request: the application asked for it, so the disconnect callback
    // stays silent and the connect attempt, if still unsettled, ends with
    // "Client disconnected"; otherwise (a bad message, a failed handshake)
    // the callback reports the end of the connection.
    ConnectionPtr begin_close(bool by_request = true);
    // The failure paths of the I/O thread: ends the connection and lets the
    // disconnect callback tell the application.
    void fail_connection();
    void shutdown_connection();
    // Starts a connection; throws what connect(uri) would only log. With
    // `reconnect_generation`, an automatic attempt: it is made only while
    // that generation of reconnecting is still current.
    void open_connection(const std::string& uri, ConnectCallback on_outcome,
                         std::optional<uint64_t> reconnect_generation = std::nullopt);

    // ---- connection states and reconnecting (ws_client_reconnect.cpp) ----

    void report_state(const ConnectionState& state);
    // Ends any reconnecting, for a connect or disconnect of the application;
    // returns the new generation.
    uint64_t stop_reconnecting();
    // For the destructor: no attempt is made any more, and the thread is gone.
    void end_reconnect_thread();
    // How connection `c` ended, for the policy and the state callback.
    ConnectionEnd end_of(const ClientConnection& c, const std::string& transport_error) const;
    // I/O thread: `c` became ready, or ended without the application asking.
    void note_ready(const ClientConnection& c);
    void note_ended(const ClientConnection& c, const std::string& transport_error);
    static void reconnect_loop(std::shared_ptr<ClientReconnect> state, std::weak_ptr<WsClientWrapper> weak);
    void attempt_reconnect(const std::string& uri, uint64_t generation);

    Config config;
    KeyPair server_key;  // the trust every connection's session is built with
    const std::exception_ptr timeout_error;
    const std::exception_ptr disconnected_error;
    std::optional<KeyPair> client_identity;
    // Null between connections. Replaced under both seal_mutex and
    // send_mutex, so either lock is enough to read it; the connection's own
    // I/O thread may use its connection without either.
    ConnectionPtr connection;
    std::unique_ptr<std::thread> io_thread;
    std::atomic<std::thread::id> io_thread_id{};
    // Owned through a shared pointer when connect ran (the normal case): a
    // failed weak lock in a callback then means the object is being destroyed.
    std::atomic<bool> shared_owned{false};
    std::function<void()> on_ready_callback;
    std::function<void()> on_disconnect_callback;
    StateCallback on_state_callback;
    // What metrics() reports: requests by outcome, reconnect attempts, and
    // the last state reported (a ConnectionState::Kind, -1 before any).
    RequestMeter request_meter_;
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<int> last_state_{-1};
    const std::shared_ptr<ClientReconnect> reconnect;

    mutable std::mutex close_mutex;  // guards the next two
    uint16_t close_code = 0;
    std::string close_reason;

    // Serialises connect and disconnect from caller threads (never taken on
    // the I/O thread, so joining that thread under it cannot deadlock).
    std::mutex lifecycle_mutex;

    std::mutex handlers_mutex;
    std::map<uint16_t, OpHandler> op_handlers;
    using RequestSlot = RequestHandlerSlot<RequestHandler, DeferredRequestHandler>;
    std::map<uint16_t, RequestSlot> request_handlers;
    OpHandler default_payload_handler;

    // Handlers for streams the server opens, by op code (own lock), and the
    // generic one.
    StreamCallback incoming_stream_handler;
    StreamHandlerTable stream_handlers;
    // The client's stream ids are twice the values taken from this counter.
    // It belongs to the client, not to a connection: ids keep growing across
    // reconnects, and a start that fails still uses its id.
    std::atomic<uint32_t> next_stream_seq{0};

    // seal_mutex orders encryption with queuing (packets must leave in
    // counter order); send_mutex guards the connection's outbox and handle,
    // and is held only briefly, so the I/O thread taking a batch never waits
    // for an encryption. Taken in that order.
    mutable std::mutex seal_mutex;
    mutable std::mutex send_mutex;
};

}  // namespace net
}  // namespace Quorvane
