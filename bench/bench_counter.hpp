#pragma once
// A counter one thread raises and another waits on (at most 30 s), for the
// benchmarks that await what arrives at a client.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quorvane {
namespace bench {

class Counter {
public:
    void add(uint64_t n = 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ += n;
        }
        cv_.notify_all();
    }
    bool wait_for_at_least(uint64_t target) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return value_ >= target; });
    }
    uint64_t value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t value_ = 0;
};

}  // namespace bench
}  // namespace Quorvane
