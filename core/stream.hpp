#pragma once
// One side's handle on a bidirectional, ordered flow of byte chunks that is
// multiplexed over an established session. The stream sends its own traffic
// (data, end, cancel) through a send function installed by its endpoint, and
// the endpoint delivers the peer's data, end and cancel events to the three
// handler slots.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/payload.hpp"

namespace Quorvane {

// Operation codes of the payloads a Stream sends itself. They are fixed: an
// endpoint configured with other reserved codes still sends these, while it
// recognises incoming stream messages by its configured codes.
constexpr uint16_t STREAM_DATA_OPCODE = 0xFFFC;
constexpr uint16_t STREAM_END_OPCODE = 0xFFFB;
constexpr uint16_t STREAM_CANCEL_OPCODE = 0xFFFA;

class Stream : public std::enable_shared_from_this<Stream> {
public:
    using SendFn = std::function<void(Payload)>;
    using DataHandler = std::function<void(Bytes)>;
    using EndHandler = std::function<void()>;
    using CancelHandler = std::function<void()>;
    using ClosedHandler = std::function<void()>;
    // Installed by the endpoint: asks it to stop (true) or go on (false)
    // reading the stream's connection, once per change. Never blocks.
    using PauseFn = std::function<void(bool pause)>;

    Stream(uint32_t stream_id, SendFn send_fn, std::optional<uint16_t> op_code = std::nullopt,
           PauseFn pause_fn = {});

    uint32_t get_stream_id() const { return stream_id; }
    std::optional<uint16_t> get_op_code() const { return op_code; }

    // Send one data chunk, the end of this side's data, or a cancellation.
    // They never throw: a failure (chunk over 65535 bytes, empty send
    // function, endpoint not ready) becomes one line on standard error and
    // nothing is sent.
    void write(const Bytes& data);
    void end();
    void cancel();

    // Flow control for a reader that takes chunks more slowly than they come.
    // pause_reading stops the endpoint reading this stream's connection, so
    // TCP pushes back on the peer: none of its messages, on this stream or
    // any other, are handled until every stream that paused the connection
    // resumes it. Messages already read are kept and handled, in order, on
    // resume; the pause takes effect once the message being handled is done
    // (from a thread other than the endpoint's, after at most one more).
    // Both may be called from any thread, never block, and do nothing when
    // the stream is already in that state (or has no endpoint). The pause is
    // released by itself when the stream ends, is cancelled by either side,
    // or is closed: no more data comes for it then.
    void pause_reading();
    void resume_reading();
    bool is_reading_paused() const;

    // Replace a handler slot; an empty function clears it.
    void set_data_handler(DataHandler handler);
    void set_end_handler(EndHandler handler);
    void set_cancel_handler(CancelHandler handler);
    // Called when the endpoint drops the stream because its connection
    // ended (or the endpoint stopped), so a reader waiting for more data
    // learns that none will come. Not called for a stream the endpoint no
    // longer holds (one the peer cancelled).
    void set_closed_handler(ClosedHandler handler);

    // Called by the owning endpoint to deliver the peer's events. Each calls
    // its slot if it is set (and returns true), else drops the event (false).
    // The handler runs without any lock held, so it may replace itself or
    // other slots while it runs; a replaced handler finishes its current
    // call. Handler exceptions propagate to the endpoint.
    bool deliver_data(Bytes data);
    bool deliver_end();
    bool deliver_cancel();
    bool deliver_closed();

private:
    template <typename Handler>
    using Slot = std::shared_ptr<const Handler>;

    const uint32_t stream_id;
    const SendFn send_fn;
    const std::optional<uint16_t> op_code;
    const PauseFn pause_fn;
    // Whether this stream holds a pause on its connection. The endpoint is
    // told under the lock, so it hears one stream's changes in order.
    bool reading_paused = false;
    mutable std::mutex pause_mutex;
    void set_reading_paused(bool pause);
    // The slots hold shared pointers so that the lock below only ever copies
    // or swaps a pointer: copying or destroying the function object itself
    // (which may wrap a scripting-language callable that needs its own
    // interpreter lock) always happens with handlers_mutex released.
    Slot<DataHandler> data_handler;
    Slot<EndHandler> end_handler;
    Slot<CancelHandler> cancel_handler;
    Slot<ClosedHandler> closed_handler;
    // Guards the three slots: applications may set handlers from their own
    // threads while the endpoint's network thread delivers events.
    mutable std::mutex handlers_mutex;
};

}  // namespace Quorvane
