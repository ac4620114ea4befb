// Sending to connections, requests with their pending table, the completion
// of requests by the client's responses, and routing by client identity.
#include <iostream>

#include "core/protocol.hpp"
#include "net/ws_server_wrapper.hpp"

namespace Quorvane {
namespace net {

// ---- sending ----

void WsServerWrapper::send_packet(const connection_hdl& hdl, const Payload& payload, bool anonymous_only) {
    // Held across encryption and hand-off, so packet counters reach the
    // library in order.
    std::lock_guard<std::mutex> lock(sessions_mutex);
    SessionEntry* entry = nullptr;
    if (!anonymous_only) {
        auto it = authenticated_sessions.find(hdl);
        if (it != authenticated_sessions.end() && it->second.session.is_handshake_complete()) {
            entry = &it->second;
        }
    }
    if (entry == nullptr) {
        auto it = anonymous_sessions.find(hdl);
        if (it != anonymous_sessions.end() && it->second.session.is_handshake_complete()) {
            entry = &it->second;
        }
    }
    if (entry == nullptr) {
        throw LogicError(anonymous_only ? "Anonymous session not ready for sending data."
                                        : "Session not ready for sending data.");
    }

    try {
        queue_sealed(hdl, *entry, payload);
    } catch (const std::exception& e) {
        std::cerr << (anonymous_only ? "Error sending packet to anonymous session: " : "Error sending packet: ")
                  << e.what() << '\n'
                  << std::flush;
    }
}

void WsServerWrapper::send(connection_hdl hdl, const Payload& payload) {
    send_packet(hdl, payload, false);
}

void WsServerWrapper::send_anonymous(connection_hdl hdl, const Payload& payload) {
    send_packet(hdl, payload, true);
}

void WsServerWrapper::send_response(connection_hdl hdl, uint32_t request_id, const Payload& response) {
    send(hdl, protocol::build_response(config.opcodes, request_id, response));
}

// ---- requests ----

uint32_t WsServerWrapper::resolve_request_timeout(uint32_t timeout_ms) const {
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

std::future<Payload> WsServerWrapper::start_request(const connection_hdl& hdl, const Payload& payload,
                                                    uint32_t timeout_ms, RequestPromise::SettledFn on_settled) {
    {
        std::lock_guard<std::mutex> lock(sessions_mutex);
        auto ready = [&hdl](const auto& table) {
            auto it = table.find(hdl);
            return it != table.end() && it->second.session.is_handshake_complete();
        };
        if (!ready(authenticated_sessions) && !ready(anonymous_sessions)) {
            throw LogicError("Session not ready for sending requests.");
        }
    }

    const uint32_t id = next_request_id.fetch_add(1);
    const Payload request = protocol::build_request(payload, id);
    RequestPromise promise(std::move(on_settled));
    std::future<Payload> future = promise.get_future();
    const uint32_t limit = resolve_request_timeout(timeout_ms);
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        // insert_or_assign: a default-made entry would allocate a promise
        // state of its own only to be overwritten.
        pending_requests[hdl].insert_or_assign(id, std::move(promise));
        if (limit != 0) {
            request_deadlines[hdl][id] = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        }
    }

    try {
        send(hdl, request);
    } catch (...) {
        std::lock_guard<std::mutex> lock(pending_mutex);
        auto pending = pending_requests.find(hdl);
        if (pending != pending_requests.end()) {
            auto entry = pending->second.find(id);
            if (entry != pending->second.end()) {
                entry->second.set_exception(std::current_exception());
                pending->second.erase(entry);
            }
            if (pending->second.empty()) pending_requests.erase(pending);
        }
        auto deadlines = request_deadlines.find(hdl);
        if (deadlines != request_deadlines.end()) {
            deadlines->second.erase(id);
            if (deadlines->second.empty()) request_deadlines.erase(deadlines);
        }
        throw;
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
    if (limit != 0 && future.wait_for(std::chrono::milliseconds(limit)) == std::future_status::timeout) {
        // The entry stays pending: the sweep or a late response ends it.
        throw TimeoutError("Request timed out");
    }
    return future.get();
}

void WsServerWrapper::complete_request(const connection_hdl& hdl, const Payload& message) {
    protocol::ParsedResponse response = protocol::parse_response(message);

    std::lock_guard<std::mutex> lock(pending_mutex);
    auto pending = pending_requests.find(hdl);
    if (pending == pending_requests.end()) {
        std::cerr << "[SERVER] Received response for unknown connection\n" << std::flush;
        return;
    }
    auto entry = pending->second.find(response.request_id);
    if (entry == pending->second.end()) {
        std::cerr << "[SERVER] Received response for unknown request ID: " << response.request_id << '\n'
                  << std::flush;
        return;
    }
    entry->second.set_value(std::move(response.payload));
    pending->second.erase(entry);
}

// ---- identity routing ----

PublicKey WsServerWrapper::get_client_identity(connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    auto it = authenticated_sessions.find(hdl);
    if (it == authenticated_sessions.end()) {
        throw LogicError("Session not found for this connection.");
    }
    std::optional<PublicKey> identity = it->second.session.get_peer_identity();
    if (!identity) {
        throw LogicError("Session has no peer identity.");
    }
    return *identity;
}

std::optional<connection_hdl> WsServerWrapper::local_route(const PublicKey& identity) {
    std::lock_guard<std::mutex> lock(identities_mutex);
    auto it = identity_connections.find(identity.data);
    if (it == identity_connections.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Local first: the router sees only identities without a route here.
void WsServerWrapper::send_to_identity(const PublicKey& identity, const Payload& payload) {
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
        return router_->request_to_remote_identity(identity, payload, resolve_request_timeout(0));
    }
    throw LogicError("Identity is not connected.");
}

Payload WsServerWrapper::sync_request_to_identity(const PublicKey& identity, const Payload& payload) {
    if (on_server_thread()) {
        throw LogicError("sync_request_to_identity cannot be called from the server's own handlers.");
    }
    return async_request_to_identity(identity, payload).get();
}

}  // namespace net
}  // namespace Quorvane
