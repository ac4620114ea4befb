// Streams on server connections: starting them, routing the client's stream
// messages to them, and the send functions that tie a Stream to its
// connection.
#include "core/protocol.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

void WsServerWrapper::register_stream_handler(uint16_t op_code, StreamHandler handler) {
    stream_handlers.register_handler(op_code, std::move(handler));
}

void WsServerWrapper::register_anon_stream_handler(uint16_t op_code, StreamHandler handler) {
    anon_stream_handlers.register_handler(op_code, std::move(handler));
}

void WsServerWrapper::register_incoming_stream_handler(StreamHandler handler) {
    incoming_stream_handler = std::move(handler);
}

Stream::SendFn WsServerWrapper::stream_send_fn(connection_hdl hdl, bool anonymous) {
    // Weak: a stream held by the application must not keep the server alive.
    std::weak_ptr<WsServerWrapper> weak = weak_from_this();
    return [weak, hdl, anonymous](Payload payload) {
        if (auto self = weak.lock()) {
            if (anonymous) {
                self->send_anonymous(hdl, payload);
            } else {
                self->send(hdl, payload);
            }
        }
    };
}

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl) {
    return start_stream_impl(hdl, std::nullopt);
}

std::shared_ptr<Stream> WsServerWrapper::start_stream(connection_hdl hdl, uint16_t stream_op_code) {
    return start_stream_impl(hdl, stream_op_code);
}

std::shared_ptr<Stream> WsServerWrapper::start_stream_impl(connection_hdl hdl,
                                                           std::optional<uint16_t> stream_op_code) {
    const uint32_t id = protocol::server_stream_id(next_stream_seq.fetch_add(1));
    auto stream = std::make_shared<Stream>(id, stream_send_fn(hdl, false), stream_op_code);
    std::shared_ptr<StreamTable> table;
    {
        std::lock_guard<std::mutex> lock(streams_mutex);
        auto& slot = streams[hdl];
        if (!slot) slot = std::make_shared<StreamTable>();
        table = slot;
    }
    table->insert(stream);

    try {
        std::optional<uint16_t> version;
        if (stream_op_code) {
            std::lock_guard<std::mutex> lock(sessions_mutex);
            auto it = authenticated_sessions.find(hdl);
            if (it == authenticated_sessions.end()) {
                it = anonymous_sessions.find(hdl);
                if (it == anonymous_sessions.end()) {
                    throw LogicError("Session not found for this connection.");
                }
            }
            version = it->second.session.get_selected_version();
        }
        send(hdl, protocol::build_stream_start(config.opcodes, id, stream_op_code, version));
    } catch (...) {
        // The peer never heard of this stream; keeping it would leave an
        // entry behind for a connection that may already be closed.
        forget_stream(hdl, id);
        throw;
    }
    return stream;
}

void WsServerWrapper::forget_stream(connection_hdl hdl, uint32_t stream_id) {
    std::lock_guard<std::mutex> lock(streams_mutex);
    auto it = streams.find(hdl);
    if (it == streams.end()) {
        return;
    }
    it->second->erase(stream_id);
    if (it->second->size() == 0) {
        streams.erase(it);
    }
}

void WsServerWrapper::dispatch_stream(const connection_hdl& hdl, SessionKind kind, const Payload& payload) {
    const protocol::MessageKind message_kind = protocol::classify(payload.op_code, config.opcodes);
    const bool anonymous = kind == SessionKind::Anonymous;
    std::shared_ptr<StreamTable> table;
    {
        std::lock_guard<std::mutex> lock(streams_mutex);
        auto it = streams.find(hdl);
        if (it != streams.end()) {
            table = it->second;
        } else if (message_kind == protocol::MessageKind::StreamStart) {
            table = std::make_shared<StreamTable>();
            streams.emplace(hdl, table);
        }
    }
    if (!table) {
        // Data, end or cancel on a connection without streams. The id is
        // still read, so a malformed message is reported like any other.
        protocol::parse_stream_id(payload);
        return;
    }
    // Only a start opens a stream and needs a send function; data, end and
    // cancel messages, the bulk of the traffic, skip building one.
    const Stream::SendFn send_fn = message_kind == protocol::MessageKind::StreamStart
                                       ? stream_send_fn(hdl, anonymous)
                                       : Stream::SendFn();
    table->route(message_kind, payload, anonymous ? anon_stream_handlers : stream_handlers,
                 incoming_stream_handler, send_fn);
}

}  // namespace net
}  // namespace Quorvane
