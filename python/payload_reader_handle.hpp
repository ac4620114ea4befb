#pragma once
// The object behind Python's PayloadReader. The library reader only refers to
// the bytes it walks; a Python reader can outlive any Payload it was made
// from (a temporary, or the request payload an endpoint hands to a handler
// for the duration of one call), so this handle owns its own copy of the
// bytes and reads those.
#include <memory>

#include "core/payload.hpp"

namespace Quorvane::python {

class PayloadReaderHandle {
public:
    // Reads a private copy of `payload`, from its first record.
    explicit PayloadReaderHandle(const Payload& payload);

    // Continues where `reader` stands: a reader over the records `reader` has
    // not consumed yet. Reading it gives the same values and the same errors
    // as reading `reader` would, without referring to `reader`'s bytes.
    static PayloadReaderHandle continuing(const PayloadReader& reader);

    PayloadReader& reader() { return reader_; }

private:
    explicit PayloadReaderHandle(std::unique_ptr<Payload> owned);

    std::unique_ptr<Payload> payload_;  // heap-held so the reader's reference survives moves
    PayloadReader reader_;
};

}  // namespace Quorvane::python
