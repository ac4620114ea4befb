// Incoming messages: the handshake of a new connection, the checks and
// decryption of every later packet, and dispatch to the handlers of the
// session's kind. Also the registration of payload and identity handlers.
#include <string>

#include "core/exceptions.hpp"
#include "core/protocol.hpp"
#include "net/caught_exception.hpp"
#include "net/replace_handler.hpp"
#include "net/server_connection.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

namespace {
// Close code shared by every refusal in this file: rate limits, handshake errors, rejected
// identities and oversized payloads.
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;
}  // namespace

// ---- registration ----

void WsServerWrapper::register_op_handler(uint16_t op_code, PayloadHandler handler) {
    // Authenticated op handlers live under handlers_mutex; dispatch_payload reads the same table
    // under the same lock.
    replace_handler(handlers_mutex, op_handlers, op_code, std::move(handler));
}

void WsServerWrapper::register_request_handler(uint16_t op_code, RequestHandler handler) {
    // A RequestSlot carries either an immediate or a deferred function, with the other member left
    // empty; answer_request takes the deferred path only when that member is set, so this
    // registration answers on the spot.
    replace_handler(handlers_mutex, request_handlers, op_code, RequestSlot{std::move(handler), {}});
}

void WsServerWrapper::register_deferred_request_handler(uint16_t op_code, DeferredRequestHandler handler) {
    // Same table as the immediate registration, with the immediate member empty, which
    // answer_request takes as the cue to hand the request a Responder.
    replace_handler(handlers_mutex, request_handlers, op_code, RequestSlot{{}, std::move(handler)});
}

void WsServerWrapper::set_default_payload_handler(PayloadHandler handler) {
    // Used by dispatch_payload only for authenticated op codes found in neither the request table
    // nor the op table.
    replace_handler(handlers_mutex, default_payload_handler, std::move(handler));
}

void WsServerWrapper::set_on_payload_callback(PayloadHandler handler) {
    // Writes the same slot as set_default_payload_handler.
    set_default_payload_handler(std::move(handler));
}

void WsServerWrapper::register_anon_op_handler(uint16_t op_code, PayloadHandler handler) {
    // Anonymous sessions have their own tables and mutex, and dispatch_payload never falls back
    // from them to the authenticated ones, so an op code must be registered here for anonymous
    // peers to reach it.
    replace_handler(anon_handlers_mutex, anon_op_handlers, op_code, std::move(handler));
}

void WsServerWrapper::register_anon_request_handler(uint16_t op_code, RequestHandler handler) {
    replace_handler(anon_handlers_mutex, anon_request_handlers, op_code, RequestSlot{std::move(handler), {}});
}

void WsServerWrapper::register_anon_deferred_request_handler(uint16_t op_code, DeferredRequestHandler handler) {
    replace_handler(anon_handlers_mutex, anon_request_handlers, op_code, RequestSlot{{}, std::move(handler)});
}

void WsServerWrapper::set_anon_default_payload_handler(PayloadHandler handler) {
    replace_handler(anon_handlers_mutex, anon_default_payload_handler, std::move(handler));
}

void WsServerWrapper::set_client_identity_handler(IdentityHandler handler) {
    // Assigned without taking either handler mutex, unlike the registrations above;
    // complete_admission calls it only when the peer presented an identity.
    client_identity_handler = std::move(handler);
}

// ---- incoming messages ----

void WsServerWrapper::on_message(const connection_hdl& hdl, bool binary, const std::string& data) {
    // Only binary frames reach the counters and the connection; a text frame is dropped without a
    // close and without being counted.
    if (!binary) {
        return;  // text messages are not part of the protocol
    }
    // Counted before the lookup, so the totals include frames for connections that are already
    // retired.
    counters_->message_in(data.size());
    const ConnectionPtr connection = find_connection(hdl);
    if (!connection) {
        return;  // retired by a stop: its close is under way
    }
    const ServerConnection::Kind kind = connection->kind();
    // Handshake frames skip the message rate check in handle_packet; they are metered by the
    // handshake rate instead.
    if (kind == ServerConnection::Kind::Handshaking) {
        handle_handshake(connection, data);
        return;
    }
    if (kind == ServerConnection::Kind::Closed) {
        return;
    }
    // Checked before handle_packet, so a frame that arrives while reading is paused is neither
    // rate-counted nor decrypted at this point.
    if (connection->reading_paused) {
        // Read in the same pass as the packet that paused reading: kept, in
        // order, until reading resumes.
        connection->backlog.push_back(data);
        return;
    }
    handle_packet(connection, data);
    // Runs after the packet's handlers, so a pause they cause applies from the next frame on,
    // which then lands in the backlog above.
    pause_if_asked(connection);
}

void WsServerWrapper::handle_packet(const ConnectionPtr& connection, const std::string& data) {
    const ServerConnection::Kind kind = connection->kind();
    // A connection that is closed by the time this runs gets nothing more: no rate count, no
    // decryption, no dispatch.
    if (kind == ServerConnection::Kind::Closed) {
        return;
    }
    // Chooses both the handler tables used by dispatch and the wording of the logs.
    const bool anonymous = kind == ServerConnection::Kind::Anonymous;
    const connection_hdl& hdl = connection->hdl;

    if (config.rate_limit.enabled) {
        // The check looks at the count so far, and only a frame that passes is then recorded; a
        // refused frame closes the connection without being recorded.
        if (!rate_limiter.check_message_rate(connection->limiter_id())) {
            // Answers already queued for this peer leave before the close.
            flush_now(*connection);
            close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Message rate limit exceeded");
            return;
        }
        // Every data frame counts, whether it opens or not: a packet that
        // fails its check costs as much as one that passes.
        rate_limiter.record_message(connection->limiter_id());
    }

    Payload payload;
    try {
        // Any exception from opening lands in the catch below, which logs it and drops the frame
        // but leaves the connection open.
        payload = connection->open_packet(data);
        // The size limit applies to the opened payload, and a payload over it closes the
        // connection instead of being dispatched.
        if (protocol::exceeds_payload_limit(payload, config.message_limits)) {
            flush_now(*connection);
            close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Payload too large");
            return;
        }
    } catch (const std::exception& e) {
        note_caught(e);
        connection->log(anonymous ? "Decryption failed for anonymous session: "
                                  : "Decryption failed for authenticated session: ",
                        e.what());
        // A frame that fails to open is dropped without refreshing last_activity_ms, so only
        // frames that open count as activity.
        return;
    }
    connection->last_activity_ms = now_ms();

    // Reached only for a payload that opened and passed the size limit.
    dispatch(connection, anonymous, payload);
}

void WsServerWrapper::handle_handshake(const ConnectionPtr& connection, const std::string& data) {
    // While a confirmation is pending, the next frame is treated as that confirmation rather than
    // a new hello, and it bypasses the handshake rate check.
    if (connection->awaiting_confirmation) {
        handle_key_confirmation(connection, data);
        return;
    }
    const connection_hdl& hdl = connection->hdl;
    try {
        const std::string& ip = connection->address;
        // The handshake rate is tracked per peer address and checked before any parsing, so a
        // refused peer costs no key work.
        if (config.rate_limit.enabled && !rate_limiter.check_handshake_rate(ip)) {
            counters_->handshake(HandshakeOutcome::rate_limited);
            close_connection(hdl, CLOSE_POLICY_VIOLATION, "Handshake rate limit exceeded");
            return;
        }

        // Deserializing and answering can both throw; the catch below counts an error outcome and
        // closes the connection.
        const ClientHello hello = ClientHello::deserialize(Bytes(data.begin(), data.end()));
        Session session(Role::SERVER, keypair, config.supported_versions);
        const ServerHello reply = session.server_respond_to_handshake(hello);
        // The hello is recorded against the rate only after the reply is sent, so a hello that
        // fails to parse or to be answered is never recorded.
        send_binary(hdl, reply.serialize());

        if (config.rate_limit.enabled) {
            rate_limiter.record_handshake(ip);
        }

        std::optional<PublicKey> identity;
        // An identity is kept only when the hello offered one and the session reports a peer
        // identity; otherwise it stays empty, and complete_admission skips both the identity
        // handler and routing.
        if (hello.has_client_identity && session.has_peer_identity()) {
            identity = session.get_peer_identity();
        }
        if (session.awaits_key_confirmation()) {
            // Anyone can send again a hello seen on the wire; only the peer
            // that holds the session keys can confirm them. Until then the
            // connection stays pending, under the handshake time limit.
            connection->awaiting_confirmation =
                std::make_unique<ServerConnection::AwaitingConfirmation>(
                    ServerConnection::AwaitingConfirmation{std::move(session), std::move(identity)});
            return;
        }
        // Reached when no key confirmation is required, so the connection is admitted on this same
        // frame.
        complete_admission(connection, std::move(session), std::move(identity));
    } catch (const std::exception& e) {
        note_caught(e);
        connection->log("Handshake failed: ", e.what());
        counters_->handshake(HandshakeOutcome::error);
        close_quietly(hdl, CLOSE_POLICY_VIOLATION, "Handshake error");
    }
}

void WsServerWrapper::handle_key_confirmation(const ConnectionPtr& connection, const std::string& data) {
    // The pending state is moved out first, so the connection no longer awaits confirmation
    // whatever happens; a wrong confirmation closes the connection rather than allowing a retry.
    std::unique_ptr<ServerConnection::AwaitingConfirmation> awaiting = std::move(connection->awaiting_confirmation);
    try {
        // Throws when the confirmation does not match, which lands in the catch below.
        awaiting->session.server_check_key_confirmation(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        complete_admission(connection, std::move(awaiting->session), std::move(awaiting->identity));
    } catch (const std::exception& e) {
        note_caught(e);
        connection->log("Handshake failed: ", e.what());
        counters_->handshake(HandshakeOutcome::error);
        close_quietly(connection->hdl, CLOSE_POLICY_VIOLATION, "Handshake error");
    }
}

void WsServerWrapper::complete_admission(const ConnectionPtr& connection, Session session,
                                         std::optional<PublicKey> identity) {
    const connection_hdl& hdl = connection->hdl;
    const std::string& ip = connection->address;
    bool accepted = true;
    // With no identity or no handler set, every completed handshake is accepted.
    if (identity && client_identity_handler) {
        accepted = client_identity_handler(hdl, *identity);
    }

    if (!accepted) {
        counters_->handshake(HandshakeOutcome::identity_rejected);
        // A rejected connection still reaches the handshake_started_ms reset and mark_admitted
        // below.
        close_connection(hdl, CLOSE_POLICY_VIOLATION, "Identity rejected");
    } else {
        counters_->handshake(HandshakeOutcome::ok);
        // The version is counted only when the session reports a selected one.
        if (const std::optional<uint16_t> version = session.get_selected_version()) counters_->version(*version);
        // The limiter registration comes before establish, and it is undone just below if
        // establish fails.
        const uint64_t conn_id = rate_limiter.register_connection(ip);
        // Returns false when the connection was retired before it could be established.
        if (!connection->establish(std::move(session), conn_id, identity, now_ms())) {
            // Retired meanwhile by a stop on another thread.
            rate_limiter.unregister_connection(conn_id, ip);
        } else if (identity) {
            bool routed = false;
            {
                std::lock_guard<std::mutex> lock(routes_mutex);
                // Checked under the routes lock, which retire takes after
                // marking the connection closed: a route is never left
                // behind for a retired connection.
                if (connection->kind() != ServerConnection::Kind::Closed) {
                    // Routes are keyed by the identity's bytes.
                    identity_routes.add(identity->data, hdl);  // the newest connection wins
                    routed = true;
                }
            }
            // The router is told outside the routes lock, and only when a route was actually added
            // here.
            if (routed && router_) router_->identity_routed(*identity, hdl);
        }
    }
    // Every path reaches this point, whether the connection was accepted, rejected or retired
    // meanwhile.
    connection->handshake_started_ms = 0;
    mark_admitted(hdl);
}

void WsServerWrapper::dispatch(const ConnectionPtr& connection, bool anonymous, const Payload& payload) {
    try {
        // Responses complete the server's own requests, ordinary payloads go to the registered
        // handlers, and every other kind is taken as stream traffic.
        const protocol::MessageKind message_kind = protocol::classify(payload.op_code, config.opcodes);
        if (message_kind == protocol::MessageKind::Response) {
            complete_request(*connection, payload);
        } else if (message_kind == protocol::MessageKind::Ordinary) {
            dispatch_payload(connection, anonymous, payload);
        } else {
            dispatch_stream(connection, anonymous, payload);
        }
    } catch (const std::exception& e) {
        // Exceptions from any handler are logged and swallowed here, so a failing handler never
        // closes the connection.
        note_caught(e);
        connection->log("[SERVER] Message processing failed: ", e.what());
    }
}

void WsServerWrapper::dispatch_payload(const ConnectionPtr& connection, bool anonymous, const Payload& payload) {
    const connection_hdl& hdl = connection->hdl;
    // A registered entry is used even when its function is empty: calling it
    // then fails and is logged like any handler failure.
    std::optional<RequestSlot> request_handler;
    std::optional<PayloadHandler> op_handler;
    PayloadHandler default_handler;
    {
        // The lock is held only while the entries are copied; the handlers run after it is
        // released, so a handler can register handlers without blocking on this non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(anonymous ? anon_handlers_mutex : handlers_mutex);
        const auto& requests = anonymous ? anon_request_handlers : request_handlers;
        const auto& ops = anonymous ? anon_op_handlers : op_handlers;
        auto request = requests.find(payload.op_code);
        auto op = ops.find(payload.op_code);
        // The request table is searched first: an op code present in both tables goes to its
        // request handler.
        if (request != requests.end()) {
            request_handler = request->second;
        } else if (op != ops.end()) {
            op_handler = op->second;
        } else {
            // Copied only when neither table has the op code; if it is empty as well, the payload
            // is ignored.
            default_handler = anonymous ? anon_default_payload_handler : default_payload_handler;
        }
    }

    if (request_handler) {
        answer_request(connection, anonymous, *request_handler, payload);
    } else if (op_handler) {
        (*op_handler)(hdl, payload);
    } else if (default_handler) {
        default_handler(hdl, payload);
    }
}

void WsServerWrapper::answer_request(const ConnectionPtr& connection, bool anonymous, const RequestSlot& handler,
                                     const Payload& payload) {
    PayloadReader reader(payload);
    // The request id comes first in the payload, and the reader is left after it for the handler.
    const uint32_t request_id = protocol::read_request_id(reader);
    if (!handler.deferred) {
        const MetricClock::time_point started = MetricClock::now();
        Payload response;
        try {
            response = handler.immediate(connection->hdl, reader);
        } catch (...) {
            // Counted as an error and rethrown to dispatch, which logs it; no response is sent, so
            // the client's request stays unanswered.
            counters_->handled.settled(RequestMeter::error, started);
            throw;
        }
        counters_->handled.settled(RequestMeter::ok, started);
        // Counted as ok before sending, so a send failure after this point still counts as ok.
        send_on(connection, protocol::build_response(config.opcodes, request_id, response), anonymous);
        return;
    }
    std::shared_ptr<Responder> responder = make_responder(connection, anonymous, request_id);
    // Null when the connection has no deferred slot free; the request is counted as refused and
    // gets no answer.
    if (!responder) {
        counters_->handled.count(RequestMeter::refused);
        // Logged only when first_refusal returns true, so a burst of refusals does not produce a
        // line each.
        if (connection->deferred.first_refusal()) {
            connection->log("[SERVER] Too many requests awaiting an answer; dropping request ID: ",
                            std::to_string(request_id));
        }
        return;
    }
    // The handler takes ownership of the Responder and may answer later, after this call has
    // returned.
    handler.deferred(connection->hdl, reader, std::move(responder));
}

std::shared_ptr<Responder> WsServerWrapper::make_responder(const ConnectionPtr& connection, bool anonymous,
                                                           uint32_t request_id) {
    // With message limits off, the limit passed on is 0.
    const uint32_t limit = config.message_limits.enabled ? config.message_limits.max_deferred_requests : 0;
    if (!connection->deferred.try_take(limit)) {
        return nullptr;
    }
    // Weak pointers keep a Responder held by a handler from keeping the server or the connection
    // alive; an answer that arrives after either is gone just returns false.
    const std::weak_ptr<WsServerWrapper> weak_server = weak_from_this();
    const std::weak_ptr<ServerConnection> weak_connection = connection;
    // Answered or not, the request counts once, when its Responder is done.
    const std::shared_ptr<ServerCounters> counters = counters_;
    const MetricClock::time_point started = MetricClock::now();
    // Set by the answer, so the release that follows it is not a drop.
    auto answered = std::make_shared<bool>(false);
    auto send = [weak_server, weak_connection, anonymous, request_id, counters, started,
                 answered](const Payload& response) {
        *answered = true;
        // Settled as ok before the connection is checked, so an answer that cannot be delivered
        // still counts as ok.
        counters->handled.settled(RequestMeter::ok, started);
        const std::shared_ptr<WsServerWrapper> server = weak_server.lock();
        const ConnectionPtr target = weak_connection.lock();
        if (!server || !target || !target->is_established()) {
            return false;
        }
        try {
            return server->send_on(target, protocol::build_response(server->config.opcodes, request_id, response),
                                   anonymous);
        } catch (const LogicError&) {
            return false;  // closed between the check and the send
        }
    };
    auto release = [weak_connection, counters, started, answered] {
        // An answered request is settled once, as ok by send; a request released without an answer
        // is settled as dropped here.
        if (!*answered) counters->handled.settled(RequestMeter::dropped, started);
        if (const ConnectionPtr target = weak_connection.lock()) {
            // The slot is given back only if the connection still exists.
            target->deferred.give_back();
        }
    };
    return std::make_shared<Responder>(std::move(send), std::move(release));
}

}  // namespace net
}  // namespace Quorvane
