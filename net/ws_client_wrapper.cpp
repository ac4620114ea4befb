// Client lifecycle: construction, connect, the I/O thread, the handshake as
// the client runs it, the send path, close notifications and disconnect.
// This is the only client file that sees the WebSocket library.
#include "net/ws_client_wrapper.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>

#include "core/exceptions.hpp"
#include "core/handshake.hpp"
#include "core/random_pool.hpp"
#include "net/sealed_frame.hpp"
#include "net/thread_name.hpp"

namespace Quorvane {
namespace net {

// One WebSocket client with its own event loop, used for one connection. A
// later connection gets a fresh Transport, because an event loop that was
// stopped keeps stale work of the old connection queued.
struct WsClientWrapper::Transport {
    using Client = websocketpp::client<websocketpp::config::asio>;

    Client client;
    // Set when the client object was destroyed on this transport's own I/O
    // thread: the thread then must not touch the object after its loop ends.
    bool orphaned = false;
    // Raised when the I/O thread's loop has ended.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    // Finished frames waiting for the I/O thread, which hands them to the
    // library in batches (flush_outbox). outbox and flush_scheduled are
    // guarded by the client's send_mutex; outbox_sending is used by the I/O
    // thread alone.
    FrameQueue outbox{std::make_shared<FrameAllocator>()};
    std::vector<FramePtr> outbox_sending;
    bool flush_scheduled = false;  // a flush task is queued on the loop
    // Masking keys, and the frame a packet is sealed into before it is
    // queued (both under seal_mutex, so sealing never holds send_mutex).
    RandomPool masks{MASK_SIZE, 256};
    SealedFrame sealed;

    Transport(WsClientWrapper& owner, const MessageLimitConfig& limits) {
        client.init_asio();
        // Each callback keeps the client object alive while it runs, so an
        // application that drops its last reference inside a handler destroys
        // the client only after the callback has finished with it. Once the
        // client is being destroyed, events are dropped: no application code
        // runs while the destructor waits for this thread.
        client.set_open_handler([&owner, this](websocketpp::connection_hdl h) {
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.on_open(*this, std::move(h));
        });
        client.set_close_handler([&owner, this](websocketpp::connection_hdl h) {
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.record_close(close_info(h));
            owner.on_connection_ended("");
        });
        client.set_fail_handler([&owner, this](websocketpp::connection_hdl h) {
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.record_close(close_info(h));
            owner.on_connection_ended(failure_text(h));
        });
        client.set_message_handler([&owner](websocketpp::connection_hdl, Client::message_ptr msg) {
            auto keep = owner.weak_from_this().lock();
            if (!keep && owner.shared_owned.load()) {
                return;
            }
            owner.on_message(msg->get_opcode() == websocketpp::frame::opcode::binary, msg->get_payload());
        });
        // Requests and responses are small messages: without TCP_NODELAY a
        // pipelined burst waits on the peer's delayed acknowledgement.
        client.set_tcp_post_init_handler([this](websocketpp::connection_hdl h) {
            websocketpp::lib::error_code ec;
            Client::connection_ptr con = client.get_con_from_hdl(h, ec);
            if (!ec && con) {
                asio::error_code ignored;
                con->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
            }
        });
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.set_close_handshake_timeout(100);
        if (limits.enabled && limits.max_ws_frame_size != 0) {
            client.set_max_message_size(limits.max_ws_frame_size);
        }
    }

    // The close code and reason the server sent (1006 and no reason when the
    // connection failed or ended without a close frame).
    std::pair<uint16_t, std::string> close_info(websocketpp::connection_hdl h) {
        websocketpp::lib::error_code ec;
        Client::connection_ptr con = client.get_con_from_hdl(h, ec);
        if (ec || !con) {
            return {websocketpp::close::status::abnormal_close, ""};
        }
        return {con->get_remote_close_code(), con->get_remote_close_reason()};
    }

    // Why a connection failed before it opened, as the transport tells it.
    std::string failure_text(websocketpp::connection_hdl h) {
        websocketpp::lib::error_code ec;
        Client::connection_ptr con = client.get_con_from_hdl(h, ec);
        if (ec || !con || !con->get_ec()) {
            return "connection failed";
        }
        return con->get_ec().message();
    }
};

namespace {

void log_line(const char* prefix, const char* text) {
    std::cerr << prefix << text << '\n';
    std::cerr.flush();
}

}  // namespace

WsClientWrapper::WsClientWrapper(KeyPair keypair, Config cfg)
    : config(std::move(cfg)),
      session(std::make_unique<Session>(Role::CLIENT, keypair, config.supported_versions)),
      server_key(std::move(keypair)),
      // Failed requests share these error objects, which live as long as the
      // client: a shared error released by whichever thread happens to let go
      // last could be freed under a caller still reading it.
      timeout_error(std::make_exception_ptr(TimeoutError("Request timed out"))),
      disconnected_error(std::make_exception_ptr(RuntimeError("Client disconnected"))),
      transport(std::make_shared<Transport>(*this, config.message_limits)) {}

WsClientWrapper::~WsClientWrapper() {
    disconnect();
    // disconnect() leaves these behind when it runs on the I/O thread itself
    // (the last owner let go inside a handler).
    stop_watchdog();
    if (io_thread && io_thread->joinable()) {
        if (on_io_thread()) {
            // The thread is unwinding out of its callback; it holds its own
            // reference to the transport, and the loop has been stopped, so it
            // ends without touching this object again.
            deliver_answered();
            std::lock_guard<std::mutex> lock(send_mutex);
            if (transport) {
                // Nothing may run on the loop once this object is gone.
                transport->orphaned = true;
                transport->client.stop();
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

bool WsClientWrapper::is_ready() const { return connected.load() && session->is_handshake_complete(); }

void WsClientWrapper::prepare_fresh_connection() {
    // Called with no I/O thread running: nothing else touches the session or
    // the transport now, but sends from other threads read them under send_mutex.
    auto fresh_transport = std::make_shared<Transport>(*this, config.message_limits);
    auto fresh_session = std::make_unique<Session>(Role::CLIENT, server_key, config.supported_versions);
    {
        std::lock_guard<std::mutex> seal(seal_mutex);
        std::lock_guard<std::mutex> lock(send_mutex);
        transport = std::move(fresh_transport);
        session = std::move(fresh_session);
        hdl.reset();
    }
    streams.clear();
    next_request_id.store(0);
    next_stream_seq.store(0);
}

void WsClientWrapper::connect(const std::string& uri) {
    try {
        open_connection(uri, {});
    } catch (const std::exception& e) {
        log_line("Connection failed: ", e.what());
    }
}

void WsClientWrapper::begin_connect(const std::string& uri, ConnectCallback on_outcome) {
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

void WsClientWrapper::open_connection(const std::string& uri, ConnectCallback on_outcome) {
    if (on_io_thread()) {
        throw LogicError("connect cannot be called from the client's own handlers.");
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (io_thread) {
        shutdown_connection();
    }
    if (!transport) {
        prepare_fresh_connection();
    }
    std::shared_ptr<Transport> current = transport;

    websocketpp::lib::error_code ec;
    Transport::Client::connection_ptr con = current->client.get_connection(uri, ec);
    if (ec) {
        throw RuntimeError("Could not create connection: " + ec.message());
    }
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        connect_outcome = std::move(on_outcome);
        connect_opened = false;
        connect_failure = nullptr;
    }
    closing_by_request.store(false);
    shared_owned.store(!weak_from_this().expired());
    record_close({0, ""});
    current->client.connect(con);
    // The thread owns a reference to its transport so the event loop
    // outlives this object if the object is destroyed on that thread.
    io_thread = std::make_unique<std::thread>([this, current] { run_client(*current); });
}

void WsClientWrapper::note_connect_failure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(connect_mutex);
    if (!connect_failure) {
        connect_failure = std::move(failure);
    }
}

void WsClientWrapper::settle_connect(std::exception_ptr outcome) {
    ConnectCallback callback;
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        callback.swap(connect_outcome);
    }
    if (!callback) {
        return;
    }
    try {
        callback(std::move(outcome));
    } catch (const std::exception& e) {
        log_line("Connect callback failed: ", e.what());
    }
}

void WsClientWrapper::run_client(Transport& t) {
    name_current_thread("qv-client-io");
    io_thread_id.store(std::this_thread::get_id());
    try {
        t.client.run();
    } catch (const std::exception& e) {
        log_line("Client thread exception: ", e.what());
    }
    const bool orphaned = t.orphaned;
    if (!orphaned) {
        // Thread ids are reused; a finished thread must not pass for the I/O thread.
        io_thread_id.store(std::thread::id());
    }
    {
        std::lock_guard<std::mutex> lock(t.done_mutex);
        t.done = true;
    }
    t.done_cv.notify_all();
}

void WsClientWrapper::on_open(Transport& t, std::weak_ptr<void> connection) {
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        hdl = connection;
    }
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        connect_opened = true;
    }
    connected.store(true);
    try {
        if (client_identity) {
            session->set_client_identity_key(*client_identity);
        }
        const Bytes hello = session->client_initiate_handshake().serialize();
        t.client.send(connection, hello.data(), hello.size(), websocketpp::frame::opcode::binary);
    } catch (const std::exception& e) {
        log_line("Handshake initiation failed: ", e.what());
        note_connect_failure(
            std::make_exception_ptr(RuntimeError(std::string("Handshake initiation failed: ") + e.what())));
        fail_connection();
    }
}

void WsClientWrapper::finish_handshake(const Bytes& server_hello) {
    // A failure here ends the connection (the caller's failure path); the
    // attempt's outcome is reported once it has ended.
    try {
        session->client_finalize_handshake(ServerHello::deserialize(server_hello));
    } catch (const std::exception& e) {
        note_connect_failure(std::make_exception_ptr(
            ServerVerificationError(std::string("Server verification failed: ") + e.what())));
        throw;
    }
    if (!session->is_handshake_complete()) {
        return;
    }
    if (on_ready_callback) {
        try {
            on_ready_callback();
        } catch (const std::exception& e) {
            note_connect_failure(
                std::make_exception_ptr(RuntimeError(std::string("Ready callback failed: ") + e.what())));
            throw;
        }
    }
    settle_connect(nullptr);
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

void WsClientWrapper::on_connection_ended(const std::string& transport_error) {
    connected.store(false);
    deliver_answered();
    if (!closing_by_request.load() && on_disconnect_callback) {
        on_disconnect_callback();
    }
    // After the disconnect callback, so a caller woken by the outcome finds
    // the callback done. Nothing happens when the attempt already settled.
    const uint16_t code = get_close_code();
    const std::string reason = get_close_reason();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        if (!connect_outcome) {
            return;
        }
        if (connect_failure) {
            failure = connect_failure;
        } else if (!connect_opened) {
            failure = std::make_exception_ptr(ServerUnreachable("Server unreachable: " + transport_error));
        } else {
            failure = std::make_exception_ptr(ServerRefused(code, reason));
        }
    }
    settle_connect(std::move(failure));
}

void WsClientWrapper::send(const Payload& payload) {
    if (!is_ready()) {
        throw LogicError("Session not ready for sending data.");
    }
    if (protocol::exceeds_payload_limit(payload, config.message_limits)) {
        throw LogicError("Payload exceeds max_decrypted_payload limit.");
    }
    const bool io_thread_call = on_io_thread();
    bool post_flush = false;
    {
        std::lock_guard<std::mutex> seal(seal_mutex);
        try {
            if (!transport) {
                throw RuntimeError("connection is closed");
            }
            // The packet is sealed and framed here, on the sending thread;
            // the I/O thread only passes finished frames on.
            Transport& t = *transport;
            uint8_t mask[MASK_SIZE];
            t.masks.next(mask);
            t.outbox.seal(*session, payload, mask, t.sealed);
            std::lock_guard<std::mutex> lock(send_mutex);
            t.outbox.append(t.sealed);
            if (!io_thread_call && !t.flush_scheduled) {
                t.flush_scheduled = true;
                post_flush = true;
            }
        } catch (const std::exception& e) {
            log_line("Error sending packet: ", e.what());
            return;
        }
    }
    if (io_thread_call) {
        flush_outbox();
    } else if (post_flush) {
        // One hand-off to the I/O thread per batch: frames queued while a
        // flush is pending ride along with it.
        post_to_loop([this] { flush_outbox(); });
    }
}

void WsClientWrapper::post_to_loop(std::function<void()> task) {
    std::shared_ptr<Transport> current;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        current = transport;
    }
    if (!current) {
        return;
    }
    // Like the WebSocket callbacks: the task keeps the client alive while it
    // runs, and does nothing once the client is being destroyed (whatever it
    // had to do is then done by the destructor).
    std::weak_ptr<WsClientWrapper> weak = weak_from_this();
    asio::post(current->client.get_io_service(), [this, weak, task = std::move(task)] {
        auto keep = weak.lock();
        if (!keep && shared_owned.load()) {
            return;
        }
        task();
    });
}

void WsClientWrapper::flush_outbox() {
    // I/O thread only. Handing the WebSocket library its messages from its
    // own thread means no lock contention with it and lets it write a whole
    // batch in one system call.
    std::shared_ptr<Transport> current;
    std::weak_ptr<void> connection;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        current = transport;
        connection = hdl;
        if (!current) {
            return;
        }
        current->flush_scheduled = false;
        current->outbox.take(current->outbox_sending);
    }
    const websocketpp::lib::error_code ec = send_frames(current->client, connection, current->outbox_sending);
    if (ec) {
        log_line("Error sending packet: ", ec.message().c_str());
    }
    current->outbox_sending.clear();
}

void WsClientWrapper::fail_pending_requests() {
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        // In ascending id order, all with the client's one error object.
        for (auto& entry : pending_requests) {
            entry.second.promise.set_exception(disconnected_error);
        }
        pending_requests.clear();
        deadline_heap.clear();
    }
    pending_cv.notify_all();
}

std::shared_ptr<WsClientWrapper::Transport> WsClientWrapper::begin_close(bool by_request) {
    std::shared_ptr<Transport> current;
    std::weak_ptr<void> connection;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        current = transport;
        connection = hdl;
    }
    // Closes the application asks for are not reported through the
    // disconnect callback. Nothing that arrives from now on is dispatched
    // (on_message checks `connected`).
    if (by_request) {
        closing_by_request.store(true);
        settle_connect(disconnected_error);
    }
    const bool was_connected = connected.exchange(false);
    fail_pending_requests();
    if (!current) {
        return current;
    }
    if (was_connected) {
        // The close frame goes out after every packet already sent, and the
        // loop then finishes the closing handshake (at most the 100 ms close
        // timeout). Off the I/O thread the close is queued behind the pending
        // flush; that path always joins the I/O thread afterwards, so the
        // task never outlives this object.
        auto close = [this, current, connection] {
            flush_outbox();
            websocketpp::lib::error_code ignored;
            try {
                current->client.close(connection, websocketpp::close::status::going_away, "", ignored);
            } catch (const std::exception&) {
            }
        };
        if (on_io_thread()) {
            close();
        } else {
            asio::post(current->client.get_io_service(), close);
        }
    } else {
        // Still resolving or opening: nothing to close politely.
        current->client.stop();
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
    std::shared_ptr<Transport> current = begin_close();
    if (current) {
        // Give the closing handshake its chance, but never wait on the peer
        // for long: after the grace period the loop is stopped outright.
        std::unique_lock<std::mutex> lock(current->done_mutex);
        current->done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return current->done; });
        lock.unlock();
        current->client.stop();
    }
    if (io_thread->joinable()) {
        io_thread->join();
    }
    io_thread.reset();
    // Answers read just before the loop stopped.
    deliver_answered();
    // Dropping the transport releases the socket at once if the close did
    // not finish. A later connect builds a fresh one.
    {
        std::lock_guard<std::mutex> seal(seal_mutex);
        std::lock_guard<std::mutex> lock(send_mutex);
        transport.reset();
        hdl.reset();
    }
    current.reset();
    stop_watchdog();
}

}  // namespace net
}  // namespace Quorvane
