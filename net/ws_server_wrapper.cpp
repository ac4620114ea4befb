// Server lifecycle and everything that touches the WebSocket library
// directly: construction, run, stop, destruction, the sweep timer and the
// small send/close/address primitives the rest of the server uses. This is
// the only server source file that includes the library.
#include "net/ws_server_wrapper.hpp"

#include <malloc.h>

#include <chrono>
#include <set>
#include <type_traits>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <websocketpp/server.hpp>

#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"
#include "net/accept_backoff.hpp"
#include "net/caught_exception.hpp"
#include "net/descriptor_limit.hpp"
#include "net/keepalive_pings.hpp"
#include "net/library_connection.hpp"
#include "net/pong_sender.hpp"
#include "net/sealed_frame.hpp"
#include "net/static_files.hpp"
#include "net/server_connection.hpp"
#include "net/test_hooks.hpp"
#include "net/server_library_config.hpp"
#include "net/thread_name.hpp"
#include "net/tls_library_config.hpp"

namespace Quorvane {
namespace net {

namespace {
// The WebSocket library's configurations the server runs on: plain TCP, and
// TLS when a certificate is configured. The server's logic is written once
// against Transport below; TransportOf<Config> is each configuration's side.
using PlainLibraryConfig = PlainServerLibraryConfig;
using TlsLibraryConfig = MeteredTlsServerLibraryConfig;
static_assert(std::is_same<websocketpp::server<PlainLibraryConfig>::message_ptr, FramePtr>::value &&
                  std::is_same<websocketpp::server<TlsLibraryConfig>::message_ptr, FramePtr>::value,
              "queued frames must be the library's own messages, the same for every transport");
using TimerPtr = websocketpp::server<PlainLibraryConfig>::timer_ptr;

// How long stop waits for connections to finish their close handshakes
// before it stops the event loop outright (a peer stuck in its opening
// handshake would otherwise hold the loop for the library's 5 s timeout).
constexpr auto STOP_GRACE = std::chrono::milliseconds(2000);
constexpr uint16_t CLOSE_GOING_AWAY = 1001;
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;
// After this many connections ended, the heap is trimmed a second later: the
// C allocator keeps what a burst of closed connections freed (TLS state,
// read buffers) for the process otherwise.
constexpr int TRIM_AFTER_CLOSES = 64;
constexpr long TRIM_DELAY_MS = 1000;

// The key of the per-address limits for an accepted socket's peer: its
// address without the port, an IPv4 client reaching the dual-stack socket
// without its ::ffff: prefix.
std::string address_of(const asio::ip::tcp::endpoint& peer) {
    const asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

bool out_of_descriptors(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The library's server with one addition: a new connection can write its
// error lines to a log of its own instead of the server's, so that each
// line is charged to the peer that caused it.
template <typename LibraryConfig>
struct LibraryServer : websocketpp::server<LibraryConfig> {
    using ErrorLog = typename LibraryConfig::elog_type;

    typename websocketpp::server<LibraryConfig>::connection_ptr get_connection_logging_to(
        const std::shared_ptr<ErrorLog>& log) {
        // The library hands a new connection the server's log; it is swapped
        // for the connection's own only while the connection is made.
        std::shared_ptr<ErrorLog> server_log = this->m_elog;
        this->m_elog = log;
        auto con = this->get_connection();
        this->m_elog = std::move(server_log);
        return con;
    }
};

// A connection's error log: the library's own logger, writing through a line
// stream into the per-address budget under the peer's address, which is
// known once the connection has been accepted.
template <typename ErrorLog>
struct PeerErrorLog {
    std::string address = "unknown";
    DiagnosticStream stream;
    ErrorLog log;

    PeerErrorLog(const std::shared_ptr<LineBudget>& budget, websocketpp::log::level channels)
        : stream([this, budget](std::string_view line) { budget->write(address, line); }), log(channels, &stream) {
        log.set_channels(channels);
    }

    static std::shared_ptr<ErrorLog> make(const std::shared_ptr<LineBudget>& budget, websocketpp::log::level channels,
                                          PeerErrorLog*& out) {
        auto holder = std::make_shared<PeerErrorLog>(budget, channels);
        out = holder.get();
        return std::shared_ptr<ErrorLog>(holder, &holder->log);
    }
};

void log_callback_failure(const std::exception& e) {
    note_caught(e);
    log_line("[SERVER] Callback failed: ", e.what());
}

// Sends the PEM certificates of `file` after the server's own, for clients
// that know only the root.
void add_chain_certificates(asio::ssl::context& context, const std::string& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
    if (!bio) throw std::runtime_error("cannot read " + file);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add_extra_chain_cert(context.native_handle(), cert) != 1) {
            X509_free(cert);
            throw std::runtime_error("cannot use the chain in " + file);
        }
        ++added;
    }
    ERR_clear_error();  // the end of the file reads as an error
    if (added == 0) throw std::runtime_error("no certificate in " + file);
}

// Server threads whose server was destroyed on the thread itself. Such a
// thread winds down on its own, but it must not still be running when the
// program exits and the error categories it uses are destroyed, so these
// threads are joined when the program's statics go away. The categories are
// touched before this object is built, which makes them outlive it.
class OrphanedServerThreads {
public:
    static OrphanedServerThreads& instance() {
        websocketpp::error::get_category();
        websocketpp::transport::asio::error::get_category();
        websocketpp::transport::error::get_category();
        websocketpp::processor::error::get_processor_category();
        asio::system_category();
        asio::error::get_misc_category();
        static OrphanedServerThreads threads;
        return threads;
    }

    void adopt(std::thread thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::move(thread));
    }

    ~OrphanedServerThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& thread : threads_) {
            if (!thread.joinable()) continue;
            // Exiting from one of these very threads: it cannot join itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};
}  // namespace

// Owned jointly by the server object and its thread, so the event loop can
// wind down safely even when the server object is destroyed on that thread.
// What depends on the library's configuration is behind the virtual calls,
// implemented once for every configuration by TransportOf.
struct WsServerWrapper::Transport {
    virtual ~Transport() = default;

    // The library's error and access logs write here, so their lines reach
    // the diagnostic sink like every other line. Declared before the server,
    // which writes to them until it is destroyed.
    DiagnosticStream error_log;
    DiagnosticStream access_log;
    // The pending sweep; touched only on the server thread while it runs, and
    // by stop after the thread has been joined.
    TimerPtr timeout_timer;
    // Every open connection, so stop can also end those still in their
    // handshake. Server thread only.
    std::set<connection_hdl, HdlLess> open_connections;
    // Every accepted TCP connection until it ends, opened or not, so a loop
    // stopped outright can still close their sockets. Server thread only.
    std::set<connection_hdl, HdlLess> accepted;
    // The transport's lines about one connection, budgeted per peer address
    // (before admission nothing else bounds what a peer makes it write).
    std::shared_ptr<LineBudget> peer_lines = std::make_shared<LineBudget>("[SERVER]");
    // Set by shut_down: no timer of the transport's own is armed afterwards,
    // so the loop can end.
    bool shutting_down = false;
    // Accepting paused for lack of descriptors, and the trim after a burst
    // of closes. Server thread only.
    AcceptBackoff accept_backoff;
    TimerPtr accept_timer;
    TimerPtr trim_timer;
    int closes_since_trim = 0;
    // The server's counters (set by make_transport).
    std::shared_ptr<ServerCounters> counters;
    // Buffers for the frames connections seal (from any thread).
    std::shared_ptr<FrameAllocator> frames = std::make_shared<FrameAllocator>();

    // Callbacks reach the server object through `owner`, which run sets.
    // A callback holds a strong reference while it runs; once the object is
    // being destroyed the callbacks do nothing.
    std::mutex owner_mutex;
    std::weak_ptr<WsServerWrapper> owner;
    WsServerWrapper* unowned = nullptr;  // an object not held by a shared pointer

    std::shared_ptr<WsServerWrapper> lock_owner() {
        std::lock_guard<std::mutex> lock(owner_mutex);
        if (unowned != nullptr) {
            return std::shared_ptr<WsServerWrapper>(std::shared_ptr<WsServerWrapper>(), unowned);
        }
        return owner.lock();
    }

    void detach_owner() {
        std::lock_guard<std::mutex> lock(owner_mutex);
        owner.reset();
        unowned = nullptr;
    }

    // Stops accepting, cancels the sweep and closes every open connection,
    // with or without a session, with 1001 "Server shutdown". Runs on the
    // server thread (or with no thread running at all).
    void shut_down() {
        shutting_down = true;
        stop_listening();
        for (TimerPtr* timer : {&timeout_timer, &accept_timer, &trim_timer}) {
            if (*timer) {
                (*timer)->cancel();
                timer->reset();
            }
        }
        websocketpp::lib::error_code ec;
        for (const auto& hdl : open_connections) {
            close(hdl, CLOSE_GOING_AWAY, "Server shutdown", ec);
            counters->close("Server shutdown");
        }
    }

    // A connection ended: after a burst of them the heap is trimmed.
    void note_connection_ended() {
        if (++closes_since_trim < TRIM_AFTER_CLOSES || trim_timer || shutting_down) return;
        trim_timer = set_timer(TRIM_DELAY_MS, [this](const websocketpp::lib::error_code& ec) {
            if (ec) return;
            trim_timer.reset();
            closes_since_trim = 0;
            malloc_trim(0);
        });
    }

    // ---- the library's server, whatever its configuration ----
    virtual asio::io_service& io_service() = 0;
    // Binds `port` and starts accepting; throws the library's errors.
    virtual void listen(uint16_t port) = 0;
    virtual void stop_listening() = 0;
    // Runs the event loop until it has no more work or is stopped.
    virtual void run_loop() = 0;
    virtual void stop_loop() = 0;
    // Makes a loop that ended ready to run again.
    virtual void reset_loop() = 0;
    virtual TimerPtr set_timer(long ms, std::function<void(const websocketpp::lib::error_code&)> callback) = 0;
    virtual void set_reuse_port(bool enabled) = 0;
    virtual void serve_files(std::shared_ptr<const StaticFiles> files) = 0;
    virtual void close(const connection_hdl& hdl, uint16_t code, const std::string& reason) = 0;
    virtual void close(const connection_hdl& hdl, uint16_t code, const std::string& reason,
                       websocketpp::lib::error_code& ec) = 0;
    virtual void send(const connection_hdl& hdl, const Bytes& data) = 0;
    virtual websocketpp::lib::error_code send_frames(const connection_hdl& hdl,
                                                     const std::vector<FramePtr>& batch) = 0;
    // The peer as "address:port"; throws when the connection is gone.
    virtual std::string remote_endpoint(const connection_hdl& hdl) = 0;
    // Stops reading from the connection at once; called inside the library's
    // read handler. Returns the library's connection, to be held while
    // paused, or null when it is gone.
    virtual std::shared_ptr<void> pause_reading_now(const connection_hdl& hdl) = 0;
    virtual void resume_reading(const connection_hdl& hdl) = 0;
    // Closes the listening socket and every connection's socket outright.
    // Only with no loop running.
    virtual void release_sockets() = 0;
};

template <typename LibraryConfig>
struct WsServerWrapper::TransportOf final : WsServerWrapper::Transport {
    using Server = LibraryServer<LibraryConfig>;
    using ErrorLog = typename LibraryConfig::elog_type;
    // The library's error channels: all it offers but its warnings (one per
    // data frame that arrives after a close has begun: a peer flooding past
    // its rate-limit close would otherwise make the server thread write a
    // line to standard error for every frame).
    static constexpr websocketpp::log::level ERROR_CHANNELS = LibraryConfig::elog_level & ~websocketpp::log::elevel::warn;
    Server server;
    KeepalivePings<Server> keepalive;
    // The acceptor, as the library's bind step hands it over; accepting is
    // done here rather than by the library so that a connection is admitted
    // (or refused) before it costs more than its socket.
    typename Server::transport_type::acceptor_ptr acceptor;
    bool reuse_port = false;
    PongSender<Server> pongs;

    explicit TransportOf(const Quorvane::Config& config)
        : keepalive(server, config.keepalive, [this](const connection_hdl&) { count_keepalive_timeout(); }),
          pongs(server, frames, /*masked=*/false) {
        server.get_elog().set_ostream(&error_log);
        server.get_alog().set_ostream(&access_log);
        server.init_asio();
        server.set_reuse_addr(true);

        TransportOf* t = this;
        server.set_open_handler([t](connection_hdl hdl) {
            t->open_connections.insert(hdl);
            t->keepalive.start(hdl);
            try {
                if (auto self = t->lock_owner()) {
                    self->on_open(hdl);
                    t->meter_frames(*self, hdl);
                }
            } catch (const std::exception& e) {
                log_callback_failure(e);
            }
        });
        server.set_close_handler([t](connection_hdl hdl) {
            t->open_connections.erase(hdl);
            t->accepted.erase(hdl);
            t->keepalive.stop(hdl);
            t->note_connection_ended();
            try {
                if (auto self = t->lock_owner()) {
                    self->leave_pending(hdl);
                    self->on_close(hdl);
                }
            } catch (const std::exception& e) {
                log_callback_failure(e);
            }
        });
        server.set_message_handler([t](connection_hdl hdl, typename Server::message_ptr msg) {
            try {
                if (auto self = t->lock_owner()) {
                    self->on_message(hdl, msg->get_opcode() == websocketpp::frame::opcode::binary,
                                     msg->get_payload());
                }
            } catch (const std::exception& e) {
                log_callback_failure(e);
            }
        });

        // Pings are answered through the connection's pong slot; the library's
        // own pong is suppressed.
        server.set_ping_handler([t](connection_hdl hdl, std::string payload) {
            try {
                const auto self = t->lock_owner();
                if (const ConnectionPtr connection = self ? self->find_connection(hdl) : nullptr) {
                    t->pongs.ping(hdl, payload, connection->send_budget);
                    self->pause_if_asked(connection);
                }
            } catch (const std::exception& e) {
                log_callback_failure(e);
            }
            return false;
        });

        // A connection that fails before it opens ends in the fail handler
        // instead of the close handler.
        server.set_fail_handler([t](connection_hdl hdl) {
            t->accepted.erase(hdl);
            t->note_connection_ended();
            if (auto self = t->lock_owner()) self->leave_pending(hdl);
        });
        server.set_tcp_post_init_handler([this](connection_hdl hdl) { set_no_delay(server, hdl); });
        server.set_tcp_pre_bind_handler([this](typename Server::transport_type::acceptor_ptr bound) {
            acceptor = bound;
            websocketpp::lib::error_code ec;
            if (reuse_port) {
                // Set between the acceptor's open and its bind, where the
                // option must be in place for other processes to share the port.
                using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
                acceptor->set_option(ReusePort(true), ec);
            }
            return ec;
        });

        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        server.set_error_channels(ERROR_CHANNELS);
        server.set_close_handshake_timeout(100);
        if (config.message_limits.enabled && config.message_limits.max_ws_frame_size != 0) {
            server.set_max_message_size(config.message_limits.max_ws_frame_size);
        }
        init_security(config);
    }

    // Charges the connection's pings, pongs and continuation frames to its
    // message rate, from its first frame on (see admit_frame).
    void meter_frames(WsServerWrapper& self, const connection_hdl& hdl) {
        const auto con = connection_of(server, hdl);
        const ConnectionPtr connection = self.find_connection(hdl);
        if (!con || !connection || !self.config.rate_limit.enabled) return;
        FrameBucket* const before_hello = &con->before_hello;
        before_hello->configure(self.config.rate_limit.messages_per_second, self.config.rate_limit.burst_size);
        std::weak_ptr<ServerConnection> weak_connection = connection;
        con->set_counter([this, weak_connection, before_hello] {
            const auto owner = lock_owner();
            const ConnectionPtr counted = weak_connection.lock();
            return owner && counted && owner->admit_frame(counted, *before_hello);
        });
    }

    void count_keepalive_timeout() {
        counters->keepalive_timeouts.fetch_add(1, std::memory_order_relaxed);
        counters->close("Keepalive timeout");
    }

    // Plain TCP has nothing to set up; the TLS specialisation loads the
    // certificate.
    void init_security(const Quorvane::Config&) {}

    asio::io_service& io_service() override { return server.get_io_service(); }
    void listen(uint16_t port) override {
        server.listen(port);
        accept_next();
    }

    // One accept at a time, each into a connection whose error lines are
    // charged to its peer.
    void accept_next() {
        if (!acceptor || !acceptor->is_open() || shutting_down) return;
        PeerErrorLog<ErrorLog>* peer_log = nullptr;
        typename Server::connection_ptr con =
            server.get_connection_logging_to(PeerErrorLog<ErrorLog>::make(peer_lines, ERROR_CHANNELS, peer_log));
        if (!con) return;
        acceptor->async_accept(con->get_raw_socket(), [this, con, peer_log](const asio::error_code& ec) {
            on_accepted(con, *peer_log, ec);
        });
    }

    void on_accepted(const typename Server::connection_ptr& con, PeerErrorLog<ErrorLog>& peer_log,
                     const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;  // no longer listening
        if (out_of_descriptors(ec)) {
            pause_accepting(ec);
            return;
        }
        if (!ec) {
            accept_backoff.reset();
            admit_or_close(con, peer_log);
        }
        accept_next();
    }

    void admit_or_close(const typename Server::connection_ptr& con, PeerErrorLog<ErrorLog>& peer_log) {
        asio::error_code ec;
        const asio::ip::tcp::endpoint peer = con->get_raw_socket().remote_endpoint(ec);
        if (!ec) peer_log.address = address_of(peer);
        const connection_hdl hdl = con->get_handle();
        bool admitted = false;
        try {
            if (auto self = lock_owner()) admitted = !ec && self->admit_accepted(hdl, peer_log.address);
        } catch (const std::exception& e) {
            log_callback_failure(e);
        }
        if (!admitted) {
            // Closed at once and quietly: a line for each would hand the
            // peer the log.
            asio::error_code ignored;
            con->get_raw_socket().close(ignored);
            return;
        }
        accepted.insert(hdl);
        con->start();
    }

    // The process has no descriptor for the connection waiting in the
    // kernel's queue: retrying at once would fail again and again at a full
    // core, so accepting pauses, one line per pause.
    void pause_accepting(const asio::error_code& ec) {
        const int64_t pause_ms = accept_backoff.next_pause_ms();
        log_line("[SERVER] Cannot accept connections: " + ec.message() + "; pausing accepts for ",
                 std::to_string(pause_ms) + " ms");
        accept_timer = set_timer(static_cast<long>(pause_ms), [this](const websocketpp::lib::error_code& timer_ec) {
            if (timer_ec) return;
            accept_timer.reset();
            accept_next();
        });
    }
    void stop_listening() override {
        // Only a stop ends listening, and a stopped server never runs again:
        // what the library reports from here on is the teardown itself (the
        // accept it had waiting ends as aborted, sockets already closed),
        // not something an operator could act on. Fatal errors still show.
        server.clear_error_channels(websocketpp::log::elevel::info | websocketpp::log::elevel::rerror);
        websocketpp::lib::error_code ec;
        if (server.is_listening()) server.stop_listening(ec);
    }
    void run_loop() override { server.run(); }
    void stop_loop() override { server.stop(); }
    void reset_loop() override { server.reset(); }
    TimerPtr set_timer(long ms, std::function<void(const websocketpp::lib::error_code&)> callback) override {
        return server.set_timer(ms, std::move(callback));
    }
    void set_reuse_port(bool enabled) override { reuse_port = enabled; }
    void serve_files(std::shared_ptr<const StaticFiles> files) override {
        server.set_http_handler([this, files](connection_hdl hdl) {
            // The library ends a plain HTTP connection after the response
            // without calling the close or fail handler, so it leaves the
            // accepted set and the pending bounds here.
            accepted.erase(hdl);
            note_connection_ended();
            if (auto self = lock_owner()) self->leave_pending(hdl);
            const auto con = server.get_con_from_hdl(hdl);
            const StaticResponse r = files->respond(con->get_request().get_method(), con->get_resource());
            con->set_status(static_cast<websocketpp::http::status_code::value>(r.status));
            con->replace_header("Content-Type", r.content_type);
            con->replace_header("X-Content-Type-Options", "nosniff");
            con->replace_header("Cache-Control", "no-cache");
            con->set_body(r.body);
        });
    }
    void close(const connection_hdl& hdl, uint16_t code, const std::string& reason) override {
        server.close(hdl, code, reason);
    }
    void close(const connection_hdl& hdl, uint16_t code, const std::string& reason,
               websocketpp::lib::error_code& ec) override {
        server.close(hdl, code, reason, ec);
    }
    void send(const connection_hdl& hdl, const Bytes& data) override {
        server.send(hdl, data.data(), data.size(), websocketpp::frame::opcode::binary);
    }
    websocketpp::lib::error_code send_frames(const connection_hdl& hdl,
                                             const std::vector<FramePtr>& batch) override {
        return net::send_frames(server, hdl, batch);
    }
    std::string remote_endpoint(const connection_hdl& hdl) override {
        return server.get_con_from_hdl(hdl)->get_remote_endpoint();
    }
    std::shared_ptr<void> pause_reading_now(const connection_hdl& hdl) override {
        return net::pause_reading_now(server, keepalive, hdl);
    }
    void resume_reading(const connection_hdl& hdl) override { net::resume_reading(server, keepalive, hdl); }
    void release_sockets() override {
        stop_listening();
        for (const auto& hdl : accepted) {
            if (auto con = connection_of(server, hdl)) {
                asio::error_code ignored;
                con->get_raw_socket().close(ignored);
            }
        }
    }
};

// One TLS context for every connection: the certificate (with any chain in
// the same file or in chain_file) and its key, loaded once. Modern protocol
// versions only. A file that cannot be loaded fails the construction.
template <>
void WsServerWrapper::TransportOf<TlsLibraryConfig>::init_security(const Quorvane::Config& config) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    try {
        context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        context->use_certificate_chain_file(config.tls.cert_file);
        if (!config.tls.chain_file.empty()) {
            add_chain_certificates(*context, config.tls.chain_file);
        }
        context->use_private_key_file(config.tls.key_file, asio::ssl::context::pem);
        // An idle connection (a stalled handshake among them) gives its read
        // and write buffers back instead of holding them until it closes.
        SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    } catch (const std::exception& e) {
        throw InvalidArgument(std::string("Could not load the TLS certificate and key: ") + e.what());
    }
    server.set_tls_init_handler([context](connection_hdl) { return context; });
}

std::shared_ptr<WsServerWrapper::Transport> WsServerWrapper::make_transport(
    const Config& config, const std::shared_ptr<ServerCounters>& counters) {
    std::shared_ptr<Transport> t;
    if (!config.tls.cert_file.empty()) {
        t = std::make_shared<TransportOf<TlsLibraryConfig>>(config);
    } else {
        t = std::make_shared<TransportOf<PlainLibraryConfig>>(config);
    }
    t->counters = counters;
    return t;
}

WsServerWrapper::WsServerWrapper(KeyPair keypair_in, Config config_in)
    : transport(make_transport(config_in, counters_)),
      config(std::move(config_in)),
      rate_limiter(config.rate_limit, config.connection_limits),
      keypair(std::make_shared<const KeyPair>(std::move(keypair_in))),
      timeout_error(std::make_exception_ptr(TimeoutError("Request timed out"))),
      disconnected_error(std::make_exception_ptr(RuntimeError("Client disconnected"))),
      stopping_error(std::make_exception_ptr(RuntimeError("Server is stopping"))),
      not_reading_error(std::make_exception_ptr(RuntimeError("Client is not reading"))) {}

WsServerWrapper::~WsServerWrapper() {
    transport->detach_owner();
    stop();
    if (server_thread && server_thread->joinable()) {
        // Destroyed from a handler on the server thread: the thread cannot
        // join itself. It keeps the transport alive and ends on its own once
        // the connections closed by stop are gone; program exit joins it.
        OrphanedServerThreads::instance().adopt(std::move(*server_thread));
    }
}

void WsServerWrapper::run(uint16_t port) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (stopping.load()) {
        throw LogicError("Server has been stopped.");
    }
    if (config.supported_versions.empty()) {
        log_line("[Quorvane] Warning: ", "supported_versions is empty: every client's handshake will be refused.");
    }
    {
        std::lock_guard<std::mutex> lock(transport->owner_mutex);
        transport->owner = weak_from_this();
        transport->unowned = transport->owner.expired() ? this : nullptr;
    }
    if (server_thread && server_thread->joinable()) {
        if (server_thread_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            throw LogicError("Server is already running.");
        }
        // The previous loop ended on its own (e.g. the port was taken).
        server_thread->join();
        transport->reset_loop();
    }

    set_pending_bounds(raise_descriptor_limit());

    auto done = std::make_shared<std::promise<void>>();
    server_thread_done = done->get_future().share();
    // The thread waits until its bookkeeping below is in place, so handlers
    // that call stop see it.
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> started = go->get_future().share();
    // run returns once the port is bound (or binding failed), so a client
    // started right after run never races the listen.
    auto listened = std::make_shared<std::promise<void>>();
    std::future<void> listen_attempted = listened->get_future();
    std::shared_ptr<Transport> t = transport;
    server_thread = std::make_unique<std::thread>([t, port, done, started, listened] {
        name_current_thread("qv-server-io");
        started.wait();
        bool announced = false;
        try {
            t->listen(port);
            listened->set_value();
            announced = true;
            if (auto self = t->lock_owner()) self->schedule_timeout_check();
            t->run_loop();
        } catch (const std::exception& e) {
            log_line("Server thread exception: ", e.what());
        }
        if (!announced) listened->set_value();
        done->set_value();
    });
    server_thread_id.store(server_thread->get_id());
    go->set_value();
    listen_attempted.wait();
}

void WsServerWrapper::set_reuse_port(bool enabled) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (server_thread || stopping.load()) {
        throw LogicError("Set reuse-port before run.");
    }
    transport->set_reuse_port(enabled);
}

void WsServerWrapper::set_web_root(const std::string& directory) {
    auto files = std::make_shared<const StaticFiles>(directory);
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (server_thread || stopping.load()) {
        throw LogicError("Set the web root before run.");
    }
    transport->serve_files(std::move(files));
}

bool WsServerWrapper::on_server_thread() const {
    return server_thread_id.load() == std::this_thread::get_id();
}

void WsServerWrapper::stop() {
    if (on_server_thread()) {
        // From a handler: the loop is this very thread, so shut down here
        // and let a later stop or the destructor join it.
        if (!stopping.exchange(true)) {
            // Frames this handler (or an earlier one) queued go out before
            // the closes.
            for (const ConnectionPtr& connection : all_connections()) {
                flush_now(*connection);
            }
            transport->shut_down();
            retire_all(stopping_error);
        }
        return;
    }

    bool first = false;
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex);
        first = !stopping.exchange(true);
        if (first) {
            // Listening, the timer and the library's connection state belong
            // to the server thread (closing a connection from another thread
            // races with its timers), so it does the shutdown itself.
            // The task must not own the transport: a loop stopped outright
            // keeps its tasks, and one owning the transport would keep it,
            // its sockets and its port alive for good. The server thread owns
            // the transport while the task can run.
            Transport* const t = transport.get();
            if (server_thread) {
                asio::post(t->io_service(), [t] { t->shut_down(); });
            } else {
                t->shut_down();
            }
        }
    }
    if (first) {
        // Pending requests fail and the connections leave the tables at
        // once; their closes (1001 "Server shutdown") are the server
        // thread's, which owns the library's connection state.
        retire_all(stopping_error);
    }
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    finish_server_thread();
}

void WsServerWrapper::finish_server_thread() {
    if (!server_thread || !server_thread->joinable()) {
        return;
    }
    bool stopped_outright = false;
    if (server_thread_done.wait_for(STOP_GRACE) != std::future_status::ready) {
        transport->stop_loop();
        stopped_outright = true;
        test_hooks::run(test_hooks::loop_stopped_outright);
    }
    server_thread->join();
    if (stopped_outright) {
        // The closes never finished: no thread will finish them now, so the
        // sockets are closed here, and the port with them.
        transport->release_sockets();
    }
    server_thread_id.store(std::thread::id());
    transport->timeout_timer.reset();
    transport->accept_timer.reset();
    transport->trim_timer.reset();
}

void WsServerWrapper::stop_listening_on_loop() {
    // Listening belongs to the server thread; the task does not own the
    // transport, as for stop.
    Transport* const t = transport.get();
    asio::post(t->io_service(), [t] { t->stop_listening(); });
}

std::string WsServerWrapper::get_remote_ip(connection_hdl hdl) {
    try {
        return transport->remote_endpoint(hdl);
    } catch (...) {
        return "unknown";
    }
}

std::string WsServerWrapper::address_key(connection_hdl hdl) {
    // The rate limits are per client address. The peer text is
    // "address:port" or "[v6 address]:port"; the port is dropped, since every
    // new connection from one host comes from a new port and a key with it
    // would never reach a limit.
    const std::string endpoint = get_remote_ip(hdl);
    std::string address = endpoint;
    if (!endpoint.empty() && endpoint.front() == '[') {
        const auto close = endpoint.find(']');
        if (close != std::string::npos) address = endpoint.substr(1, close - 1);
    } else {
        const auto colon = endpoint.rfind(':');
        if (colon != std::string::npos) address = endpoint.substr(0, colon);
    }
    // An IPv4 client reaching the dual-stack socket appears as ::ffff:a.b.c.d.
    static const std::string v4_mapped = "::ffff:";
    if (address.compare(0, v4_mapped.size(), v4_mapped) == 0 && address.find('.') != std::string::npos) {
        address.erase(0, v4_mapped.size());
    }
    return address;
}

void WsServerWrapper::close_connection(const connection_hdl& hdl, uint16_t code, const std::string& reason) {
    counters_->close(reason);
    transport->close(hdl, code, reason);
}

void WsServerWrapper::close_quietly(const connection_hdl& hdl, uint16_t code, const std::string& reason) noexcept {
    websocketpp::lib::error_code ec;
    try {
        counters_->close(reason);
        transport->close(hdl, code, reason, ec);
    } catch (...) {
        // Closing is best effort here; the connection may already be gone.
    }
}

void WsServerWrapper::send_binary(const connection_hdl& hdl, const Bytes& data) {
    transport->send(hdl, data);
    counters_->messages_sent(1, data.size());
}

WsServerWrapper::ConnectionPtr WsServerWrapper::new_connection(const connection_hdl& hdl, std::string address) {
    const auto& limits = config.message_limits;
    return std::make_shared<ServerConnection>(hdl, std::move(address), transport->frames,
                                              limits.enabled ? limits.max_send_buffer : 0);
}

void WsServerWrapper::pause_if_asked(const ConnectionPtr& connection) {
    if (connection->reading_paused) {
        return;
    }
    const bool over_limit = connection->send_budget->over_limit();
    if (!over_limit && connection->stream_pauses == 0) {
        return;
    }
    std::shared_ptr<void> con = transport->pause_reading_now(connection->hdl);
    if (!con) {
        return;
    }
    connection->reading_paused = true;
    connection->paused_transport = std::move(con);
    test_hooks::run(test_hooks::reading_paused, connection->hdl);
    if (over_limit) {
        watch_drain(connection);
    }
}

void WsServerWrapper::watch_drain(const ConnectionPtr& connection) {
    // The hook runs where the library frees a written message (the server
    // thread) and only posts: the resume runs as an event of its own.
    std::weak_ptr<Transport> weak_transport = transport;
    std::weak_ptr<ServerConnection> weak_connection = connection;
    connection->send_budget->when_drained([weak_transport, weak_connection] {
        const std::shared_ptr<Transport> t = weak_transport.lock();
        if (!t) return;
        // The task holds neither the transport (it lives in its loop) nor
        // the connection (a closed one need not resume).
        Transport* const loop = t.get();
        asio::post(t->io_service(), [loop, weak_connection] {
            try {
                const auto self = loop->lock_owner();
                const auto connection = weak_connection.lock();
                if (self && connection) self->resume_reading(connection);
            } catch (const std::exception& e) {
                log_callback_failure(e);
            }
        });
    });
}

void WsServerWrapper::pause_for_stream(const std::weak_ptr<ServerConnection>& weak_connection, bool pause) {
    if (pause && on_server_thread()) {
        // Most often from a stream's data handler, inside the read: the
        // pause takes effect as soon as the message being handled is done.
        if (const ConnectionPtr connection = weak_connection.lock()) {
            ++connection->stream_pauses;
        }
        return;
    }
    // A resume always runs as an event of its own, so the held messages are
    // never handled inside the handler that asked for it. One stream's
    // requests are posted in order, so a resume never overtakes its pause.
    Transport* const t = transport.get();
    asio::post(t->io_service(), [t, weak_connection, pause] {
        try {
            const auto self = t->lock_owner();
            const ConnectionPtr connection = weak_connection.lock();
            if (!self || !connection) return;
            if (pause) {
                ++connection->stream_pauses;
            } else if (--connection->stream_pauses == 0) {
                // The time spent paused was not the peer's silence.
                if (connection->last_activity_ms > 0) connection->last_activity_ms = now_ms();
                self->resume_reading(connection);
            }
        } catch (const std::exception& e) {
            log_callback_failure(e);
        }
    });
}

void WsServerWrapper::resume_reading(const ConnectionPtr& connection) {
    if (!connection->reading_paused) {
        return;
    }
    for (;;) {
        if (connection->kind() == ServerConnection::Kind::Closed) {
            connection->backlog.clear();
            return;
        }
        if (connection->send_budget->over_limit()) {
            watch_drain(connection);  // still paused
            return;
        }
        if (connection->stream_pauses > 0) {
            return;  // still paused: the stream's resume comes back here
        }
        if (connection->backlog.empty()) {
            break;
        }
        const std::string data = std::move(connection->backlog.front());
        connection->backlog.pop_front();
        handle_packet(connection, data);
    }
    connection->reading_paused = false;
    const std::shared_ptr<void> held = std::move(connection->paused_transport);
    transport->resume_reading(connection->hdl);
}

void WsServerWrapper::close_for_send_limit(const ConnectionPtr& connection, const std::string& reason) {
    if (!connection->begin_overflow()) {
        return;
    }
    connection->log("[SERVER] Closing a connection that does not read: ", reason);
    counters_->close(reason);
    // Out of the tables at once: later sends to it fail like sends to any
    // closed connection, and its requests fail now.
    retire(connection, not_reading_error);
    Transport* const t = transport.get();
    auto close = [t, connection, reason] {
        // What is still queued would never be read: drop it.
        std::vector<FramePtr> dropped;
        connection->take_frames(dropped);
        websocketpp::lib::error_code ec;
        t->close(connection->hdl, CLOSE_POLICY_VIOLATION, reason, ec);
    };
    if (on_server_thread()) {
        close();
    } else {
        asio::post(t->io_service(), close);
    }
}

// Server thread. Frames reach the library only here, in queue order, so
// their counters reach the wire in order.
void WsServerWrapper::flush_frames(Transport& t, ServerConnection& connection) {
    std::vector<FramePtr> batch;
    connection.take_frames(batch);
    std::size_t bytes = 0;
    for (const FramePtr& frame : batch) bytes += frame->get_payload().size();
    t.counters->messages_sent(batch.size(), bytes);
    const websocketpp::lib::error_code ec = t.send_frames(connection.hdl, batch);
    if (ec) {
        connection.log(connection.kind() == ServerConnection::Kind::Anonymous
                           ? "Error sending packet to anonymous session: "
                           : "Error sending packet: ",
                       ec.message());
    }
}

void WsServerWrapper::schedule_flush(const ConnectionPtr& connection) {
    // Runs once the current event (for a request: the whole read it came
    // in) has been handled, so its responses leave in one batch. The task
    // keeps the connection, so frames queued before a stop or a close still
    // go out first; the transport lives as long as its loop.
    Transport* t = transport.get();
    asio::post(t->io_service(), [t, connection] { flush_frames(*t, *connection); });
}

void WsServerWrapper::flush_now(ServerConnection& connection) { flush_frames(*transport, connection); }

void WsServerWrapper::schedule_timeout_check() {
    if (stopping.load()) {
        return;
    }
    const uint32_t period = config.timeouts.check_interval_ms != 0 ? config.timeouts.check_interval_ms : 5000;
    Transport* t = transport.get();
    transport->timeout_timer = transport->set_timer(
        static_cast<long>(period), [t](const websocketpp::lib::error_code& ec) {
            if (ec) {
                return;  // cancelled by stop, or failed
            }
            try {
                if (auto self = t->lock_owner()) self->on_timeout_timer();
            } catch (const std::exception& e) {
                log_callback_failure(e);
            }
        });
}

}  // namespace net
}  // namespace Quorvane
