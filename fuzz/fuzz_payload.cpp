// Parses arbitrary bytes as a payload and reads every record with each
// parameter kind, checking that the reader never over-reads and that a
// payload survives a serialise/parse round trip unchanged.
#include <cstdint>
#include <cstdlib>

#include "core/payload.hpp"

using namespace Quorvane;

namespace {

template <typename T>
void try_read(const Payload& p, std::size_t skip) {
    PayloadReader reader(p);
    try {
        for (std::size_t i = 0; i < skip && reader.has_more(); ++i) reader.read_param_bytes();
        while (reader.has_more()) {
            const std::size_t before = reader.cursor();
            try {
                (void)reader.read_param<T>();
            } catch (const RuntimeError&) {
                // A failed read must still leave the cursor inside the data.
                if (reader.cursor() > p.parameters.size() || reader.cursor() < before) std::abort();
                if (reader.cursor() == before) return;  // length prefix missing: nothing consumed
            }
        }
    } catch (const RuntimeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Payload p;
    try {
        p = Payload::deserialize(data, size);
    } catch (const RuntimeError&) {
        if (size >= 2) std::abort();
        return 0;
    }
    if (p.serialize() != Bytes(data, data + size)) std::abort();

    // Walk with peek + read_param_bytes, choosing the kind from the length
    // the way a reader that does not know the layout would.
    PayloadReader reader(p);
    std::size_t walked = 0;
    try {
        while (reader.has_more()) {
            const uint16_t len = reader.peek_next_param_size();
            switch (len) {
                case 1: (void)reader.read_param<uint8_t>(); break;
                case 2: (void)reader.read_param<int16_t>(); break;
                case 4: (void)reader.read_param<float>(); break;
                case 8: (void)reader.read_param<double>(); break;
                default: {
                    const Bytes b = reader.read_param_bytes();
                    if (b.size() != len) std::abort();
                }
            }
            walked += 2u + len;
            if (reader.cursor() != walked) std::abort();
        }
    } catch (const RuntimeError&) {
        if (reader.cursor() > p.parameters.size()) std::abort();
    }

    const std::size_t skip = size ? data[0] % 3 : 0;
    try_read<bool>(p, skip);
    try_read<uint32_t>(p, skip);
    try_read<int64_t>(p, skip);

    // Rebuilding the records that parsed gives back the same bytes.
    PayloadReader again(p);
    PayloadBuilder builder(p.op_code);
    try {
        while (again.has_more()) builder.add_param(again.read_param_bytes());
        const Payload rebuilt = builder.build();
        if (rebuilt != p) std::abort();
    } catch (const RuntimeError&) {
    }
    return 0;
}
