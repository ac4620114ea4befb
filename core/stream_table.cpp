#include "core/stream_table.hpp"

#include <exception>
#include <utility>

#include "core/diagnostics.hpp"

namespace Quorvane {

void StreamHandlerTable::register_handler(uint16_t op_code, StreamHandler handler) {
    auto entry = std::make_shared<const StreamHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    // The replaced entry is swapped out and released after the lock is gone.
    handlers_[op_code].swap(entry);
}

std::shared_ptr<const StreamHandler> StreamHandlerTable::find(uint16_t op_code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = handlers_.find(op_code);
    return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> StreamTable::open(uint32_t stream_id, Stream::SendFn send_fn,
                                          std::optional<uint16_t> op_code, Stream::PauseFn pause_fn) {
    auto stream = std::make_shared<Stream>(stream_id, std::move(send_fn), op_code, std::move(pause_fn));
    insert(stream);
    return stream;
}

void StreamTable::insert(std::shared_ptr<Stream> stream) {
    const uint32_t id = stream->get_stream_id();
    std::lock_guard<std::mutex> lock(mutex_);
    // The replaced stream (if any) is released after the lock is gone: it may
    // be the last reference, and its handlers' captures are destroyed with it.
    std::shared_ptr<Stream>& slot = streams_[id];
    if (!slot) count(id, 1);
    slot.swap(stream);
}

std::shared_ptr<Stream> StreamTable::find(uint32_t stream_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> StreamTable::erase(uint32_t stream_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return nullptr;
    std::shared_ptr<Stream> stream = std::move(it->second);
    streams_.erase(it);
    count(stream_id, -1);
    return stream;
}

std::size_t StreamTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

void StreamTable::clear() {
    std::map<uint32_t, std::shared_ptr<Stream>> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released.swap(streams_);
        by_parity_[0] = by_parity_[1] = 0;
    }
    // Each stream's closed handler hears that no more data will come (the
    // server clears a connection's table when it retires the connection;
    // the client keeps a lost connection's streams until it reconnects or
    // disconnects, and clears no table). With the lock dropped: the handlers
    // may call back into the table.
    for (auto& entry : released) {
        try {
            entry.second->deliver_closed();
        } catch (const std::exception& e) {
            log_line("Stream closed handler failed: ", e.what());
        } catch (...) {
            log_line("Stream closed handler failed: ", "unknown error");
        }
    }
    // `released` goes out of scope here, with the lock already dropped.
}

std::optional<uint32_t> StreamTable::refused_start(const Payload& start, uint32_t peer_parity,
                                                   std::size_t cap) const {
    if (cap == 0) return std::nullopt;
    const uint32_t id = protocol::parse_stream_start(start).stream_id;
    std::lock_guard<std::mutex> lock(mutex_);
    // A start that replaces a stream with the same id does not add one.
    if (by_parity_[peer_parity & 1u] < cap || streams_.count(id) != 0) return std::nullopt;
    return id;
}

void StreamTable::route(protocol::MessageKind kind, const Payload& message, const StreamHandlerTable& handlers,
                        const StreamHandler& incoming_handler, const Stream::SendFn& send_fn,
                        const Stream::PauseFn& pause_fn) {
    using protocol::MessageKind;
    switch (kind) {
        case MessageKind::StreamStart:
            route_start(message, handlers, incoming_handler, send_fn, pause_fn);
            return;
        case MessageKind::StreamData: {
            protocol::StreamData data = protocol::parse_stream_data(message);
            if (const auto stream = find(data.stream_id)) stream->deliver_data(std::move(data.data));
            return;
        }
        case MessageKind::StreamEnd:
            if (const auto stream = find(protocol::parse_stream_id(message))) stream->deliver_end();
            return;
        case MessageKind::StreamCancel:
            if (const auto stream = erase(protocol::parse_stream_id(message))) stream->deliver_cancel();
            return;
        case MessageKind::Response:
        case MessageKind::Ordinary:
            return;
    }
}

void StreamTable::route_start(const Payload& message, const StreamHandlerTable& handlers,
                              const StreamHandler& incoming_handler, const Stream::SendFn& send_fn,
                              const Stream::PauseFn& pause_fn) {
    const protocol::StreamStart start = protocol::parse_stream_start(message);
    const std::shared_ptr<Stream> stream = open(start.stream_id, send_fn, start.op_code, pause_fn);
    if (start.op_code) {
        if (const auto entry = handlers.find(*start.op_code)) {
            // An entry, even an empty one, decides: the generic handler is
            // not consulted for this op code.
            if (*entry) (*entry)(stream);
            return;
        }
    }
    if (incoming_handler) incoming_handler(stream);
}

}  // namespace Quorvane
