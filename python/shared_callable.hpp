#pragma once
// Holding Python callables for the library.
//
// A function object that wraps a Python callable takes the interpreter lock
// whenever it is copied or destroyed. The endpoints and streams copy
// handlers while holding their own mutexes, and Python threads call into
// them (for example to register a handler) while holding the interpreter
// lock: copying a raw wrapper under such a mutex could therefore deadlock.
// So every callable handed to the library sits behind a shared pointer and
// copies only touch a reference count. Each call also makes sure the
// calling thread keeps its Python thread state (thread_state.hpp).
#include <functional>
#include <memory>
#include <utility>

#include "python/thread_state.hpp"

namespace Quorvane::python {

template <typename F>
std::shared_ptr<const F> hold(F f) {
    return std::make_shared<const F>(std::move(f));
}

// Same signature, cheap to copy; an empty function stays empty.
template <typename R, typename... Args>
std::function<R(Args...)> shared_callable(std::function<R(Args...)> f) {
    if (!f) {
        return {};
    }
    return [held = hold(std::move(f))](Args... args) -> R {
        keep_thread_state();
        return (*held)(std::forward<Args>(args)...);
    };
}

}  // namespace Quorvane::python
