#pragma once
// Follows the frame headers of a WebSocket byte stream as it is read, in
// pieces of any size, and reports each frame once its header is complete.
// Payloads are skipped by count, never copied or unmasked, and the state is
// a few fixed fields: no allocation, and the cost is a handful of operations
// per header byte. Used to count frames the WebSocket library reads without a
// per-frame hook of its own (frame_meter.hpp); fuzzed by fuzz_frame_scanner.
#include <cstddef>
#include <cstdint>

namespace Quorvane {
namespace net {

struct FrameHeader {
    uint8_t opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = false;
    uint64_t length = 0;
};

class FrameScanner {
public:
    static constexpr uint8_t OP_CONTINUATION = 0x0;
    static constexpr uint8_t OP_PING = 0x9;
    static constexpr uint8_t OP_PONG = 0xA;

    // Reads `size` bytes of the stream, calling `on_header(const FrameHeader&)`
    // for every header completed within them, in stream order.
    template <typename OnHeader>
    void scan(const uint8_t* data, std::size_t size, OnHeader&& on_header) {
        std::size_t i = 0;
        while (i < size) {
            switch (state_) {
            case State::First:
                header_.opcode = data[i] & 0x0F;
                header_.fin = (data[i] & 0x80) != 0;
                ++i;
                state_ = State::Second;
                break;
            case State::Second: {
                masked_ = (data[i] & 0x80) != 0;
                const uint8_t length7 = data[i] & 0x7F;
                ++i;
                header_.length = length7 < 126 ? length7 : 0;
                length_bytes_left_ = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
                state_ = length_bytes_left_ != 0 ? State::Length : after_length();
                break;
            }
            case State::Length:
                header_.length = (header_.length << 8) | data[i];
                ++i;
                if (--length_bytes_left_ == 0) state_ = after_length();
                break;
            case State::Mask:
                ++i;
                if (--mask_bytes_left_ == 0) state_ = State::HeaderDone;
                break;
            case State::HeaderDone:
            case State::Payload:
                break;
            }
            if (state_ == State::HeaderDone) {
                ++frames_;
                on_header(static_cast<const FrameHeader&>(header_));
                payload_left_ = header_.length;
                state_ = payload_left_ != 0 ? State::Payload : State::First;
            }
            if (state_ == State::Payload) {
                const std::size_t available = size - i;
                const std::size_t skipped =
                    payload_left_ < available ? static_cast<std::size_t>(payload_left_) : available;
                i += skipped;
                payload_left_ -= skipped;
                if (payload_left_ == 0) state_ = State::First;
            }
        }
    }

    // Headers completed so far.
    uint64_t frames() const { return frames_; }
    // True between frames: no header or payload is partly read.
    bool at_frame_boundary() const { return state_ == State::First; }

private:
    enum class State : uint8_t { First, Second, Length, Mask, HeaderDone, Payload };

    State after_length() {
        if (!masked_) return State::HeaderDone;
        mask_bytes_left_ = 4;
        return State::Mask;
    }

    State state_ = State::First;
    bool masked_ = false;
    uint8_t length_bytes_left_ = 0;
    uint8_t mask_bytes_left_ = 0;
    FrameHeader header_;
    uint64_t payload_left_ = 0;
    uint64_t frames_ = 0;
};

}  // namespace net
}  // namespace Quorvane
