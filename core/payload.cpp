/*
 * Encodes and decodes the application message: a big-endian op code, then records that each start
 * with a 2-byte big-endian length. PayloadBuilder appends every parameter through add_length and
 * add_raw into one buffer, which build hands to a Payload. PayloadReader walks that buffer with a
 * cursor, and next_record does the framing checks for both read_param_bytes and read_param.
 * Integers are written most significant byte first, while float and double travel as IEEE bits
 * least significant byte first, as read_param expects. Payload::deserialize only splits off the op
 * code; records are checked one at a time as a reader steps through them.
 */
#include "core/payload.hpp"

namespace Quorvane {

namespace detail {
// It is declared [[noreturn]], so the read_param branches that call it need nothing after the
// call.
void throw_param_size_mismatch() {
    throw RuntimeError("Invalid payload data: parameter size mismatch for the requested type.");
}
}  // namespace detail

namespace {
// The wire form of a payload: the op code big-endian, then the parameters.
void append_wire_form(Bytes& out, const Payload& payload) {
    // For example, op code 0x1234 becomes 0x12 then 0x34.
    out.push_back(static_cast<uint8_t>(payload.op_code >> 8));
    out.push_back(static_cast<uint8_t>(payload.op_code & 0xFF));
    out.insert(out.end(), payload.parameters.begin(), payload.parameters.end());
}

// The op code at the front of a wire form, which must hold at least one.
uint16_t read_op_code(const uint8_t* data, std::size_t size) {
    // Fewer than two bytes cannot hold an op code. An input of exactly two bytes is a valid
    // payload with empty parameters.
    if (size < 2) {
        throw RuntimeError("Data too small to be a valid payload.");
    }
    return static_cast<uint16_t>((data[0] << 8) | data[1]);
}
}  // namespace

Bytes Payload::serialize() const {
    Bytes out;
    out.reserve(2 + parameters.size());
    append_wire_form(out, *this);
    return out;
}

Payload Payload::deserialize(const uint8_t* data, std::size_t size) {
    Payload p;
    p.op_code = read_op_code(data, size);
    // Everything after the op code is copied as is, so a record with a bad length is only noticed
    // when a reader reaches it.
    p.parameters.assign(data + 2, data + size);
    return p;
}

Payload Payload::deserialize(const Bytes& data) { return deserialize(data.data(), data.size()); }

Payload Payload::deserialize(Bytes&& data) {
    Payload p;
    p.op_code = read_op_code(data.data(), data.size());
    // Dropping the two op-code bytes shifts the rest forward in the same allocation, which then
    // becomes the parameter buffer.
    data.erase(data.begin(), data.begin() + 2);
    p.parameters = std::move(data);
    return p;
}

PayloadBuilder& PayloadBuilder::add_raw(const uint8_t* data, std::size_t size) {
    // The length is written before the content, and add_length throws before writing anything, so
    // a rejected parameter leaves params_ unchanged.
    add_length(size);
    params_.insert(params_.end(), data, data + size);
    return *this;
}

void PayloadBuilder::add_length(std::size_t size) {
    // A record of 65535 bytes gets the length bytes 0xFF 0xFF; 65536 bytes would not fit in 16
    // bits, so it throws.
    if (size > MAX_PARAM_SIZE) {
        throw RuntimeError("Parameter size exceeds maximum of 65535 bytes.");
    }
    params_.push_back(static_cast<uint8_t>(size >> 8));
    params_.push_back(static_cast<uint8_t>(size & 0xFF));
}

PayloadBuilder& PayloadBuilder::add_payload(const Payload& payload) {
    // The record length includes the two op-code bytes. A payload with 10 parameter bytes gets
    // length 12, so nesting throws once the parameters exceed 65533 bytes.
    add_length(2 + payload.parameters.size());
    append_wire_form(params_, payload);
    return *this;
}

template <typename T>
PayloadBuilder& PayloadBuilder::add_big_endian(T value) {
    using U = std::make_unsigned_t<T>;
    // The unsigned cast keeps two's-complement bits, so int16_t -2 is written as 0xFF 0xFE.
    const U bits = static_cast<U>(value);
    uint8_t buf[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Widening to 64 bits lets one shift expression serve every width. For uint32_t
        // 0x01020304, i = 0 shifts by 24, which yields 01 02 03 04.
        buf[i] = static_cast<uint8_t>(static_cast<uint64_t>(bits) >> (8 * (sizeof(T) - 1 - i)));
    }
    return add_raw(buf, sizeof(T));
}

PayloadBuilder& PayloadBuilder::add_param(const Bytes& value) { return add_raw(value.data(), value.size()); }

PayloadBuilder& PayloadBuilder::add_param(const std::string& value) {
    return add_raw(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

PayloadBuilder& PayloadBuilder::add_param(const char* value) {
    if (value == nullptr) {
        throw InvalidArgument("Parameter must not be a null pointer.");
    }
    // strlen stops at the first NUL, so the terminator, and anything after an embedded NUL, is not
    // sent.
    return add_raw(reinterpret_cast<const uint8_t*>(value), std::strlen(value));
}

PayloadBuilder& PayloadBuilder::add_param(bool value) {
    // A bool is sent as one byte, 0 or 1. read_param<bool> looks only at its low bit.
    const uint8_t b = value ? 0x01 : 0x00;
    return add_raw(&b, 1);
}

PayloadBuilder& PayloadBuilder::add_param(uint8_t value) { return add_raw(&value, 1); }
PayloadBuilder& PayloadBuilder::add_param(int8_t value) {
    const auto b = static_cast<uint8_t>(value);
    return add_raw(&b, 1);
}
PayloadBuilder& PayloadBuilder::add_param(int16_t value) { return add_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint16_t value) { return add_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(int32_t value) { return add_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint32_t value) { return add_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(int64_t value) { return add_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint64_t value) { return add_big_endian(value); }

PayloadBuilder& PayloadBuilder::add_param(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t buf[4];
    // The bytes go least significant first: 1.0f, with bits 0x3F800000, is written as 00 00 80 3F.
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(bits >> (8 * i));
    return add_raw(buf, 4);
}

PayloadBuilder& PayloadBuilder::add_param(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(bits >> (8 * i));
    return add_raw(buf, 8);
}

PayloadBuilder& PayloadBuilder::reserve(std::size_t bytes) {
    // The reserve adds to what is already buffered, so repeated calls accumulate.
    params_.reserve(params_.size() + bytes);
    return *this;
}

Payload PayloadBuilder::build() {
    Payload p(op_code_, std::move(params_));
    // clear() puts the moved-from buffer into a known empty state, so the builder can start the
    // next payload.
    params_.clear();
    return p;
}

uint16_t PayloadReader::peek_next_param_size() const {
    // The cursor does not move. It throws when fewer than two bytes remain.
    if (cursor_ + 2 > data_.size()) {
        throw RuntimeError("Invalid payload data: not enough data to read parameter length.");
    }
    return static_cast<uint16_t>((data_[cursor_] << 8) | data_[cursor_ + 1]);
}

const uint8_t* PayloadReader::next_record(std::size_t& size) {
    if (cursor_ + 2 > data_.size()) {
        throw RuntimeError("Invalid payload data: not enough data for parameter length.");
    }
    const std::size_t len = static_cast<std::size_t>((data_[cursor_] << 8) | data_[cursor_ + 1]);
    cursor_ += 2;
    // On truncated content the cursor jumps to the end, so has_more reports false after the failed
    // read. The length has already been stepped over at that point.
    if (cursor_ + len > data_.size()) {
        cursor_ = data_.size();
        throw RuntimeError("Invalid payload data: not enough data for parameter content.");
    }
    const uint8_t* const content = data_.data() + cursor_;
    cursor_ += len;
    size = len;
    return content;
}

Bytes PayloadReader::read_param_bytes() {
    std::size_t size = 0;
    const uint8_t* const content = next_record(size);
    // The content is copied out; the reader's view of the payload stays unchanged.
    return Bytes(content, content + size);
}

}  // namespace Quorvane
