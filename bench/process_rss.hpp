#pragma once
// The resident set size of this process, for the memory benchmarks.
#include <fstream>
#include <string>

namespace Quorvane {
namespace bench {

// VmRSS in KiB, or 0 when /proc is unreadable.
inline long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace bench
}  // namespace Quorvane
