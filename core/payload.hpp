#pragma once
// The application message: a 16-bit operation code followed by a flat run of
// length-prefixed parameter records, plus the typed builder and reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/exceptions.hpp"

namespace Quorvane {

using Bytes = std::vector<uint8_t>;

// Largest value one parameter record can frame (its length is 16 bits).
constexpr std::size_t MAX_PARAM_SIZE = 65535;

struct Payload {
    uint16_t op_code = 0;
    Bytes parameters;

    Payload() = default;
    Payload(uint16_t op, Bytes params) : op_code(op), parameters(std::move(params)) {}

    // Big-endian op code followed by the parameter bytes verbatim.
    Bytes serialize() const;
    // Copies everything after the op code; the record framing is not checked here.
    static Payload deserialize(const Bytes& data);
    static Payload deserialize(const uint8_t* data, std::size_t size);
    // Takes over `data` as the parameter buffer (the two op-code bytes are
    // moved off its front), so decoding allocates nothing.
    static Payload deserialize(Bytes&& data);

    bool operator==(const Payload& other) const {
        return op_code == other.op_code && parameters == other.parameters;
    }
    bool operator!=(const Payload& other) const { return !(*this == other); }
};

class PayloadBuilder {
public:
    explicit PayloadBuilder(uint16_t op_code) : op_code_(op_code) {}

    PayloadBuilder& add_param(const Bytes& value);
    PayloadBuilder& add_param(const std::string& value);
    PayloadBuilder& add_param(const char* value);
    PayloadBuilder& add_param(bool value);
    PayloadBuilder& add_param(uint8_t value);
    PayloadBuilder& add_param(int8_t value);
    PayloadBuilder& add_param(int16_t value);
    PayloadBuilder& add_param(uint16_t value);
    PayloadBuilder& add_param(int32_t value);
    PayloadBuilder& add_param(uint32_t value);
    PayloadBuilder& add_param(int64_t value);
    PayloadBuilder& add_param(uint64_t value);
    PayloadBuilder& add_param(float value);
    PayloadBuilder& add_param(double value);

    // Adds `payload`'s wire form (op code, then its parameters) as one
    // record: the same bytes as add_param(payload.serialize()), without the
    // intermediate buffer.
    PayloadBuilder& add_payload(const Payload& payload);

    // Hands over the accumulated parameters; the builder keeps its op code
    // and starts again from an empty parameter list.
    Payload build();

    // Makes room for `bytes` more bytes of records (each record is its
    // content plus a 2-byte length), so building grows the buffer only once.
    PayloadBuilder& reserve(std::size_t bytes);

private:
    PayloadBuilder& add_raw(const uint8_t* data, std::size_t size);
    // A record's 2-byte length; throws if the content is too long for it.
    void add_length(std::size_t size);
    template <typename T>
    PayloadBuilder& add_big_endian(T value);

    uint16_t op_code_;
    Bytes params_;
};

class PayloadReader {
public:
    // The reader refers to payload.parameters: the payload must outlive the
    // reader and stay unmodified while it is read.
    explicit PayloadReader(const Payload& payload) : data_(payload.parameters) {}
    // A temporary payload would be gone before the first read.
    explicit PayloadReader(const Payload&&) = delete;

    bool has_more() const { return cursor_ < data_.size(); }
    std::size_t cursor() const { return cursor_; }
    uint16_t peek_next_param_size() const;
    Bytes read_param_bytes();

    template <typename T>
    T read_param();

private:
    // Checks and steps over the next record; returns where its content
    // starts and its size. Same errors and cursor moves as read_param_bytes.
    const uint8_t* next_record(std::size_t& size);

    const Bytes& data_;
    std::size_t cursor_ = 0;
};

namespace detail {
[[noreturn]] void throw_param_size_mismatch();
}

template <typename T>
T PayloadReader::read_param() {
    static_assert(std::is_arithmetic<T>::value, "read_param reads fixed-width kinds only");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                  "read_param reads 1-, 2-, 4- or 8-byte kinds only");
    static_assert(!std::is_floating_point<T>::value || sizeof(T) == 4 || sizeof(T) == 8,
                  "read_param reads float and double only");
    // Read in place: a fixed-width value needs no buffer of its own.
    std::size_t size = 0;
    const uint8_t* const bytes = next_record(size);
    if (size != sizeof(T)) {
        detail::throw_param_size_mismatch();
    }
    if constexpr (std::is_same<T, bool>::value) {
        return (bytes[0] & 0x01) != 0;
    } else if constexpr (std::is_floating_point<T>::value) {
        // Floats travel as little-endian IEEE bit patterns.
        using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        U bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bits |= static_cast<U>(bytes[i]) << (8 * i);
        }
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    } else {
        using U = std::make_unsigned_t<T>;
        U bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bits = static_cast<U>((static_cast<uint64_t>(bits) << 8) | bytes[i]);
        }
        return static_cast<T>(bits);
    }
}

}  // namespace Quorvane
