#pragma once
// One connection of the client to its server, from connect until it is shut
// down: the WebSocket library's client and event loop (Transport, defined
// with the library in ws_client_wrapper.cpp), the Session, the frames sealed
// and not yet handed to the library, the requests awaiting responses and the
// streams. Every connect makes a fresh one, so nothing of an earlier
// connection (counters, keys, ids, streams) carries over.
//
// The event loop runs on the connection's I/O thread, which holds the object
// for as long as the loop runs; tasks queued on the loop may therefore refer
// to it by reference. Which lock guards which member is noted beside it;
// seal_mutex and send_mutex are the client's (ws_client_wrapper.hpp), since
// they also guard which connection is the current one.
//
// Limits on what a connection may cost belong here too, beside what they
// bound: bytes waiting to be written enter `outbox` in send() and leave it in
// flush_outbox(), and the server's streams live in `streams`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_service.hpp>
#include <websocketpp/common/system_error.hpp>

#include "core/diagnostics.hpp"
#include "core/payload.hpp"
#include "core/random_pool.hpp"
#include "core/session.hpp"
#include "core/stream_table.hpp"
#include "net/flow_control.hpp"
#include "net/request_table.hpp"
#include "net/responder.hpp"
#include "net/sealed_frame.hpp"

namespace Quorvane {
namespace net {

// The requests a client connection awaits, and the watchdog thread that
// fails them once their deadlines pass. The watchdog starts with the first
// request that has a deadline and stops with the connection.
class ClientRequests {
public:
    using Clock = RequestTable::Clock;

    // Overdue requests fail with `timeout_error`.
    explicit ClientRequests(std::exception_ptr timeout_error);
    ~ClientRequests();

    ClientRequests(const ClientRequests&) = delete;
    ClientRequests& operator=(const ClientRequests&) = delete;

    // Stores a request (see RequestTable::add); a deadline of
    // RequestTable::NO_DEADLINE means none.
    void add(uint32_t id, RequestPromise promise, Clock::time_point deadline);
    // Removes and returns the promise of `id`, or nothing.
    std::optional<RequestPromise> take(uint32_t id);
    // Fails `id` with `error` if it is still pending.
    void fail(uint32_t id, const std::exception_ptr& error);
    // Fails every pending request, in id order.
    void fail_all(const std::exception_ptr& error);
    // Stops and joins the watchdog; later deadlines are no longer watched.
    void stop_watchdog();

private:
    void watch();

    const std::exception_ptr timeout_error_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    RequestTable table_;
    std::thread watchdog_;
    bool stopped_ = false;
    // Serialises stop_watchdog, which joins outside mutex_.
    std::mutex stop_mutex_;
};

// The outcome of the connection attempt that made a connection: who hears
// it, whether the WebSocket opened, and why the attempt is failing when that
// is known before the connection ends. Reported at most once.
class ConnectAttempt {
public:
    // Null once the client is ready, else why it never got there.
    using Callback = std::function<void(std::exception_ptr)>;

    // Before any other thread knows the connection.
    void listen(Callback callback) { callback_ = std::move(callback); }
    // The I/O thread: the WebSocket opened.
    void opened();
    // Remembers why the attempt is failing; the first reason stays.
    void note_failure(std::exception_ptr failure);
    // Reports `outcome` unless the attempt settled before.
    void settle(std::exception_ptr outcome);
    // The connection ended (I/O thread): reports the noted failure, else
    // ServerUnreachable with `transport_error` when the WebSocket never
    // opened, else ServerRefused with the close code and reason.
    void settle_ended(const std::string& transport_error, uint16_t close_code, const std::string& close_reason);

private:
    std::mutex mutex_;  // guards everything below
    Callback callback_;
    bool opened_ = false;
    std::exception_ptr failure_;
};

struct ClientConnection {
    // The WebSocket library's client and event loop for this connection, as
    // the rest of the client uses it; TransportOf (ws_client_wrapper.cpp) is
    // each of the library's configurations (plain, TLS) behind it.
    struct Transport {
        virtual ~Transport() = default;
        // The library's logs write here, so their lines reach the diagnostic
        // sink. Declared before the library's client (in TransportOf), which
        // writes to them until it is destroyed.
        DiagnosticStream error_log;
        DiagnosticStream access_log;

        // Queues the opening of `uri` on the loop; an unusable URI is an error.
        virtual websocketpp::lib::error_code connect(const std::string& uri) = 0;
        // Runs the event loop until it has no more work or is stopped.
        virtual void run() = 0;
        virtual void stop() = 0;
        virtual asio::io_service& io_service() = 0;
        // Throws the library's errors.
        virtual void send(const std::weak_ptr<void>& hdl, const Bytes& data) = 0;
        virtual websocketpp::lib::error_code send_frames(const std::weak_ptr<void>& hdl,
                                                         const std::vector<FramePtr>& batch) = 0;
        virtual void close(const std::weak_ptr<void>& hdl, uint16_t code, websocketpp::lib::error_code& ec) = 0;
        // Stops reading from inside the message handler, so no read is left
        // outstanding; returns the library's connection, which the caller
        // holds while paused (see ServerConnection::paused_transport), or
        // null when it is gone.
        virtual std::shared_ptr<void> pause_reading_now(const std::weak_ptr<void>& hdl) = 0;
        virtual void resume_reading(const std::weak_ptr<void>& hdl) = 0;
    };
    template <typename LibraryConfig>
    struct TransportOf;

    // `send_limit`: the bytes that may wait to be written before sends from
    // application threads wait (0 = no limit).
    ClientConnection(Session session, std::exception_ptr timeout_error, std::size_t send_limit)
        : session(std::move(session)),
          send_budget(std::make_shared<SendBudget>(send_limit)),
          requests(std::move(timeout_error)) {}

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The library's client; set right after construction, never replaced.
    std::shared_ptr<Transport> transport;

    // Sealing (under seal_mutex) and opening (the I/O thread) may overlap;
    // the handshake runs on the I/O thread before any sealing.
    Session session;
    // True from the WebSocket opening until a close begins; messages are
    // only processed, and payloads only sent, while it holds.
    std::atomic<bool> connected{false};
    // The application asked for the close, so the disconnect callback stays
    // silent.
    std::atomic<bool> closing_by_request{false};
    // The connect call that made this connection waits on its outcome.
    ConnectAttempt attempt;
    // I/O thread: whether the WebSocket opened, why the server's TLS
    // certificate was refused (empty when it was not), and whether the
    // server's hello failed to verify; how the connection ended follows.
    bool websocket_opened = false;
    std::string certificate_rejection;
    bool handshake_rejected = false;
    // The generation of reconnecting the connection was made in (see
    // ClientReconnect); set before any thread knows the connection.
    uint64_t generation = 0;
    // The server left a keepalive ping unanswered (I/O thread).
    bool keepalive_timed_out = false;

    // Every byte sealed and not yet written to the socket, in `outbox` or in
    // the WebSocket library.
    const std::shared_ptr<SendBudget> send_budget;
    // Under send_mutex: the library's handle, the queue of finished frames
    // waiting for the I/O thread, and whether a flush task is queued.
    std::weak_ptr<void> hdl;
    FrameQueue outbox{std::make_shared<FrameAllocator>(), send_budget};
    bool flush_scheduled = false;
    // Under seal_mutex: masking keys, and the frame a packet is sealed into
    // before it is queued.
    RandomPool masks{MASK_SIZE, 256};
    SealedFrame sealed;

    // The I/O thread's own: the batch being handed to the library, and the
    // answered requests whose futures are completed at the end of the
    // current read (two vectors trading places, so both keep their capacity).
    std::vector<FramePtr> outbox_sending;
    std::vector<std::pair<RequestPromise, Payload>> answered;
    std::vector<std::pair<RequestPromise, Payload>> answered_delivering;

    // I/O thread: reading is paused because `stream_pauses` stream readers
    // asked for it (Stream::pause_reading); messages the library had read
    // before the pause took effect wait in `backlog`, in order.
    int stream_pauses = 0;
    bool reading_paused = false;
    std::deque<std::string> backlog;
    std::shared_ptr<void> paused_transport;
    // The thread running this connection's loop, once it runs.
    std::atomic<std::thread::id> loop_thread{};

    ClientRequests requests;
    // The server's requests awaiting a deferred answer from this client.
    DeferredSlots deferred;
    std::atomic<uint32_t> next_request_id{0};
    // Streams opened by either side (even ids: this client, from the
    // client's own counter; odd: the server).
    StreamTable streams;
    // A refused stream start has been reported (once per connection).
    std::atomic<bool> stream_cap_logged{false};

    // Raised when the I/O thread's loop has ended.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    // Set when the client object was destroyed on this connection's own I/O
    // thread: the thread then must not touch the object after its loop ends.
    bool orphaned = false;
};

}  // namespace net
}  // namespace Quorvane
