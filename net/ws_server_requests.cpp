// Sending to connections, requests with their pending tables, the completion
// of requests by the client's responses, and routing by client identity.
#include <string>

#include "core/protocol.hpp"
#include "net/caught_exception.hpp"
#include "net/server_connection.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

// ---- sending ----

bool WsServerWrapper::send_on(const ConnectionPtr& connection, const Payload& payload, bool anonymous_only) {
    // Starts as NotReady, so a null connection falls through to the LogicError below, the same
    // error a connection that is not ready gets.
    ServerConnection::QueueResult result = ServerConnection::QueueResult::NotReady;
    if (connection) {
        try {
            // Errors from queue are logged and reported as false; only NotReady is thrown to the
            // caller.
            result = connection->queue(payload, anonymous_only);
        } catch (const std::exception& e) {
            note_caught(e);
            connection->log(anonymous_only ? "Error sending packet to anonymous session: " : "Error sending packet: ",
                            e.what());
            return false;
        }
    }
    if (result == ServerConnection::QueueResult::NotReady) {
        throw LogicError(anonymous_only ? "Anonymous session not ready for sending data."
                                        : "Session not ready for sending data.");
    }
    if (result == ServerConnection::QueueResult::FlushNeeded) {
        // Queued payloads that need a flush are handed to the flush scheduler instead of being
        // written here.
        schedule_flush(connection);
    }
    // Checked after every queued send; exceeding the hard cap closes the connection, yet this call
    // still returns true because the payload was queued.
    if (connection->send_budget->over_hard_cap()) {
        close_for_send_limit(connection, "Send limit exceeded");
    }
    return true;
}

void WsServerWrapper::send(connection_hdl hdl, const Payload& payload) {
    // An unknown handle yields a null connection, which send_on turns into a LogicError.
    send_on(find_connection(hdl), payload, false);
}

void WsServerWrapper::send_anonymous(connection_hdl hdl, const Payload& payload) {
    send_on(find_connection(hdl), payload, true);
}

void WsServerWrapper::send_response(connection_hdl hdl, uint32_t request_id, const Payload& response) {
    // Goes through send, so it takes the non-anonymous path.
    send(hdl, protocol::build_response(config.opcodes, request_id, response));
}

// ---- requests ----

uint32_t WsServerWrapper::resolve_request_timeout(uint32_t timeout_ms) const {
    // An explicit timeout wins; 0 takes the configured default, so with timeouts enabled and
    // request_ms at 5000 the result is 5000, and with timeouts off it is 0, meaning no deadline.
    if (timeout_ms != 0) {
        return timeout_ms;
    }
    return config.timeouts.enabled ? config.timeouts.request_ms : 0;
}

std::future<Payload> WsServerWrapper::async_request(connection_hdl hdl, const Payload& payload) {
    return async_request(hdl, payload, 0);
}

std::future<Payload> WsServerWrapper::async_request(connection_hdl hdl, const Payload& payload,
                                                    uint32_t timeout_ms) {
    return start_request(hdl, payload, timeout_ms, nullptr);
}

std::future<Payload> WsServerWrapper::async_request(connection_hdl hdl, const Payload& payload, uint32_t timeout_ms,
                                                    RequestPromise::SettledFn on_settled) {
    return start_request(hdl, payload, timeout_ms, std::move(on_settled));
}

std::future<Payload> WsServerWrapper::start_request(const connection_hdl& hdl, const Payload& payload,
                                                    uint32_t timeout_ms, RequestPromise::SettledFn on_settled) {
    const ConnectionPtr connection = find_connection(hdl);
    if (!connection || !connection->is_established()) {
        throw LogicError("Session not ready for sending requests.");
    }

    // Ids come from one counter for the whole server, so they do not repeat across connections
    // until the counter wraps.
    const uint32_t id = next_request_id.fetch_add(1);
    const Payload request = protocol::build_request(payload, id);
    RequestPromise promise(std::move(on_settled), &counters_->sent);
    std::future<Payload> future = promise.get_future();
    const uint32_t limit = resolve_request_timeout(timeout_ms);
    const auto deadline = limit != 0 ? RequestTable::Clock::now() + std::chrono::milliseconds(limit)
                                     : RequestTable::NO_DEADLINE;
    // Registered before sending, so a response that arrives quickly still finds its entry.
    connection->add_request(id, std::move(promise), deadline);

    try {
        send_on(connection, request, false);
    } catch (...) {
        // True means this call settled the request, so the send error goes to the caller; false
        // means it was already settled.
        if (connection->fail_request(id, std::current_exception())) {
            throw;
        }
        // The connection was retired between registering the request and
        // sending it, and the retirement already settled the request with
        // its reason ("Server is stopping", "Client disconnected"): the
        // future tells the caller that, as if the retirement came a moment
        // later.
    }
    return future;
}

Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload) {
    return sync_request(hdl, payload, 0);
}

Payload WsServerWrapper::sync_request(connection_hdl hdl, const Payload& payload, uint32_t timeout_ms) {
    if (on_server_thread()) {
        throw LogicError("sync_request cannot be called from the server's own handlers.");
    }
    std::future<Payload> future = async_request(hdl, payload, timeout_ms);
    const uint32_t limit = resolve_request_timeout(timeout_ms);
    // Waits with the same limit that set the entry's deadline; on timeout the caller gets an
    // exception, but the entry is left in place.
    if (limit != 0 && future.wait_for(std::chrono::milliseconds(limit)) == std::future_status::timeout) {
        // The entry stays pending: the sweep or a late response ends it.
        throw TimeoutError("Request timed out");
    }
    // Rethrows whatever error the request was settled with.
    return future.get();
}

void WsServerWrapper::complete_request(ServerConnection& connection, const Payload& message) {
    protocol::ParsedResponse response = protocol::parse_response(message);
    // Answers for ids that are missing from the table are logged and dropped, with no error back
    // to the client.
    switch (connection.complete_request(response.request_id, std::move(response.payload))) {
        case ServerConnection::Answer::Completed:
            return;
        case ServerConnection::Answer::NoRequests:
            connection.log("[SERVER] Received response for unknown connection", "");
            return;
        case ServerConnection::Answer::UnknownId:
            connection.log("[SERVER] Received response for unknown request ID: ", std::to_string(response.request_id));
            return;
    }
}

// ---- identity routing ----

PublicKey WsServerWrapper::get_client_identity(connection_hdl hdl) {
    const ConnectionPtr connection = find_connection(hdl);
    // Only authenticated connections are asked; anonymous, handshaking and closed ones all get
    // this error.
    if (!connection || connection->kind() != ServerConnection::Kind::Authenticated) {
        throw LogicError("Session not found for this connection.");
    }
    const std::optional<PublicKey>& identity = connection->identity();
    if (!identity) {
        throw LogicError("Session has no peer identity.");
    }
    return *identity;
}

std::optional<connection_hdl> WsServerWrapper::local_route(const PublicKey& identity) {
    // The routes lock is held only for the lookup; the send happens after it is released.
    std::lock_guard<std::mutex> lock(routes_mutex);
    return identity_routes.route(identity.data);
}

// Local first: the router sees only identities without a route here.
void WsServerWrapper::send_to_identity(const PublicKey& identity, const Payload& payload) {
    // A locally routed identity is sent to directly, and the router is used only for identities
    // without a route here.
    if (std::optional<connection_hdl> hdl = local_route(identity)) {
        send(*hdl, payload);
    } else if (router_) {
        router_->send_to_remote_identity(identity, payload);
    } else {
        throw LogicError("Identity is not connected.");
    }
}

std::future<Payload> WsServerWrapper::async_request_to_identity(const PublicKey& identity, const Payload& payload) {
    if (std::optional<connection_hdl> hdl = local_route(identity)) {
        return async_request(*hdl, payload, 0);
    }
    if (router_) {
        // A remote request gets the configured default timeout, the same one
        // resolve_request_timeout gives a local request started with 0.
        return router_->request_to_remote_identity(identity, payload, resolve_request_timeout(0));
    }
    throw LogicError("Identity is not connected.");
}

Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload) {
    if (on_server_thread()) {
        throw LogicError("sync_request_to_identity cannot be called from the server's own handlers.");
    }
    // get adds no limit of its own; any bound comes from the deadline the request was started
    // with.
    return async_request_to_identity(identity, payload).get();
}

}  // namespace net
}  // namespace Quorvane
