// Client message dispatch: every WebSocket message from the server arrives in
// on_message on the I/O thread. Before the handshake it is the server's hello;
// afterwards an encrypted packet, which is decrypted, size-checked and routed
// to the pending requests, the stream table or the application's handlers.
// Any failure while processing ends the connection.
#include <string>
#include <utility>

#include "core/diagnostics.hpp"
#include "core/exceptions.hpp"
#include "net/client_connection.hpp"
#include "net/replace_handler.hpp"
#include "net/ws_client_wrapper.hpp"

namespace Quorvane {
namespace net {

void WsClientWrapper::register_op_handler(unsigned short op_code, OpHandler handler) {
    replace_handler(handlers_mutex, op_handlers, op_code, std::move(handler));
}

void WsClientWrapper::register_request_handler(unsigned short op_code, RequestHandler handler) {
    replace_handler(handlers_mutex, request_handlers, op_code, RequestSlot{std::move(handler), {}});
}

void WsClientWrapper::register_deferred_request_handler(unsigned short op_code, DeferredRequestHandler handler) {
    replace_handler(handlers_mutex, request_handlers, op_code, RequestSlot{{}, std::move(handler)});
}

void WsClientWrapper::set_default_payload_handler(OpHandler handler) {
    replace_handler(handlers_mutex, default_payload_handler, std::move(handler));
}

void WsClientWrapper::set_on_payload_callback(OpHandler callback) {
    set_default_payload_handler(std::move(callback));
}

void WsClientWrapper::send_response(unsigned int request_id, const Payload& response) {
    send(protocol::build_response(config.opcodes, request_id, response));
}

void WsClientWrapper::on_message(ClientConnection& c, bool binary, const std::string& bytes) {
    // After a disconnect began, late messages are not processed any more.
    if (!binary || !c.connected.load()) {
        return;
    }
    if (c.reading_paused) {
        // Read in the same pass as the message that paused reading: kept,
        // in order, until reading resumes.
        c.backlog.push_back(bytes);
        return;
    }
    handle_message(c, bytes);
    pause_if_asked(c);
}

void WsClientWrapper::handle_message(ClientConnection& c, const std::string& bytes) {
    try {
        if (!c.session.is_handshake_complete()) {
            finish_handshake(c, Bytes(bytes.begin(), bytes.end()));
            return;
        }
        const Payload payload =
            c.session.decrypt_packet(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (protocol::exceeds_payload_limit(payload, config.message_limits)) {
            log_line("Received payload exceeds max_decrypted_payload limit.");
            fail_connection();
            return;
        }
        dispatch(c, payload);
    } catch (const std::exception& e) {
        log_line("Message processing failed: ", e.what());
        fail_connection();
    }
}

void WsClientWrapper::dispatch(ClientConnection& c, const Payload& payload) {
    const protocol::MessageKind kind = protocol::classify(payload.op_code, config.opcodes);
    if (kind == protocol::MessageKind::Response) {
        complete_response(c, payload);
        return;
    }
    // Answers read before this message reach their callers before any
    // application code runs for it.
    deliver_answered(c);
    if (protocol::is_stream_message(kind)) {
        if (kind == protocol::MessageKind::StreamStart) {
            const auto& limits = config.message_limits;
            // The server's streams have odd ids.
            if (const std::optional<uint32_t> refused =
                    c.streams.refused_start(payload, 1, limits.enabled ? limits.max_streams : 0)) {
                if (!c.stream_cap_logged.exchange(true)) {
                    log_line("[CLIENT] Refusing streams past the limit of one connection: ",
                             std::to_string(limits.max_streams));
                }
                send_payload(PayloadBuilder(STREAM_CANCEL_OPCODE).add_param(*refused).build(), WhenFull::queue);
                return;
            }
        }
        // Only a start opens a stream and needs a send function; data, end
        // and cancel messages, the bulk of the traffic, skip building one.
        const bool start = kind == protocol::MessageKind::StreamStart;
        const Stream::SendFn send_fn = start ? make_stream_send_fn() : Stream::SendFn();
        const Stream::PauseFn pause_fn = start ? make_stream_pause_fn(c) : Stream::PauseFn();
        c.streams.route(kind, payload, stream_handlers, incoming_stream_handler, send_fn, pause_fn);
    } else {
        dispatch_ordinary(c, payload);
    }
}

void WsClientWrapper::dispatch_ordinary(ClientConnection& c, Payload payload) {
    // Copy the handler under the lock and call it after releasing it, so a
    // handler may register or replace handlers, even its own.
    std::optional<RequestSlot> request_handler;
    OpHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlers_mutex);
        auto request = request_handlers.find(payload.op_code);
        if (request != request_handlers.end()) {
            request_handler = request->second;
        } else {
            auto op = op_handlers.find(payload.op_code);
            handler = op != op_handlers.end() ? op->second : default_payload_handler;
        }
    }
    if (request_handler) {
        // An empty entry still claims the op code: the payload is dropped.
        if (request_handler->deferred) {
            PayloadReader reader(payload);
            const uint32_t request_id = protocol::read_request_id(reader);
            std::shared_ptr<Responder> responder = make_responder(c, request_id);
            if (responder) {
                request_handler->deferred(reader, std::move(responder));
            } else if (c.deferred.first_refusal()) {
                log_line("Too many requests awaiting an answer; dropping request ID: ", std::to_string(request_id));
            }
        } else if (request_handler->immediate) {
            PayloadReader reader(payload);
            const uint32_t request_id = protocol::read_request_id(reader);
            const Payload response = request_handler->immediate(reader);
            send_response(request_id, response);
        }
        return;
    }
    if (handler) {
        handler(std::move(payload));
    }
}

std::shared_ptr<Responder> WsClientWrapper::make_responder(ClientConnection& c, uint32_t request_id) {
    const uint32_t limit = config.message_limits.enabled ? config.message_limits.max_deferred_requests : 0;
    // The I/O thread's own connection is the current one while it runs.
    const std::weak_ptr<ClientConnection> weak_connection = current_connection();
    if (weak_connection.lock().get() != &c || !c.deferred.try_take(limit)) {
        return nullptr;
    }
    const std::weak_ptr<WsClientWrapper> weak_client = weak_from_this();
    auto send = [weak_client, weak_connection, request_id](const Payload& response) {
        const std::shared_ptr<WsClientWrapper> client = weak_client.lock();
        const ConnectionPtr target = weak_connection.lock();
        if (!client || !target) {
            return false;
        }
        try {
            return client->send_payload(protocol::build_response(client->config.opcodes, request_id, response),
                                        WhenFull::wait, target.get());
        } catch (const LogicError&) {
            // Closed or replaced by a new connection: no error, the answer
            // has nowhere to go. Anything else (a response too large) is.
            if (!target->connected.load() || client->current_connection() != target) {
                return false;
            }
            throw;
        }
    };
    auto release = [weak_connection] {
        if (const ConnectionPtr target = weak_connection.lock()) {
            target->deferred.give_back();
        }
    };
    return std::make_shared<Responder>(std::move(send), std::move(release));
}

}  // namespace net
}  // namespace Quorvane
