// Server lifecycle and everything that touches the WebSocket library
// directly: construction, run, stop, destruction, the sweep timer and the
// small send/close/address primitives the rest of the server uses. This is
// the only server source file that includes the library.
#include "net/ws_server_wrapper.hpp"

#include <chrono>
#include <set>
#include <type_traits>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "core/diagnostics.hpp"
#include "net/caught_exception.hpp"
#include "net/sealed_frame.hpp"
#include "net/server_connection.hpp"
#include "net/thread_name.hpp"

namespace Quorvane {
namespace net {

namespace {
// The one place that names the WebSocket library's configuration for the
// server: everything below goes through this alias, so another transport
// (TLS, say) is another instantiation of the same code.
using Server = websocketpp::server<websocketpp::config::asio>;
static_assert(std::is_same<Server::message_ptr, FramePtr>::value,
              "queued frames must be the library's own messages");

// How long stop waits for connections to finish their close handshakes
// before it stops the event loop outright (a peer stuck in its opening
// handshake would otherwise hold the loop for the library's 5 s timeout).
constexpr auto STOP_GRACE = std::chrono::milliseconds(2000);
constexpr uint16_t CLOSE_GOING_AWAY = 1001;
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;

void log_callback_failure(const std::exception& e) {
    note_caught(e);
    log_line("[SERVER] Callback failed: ", e.what());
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
struct WsServerWrapper::Transport {
    // The library's error and access logs write here, so their lines reach
    // the diagnostic sink like every other line. Declared before the server,
    // which writes to them until it is destroyed.
    DiagnosticStream error_log;
    DiagnosticStream access_log;
    Server server;
    // The pending sweep; touched only on the server thread while it runs, and
    // by stop after the thread has been joined.
    Server::timer_ptr timeout_timer;
    // Every open connection, so stop can also end those still in their
    // handshake. Server thread only.
    std::set<connection_hdl, HdlLess> open_connections;
    // Every accepted TCP connection until it ends, opened or not, so a loop
    // stopped outright can still close their sockets. Server thread only.
    std::set<connection_hdl, HdlLess> accepted;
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
        websocketpp::lib::error_code ec;
        if (server.is_listening()) {
            server.stop_listening(ec);
        }
        if (timeout_timer) {
            timeout_timer->cancel();
            timeout_timer.reset();
        }
        for (const auto& hdl : open_connections) {
            server.close(hdl, CLOSE_GOING_AWAY, "Server shutdown", ec);
        }
    }

    // Closes the listening socket and every connection's socket outright.
    // Only with no loop running.
    void release_sockets() {
        websocketpp::lib::error_code ec;
        if (server.is_listening()) {
            server.stop_listening(ec);
        }
        for (const auto& hdl : accepted) {
            Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
            if (!ec && con) {
                asio::error_code ignored;
                con->get_socket().close(ignored);
            }
        }
    }
};

WsServerWrapper::WsServerWrapper(KeyPair keypair_in, Config config_in)
    : transport(std::make_shared<Transport>()),
      config(std::move(config_in)),
      rate_limiter(config.rate_limit, config.connection_limits),
      keypair(std::move(keypair_in)),
      timeout_error(std::make_exception_ptr(TimeoutError("Request timed out"))),
      disconnected_error(std::make_exception_ptr(RuntimeError("Client disconnected"))),
      stopping_error(std::make_exception_ptr(RuntimeError("Server is stopping"))),
      not_reading_error(std::make_exception_ptr(RuntimeError("Client is not reading"))) {
    Server& server = transport->server;
    server.get_elog().set_ostream(&transport->error_log);
    server.get_alog().set_ostream(&transport->access_log);
    server.init_asio();
    server.set_reuse_addr(true);

    Transport* t = transport.get();
    server.set_open_handler([t](connection_hdl hdl) {
        t->open_connections.insert(hdl);
        try {
            if (auto self = t->lock_owner()) self->on_open(hdl);
        } catch (const std::exception& e) {
            log_callback_failure(e);
        }
    });
    server.set_close_handler([t](connection_hdl hdl) {
        t->open_connections.erase(hdl);
        t->accepted.erase(hdl);
        try {
            if (auto self = t->lock_owner()) self->on_close(hdl);
        } catch (const std::exception& e) {
            log_callback_failure(e);
        }
    });
    server.set_message_handler([t](connection_hdl hdl, Server::message_ptr msg) {
        try {
            if (auto self = t->lock_owner()) {
                self->on_message(hdl, msg->get_opcode() == websocketpp::frame::opcode::binary,
                                 msg->get_payload());
            }
        } catch (const std::exception& e) {
            log_callback_failure(e);
        }
    });

    // Requests, responses and stream chunks are often small messages: without
    // TCP_NODELAY a burst of them waits on the peer's delayed acknowledgement.
    // A connection that fails before it opens ends here instead of in the
    // close handler.
    server.set_fail_handler([t](connection_hdl hdl) { t->accepted.erase(hdl); });
    server.set_tcp_post_init_handler([t](connection_hdl hdl) {
        t->accepted.insert(hdl);
        websocketpp::lib::error_code ec;
        Server::connection_ptr con = t->server.get_con_from_hdl(hdl, ec);
        if (!ec && con) {
            asio::error_code ignored;
            con->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
        }
    });

    server.clear_access_channels(websocketpp::log::alevel::all);
    // The library warns once per data frame that arrives after a close has
    // begun: a peer flooding past its rate-limit close would otherwise make
    // the server thread write a line to standard error for every frame.
    server.clear_error_channels(websocketpp::log::elevel::warn);
    server.set_close_handshake_timeout(100);
    if (config.message_limits.enabled && config.message_limits.max_ws_frame_size != 0) {
        server.set_max_message_size(config.message_limits.max_ws_frame_size);
    }
}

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
        transport->server.reset();
    }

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
            t->server.listen(port);
            t->server.start_accept();
            listened->set_value();
            announced = true;
            if (auto self = t->lock_owner()) self->schedule_timeout_check();
            t->server.run();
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
    if (!enabled) {
        transport->server.set_tcp_pre_bind_handler(nullptr);
        return;
    }
    transport->server.set_tcp_pre_bind_handler([](Server::transport_type::acceptor_ptr acceptor) {
        // Set between the acceptor's open and its bind, where the option
        // must be in place for other processes to share the port.
        using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
        websocketpp::lib::error_code ec;
        acceptor->set_option(ReusePort(true), ec);
        return ec;
    });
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
                asio::post(t->server.get_io_service(), [t] { t->shut_down(); });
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
        transport->server.stop();
        stopped_outright = true;
    }
    server_thread->join();
    if (stopped_outright) {
        // The closes never finished: no thread will finish them now, so the
        // sockets are closed here, and the port with them.
        transport->release_sockets();
    }
    server_thread_id.store(std::thread::id());
    transport->timeout_timer.reset();
}

std::string WsServerWrapper::get_remote_ip(connection_hdl hdl) {
    try {
        return transport->server.get_con_from_hdl(hdl)->get_remote_endpoint();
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
    transport->server.close(hdl, code, reason);
}

void WsServerWrapper::close_quietly(const connection_hdl& hdl, uint16_t code, const std::string& reason) noexcept {
    websocketpp::lib::error_code ec;
    try {
        transport->server.close(hdl, code, reason, ec);
    } catch (...) {
        // Closing is best effort here; the connection may already be gone.
    }
}

void WsServerWrapper::send_binary(const connection_hdl& hdl, const Bytes& data) {
    transport->server.send(hdl, data.data(), data.size(), websocketpp::frame::opcode::binary);
}

WsServerWrapper::ConnectionPtr WsServerWrapper::new_connection(const connection_hdl& hdl, std::string address) {
    const auto& limits = config.message_limits;
    return std::make_shared<ServerConnection>(hdl, std::move(address), transport->frames,
                                              limits.enabled ? limits.max_send_buffer : 0);
}

void WsServerWrapper::pause_if_over_limit(const ConnectionPtr& connection) {
    if (connection->reading_paused || !connection->send_budget->over_limit()) {
        return;
    }
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = transport->server.get_con_from_hdl(connection->hdl, ec);
    if (ec || !con) {
        return;
    }
    // Called inside the library's read handler, on the connection's own
    // thread: clearing its read flag directly means the handler issues no
    // further read, so none is outstanding when resume_reading starts one.
    // (pause_reading would only post the change, after the next read began.)
    con->handle_pause_reading();
    connection->reading_paused = true;
    connection->paused_transport = con;
    watch_drain(connection);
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
        asio::post(t->server.get_io_service(), [loop, weak_connection] {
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

void WsServerWrapper::resume_reading(const ConnectionPtr& connection) {
    if (!connection->reading_paused) {
        return;
    }
    while (!connection->backlog.empty()) {
        if (connection->kind() == ServerConnection::Kind::Closed) {
            connection->backlog.clear();
            return;
        }
        const std::string data = std::move(connection->backlog.front());
        connection->backlog.pop_front();
        handle_packet(connection, data);
        if (connection->send_budget->over_limit()) {
            watch_drain(connection);  // still paused
            return;
        }
    }
    connection->reading_paused = false;
    const std::shared_ptr<void> held = std::move(connection->paused_transport);
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = transport->server.get_con_from_hdl(connection->hdl, ec);
    if (!ec && con) {
        con->resume_reading();
    }
}

void WsServerWrapper::close_for_send_limit(const ConnectionPtr& connection, const std::string& reason) {
    if (!connection->begin_overflow()) {
        return;
    }
    connection->log("[SERVER] Closing a connection that does not read: ", reason);
    // Out of the tables at once: later sends to it fail like sends to any
    // closed connection, and its requests fail now.
    retire(connection, not_reading_error);
    Transport* const t = transport.get();
    auto close = [t, connection, reason] {
        // What is still queued would never be read: drop it.
        std::vector<FramePtr> dropped;
        connection->take_frames(dropped);
        websocketpp::lib::error_code ec;
        t->server.close(connection->hdl, CLOSE_POLICY_VIOLATION, reason, ec);
    };
    if (on_server_thread()) {
        close();
    } else {
        asio::post(t->server.get_io_service(), close);
    }
}

// Server thread. Frames reach the library only here, in queue order, so
// their counters reach the wire in order.
void WsServerWrapper::flush_frames(Transport& t, ServerConnection& connection) {
    std::vector<FramePtr> batch;
    connection.take_frames(batch);
    const websocketpp::lib::error_code ec = send_frames(t.server, connection.hdl, batch);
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
    asio::post(t->server.get_io_service(), [t, connection] { flush_frames(*t, *connection); });
}

void WsServerWrapper::flush_now(ServerConnection& connection) { flush_frames(*transport, connection); }

void WsServerWrapper::schedule_timeout_check() {
    if (stopping.load()) {
        return;
    }
    const uint32_t period = config.timeouts.check_interval_ms != 0 ? config.timeouts.check_interval_ms : 5000;
    Transport* t = transport.get();
    transport->timeout_timer = transport->server.set_timer(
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
