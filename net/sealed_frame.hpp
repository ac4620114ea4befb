#pragma once
// WebSocket binary frames built around encrypted packets. Each packet is
// sealed straight into the buffer it is sent from and the frame header is
// written here, so the WebSocket library sends the bytes as they are,
// without copying (and, for a client, masking) the payload once more.
#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace net
}  // namespace Quorvane
