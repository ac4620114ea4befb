#pragma once
// WebSocket binary frames built around encrypted packets. Each packet is
// sealed straight into the buffer it is sent from and the frame header is
// written here, so the WebSocket library sends the bytes as they are,
// without copying (and, for a client, masking) the payload once more.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/common/system_error.hpp>
#include <websocketpp/frame.hpp>

#include "core/payload.hpp"
#include "core/session.hpp"
#include "net/flow_control.hpp"
#include "net/frame_message.hpp"

namespace Quorvane {
namespace net {

constexpr std::size_t MASK_SIZE = 4;

// XORs `data` with the repeated 4-byte key, eight bytes at a time.
inline void apply_mask(uint8_t* data, std::size_t size, const uint8_t* mask) {
    uint8_t key_bytes[8];
    std::memcpy(key_bytes, mask, MASK_SIZE);
    std::memcpy(key_bytes + MASK_SIZE, mask, MASK_SIZE);
    uint64_t key;
    std::memcpy(&key, key_bytes, sizeof key);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        word ^= key;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < size; ++i) {
        data[i] ^= mask[i % MASK_SIZE];
    }
}

// The header of a final binary frame carrying `size` bytes; `mask` is the
// MASK_SIZE-byte key a client applies, or nullptr for a server's frames.
inline std::string frame_header(std::size_t size, const uint8_t* mask) {
    namespace frame = websocketpp::frame;
    frame::basic_header header(frame::opcode::binary, size, /*fin=*/true, /*mask=*/mask != nullptr);
    if (mask == nullptr) {
        return frame::prepare_header(header, frame::extended_header(size));
    }
    frame::masking_key_type key;
    std::memcpy(key.c, mask, MASK_SIZE);
    return frame::prepare_header(header, frame::extended_header(size, key.i));
}

// Appends one whole frame (header, then the sealed and masked packet) to
// `out`. Throws what Session::encrypt_payload_into throws; `out` is then
// left as it was.
inline void append_sealed_frame(std::string& out, Session& session, const Payload& payload, const uint8_t* mask) {
    const std::size_t size = Session::packet_size(payload);
    const std::size_t start = out.size();
    out += frame_header(size, mask);
    const std::size_t body = out.size();
    out.resize(body + size);
    uint8_t* const data = reinterpret_cast<uint8_t*>(&out[body]);
    try {
        session.encrypt_payload_into(payload, data);
    } catch (...) {
        out.resize(start);
        throw;
    }
    if (mask != nullptr) {
        apply_mask(data, size, mask);
    }
}

// One frame as its own library message (`message`, fresh), ready to send.
// Same arguments and errors as append_sealed_frame.
inline FramePtr seal_frame(FramePtr message, Session& session, const Payload& payload, const uint8_t* mask) {
    const std::size_t size = Session::packet_size(payload);
    std::string& body = message->get_raw_payload();
    body.resize(size);
    uint8_t* const data = reinterpret_cast<uint8_t*>(&body[0]);
    session.encrypt_payload_into(payload, data);
    if (mask != nullptr) {
        apply_mask(data, size, mask);
    }
    message->set_header(frame_header(size, mask));
    message->set_prepared(true);
    return message;
}

// One packet sealed into frame form, ready to be queued: a small frame as
// bytes (header and body) to be packed with others, or a large one as a
// message of its own. Reused from packet to packet, so `small` keeps its
// capacity.
struct SealedFrame {
    std::string small;
    FramePtr large;
};

// Frames waiting to be handed to the WebSocket library, oldest first. Small
// frames are packed back to back into shared header-less messages of up to
// BATCH_BYTES, so the library handles one message per batch instead of one
// per frame and writes the bytes as they stand (the peer still reads one
// WebSocket frame per packet); a large frame is a message of its own. The
// queue is not thread-safe (the owner guards it), except seal, which only
// reads what the constructor set and so may run outside the owner's lock.
class FrameQueue {
public:
    static constexpr std::size_t SMALL_FRAME_BYTES = 4096;
    static constexpr std::size_t BATCH_BYTES = 64 * 1024;
    // The most a small frame's header adds: two bytes, a 16-bit length and
    // a client's masking key.
    static constexpr std::size_t SMALL_HEADER_BYTES = 2 + 2 + MASK_SIZE;

    // With a `budget`, every queued byte is charged to it until the library
    // has written it.
    explicit FrameQueue(std::shared_ptr<FrameAllocator> allocator, std::shared_ptr<SendBudget> budget = nullptr)
        : allocator_(std::move(allocator)), budget_(std::move(budget)) {}

    // Seals `payload` into `out` (see append_sealed_frame for the errors).
    void seal(Session& session, const Payload& payload, const uint8_t* mask, SealedFrame& out) const {
        out.small.clear();
        out.large.reset();
        if (Session::packet_size(payload) <= SMALL_FRAME_BYTES) {
            append_sealed_frame(out.small, session, payload, mask);
        } else {
            out.large = seal_frame(new_message(Session::packet_size(payload)), session, payload, mask);
        }
    }

    // Queues a frame that seal made (a large one is moved out of `frame`).
    void append(SealedFrame& frame) {
        if (frame.large) {
            if (budget_) {
                budget_->charge(frame.large, frame.large->get_header().size() + frame.large->get_payload().size());
            }
            messages_.push_back(std::move(frame.large));
            open_batch_ = false;
            return;
        }
        if (!open_batch_) {
            FramePtr batch = new_message(BATCH_BYTES);
            batch->set_prepared(true);  // no header of its own: the frames carry theirs
            messages_.push_back(std::move(batch));
            open_batch_ = true;
        }
        std::string& bytes = messages_.back()->get_raw_payload();
        bytes += frame.small;
        if (budget_) budget_->charge(messages_.back(), frame.small.size());
        // Room for one more small frame, header included, within the
        // batch's reservation.
        open_batch_ = bytes.size() + SMALL_FRAME_BYTES + SMALL_HEADER_BYTES <= BATCH_BYTES;
    }

    // Hands every queued message to `out` (which must be empty), oldest first.
    void take(std::vector<FramePtr>& out) {
        out.swap(messages_);
        open_batch_ = false;
    }

private:
    FramePtr new_message(std::size_t capacity) const {
        if (budget_) return SendBudget::new_message(budget_, *allocator_, capacity);
        return allocator_->get_message(websocketpp::frame::opcode::binary, capacity);
    }

    std::shared_ptr<FrameAllocator> allocator_;
    std::shared_ptr<SendBudget> budget_;
    std::vector<FramePtr> messages_;
    bool open_batch_ = false;
};

// Hands `batch` to the connection behind `hdl` in order, on the endpoint's
// own thread, stopping at the first failure (the connection is then gone and
// the rest would fail alike). Returns that failure, if any.
template <typename Endpoint>
websocketpp::lib::error_code send_frames(Endpoint& endpoint, const websocketpp::connection_hdl& hdl,
                                         const std::vector<FramePtr>& batch) {
    websocketpp::lib::error_code ec;
    if (batch.empty()) {
        return ec;
    }
    auto con = endpoint.get_con_from_hdl(hdl, ec);
    for (std::size_t i = 0; !ec && i < batch.size(); ++i) {
        ec = con->send(batch[i]);
    }
    return ec;
}

}  // namespace net
}  // namespace Quorvane
