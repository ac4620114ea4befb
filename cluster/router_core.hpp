#pragma once
// The state and the one thread behind a NatsRouter.
//
// Everything that changes the cluster view (local routes, other nodes'
// presence, heartbeats, snapshots, answers) arrives as an event in one
// queue and is handled, in order, on the router's thread, which is also the
// only thread that publishes. Caller threads and the server's thread only
// read the view (under `view_mutex_`) and queue events, so none of them
// ever waits on the network.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cluster/bus.hpp"
#include "cluster/bus_messages.hpp"
#include "cluster/identity_directory.hpp"
#include "cluster/remote_requests.hpp"
#include "core/config.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace cluster {

class RouterCore : public std::enable_shared_from_this<RouterCore> {
public:
    // Messages travel on the bus `make_bus` makes, sealed with the key in
    // config.key_file.
    RouterCore(std::weak_ptr<net::WsServerWrapper> server, ClusterConfig config, BusFactory make_bus);
    ~RouterCore();
    RouterCore(const RouterCore&) = delete;
    RouterCore& operator=(const RouterCore&) = delete;

    // Reads the cluster key, connects to the bus and subscribes to the
    // node's own subjects. Throws InvalidArgument for a missing or unusable
    // key file, else as the bus does.
    void connect();
    // The router's thread: handles events until shutdown or the server's
    // stop, then says goodbye and leaves the bus.
    void run();
    // Asks run to finish (after the events already queued).
    void shutdown();

    // ---- from the server (its thread, or stop's caller) ----
    void routed(const PublicKey& identity, const net::connection_hdl& hdl);
    void unrouted(const PublicKey& identity, const net::connection_hdl& hdl);
    void stopping();

    // ---- by-identity operations from any thread ----
    void send(const PublicKey& identity, const Payload& payload);
    std::future<Payload> request(const PublicKey& identity, const Payload& payload, uint32_t timeout_ms);
    std::size_t broadcast(const Payload& payload);

    // ---- what the node sees ----
    const std::string& name() const { return name_; }
    NodeId id() const { return self_; }
    bool connected() const;
    std::vector<std::string> nodes() const;
    std::optional<std::string> holder_of(const PublicKey& identity) const;
    // The router's part of the server's metrics snapshot.
    void fill_metrics(net::ServerMetricsSnapshot& out);
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;

    struct Routed {
        Bytes identity;
        net::connection_hdl hdl;
    };
    struct Unrouted {
        Bytes identity;
        net::connection_hdl hdl;
    };
    struct Stopping {};
    struct Outgoing {
        std::string subject;
        std::string reply;
        Bytes data;
        uint64_t request = 0;  // the RemoteRequests id it carries, if any
        NodeId target = 0;
    };
    struct Incoming {
        BusMessage message;
        std::optional<Message> decoded;  // when already decoded on arrival
    };
    struct StateChange {
        BusState state;
    };
    struct HolderSettled {
        uint64_t id;
    };
    using Event = std::variant<Routed, Unrouted, Stopping, Outgoing, Incoming, StateChange, HolderSettled>;

    // An identity whose newest connection is here.
    struct LocalClaim {
        net::connection_hdl hdl;
        Stamp stamp = 0;
        Bus::Subscription subscription;
    };
    // A request from another node, now pending at our client.
    struct HolderRequest {
        std::future<Payload> future;
        std::string reply;
    };
    struct NodeInfo {
        std::string name;
        Clock::time_point last_seen;
        Clock::time_point last_sync_request;
    };
    struct IncomingSnapshot {
        uint64_t id = 0;
        std::vector<std::pair<Bytes, Stamp>> claims;
    };

    enum class Posted { queued, full, closed };
    // Queues `event` for the router thread. Events carrying message bytes give
    // their size: those are refused (`full`) while the queue already holds
    // kMaxQueuedBytes, so an application or bus faster than the router cannot
    // grow it without bound. `closed` once the router thread has finished.
    Posted post(Event event, std::size_t bytes = 0);
    // Queues a message for the bus; a full queue drops it, as a message
    // published while the bus is down is dropped, with a line naming
    // `subject`. Returns how it went.
    Posted post_message(Event event, std::size_t bytes, const std::string& subject);
    // A message from the bus, on the bus's delivery thread.
    void receive(BusMessage message);
    void deliver(const Bytes& identity, const Deliver& d);
    void deliver(const Broadcast& b);
    void handle_all(std::vector<Event>& batch);

    // Event handlers (router thread).
    void handle(Routed& e);
    void handle(Unrouted& e);
    void handle(Stopping& e);
    void handle(Outgoing& e);
    void handle(Incoming& e);
    void handle(StateChange& e);
    void handle(HolderSettled& e);
    void on_request(const Bytes& identity, const Request& r, const std::string& reply);
    void on_node_message(Message& message);
    void on_reply(const BusMessage& m);
    void on_presence(const Presence& p);
    void on_heartbeat(const Heartbeat& h);
    void on_snapshot(Snapshot& s);
    void send_snapshot(NodeId to);
    void answer(const std::string& reply, const Reply& r);
    // Our claim to `identity` lost to a newer one elsewhere: drop the route.
    void lose_local(const Bytes& identity, const Claim& claim);
    // Once no node holds `identity` any more, claims it again for the newest
    // connection of it still open here, whose route a newer connection
    // elsewhere had taken.
    void reclaim_released(const Bytes& identity);
    void withdraw_local(const std::string& key, LocalClaim& local);
    void forget_node(NodeId node);
    void seen(NodeId node, Clock::time_point now);

    void publish_presence();
    void publish_heartbeat(bool joining);
    void on_timers(Clock::time_point now);
    void farewell();
    void changed();

    // The claim of a remote holder of `identity`, or LogicError "Identity is
    // not connected." (also while the bus is down or the server stopped).
    Claim remote_claim(const PublicKey& identity) const;
    void check_size(std::size_t size) const;

    std::weak_ptr<net::WsServerWrapper> server_;
    const ClusterConfig config_;
    const NodeId self_;
    const std::string name_;
    const Subjects subjects_;
    const std::exception_ptr not_connected_;
    const std::exception_ptr disconnected_;
    const std::exception_ptr server_stopping_;
    const std::exception_ptr timed_out_;

    const BusFactory make_bus_;
    std::unique_ptr<Bus> bus_;
    std::vector<Bus::Subscription> own_subscriptions_;
    std::size_t max_payload_ = 0;
    RemoteRequests requests_;

    // The view: written on the router thread, read by callers.
    mutable std::mutex view_mutex_;
    IdentityDirectory directory_;
    std::unordered_map<NodeId, NodeInfo> nodes_;
    bool connected_ = false;
    bool stopped_ = false;

    // Router thread only.
    std::unordered_map<std::string, LocalClaim> local_;
    std::unordered_map<uint64_t, HolderRequest> holder_;
    uint64_t next_holder_id_ = 1;
    std::vector<PresenceChange> presence_out_;
    std::unordered_map<NodeId, IncomingSnapshot> snapshots_in_;
    uint64_t next_snapshot_id_ = 1;
    Clock::time_point next_heartbeat_;
    bool heartbeat_now_ = false;
    bool farewell_said_ = false;

    std::mutex inbox_mutex_;
    std::condition_variable inbox_cv_;
    std::vector<Event> inbox_;
    bool shutdown_ = false;
    bool inbox_closed_ = false;
    std::size_t inbox_bytes_ = 0;  // message bytes queued in inbox_
    static constexpr std::size_t kMaxQueuedBytes = 64u * 1024 * 1024;

    // Bumped whenever the view may have changed, for wait_until.
    mutable std::mutex change_mutex_;
    mutable std::condition_variable change_cv_;
    uint64_t version_ = 0;
};

}  // namespace cluster
}  // namespace Quorvane
