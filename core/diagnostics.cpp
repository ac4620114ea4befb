#include "core/diagnostics.hpp"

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

DiagnosticStream::DiagnosticStream() : std::ostream(nullptr) { rdbuf(&buffer_); }

DiagnosticStream::~DiagnosticStream() { buffer_.emit_rest(); }

void DiagnosticStream::LineBuffer::emit_rest() {
    if (!line_.empty()) {
        log_line(line_);
        line_.clear();
    }
}

DiagnosticStream::LineBuffer::int_type DiagnosticStream::LineBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    if (c == '\n') {
        log_line(line_);
        line_.clear();
    } else {
        line_.push_back(c);
    }
    return ch;
}

std::streamsize DiagnosticStream::LineBuffer::xsputn(const char* data, std::streamsize size) {
    std::string_view rest(data, static_cast<std::size_t>(size));
    for (std::size_t newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
        line_.append(rest.substr(0, newline));
        log_line(line_);
        line_.clear();
        rest.remove_prefix(newline + 1);
    }
    line_.append(rest);
    return size;
}

}  // namespace Quorvane
