// Client streams: opening streams to the server, the send function that ties
// a Stream to this client, and the handlers for streams the server opens.
// Incoming stream messages are routed by the shared StreamTable.
#include <utility>

#include "core/exceptions.hpp"
#include "net/client_connection.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace net {

Stream::SendFn WsClientWrapper::make_stream_send_fn() {
    // Only a weak reference: a Stream the application keeps never keeps its
    // client alive, and writes after the client is gone do nothing.
    std::weak_ptr<WsClientWrapper> weak = weak_from_this();
    return [weak](Payload payload) {
        auto client = weak.lock();
        if (!client) return;
        try {
            client->send(payload);
        } catch (const TimeoutError&) {
            // A chunk that could not be sent leaves the stream with a hole:
            // cancel it, so the server never takes what arrived for the
            // whole. The stream's write then reports the time-out.
            if (payload.op_code == STREAM_DATA_OPCODE) {
                const uint32_t id = protocol::parse_stream_id(payload);
                client->send_payload(PayloadBuilder(STREAM_CANCEL_OPCODE).add_param(id).build(),
                                     WhenFull::queue);
            }
            throw;
        }
    };
}

std::shared_ptr<Stream> WsClientWrapper::open_stream(std::optional<uint16_t> op_code) {
    // The id is taken first: a start refused below still uses it.
    const uint32_t id = protocol::client_stream_id(next_stream_seq.fetch_add(1));
    const ConnectionPtr current = current_connection();
    if (!current) {
        throw LogicError("Session not ready for sending data.");
    }
    std::shared_ptr<Stream> stream =
        current->streams.open(id, make_stream_send_fn(), op_code, make_stream_pause_fn(*current));
    // The negotiated version is only read once the handshake has published it;
    // before that the send below refuses anyway.
    const std::optional<uint16_t> version =
        current->session.is_handshake_complete() ? current->session.get_selected_version() : std::nullopt;
    send(protocol::build_stream_start(config.opcodes, id, op_code, version));
    return stream;
}

std::shared_ptr<Stream> WsClientWrapper::start_stream() { return open_stream(std::nullopt); }

std::shared_ptr<Stream> WsClientWrapper::start_stream(unsigned short op_code) { return open_stream(op_code); }

void WsClientWrapper::register_stream_handler(unsigned short op_code, StreamCallback callback) {
    stream_handlers.register_handler(op_code, std::move(callback));
}

void WsClientWrapper::register_incoming_stream_handler(StreamCallback callback) {
    incoming_stream_handler = std::move(callback);
}

}  // namespace net
}  // namespace Quorvane
