// Streams on server connections: starting them, routing the client's stream
// messages to them, and the send functions that tie a Stream to its
// connection.
#include <string>

#include "core/protocol.hpp"
#include "net/server_connection.hpp"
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

Stream::SendFn WsServerWrapper::stream_send_fn(const ConnectionPtr& connection, bool anonymous) {
    // Weak: a stream held by the application must keep neither the server
    // nor its connection alive. Once either is gone, a write fails like a
    // send on a closed connection.
    std::weak_ptr<WsServerWrapper> weak_server = weak_from_this();
    std::weak_ptr<ServerConnection> weak_connection = connection;
    return [weak_server, weak_connection, anonymous](Payload payload) {
        if (auto self = weak_server.lock()) {
            self->send_on(weak_connection.lock(), payload, anonymous);
        }
    };
}

Stream::PauseFn WsServerWrapper::stream_pause_fn(const ConnectionPtr& connection) {
    // Weak for the same reasons as the send function.
    std::weak_ptr<WsServerWrapper> weak_server = weak_from_this();
    std::weak_ptr<ServerConnection> weak_connection = connection;
    return [weak_server, weak_connection](bool pause) {
        if (auto self = weak_server.lock()) {
            self->pause_for_stream(weak_connection, pause);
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
    const ConnectionPtr connection = find_connection(hdl);
    std::optional<uint16_t> version;
    if (stream_op_code) {
        // The start message names the negotiated version beside the op code.
        if (connection) version = connection->selected_version();
        if (!version) {
            throw LogicError("Session not found for this connection.");
        }
    }
    if (!connection) {
        throw LogicError("Session not ready for sending data.");
    }
    auto stream = std::make_shared<Stream>(id, stream_send_fn(connection, false), stream_op_code,
                                           stream_pause_fn(connection));
    // Stored before the start goes out, so the client's first data for it
    // finds it.
    connection->streams.insert(stream);
    try {
        send_on(connection, protocol::build_stream_start(config.opcodes, id, stream_op_code, version), false);
    } catch (...) {
        // The peer never heard of this stream.
        connection->streams.erase(id);
        throw;
    }
    return stream;
}

bool WsServerWrapper::refuse_stream_over_cap(const ConnectionPtr& connection, bool anonymous,
                                             const Payload& start) {
    const auto& limits = config.message_limits;
    // The client's streams have even ids.
    const std::optional<uint32_t> refused =
        connection->streams.refused_start(start, 0, limits.enabled ? limits.max_streams : 0);
    if (!refused) {
        return false;
    }
    connection->log_once("[SERVER] Refusing streams past the limit of one connection: ",
                         std::to_string(limits.max_streams));
    // A cancel is what an honest client understands: its stream ends there.
    send_on(connection, PayloadBuilder(STREAM_CANCEL_OPCODE).add_param(*refused).build(), anonymous);
    return true;
}

void WsServerWrapper::dispatch_stream(const ConnectionPtr& connection, bool anonymous, const Payload& payload) {
    const protocol::MessageKind message_kind = protocol::classify(payload.op_code, config.opcodes);
    if (message_kind == protocol::MessageKind::StreamStart && refuse_stream_over_cap(connection, anonymous, payload)) {
        return;
    }
    // Only a start opens a stream and needs a send and a pause function;
    // data, end and cancel messages, the bulk of the traffic, skip them.
    const bool start = message_kind == protocol::MessageKind::StreamStart;
    const Stream::SendFn send_fn = start ? stream_send_fn(connection, anonymous) : Stream::SendFn();
    const Stream::PauseFn pause_fn = start ? stream_pause_fn(connection) : Stream::PauseFn();
    connection->streams.route(message_kind, payload, anonymous ? anon_stream_handlers : stream_handlers,
                              incoming_stream_handler, send_fn, pause_fn);
}

}  // namespace net
}  // namespace Quorvane
