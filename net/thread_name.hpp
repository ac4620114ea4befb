#pragma once
// Names the calling thread (at most 15 characters), so the endpoint threads
// are told apart in debuggers, `top -H` and profilers.
#include <pthread.h>

namespace Quorvane {
namespace net {

inline void name_current_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace net
}  // namespace Quorvane
