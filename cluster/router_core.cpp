/*
 * Does the cluster routing behind NatsRouter. Bus callbacks and server calls post events into a
 * mutex-guarded inbox; a single router thread (run) drains that inbox in batches. For each batch
 * it handles every event, publishes the queued presence changes, runs the heartbeat and request
 * timers, and bumps the version that wait_until watches. The view shared with other threads sits
 * under view_mutex_: the directory of claims, the known nodes, and the connected and stopped
 * flags. local_, holder_, presence_out_ and snapshots_in_ are touched only by the router thread.
 * Deliveries and broadcasts for local identities skip the queue and go from the bus thread
 * straight to the server. connect must run before run.
 */
#include "cluster/router_core.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>

#include "cluster/cluster_key.hpp"
#include "cluster/dropped_log.hpp"
#include "cluster/sealed_bus.hpp"
#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {

namespace {

// How long a stopping node waits for its goodbye to reach the bus.
constexpr int64_t FAREWELL_FLUSH_MS = 500;

// Zero is drawn again, so no node's id equals the 0 used as the empty target.
NodeId random_node_id() {
    NodeId id = 0;
    while (id == 0) randombytes_buf(&id, sizeof(id));
    return id;
}

std::string default_name() {
    char host[256] = {};
    // The buffer is zeroed and one byte short is passed, so the name stays terminated even if
    // truncated; a failure empties it. Example: host "web1" with pid 4242 gives "web1-4242";
    // without a host it gives "node-4242".
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    return std::string(host[0] != '\0' ? host : "node") + "-" + std::to_string(getpid());
}

// Uses wall-clock microseconds rather than the steady clock, because claim stamps are compared
// across machines.
Stamp now_us() {
    return static_cast<Stamp>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

// Turns identity bytes into a string usable as a map key; withdraw_local converts it back.
std::string key_of(const Bytes& identity) { return std::string(identity.begin(), identity.end()); }

// Rebuilds on the asking node the exception kind that the holding node reported, so the caller
// sees the same type a local request would raise. Runtime and any other value become RuntimeError.
std::exception_ptr error_of(ErrorKind kind, const std::string& text) {
    switch (kind) {
        case ErrorKind::Logic:
            return std::make_exception_ptr(LogicError(text));
        case ErrorKind::Timeout:
            return std::make_exception_ptr(TimeoutError(text));
        case ErrorKind::InvalidArgument:
            return std::make_exception_ptr(InvalidArgument(text));
        case ErrorKind::Runtime:
            break;
    }
    return std::make_exception_ptr(RuntimeError(text));
}

// The outcome of a settled local request, as an answer for the bus.
Reply reply_from(std::future<Payload>& future) {
    // Called only with a settled future, so get does not wait. Each error is carried as its kind
    // plus its text, and error_of turns that back into an exception on the asking node.
    Reply r;
    try {
        r.payload = future.get();
        r.ok = true;
    } catch (const TimeoutError& e) {
        r.error = ErrorKind::Timeout;
        r.text = e.what();
    } catch (const InvalidArgument& e) {
        r.error = ErrorKind::InvalidArgument;
        r.text = e.what();
    } catch (const LogicError& e) {
        r.error = ErrorKind::Logic;
        r.text = e.what();
    } catch (const std::exception& e) {
        r.error = ErrorKind::Runtime;
        r.text = e.what();
    }
    return r;
}

Reply failure(ErrorKind kind, std::string text) {
    Reply r;
    r.error = kind;
    r.text = std::move(text);
    return r;
}

void log_cluster_line(const std::string& line) { log_line("[CLUSTER] ", line); }

}  // namespace

// The four prebuilt exception_ptrs are shared by every request that fails for the same reason.
RouterCore::RouterCore(std::weak_ptr<net::WsServerWrapper> server, ClusterConfig config, BusFactory make_bus)
    : server_(std::move(server)),
      config_(std::move(config)),
      self_(random_node_id()),
      name_(config_.node_name.empty() ? default_name() : config_.node_name),
      subjects_(config_.subject_prefix),
      not_connected_(std::make_exception_ptr(LogicError("Identity is not connected."))),
      disconnected_(std::make_exception_ptr(RuntimeError("Client disconnected"))),
      server_stopping_(std::make_exception_ptr(RuntimeError("Server is stopping"))),
      timed_out_(std::make_exception_ptr(TimeoutError("Request timed out"))),
      make_bus_(std::move(make_bus)) {
    if (!Subjects::valid_prefix(config_.subject_prefix)) {
        throw InvalidArgument("Invalid cluster configuration: subject_prefix '" + config_.subject_prefix +
                              "' is not a bus subject.");
    }
    // Example: heartbeat 1000 with node_timeout 3000 passes. node_timeout 1000 is refused, because
    // a node could then be forgotten before its next heartbeat could arrive.
    if (config_.heartbeat_ms == 0 || config_.node_timeout_ms <= config_.heartbeat_ms) {
        throw InvalidArgument("Invalid cluster configuration: node_timeout_ms must exceed heartbeat_ms > 0.");
    }
}

RouterCore::~RouterCore() = default;

void RouterCore::connect() {
    // The callbacks hold only a weak pointer, so a bus thread delivering after the core is gone
    // does nothing. weak_from_this needs the core to be owned by a shared_ptr, as attach does.
    std::weak_ptr<RouterCore> weak = weak_from_this();
    Bus::Events events;
    events.on_message = [weak](BusMessage m) {
        if (auto self = weak.lock()) self->receive(std::move(m));
    };
    events.on_state = [weak](BusState state) {
        if (auto self = weak.lock()) self->post(StateChange{state});
    };
    // A node without the key could neither read the others nor be believed.
    ClusterKey key = load_cluster_key(config_.key_file);
    try {
        bus_ = std::make_unique<SealedBus>(key, self_, name_, std::move(events), make_bus_);
    } catch (...) {
        sodium_memzero(key.bytes.data(), key.bytes.size());
        throw;
    }
    sodium_memzero(key.bytes.data(), key.bytes.size());
    // Cached once. It splits presence and snapshot messages and refuses oversized payloads.
    max_payload_ = bus_->max_payload();
    // The four subscriptions are the shared control subject, broadcasts, messages addressed to
    // this node, and replies to this node's requests.
    own_subscriptions_.push_back(bus_->subscribe(subjects_.nodes()));
    own_subscriptions_.push_back(bus_->subscribe(subjects_.broadcast()));
    own_subscriptions_.push_back(bus_->subscribe(subjects_.node(self_)));
    own_subscriptions_.push_back(bus_->subscribe(subjects_.reply_wildcard(self_)));
    // connected_ turns true only after the subscriptions exist, so remote_claim and broadcast
    // refuse work until then.
    std::lock_guard<std::mutex> lock(view_mutex_);
    connected_ = true;
}

// ---- the router thread ----

RouterCore::Posted RouterCore::post(Event event, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        // The inbox closes after run's final drain; a caller receiving closed must settle its own
        // work.
        if (inbox_closed_) return Posted::closed;
        // The byte limit applies only when bytes is non-zero, so control events posted with 0 are
        // never dropped. Example: a 20-byte message is refused when the queue is 10 bytes below
        // the limit, while a zero-byte event is still queued.
        if (bytes != 0 && inbox_bytes_ + bytes > kMaxQueuedBytes) return Posted::full;
        inbox_.push_back(std::move(event));
        inbox_bytes_ += bytes;
    }
    inbox_cv_.notify_one();
    return Posted::queued;
}

RouterCore::Posted RouterCore::post_message(Event event, std::size_t bytes, const std::string& subject) {
    const Posted posted = post(std::move(event), bytes);
    if (posted == Posted::full) log_dropped(subject, "the router's queue is full");
    return posted;
}

void RouterCore::shutdown() {
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        shutdown_ = true;
    }
    inbox_cv_.notify_one();
}

void RouterCore::run() {
    // The joining heartbeat makes peers answer with their own heartbeats at once.
    publish_heartbeat(true);
    next_heartbeat_ = Clock::now() + std::chrono::milliseconds(config_.heartbeat_ms);
    std::vector<Event> batch;
    bool finishing = false;
    while (!finishing) {
        Clock::time_point wake = next_heartbeat_;
        // Wakes at the earlier of the next heartbeat and the earliest request deadline, so
        // timeouts fire on time.
        if (auto deadline = requests_.next_deadline()) wake = std::min(wake, *deadline);
        {
            std::unique_lock<std::mutex> lock(inbox_mutex_);
            inbox_cv_.wait_until(lock, wake, [this] { return !inbox_.empty() || shutdown_; });
            // Swapping takes the whole inbox under the lock, so handlers run unlocked and never
            // block posters. The byte count resets because every counted message has left the
            // queue.
            batch.swap(inbox_);
            inbox_bytes_ = 0;
            finishing = shutdown_;
        }
        handle_all(batch);
        // A stopped server's router has nothing left to do on the bus.
        finishing = finishing || farewell_said_;
        // Presence goes out after the whole batch, so one batch's route changes share messages;
        // the timers come next, and changed wakes any waiters last.
        publish_presence();
        on_timers(Clock::now());
        changed();
    }
    // Whatever arrived meanwhile is handled before leaving; later posts are
    // refused, so their senders can settle them.
    {
        std::lock_guard<std::mutex> lock(inbox_mutex_);
        // After this, post returns closed; request then fails its entry with "Server is stopping".
        inbox_closed_ = true;
        batch.swap(inbox_);
        inbox_bytes_ = 0;
    }
    handle_all(batch);
    farewell();
    changed();
}

void RouterCore::handle_all(std::vector<Event>& batch) {
    for (Event& event : batch) {
        try {
            // An event that throws is logged, and the rest of the batch is still handled.
            std::visit([this](auto& e) { handle(e); }, event);
        } catch (const std::exception& ex) {
            log_cluster_line(std::string("Event failed: ") + ex.what());
        }
    }
    batch.clear();
}

void RouterCore::farewell() {
    // If the server never reported stopping, Stopping runs here, so local routes are withdrawn and
    // pending requests fail.
    if (!farewell_said_) {
        Stopping stop;
        handle(stop);
    }
    if (bus_ && connected()) {
        // The withdrawals queued by Stopping go out first, then Leave. The flush waits up to 500
        // ms so both reach the bus before it is destroyed.
        publish_presence();
        bus_->publish(subjects_.nodes(), encode(Leave{self_}));
        bus_->flush(FAREWELL_FLUSH_MS);
    }
    // Requests held for other nodes are dropped unanswered; those nodes see the Leave and fail
    // their requests as disconnected.
    holder_.clear();
    own_subscriptions_.clear();
    bus_.reset();
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        connected_ = false;
        stopped_ = true;
    }
    // Runs again to end requests added between Stopping and now.
    requests_.fail_all(server_stopping_);
}

void RouterCore::changed() {
    {
        std::lock_guard<std::mutex> lock(change_mutex_);
        ++version_;
    }
    change_cv_.notify_all();
}

void RouterCore::on_timers(Clock::time_point now) {
    requests_.fail_overdue(now, timed_out_);
    // heartbeat_now_ lets a joining peer trigger an early heartbeat without moving the regular
    // schedule.
    if (heartbeat_now_ || now >= next_heartbeat_) {
        if (connected()) publish_heartbeat(false);
        heartbeat_now_ = false;
    }
    if (now >= next_heartbeat_) {
        next_heartbeat_ = now + std::chrono::milliseconds(config_.heartbeat_ms);
        // Example: with heartbeat 1000 and timeout 3000, a node last heard at 10 s is forgotten at
        // the first check after 13 s.
        const auto limit = std::chrono::milliseconds(config_.node_timeout_ms);
        std::vector<NodeId> silent;
        {
            std::lock_guard<std::mutex> lock(view_mutex_);
            for (const auto& node : nodes_) {
                if (now - node.second.last_seen > limit) silent.push_back(node.first);
            }
        }
        // The silent nodes are collected under the lock and forgotten outside it, because
        // forget_node takes the lock itself.
        for (NodeId node : silent) forget_node(node);
    }
}

// ---- local routes ----

void RouterCore::handle(Routed& e) {
    // After Stopping no route is claimed, so a leaving node announces no identities.
    if (farewell_said_) return;
    const std::string key = key_of(e.identity);
    Claim claim{self_, 0};
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // The stamp comes from the directory and the wall-clock time; the newest-wins comparisons
        // between nodes use it.
        claim.stamp = directory_.next_stamp(e.identity, now_us());
        directory_.claim(e.identity, claim);
    }
    auto it = local_.find(key);
    // Each identity is subscribed once; routing it again here keeps the subscription and only
    // updates the handle and the stamp.
    if (it == local_.end()) {
        LocalClaim local;
        local.subscription = bus_->subscribe(subjects_.identity(e.identity));
        it = local_.emplace(key, std::move(local)).first;
    }
    it->second.hdl = e.hdl;
    it->second.stamp = claim.stamp;
    presence_out_.push_back(PresenceChange{e.identity, claim.stamp, true});
}

void RouterCore::handle(Unrouted& e) {
    auto it = local_.find(key_of(e.identity));
    // Connections are compared by owner, and neither ordering the other means it is the same
    // connection. An unroute for an older connection that was superseded here therefore leaves the
    // newer route in place.
    if (it == local_.end() || it->second.hdl.owner_before(e.hdl) || e.hdl.owner_before(it->second.hdl)) return;
    withdraw_local(it->first, it->second);
    local_.erase(it);
}

void RouterCore::withdraw_local(const std::string& key, LocalClaim& local) {
    const Bytes identity(key.begin(), key.end());
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        directory_.withdraw(identity, Claim{self_, local.stamp});
    }
    presence_out_.push_back(PresenceChange{identity, local.stamp, false});
}

void RouterCore::lose_local(const Bytes& identity, const Claim& claim) {
    auto it = local_.find(key_of(identity));
    // Only the displaced claim's route is released; if the identity was routed here again with a
    // newer stamp, that route stays.
    if (it == local_.end() || it->second.stamp != claim.stamp) return;
    // The connection stays open; only the route goes to the newer one.
    if (auto server = server_.lock()) server->release_identity_route(PublicKey{identity}, it->second.hdl);
    local_.erase(it);
}

void RouterCore::handle(Stopping&) {
    if (farewell_said_) return;
    farewell_said_ = true;
    // Every withdrawal is queued in presence_out_ for publish_presence or farewell to send.
    for (auto& local : local_) withdraw_local(local.first, local.second);
    local_.clear();
    requests_.fail_all(server_stopping_);
}

// ---- outgoing ----

void RouterCore::handle(Outgoing& e) {
    // Request 0 marks a plain send or broadcast, which has no entry to fail.
    if (e.request != 0) {
        // The request may have been made just before the bus went down, the
        // server stopped or its node went silent: it must still end.
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(view_mutex_);
            if (stopped_) error = server_stopping_;
            else if (!connected_) error = disconnected_;
            else if (nodes_.find(e.target) == nodes_.end()) error = disconnected_;
        }
        if (error) {
            requests_.fail(e.request, error);
            return;
        }
    }
    // A failed publish of a send is simply lost; for a request it ends the request as
    // disconnected.
    if (!bus_->publish(e.subject, e.data, e.reply) && e.request != 0) {
        requests_.fail(e.request, disconnected_);
    }
}

void RouterCore::publish_presence() {
    if (presence_out_.empty()) return;
    if (connected()) {
        // Split so that no message outgrows what the bus takes.
        Presence p{self_, {}};
        // Example: with max_payload 1000, an overhead of 20 and 100 bytes per change, nine changes
        // make 920. The tenth would reach 1020, so the nine are sent and a new message starts. A
        // single oversized change still goes alone, because the split needs a non-empty message.
        std::size_t size = presence_overhead();
        for (PresenceChange& change : presence_out_) {
            const std::size_t grow = presence_change_size(change);
            if (!p.changes.empty() && size + grow > max_payload_) {
                bus_->publish(subjects_.nodes(), encode(p));
                p.changes.clear();
                size = presence_overhead();
            }
            size += grow;
            p.changes.push_back(std::move(change));
        }
        bus_->publish(subjects_.nodes(), encode(p));
    }
    // While the bus is down the changes are not sent: other nodes catch up
    // from a snapshot once heartbeats show them a different fingerprint.
    presence_out_.clear();
}

void RouterCore::publish_heartbeat(bool joining) {
    Heartbeat h;
    h.node = self_;
    h.name = name_;
    h.joining = joining;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // Only the count and the digest of this node's own claims travel; peers compare them with
        // their own view to notice drift.
        const IdentityDirectory::Summary mine = directory_.summary(self_);
        h.claims = mine.claims;
        h.digest = mine.digest;
    }
    bus_->publish(subjects_.nodes(), encode(h));
}

void RouterCore::send_snapshot(NodeId to) {
    std::vector<std::pair<Bytes, Stamp>> claims;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        claims = directory_.claims_of(self_);
    }
    Snapshot part;
    part.node = self_;
    // A fresh id per snapshot lets the receiver drop the parts of an earlier, unfinished one.
    part.id = next_snapshot_id_++;
    std::size_t size = snapshot_overhead();
    for (auto& claim : claims) {
        const std::size_t grow = snapshot_entry_size(claim.first);
        if (!part.claims.empty() && size + grow > max_payload_) {
            bus_->publish(subjects_.node(to), encode(part));
            part.claims.clear();
            size = snapshot_overhead();
        }
        size += grow;
        part.claims.push_back(std::move(claim));
    }
    // The final part is marked last even when empty, so a node with no claims still clears the
    // receiver's view of it.
    part.last = true;
    bus_->publish(subjects_.node(to), encode(part));
}

void RouterCore::answer(const std::string& reply, const Reply& r) {
    // An empty reply subject means the sender wanted no answer.
    if (!reply.empty()) bus_->publish(reply, encode(r));
}

// ---- incoming ----

void RouterCore::receive(BusMessage m) {
    // Payloads for identities held here, and broadcasts, go to the server
    // straight from the bus's delivery thread: a thread hop less, and one
    // subscription's messages are still handled in their order.
    std::optional<Message> decoded;
    try {
        // Only broadcasts and Deliver messages are handled on this thread. Everything else is
        // queued with its decoded form kept, so it is not decoded twice.
        if (m.subject == subjects_.broadcast()) {
            Message message = decode(m.data.data(), m.data.size());
            if (auto* b = std::get_if<Broadcast>(&message)) deliver(*b);
            return;
        }
        if (auto identity = subjects_.identity_of(m.subject)) {
            decoded = decode(m.data.data(), m.data.size());
            if (auto* d = std::get_if<Deliver>(&*decoded)) {
                deliver(*identity, *d);
                return;
            }
        }
    } catch (const std::exception& ex) {
        log_dropped(m.subject, ex.what());
        return;
    }
    const std::size_t size = m.data.size();
    const std::string subject = m.subject;
    // Counting at least one byte lets even an empty message be refused when the queue is full.
    post_message(Incoming{std::move(m), std::move(decoded)}, std::max<std::size_t>(size, 1), subject);
}

void RouterCore::deliver(const Bytes& identity, const Deliver& d) {
    {
        // Meant for the connection the sender knew of; a newer one on this
        // node is the same route. Another node's connection is not ours to serve.
        std::lock_guard<std::mutex> lock(view_mutex_);
        const std::optional<Claim> mine = directory_.find(identity);
        // The message is dropped if this node stopped, holds no claim, the claim is another
        // node's, the sender aimed at another node, or it aimed at a newer connection than this
        // one. Example: a target stamp of 5 with own stamp 7 is delivered to the stamp-7
        // connection; a target of 9 is dropped.
        if (stopped_ || !mine || mine->node != self_ || d.target.node != self_ || d.target.stamp > mine->stamp) {
            return;
        }
    }
    if (auto server = server_.lock()) {
        try {
            server->send_to_local_identity(PublicKey{identity}, d.payload);
        } catch (const LogicError&) {
            // The connection closed since: as lost as a send to a closing connection.
        }
    }
}

void RouterCore::deliver(const Broadcast& b) {
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // A node skips its own broadcast because its server covers its local identities itself, so
        // each identity gets it once.
        if (stopped_ || b.origin == self_) return;
    }
    if (auto server = server_.lock()) server->broadcast_to_local_identities(b.payload);
}

void RouterCore::handle(Incoming& e) {
    const BusMessage& m = e.message;
    try {
        if (m.subject == subjects_.nodes() || m.subject == subjects_.node(self_)) {
            Message message = decode(m.data.data(), m.data.size());
            on_node_message(message);
        } else if (auto identity = subjects_.identity_of(m.subject)) {
            // Reuses the form that receive already decoded.
            if (!e.decoded) e.decoded = decode(m.data.data(), m.data.size());
            if (auto* r = std::get_if<Request>(&*e.decoded)) on_request(*identity, *r, m.reply);
        } else {
            // Any other subject is one of this node's reply subjects.
            on_reply(m);
        }
    } catch (const std::exception& ex) {
        log_dropped(m.subject, ex.what());
    }
}

void RouterCore::on_request(const Bytes& identity, const Request& r, const std::string& reply) {
    if (r.target.node != self_) return;  // meant for another node's connection
    auto local = local_.find(key_of(identity));
    auto server = server_.lock();
    // Like deliver: a request aimed at a newer connection than the one held here is answered as
    // not connected.
    if (local == local_.end() || !server || r.target.stamp > local->second.stamp) {
        answer(reply, failure(ErrorKind::Logic, "Identity is not connected."));
        return;
    }
    // The completion callback only posts HolderSettled, so the answer is built and published on
    // the router thread.
    const uint64_t id = next_holder_id_++;
    std::weak_ptr<RouterCore> weak = weak_from_this();
    try {
        std::future<Payload> future =
            server->request_to_local_identity(PublicKey{identity}, r.payload, r.timeout_ms, [weak, id] {
                if (auto self = weak.lock()) self->post(HolderSettled{id});
            });
        holder_.emplace(id, HolderRequest{std::move(future), reply});
    } catch (const std::exception&) {
        // A synchronous throw is turned into a failed future, so reply_from gives it the same
        // ErrorKind as a later failure.
        std::promise<Payload> failed;
        failed.set_exception(std::current_exception());
        std::future<Payload> future = failed.get_future();
        answer(reply, reply_from(future));
    }
}

void RouterCore::handle(HolderSettled& e) {
    auto it = holder_.find(e.id);
    if (it == holder_.end()) return;
    answer(it->second.reply, reply_from(it->second.future));
    holder_.erase(it);
}

void RouterCore::on_reply(const BusMessage& m) {
    const std::optional<uint64_t> id = Subjects::request_of(m.subject);
    if (!id) return;
    // No subscriber answered on the identity's subject, so no node holds it.
    if (m.no_responders) {
        requests_.fail(*id, not_connected_);
        return;
    }
    Message message = decode(m.data.data(), m.data.size());
    if (auto* r = std::get_if<Reply>(&message)) {
        if (r->ok) {
            requests_.complete(*id, std::move(r->payload));
        } else {
            requests_.fail(*id, error_of(r->error, r->text));
        }
    }
}

void RouterCore::seen(NodeId node, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(view_mutex_);
    // operator[] creates the entry for a node heard for the first time; its name arrives with a
    // heartbeat.
    NodeInfo& info = nodes_[node];
    info.last_seen = now;
}

void RouterCore::on_node_message(Message& message) {
    const auto now = Clock::now();
    if (auto* p = std::get_if<Presence>(&message)) {
        // This node's own messages come back through its subscription and are ignored.
        if (p->node == self_) return;
        seen(p->node, now);
        on_presence(*p);
    } else if (auto* h = std::get_if<Heartbeat>(&message)) {
        if (h->node == self_) return;
        seen(h->node, now);
        on_heartbeat(*h);
    } else if (auto* l = std::get_if<Leave>(&message)) {
        if (l->node != self_) forget_node(l->node);
    } else if (auto* s = std::get_if<SyncRequest>(&message)) {
        if (s->requester != self_ && connected()) send_snapshot(s->requester);
    } else if (auto* snap = std::get_if<Snapshot>(&message)) {
        if (snap->node == self_) return;
        seen(snap->node, now);
        on_snapshot(*snap);
    }
}

void RouterCore::on_presence(const Presence& p) {
    std::vector<IdentityDirectory::Displaced> lost;
    std::vector<Bytes> withdrawn;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        for (const PresenceChange& change : p.changes) {
            const Claim claim{p.node, change.stamp};
            if (!change.up) {
                // Identities whose withdrawal took effect are checked afterwards for a route this
                // server can restore.
                if (directory_.withdraw(change.identity, claim)) withdrawn.push_back(change.identity);
            } else if (auto displaced = directory_.claim(change.identity, claim)) {
                if (displaced->claim.node == self_) lost.push_back(std::move(*displaced));
            }
        }
    }
    // The server calls happen outside view_mutex_.
    for (const auto& d : lost) lose_local(d.identity, d.claim);
    for (const Bytes& identity : withdrawn) reclaim_released(identity);
}

void RouterCore::reclaim_released(const Bytes& identity) {
    // Reclaiming happens only when this node is not leaving, does not already route the identity,
    // and no node holds it. The connection kept open by lose_local is then routed again as a fresh
    // Routed, with a new stamp.
    if (farewell_said_ || local_.count(key_of(identity)) != 0) return;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        if (directory_.find(identity)) return;
    }
    const std::shared_ptr<net::WsServerWrapper> server = server_.lock();
    if (!server) return;
    if (std::optional<net::connection_hdl> hdl = server->restore_identity_route(PublicKey{identity})) {
        Routed routed{identity, *hdl};
        handle(routed);
    }
}

void RouterCore::on_heartbeat(const Heartbeat& h) {
    bool out_of_step = false;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        NodeInfo& info = nodes_[h.node];
        info.name = h.name;
        const IdentityDirectory::Summary known = directory_.summary(h.node);
        const auto since = Clock::now() - info.last_sync_request;
        // A resync is requested when the count or digest differs, at most once per heartbeat
        // period per node. Example: with heartbeat 1000 ms, mismatches at 0, 400 and 1100 ms send
        // requests at 0 and 1100.
        if ((known.claims != h.claims || known.digest != h.digest) &&
            since >= std::chrono::milliseconds(config_.heartbeat_ms)) {
            out_of_step = true;
            info.last_sync_request = Clock::now();
        }
    }
    // A newcomer (or a node back on the bus) learns of us right away.
    if (h.joining) heartbeat_now_ = true;
    if (out_of_step && connected()) {
        bus_->publish(subjects_.node(h.node), encode(SyncRequest{self_}));
    }
}

void RouterCore::on_snapshot(Snapshot& s) {
    IncomingSnapshot& in = snapshots_in_[s.node];
    if (in.id != s.id) {
        in.id = s.id;
        in.claims.clear();
    }
    for (auto& claim : s.claims) in.claims.push_back(std::move(claim));
    // The directory is replaced only once the last part has arrived.
    if (!s.last) return;
    std::vector<IdentityDirectory::Displaced> lost;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // replace_node swaps that node's claims as a whole; any of this node's claims it displaces
        // are released.
        for (auto& d : directory_.replace_node(s.node, in.claims)) {
            if (d.claim.node == self_) lost.push_back(std::move(d));
        }
    }
    snapshots_in_.erase(s.node);
    for (const auto& d : lost) lose_local(d.identity, d.claim);
}

void RouterCore::forget_node(NodeId node) {
    std::vector<std::pair<Bytes, Stamp>> held;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // The claims are read before the node is forgotten, so each can be offered for reclaiming.
        held = directory_.claims_of(node);
        directory_.forget_node(node);
        nodes_.erase(node);
    }
    snapshots_in_.erase(node);
    requests_.fail_node(node, disconnected_);
    for (const auto& claim : held) reclaim_released(claim.first);
}

void RouterCore::handle(StateChange& e) {
    if (e.state == BusState::Reconnected) {
        {
            std::lock_guard<std::mutex> lock(view_mutex_);
            connected_ = true;
        }
        log_cluster_line(name_ + " is back on the bus");
        // The joining heartbeat prompts peers to answer, and any digest mismatch brings a resync.
        if (!farewell_said_) publish_heartbeat(true);
        return;
    }
    bool was_connected = false;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        was_connected = connected_;
        connected_ = false;
    }
    // Only the first loss is logged; any other state just keeps the node marked disconnected.
    if (was_connected && e.state == BusState::Disconnected) log_cluster_line(name_ + " lost the bus; reconnecting");
    // Answers in flight are lost with the connection.
    requests_.fail_all(disconnected_);
}

// ---- the server's side ----

void RouterCore::routed(const PublicKey& identity, const net::connection_hdl& hdl) {
    // These run on server threads and only post.
    post(Routed{identity.data, hdl});
}

void RouterCore::unrouted(const PublicKey& identity, const net::connection_hdl& hdl) {
    post(Unrouted{identity.data, hdl});
}

void RouterCore::stopping() {
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        // stopped_ is set at once, so remote_claim and broadcast refuse before the router thread
        // handles Stopping.
        stopped_ = true;
    }
    post(Stopping{});
}

// ---- by-identity operations ----

Claim RouterCore::remote_claim(const PublicKey& identity) const {
    std::lock_guard<std::mutex> lock(view_mutex_);
    if (!stopped_ && connected_) {
        std::optional<Claim> claim = directory_.find(identity.data);
        // Only a claim by another node counts; an identity held here is never routed through the
        // bus.
        if (claim && claim->node != self_) return *claim;
    }
    throw LogicError("Identity is not connected.");
}

void RouterCore::check_size(std::size_t size) const {
    if (size > max_payload_) throw LogicError("Payload too large for the cluster bus.");
}

void RouterCore::send(const PublicKey& identity, const Payload& payload) {
    const Claim target = remote_claim(identity);
    // Checked before encoding, against the encoded size.
    check_size(deliver_size(payload));
    Bytes data = encode(Deliver{target, payload});
    const std::size_t size = data.size();
    std::string subject = subjects_.identity(identity.data);
    post_message(Outgoing{subject, std::string(), std::move(data), 0, target.node}, size, subject);
}

std::future<Payload> RouterCore::request(const PublicKey& identity, const Payload& payload, uint32_t timeout_ms) {
    const Claim target = remote_claim(identity);
    check_size(request_size(payload));
    Bytes data = encode(Request{target, timeout_ms, payload});
    // The entry is added before posting, so even a fast reply finds it.
    RemoteRequests::Added added = requests_.add(target.node, timeout_ms);
    const std::size_t size = data.size();
    std::string subject = subjects_.identity(identity.data);
    // The reply subject carries the id, which on_reply reads back through request_of.
    switch (post_message(Outgoing{subject, subjects_.reply(self_, added.id), std::move(data), added.id, target.node},
                         size, subject)) {
        case Posted::queued:
            break;
        case Posted::full:  // as if the bus had been lost under it
            requests_.fail(added.id, disconnected_);
            break;
        case Posted::closed:  // the router has left the bus
            requests_.fail(added.id, server_stopping_);
            break;
    }
    return std::move(added.future);
}

std::size_t RouterCore::broadcast(const Payload& payload) {
    std::size_t addressed = 0;
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        if (stopped_ || !connected_) return 0;
        // This counts the identities claimed by other nodes, which is the number the broadcast is
        // addressed to, not a count of deliveries.
        addressed = directory_.count_except(self_);
    }
    check_size(deliver_size(payload));
    Bytes data = encode(Broadcast{self_, payload});
    const std::size_t size = data.size();
    post_message(Outgoing{subjects_.broadcast(), std::string(), std::move(data), 0, 0}, size, subjects_.broadcast());
    return addressed;
}

// ---- what the node sees ----

bool RouterCore::connected() const {
    std::lock_guard<std::mutex> lock(view_mutex_);
    return connected_;
}

void RouterCore::fill_metrics(net::ServerMetricsSnapshot& out) {
    out.bus_connected = connected();
    out.cluster_nodes = nodes().size();
    out.remote_requests = net::outcomes_of(requests_.meter());
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    out.router_queue_bytes = inbox_bytes_;
}

std::vector<std::string> RouterCore::nodes() const {
    // This node's own name is added here, since nodes_ holds only other nodes.
    std::vector<std::string> names{name_};
    {
        std::lock_guard<std::mutex> lock(view_mutex_);
        for (const auto& node : nodes_) names.push_back(node.second.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> RouterCore::holder_of(const PublicKey& identity) const {
    std::lock_guard<std::mutex> lock(view_mutex_);
    std::optional<Claim> claim = directory_.find(identity.data);
    if (!claim) return std::nullopt;
    if (claim->node == self_) return name_;
    auto node = nodes_.find(claim->node);
    // A holder found in the directory but not yet known as a node gives an empty name.
    return node == nodes_.end() ? std::string() : node->second.name;
}

bool RouterCore::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(change_mutex_);
    for (;;) {
        // The version is read before the condition is checked unlocked, so a change made during
        // the check ends the wait at once and the condition is checked again.
        const uint64_t seen_version = version_;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!change_cv_.wait_until(lock, deadline, [&] { return version_ != seen_version; })) return false;
    }
}

}  // namespace cluster
}  // namespace Quorvane
