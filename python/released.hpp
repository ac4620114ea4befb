#pragma once
// Running a library call with the interpreter lock released, safely even
// while the interpreter exits.
//
// Calls that may wait for an endpoint's thread or for the network let other
// Python threads run meanwhile. Taking the lock back is where interpreter exit
// bites: once Python has begun to finalise, a thread that asks for the lock is
// ended by unwinding its stack, and that unwind aborts the whole process if it
// starts in a destructor that may not throw, or while another exception is
// already propagating (a daemon thread whose request just failed with "Client
// disconnected" because the exit hook disconnected its client). So:
//   - the call's own exception is caught and rethrown only once the lock is
//     back, so the lock is never taken again during unwinding;
//   - the guard's destructor may throw, so that exit unwind passes through it;
//   - a thread that returns once finalisation has begun does not ask for the
//     lock at all: it waits quietly until the process ends.
#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace Quorvane::python {

// Called by the exit hook, on the thread that goes on to finalise the
// interpreter: that thread keeps taking the lock back as usual.
void mark_interpreter_exiting();

class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock();
    ~ReleasedInterpreterLock() noexcept(false);
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

private:
    PyThreadState* state_;
    int exceptions_at_start_;
};

// Calls `f` with the interpreter lock released and returns its result, or
// rethrows its exception, with the lock held again.
template <typename F>
auto call_released(F&& f) -> decltype(f()) {
    using Result = decltype(f());
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    {
        ReleasedInterpreterLock unlocked;
        try {
            if constexpr (std::is_void_v<Result>) {
                f();
            } else {
                result.emplace(f());
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended; it must go on unwinding
#endif
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

// A member function bound so that it runs as call_released describes.
template <typename Result, typename Class, typename... Args>
auto released(Result (Class::*method)(Args...)) {
    return [method](Class& self, Args... args) -> Result {
        return call_released([&]() -> Result { return (self.*method)(std::forward<Args>(args)...); });
    };
}

}  // namespace Quorvane::python
