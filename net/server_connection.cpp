/*
 * Holds one connection's server-side state behind three separate locks. establish installs the
 * session under send_mutex_ and publishes the new kind last; queue seals under that same lock and
 * appends under queue_mutex_, reporting FlushNeeded only to the first caller after each
 * take_frames. Outgoing requests live in a table that is made on first use and freed when
 * fail_request empties it. log throttles diagnostic lines with a per-second token budget. retire
 * closes the kind, takes the request table and fails it, then drops the streams.
 */
#include "net/server_connection.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/diagnostics.hpp"
#include "net/test_hooks.hpp"

namespace Quorvane {
namespace net {

ServerConnection::ServerConnection(websocketpp::connection_hdl hdl_in, std::string address_in,
                                   std::shared_ptr<FrameAllocator> frames, std::size_t send_limit)
    : hdl(std::move(hdl_in)),
      address(std::move(address_in)),
      send_budget(std::make_shared<SendBudget>(send_limit)),
      frames_(std::move(frames), send_budget) {}

bool ServerConnection::is_established() const {
    const Kind k = kind();
    return k == Kind::Authenticated || k == Kind::Anonymous;
}

bool ServerConnection::establish(Session session, uint64_t limiter_id, std::optional<PublicKey> identity,
                                 int64_t now_ms) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Anything but Handshaking means a retire (Closed) or an earlier establish already happened,
    // so a late handshake changes nothing.
    if (kind_.load(std::memory_order_relaxed) != Kind::Handshaking) {
        return false;
    }
    session_.emplace(std::move(session));
    limiter_id_ = limiter_id;
    identity_ = std::move(identity);
    last_activity_ms = now_ms;
    handshake_started_ms = 0;
    // Published last: a thread that sees the new kind sees everything above.
    kind_.store(identity_ ? Kind::Authenticated : Kind::Anonymous, std::memory_order_release);
    return true;
}

Payload ServerConnection::open_packet(const std::string& packet) {
    // The server thread installed the session and is the only one opening
    // packets; the session lets it do so while another thread seals.
    return session_->decrypt_packet(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

ServerConnection::QueueResult ServerConnection::queue(const Payload& payload, bool anonymous_only) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    const Kind k = kind_.load(std::memory_order_relaxed);
    // Anonymous always passes. Authenticated passes only without anonymous_only. Handshaking and
    // Closed never pass.
    if (k != Kind::Anonymous && (anonymous_only || k != Kind::Authenticated)) {
        return QueueResult::NotReady;
    }
    // Sealing happens before queue_mutex_ is taken, so take_frames never waits on an encryption.
    // If sealing throws, nothing is queued and the flush flag is untouched.
    frames_.seal(*session_, payload, nullptr, sealed_);
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    frames_.append(sealed_);
    // The flag stays set until take_frames clears it, so only the first queue after a take asks
    // for a flush.
    if (flush_scheduled_) {
        return QueueResult::Queued;
    }
    flush_scheduled_ = true;
    return QueueResult::FlushNeeded;
}

void ServerConnection::take_frames(std::vector<FramePtr>& out) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The flag is cleared under the same lock as the take, so a frame appended after it sets the
    // flag again and schedules a new flush.
    flush_scheduled_ = false;
    frames_.take(out);
}

std::optional<uint16_t> ServerConnection::selected_version() const {
    if (!is_established()) {
        return std::nullopt;
    }
    // Installed before the kind was published, and never replaced.
    return session_->get_selected_version();
}

void ServerConnection::add_request(uint32_t id, RequestPromise promise, Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        if (!requests_) {
            requests_ = std::make_unique<RequestTable>();
        }
        requests_->add(id, std::move(promise), deadline);
    }
    // The hook runs after requests_mutex_ is released.
    test_hooks::run(test_hooks::request_registered, hdl);
}

bool ServerConnection::fail_request(uint32_t id, const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    if (!requests_) {
        return false;
    }
    std::optional<RequestPromise> promise = requests_->take(id);
    if (promise) {
        promise->set_exception(error);
    }
    // An emptied table is freed so the connection again carries none; the next add_request makes a
    // fresh one.
    if (requests_->empty()) {
        requests_.reset();
    }
    return promise.has_value();
}

ServerConnection::Answer ServerConnection::complete_request(uint32_t id, Payload payload) {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    if (!requests_) {
        // There is no table when no request was ever added, when fail_request freed an emptied
        // one, or after retire took it.
        return Answer::NoRequests;
    }
    std::optional<RequestPromise> promise = requests_->take(id);
    if (!promise) {
        return Answer::UnknownId;
    }
    promise->set_value(std::move(payload));
    return Answer::Completed;
}

void ServerConnection::expire_requests(Clock::time_point now, const std::exception_ptr& error) {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    if (requests_) {
        requests_->expire(now, error);
    }
}

std::size_t ServerConnection::pending_request_count() const {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    return requests_ ? requests_->size() : 0;
}

void ServerConnection::log(std::string_view prefix, std::string_view text) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        // One more line for each second since the budget was last refilled.
        if (log_refill_ms_ == 0) log_refill_ms_ = now;
        // Example: with a refill time of 0 and now at 3500, earned is 3 and the refill time moves
        // to 3000, so the 500 ms remainder counts toward the next line.
        const int64_t earned = (now - log_refill_ms_) / 1000;
        if (earned > 0) {
            log_tokens_ = static_cast<int>(std::min<int64_t>(LOG_BUDGET, log_tokens_ + earned));
            log_refill_ms_ += earned * 1000;
        }
        // With no tokens the line is dropped silently. The call that spends the last token sets
        // last, so the notice appears once each time the budget runs out.
        if (log_tokens_ == 0) return;
        last = --log_tokens_ == 0;
    }
    // Both lines are written after log_mutex_ is released.
    log_line(prefix, text);
    if (last) log_line("[SERVER] Too many diagnostics from one connection; dropping more for a while", "");
}

void ServerConnection::log_once(std::string_view prefix, std::string_view text) {
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        if (logged_once_) return;
        // The flag is set before log checks the budget, so a line dropped there is not tried
        // again.
        logged_once_ = true;
    }
    log(prefix, text);
}

std::optional<ServerConnection::Registration> ServerConnection::retire(const std::exception_ptr& error) {
    std::optional<Registration> registration;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        const Kind k = kind_.load(std::memory_order_relaxed);
        // Only an established connection yields a registration. The kind becomes Closed
        // regardless, so later calls return nothing, queue reports NotReady and establish fails.
        if (k == Kind::Authenticated || k == Kind::Anonymous) {
            registration = Registration{limiter_id_, identity_};
        }
        kind_.store(Kind::Closed, std::memory_order_release);
    }
    std::unique_ptr<RequestTable> requests;
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        // The table is swapped out under the lock and failed after it is released.
        requests.swap(requests_);
    }
    if (requests) {
        requests->fail_all(error);
    }
    // The streams are released here, outside every lock of this connection:
    // their handlers' captures go with them.
    streams.clear();
    return registration;
}

}  // namespace net
}  // namespace Quorvane
