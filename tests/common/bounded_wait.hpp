#pragma once
// Waits that end a test in bounded time whatever the code under test does: a
// future that is never completed fails the test, and a call that never
// returns ends the test process with a message naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace Quorvane {
namespace bounded {

// Generous: every wait here is for something that should happen at once, on
// a loaded machine and under the sanitizers.
constexpr std::chrono::milliseconds kLimit{30000};

// A future that did not complete in time. Not one of the library's
// exceptions, so no check for an expected error takes it for one; the test
// fails with this message.
class NotReady : public std::runtime_error {
public:
    explicit NotReady(std::chrono::milliseconds limit)
        : std::runtime_error("future not ready within " + std::to_string(limit.count()) + " ms") {}
};

// future.get(), once the future is ready; throws NotReady if it is not within
// `limit`. For std::future and std::shared_future.
template <typename Future>
decltype(auto) get_within(Future& future, std::chrono::milliseconds limit = kLimit) {
    if (future.wait_for(limit) != std::future_status::ready) throw NotReady(limit);
    return future.get();
}

// How a future that should fail with an E ended: the error's text, or
// "still pending", "completed", "other exception: ...".
template <typename E, typename Future>
std::string failure_of(Future& future, std::chrono::milliseconds limit = kLimit) {
    if (future.wait_for(limit) != std::future_status::ready) return "still pending";
    try {
        future.get();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "completed";
}

// Runs `body` on its own thread; finish() waits for it. A call that is stuck
// can neither be joined nor left behind (it uses objects the test is about to
// destroy, and their destructors would wait for it too), so when `body` has
// not returned in time the process ends at once, naming the call: a failure
// in bounded time instead of a stalled run.
class BoundedCall {
public:
    BoundedCall(std::string what, std::function<void()> body) : what_(std::move(what)) {
        thread_ = std::thread([this, body = std::move(body)] {
            std::exception_ptr error;
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = error;
            done_ = true;
            cv_.notify_all();
        });
    }
    ~BoundedCall() {
        if (!thread_.joinable()) return;
        try {
            finish();
        } catch (const std::exception& e) {
            ADD_FAILURE() << what_ << " threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << what_ << " threw";
        }
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    // Returns once `body` has returned, rethrowing what it threw; ends the
    // process if it has not returned within `limit`.
    void finish(std::chrono::milliseconds limit = kLimit) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fflush(stdout);
                std::fprintf(stderr, "FATAL: %s did not return within %lld ms; ending the test process\n",
                             what_.c_str(), static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(EXIT_FAILURE);
            }
        }
        thread_.join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// Runs `body` and returns once it has, within `limit` (see BoundedCall).
inline void finishes_within(std::string what, std::function<void()> body, std::chrono::milliseconds limit = kLimit) {
    BoundedCall call(std::move(what), std::move(body));
    call.finish(limit);
}

}  // namespace bounded
}  // namespace Quorvane
