#pragma once
// Captures the library's diagnostic lines for one scope: installs a sink that
// records every line and puts the previous sink back on destruction.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.hpp"

namespace Quorvane {
namespace testutil {

class DiagnosticLines {
public:
    DiagnosticLines() : state_(std::make_shared<State>()) {
        // The sink holds the state itself: a line still being written on
        // another thread when this object goes away finds it intact.
        previous_ = set_diagnostic_sink([state = state_](std::string_view line) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->lines.emplace_back(line);
            }
            state->changed.notify_all();
        });
    }
    ~DiagnosticLines() { set_diagnostic_sink(std::move(previous_)); }

    DiagnosticLines(const DiagnosticLines&) = delete;
    DiagnosticLines& operator=(const DiagnosticLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lines;
    }

    // Waits, up to `timeout`, for a line that contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] {
            return std::any_of(state_->lines.begin(), state_->lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

    // Waits, up to `timeout`, until more than `count` lines were written.
    bool wait_for_more_than(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->lines.size() > count; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
    DiagnosticSink previous_;
};

}  // namespace testutil
}  // namespace Quorvane
