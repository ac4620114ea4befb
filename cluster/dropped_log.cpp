/*
 * Limits drop reports for the whole process: the first drop logs at once, later ones within a
 * second are only counted, and the next logged drop carries that count. Drops at 0.0, 0.2, 0.5 and
 * 1.3 seconds give two lines, the second ending "(and 2 more since the last report)".
 */
#include "cluster/dropped_log.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/diagnostics.hpp"

namespace Quorvane {
namespace cluster {

void log_dropped(const std::string& subject, const char* why) {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point next;
    static uint64_t unreported = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
        ++unreported;
        return;
    }
    std::string line = "Dropped a message on " + subject + ": " + why;
    if (unreported != 0) line += " (and " + std::to_string(unreported) + " more since the last report)";
    log_line("[CLUSTER] ", line);
    unreported = 0;
    next = now + std::chrono::seconds(1);
}

}  // namespace cluster
}  // namespace Quorvane
