#include "cluster/nats_bus.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/exceptions.hpp"

namespace Quorvane {
namespace cluster {

// What the library's callbacks reach. They may run after the connection has
// been destroyed (its connection events are delivered asynchronously), so
// they find it through a registry by number rather than by pointer: once
// NatsBus is gone, its number leads nowhere.
struct NatsBus::Shared {
    Events events;
};

namespace {

class Registry {
public:
    static Registry& instance() {
        static auto* registry = new Registry();  // used by library threads up to process exit
        return *registry;
    }
    uintptr_t add(std::shared_ptr<NatsBus::Shared> shared) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uintptr_t token = next_++;
        entries_.emplace(token, std::move(shared));
        return token;
    }
    void remove(uintptr_t token) {
        std::shared_ptr<NatsBus::Shared> last;  // released after unlocking
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end()) return;
        last = std::move(it->second);
        entries_.erase(it);
    }
    std::shared_ptr<NatsBus::Shared> find(void* closure) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(reinterpret_cast<uintptr_t>(closure));
        return it == entries_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::shared_ptr<NatsBus::Shared>> entries_;
    uintptr_t next_ = 1;
};

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    if (auto shared = Registry::instance().find(closure)) {
        BusMessage m;
        m.subject = natsMsg_GetSubject(msg);
        if (const char* reply = natsMsg_GetReply(msg)) m.reply = reply;
        const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
        m.data.assign(data, data + natsMsg_GetDataLength(msg));
        m.no_responders = natsMsg_IsNoResponders(msg);
        try {
            shared->events.on_message(std::move(m));
        } catch (...) {
            // Nothing may escape into the C library; the router logs its own failures.
        }
    }
    natsMsg_Destroy(msg);
}

void notify(void* closure, BusState state) {
    if (auto shared = Registry::instance().find(closure)) {
        try {
            shared->events.on_state(state);
        } catch (...) {
        }
    }
}

void on_disconnected(natsConnection*, void* closure) { notify(closure, BusState::Disconnected); }
void on_reconnected(natsConnection*, void* closure) { notify(closure, BusState::Reconnected); }
void on_closed(natsConnection*, void* closure) { notify(closure, BusState::Closed); }

// Library errors outside any call (a slow consumer, say) are not ours to
// report one by one; the router sees their effect through its own checks.
void on_error(natsConnection*, natsSubscription*, natsStatus, void*) {}

std::string last_error(natsStatus status) {
    natsStatus ignored = NATS_OK;
    const char* detail = nats_GetLastError(&ignored);
    std::string text = natsStatus_GetText(status);
    if (detail != nullptr && *detail != '\0' && text.find(detail) == std::string::npos) {
        text += std::string(" (") + detail + ")";
    }
    return text;
}

[[noreturn]] void refuse(const std::string& what, natsStatus status) {
    throw InvalidArgument("Invalid cluster configuration: " + what + ": " + last_error(status));
}

bool uses_tls(const ClusterConfig& config) {
    if (!config.tls_ca_file.empty() || !config.tls_cert_file.empty() || !config.tls_key_file.empty()) return true;
    return std::any_of(config.servers.begin(), config.servers.end(),
                       [](const std::string& url) { return url.compare(0, 6, "tls://") == 0; });
}

// Builds the library's options; the caller destroys them.
natsOptions* make_options(const ClusterConfig& config, const std::string& name, void* closure) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) throw RuntimeError("Could not set up the cluster bus: " + last_error(s));
    struct Guard {
        natsOptions*& o;
        bool keep = false;
        ~Guard() {
            if (!keep) natsOptions_Destroy(o);
        }
    } guard{opts};

    std::vector<const char*> urls;
    for (const auto& url : config.servers) urls.push_back(url.c_str());
    if ((s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()))) != NATS_OK) {
        refuse("servers", s);
    }
    natsOptions_SetName(opts, name.c_str());
    if (!config.user.empty() || !config.password.empty()) {
        natsOptions_SetUserInfo(opts, config.user.c_str(), config.password.c_str());
    }
    if (!config.token.empty()) natsOptions_SetToken(opts, config.token.c_str());
    if (uses_tls(config)) {
        if ((s = natsOptions_SetSecure(opts, true)) != NATS_OK) refuse("TLS", s);
        if (!config.tls_ca_file.empty() &&
            (s = natsOptions_LoadCATrustedCertificates(opts, config.tls_ca_file.c_str())) != NATS_OK) {
            refuse("tls_ca_file", s);
        }
        if (config.tls_cert_file.empty() != config.tls_key_file.empty()) {
            throw InvalidArgument("Invalid cluster configuration: tls_cert_file and tls_key_file go together.");
        }
        if (!config.tls_cert_file.empty() &&
            (s = natsOptions_LoadCertificatesChain(opts, config.tls_cert_file.c_str(),
                                                   config.tls_key_file.c_str())) != NATS_OK) {
            refuse("tls_cert_file", s);
        }
    }
    natsOptions_SetTimeout(opts, std::max<int64_t>(1, config.connect_timeout_ms));
    // Reconnect for as long as the node lives; identities stay reachable
    // only through a connected bus.
    natsOptions_SetAllowReconnect(opts, true);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, std::max<int64_t>(1, config.reconnect_wait_ms));
    // A silent bus server is noticed within about two node timeouts.
    natsOptions_SetPingInterval(opts, std::max<int64_t>(1000, config.node_timeout_ms));
    natsOptions_SetMaxPingsOut(opts, 2);
    // One subscription per identity: without the library's shared delivery
    // threads each would get a thread of its own. The shared pool has one
    // thread unless the application raises it, which keeps one sender's
    // messages in order across subjects, as the sealed bus's counters expect.
    natsOptions_UseGlobalMessageDelivery(opts, true);
    natsOptions_SetDisconnectedCB(opts, on_disconnected, closure);
    natsOptions_SetReconnectedCB(opts, on_reconnected, closure);
    natsOptions_SetClosedCB(opts, on_closed, closure);
    natsOptions_SetErrorHandler(opts, on_error, closure);
    // A node has no use for its own messages.
    natsOptions_SetNoEcho(opts, true);
    natsOptions_SetSendAsap(opts, true);
    guard.keep = true;
    return opts;
}

natsConnection* conn(void* c) { return static_cast<natsConnection*>(c); }

}  // namespace

namespace {

class NatsInterest : public Bus::Interest {
public:
    explicit NatsInterest(natsSubscription* sub) : sub_(sub) {}
    ~NatsInterest() override {
        natsSubscription_Unsubscribe(sub_);
        natsSubscription_Destroy(sub_);
    }
    NatsInterest(const NatsInterest&) = delete;
    NatsInterest& operator=(const NatsInterest&) = delete;

private:
    natsSubscription* sub_;
};

}  // namespace

NatsBus::NatsBus(const ClusterConfig& config, const std::string& connection_name, Events events)
    : shared_(std::make_shared<Shared>()) {
    if (config.servers.empty()) {
        throw InvalidArgument("Invalid cluster configuration: no bus server given.");
    }
    shared_->events = std::move(events);
    const uintptr_t token = Registry::instance().add(shared_);
    void* closure = reinterpret_cast<void*>(token);
    natsOptions* opts = nullptr;
    try {
        opts = make_options(config, connection_name, closure);
    } catch (...) {
        Registry::instance().remove(token);
        throw;
    }
    natsConnection* nc = nullptr;
    const natsStatus s = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        Registry::instance().remove(token);
        throw RuntimeError("Could not connect to the cluster bus: " + last_error(s));
    }
    connection_ = nc;
    token_ = token;
    max_payload_ = static_cast<std::size_t>(std::max<int64_t>(0, natsConnection_GetMaxPayload(nc)));
}

NatsBus::~NatsBus() {
    Registry::instance().remove(token_);
    natsConnection_Close(conn(connection_));
    natsConnection_Destroy(conn(connection_));
}

NatsBus::Subscription NatsBus::subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    const natsStatus s = natsConnection_Subscribe(&sub, conn(connection_), subject.c_str(), on_message,
                                                  reinterpret_cast<void*>(token_));
    if (s != NATS_OK) {
        throw RuntimeError("Could not subscribe on the cluster bus: " + last_error(s));
    }
    // The router keeps up with the bus; should it ever fall behind, the
    // library's default limits (65536 messages per subscription) apply.
    return std::make_unique<NatsInterest>(sub);
}

bool NatsBus::publish(const std::string& subject, const Bytes& data, const std::string& reply) {
    const natsStatus s = reply.empty()
                             ? natsConnection_Publish(conn(connection_), subject.c_str(), data.data(),
                                                      static_cast<int>(data.size()))
                             : natsConnection_PublishRequest(conn(connection_), subject.c_str(), reply.c_str(),
                                                             data.data(), static_cast<int>(data.size()));
    return s == NATS_OK;
}

bool NatsBus::flush(int64_t timeout_ms) {
    return natsConnection_FlushTimeout(conn(connection_), timeout_ms) == NATS_OK;
}

}  // namespace cluster
}  // namespace Quorvane
