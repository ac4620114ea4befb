#pragma once
// Everything the server keeps for one WebSocket connection, from its
// admission until it closes: how far its handshake has come, its Session, the
// frames sealed for it and not yet handed to the WebSocket library, the
// requests it awaits answers to, its streams and the client's identity.
//
// The server's table holds each connection through a shared pointer. An
// operation copies the pointer out of the table, lets the table's lock go and
// then works on this object alone, so work for one connection never holds a
// lock that another connection needs.
//
// Locks (none is held while application code runs):
//  - send_mutex_ guards the kind and the session's sending side. It is held
//    while a payload is sealed and queued, so packet counters reach the
//    queue, and so the wire, in order.
//  - queue_mutex_ guards the frame queue and is taken inside send_mutex_ only
//    to append; the server thread takes a batch under it alone, so it never
//    waits for an encryption.
//  - requests_mutex_ guards the pending requests.
// The receiving side (opening packets, activity, the handshake deadline) is
// the server thread's alone and needs no lock.
//
// Limits on what one connection may cost belong here, beside what they
// bound: bytes waiting to be written pass through queue() and take_frames(),
// the peer's streams live in `streams`, every line the connection causes
// goes through log(), and the sweep visits each connection for its timers.
#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>

#include "core/crypto.hpp"
#include "core/payload.hpp"
#include "core/session.hpp"
#include "core/stream_table.hpp"
#include "net/flow_control.hpp"
#include "net/request_table.hpp"
#include "net/responder.hpp"
#include "net/sealed_frame.hpp"

namespace Quorvane {
namespace net {

class ServerConnection {
public:
    // Handshaking until the client's hello is accepted; then Authenticated
    // (the client proved an identity) or Anonymous; Closed once retired.
    enum class Kind { Handshaking, Authenticated, Anonymous, Closed };
    using Clock = RequestTable::Clock;

    // `send_limit`: the bytes that may wait to be written (0 = no limit).
    ServerConnection(websocketpp::connection_hdl hdl, std::string address, std::shared_ptr<FrameAllocator> frames,
                     std::size_t send_limit);

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    const websocketpp::connection_hdl hdl;
    // The key of the per-address rate limits: the peer's address without its port.
    const std::string address;

    Kind kind() const { return kind_.load(std::memory_order_acquire); }
    bool is_established() const;

    // ---- the handshake (server thread) ----

    // Installs the session of a completed handshake; the connection becomes
    // Authenticated when `identity` is set, else Anonymous. `limiter_id` is
    // the connection's registration with the rate limiter. Returns false,
    // changing nothing, when the connection was retired meanwhile.
    bool establish(Session session, uint64_t limiter_id, std::optional<PublicKey> identity, int64_t now_ms);
    // The client's proven identity. Written before the connection becomes
    // Authenticated and never changed: read it only after kind() said so.
    const std::optional<PublicKey>& identity() const { return identity_; }

    // A V1_2 handshake answered and waiting for the client's key
    // confirmation: the session and the identity it proved, neither trusted
    // yet. Null otherwise.
    struct AwaitingConfirmation {
        Session session;
        std::optional<PublicKey> identity;
    };
    std::unique_ptr<AwaitingConfirmation> awaiting_confirmation;

    // ---- receiving (server thread, once established) ----

    // Opens one packet from the client (see Session::decrypt_packet).
    Payload open_packet(const std::string& packet);
    uint64_t limiter_id() const { return limiter_id_; }
    // When the last packet arrived (0 before the handshake), and when the
    // handshake began (0 when it has no deadline or has ended).
    int64_t last_activity_ms = 0;
    int64_t handshake_started_ms = 0;
    // Reading is paused because too much waits to be written to the peer or
    // a stream's reader asked for it (`stream_pauses` of them hold a pause);
    // packets the library had read before the pause took effect wait in
    // `backlog`, in order, until it resumes.
    // Atomic only so a metrics snapshot may read it from another thread.
    std::atomic<bool> reading_paused{false};
    int stream_pauses = 0;
    std::deque<std::string> backlog;
    // The WebSocket library's connection while reading is paused. The library
    // keeps a connection alive only through its pending operations; with no
    // read pending and every write done, nothing else would, and the socket
    // would be closed under the peer.
    std::shared_ptr<void> paused_transport;

    // ---- sending (any thread) ----

    enum class QueueResult { NotReady, Queued, FlushNeeded };
    // Seals `payload` with the session and queues the frame. NotReady (and
    // nothing queued) unless the connection is established and, with
    // `anonymous_only`, Anonymous. FlushNeeded: the queue was empty, so the
    // caller must schedule a flush. Throws what sealing throws.
    QueueResult queue(const Payload& payload, bool anonymous_only);
    // Moves every queued frame to `out` (which must be empty), oldest first.
    void take_frames(std::vector<FramePtr>& out);
    // Every byte sealed for this connection and not yet written to its
    // socket, here or in the WebSocket library.
    const std::shared_ptr<SendBudget> send_budget;
    // True for the one call that decides to close the connection for what
    // waits to be written; later calls return false.
    bool begin_overflow() { return !overflowed_.exchange(true); }
    // The negotiated protocol version, or nothing unless established.
    std::optional<uint16_t> selected_version() const;

    // ---- requests sent to the client (any thread) ----

    void add_request(uint32_t id, RequestPromise promise, Clock::time_point deadline);
    // Fails `id` with `error` if it is still pending (its send failed);
    // returns whether it was.
    bool fail_request(uint32_t id, const std::exception_ptr& error);
    enum class Answer { Completed, NoRequests, UnknownId };
    // Completes request `id` with `payload`. NoRequests: this connection has
    // no request table (it never sent a request).
    Answer complete_request(uint32_t id, Payload payload);
    void expire_requests(Clock::time_point now, const std::exception_ptr& error);
    std::size_t pending_request_count() const;

    // ---- requests from the client awaiting a deferred answer (any thread) ----

    DeferredSlots deferred;

    // ---- streams opened on this connection, by either side ----

    StreamTable streams;

    // ---- diagnostics ----

    // Writes one diagnostic line that this connection caused. Every such line
    // goes through here, and each connection may write LOG_BUDGET of them at
    // once, then one a second: a peer flooding bad packets yields a few
    // lines, not one per packet. The line that spends the budget says that
    // later lines are being dropped.
    void log(std::string_view prefix, std::string_view text);
    static constexpr int LOG_BUDGET = 10;
    // Writes `text` once in the connection's life (a refused stream, say).
    void log_once(std::string_view prefix, std::string_view text);

    // ---- the end ----

    struct Registration {
        uint64_t limiter_id;
        std::optional<PublicKey> identity;
    };
    // Ends the connection's life in the server: nothing more is queued for it
    // or dispatched from it, its pending requests fail with `error` and its
    // streams are dropped. Returns the registration (rate limiter id and
    // identity) from the call that ends an established connection, so the
    // caller releases the limiter slot and the identity route exactly once.
    // Any thread; later calls do nothing.
    std::optional<Registration> retire(const std::exception_ptr& error);

private:
    std::atomic<Kind> kind_{Kind::Handshaking};
    std::atomic<bool> overflowed_{false};

    std::mutex log_mutex_;
    int log_tokens_ = LOG_BUDGET;
    int64_t log_refill_ms_ = 0;
    bool logged_once_ = false;

    mutable std::mutex send_mutex_;
    std::optional<Session> session_;
    uint64_t limiter_id_ = 0;
    std::optional<PublicKey> identity_;
    SealedFrame sealed_;  // the frame being sealed, reused for its capacity

    std::mutex queue_mutex_;
    FrameQueue frames_;
    bool flush_scheduled_ = false;  // a flush is scheduled on the server thread

    mutable std::mutex requests_mutex_;
    // Made by the first request, so the many connections the server never
    // asks anything carry no table.
    std::unique_ptr<RequestTable> requests_;
};

}  // namespace net
}  // namespace Quorvane
