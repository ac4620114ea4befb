// Feeds arbitrary bytes to the frame-header scanner the server runs on every
// connection's frames, whole and cut into pieces at points the input picks.
// Beyond "no crash, no over-read", checks that the pieces give the very
// headers the whole stream gives, and that both agree with a plain parse of
// the whole buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/frame_meter.hpp"
#include "net/frame_scanner.hpp"

using Quorvane::net::FrameHeader;
using Quorvane::net::FrameMeter;
using Quorvane::net::FrameScanner;

namespace {

bool same(const FrameHeader& a, const FrameHeader& b) {
    return a.opcode == b.opcode && a.fin == b.fin && a.length == b.length;
}

// The headers of `data` read as one buffer, with nothing carried over.
std::vector<FrameHeader> parse_whole(const uint8_t* data, std::size_t size) {
    std::vector<FrameHeader> out;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        FrameHeader h;
        h.opcode = data[pos] & 0x0F;
        h.fin = (data[pos] & 0x80) != 0;
        const bool masked = (data[pos + 1] & 0x80) != 0;
        const uint8_t length7 = data[pos + 1] & 0x7F;
        std::size_t at = pos + 2;
        const std::size_t extra = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        if (at + extra > size) break;
        h.length = extra == 0 ? length7 : 0;
        for (std::size_t i = 0; i < extra; ++i) h.length = (h.length << 8) | data[at + i];
        at += extra;
        if (masked) at += 4;
        if (at > size) break;
        out.push_back(h);
        if (h.length > size - at) break;
        pos = at + static_cast<std::size_t>(h.length);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece length (1 to 256 bytes, varied per piece).
    const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
    ++data;
    --size;

    std::vector<FrameHeader> whole;
    FrameScanner one;
    one.scan(data, size, [&](const FrameHeader& h) { whole.push_back(h); });

    std::vector<FrameHeader> pieces;
    FrameScanner split;
    FrameMeter meter;
    uint64_t counted = 0;
    meter.set_counter([&] { return ++counted < 1000; });
    std::size_t at = 0;
    for (std::size_t n = 0; at < size; ++n) {
        const std::size_t piece = std::min(size - at, 1 + (step * (n + 1)) % 257);
        split.scan(data + at, piece, [&](const FrameHeader& h) { pieces.push_back(h); });
        meter.consumed(data + at, piece);
        at += piece;
    }

    const std::vector<FrameHeader> reference = parse_whole(data, size);
    if (whole.size() != pieces.size() || whole.size() != reference.size() || one.frames() != whole.size() ||
        meter.frames() != whole.size()) {
        std::abort();
    }
    uint64_t expected_counted = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (!same(whole[i], pieces[i]) || !same(whole[i], reference[i])) std::abort();
        if (FrameMeter::counts(whole[i].opcode) && expected_counted < 1000) ++expected_counted;
    }
    if (counted != expected_counted || meter.counted() != expected_counted) std::abort();
    return 0;
}
