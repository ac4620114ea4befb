// Incoming messages: the handshake of a new connection, the checks and
// decryption of every later packet, and dispatch to the handlers of the
// session's kind. Also the registration of payload and identity handlers.
#include <iostream>

#include "core/protocol.hpp"
#include "net/replace_handler.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;
}  // namespace

// ---- registration ----

void WsServerWrapper::register_op_handler(uint16_t op_code, PayloadHandler handler) {
    replace_handler(handlers_mutex, op_handlers, op_code, std::move(handler));
}

void WsServerWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    replace_handler(handlers_mutex, request_handlers, op_code, std::move(handler));
}

void WsServerWrapper::set_default_payload_handler(PayloadHandler handler) {
    replace_handler(handlers_mutex, default_payload_handler, std::move(handler));
}

void WsServerWrapper::set_on_payload_callback(PayloadHandler handler) {
    set_default_payload_handler(std::move(handler));
}

void WsServerWrapper::register_anon_op_handler(uint16_t op_code, PayloadHandler handler) {
    replace_handler(anon_handlers_mutex, anon_op_handlers, op_code, std::move(handler));
}

void WsServerWrapper::register_anon_request_handler(uint16_t op_code, RequestHandler handler) {
    replace_handler(anon_handlers_mutex, anon_request_handlers, op_code, std::move(handler));
}

void WsServerWrapper::set_anon_default_payload_handler(PayloadHandler handler) {
    replace_handler(anon_handlers_mutex, anon_default_payload_handler, std::move(handler));
}

void WsServerWrapper::set_client_identity_handler(IdentityHandler handler) {
    client_identity_handler = std::move(handler);
}

// ---- incoming messages ----

void WsServerWrapper::on_message(const connection_hdl& hdl, bool binary, const std::string& data) {
    if (!binary) {
        return;  // text messages are not part of the protocol
    }

    std::unique_lock<std::mutex> lock(sessions_mutex);
    SessionKind kind = SessionKind::Authenticated;
    auto it = authenticated_sessions.find(hdl);
    if (it == authenticated_sessions.end()) {
        kind = SessionKind::Anonymous;
        it = anonymous_sessions.find(hdl);
        if (it == anonymous_sessions.end()) {
            lock.unlock();
            handle_handshake(hdl, data);
            return;
        }
    }

    SessionEntry& entry = it->second;
    if (!entry.session.is_handshake_complete()) {
        return;
    }
    if (config.rate_limit.enabled && !rate_limiter.check_message_rate(entry.conn_id)) {
        // Answers already queued for this peer leave before the close.
        flush_now(hdl, entry);
        close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Message rate limit exceeded");
        return;
    }

    Payload payload;
    try {
        payload = entry.session.decrypt_packet(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        if (protocol::exceeds_payload_limit(payload, config.message_limits)) {
            flush_now(hdl, entry);
            close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Payload too large");
            return;
        }
        if (config.rate_limit.enabled) {
            rate_limiter.record_message(entry.conn_id);
        }
    } catch (const std::exception& e) {
        std::cerr << (kind == SessionKind::Authenticated ? "Decryption failed for authenticated session: "
                                                         : "Decryption failed for anonymous session: ")
                  << e.what() << '\n'
                  << std::flush;
        return;
    }
    entry.last_activity_ms = now_ms();
    lock.unlock();

    dispatch(hdl, kind, payload);
}

void WsServerWrapper::handle_handshake(const connection_hdl& hdl, const std::string& data) {
    try {
        const std::string ip = address_key(hdl);
        if (config.rate_limit.enabled && !rate_limiter.check_handshake_rate(ip)) {
            close_connection(hdl, CLOSE_POLICY_VIOLATION, "Handshake rate limit exceeded");
            return;
        }

        const ClientHello hello = ClientHello::deserialize(Bytes(data.begin(), data.end()));
        Session session(Role::SERVER, keypair, config.supported_versions);
        const ServerHello reply = session.server_respond_to_handshake(hello);
        send_binary(hdl, reply.serialize());

        if (config.rate_limit.enabled) {
            rate_limiter.record_handshake(ip);
        }

        std::optional<PublicKey> identity;
        if (hello.has_client_identity && session.has_peer_identity()) {
            identity = session.get_peer_identity();
        }
        bool accepted = true;
        if (identity && client_identity_handler) {
            accepted = client_identity_handler(hdl, *identity);
        }

        if (!accepted) {
            close_connection(hdl, CLOSE_POLICY_VIOLATION, "Identity rejected");
        } else {
            const uint64_t conn_id = rate_limiter.register_connection(ip);
            {
                std::lock_guard<std::mutex> lock(sessions_mutex);
                auto& table = identity ? authenticated_sessions : anonymous_sessions;
                table.erase(hdl);
                table.emplace(hdl, SessionEntry{std::move(session), conn_id, ip, now_ms(), nullptr});
            }
            if (identity) {
                {
                    std::lock_guard<std::mutex> lock(identities_mutex);
                    identity_connections[identity->data] = hdl;  // the newest connection wins
                    connection_identities[hdl] = identity->data;
                }
                if (router_) router_->identity_routed(*identity, hdl);
            }
        }

        std::lock_guard<std::mutex> lock(handshake_mutex);
        handshake_starts.erase(hdl);
    } catch (const std::exception& e) {
        std::cerr << "Handshake failed: " << e.what() << '\n' << std::flush;
        close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Handshake error");
    }
}

void WsServerWrapper::dispatch(const connection_hdl& hdl, SessionKind kind, const Payload& payload) {
    try {
        const protocol::MessageKind message_kind = protocol::classify(payload.op_code, config.opcodes);
        if (message_kind == protocol::MessageKind::Response) {
            complete_request(hdl, payload);
        } else if (message_kind == protocol::MessageKind::Ordinary) {
            dispatch_payload(hdl, kind, payload);
        } else {
            dispatch_stream(hdl, kind, payload);
        }
    } catch (const std::exception& e) {
        std::cerr << "[SERVER] Message processing failed: " << e.what() << '\n' << std::flush;
    }
}

void WsServerWrapper::dispatch_payload(const connection_hdl& hdl, SessionKind kind, const Payload& payload) {
    const bool anonymous = kind == SessionKind::Anonymous;
    // A registered entry is used even when its function is empty: calling it
    // then fails and is logged like any handler failure.
    std::optional<RequestHandler> request_handler;
    std::optional<PayloadHandler> op_handler;
    PayloadHandler default_handler;
    {
        std::lock_guard<std::mutex> lock(anonymous ? anon_handlers_mutex : handlers_mutex);
        const auto& requests = anonymous ? anon_request_handlers : request_handlers;
        const auto& ops = anonymous ? anon_op_handlers : op_handlers;
        auto request = requests.find(payload.op_code);
        auto op = ops.find(payload.op_code);
        if (request != requests.end()) {
            request_handler = request->second;
        } else if (op != ops.end()) {
            op_handler = op->second;
        } else {
            default_handler = anonymous ? anon_default_payload_handler : default_payload_handler;
        }
    }

    if (request_handler) {
        PayloadReader reader(payload);
        const uint32_t request_id = protocol::read_request_id(reader);
        const Payload response = (*request_handler)(hdl, reader);
        send_packet(hdl, protocol::build_response(config.opcodes, request_id, response), anonymous);
    } else if (op_handler) {
        (*op_handler)(hdl, payload);
    } else if (default_handler) {
        default_handler(hdl, payload);
    }
}

}  // namespace net
}  // namespace Quorvane
