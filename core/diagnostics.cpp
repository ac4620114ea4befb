/*
 * Routes every diagnostic line through one replaceable sink and offers two ways of producing
 * lines. log_line copies the current sink out of a never-freed, mutex-guarded slot and calls it
 * with no lock held, while set_diagnostic_sink swaps the slot's shared pointer. DiagnosticStream
 * cuts stream output into lines for a callback, log_line by default. LineBudget rate-limits lines
 * per source with a token bucket, then hands them and its own notices to log_line.
 */
#include "core/diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

namespace Quorvane {

namespace {

using SharedSink = std::shared_ptr<const DiagnosticSink>;

// The installed sink, or null for standard error. Never destroyed, so threads
// still writing while the program's statics are torn down find it intact.
struct SinkSlot {
    std::mutex mutex;
    SharedSink sink;
};

SinkSlot& slot() {
    // The function-local static is initialised once, even when first calls race; the object is
    // never deleted.
    static SinkSlot* const instance = new SinkSlot;
    return *instance;
}

}  // namespace

void write_diagnostic_to_stderr(std::string_view line) {
    // One write per line: std::cerr is unbuffered, so writing the parts
    // separately could interleave them with another thread's line.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

void log_line(std::string_view prefix, std::string_view text) {
    SharedSink sink;
    {
        SinkSlot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copying the shared pointer under the lock keeps this sink alive for the call even if it
        // is replaced meanwhile. Calling it after the lock is released lets the sink log or
        // replace the sink without deadlock.
        sink = s.sink;
    }
    std::string line;
    line.reserve(prefix.size() + text.size());
    line.append(prefix);
    line.append(text);
    try {
        if (sink) {
            (*sink)(line);
        } else {
            write_diagnostic_to_stderr(line);
        }
    } catch (...) {
        // Reporting a problem must never become one.
    }
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
    SharedSink next;
    if (sink) next = std::make_shared<const DiagnosticSink>(std::move(sink));
    {
        SinkSlot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.sink.swap(next);
    }
    // `next` now holds the replaced sink. It is copied out rather than
    // released here: a line being written may still be using it.
    return next ? *next : DiagnosticSink();
}

DiagnosticStream::DiagnosticStream()
    : DiagnosticStream([](std::string_view line) { log_line(line); }) {}

// The base gets no buffer because buffer_, a member, is built only after the base; rdbuf attaches
// it once it exists.
DiagnosticStream::DiagnosticStream(LineFn on_line) : std::ostream(nullptr), buffer_(std::move(on_line)) {
    rdbuf(&buffer_);
}

DiagnosticStream::~DiagnosticStream() { buffer_.emit_rest(); }

void DiagnosticStream::LineBuffer::emit() {
    try {
        on_line_(line_);
    } catch (...) {
        // Reporting a problem must never become one.
    }
    // The line is cleared even when the callback throws, so a failing sink does not make the text
    // repeat in front of the next line.
    line_.clear();
}

void DiagnosticStream::LineBuffer::emit_rest() {
    if (!line_.empty()) emit();
}

DiagnosticStream::LineBuffer::int_type DiagnosticStream::LineBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    if (c == '\n') {
        emit();
    } else {
        line_.push_back(c);
    }
    return ch;
}

std::streamsize DiagnosticStream::LineBuffer::xsputn(const char* data, std::streamsize size) {
    std::string_view rest(data, static_cast<std::size_t>(size));
    // Each newline ends the pending line: "a\nb" emits any earlier partial text plus "a", and
    // keeps "b" for later. The whole size is always reported as written.
    for (std::size_t newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
        line_.append(rest.substr(0, newline));
        emit();
        rest.remove_prefix(newline + 1);
    }
    line_.append(rest);
    return size;
}

LineBudget::LineBudget(std::string prefix, int burst, std::size_t max_sources)
    : prefix_(std::move(prefix)), burst_(std::max(burst, 1)), max_sources_(std::max<std::size_t>(max_sources, 1)) {}

int64_t LineBudget::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string LineBudget::summary(const std::string& source, uint64_t dropped) const {
    return prefix_ + " Dropped " + std::to_string(dropped) + " diagnostics from " + source;
}

void LineBudget::forget_quiet(int64_t now, std::vector<std::string>& summaries) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        const Source& s = it->second;
        // A source is quiet when its tokens plus the whole seconds since refill reach burst. With
        // burst 10, 3 tokens and 7.5 s elapsed, 3 + 7 = 10, so it is erased after its dropped
        // count, if any, is queued.
        if (s.tokens + (now - s.refill_ms) / 1000 >= burst_) {
            if (s.dropped != 0) summaries.push_back(summary(it->first, s.dropped));
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
}

void LineBudget::write(const std::string& source, std::string_view line) {
    static const std::string others = "other addresses";
    std::vector<std::string> before;
    bool spent = false;
    std::string name = source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = now_ms();
        auto it = sources_.find(name);
        if (it == sources_.end()) {
            // A newcomer first tries to make room by forgetting quiet sources; only if the map is
            // still full does it join the shared "other addresses" entry.
            if (sources_.size() >= max_sources_) forget_quiet(now, before);
            if (sources_.size() >= max_sources_) name = others;
            it = sources_.try_emplace(name, Source{burst_, now, 0}).first;
        }
        Source& s = it->second;
        // One more line for each second since the budget was last refilled.
        const int64_t earned = (now - s.refill_ms) / 1000;
        if (earned > 0) {
            s.tokens = static_cast<int>(std::min<int64_t>(burst_, s.tokens + earned));
            // Advancing refill_ms by whole seconds keeps the remainder: 2.5 s after the last
            // refill adds 2 tokens and leaves 0.5 s toward the next.
            s.refill_ms += earned * 1000;
        }
        if (s.tokens == 0) {
            ++s.dropped;
        } else {
            if (s.dropped != 0) {
                before.push_back(summary(name, s.dropped));
                s.dropped = 0;
            }
            // A full budget restarts the refill clock at this line, so time spent idle while full
            // earns nothing.
            if (s.tokens == burst_) s.refill_ms = now;
            spent = --s.tokens == 0;
            before.emplace_back(line);
        }
    }
    // Summaries and the line are written in order after the mutex is released, so a slow sink does
    // not hold up other sources' bookkeeping.
    for (const std::string& text : before) log_line(text);
    if (spent) log_line(prefix_, " Too many diagnostics from " + name + "; dropping more for a while");
}

std::size_t LineBudget::sources() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
}

}  // namespace Quorvane
