#pragma once
// The one way the library writes a diagnostic line (a failed handler, an
// undecryptable packet, a refused handshake, a configuration warning, the
// WebSocket library's own errors, ...).
//
// Every line goes to the current sink. The default sink writes the line to
// std::cerr followed by a newline and flushes it, in one write, so lines from
// different threads never interleave. An application may install its own
// sink to route the lines elsewhere (a log file, a logging framework).
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace Quorvane {

// Receives one line, without its newline. Called from whichever thread wrote
// the line (caller threads and the endpoints' own threads, possibly several at
// once), with no library lock held, so it may take its own locks, but it must
// not throw; an exception from it is swallowed.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes `prefix` followed by `text` as one line to the current sink.
void log_line(std::string_view prefix, std::string_view text = {});

// Sends every later line to `sink`; an empty function restores the default
// (standard error). Returns the sink it replaces (empty for the default), so a
// caller can put it back. Thread-safe; a line being written while the sink is
// replaced may still reach the previous sink.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

// What the default sink does with a line: writes it and a newline to
// standard error in one write. For sinks that fall back to it.
void write_diagnostic_to_stderr(std::string_view line);

// A std::ostream whose every completed line ("...\n") goes through log_line,
// for code that reports through a stream (the WebSocket library's loggers).
// One writer at a time: give each writer its own stream. Text left without a
// newline is written as a line when the stream is destroyed.
class DiagnosticStream : public std::ostream {
public:
    DiagnosticStream();
    ~DiagnosticStream() override;

    DiagnosticStream(const DiagnosticStream&) = delete;
    DiagnosticStream& operator=(const DiagnosticStream&) = delete;

private:
    class LineBuffer : public std::streambuf {
    public:
        void emit_rest();

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* data, std::streamsize size) override;

    private:
        std::string line_;
    };

    LineBuffer buffer_;
};

}  // namespace Quorvane
