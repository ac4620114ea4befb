/*
 * Implements the Stream handle. Outgoing calls build a payload of an op code, the stream id and,
 * for data, the bytes, then hand it to the send function; any exception becomes one diagnostic
 * line. Each incoming event reads its own handler slot, a shared pointer that is copied or swapped
 * under handlers_mutex and called after that lock is released. The reading-pause flag is kept
 * separately under pause_mutex. Delivering end, cancel or closed releases the pause before the
 * handler runs, and so does an outgoing cancel.
 */
#include "core/stream.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/diagnostics.hpp"

namespace Quorvane {

namespace {

// End and cancel payloads carry the stream id as their only parameter.
Payload id_only_payload(uint16_t op_code, uint32_t stream_id) {
    return PayloadBuilder(op_code).add_param(stream_id).build();
}

// Runs one send of the stream. A stream operation must never throw into the
// application, so every failure is reported as one diagnostic line.
template <typename Send>
void send_reporting_failure(const char* operation, Send&& send) {
    try {
        send();
    } catch (const std::exception& e) {
        // The operation name picks the line, for example "Stream::write failed: " followed by the
        // exception text.
        log_line(std::string("Stream::") + operation + " failed: ", e.what());
    } catch (...) {
        log_line(std::string("Stream::") + operation + " failed: ", "unknown error");
    }
}

// Installs a new handler. The previous one is released after the lock is
// dropped (its destruction may need other locks).
template <typename Handler>
void replace_slot(std::mutex& mutex, std::shared_ptr<const Handler>& slot, Handler handler) {
    std::shared_ptr<const Handler> next;
    if (handler) next = std::make_shared<const Handler>(std::move(handler));
    // The lock is declared after next, so it is destroyed first. The old handler, now held in next
    // after the swap, is released with the mutex already unlocked.
    std::lock_guard<std::mutex> lock(mutex);
    slot.swap(next);
}

template <typename Handler>
std::shared_ptr<const Handler> load_slot(std::mutex& mutex, const std::shared_ptr<const Handler>& slot) {
    std::lock_guard<std::mutex> lock(mutex);
    // The caller gets its own reference, so the handler stays alive through its call even if
    // another thread replaces the slot meanwhile.
    return slot;
}

}  // namespace

Stream::Stream(uint32_t stream_id, SendFn send_fn, std::optional<uint16_t> op_code, PauseFn pause_fn)
    : stream_id(stream_id), send_fn(std::move(send_fn)), op_code(op_code), pause_fn(std::move(pause_fn)) {}

void Stream::pause_reading() { set_reading_paused(true); }

void Stream::resume_reading() { set_reading_paused(false); }

bool Stream::is_reading_paused() const {
    std::lock_guard<std::mutex> lock(pause_mutex);
    return reading_paused;
}

void Stream::set_reading_paused(bool pause) {
    std::lock_guard<std::mutex> lock(pause_mutex);
    // Without a pause function the flag never changes, so is_reading_paused stays false. A
    // repeated pause or resume sends nothing.
    if (!pause_fn || reading_paused == pause) return;
    reading_paused = pause;
    // The flag is set before pause_fn is called, and pause_fn runs with pause_mutex held, so one
    // stream's changes reach the endpoint in the order they were made. If the call throws, the
    // failure is only logged and the flag keeps its new value.
    send_reporting_failure(pause ? "pause_reading" : "resume_reading", [&] { pause_fn(pause); });
}

void Stream::write(const Bytes& data) {
    send_reporting_failure("write", [&] {
        send_fn(PayloadBuilder(STREAM_DATA_OPCODE).add_param(stream_id).add_param(data).build());
    });
}

void Stream::end() {
    send_reporting_failure("end", [&] { send_fn(id_only_payload(STREAM_END_OPCODE, stream_id)); });
}

void Stream::cancel() {
    // Releases any pause first, so the connection is not left stopped by a stream that gets no
    // further data.
    resume_reading();
    send_reporting_failure("cancel", [&] { send_fn(id_only_payload(STREAM_CANCEL_OPCODE, stream_id)); });
}

void Stream::set_data_handler(DataHandler handler) {
    replace_slot(handlers_mutex, data_handler, std::move(handler));
}

void Stream::set_end_handler(EndHandler handler) { replace_slot(handlers_mutex, end_handler, std::move(handler)); }

void Stream::set_cancel_handler(CancelHandler handler) {
    replace_slot(handlers_mutex, cancel_handler, std::move(handler));
}

void Stream::set_closed_handler(ClosedHandler handler) {
    replace_slot(handlers_mutex, closed_handler, std::move(handler));
}

bool Stream::deliver_data(Bytes data) {
    const auto handler = load_slot(handlers_mutex, data_handler);
    // With no handler set, the chunk is dropped and the caller sees false.
    if (!handler) return false;
    (*handler)(std::move(data));
    return true;
}

bool Stream::deliver_end() {
    resume_reading();  // nothing more comes for this stream
    const auto handler = load_slot(handlers_mutex, end_handler);
    if (!handler) return false;
    (*handler)();
    return true;
}

bool Stream::deliver_cancel() {
    resume_reading();  // nothing more comes for this stream
    const auto handler = load_slot(handlers_mutex, cancel_handler);
    if (!handler) return false;
    (*handler)();
    return true;
}

bool Stream::deliver_closed() {
    resume_reading();  // nothing more comes for this stream
    const auto handler = load_slot(handlers_mutex, closed_handler);
    if (!handler) return false;
    (*handler)();
    return true;
}

}  // namespace Quorvane
