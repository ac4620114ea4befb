#pragma once
// Replacing a registered handler. The new one is swapped into its slot under
// the table's lock, and the one it replaces is released only after the lock
// is gone: its destructor may run application code (a Python object's
// finaliser, say) that calls back into the endpoint and takes that lock.
#include <cstdint>
#include <map>
#include <mutex>

namespace Quorvane {
namespace net {

template <typename Handler>
void replace_handler(std::mutex& mutex, Handler& slot, Handler handler) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        slot.swap(handler);
    }
    // `handler` now holds the replaced function and is released on return.
}

template <typename Handler>
void replace_handler(std::mutex& mutex, std::map<uint16_t, Handler>& table, uint16_t op_code, Handler handler) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        table[op_code].swap(handler);
    }
}

}  // namespace net
}  // namespace Quorvane
