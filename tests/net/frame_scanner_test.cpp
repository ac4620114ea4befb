// The frame-header scanner and the pong slot on their own: headers of every
// length form, masked or not, read whole or split at every byte, and the
// slot's one waiting pong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/frame_meter.hpp"
#include "net/frame_scanner.hpp"
#include "net/pong_slot.hpp"

namespace Quorvane {
namespace {

using Bytes = std::vector<uint8_t>;

// One frame: header (7-, 16- or 64-bit length as the size asks), optional
// mask, and a payload of `size` bytes.
Bytes frame(uint8_t opcode, bool fin, std::size_t size, bool masked) {
    Bytes out;
    // The first byte holds the FIN bit (0x80) and the opcode.
    out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
    const uint8_t mask_bit = masked ? 0x80 : 0;
    // Sizes below 126 fit the 7-bit length; up to 65535 the marker 126 precedes a big-endian
    // 16-bit length; larger sizes use 127 and a big-endian 64-bit length.
    if (size < 126) {
        out.push_back(static_cast<uint8_t>(mask_bit | size));
    } else if (size <= 0xFFFF) {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    } else {
        out.push_back(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(uint64_t(size) >> shift));
    }
    // A masked frame carries a four-byte masking key after the length.
    if (masked) out.insert(out.end(), {0x81, 0x82, 0x83, 0x84});
    // Payload bytes that look like headers, which must be skipped as data.
    out.insert(out.end(), size, 0x89);
    return out;
}

std::vector<net::FrameHeader> scan_in_pieces(const Bytes& stream, std::size_t piece) {
    net::FrameScanner scanner;
    std::vector<net::FrameHeader> seen;
    // The stream is fed in `piece`-byte slices, the last one possibly shorter, so headers split at
    // any byte.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        scanner.scan(stream.data() + at, n, [&](const net::FrameHeader& h) { seen.push_back(h); });
    }
    // Every payload in the stream is complete, so the scanner must end between frames, and its
    // frame count must match the callbacks.
    EXPECT_TRUE(scanner.at_frame_boundary());
    EXPECT_EQ(scanner.frames(), seen.size());
    return seen;
}

TEST(FrameScanner, ReportsEveryHeaderHoweverTheStreamIsSplit) {
    struct Case {
        uint8_t opcode;
        bool fin;
        std::size_t size;
        bool masked;
    };
    // The sizes cross both length borders (125/126 and 65535/65536) and include empty payloads,
    // masked and unmasked frames, and control frames.
    const Case cases[] = {
        {0x9, true, 0, true},        {0xA, true, 125, true},     {0x2, false, 126, true},
        {0x0, false, 0, true},       {0x0, true, 65535, false},  {0x1, true, 65536, true},
        {0x8, true, 2, false},       {0x2, true, 70000, false},  {0x0, false, 1, true},
    };
    Bytes stream;
    for (const Case& c : cases) {
        const Bytes f = frame(c.opcode, c.fin, c.size, c.masked);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Slices of 1 split every header at every byte; the full size scans it in one call.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(4096),
                              stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // The same headers must come out in order whatever the slice size.
        const std::vector<net::FrameHeader> seen = scan_in_pieces(stream, piece);
        ASSERT_EQ(seen.size(), std::size(cases));
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].opcode, cases[i].opcode);
            EXPECT_EQ(seen[i].fin, cases[i].fin);
            EXPECT_EQ(seen[i].length, cases[i].size);
        }
    }
}

TEST(FrameScanner, AHeaderIsReportedOnlyOnceComplete) {
    // The header is 6 bytes (2 plus the 4-byte mask), so 5 bytes are one short.
    const Bytes f = frame(0x9, true, 3, true);  // 2 + 4 mask bytes, then payload
    net::FrameScanner scanner;
    int seen = 0;
    scanner.scan(f.data(), 5, [&](const net::FrameHeader&) { ++seen; });
    EXPECT_EQ(seen, 0);
    // The sixth byte completes the header, which is reported once.
    scanner.scan(f.data() + 5, 1, [&](const net::FrameHeader&) { ++seen; });
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(scanner.at_frame_boundary());  // the payload is still to come
}

TEST(FrameMeter, CountsPingsPongsAndContinuationsOnly) {
    Bytes stream;
    for (const Bytes& f : {frame(0x2, false, 10, true), frame(0x0, false, 0, true), frame(0x9, true, 4, true),
                           frame(0x0, true, 5, true), frame(0xA, true, 0, true), frame(0x8, true, 2, true),
                           frame(0x1, true, 3, true)}) {
        stream.insert(stream.end(), f.begin(), f.end());
    }
    net::FrameMeter meter;
    int told = 0;
    // Of the seven frames, a continuation, a ping and a continuation reach the counter in turn;
    // the third call returns false, so the pong after it is not passed on.
    meter.set_counter([&] { return ++told < 3; });  // refuses the third
    meter.consumed(stream.data(), stream.size());
    // All seven frames are still seen, and counted() matches the three counter calls.
    EXPECT_EQ(meter.frames(), 7u);
    EXPECT_EQ(told, 3) << "nothing is counted once the counter refused";
    EXPECT_EQ(meter.counted(), 3u);
}

TEST(FrameBucket, AllowsTheBurstThenTheRate) {
    net::FrameBucket bucket;
    // From the checks below: a rate of 10 per second and a burst of 20, with take given a time in
    // microseconds.
    bucket.configure(10, 20);
    int taken = 0;
    while (taken < 100 && bucket.take(1000)) ++taken;
    EXPECT_EQ(taken, 20);
    EXPECT_FALSE(bucket.take(1000 + 50000));   // 0.5 tokens earned
    // 150000 microseconds at 10 per second earns 1.5 tokens, enough for one more.
    EXPECT_TRUE(bucket.take(1000 + 150000));   // 1.5
    net::FrameBucket unlimited;
    // Zeros mean no limit, so every take succeeds.
    unlimited.configure(0, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.take(1));
}

TEST(PongSlot, OnePongWaitsAndTheLatestPingIsAnsweredNext) {
    net::PongSlot slot;
    // A ping with no pong waiting is answered immediately.
    EXPECT_TRUE(slot.ping("a"));   // nothing waits: sent now
    EXPECT_FALSE(slot.ping("b"));  // kept
    EXPECT_FALSE(slot.ping("c"));  // replaces b
    EXPECT_TRUE(slot.waiting());
    // Once the first pong is written, the kept ping "c" is returned to be answered next.
    EXPECT_EQ(slot.written(), std::optional<std::string>("c"));
    EXPECT_TRUE(slot.waiting());  // c's pong now waits
    // Writing c's pong leaves nothing kept, so written() returns nothing and the slot is empty.
    EXPECT_EQ(slot.written(), std::nullopt);
    EXPECT_FALSE(slot.waiting());
    // The empty slot answers the next ping immediately again.
    EXPECT_TRUE(slot.ping("d"));
}

}  // namespace
}  // namespace Quorvane
