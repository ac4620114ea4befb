#include "python/thread_state.hpp"

#include <Python.h>

namespace Quorvane::python {

namespace {

struct ThreadStateKeeper {
    PyThreadState* state = nullptr;

    ~ThreadStateKeeper() {
        // Endpoint threads end before the interpreter finalises (the exit
        // hook stops the endpoints); a thread that ends later just leaves its
        // state to the interpreter's own clean-up.
        if (state != nullptr && Py_IsInitialized() && !Py_IsFinalizing()) {
            PyEval_RestoreThread(state);
            PyGILState_Release(PyGILState_UNLOCKED);  // drops the state and the lock
        }
    }
};

thread_local ThreadStateKeeper keeper;

}  // namespace

void keep_thread_state() {
    if (keeper.state != nullptr || PyGILState_GetThisThreadState() != nullptr) {
        return;
    }
    PyGILState_Ensure();  // a new state, counted once: later acquires reuse it
    keeper.state = PyEval_SaveThread();
}

}  // namespace Quorvane::python
