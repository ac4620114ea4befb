// Client flow control for stream readers: a reader that takes chunks more
// slowly than they come pauses reading the connection (Stream::
// pause_reading), so TCP pushes back on the server instead of the chunks
// piling up in memory. Messages the library had already read when the pause
// took effect are kept in order and handled when reading resumes.
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/client_connection.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace net {

Stream::PauseFn WsClientWrapper::make_stream_pause_fn(ClientConnection& c) {
    // `c` is the current connection: the I/O thread's own while it runs, or
    // the one a stream is being opened on. Weak references only: a stream
    // the application keeps holds neither the client nor a finished
    // connection.
    const ConnectionPtr current = current_connection();
    if (current.get() != &c) {
        return {};
    }
    std::weak_ptr<WsClientWrapper> weak_client = weak_from_this();
    std::weak_ptr<ClientConnection> weak_connection = current;
    return [weak_client, weak_connection](bool pause) {
        if (auto client = weak_client.lock()) {
            client->pause_for_stream(weak_connection, pause);
        }
    };
}

void WsClientWrapper::pause_for_stream(const std::weak_ptr<ClientConnection>& weak_connection, bool pause) {
    const ConnectionPtr connection = weak_connection.lock();
    if (!connection) {
        return;
    }
    if (pause && connection->loop_thread.load() == std::this_thread::get_id()) {
        // Most often from a stream's data handler, inside the read: the
        // pause takes effect as soon as the message being handled is done.
        ++connection->stream_pauses;
        return;
    }
    // A resume always runs as an event of its own, so held messages are
    // never handled inside the handler that asked for it. One stream's
    // requests are posted in order, so a resume never overtakes its pause.
    post_to_loop(*connection, [this, weak_connection, pause] {
        const ConnectionPtr c = weak_connection.lock();
        if (!c) return;
        if (pause) {
            ++c->stream_pauses;
        } else if (--c->stream_pauses == 0) {
            resume_reading(*c);
        }
    });
}

void WsClientWrapper::pause_if_asked(ClientConnection& c) {
    if (c.reading_paused || c.stream_pauses == 0 || !c.connected.load()) {
        return;
    }
    std::weak_ptr<void> h;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        h = c.hdl;
    }
    std::shared_ptr<void> con = c.transport->pause_reading_now(h);
    if (!con) {
        return;
    }
    c.reading_paused = true;
    c.paused_transport = std::move(con);
}

void WsClientWrapper::resume_reading(ClientConnection& c) {
    if (!c.reading_paused) {
        return;
    }
    while (c.stream_pauses == 0 && !c.backlog.empty()) {
        if (!c.connected.load()) {
            c.backlog.clear();
            return;
        }
        const std::string bytes = std::move(c.backlog.front());
        c.backlog.pop_front();
        handle_message(c, bytes);
    }
    if (c.stream_pauses > 0) {
        return;  // paused again by a held message's reader
    }
    c.reading_paused = false;
    const std::shared_ptr<void> held = std::move(c.paused_transport);
    std::weak_ptr<void> h;
    {
        std::lock_guard<std::mutex> lock(send_mutex);
        h = c.hdl;
    }
    c.transport->resume_reading(h);
}

}  // namespace net
}  // namespace Quorvane
