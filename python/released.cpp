#include "python/released.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace Quorvane::python {

namespace {

std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exit_thread{};

[[noreturn]] void park_until_process_exit() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

void mark_interpreter_exiting() {
    exit_thread.store(std::this_thread::get_id());
    exiting.store(true);
}

ReleasedInterpreterLock::ReleasedInterpreterLock()
    : state_(PyEval_SaveThread()), exceptions_at_start_(std::uncaught_exceptions()) {}

ReleasedInterpreterLock::~ReleasedInterpreterLock() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_at_start_) {
        // Only the interpreter's exit unwind gets here (call_released keeps
        // every other exception until the lock is back): the thread is being
        // ended and must not ask for the lock again.
        return;
    }
    // Threads woken by the exit hook still run Python code while the exit
    // callbacks run (one of them may join such a thread); only once the
    // interpreter finalises are they kept away from it.
    if (exiting.load() && Py_IsFinalizing() && std::this_thread::get_id() != exit_thread.load()) {
        park_until_process_exit();
    }
    // Past this point a finalising interpreter ends the thread by unwinding
    // from here, which this destructor lets through.
    PyEval_RestoreThread(state_);
}

}  // namespace Quorvane::python
