/*
 * Tests Stream from both sides: what its send function receives for write, end and cancel, how
 * failures in those calls become stderr lines instead of exceptions, and how peer events given to
 * deliver_data, deliver_end and deliver_cancel reach the handlers set on it. Each test builds a
 * RecordingStream, whose send function appends to a vector, so the exact Payloads and their
 * serialized bytes can be compared. The delivery tests also cover handlers that replace
 * themselves, send on their own stream, throw, or are swapped from another thread while events
 * arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.hpp"
#include "core_test_util.hpp"

using namespace Quorvane;
using coretest::CapturedStderr;

namespace {

// A stream whose send function records every payload it is given.
struct RecordingStream {
    // The send lambda captures this, so it appends into this object's vector; sent is declared
    // before stream and so is constructed first, ready before the Stream can call it.
    explicit RecordingStream(uint32_t id, std::optional<uint16_t> op_code = std::nullopt)
        : stream(std::make_shared<Stream>(
              id, [this](Payload p) { sent.push_back(std::move(p)); }, op_code)) {}

    // Every Payload handed to the send function, in call order.
    std::vector<Payload> sent;
    std::shared_ptr<Stream> stream;
};

}  // namespace

// ---- what the stream sends ----

TEST(StreamSending, WriteSendsDataMessageByteExactly) {
    RecordingStream s(2);
    s.stream->write(Bytes{'a', 'b', 'c'});
    ASSERT_EQ(s.sent.size(), 1u);
    // Comparing the full serialized bytes pins the op code, the encoding of id 2 and the framing
    // of the chunk all at once.
    EXPECT_EQ(s.sent[0].serialize(),
              (Bytes{0xFF, 0xFC, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x61, 0x62, 0x63}));
}

TEST(StreamSending, EmptyChunkIsAnEmptyRecord) {
    // An id with four distinct bytes makes their order in the encoding visible.
    RecordingStream s(0x01020304);
    s.stream->write(Bytes{});
    ASSERT_EQ(s.sent.size(), 1u);
    // An empty chunk is still sent as its own payload rather than skipped.
    EXPECT_EQ(s.sent[0].serialize(), (Bytes{0xFF, 0xFC, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00}));
}

TEST(StreamSending, EndAndCancelCarryOnlyTheId) {
    RecordingStream s(7);
    s.stream->end();
    s.stream->cancel();
    ASSERT_EQ(s.sent.size(), 2u);
    // end and cancel each send one payload holding only the id; the two differ only in op code.
    EXPECT_EQ(s.sent[0].serialize(), (Bytes{0xFF, 0xFB, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07}));
    EXPECT_EQ(s.sent[1].serialize(), (Bytes{0xFF, 0xFA, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07}));
}

// Calls are never checked against earlier ones: writing and ending after end and cancel still
// send, so any close-once rule is up to the caller.
TEST(StreamSending, KeepsNoOpenOrClosedState) {
    RecordingStream s(4);
    s.stream->end();
    s.stream->cancel();
    s.stream->write(Bytes{1});
    s.stream->end();
    ASSERT_EQ(s.sent.size(), 4u);
    EXPECT_EQ(s.sent[2].op_code, 0xFFFC);
    EXPECT_EQ(s.sent[3].op_code, 0xFFFB);
}

TEST(StreamSending, ReportsIdAndOpCode) {
    RecordingStream plain(10);
    RecordingStream tagged(11, uint16_t{0x0203});
    EXPECT_EQ(plain.stream->get_stream_id(), 10u);
    // Without an op code argument, get_op_code is empty rather than a default value.
    EXPECT_FALSE(plain.stream->get_op_code().has_value());
    EXPECT_EQ(tagged.stream->get_stream_id(), 11u);
    EXPECT_EQ(tagged.stream->get_op_code(), std::optional<uint16_t>(0x0203));
}

// ---- failures never propagate; each becomes one stderr line ----

TEST(StreamFailures, OversizeChunkSendsNothingAndReportsOneLine) {
    RecordingStream s(1);
    CapturedStderr err;
    // One byte over the limit: write catches the failure, sends nothing and writes a single line
    // to stderr.
    EXPECT_NO_THROW(s.stream->write(Bytes(65536, 0)));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(err.text(), "Stream::write failed: Parameter size exceeds maximum of 65535 bytes.\n");
}

TEST(StreamFailures, LargestChunkStillGoesOut) {
    RecordingStream s(1);
    // 65535 is the largest accepted size; the parameters then hold the chunk plus 8 more bytes.
    s.stream->write(Bytes(65535, 0xEE));
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].parameters.size(), 6u + 2u + 65535u);
}

TEST(StreamFailures, EmptySendFunctionIsReportedForEveryOperation) {
    // A default-constructed SendFn is empty, so each call fails with std::bad_function_call; the
    // expected text is taken from that exception so the test does not depend on the standard
    // library's wording.
    auto stream = std::make_shared<Stream>(3, Stream::SendFn{});
    const std::string reason = std::bad_function_call().what();
    CapturedStderr err;
    stream->write(Bytes{1, 2});
    stream->end();
    stream->cancel();
    // The failure repeats on every call; an earlier failure neither disables nor changes later
    // ones.
    stream->write(Bytes{});
    EXPECT_EQ(err.text(), "Stream::write failed: " + reason + "\n" + "Stream::end failed: " + reason + "\n" +
                              "Stream::cancel failed: " + reason + "\n" + "Stream::write failed: " + reason +
                              "\n");
}

TEST(StreamFailures, SendFunctionErrorsAreReportedWithTheirText) {
    struct Case {
        std::function<void()> thrower;
        std::string description;
    };
    // One library error, one standard exception and one thrown non-exception value; the int has no
    // text, so it is reported as "unknown error".
    const std::vector<Case> cases = {
        {[] { throw LogicError("Session not ready for sending data."); }, "Session not ready for sending data."},
        {[] { throw std::runtime_error("socket gone"); }, "socket gone"},
        {[] { throw 42; }, "unknown error"},
    };
    for (const auto& c : cases) {
        // The lambda captures c by reference; c lives for the whole iteration, which outlasts this
        // stream.
        auto stream = std::make_shared<Stream>(5, [&](Payload) { c.thrower(); });
        // A fresh capture per case limits the expected text to that case's three lines.
        CapturedStderr err;
        EXPECT_NO_THROW(stream->write(Bytes{9}));
        EXPECT_NO_THROW(stream->end());
        EXPECT_NO_THROW(stream->cancel());
        EXPECT_EQ(err.text(), "Stream::write failed: " + c.description + "\n" + "Stream::end failed: " +
                                  c.description + "\n" + "Stream::cancel failed: " + c.description + "\n");
    }
}

// ---- delivering the peer's events ----

TEST(StreamDelivery, EventsWithoutAHandlerAreDropped) {
    RecordingStream s(1);
    // Each deliver call returns false when its slot is empty, and delivering never sends anything
    // back.
    EXPECT_FALSE(s.stream->deliver_data(Bytes{1}));
    EXPECT_FALSE(s.stream->deliver_end());
    EXPECT_FALSE(s.stream->deliver_cancel());
    EXPECT_TRUE(s.sent.empty());
}

TEST(StreamDelivery, EachEventReachesItsOwnSlot) {
    RecordingStream s(1);
    std::vector<std::string> events;
    s.stream->set_data_handler([&](Bytes b) { events.push_back("data:" + std::string(b.begin(), b.end())); });
    s.stream->set_end_handler([&] { events.push_back("end"); });
    s.stream->set_cancel_handler([&] { events.push_back("cancel"); });

    // Each deliver returns true once a handler ran; end and cancel do not stop later data from
    // being delivered, and an empty chunk is delivered too.
    EXPECT_TRUE(s.stream->deliver_data(Bytes{'h', 'i'}));
    EXPECT_TRUE(s.stream->deliver_end());
    EXPECT_TRUE(s.stream->deliver_data(Bytes{}));
    EXPECT_TRUE(s.stream->deliver_cancel());
    EXPECT_EQ(events, (std::vector<std::string>{"data:hi", "end", "data:", "cancel"}));
}

TEST(StreamDelivery, SettingAgainReplacesAndEmptyClears) {
    RecordingStream s(1);
    int first = 0, second = 0;
    s.stream->set_end_handler([&] { ++first; });
    // The second set replaces the first, so only the second handler counts.
    s.stream->set_end_handler([&] { ++second; });
    s.stream->deliver_end();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    // Setting nullptr empties the slot, so the event is dropped again and the old handler is not
    // called.
    s.stream->set_end_handler(nullptr);
    EXPECT_FALSE(s.stream->deliver_end());
    EXPECT_EQ(second, 1);
}

TEST(StreamDelivery, HandlerMayReplaceItselfWhileRunning) {
    RecordingStream s(1);
    std::vector<std::string> seen;
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> probe_alive = probe;
    // The first handler replaces itself while running; if the stream released it at that moment,
    // the probe it captures would already be gone when it checks probe_alive.
    s.stream->set_data_handler([&, probe](Bytes) {
        s.stream->set_data_handler([&](Bytes) { seen.push_back("second"); });
        // The running handler's captures are still alive until it returns.
        seen.push_back(probe_alive.expired() ? "first-dead" : "first");
    });
    // From here the handler's copy is the only owner of the int, so probe_alive follows the first
    // handler's lifetime.
    probe.reset();
    s.stream->deliver_data(Bytes{});
    s.stream->deliver_data(Bytes{});
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    // Once the first handler has been replaced and has returned, its captures are freed.
    EXPECT_TRUE(probe_alive.expired());
}

TEST(StreamDelivery, HandlerMaySendOnItsOwnStream) {
    RecordingStream s(6);
    // Writing from inside a data handler goes straight out through the same stream while delivery
    // is still in progress.
    s.stream->set_data_handler([&](Bytes b) { s.stream->write(b); });
    s.stream->deliver_data(Bytes{0x42});
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0].serialize(), (Bytes{0xFF, 0xFC, 0x00, 0x04, 0, 0, 0, 6, 0x00, 0x01, 0x42}));
}

TEST(StreamDelivery, HandlerExceptionsReachTheEndpoint) {
    RecordingStream s(1);
    // Unlike send failures, exceptions from handlers are not caught: they leave deliver_data and
    // deliver_cancel to their caller.
    s.stream->set_data_handler([](Bytes) { throw std::runtime_error("bad chunk"); });
    s.stream->set_cancel_handler([] { throw RuntimeError("bad cancel"); });
    EXPECT_THROW(s.stream->deliver_data(Bytes{}), std::runtime_error);
    EXPECT_THROW(s.stream->deliver_cancel(), RuntimeError);
}

TEST(StreamDelivery, HandlersSetFromAnotherThreadWhileEventsArrive) {
    RecordingStream s(1);
    std::atomic<int> calls{0};
    s.stream->set_data_handler([&](Bytes) { ++calls; });
    constexpr int kDeliveries = 2000;
    // Replaces the data handler 2000 times while the main thread delivers 2000 events; a handler
    // is always set, so no delivery should find the slot empty.
    std::thread setter([&] {
        for (int i = 0; i < kDeliveries; ++i) s.stream->set_data_handler([&](Bytes) { ++calls; });
    });
    int delivered = 0;
    // Counts true returns; any delivery that found no handler would show as a shortfall here.
    for (int i = 0; i < kDeliveries; ++i) delivered += s.stream->deliver_data(Bytes{1}) ? 1 : 0;
    setter.join();
    // A handler is always installed, so every event reaches exactly one handler.
    EXPECT_EQ(delivered, kDeliveries);
    EXPECT_EQ(calls.load(), kDeliveries);
}
