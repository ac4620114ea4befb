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

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/frame.hpp>

#include "core/payload.hpp"
#include "core/session.hpp"

namespace Quorvane {
namespace net {

using FramePtr = websocketpp::config::asio::message_type::ptr;
// Hands out frame buffers; must be owned by a shared pointer.
using FrameAllocator = websocketpp::config::asio::con_msg_manager_type;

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

// One frame as its own library message, ready to send. Same arguments and
// errors as append_sealed_frame.
inline FramePtr seal_frame(FrameAllocator& allocator, Session& session, const Payload& payload,
                           const uint8_t* mask) {
    const std::size_t size = Session::packet_size(payload);
    FramePtr message = allocator.get_message(websocketpp::frame::opcode::binary, size);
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

// Frames waiting to be handed to the WebSocket library, oldest first. Small
// frames are packed back to back into shared header-less messages of up to
// BATCH_BYTES, so the library handles one message per batch instead of one
// per frame and writes the bytes as they stand (the peer still reads one
// WebSocket frame per packet); a large frame is a message of its own. Not
// thread-safe: the owner guards it.
class FrameQueue {
public:
    static constexpr std::size_t SMALL_FRAME_BYTES = 4096;
    static constexpr std::size_t BATCH_BYTES = 64 * 1024;

    explicit FrameQueue(std::shared_ptr<FrameAllocator> allocator) : allocator_(std::move(allocator)) {}

    static bool is_small(const Payload& payload) { return Session::packet_size(payload) <= SMALL_FRAME_BYTES; }

    // A whole small frame (header and body), as append_sealed_frame makes it.
    void append_small(const std::string& frame) {
        if (!open_batch_) {
            FramePtr batch = allocator_->get_message(websocketpp::frame::opcode::binary, BATCH_BYTES);
            batch->set_prepared(true);  // no header of its own: the frames carry theirs
            messages_.push_back(std::move(batch));
            open_batch_ = true;
        }
        std::string& bytes = messages_.back()->get_raw_payload();
        bytes += frame;
        open_batch_ = bytes.size() + SMALL_FRAME_BYTES <= BATCH_BYTES;
    }

    void append_large(FramePtr frame) {
        messages_.push_back(std::move(frame));
        open_batch_ = false;
    }

    // Seals `payload` and queues its frame (see append_sealed_frame).
    void push(Session& session, const Payload& payload, const uint8_t* mask) {
        if (is_small(payload)) {
            scratch_.clear();
            append_sealed_frame(scratch_, session, payload, mask);
            append_small(scratch_);
        } else {
            append_large(seal_frame(*allocator_, session, payload, mask));
        }
    }

    bool empty() const { return messages_.empty(); }

    // Hands every queued message to `out` (which must be empty), oldest first.
    void take(std::vector<FramePtr>& out) {
        out.swap(messages_);
        open_batch_ = false;
    }

    FrameAllocator& allocator() { return *allocator_; }

private:
    std::shared_ptr<FrameAllocator> allocator_;
    std::vector<FramePtr> messages_;
    bool open_batch_ = false;
    std::string scratch_;
};

}  // namespace net
}  // namespace Quorvane
