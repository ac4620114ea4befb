#pragma once
// The one way the library writes a diagnostic line (a failed handler, an
// undecryptable packet, a refused handshake, a configuration warning, the
// WebSocket library's own errors, ...).
//
// Every line goes to the current sink. The default sink writes the line to
// std::cerr followed by a newline and flushes it, in one write, so lines from
// different threads never interleave. An application may install its own
// sink to route the lines elsewhere (a log file, a logging framework).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    using LineFn = std::function<void(std::string_view line)>;

    DiagnosticStream();
    // Hands every completed line to `on_line` instead of log_line.
    explicit DiagnosticStream(LineFn on_line);
    ~DiagnosticStream() override;

    DiagnosticStream(const DiagnosticStream&) = delete;
    DiagnosticStream& operator=(const DiagnosticStream&) = delete;

private:
    class LineBuffer : public std::streambuf {
    public:
        explicit LineBuffer(LineFn on_line) : on_line_(std::move(on_line)) {}
        void emit_rest();

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* data, std::streamsize size) override;

    private:
        void emit();

        LineFn on_line_;
        std::string line_;
    };

    LineBuffer buffer_;
};

// Bounds the lines each source (a peer's address, say) may write: `burst`
// at once, then one a second. The line that spends a source's budget is
// followed by "<prefix> Too many diagnostics from <source>; dropping more for
// a while", and the next line it may write again is preceded by "<prefix>
// Dropped <n> diagnostics from <source>". Sources that write nothing for a
// while are forgotten (their count of dropped lines written first), so a
// flood from many addresses costs bounded memory: past `max_sources` the
// newcomers share one budget under the source "other addresses".
// Thread-safe.
class LineBudget {
public:
    explicit LineBudget(std::string prefix, int burst = 10, std::size_t max_sources = 4096);

    // Writes `line` through log_line if `source` has budget left.
    void write(const std::string& source, std::string_view line);
    // Sources tracked now; shows what forgetting frees.
    std::size_t sources() const;

private:
    struct Source {
        int tokens = 0;
        int64_t refill_ms = 0;
        uint64_t dropped = 0;
    };
    static int64_t now_ms();
    // Forgets the sources whose budget is full again; under mutex_.
    void forget_quiet(int64_t now, std::vector<std::string>& summaries);
    std::string summary(const std::string& source, uint64_t dropped) const;

    const std::string prefix_;
    const int burst_;
    const std::size_t max_sources_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Source> sources_;
};

}  // namespace Quorvane
