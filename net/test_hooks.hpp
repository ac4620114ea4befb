#pragma once
// Points where a test can hold or steer a thread inside a race that is only a
// few instructions wide. Each hook is a null function pointer unless a test
// sets one: the code under test pays one atomic load at each point below.
#include <atomic>

#include <websocketpp/common/connection_hdl.hpp>

namespace Quorvane {
namespace net {
namespace test_hooks {

using ConnectionHook = void (*)(const websocketpp::connection_hdl&);
using Hook = void (*)();

// A server request has just entered its connection's pending table and is
// not yet sent. Runs on the requesting thread, with no lock held.
inline std::atomic<ConnectionHook> request_registered{nullptr};
// The server has just stopped reading from a connection. Server thread.
inline std::atomic<ConnectionHook> reading_paused{nullptr};
// The sweep is about to close a connection for being idle. Server thread.
inline std::atomic<ConnectionHook> before_idle_close{nullptr};
// stop gave up waiting for the closes and stopped the loop, whose thread is
// not yet joined. Runs on the stopping thread.
inline std::atomic<Hook> loop_stopped_outright{nullptr};

template <typename H, typename... Args>
inline void run(const std::atomic<H>& hook, const Args&... args) {
    if (const H h = hook.load(std::memory_order_acquire)) h(args...);
}

}  // namespace test_hooks
}  // namespace net
}  // namespace Quorvane
