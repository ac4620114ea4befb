#pragma once
// Incoming-stream routing shared by both endpoints.
//
// A StreamTable holds the streams open on one connection, keyed by stream id:
// the client keeps one, the server one per connection. A StreamHandlerTable
// maps stream op codes to the handlers that receive newly started incoming
// streams: the client keeps one, the server one for authenticated and one for
// anonymous sessions. StreamTable::route applies the start/data/end/cancel
// rules to one incoming stream message.
//
// Every table has its own mutex, held only to look up, insert or erase;
// handlers (stream handlers and a Stream's data/end/cancel handlers) are
// always called after the lock is released, so they may start streams or
// register handlers themselves.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/protocol.hpp"
#include "core/stream.hpp"

namespace Quorvane {

using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

class StreamHandlerTable {
public:
    // Stores the handler for the op code, replacing an earlier one. An empty
    // handler still counts as an entry: streams with that op code then go to
    // nobody.
    void register_handler(uint16_t op_code, StreamHandler handler);

    // The entry for the op code, or null when there is none. The entry is
    // shared rather than copied, so the lock never copies or destroys a
    // function object (one wrapping a scripting-language callable may need
    // that language's own lock to do so).
    std::shared_ptr<const StreamHandler> find(uint16_t op_code) const;

private:
    mutable std::mutex mutex_;
    std::map<uint16_t, std::shared_ptr<const StreamHandler>> handlers_;
};

class StreamTable {
public:
    // Creates a stream and stores it under its id, replacing (and releasing
    // without notice) any stream with the same id.
    std::shared_ptr<Stream> open(uint32_t stream_id, Stream::SendFn send_fn,
                                 std::optional<uint16_t> op_code = std::nullopt, Stream::PauseFn pause_fn = {});

    // Stores the stream under its id, replacing any stream with that id.
    void insert(std::shared_ptr<Stream> stream);
    // The stream with that id, or null.
    std::shared_ptr<Stream> find(uint32_t stream_id) const;
    // Removes and returns the stream with that id, or null.
    std::shared_ptr<Stream> erase(uint32_t stream_id);
    std::size_t size() const;
    // Drops every stream, telling each one's closed handler (stream.hpp).
    void clear();

    // For a STREAM_START from the peer, whose stream ids have parity
    // `peer_parity` (0: even, 1: odd): its id when the table already holds
    // `cap` streams with such ids and none with this one, so the start must
    // be refused; else nothing. A `cap` of 0 means no limit. Throws what
    // protocol::parse_stream_start throws.
    std::optional<uint32_t> refused_start(const Payload& start, uint32_t peer_parity, std::size_t cap) const;

    // Handles one incoming stream message of the given kind (as classified by
    // protocol::classify with the endpoint's configured op codes):
    //  - start:  creates a Stream with the id, the op code if one was sent,
    //            and `send_fn`; stores it (replacing an entry with that id);
    //            then hands it to the op code's entry in `handlers` if there
    //            is one (an empty entry means nobody), otherwise to
    //            `incoming_handler` if that is set.
    //  - data:   the stream's data handler receives the bytes.
    //  - end:    the stream's end handler is called; the entry stays.
    //  - cancel: the entry is removed, then its cancel handler is called.
    // Data, end and cancel for an unknown id are dropped silently. Kinds that
    // are not stream messages are ignored. Parse errors and handler
    // exceptions propagate to the caller; the message is then only partly
    // handled (a started stream stays stored).
    // `incoming_handler` is read without a lock: the endpoint sets it before
    // traffic flows. `send_fn` and `pause_fn` (see Stream) are only used for
    // a start message.
    void route(protocol::MessageKind kind, const Payload& message, const StreamHandlerTable& handlers,
               const StreamHandler& incoming_handler, const Stream::SendFn& send_fn,
               const Stream::PauseFn& pause_fn = {});

private:
    void route_start(const Payload& message, const StreamHandlerTable& handlers,
                     const StreamHandler& incoming_handler, const Stream::SendFn& send_fn,
                     const Stream::PauseFn& pause_fn);

    // Under mutex_: the streams, and how many of them have even and odd ids.
    void count(uint32_t stream_id, int change) { by_parity_[stream_id & 1u] += change; }

    mutable std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Stream>> streams_;
    std::size_t by_parity_[2] = {0, 0};
};

}  // namespace Quorvane
