#pragma once
// Keeps one Python thread state per endpoint thread for as long as the
// thread lives. Without it every callback from an I/O thread creates and
// destroys a thread state around its short hold of the interpreter lock,
// which costs more than many small handlers do.
namespace Quorvane::python {

// Call on a non-Python thread before taking the interpreter lock; cheap
// after the first call on a thread. Does nothing on Python-created threads.
void keep_thread_state();

}  // namespace Quorvane::python
