// A stream reader that pauses its connection (Stream::pause_reading), on the
// server and on the client: nothing more of the peer's is handled until
// every pausing stream resumes, then everything arrives in order, and the
// pause is no reason for the idle limit to close the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/bounded_wait.hpp"
#include "end_to_end_fixture.hpp"

namespace Quorvane {
namespace {

using e2e::EndToEnd;
using e2e::Mailbox;
using e2e::TestClient;

constexpr uint16_t STREAM_OP = 0x0B01;
constexpr uint16_t NOTE_OP = 0x0B02;
// How long "nothing arrives" is watched for.
constexpr std::chrono::milliseconds QUIET(300);

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One side reads, the other writes; the reading side records what it
// handles into `events`, and the streams it was given into `streams`.
struct PauseRig {
    Mailbox<std::string> events;
    Mailbox<std::shared_ptr<Stream>> streams;
    std::function<void(const std::shared_ptr<Stream>&)> on_start;  // before anything is recorded
    std::function<void(const std::shared_ptr<Stream>&, const std::string&)> on_data;  // likewise

    std::unique_ptr<EndToEnd> e;
    std::unique_ptr<TestClient> client;
    std::optional<net::connection_hdl> hdl;
    bool server_reads = true;

    void opened(const std::shared_ptr<Stream>& stream) {
        if (on_start) on_start(stream);
        streams.put(stream);
        const std::string id = std::to_string(stream->get_stream_id());
        events.put("start:" + id);
        std::weak_ptr<Stream> weak = stream;
        stream->set_data_handler([this, weak, id](Bytes data) {
            const std::string text = text_of(data);
            if (auto s = weak.lock()) {
                if (on_data) on_data(s, text);
            }
            events.put(id + ":" + text);
        });
        stream->set_end_handler([this, id] { events.put("end:" + id); });
        stream->set_cancel_handler([this, id] { events.put("cancel:" + id); });
    }

    bool start(bool server_reads_in, Config server_config = Config::with_defaults(),
               Config client_config = Config::with_defaults()) {
        server_reads = server_reads_in;
        e = std::make_unique<EndToEnd>(std::move(server_config));
        client = std::make_unique<TestClient>(std::nullopt, std::move(client_config));
        if (server_reads) {
            e->server()->register_anon_stream_handler(STREAM_OP, [this](std::shared_ptr<Stream> s) { opened(s); });
            e->server()->register_anon_op_handler(NOTE_OP, [this](net::connection_hdl, Payload) {
                events.put("note");
            });
        } else {
            client->client->register_stream_handler(STREAM_OP, [this](std::shared_ptr<Stream> s) { opened(s); });
            client->client->register_op_handler(NOTE_OP, [this](Payload) { events.put("note"); });
        }
        if (!e->start()) return false;
        hdl = e->join(*client);
        return hdl.has_value();
    }

    // The writing side's operations.
    std::shared_ptr<Stream> open_stream() {
        return server_reads ? client->client->start_stream(STREAM_OP) : e->server()->start_stream(*hdl, STREAM_OP);
    }
    void note() {
        if (server_reads) {
            client->client->send(Payload(NOTE_OP, {}));
        } else {
            e->server()->send(*hdl, Payload(NOTE_OP, {}));
        }
    }

    void stop() {
        client->client->disconnect();
        client.reset();
        e.reset();
    }
};

std::string side(bool server_reads) { return server_reads ? "server reads" : "client reads"; }

TEST(StreamReadingPause, NothingMoreIsHandledUntilTheReaderResumesThenAllArrivesInOrder) {
    for (const bool server_reads : {true, false}) {
        SCOPED_TRACE(side(server_reads));
        // A short idle limit and quick keepalive pings on the reading side,
        // which a paused connection must not run into: the peer is not
        // silent, only not read.
        Config reader_config = Config::with_defaults();
        reader_config.keepalive.enabled = true;
        reader_config.keepalive.ping_interval_ms = 40;
        reader_config.keepalive.pong_timeout_ms = 40;
        if (server_reads) {
            reader_config.timeouts.idle_ms = 150;
            reader_config.timeouts.check_interval_ms = 30;
        }
        PauseRig rig;
        rig.on_data = [](const std::shared_ptr<Stream>& s, const std::string& text) {
            if (text == "0") s->pause_reading();
        };
        ASSERT_TRUE(server_reads ? rig.start(true, reader_config) : rig.start(false, Config::with_defaults(), reader_config));

        std::shared_ptr<Stream> writer = rig.open_stream();
        const std::string id = std::to_string(writer->get_stream_id());
        constexpr int CHUNKS = 40;
        for (int i = 0; i < CHUNKS; ++i) writer->write(bytes_of(std::to_string(i)));
        writer->end();
        rig.note();

        EXPECT_EQ(rig.events.take(), "start:" + id);
        EXPECT_EQ(rig.events.take(), id + ":0");
        std::optional<std::shared_ptr<Stream>> reader = rig.streams.take();
        ASSERT_TRUE(reader);
        EXPECT_TRUE((*reader)->is_reading_paused());
        EXPECT_EQ(rig.events.take(QUIET), std::nullopt) << "handled while paused";
        EXPECT_EQ(rig.client->disconnected.take(QUIET), std::nullopt)
            << "closed while paused: " << rig.client->client->get_close_reason();

        (*reader)->resume_reading();
        EXPECT_FALSE((*reader)->is_reading_paused());
        for (int i = 1; i < CHUNKS; ++i) {
            ASSERT_EQ(rig.events.take(), id + ":" + std::to_string(i));
        }
        EXPECT_EQ(rig.events.take(), "end:" + id);
        EXPECT_EQ(rig.events.take(), std::optional<std::string>("note"));
        rig.stop();
    }
}

TEST(StreamReadingPause, ReadingResumesOnlyOnceEveryPausingStreamResumes) {
    for (const bool server_reads : {true, false}) {
        SCOPED_TRACE(side(server_reads));
        PauseRig rig;
        // Every stream pauses the connection as it starts.
        rig.on_start = [](const std::shared_ptr<Stream>& s) { s->pause_reading(); };
        ASSERT_TRUE(rig.start(server_reads));

        std::shared_ptr<Stream> a = rig.open_stream();
        a->write(bytes_of("a1"));
        std::shared_ptr<Stream> b = rig.open_stream();
        b->write(bytes_of("b1"));
        rig.note();
        const std::string a_id = std::to_string(a->get_stream_id());
        const std::string b_id = std::to_string(b->get_stream_id());

        EXPECT_EQ(rig.events.take(), "start:" + a_id);
        const std::optional<std::shared_ptr<Stream>> read_a = rig.streams.take();
        ASSERT_TRUE(read_a);
        EXPECT_EQ(rig.events.take(QUIET), std::nullopt);

        // A lets go: its chunk and B's start arrive, and B pauses.
        (*read_a)->resume_reading();
        EXPECT_EQ(rig.events.take(), a_id + ":a1");
        EXPECT_EQ(rig.events.take(), "start:" + b_id);
        const std::optional<std::shared_ptr<Stream>> read_b = rig.streams.take();
        ASSERT_TRUE(read_b);

        // Both hold a pause now; B letting go alone is not enough.
        (*read_a)->pause_reading();
        (*read_b)->resume_reading();
        EXPECT_EQ(rig.events.take(QUIET), std::nullopt) << "resumed while another stream holds a pause";

        (*read_a)->resume_reading();
        EXPECT_EQ(rig.events.take(), b_id + ":b1");
        EXPECT_EQ(rig.events.take(), std::optional<std::string>("note"));
        rig.stop();
    }
}

TEST(StreamReadingPause, CancellingAPausedStreamReleasesItsPause) {
    for (const bool server_reads : {true, false}) {
        SCOPED_TRACE(side(server_reads));
        PauseRig rig;
        rig.on_data = [](const std::shared_ptr<Stream>& s, const std::string& text) {
            if (text == "x") s->pause_reading();
        };
        ASSERT_TRUE(rig.start(server_reads));

        std::shared_ptr<Stream> writer = rig.open_stream();
        Mailbox<int> writer_cancelled;
        writer->set_cancel_handler([&writer_cancelled] { writer_cancelled.put(1); });
        const std::string id = std::to_string(writer->get_stream_id());
        writer->write(bytes_of("x"));
        writer->write(bytes_of("y"));
        rig.note();

        EXPECT_EQ(rig.events.take(), "start:" + id);
        EXPECT_EQ(rig.events.take(), id + ":x");
        const std::optional<std::shared_ptr<Stream>> reader = rig.streams.take();
        ASSERT_TRUE(reader);
        EXPECT_EQ(rig.events.take(QUIET), std::nullopt);

        // The reader gives up: its pause goes with the stream, and what was
        // held behind it arrives.
        (*reader)->cancel();
        EXPECT_FALSE((*reader)->is_reading_paused());
        EXPECT_EQ(rig.events.take(), id + ":y");
        EXPECT_EQ(rig.events.take(), std::optional<std::string>("note"));
        EXPECT_TRUE(writer_cancelled.take());
        rig.stop();
        writer->set_cancel_handler({});
    }
}

TEST(StreamReadingPause, TheClientPausesWhileReadingTheAnswersOnItsOwnStream) {
    EndToEnd e;
    // The client's connection on the server; set by this thread, read by
    // the server's.
    std::mutex hdl_mutex;
    std::optional<net::connection_hdl> hdl;
    // The server answers the client's first chunk with three chunks and a
    // payload behind them.
    e.server()->register_anon_stream_handler(STREAM_OP, [&](std::shared_ptr<Stream> s) {
        std::weak_ptr<Stream> weak = s;
        s->set_data_handler([&, weak](Bytes) {
            if (auto stream = weak.lock()) {
                for (const char* text : {"a", "b", "c"}) stream->write(bytes_of(text));
            }
            std::lock_guard<std::mutex> lock(hdl_mutex);
            e.server()->send(*hdl, Payload(NOTE_OP, {}));
        });
    });
    ASSERT_TRUE(e.start());
    TestClient client;
    Mailbox<std::string> events;
    client.client->register_op_handler(NOTE_OP, [&events](Payload) { events.put("note"); });
    {
        std::lock_guard<std::mutex> lock(hdl_mutex);
        hdl = e.join(client);
        ASSERT_TRUE(hdl);
    }

    std::shared_ptr<Stream> stream = client.client->start_stream(STREAM_OP);
    std::weak_ptr<Stream> weak = stream;
    stream->set_data_handler([&events, weak](Bytes data) {
        const std::string text = text_of(data);
        if (text == "a") {
            if (auto s = weak.lock()) s->pause_reading();
        }
        events.put(text);
    });
    stream->write(bytes_of("go"));

    EXPECT_EQ(events.take(), std::optional<std::string>("a"));
    EXPECT_EQ(events.take(QUIET), std::nullopt);
    stream->resume_reading();
    for (const char* expected : {"b", "c", "note"}) {
        EXPECT_EQ(events.take(), std::optional<std::string>(expected));
    }
    client.client->disconnect();
    stream->set_data_handler({});
}

TEST(StreamReadingPause, EndpointsStillShutDownWhileAReaderHoldsThePause) {
    // Nothing is read while paused, so a close only shows once the
    // endpoints' own time limits end the connection: the client's
    // disconnect and the server's stop must not wait for the reader.
    for (const bool server_reads : {true, false}) {
        for (const bool server_stops : {true, false}) {
            SCOPED_TRACE(side(server_reads) + (server_stops ? ", server stops" : ", client disconnects"));
            PauseRig rig;
            rig.on_start = [](const std::shared_ptr<Stream>& s) { s->pause_reading(); };
            ASSERT_TRUE(rig.start(server_reads));
            std::shared_ptr<Stream> writer = rig.open_stream();
            writer->write(bytes_of("held"));
            ASSERT_TRUE(rig.streams.take());
            bounded::finishes_within("ending a paused connection", [&] {
                if (server_stops) {
                    rig.e->server()->stop();
                } else {
                    rig.client->client->disconnect();
                }
                rig.stop();
            });
        }
    }
}

}  // namespace
}  // namespace Quorvane
