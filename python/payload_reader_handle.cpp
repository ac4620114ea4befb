#include "python/payload_reader_handle.hpp"

#include <exception>

namespace Quorvane::python {

namespace {

void append_length(Bytes& out, std::size_t length) {
    out.push_back(static_cast<uint8_t>((length >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
}

// Re-encodes what `reader` has left. Whole records are copied as they are.
// A truncated tail cannot be read back byte for byte through the reader's
// interface, but its bytes are never observable either: all a caller can see
// is the declared length and the error. So the tail is rebuilt with the same
// declared length and the same number of (zero) bytes, which gives the same
// answers from has_more, peek_next_param_size and every read.
Bytes unread_tail(PayloadReader reader) {
    Bytes out;
    while (reader.has_more()) {
        const std::size_t start = reader.cursor();
        uint16_t declared = 0;
        try {
            declared = reader.peek_next_param_size();
        } catch (const std::exception&) {
            out.push_back(0);  // a single byte: too short even for a length
            break;
        }
        try {
            const Bytes value = reader.read_param_bytes();
            append_length(out, value.size());
            out.insert(out.end(), value.begin(), value.end());
        } catch (const std::exception&) {
            // The failed read moved the cursor to the end of the data.
            append_length(out, declared);
            out.resize(out.size() + (reader.cursor() - start - 2), 0);
            break;
        }
    }
    return out;
}

}  // namespace

PayloadReaderHandle::PayloadReaderHandle(const Payload& payload)
    : PayloadReaderHandle(std::make_unique<Payload>(payload)) {}

PayloadReaderHandle::PayloadReaderHandle(std::unique_ptr<Payload> owned)
    : payload_(std::move(owned)), reader_(*payload_) {}

PayloadReaderHandle PayloadReaderHandle::continuing(const PayloadReader& reader) {
    return PayloadReaderHandle(std::make_unique<Payload>(0, unread_tail(reader)));
}

}  // namespace Quorvane::python
