// Client lifecycle: construction, connect, the I/O thread, the handshake as
// the client runs it, the send path, close notifications and disconnect.
// This is the only client file that sees the WebSocket library.
#include "net/ws_client_wrapper.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <openssl/x509.h>
#include <asio/ssl/host_name_verification.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"
#include "core/handshake.hpp"
#include "net/client_connection.hpp"
#include "net/client_reconnect.hpp"
#include "net/keepalive_pings.hpp"
#include "net/frame_meter.hpp"
#include "net/library_connection.hpp"
#include "net/pong_sender.hpp"
#include "net/sealed_frame.hpp"
#include "net/thread_name.hpp"
#include "net/tls_library_config.hpp"
#include "net/trust_store.hpp"

namespace Quorvane {
namespace net {

namespace {
// The WebSocket library's configurations the client runs on: plain TCP for
// ws:// URIs, TLS for wss:// ones. The client's logic is written once against
// ClientConnection::Transport; TransportOf<Config> is each configuration's side.
// Each connection carries a pong slot (frame_meter.hpp).
using PlainLibraryConfig = MeteredConfig<websocketpp::config::asio_client>;
using TlsLibraryConfig = MeteredConfig<TlsClientLibraryConfig>;
static_assert(std::is_same<websocketpp::client<PlainLibraryConfig>::message_ptr, FramePtr>::value &&
                  std::is_same<websocketpp::client<TlsLibraryConfig>::message_ptr, FramePtr>::value,
              "queued frames must be the library's own messages, the same for every transport");

bool is_secure_uri(const std::string& uri) {
    static const std::string scheme = "wss://";
    return uri.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), uri.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}
}  // namespace

// The WebSocket library's side of one connection: a client endpoint with its
// own event loop. Every connection gets a fresh one, because an event loop
// that was stopped keeps stale work of the old connection queued.
template <typename LibraryConfig>
struct ClientConnection::TransportOf final : ClientConnection::Transport {
    using Client = websocketpp::client<LibraryConfig>;

    Client client;
    ClientConnection& connection_;
    KeepalivePings<Client> keepalive;
    PongSender<Client> pongs;
    // Why the server's certificate was refused, and why nothing could be
    // trusted (I/O thread).
    std::string rejection;
    std::string trust_failure;
    std::string host_;  // the host of the URI being connected to

    TransportOf(WsClientWrapper& owner, ClientConnection& connection, const Config& config)
        : connection_(connection),
          keepalive(client, config.keepalive, [this](const websocketpp::connection_hdl&) {
              connection_.keepalive_timed_out = true;
          }),
          pongs(client, std::make_shared<FrameAllocator>(), /*masked=*/true) {
        client.get_elog().set_ostream(&error_log);
        client.get_alog().set_ostream(&access_log);
        client.init_asio();
        // Each callback keeps the client object alive while it runs, so an
        // application that drops its last reference inside a handler destroys
        // the client only after the callback has finished with it. Once the
        // client is being destroyed, events are dropped: no application code
        // runs while the destructor waits for this thread.
        client.set_open_handler([&owner, &connection, this](websocketpp::connection_hdl h) {
            keepalive.start(h);
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.on_open(connection, std::move(h));
        });
        // At most one pong waits, charged to the send budget (pong_sender.hpp),
        // in place of the library's own answer.
        client.set_ping_handler([this](websocketpp::connection_hdl h, std::string payload) {
            pongs.ping(h, payload, connection_.send_budget);
            return false;
        });
        client.set_close_handler([&owner, &connection, this](websocketpp::connection_hdl h) {
            keepalive.stop(h);
            client.stop_perpetual();  // in case reading was paused
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.record_close(close_info(h));
            owner.on_connection_ended(connection, "");
        });
        client.set_fail_handler([&owner, &connection, this](websocketpp::connection_hdl h) {
            client.stop_perpetual();
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.record_close(close_info(h));
            owner.on_connection_ended(connection, failure_text(h));
        });
        client.set_message_handler(
            [&owner, &connection](websocketpp::connection_hdl, typename Client::message_ptr msg) {
                auto keep = owner.weak_from_this().lock();
                if (!keep && owner.shared_owned.load()) {
                    return;
                }
                owner.on_message(connection, msg->get_opcode() == websocketpp::frame::opcode::binary,
                                 msg->get_payload());
            });
        client.set_tcp_post_init_handler([this](websocketpp::connection_hdl h) { set_no_delay(client, h); });
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.set_close_handshake_timeout(100);
        const MessageLimitConfig& limits = config.message_limits;
        if (limits.enabled && limits.max_ws_frame_size != 0) {
            client.set_max_message_size(limits.max_ws_frame_size);
        }
        init_security(config);
    }

    // Plain TCP has nothing to set up; the TLS specialisation sets up the
    // certificate checks.
    void init_security(const Config&) {}

    websocketpp::lib::error_code connect(const std::string& uri) override {
        // The TLS set-up, which runs inside get_connection, checks the
        // certificate against this host.
        host_ = websocketpp::uri(uri).get_host();
        websocketpp::lib::error_code ec;
        typename Client::connection_ptr con = client.get_connection(uri, ec);
        if (!ec) client.connect(con);
        return ec;
    }
    void run() override { client.run(); }
    void stop() override { client.stop(); }
    asio::io_service& io_service() override { return client.get_io_service(); }
    void send(const std::weak_ptr<void>& h, const Bytes& data) override {
        client.send(h, data.data(), data.size(), websocketpp::frame::opcode::binary);
    }
    websocketpp::lib::error_code send_frames(const std::weak_ptr<void>& h,
                                             const std::vector<FramePtr>& batch) override {
        return net::send_frames(client, h, batch);
    }
    void close(const std::weak_ptr<void>& h, uint16_t code, websocketpp::lib::error_code& ec) override {
        client.close(h, code, "", ec);
    }
    std::shared_ptr<void> pause_reading_now(const std::weak_ptr<void>& h) override {
        std::shared_ptr<void> con = net::pause_reading_now(client, keepalive, h);
        // With no read outstanding the loop may have no work left and
        // return, ending the connection's thread; it keeps running until
        // reading resumes or the connection ends.
        if (con) client.start_perpetual();
        return con;
    }
    void resume_reading(const std::weak_ptr<void>& h) override {
        client.stop_perpetual();
        net::resume_reading(client, keepalive, h);
    }

    // The close code and reason the server sent (1006 and no reason when the
    // connection failed or ended without a close frame).
    std::pair<uint16_t, std::string> close_info(websocketpp::connection_hdl h) {
        typename Client::connection_ptr con = connection_of(client, h);
        if (!con) {
            return {websocketpp::close::status::abnormal_close, ""};
        }
        return {con->get_remote_close_code(), con->get_remote_close_reason()};
    }

    // Why a connection failed before it opened, as the transport tells it.
    std::string failure_text(websocketpp::connection_hdl h) {
        typename Client::connection_ptr con = connection_of(client, h);
        if (!con || !con->get_ec()) {
            return "connection failed";
        }
        return con->get_ec().message();
    }
};

// A fresh TLS context for each connection, checking the server's certificate
// against ca_file (else the system's trust store, see trust_store.hpp) and
// the URI's host (name or address, which is also sent as SNI). A certificate
// that fails is noted as the attempt's failure, so connect reports it as
// such, never as a plain unreachable server.
template <>
void ClientConnection::TransportOf<TlsLibraryConfig>::init_security(const Config& config) {
    const TlsConfig tls = config.tls;
    client.set_tls_init_handler([this, tls](websocketpp::connection_hdl) {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
        if (!tls.verify_peer) {
            context->set_verify_mode(asio::ssl::verify_none);
            return context;
        }
        context->set_verify_mode(asio::ssl::verify_peer);
        asio::error_code ec;
        if (tls.ca_file.empty()) {
            const TrustStore store = find_trust_store(system_trust_store_search());
            if (!store.error.empty()) trust_failure = store.error;
            if (!store.file.empty()) context->load_verify_file(store.file, ec);
            if (!ec && !store.dir.empty()) context->add_verify_path(store.dir, ec);
        } else {
            context->load_verify_file(tls.ca_file, ec);
        }
        if (ec) {
            // Nothing is trusted then, so the handshake fails below with the cause.
            trust_failure = "cannot load the trusted certificates: " + ec.message();
        }
        context->set_verify_callback(
            [this, host = host_, check_host = tls.verify_hostname](bool preverified, asio::ssl::verify_context& verify) {
                bool ok = preverified;
                if (ok && check_host) ok = asio::ssl::host_name_verification(host)(preverified, verify);
                if (!ok && rejection.empty()) {
                    const int error = X509_STORE_CTX_get_error(verify.native_handle());
                    rejection = !trust_failure.empty()         ? trust_failure
                                : error != X509_V_OK ? X509_verify_cert_error_string(error)
                                                     : "it is not valid for " + host;
                    connection_.certificate_rejection = rejection;
                    connection_.attempt.note_failure(std::make_exception_ptr(
                        CertificateRejected("Server certificate rejected: " + rejection)));
                }
                return ok;
            });
        return context;
    });
}

WsClientWrapper::WsClientWrapper(KeyPair keypair, Config cfg)
    : config(std::move(cfg)),
      server_key(std::move(keypair)),
      // Failed requests share these error objects, which live as long as the
      // client: a shared error released by whichever thread happens to let go
      // last could be freed under a caller still reading it.
      timeout_error(std::make_exception_ptr(TimeoutError("Request timed out"))),
      disconnected_error(std::make_exception_ptr(RuntimeError("Client disconnected"))),
      reconnect(std::make_shared<ClientReconnect>(config.reconnect)) {}

WsClientWrapper::~WsClientWrapper() {
    end_reconnect_thread();
    disconnect();
    if (io_thread && io_thread->joinable()) {
        if (on_io_thread()) {
            // The last owner let go inside a handler: disconnect() only began
            // the close. The thread is unwinding out of its callback; it holds
            // its own reference to the connection, and the loop is stopped
            // here, so it ends without touching this object again.
            if (const ConnectionPtr current = current_connection()) {
                current->requests.stop_watchdog();
                deliver_answered(*current);
                // Nothing may run on the loop once this object is gone.
                current->orphaned = true;
                current->transport->stop();
            }
            io_thread->detach();
        } else {
            io_thread->join();
        }
    }
}

void WsClientWrapper::set_client_identity(KeyPair identity) { client_identity = std::move(identity); }

void WsClientWrapper::set_on_ready_callback(std::function<void()> callback) {
    on_ready_callback = std::move(callback);
}

void WsClientWrapper::set_on_disconnect_callback(std::function<void()> callback) {
    on_disconnect_callback = std::move(callback);
}

bool WsClientWrapper::on_io_thread() const { return io_thread_id.load() == std::this_thread::get_id(); }

WsClientWrapper::ConnectionPtr WsClientWrapper::new_connection(const std::string& uri) {
    const MessageLimitConfig& limits = config.message_limits;
    auto fresh = std::make_shared<ClientConnection>(Session(Role::CLIENT, server_key, config.supported_versions),
                                                    timeout_error, limits.enabled ? limits.max_send_buffer : 0);
    if (is_secure_uri(uri)) {
        fresh->transport = std::make_shared<ClientConnection::TransportOf<TlsLibraryConfig>>(*this, *fresh, config);
    } else {
        fresh->transport = std::make_shared<ClientConnection::TransportOf<PlainLibraryConfig>>(*this, *fresh, config);
    }
    return fresh;
}

WsClientWrapper::ConnectionPtr WsClientWrapper::current_connection() const {
    std::lock_guard<std::mutex> lock(send_mutex);
    return connection;
}

WsClientWrapper::ConnectionPtr WsClientWrapper::ready_connection() const {
    // seal_mutex rather than send_mutex: a request goes on to take it for
    // sealing anyway, and the I/O thread, which takes send_mutex for every
    // batch, is not disturbed.
    std::lock_guard<std::mutex> lock(seal_mutex);
    if (connection && connection->connected.load() && connection->session.is_handshake_complete()) {
        return connection;
    }
    return nullptr;
}

void WsClientWrapper::connect(const std::string& uri) {
    stop_reconnecting();
    try {
        open_connection(uri, {});
    } catch (const std::exception& e) {
        log_line("Connection failed: ", e.what());
    }
}

void WsClientWrapper::begin_connect(const std::string& uri, ConnectCallback on_outcome) {
    if (config.supported_versions.empty()) {
        // Every handshake would fail, and the server's refusal would read as
        // the server's fault: say so before dialling.
        throw LogicError("Cannot connect: supported_versions is empty, so no protocol version can be offered.");
    }
    stop_reconnecting();
    open_connection(uri, std::move(on_outcome));
}

void WsClientWrapper::connect(const std::string& uri, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        throw InvalidArgument("Connect timeout must be positive.");
    }
    // A wait of a year is as good as none, and the deadline cannot overflow.
    timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 365));
    // Shared with the callback, which may still be called after this
    // function has given up on it.
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> settled = outcome->get_future();
    begin_connect(uri, [outcome](std::exception_ptr error) {
        if (error) {
            outcome->set_exception(std::move(error));
        } else {
            outcome->set_value();
        }
    });
    if (settled.wait_for(timeout) == std::future_status::timeout) {
        disconnect();
        throw ConnectTimeout("Connect timed out");
    }
    try {
        settled.get();
    } catch (...) {
        // The failed attempt's thread is joined before the caller hears of
        // it, so the client is left as after disconnect.
        disconnect();
        throw;
    }
}

void WsClientWrapper::open_connection(const std::string& uri, ConnectCallback on_outcome,
                                      std::optional<uint64_t> reconnect_generation) {
    if (on_io_thread()) {
        throw LogicError("connect cannot be called from the client's own handlers.");
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(reconnect->mutex);
        if (reconnect_generation && (*reconnect_generation != reconnect->generation || reconnect->stopping)) {
            return;  // the application connected or disconnected meanwhile
        }
        if (!reconnect_generation) reconnect->uri = uri;
        generation = reconnect->generation;
    }
    if (io_thread) {
        shutdown_connection();
    }
    ConnectionPtr fresh = new_connection(uri);
    fresh->generation = generation;
    // Only queues the work: the loop runs once the I/O thread starts below.
    const websocketpp::lib::error_code ec = fresh->transport->connect(uri);
    if (ec) {
        throw RuntimeError("Could not create connection: " + ec.message());
    }
    // No thread knows the fresh connection yet.
    fresh->attempt.listen(std::move(on_outcome));
    ConnectionPtr previous;  // one that never got its thread; released below, outside the locks
    {
        // No I/O thread runs now, but sends from other threads read the
        // current connection under these locks.
        std::lock_guard<std::mutex> seal(seal_mutex);
        std::lock_guard<std::mutex> lock(send_mutex);
        previous = std::exchange(connection, fresh);
    }
    previous.reset();
    // An automatic attempt keeps what the application's connect found.
    if (!reconnect_generation) shared_owned.store(!weak_from_this().expired());
    record_close({0, ""});
    // The thread owns a reference to its connection so the event loop
    // outlives this object if the object is destroyed on that thread.
    io_thread = std::make_unique<std::thread>([this, fresh] { run_client(*fresh); });
}

void WsClientWrapper::run_client(ClientConnection& c) {
    name_current_thread("qv-client-io");
    io_thread_id.store(std::this_thread::get_id());
    c.loop_thread.store(std::this_thread::get_id());
    try {
        c.transport->run();
    } catch (const std::exception& e) {
        log_line("Client thread exception: ", e.what());
    }
    const bool orphaned = c.orphaned;
    if (!orphaned) {
        // Thread ids are reused; a finished thread must not pass for the I/O thread.
        io_thread_id.store(std::thread::id());
    }
    {
        std::lock_guard<std::mutex> lock(c.done_mutex);
        c.done = true;
    }
    c.done_cv.notify_all();
}

void WsClientWrapper::on_open(ClientConnection& c, std::weak_ptr<void> h) {
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        c.hdl = h;
    }
    c.attempt.opened();
    c.websocket_opened = true;
    c.connected.store(true);
    try {
        if (client_identity) {
            c.session.set_client_identity_key(*client_identity);
        }
        const Bytes hello = c.session.client_initiate_handshake().serialize();
        c.transport->send(h, hello);
    } catch (const std::exception& e) {
        log_line("Handshake initiation failed: ", e.what());
        c.attempt.note_failure(
            std::make_exception_ptr(RuntimeError(std::string("Handshake initiation failed: ") + e.what())));
        fail_connection();
    }
}

void WsClientWrapper::finish_handshake(ClientConnection& c, const Bytes& server_hello) {
    // A failure here ends the connection (the caller's failure path); the
    // attempt's outcome is reported once it has ended.
    try {
        c.session.client_finalize_handshake(ServerHello::deserialize(server_hello));
    } catch (const std::exception& e) {
        c.handshake_rejected = true;
        c.attempt.note_failure(std::make_exception_ptr(
            ServerVerificationError(std::string("Server verification failed: ") + e.what())));
        throw;
    }
    if (!c.session.is_handshake_complete()) {
        return;
    }
    // Under V1_2 the server admits the connection only once the key
    // confirmation arrives. It was sealed before the session could send
    // anything else and goes out before any queued packet (both reach the
    // same send queue, this one first, from this thread).
    const Bytes confirmation = c.session.take_key_confirmation();
    if (!confirmation.empty()) {
        std::weak_ptr<void> h;
        {
            std::lock_guard<std::mutex> lock(send_mutex);
            h = c.hdl;
        }
        c.transport->send(h, confirmation);
    }
    if (on_ready_callback) {
        try {
            on_ready_callback();
        } catch (const std::exception& e) {
            c.attempt.note_failure(
                std::make_exception_ptr(RuntimeError(std::string("Ready callback failed: ") + e.what())));
            throw;
        }
    }
    note_ready(c);
    c.attempt.settle(nullptr);
}

void WsClientWrapper::record_close(std::pair<uint16_t, std::string> info) {
    std::lock_guard<std::mutex> lock(close_mutex);
    close_code = info.first;
    close_reason = std::move(info.second);
}

uint16_t WsClientWrapper::get_close_code() const {
    std::lock_guard<std::mutex> lock(close_mutex);
    return close_code;
}

std::string WsClientWrapper::get_close_reason() const {
    std::lock_guard<std::mutex> lock(close_mutex);
    return close_reason;
}

void WsClientWrapper::on_connection_ended(ClientConnection& c, const std::string& transport_error) {
    c.connected.store(false);
    deliver_answered(c);
    if (!c.closing_by_request.load()) {
        if (on_disconnect_callback) on_disconnect_callback();
        note_ended(c, transport_error);
    }
    // After the disconnect and state callbacks, so a caller woken by the
    // outcome finds them done. Nothing happens when the attempt already settled.
    c.attempt.settle_ended(transport_error, get_close_code(), get_close_reason());
}

void WsClientWrapper::send(const Payload& payload) { send_payload(payload, WhenFull::wait); }

void WsClientWrapper::try_send(const Payload& payload) { send_payload(payload, WhenFull::refuse); }

bool WsClientWrapper::when_send_room(std::function<void()> hook) {
    const ConnectionPtr current = ready_connection();
    if (!current || !current->send_budget->over_limit()) {
        return true;
    }
    current->send_budget->when_drained(std::move(hook));
    return false;
}

bool WsClientWrapper::send_payload(const Payload& payload, WhenFull when_full, const ClientConnection* only) {
    const bool io_thread_call = on_io_thread();
    // Only application threads wait for room: the I/O thread is the one that
    // makes it.
    const MessageLimitConfig& limits = config.message_limits;
    const std::chrono::milliseconds wait_limit(when_full == WhenFull::wait && !io_thread_call && limits.enabled
                                                   ? limits.send_stall_ms
                                                   : 0);
    std::optional<std::chrono::steady_clock::time_point> deadline;  // from the first wait
    ConnectionPtr flush_on;
    ClientConnection* c = nullptr;
    for (;;) {
        std::unique_lock<std::mutex> seal(seal_mutex);
        c = connection.get();
        if (c == nullptr || (only != nullptr && c != only) || !c->connected.load() ||
            !c->session.is_handshake_complete()) {
            throw LogicError("Session not ready for sending data.");
        }
        if (protocol::exceeds_payload_limit(payload, config.message_limits)) {
            throw LogicError("Payload exceeds max_decrypted_payload limit.");
        }
        if (when_full == WhenFull::refuse && c->send_budget->over_limit()) {
            throw SendBufferFull("Send buffer full: more than max_send_buffer bytes wait to be written");
        }
        if (wait_limit.count() != 0 && c->send_budget->over_limit()) {
            const ConnectionPtr waiting = connection;
            seal.unlock();
            if (!deadline) deadline = std::chrono::steady_clock::now() + wait_limit;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waiting->send_budget->wait_for_room(left)) {
                throw TimeoutError("Send timed out: the server is not reading");
            }
            continue;
        }
        try {
            // The packet is sealed and framed here, on the sending thread;
            // the I/O thread only passes finished frames on.
            uint8_t mask[MASK_SIZE];
            c->masks.next(mask);
            c->outbox.seal(c->session, payload, mask, c->sealed);
            std::lock_guard<std::mutex> lock(send_mutex);
            c->outbox.append(c->sealed);
            if (!io_thread_call && !c->flush_scheduled) {
                c->flush_scheduled = true;
                flush_on = connection;
            }
        } catch (const std::exception& e) {
            log_line("Error sending packet: ", e.what());
            return false;
        }
        break;
    }
    if (io_thread_call) {
        // The I/O thread's own connection stays current while it runs.
        flush_outbox(*c);
    } else if (flush_on) {
        // One hand-off to the I/O thread per batch: frames queued while a
        // flush is pending ride along with it.
        post_to_loop(*flush_on, [this, c] { flush_outbox(*c); });
    }
    return true;
}

void WsClientWrapper::post_to_loop(ClientConnection& c, std::function<void()> task) {
    // Like the WebSocket callbacks: the task keeps the client alive while it
    // runs, and does nothing once the client is being destroyed (whatever it
    // had to do is then done by the destructor). It runs on the connection's
    // loop, which only runs while its I/O thread holds the connection.
    std::weak_ptr<WsClientWrapper> weak = weak_from_this();
    asio::post(c.transport->io_service(), [this, weak, task = std::move(task)] {
        auto keep = weak.lock();
        if (!keep && shared_owned.load()) {
            return;
        }
        task();
    });
}

void WsClientWrapper::flush_outbox(ClientConnection& c) {
    // I/O thread only. Handing the WebSocket library its messages from its
    // own thread means no lock contention with it and lets it write a whole
    // batch in one system call.
    std::weak_ptr<void> h;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        h = c.hdl;
        c.flush_scheduled = false;
        c.outbox.take(c.outbox_sending);
    }
    const websocketpp::lib::error_code ec = c.transport->send_frames(h, c.outbox_sending);
    if (ec) {
        log_line("Error sending packet: ", ec.message());
    }
    c.outbox_sending.clear();
}

WsClientWrapper::ConnectionPtr WsClientWrapper::begin_close(bool by_request) {
    ConnectionPtr current;
    std::weak_ptr<void> h;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        current = connection;
        if (current) h = current->hdl;
    }
    if (!current) {
        return current;
    }
    // Closes the application asks for are not reported through the
    // disconnect callback. Nothing that arrives from now on is dispatched
    // (on_message checks `connected`).
    if (by_request) {
        current->closing_by_request.store(true);
        current->attempt.settle(disconnected_error);
    }
    const bool was_connected = current->connected.exchange(false);
    current->requests.fail_all(disconnected_error);
    if (was_connected) {
        // The close frame goes out after every packet already sent, and the
        // loop then finishes the closing handshake (at most the 100 ms close
        // timeout). Off the I/O thread the close is queued behind the pending
        // flush; that path always joins the I/O thread afterwards.
        ClientConnection* const c = current.get();
        auto close = [this, c, h] {
            flush_outbox(*c);
            websocketpp::lib::error_code ignored;
            try {
                c->transport->close(h, websocketpp::close::status::going_away, ignored);
            } catch (const std::exception&) {
            }
        };
        if (on_io_thread()) {
            close();
        } else {
            asio::post(c->transport->io_service(), close);
        }
    } else {
        // Still resolving or opening: nothing to close politely.
        current->transport->stop();
    }
    return current;
}

void WsClientWrapper::fail_connection() {
    // Runs on the I/O thread, which cannot join itself: a later disconnect or
    // the destructor joins it. The close completes on the loop, and its close
    // notification then calls the disconnect callback.
    begin_close(/*by_request=*/false);
}

void WsClientWrapper::disconnect() {
    stop_reconnecting();
    if (on_io_thread()) {
        // From a handler or a failure path: the loop finishes the close and
        // then ends by itself; the thread cannot join itself, so a later
        // disconnect or the destructor does.
        begin_close();
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    shutdown_connection();
}

void WsClientWrapper::shutdown_connection() {
    // Caller thread, lifecycle_mutex held.
    if (!io_thread) {
        return;
    }
    ConnectionPtr current = begin_close();
    if (current) {
        // Give the closing handshake its chance, but never wait on the peer
        // for long: after the grace period the loop is stopped outright.
        std::unique_lock<std::mutex> lock(current->done_mutex);
        current->done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return current->done; });
        lock.unlock();
        current->transport->stop();
    }
    if (io_thread->joinable()) {
        io_thread->join();
    }
    io_thread.reset();
    if (!current) {
        return;
    }
    // Answers read just before the loop stopped.
    deliver_answered(*current);
    current->requests.stop_watchdog();
    // Dropping the connection releases the socket at once if the close did
    // not finish. A later connect builds a fresh one.
    {
        std::lock_guard<std::mutex> seal(seal_mutex);
        std::lock_guard<std::mutex> lock(send_mutex);
        connection.reset();
    }
    current.reset();
}

}  // namespace net
}  // namespace Quorvane
